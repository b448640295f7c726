// What surrounds the views: view switching, remembered settings, the view
// in the URL, units, keyboard shortcuts and the emergency banner.
import { UNIT_SYSTEMS, callsignOf, emergencyOf } from './format.js';

const SETTINGS_KEY = 'corvane.settings';
const VIEWS = ['map-view', 'table-view', 'stats-view', 'coverage-view', 'radar3d-view'];
const VIEW_NAMES = { 'map-view': 'map', 'table-view': 'table', 'stats-view': 'stats', 'coverage-view': 'coverage', 'radar3d-view': '3d' };

// Key -> [what it does, action]; listed under "?".
export const SHORTCUTS = [
    ['m', 'Map view', (c) => c.switchView('map-view')],
    ['t', 'Table view', (c) => c.switchView('table-view')],
    ['s', 'Statistics view', (c) => c.switchView('stats-view')],
    ['c', 'Coverage view', (c) => c.switchView('coverage-view')],
    ['3', '3D radar view', (c) => c.switchView('radar3d-view')],
    ['l', 'Labels on or off', (c) => c.toggleLabels()],
    ['r', 'Trails on or off', (c) => c.toggleTrails()],
    ['g', 'Range rings and outline on or off', (c) => c.toggleRangeCircles()],
    ['f', 'Follow the selected aircraft', (c) => c.setFollow(!c.followSelected)],
    ['u', 'Next units (aviation, metric, imperial)', (c) => c.setUnits(UNIT_SYSTEMS[(UNIT_SYSTEMS.indexOf(c.units) + 1) % UNIT_SYSTEMS.length])],
    ['/', 'Search', (c) => { c.switchView(c.currentView === 'table-view' ? 'table-view' : 'map-view'); document.getElementById('search-input').focus(); }],
    ['Escape', 'Clear the selection, close this list', (c) => { c.showHelp(false); c.clearSelection(); }],
    ['?', 'This list', (c) => c.showHelp(true)],
];

export const uiMethods = {
    initializeViews() {
        document.querySelectorAll('.view-btn').forEach((button) => {
            button.addEventListener('click', () => this.switchView(button.id.replace(/-btn$/, '')));
        });
        const units = document.getElementById('units-select');
        units.value = this.units;
        units.addEventListener('change', () => this.setUnits(units.value));
        document.addEventListener('keydown', (event) => this.handleKey(event));
        const help = document.getElementById('help-list');
        help.innerHTML = SHORTCUTS.map(([key, what]) => `<tr><td><kbd>${key === 'Escape' ? 'Esc' : key}</kbd></td><td>${what}</td></tr>`).join('');
        document.getElementById('help-close').addEventListener('click', () => this.showHelp(false));
        document.getElementById('help-btn').addEventListener('click', () => this.showHelp(true));
        this.applyUrlFilters();
    },

    switchView(viewId) {
        // An unknown id changes nothing, rather than leaving no view shown.
        const view = document.getElementById(viewId);
        if (!view || !view.classList.contains('view')) {
            console.warn(`View not found: ${viewId}`);
            return;
        }
        document.querySelectorAll('.view-btn').forEach((b) => b.classList.remove('active'));
        const button = document.getElementById(`${viewId}-btn`);
        if (button) button.classList.add('active');

        document.querySelectorAll('.view').forEach((v) => v.classList.remove('active'));
        view.classList.add('active');
        this.currentView = viewId;
        document.body.dataset.view = viewId;

        // A map laid out while hidden has no size; let it measure again.
        if (viewId === 'map-view' && this.map) this.map.invalidateSize();
        if (viewId === 'table-view') this.updateAircraftTable();
        if (viewId === 'stats-view') this.redrawCharts();
        if (viewId === 'coverage-view') this.initializeCoverageMap();
        if (viewId === 'radar3d-view') this.update3DRadar();
        this.saveUrlState();
    },

    // ---- Settings ---------------------------------------------------------

    loadSettings() {
        let saved = {};
        try {
            saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}') || {};
        } catch {
            saved = {};
        }
        if (UNIT_SYSTEMS.includes(saved.units)) this.units = saved.units;
        for (const key of ['showTrails', 'showRange', 'showSources', 'showLabels']) {
            if (typeof saved[key] === 'boolean') this[key] = saved[key];
        }
    },

    saveSettings() {
        const { units, showTrails, showRange, showSources, showLabels } = this;
        try {
            localStorage.setItem(SETTINGS_KEY, JSON.stringify({ units, showTrails, showRange, showSources, showLabels }));
        } catch {
            // private mode: settings last for this page only
        }
    },

    setUnits(units) {
        if (!UNIT_SYSTEMS.includes(units)) return;
        this.units = units;
        document.getElementById('units-select').value = units;
        this.saveSettings();
        this.updateAltitudeLegend();
        this.readFilters();
        this.tableRows.forEach((row) => { row.cells = []; });
        for (const marker of this.aircraftMarkers.values()) marker.corvaneLabel = null;
        this.updateMapMarkers();
        this.updateAircraftTable();
        this.updateDetailsPanel();
    },

    // ---- URL --------------------------------------------------------------

    // view, position and zoom, selection and filters, from the address.
    readUrlState() {
        const q = new URLSearchParams(window.location.search);
        const state = {};
        const lat = Number(q.get('lat'));
        const lon = Number(q.get('lon'));
        const zoom = Number(q.get('zoom'));
        if (q.has('lat') && q.has('lon') && Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90) {
            state.map = { lat, lon, zoom: Number.isFinite(zoom) && q.has('zoom') ? zoom : 10 };
        }
        const view = Object.entries(VIEW_NAMES).find(([, name]) => name === q.get('view'));
        if (view) state.view = view[0];
        state.selected = (q.get('sel') || '').split(',').map((s) => s.trim().toUpperCase()).filter((s) => /^[0-9A-F]{6}$/.test(s));
        state.filters = {
            text: q.get('q') || '',
            category: q.get('cat') || '',
            source: q.get('src') || '',
            altMin: q.get('amin') || '',
            altMax: q.get('amax') || '',
        };
        if (q.get('units') && UNIT_SYSTEMS.includes(q.get('units'))) state.units = q.get('units');
        return state;
    },

    applyUrlFilters() {
        const f = this.urlState.filters;
        document.getElementById('search-input').value = f.text;
        document.getElementById('category-filter').value = f.category;
        document.getElementById('altitude-min').value = f.altMin;
        document.getElementById('altitude-max').value = f.altMax;
        // The receiver list arrives with the data; the choice waits for it.
        this.pendingSourceFilter = f.source;
        this.readFilters();
        if (f.source) this.filters.source = f.source;
    },

    saveUrlState() {
        if (!this.urlReady) return;
        clearTimeout(this.urlTimer);
        this.urlTimer = setTimeout(() => {
            const q = new URLSearchParams();
            if (this.map) {
                const c = this.map.getCenter();
                q.set('lat', c.lat.toFixed(4));
                q.set('lon', c.lng.toFixed(4));
                q.set('zoom', String(this.map.getZoom()));
            }
            if (this.currentView !== 'map-view') q.set('view', VIEW_NAMES[this.currentView]);
            if (this.selected.size > 0) q.set('sel', [...this.selected].join(','));
            const put = (key, id) => {
                const v = document.getElementById(id).value.trim();
                if (v) q.set(key, v);
            };
            put('q', 'search-input');
            put('cat', 'category-filter');
            put('src', 'source-filter');
            put('amin', 'altitude-min');
            put('amax', 'altitude-max');
            const url = `${window.location.pathname}?${q.toString()}${window.location.hash}`;
            if (url !== `${window.location.pathname}${window.location.search}${window.location.hash}`) {
                history.replaceState(null, '', url);
            }
        }, 200);
    },

    // Selection from the URL takes hold once the aircraft are known.
    restoreUrlSelection() {
        const wanted = this.urlState.selected;
        if (!wanted || wanted.length === 0) return;
        const known = wanted.filter((icao) => this.aircraftData.has(icao));
        if (known.length === 0) return;
        this.urlState.selected = [];
        this.selected = new Set();
        for (const icao of known) this.selectAircraft(icao, true);
    },

    // ---- Keyboard -----------------------------------------------------------

    handleKey(event) {
        if (event.ctrlKey || event.metaKey || event.altKey) return;
        const target = event.target;
        const typing = target && (target.tagName === 'INPUT' || target.tagName === 'SELECT' || target.tagName === 'TEXTAREA');
        if (typing && event.key !== 'Escape') return;
        if (typing) target.blur();
        const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
        const entry = SHORTCUTS.find(([k]) => k === key);
        if (!entry) return;
        event.preventDefault();
        entry[2](this);
    },

    showHelp(on) {
        document.getElementById('help-overlay').hidden = !on;
    },

    // ---- Emergencies ----------------------------------------------------------

    updateEmergencies() {
        const list = [];
        for (const [icao, aircraft] of this.aircraftData) {
            const kind = emergencyOf(aircraft);
            if (kind) list.push([icao, aircraft, kind]);
        }
        this.emergencies = list;
        const banner = document.getElementById('emergency-banner');
        if (!banner) return;
        const text = list.map(([icao, a, kind]) => {
            const callsign = callsignOf(a);
            const squawk = a.Squawk ? ` squawk ${a.Squawk}` : '';
            return `${callsign ? `${callsign} (${icao})` : icao}${squawk}: ${kind}`;
        }).join(' \u00B7 ');
        const full = list.length > 0 ? `EMERGENCY \u2014 ${text}` : '';
        if (banner.textContent !== full) banner.textContent = full;
        banner.hidden = list.length === 0;
    },
};
