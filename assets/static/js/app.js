// Corvane web client: the live map, aircraft table, statistics, coverage and
// 3D radar views, all redrawn from the picture that the server pushes over
// the WebSocket once a second.

const FALLBACK_ORIGIN = { latitude: 51.47, longitude: -0.46 };
// The 3D scene is laid out around this fixed point, not the configured origin.
const RADAR_REFERENCE = { latitude: 51.47, longitude: -0.46 };
const METRES_PER_DEGREE = 111320;

const TYPE_COLORS = {
    commercial: '#00ff88',
    cargo: '#ff8c00',
    military: '#ff4444',
    ga: '#ffff00',
    ground: '#888888',
};

const TRAIL_LIMIT = 50;
const TRAIL_STYLE = { color: '#00d4ff', weight: 2, opacity: 0.6, interactive: false };
const RANGE_RINGS = [
    { radius: 50000, opacity: 0.3 },
    { radius: 100000, opacity: 0.2 },
    { radius: 200000, opacity: 0.1 },
];
const SOURCE_ACTIVE_COLOR = '#00d4ff';
const SOURCE_INACTIVE_COLOR = '#666666';
const RECONNECT_DELAY_MS = 5000;
const TIMELINE_POINTS = 20;
const MESSAGE_RATE_WINDOW_MS = 60000;
const SIGNAL_BANDS = 10; // 5 dB bands from -50 to 0 dBFS
const ALTITUDE_BAND_FT = 5000;
const ALTITUDE_BANDS = 9; // 0 to 45,000 ft, then one band above
const SERIES_COLORS = ['#00d4ff', '#00ff88', '#ffb347', '#ff6b9d', '#b388ff', '#ffff66', '#4dd0e1', '#ff8a65'];

const CARTO_DARK_URL = 'https://{s}.basemaps.cartocdn.com/dark_all/{z}/{x}/{y}{r}.png';
const OSM_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors';
const CARTO_ATTRIBUTION = OSM_ATTRIBUTION + ' &copy; <a href="https://carto.com/attributions">CARTO</a>';

const COUNTRY_BY_PREFIX = { '4': 'Europe', A: 'United States', C: 'Canada', D: 'Germany', F: 'France' };
const FLAG_BY_COUNTRY = {
    'United States': '\u{1F1FA}\u{1F1F8}',
    Canada: '\u{1F1E8}\u{1F1E6}',
    Germany: '\u{1F1E9}\u{1F1EA}',
    France: '\u{1F1EB}\u{1F1F7}',
    Europe: '\u{1F1EA}\u{1F1FA}',
};
const WHITE_FLAG = '\u{1F3F3}\u{FE0F}';

// Missing, empty, false and zero all count as "no value" in the server's records.
function present(value) {
    return value !== undefined && value !== null && value !== '' && value !== false && value !== 0;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function callsignOf(aircraft) {
    return typeof aircraft.Callsign === 'string' ? aircraft.Callsign.trim() : '';
}

function hasPosition(aircraft) {
    return present(aircraft.Latitude) && present(aircraft.Longitude);
}

function altitudeOf(aircraft) {
    if (present(aircraft.Altitude)) return aircraft.Altitude;
    if (present(aircraft.BaroAltitude)) return aircraft.BaroAltitude;
    return null;
}

// Table cells (by column) whose content is HTML rather than text.
const HTML_CELLS = new Set([0, 8]);

function tableRowHtml(icao, cells) {
    const tds = cells.map((c, i) => `<td>${HTML_CELLS.has(i) ? c : escapeHtml(c)}</td>`).join('');
    return `<tr data-icao="${escapeHtml(icao)}">${tds}</tr>`;
}

function validOrigin(origin) {
    return origin && Number.isFinite(origin.latitude) && Number.isFinite(origin.longitude);
}

class Corvane {
    constructor() {
        this.map = null;
        this.coverageMap = null;
        this.radar3d = null;
        this.websocket = null;
        this.aircraftData = new Map();
        this.sourcesData = new Map();
        this.stats = {};
        this.aircraftMarkers = new Map();
        this.sourceMarkers = new Map();
        this.aircraftTrails = new Map();
        this.rangeCircles = new Map();
        this.heatmapLayer = null;
        this.currentView = 'map-view';
        this.showTrails = false;
        this.showRange = false;
        this.showSources = true;
        this.selectedSource = null;
        this.charts = {};
        this.lastUpdateTime = new Date();
        this.mapOrigin = null;

        this.coverageSetup = null;   // promise of the first coverage-map set-up
        this.heatmapLoading = false;
        this.sourceFilterKey = null; // receivers the filter options were built from
        this.tableRows = new Map();  // ICAO key -> { tr, cells } of the table body
        this.messageRates = { last: new Map(), times: [], series: new Map() };

        this.init();
    }

    // ---- Start-up -------------------------------------------------------

    async init() {
        try {
            this.initializeViews();
            await this.initializeMap();
            this.initializeWebSocket();
            this.initializeEventListeners();
            this.initializeCharts();
            this.initializeClocks();
            // three.js arrives as modules; the clocks need not wait for them.
            this.radarSetup = this.initialize3DRadar();
            this.startPeriodicTasks();
        } catch (error) {
            console.error('Initialization failed:', error);
            this.showError('Failed to initialize application');
        }
    }

    showError(message) {
        console.error(message);
    }

    initializeViews() {
        document.querySelectorAll('.view-btn').forEach((button) => {
            button.addEventListener('click', () => this.switchView(button.id.replace(/-btn$/, '')));
        });
    }

    async fetchOrigin(warning) {
        try {
            const response = await fetch('/api/origin');
            if (response.ok) {
                const origin = await response.json();
                if (validOrigin(origin)) return origin;
            }
        } catch (error) {
            console.warn(warning, error);
        }
        return { ...FALLBACK_ORIGIN };
    }

    async initializeMap() {
        const origin = await this.fetchOrigin('Could not fetch origin, using default:');
        this.mapOrigin = origin;
        this.map = L.map('map').setView([origin.latitude, origin.longitude], 10);
        L.tileLayer(CARTO_DARK_URL, {
            subdomains: 'abcd',
            maxZoom: 19,
            attribution: CARTO_ATTRIBUTION,
        }).addTo(this.map);

        document.getElementById('center-map').addEventListener('click', () => this.centerMapOnAircraft());
        document.getElementById('reset-map').addEventListener('click', () => this.resetMap());
        document.getElementById('toggle-trails').addEventListener('click', () => this.toggleTrails());
        document.getElementById('toggle-range').addEventListener('click', () => this.toggleRangeCircles());
        document.getElementById('toggle-sources').addEventListener('click', () => this.toggleSources());

        if (this.aircraftData.size > 0) this.updateMapMarkers();
    }

    // ---- Views ----------------------------------------------------------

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

        // A map laid out while hidden has no size; let it measure again.
        if (viewId === 'map-view' && this.map) this.map.invalidateSize();
        if (viewId === 'stats-view') this.redrawCharts();
        if (viewId === 'coverage-view') this.initializeCoverageMap();
        if (viewId === 'radar3d-view') this.update3DRadar();
    }

    // ---- WebSocket ------------------------------------------------------

    initializeWebSocket() {
        const protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
        const url = `${protocol}//${window.location.host}/ws`;
        try {
            const socket = new WebSocket(url);
            this.websocket = socket;
            socket.onopen = () => {
                console.log('WebSocket connected');
                this.updateConnectionStatus(true);
            };
            socket.onclose = () => {
                console.log('WebSocket disconnected');
                this.updateConnectionStatus(false);
                setTimeout(() => this.initializeWebSocket(), RECONNECT_DELAY_MS);
            };
            socket.onerror = (event) => {
                console.error('WebSocket error:', event);
                this.updateConnectionStatus(false);
            };
            socket.onmessage = (event) => {
                let message;
                try {
                    message = JSON.parse(event.data);
                } catch (error) {
                    console.error('Failed to parse WebSocket message:', error);
                    return;
                }
                this.handleWebSocketMessage(message);
            };
        } catch (error) {
            console.error('WebSocket connection failed:', error);
            this.updateConnectionStatus(false);
        }
    }

    updateConnectionStatus(connected) {
        const badge = document.getElementById('connection-status');
        badge.className = `connection-status ${connected ? 'connected' : 'disconnected'}`;
        badge.textContent = connected ? 'Connected' : 'Disconnected';
    }

    handleWebSocketMessage(message) {
        const type = message && message.type;
        if (type === 'initial_data' || type === 'aircraft_update') {
            this.updateData(message.data || {});
        } else {
            console.warn('Unknown message type:', type);
        }
    }

    updateData(data) {
        if (data.aircraft && typeof data.aircraft === 'object') {
            this.aircraftData.clear();
            for (const [icao, aircraft] of Object.entries(data.aircraft)) {
                this.aircraftData.set(icao, aircraft);
            }
        }
        if (Array.isArray(data.sources)) {
            this.sourcesData.clear();
            for (const source of data.sources) this.sourcesData.set(source.id, source);
        }
        if (data.stats && typeof data.stats === 'object') this.stats = data.stats;
        this.lastUpdateTime = new Date();

        this.updateMapMarkers();
        this.updateAircraftTable();
        this.updateStatistics();
        this.updateHeaderInfo();
        if (this.currentView === 'radar3d-view') this.update3DRadar();
    }

    // ---- Live map: aircraft ----------------------------------------------

    updateMapMarkers() {
        if (!this.map) return;
        for (const [icao, marker] of this.aircraftMarkers) {
            if (this.aircraftData.has(icao)) continue;
            this.map.removeLayer(marker);
            const trail = this.aircraftTrails.get(icao);
            if (trail && trail.line) this.map.removeLayer(trail.line);
            this.aircraftMarkers.delete(icao);
            this.aircraftTrails.delete(icao);
        }
        for (const [icao, aircraft] of this.aircraftData) {
            if (hasPosition(aircraft)) this.updateAircraftMarker(icao, aircraft);
        }
        if (this.showSources) this.updateSourceMarkers();
        if (this.showRange) this.updateRangeCircles();
    }

    updateAircraftMarker(icao, aircraft) {
        const position = [aircraft.Latitude, aircraft.Longitude];
        const track = aircraft.Track || 0;
        let marker = this.aircraftMarkers.get(icao);
        if (marker) {
            const at = marker.getLatLng();
            if (at.lat !== position[0] || at.lng !== position[1]) marker.setLatLng(position);
            const look = this.iconLook(aircraft);
            if (look !== marker.corvaneLook) {
                // Type or ground state changed: new colour or size.
                marker.corvaneLook = look;
                marker.corvaneTrack = null;
                marker.setIcon(this.createAircraftIcon(aircraft));
            }
            this.updateMarkerRotation(marker, track);
            if (marker.isPopupOpen()) marker.getPopup().update(); // runs createPopupContent again
        } else {
            marker = L.marker(position, {
                icon: this.createAircraftIcon(aircraft),
                zIndexOffset: 1000,
                keyboard: false,
            });
            marker.corvaneLook = this.iconLook(aircraft);
            marker.corvaneTrack = track;
            // The content is made from the latest record each time the popup opens.
            marker.bindPopup(() => this.createPopupContent(this.aircraftData.get(icao) || aircraft),
                { maxWidth: 450, className: 'aircraft-popup' });
            marker.addTo(this.map);
            this.aircraftMarkers.set(icao, marker);
        }
        if (this.showTrails) this.updateAircraftTrail(icao, position);
    }

    iconLook(aircraft) {
        return `${this.getAircraftType(aircraft)}/${aircraft.OnGround ? 'g' : 'a'}`;
    }

    createAircraftIcon(aircraft) {
        const color = this.getAircraftColor(this.getAircraftType(aircraft));
        const s = aircraft.OnGround ? 12 : 16;
        const track = aircraft.Track || 0;
        // Outline around the centre of a 32-unit box, nose at the top.
        const html =
            `<svg width="${2 * s}" height="${2 * s}" viewBox="0 0 32 32" style="transform: rotate(${track}deg)">` +
            `<path d="M16 4 L8 24 L14 24 L16 28 L18 24 L24 24 Z" fill="${color}" stroke="#ffffff" ` +
            'stroke-width="1" stroke-linejoin="round" style="filter: drop-shadow(0 0 4px rgba(0,212,255,0.8))"/></svg>';
        return L.divIcon({ html, className: 'aircraft-marker', iconSize: [2 * s, 2 * s], iconAnchor: [s, s] });
    }

    // The drawing inside the icon turns about its own centre; Leaflet keeps
    // positioning the outer element, so the symbol stays on its position.
    updateMarkerRotation(marker, track) {
        if (marker.corvaneTrack === track) return;
        const element = marker.getElement();
        const drawing = element && element.firstElementChild;
        if (!drawing) return;
        drawing.style.transform = `rotate(${track}deg)`;
        marker.corvaneTrack = track;
    }

    getAircraftType(aircraft) {
        if (aircraft.OnGround) return 'ground';
        const category = (aircraft.Category || '').toLowerCase();
        if (category.includes('heavy')) return 'cargo';
        if (category.includes('light') || category.includes('glider')) return 'ga';
        const callsign = (aircraft.Callsign || '').toLowerCase();
        if (callsign.includes('mil') || callsign.includes('army') || callsign.includes('navy')) return 'military';
        if (callsign.includes('cargo') || callsign.includes('fedex') || callsign.includes('ups')) return 'cargo';
        return 'commercial';
    }

    getAircraftColor(type) {
        return TYPE_COLORS[type] || TYPE_COLORS.commercial;
    }

    updateAircraftTrail(icao, position) {
        let trail = this.aircraftTrails.get(icao);
        if (!trail) {
            trail = { points: [], line: null };
            this.aircraftTrails.set(icao, trail);
        }
        trail.points.push(position);
        if (trail.points.length > TRAIL_LIMIT) trail.points.splice(0, trail.points.length - TRAIL_LIMIT);
        // One line per aircraft, reshaped in place.
        if (trail.line) {
            trail.line.setLatLngs(trail.points);
        } else {
            trail.line = L.polyline(trail.points, TRAIL_STYLE).addTo(this.map);
        }
    }

    createPopupContent(aircraft) {
        const altitude = altitudeOf(aircraft);
        const distance = this.calculateDistance(aircraft);
        const country = this.getCountryFromICAO(aircraft.ICAO24);
        const type = this.getAircraftType(aircraft);
        const callsign = callsignOf(aircraft);
        const na = 'N/A';

        const altitudeText = altitude !== null ? `${altitude} ft | ${Math.round(altitude * 0.3048)} m` : na;
        const speedText = present(aircraft.GroundSpeed)
            ? `${aircraft.GroundSpeed} kt | ${Math.round(aircraft.GroundSpeed * 1.852)} km/h` : na;
        const item = (label, value) =>
            `<div class="grid-item"><span class="label">${label}</span><span class="value">${escapeHtml(value)}</span></div>`;

        let sourcesHtml = na;
        if (aircraft.sources && typeof aircraft.sources === 'object') {
            sourcesHtml = Object.entries(aircraft.sources).map(([id, data]) => {
                const source = this.sourcesData.get(id);
                const name = source && source.name ? source.name : id;
                const level = Number((data && data.signal_level) || 0).toFixed(1);
                return `<span class="source-badge" title="Signal: ${level} dBFS">${escapeHtml(name)}</span>`;
            }).join(' ');
        }

        return `<div class="popup-header"><div class="flight-line">` +
            `<span class="flag">${this.getCountryFlag(country)}</span>` +
            `<span class="flight-id">${escapeHtml(aircraft.ICAO24 || na)}</span>` +
            (callsign ? ` \u2192 <span class="callsign">${escapeHtml(callsign)}</span>` : '') +
            `</div></div><div class="popup-details">` +
            `<div class="detail-row"><span class="label">Country:</span> ${escapeHtml(country)}</div>` +
            `<div class="detail-row"><span class="label">Type:</span> ${type.charAt(0).toUpperCase()}${type.slice(1)}</div>` +
            '<div class="detail-grid">' +
            item('Altitude:', altitudeText) +
            item('Squawk:', present(aircraft.Squawk) ? aircraft.Squawk : na) +
            item('Speed:', speedText) +
            item('Track:', present(aircraft.Track) ? `${aircraft.Track}\u00B0` : na) +
            item('V/Rate:', present(aircraft.VerticalRate) ? `${aircraft.VerticalRate} ft/min` : na) +
            item('Distance:', `${distance !== null ? distance.toFixed(1) : na} km`) +
            '</div>' +
            `<div class="detail-row"><span class="label">Sources:</span> ${sourcesHtml}</div>` +
            `<div class="detail-row"><span class="label">Position:</span> ` +
            `${Number(aircraft.Latitude || 0).toFixed(4)}\u00B0, ${Number(aircraft.Longitude || 0).toFixed(4)}\u00B0</div>` +
            `<div class="detail-row"><span class="label">Messages:</span> ${Number(aircraft.total_messages || 0)}</div>` +
            `<div class="detail-row"><span class="label">Age:</span> ` +
            `${present(aircraft.age) ? `${Number(aircraft.age).toFixed(1)}s` : '0s'}</div>` +
            '</div>';
    }

    // ---- Live map: receivers, range, controls --------------------------

    updateSourceMarkers() {
        if (!this.map) return;
        for (const [id, marker] of this.sourceMarkers) {
            if (!this.sourcesData.has(id)) {
                this.map.removeLayer(marker);
                this.sourceMarkers.delete(id);
            }
        }
        for (const [id, source] of this.sourcesData) {
            if (!present(source.latitude) || !present(source.longitude)) continue;
            const style = {
                radius: source.active ? 10 : 6,
                fillColor: source.active ? SOURCE_ACTIVE_COLOR : SOURCE_INACTIVE_COLOR,
                fillOpacity: 0.8,
            };
            let marker = this.sourceMarkers.get(id);
            if (marker) {
                marker.setRadius(style.radius);
                marker.setStyle({ fillColor: style.fillColor, fillOpacity: style.fillOpacity });
                const at = marker.getLatLng();
                if (at.lat !== source.latitude || at.lng !== source.longitude) {
                    marker.setLatLng([source.latitude, source.longitude]);
                }
                if (marker.isPopupOpen()) marker.setPopupContent(this.createSourcePopupContent(source));
            } else {
                marker = L.circleMarker([source.latitude, source.longitude], {
                    ...style,
                    color: '#ffffff',
                    weight: 2,
                    className: 'source-marker',
                });
                marker.bindPopup(this.createSourcePopupContent(source), { maxWidth: 300 });
                marker.addTo(this.map);
                this.sourceMarkers.set(id, marker);
            }
        }
        this.updateSourcesLegend();
    }

    createSourcePopupContent(source) {
        let aircraftCount = 0;
        for (const aircraft of this.aircraftData.values()) {
            if (aircraft.sources && Object.prototype.hasOwnProperty.call(aircraft.sources, source.id)) aircraftCount++;
        }
        const seen = source.last_seen ? new Date(source.last_seen) : null;
        // The server writes a receiver never heard from as the year 1.
        const seenText = seen && !Number.isNaN(seen.getTime()) && seen.getUTCFullYear() > 1970
            ? seen.toLocaleString() : 'N/A';
        const row = (label, value) => `<div><span class="label">${label}</span> ${escapeHtml(value)}</div>`;
        return `<div class="source-popup"><h4>${escapeHtml(source.name || source.id)}</h4>` +
            row('ID:', source.id) +
            row('Location:', `${Number(source.latitude).toFixed(4)}\u00B0, ${Number(source.longitude).toFixed(4)}\u00B0`) +
            row('Status:', source.active ? 'Active' : 'Inactive') +
            row('Aircraft:', aircraftCount) +
            row('Messages:', source.messages || 0) +
            row('Last Seen:', seenText) +
            '</div>';
    }

    updateSourcesLegend() {
        const legend = document.getElementById('sources-legend');
        if (!legend) return;
        const items = [];
        for (const source of this.sourcesData.values()) {
            const color = source.active ? SOURCE_ACTIVE_COLOR : SOURCE_INACTIVE_COLOR;
            items.push(`<div class="legend-item" title="${escapeHtml(`${source.host}:${source.port}`)}">` +
                `<span class="legend-icon" style="background: ${color}"></span>` +
                `<span>${escapeHtml(source.name || source.id)}</span></div>`);
        }
        const html = items.join('');
        if (legend.innerHTML !== html) legend.innerHTML = html;
    }

    updateRangeCircles() {
        if (!this.map) return;
        this.clearRangeCircles();
        for (const [id, source] of this.sourcesData) {
            if (!source.active || !present(source.latitude) || !present(source.longitude)) continue;
            for (const ring of RANGE_RINGS) {
                const circle = L.circle([source.latitude, source.longitude], {
                    radius: ring.radius,
                    color: '#00d4ff',
                    weight: 1,
                    dashArray: '5,5',
                    fill: false,
                    opacity: ring.opacity,
                    interactive: false,
                }).addTo(this.map);
                this.rangeCircles.set(`${id}_${ring.radius}`, circle);
            }
        }
    }

    clearRangeCircles() {
        for (const circle of this.rangeCircles.values()) this.map.removeLayer(circle);
        this.rangeCircles.clear();
    }

    centerMapOnAircraft() {
        const positions = [];
        for (const aircraft of this.aircraftData.values()) {
            if (hasPosition(aircraft)) positions.push([aircraft.Latitude, aircraft.Longitude]);
        }
        if (positions.length === 0) return;
        if (positions.length === 1) {
            this.map.setView(positions[0], 12);
        } else {
            this.map.fitBounds(L.latLngBounds(positions).pad(0.1));
        }
    }

    resetMap() {
        this.map.setView([this.mapOrigin.latitude, this.mapOrigin.longitude], 10);
    }

    toggleTrails() {
        this.showTrails = !this.showTrails;
        document.getElementById('toggle-trails').textContent = this.showTrails ? 'Hide Trails' : 'Show Trails';
        if (!this.showTrails) {
            for (const trail of this.aircraftTrails.values()) {
                if (trail.line) this.map.removeLayer(trail.line);
            }
            this.aircraftTrails.clear();
        }
    }

    toggleRangeCircles() {
        this.showRange = !this.showRange;
        document.getElementById('toggle-range').textContent = this.showRange ? 'Hide Range' : 'Show Range';
        if (this.showRange) this.updateRangeCircles();
        else this.clearRangeCircles();
    }

    toggleSources() {
        this.showSources = !this.showSources;
        document.getElementById('toggle-sources').textContent = this.showSources ? 'Hide Sources' : 'Show Sources';
        if (this.showSources) {
            this.updateSourceMarkers();
        } else {
            for (const marker of this.sourceMarkers.values()) this.map.removeLayer(marker);
            this.sourceMarkers.clear();
        }
    }

    // ---- Table ----------------------------------------------------------

    initializeEventListeners() {
        const refresh = () => this.updateAircraftTable();
        document.getElementById('search-input').addEventListener('input', refresh);
        document.getElementById('sort-select').addEventListener('change', refresh);
        document.getElementById('source-filter').addEventListener('change', refresh);
        document.getElementById('aircraft-tbody').addEventListener('click', (event) => {
            const row = event.target.closest('tr[data-icao]');
            if (row) this.openAircraftOnMap(row.dataset.icao);
        });
    }

    openAircraftOnMap(icao) {
        const aircraft = this.aircraftData.get(icao);
        if (!aircraft || !hasPosition(aircraft)) return;
        this.switchView('map-view');
        this.map.setView([aircraft.Latitude, aircraft.Longitude], 12);
        const marker = this.aircraftMarkers.get(icao);
        if (marker) marker.openPopup();
    }

    updateAircraftTable() {
        const tbody = document.getElementById('aircraft-tbody');
        if (!tbody) return;
        const search = document.getElementById('search-input').value.toLowerCase();
        // A receiver that has left the data is about to drop out of the
        // selector; filter by what the selector will then show.
        const chosen = document.getElementById('source-filter').value;
        const sourceId = this.sourcesData.has(chosen) ? chosen : '';

        let list = [];
        for (const [icao, aircraft] of this.aircraftData) {
            if (search) {
                const callsign = (aircraft.Callsign || '').toLowerCase();
                const code = (aircraft.ICAO24 || '').toLowerCase();
                const squawk = aircraft.Squawk || '';
                if (!callsign.includes(search) && !code.includes(search) && !squawk.includes(search)) continue;
            }
            if (sourceId && !(aircraft.sources && Object.prototype.hasOwnProperty.call(aircraft.sources, sourceId))) {
                continue;
            }
            list.push([icao, aircraft]);
        }
        list = this.sortAircraft(list, document.getElementById('sort-select').value);

        this.renderTableBody(tbody, list);
        this.updateSourceFilter();
    }

    // Puts the rows of list into tbody in order. Rows are kept per aircraft
    // and only the cells whose text changed are written, and rows are only
    // moved where the order changed: with hundreds of aircraft, rebuilding
    // every row once a second makes the browser lay the table out anew.
    renderTableBody(tbody, list) {
        const previous = this.tableRows;
        const rows = new Map();
        const fresh = [];
        for (const [icao, aircraft] of list) {
            const cells = this.tableCells(aircraft);
            const row = previous.get(icao);
            if (row) {
                for (let i = 0; i < cells.length; i++) {
                    if (row.cells[i] === cells[i]) continue;
                    if (HTML_CELLS.has(i)) row.tr.cells[i].innerHTML = cells[i];
                    else row.tr.cells[i].textContent = cells[i];
                }
                row.cells = cells;
                rows.set(icao, row);
            } else {
                const created = { tr: null, cells };
                rows.set(icao, created);
                fresh.push([icao, created]);
            }
        }
        if (fresh.length > 0) {
            // New rows come from one parse of their HTML.
            const holder = document.createElement('tbody');
            holder.innerHTML = fresh.map(([icao, row]) => tableRowHtml(icao, row.cells)).join('');
            fresh.forEach(([, row], i) => { row.tr = holder.rows[i]; });
        }
        let cursor = tbody.firstElementChild;
        for (const [icao] of list) {
            const tr = rows.get(icao).tr;
            if (tr === cursor) cursor = cursor.nextElementSibling;
            else tbody.insertBefore(tr, cursor);
        }
        while (cursor) {
            const next = cursor.nextElementSibling;
            cursor.remove();
            cursor = next;
        }
        this.tableRows = rows;
    }

    // Sorts [key, aircraft] pairs; Array.prototype.sort keeps equal ones in order.
    sortAircraft(list, order) {
        const text = (f) => (a, b) => f(a[1]).localeCompare(f(b[1]));
        const descending = (f) => (a, b) => f(b[1]) - f(a[1]);
        let compare;
        switch (order) {
            case 'distance': {
                const d = new Map(list.map(([k, a]) => [k, this.calculateDistance(a)]));
                compare = (a, b) => {
                    const da = d.get(a[0]);
                    const db = d.get(b[0]);
                    if (da === null) return db === null ? 0 : 1;
                    if (db === null) return -1;
                    return da - db;
                };
                break;
            }
            case 'altitude': compare = descending((a) => altitudeOf(a) || 0); break;
            case 'speed': compare = descending((a) => a.GroundSpeed || 0); break;
            case 'flight': compare = text((a) => callsignOf(a) || a.ICAO24 || ''); break;
            case 'icao': compare = text((a) => a.ICAO24 || ''); break;
            case 'squawk': compare = text((a) => a.Squawk || ''); break;
            case 'signal': {
                const s = new Map(list.map(([k, a]) => [k, this.getBestSignalFromSources(a.sources) ?? -999]));
                compare = (a, b) => s.get(b[0]) - s.get(a[0]);
                break;
            }
            case 'age': compare = (a, b) => (a[1].age || 0) - (b[1].age || 0); break;
            default: return list;
        }
        return list.sort(compare);
    }

    // The HTML of one row; the key goes into data-icao for the click handler.
    createTableRow(aircraft, icao = aircraft.ICAO24) {
        return tableRowHtml(icao, this.tableCells(aircraft));
    }

    // The ten cells of a row: HTML for the two in HTML_CELLS, text otherwise.
    tableCells(aircraft) {
        const type = this.getAircraftType(aircraft);
        const callsign = callsignOf(aircraft);
        const altitude = altitudeOf(aircraft);
        const distance = this.calculateDistance(aircraft);
        const signal = this.getBestSignalFromSources(aircraft.sources);
        const signalClass = this.getSignalClass(signal);
        return [
            `<span class="type-badge ${type}">${escapeHtml(aircraft.ICAO24 || 'N/A')}</span>`,
            callsign || '-',
            present(aircraft.Squawk) ? String(aircraft.Squawk) : '-',
            altitude !== null ? `${altitude} ft` : '-',
            `${present(aircraft.GroundSpeed) ? aircraft.GroundSpeed : '-'} kt`,
            `${distance !== null ? distance.toFixed(1) : '-'} km`,
            `${present(aircraft.Track) ? aircraft.Track : '-'}\u00B0`,
            String(aircraft.sources ? Object.keys(aircraft.sources).length : 0),
            `<span${signalClass ? ` class="${signalClass}"` : ''}>${present(signal) ? signal.toFixed(1) : '-'}</span>`,
            `${present(aircraft.age) ? Math.round(aircraft.age) : 0}s`,
        ];
    }

    updateSourceFilter() {
        const select = document.getElementById('source-filter');
        if (!select) return;
        const remembered = select.value;
        const key = JSON.stringify(Array.from(this.sourcesData.values(), (s) => [s.id, s.name]));
        if (key !== this.sourceFilterKey) {
            // Rebuilt only when the receivers change, so an open list is not
            // closed under the user's pointer once a second.
            this.sourceFilterKey = key;
            const options = [new Option('All Sources', '')];
            for (const source of this.sourcesData.values()) options.push(new Option(source.name || source.id, source.id));
            select.replaceChildren(...options);
        }
        select.value = this.sourcesData.has(remembered) ? remembered : '';
    }

    // ---- Derived values -------------------------------------------------

    calculateDistance(aircraft) {
        if (!hasPosition(aircraft) || !aircraft.sources) return null;
        let best = null;
        for (const data of Object.values(aircraft.sources)) {
            if (data && present(data.distance) && (best === null || data.distance < best)) best = data.distance;
        }
        return best;
    }

    getBestSignalFromSources(sources) {
        if (!sources || typeof sources !== 'object') return null;
        let best = null;
        for (const data of Object.values(sources)) {
            const level = data && data.signal_level;
            if (typeof level === 'number' && level > -999 && (best === null || level > best)) best = level;
        }
        return best;
    }

    getSignalClass(signal) {
        if (!present(signal)) return '';
        if (signal > -10) return 'rssi-strong';
        if (signal > -20) return 'rssi-good';
        if (signal > -30) return 'rssi-weak';
        return 'rssi-poor';
    }

    getSignalColor(signal) {
        if (signal > -10) return '#00ff88';
        if (signal > -20) return '#ffff00';
        if (signal > -30) return '#ff8c00';
        return '#ff4444';
    }

    getCountryFromICAO(icao) {
        if (!icao || String(icao).length < 6) return 'Unknown';
        return COUNTRY_BY_PREFIX[String(icao).charAt(0)] || 'Unknown';
    }

    getCountryFlag(country) {
        return FLAG_BY_COUNTRY[country] || WHITE_FLAG;
    }

    // ---- Statistics, header, clocks --------------------------------------

    updateStatistics() {
        let active = 0;
        for (const source of this.sourcesData.values()) if (source.active === true) active++;
        let maxRange = 0;
        for (const aircraft of this.aircraftData.values()) {
            const distance = this.calculateDistance(aircraft);
            if (distance !== null && distance > maxRange) maxRange = distance;
        }
        document.getElementById('total-aircraft').textContent = String(this.aircraftData.size);
        document.getElementById('active-sources').textContent = String(active);
        document.getElementById('max-range').textContent = `${maxRange.toFixed(1)} km`;
        document.getElementById('messages-sec').textContent =
            String(Math.round((Number(this.stats.total_messages) || 0) / 60));
        this.updateCharts();
    }

    updateHeaderInfo() {
        document.getElementById('aircraft-count').textContent = `${this.aircraftData.size} aircraft`;
        document.getElementById('sources-count').textContent = `${this.sourcesData.size} sources`;
        this.updateClocks();
    }

    initializeClocks() {
        this.updateClocks();
    }

    startPeriodicTasks() {
        setInterval(() => this.updateClocks(), 1000);
    }

    updateClocks() {
        this.updateClock('utc', new Date());
        this.updateClock('update', this.lastUpdateTime);
    }

    updateClock(prefix, time) {
        const h = time.getUTCHours();
        const m = time.getUTCMinutes();
        const hour = document.getElementById(`${prefix}-hour`);
        const minute = document.getElementById(`${prefix}-minute`);
        if (hour) hour.style.transform = `rotate(${(h % 12) * 30 + m * 0.5}deg)`;
        if (minute) minute.style.transform = `rotate(${m * 6}deg)`;
    }

    // ---- Charts ---------------------------------------------------------

    initializeCharts() {
        Chart.defaults.color = '#888';
        Chart.defaults.borderColor = 'rgba(255, 255, 255, 0.08)';
        Chart.defaults.font.family = "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif";
        const tooltip = { backgroundColor: '#1a1a1a', borderColor: '#404040', borderWidth: 1, titleColor: '#fff', bodyColor: '#ddd' };
        const axis = { ticks: { color: '#888' }, grid: { color: 'rgba(255, 255, 255, 0.06)' } };
        const base = { responsive: true, maintainAspectRatio: false, animation: false };

        this.charts.aircraft = new Chart(document.getElementById('aircraft-chart'), {
            type: 'line',
            data: {
                labels: [],
                datasets: [{
                    label: 'Aircraft Count',
                    data: [],
                    borderColor: '#00d4ff',
                    backgroundColor: 'rgba(0, 212, 255, 0.1)',
                    fill: false,
                    tension: 0.4,
                    pointRadius: 2,
                }],
            },
            options: {
                ...base,
                plugins: { legend: { display: false }, tooltip },
                scales: { x: { display: false }, y: { ...axis, beginAtZero: true, ticks: { color: '#888', precision: 0 } } },
            },
        });

        this.charts.messages = new Chart(document.getElementById('message-chart'), {
            type: 'line',
            data: { labels: [], datasets: [] },
            options: {
                ...base,
                spanGaps: true,
                plugins: {
                    legend: { position: 'top', labels: { color: '#ccc', boxWidth: 12, boxHeight: 12 } },
                    tooltip,
                },
                scales: {
                    x: { ...axis, ticks: { color: '#888', maxTicksLimit: 6, maxRotation: 0 } },
                    y: { ...axis, beginAtZero: true, title: { display: true, text: 'msg/s', color: '#888' } },
                },
            },
        });

        const signalLabels = [];
        const signalColors = [];
        for (let i = 0; i < SIGNAL_BANDS; i++) {
            signalLabels.push(`${-50 + 5 * i} to ${-45 + 5 * i}`);
            signalColors.push(this.getSignalColor(-47.5 + 5 * i));
        }
        this.charts.signal = new Chart(document.getElementById('signal-chart'), {
            type: 'bar',
            data: {
                labels: signalLabels,
                datasets: [{ label: 'Aircraft', data: new Array(SIGNAL_BANDS).fill(0), backgroundColor: signalColors, borderRadius: 3 }],
            },
            options: {
                ...base,
                plugins: { legend: { display: false }, tooltip },
                scales: {
                    x: { ...axis, title: { display: true, text: 'Best signal (dBFS)', color: '#888' }, ticks: { color: '#888', maxRotation: 0, autoSkip: true } },
                    y: { ...axis, beginAtZero: true, ticks: { color: '#888', precision: 0 } },
                },
            },
        });

        const altitudeLabels = ['Ground'];
        const altitudeColors = ['#888888'];
        for (let i = 0; i < ALTITUDE_BANDS; i++) {
            altitudeLabels.push(`${i * 5}-${(i + 1) * 5}k`);
            altitudeColors.push(`rgba(0, 168, 255, ${0.45 + 0.55 * (i / ALTITUDE_BANDS)})`);
        }
        altitudeLabels.push(`${ALTITUDE_BANDS * 5}k+`);
        altitudeColors.push('rgba(0, 168, 255, 1)');
        this.charts.altitude = new Chart(document.getElementById('altitude-chart'), {
            type: 'bar',
            data: {
                labels: altitudeLabels,
                datasets: [{ label: 'Aircraft', data: new Array(altitudeLabels.length).fill(0), backgroundColor: altitudeColors, borderRadius: 3 }],
            },
            options: {
                ...base,
                plugins: { legend: { display: false }, tooltip },
                scales: {
                    x: { ...axis, title: { display: true, text: 'Altitude (ft)', color: '#888' }, ticks: { color: '#888', maxRotation: 0, autoSkip: true } },
                    y: { ...axis, beginAtZero: true, ticks: { color: '#888', precision: 0 } },
                },
            },
        });
    }

    updateCharts() {
        const chart = this.charts.aircraft;
        if (chart) {
            chart.data.labels.push(new Date().toLocaleTimeString());
            chart.data.datasets[0].data.push(this.aircraftData.size);
            if (chart.data.labels.length > TIMELINE_POINTS) {
                chart.data.labels.shift();
                chart.data.datasets[0].data.shift();
            }
        }
        this.updateMessageRateChart();
        this.updateDistributionCharts();
        if (this.currentView === 'stats-view') this.redrawCharts();
    }

    // Hidden charts keep their data current but are only drawn when the
    // statistics view is shown (switchView redraws them on entry).
    redrawCharts() {
        for (const chart of Object.values(this.charts)) chart.update('none');
    }

    // Messages per second of each receiver, from the change of its message
    // count between two updates, over the last minute.
    updateMessageRateChart() {
        const chart = this.charts.messages;
        if (!chart) return;
        const rates = this.messageRates;
        const now = Date.now();
        const sample = new Map();
        for (const [id, source] of this.sourcesData) {
            const count = Number(source.messages) || 0;
            const last = rates.last.get(id);
            // Two updates very close together (a reconnect's first message
            // right after a push) say little about a rate: wait for more time.
            if (last && now - last.time < 500) continue;
            if (last && count >= last.count) {
                sample.set(id, Math.round(((count - last.count) * 1000 / (now - last.time)) * 10) / 10);
            }
            rates.last.set(id, { count, time: now });
        }
        for (const id of rates.last.keys()) if (!this.sourcesData.has(id)) rates.last.delete(id);

        rates.times.push(now);
        chart.data.labels.push(new Date(now).toLocaleTimeString());
        for (const [id, source] of this.sourcesData) {
            let dataset = rates.series.get(id);
            if (!dataset) {
                const color = SERIES_COLORS[rates.series.size % SERIES_COLORS.length];
                dataset = {
                    label: source.name || id,
                    data: new Array(rates.times.length - 1).fill(null),
                    borderColor: color,
                    backgroundColor: color,
                    borderWidth: 2,
                    pointRadius: 0,
                    tension: 0.3,
                };
                rates.series.set(id, dataset);
                chart.data.datasets.push(dataset);
            }
            dataset.label = source.name || id;
        }
        for (const [id, dataset] of rates.series) dataset.data.push(sample.has(id) ? sample.get(id) : null);

        while (rates.times.length > 0 && now - rates.times[0] > MESSAGE_RATE_WINDOW_MS) {
            rates.times.shift();
            chart.data.labels.shift();
            for (const dataset of rates.series.values()) dataset.data.shift();
        }
        for (const [id, dataset] of rates.series) {
            if (!this.sourcesData.has(id) && dataset.data.every((v) => v === null)) {
                rates.series.delete(id);
                chart.data.datasets.splice(chart.data.datasets.indexOf(dataset), 1);
            }
        }
    }

    updateDistributionCharts() {
        const signal = new Array(SIGNAL_BANDS).fill(0);
        const altitude = new Array(ALTITUDE_BANDS + 2).fill(0);
        for (const aircraft of this.aircraftData.values()) {
            const best = this.getBestSignalFromSources(aircraft.sources);
            if (present(best)) {
                const band = Math.floor((best + 50) / 5);
                signal[Math.min(SIGNAL_BANDS - 1, Math.max(0, band))]++;
            }
            if (aircraft.OnGround) {
                altitude[0]++;
            } else {
                const feet = altitudeOf(aircraft);
                if (feet !== null) {
                    const band = Math.floor(Math.max(0, feet) / ALTITUDE_BAND_FT);
                    altitude[1 + Math.min(ALTITUDE_BANDS, band)]++;
                }
            }
        }
        for (const [chart, values] of [[this.charts.signal, signal], [this.charts.altitude, altitude]]) {
            if (chart) chart.data.datasets[0].data = values;
        }
    }

    // ---- Coverage view --------------------------------------------------

    async initializeCoverageMap() {
        if (!this.coverageSetup) this.coverageSetup = this.createCoverageMap();
        await this.coverageSetup;
        this.coverageMap.invalidateSize();
        this.updateCoverageControls();
    }

    async createCoverageMap() {
        const origin = await this.fetchOrigin('Could not fetch origin for coverage map, using default:');
        this.coverageMap = L.map('coverage-map').setView([origin.latitude, origin.longitude], 10);
        L.tileLayer(CARTO_DARK_URL, { attribution: OSM_ATTRIBUTION }).addTo(this.coverageMap);
        document.getElementById('coverage-source').addEventListener('change', (event) => {
            this.selectedSource = event.target.value;
            this.updateCoverageDisplay();
        });
        document.getElementById('toggle-heatmap').addEventListener('click', () => this.toggleHeatmap());
    }

    updateCoverageControls() {
        const select = document.getElementById('coverage-source');
        const options = [new Option('Select Source', '')];
        for (const source of this.sourcesData.values()) options.push(new Option(source.name || source.id, source.id));
        select.replaceChildren(...options);
        select.value = '';
    }

    async updateCoverageDisplay() {
        if (!this.selectedSource) return;
        try {
            const response = await fetch(`/api/coverage/${encodeURIComponent(this.selectedSource)}`);
            const data = await response.json();
            this.coverageMap.eachLayer((layer) => {
                if (layer instanceof L.CircleMarker) this.coverageMap.removeLayer(layer);
            });
            for (const point of data.points) {
                const signal = Number(point.signal) || 0;
                L.circleMarker([point.lat, point.lon], {
                    radius: 3,
                    fillColor: this.getSignalColor(signal),
                    color: '#ffffff',
                    weight: 1,
                    fillOpacity: Math.min(1, Math.max(0, (signal + 50) / 50)),
                }).bindTooltip(`${signal.toFixed(1)} dBFS \u00B7 ${Number(point.distance || 0).toFixed(1)} km` +
                    ` \u00B7 ${point.altitude || 0} ft`).addTo(this.coverageMap);
            }
        } catch (error) {
            console.error('Failed to load coverage data:', error);
        }
    }

    async toggleHeatmap() {
        if (!this.selectedSource) {
            alert('Please select a source first');
            return;
        }
        const button = document.getElementById('toggle-heatmap');
        if (this.heatmapLayer) {
            this.coverageMap.removeLayer(this.heatmapLayer);
            this.heatmapLayer = null;
            button.textContent = 'Show Heatmap';
            return;
        }
        if (this.heatmapLoading) return; // a second press while the first is on its way
        this.heatmapLoading = true;
        try {
            const response = await fetch(`/api/heatmap/${encodeURIComponent(this.selectedSource)}`);
            const data = await response.json();
            const layer = this.createHeatmapOverlay(data);
            layer.addTo(this.coverageMap);
            this.heatmapLayer = layer;
            button.textContent = 'Hide Heatmap';
        } catch (error) {
            console.error('Failed to load heatmap data:', error);
        } finally {
            this.heatmapLoading = false;
        }
    }

    // One image over the grid's box: each of the 100x100 cells is a pixel,
    // coloured by its summed level, empty cells transparent. Most cells hold
    // one aircraft, so the sum reads as that aircraft's signal level; the
    // browser's smoothing turns the pixels into soft spots when scaled up.
    createHeatmapOverlay(data) {
        const grid = data.grid;
        const b = data.bounds;
        if (!Array.isArray(grid) || !b) throw new Error('heatmap answer without grid or bounds');
        const rows = grid.length;
        const cols = rows > 0 ? grid[0].length : 0;
        const filled = grid.some((row) => row.some((v) => v !== 0));
        // Nothing heard, or all on one parallel or meridian: an empty layer.
        if (!filled || !(b.maxLat > b.minLat) || !(b.maxLon > b.minLon)) return L.layerGroup();

        const canvas = document.createElement('canvas');
        canvas.width = cols;
        canvas.height = rows;
        const context = canvas.getContext('2d');
        const image = context.createImageData(cols, rows);
        for (let r = 0; r < rows; r++) {
            for (let c = 0; c < cols; c++) {
                const v = grid[r][c];
                if (!v) continue;
                const [red, green, blue, alpha] = heatColor(Math.min(1, Math.max(0, (v + 50) / 50)));
                const i = ((rows - 1 - r) * cols + c) * 4; // row 0 is the southern edge
                image.data[i] = red;
                image.data[i + 1] = green;
                image.data[i + 2] = blue;
                image.data[i + 3] = alpha;
            }
        }
        context.putImageData(image, 0, 0);
        // Cell i covers [min + i*span/99, min + (i+1)*span/99), so the grid
        // reaches one cell past the maximum.
        const north = b.minLat + (b.maxLat - b.minLat) * rows / (rows - 1);
        const east = b.minLon + (b.maxLon - b.minLon) * cols / (cols - 1);
        return L.imageOverlay(canvas.toDataURL('image/png'), [[b.minLat, b.minLon], [north, east]], {
            opacity: 0.85,
            className: 'heatmap-overlay',
            interactive: false,
        });
    }

    // ---- 3D radar -------------------------------------------------------

    async initialize3DRadar() {
        const container = document.getElementById('radar3d-container');
        if (!container) return;
        try {
            const THREE = await import('three');
            const { OrbitControls } = await import('three/addons/controls/OrbitControls.js');
            const scene = new THREE.Scene();
            const camera = new THREE.PerspectiveCamera(75, 1, 0.1, 1000);
            const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
            renderer.setPixelRatio(window.devicePixelRatio || 1);
            renderer.setClearColor(0x0a0a0a, 0.9);
            container.appendChild(renderer.domElement);

            // Intensities in three.js's classic light units (before r155 they
            // carried a factor of pi that the physically based units drop).
            scene.add(new THREE.AmbientLight(0x404040, 0.6 * Math.PI));
            const sun = new THREE.DirectionalLight(0xffffff, 0.8 * Math.PI);
            sun.position.set(10, 10, 5);
            scene.add(sun);

            camera.position.set(0, 50, 50);
            camera.lookAt(0, 0, 0);
            const controls = new OrbitControls(camera, renderer.domElement);
            controls.enableDamping = true;
            controls.dampingFactor = 0.05;
            controls.autoRotateSpeed = 1.0; // one turn a minute

            const ground = new THREE.Mesh(
                new THREE.PlaneGeometry(200, 200),
                new THREE.MeshLambertMaterial({ color: 0x2a4d3a, transparent: true, opacity: 0.5 }));
            ground.rotation.x = -Math.PI / 2;
            scene.add(ground);
            const grid = groundGrid(THREE, 200, 20, 0x44aa44);
            grid.position.y = 0.02; // just above the plane, so the lines do not flicker into it
            scene.add(grid);

            this.radar3d = {
                scene, camera, renderer, controls,
                aircraftMeshes: new Map(),
                ground, grid,
                coneGeometry: new THREE.ConeGeometry(0.5, 2, 6),
                coneMaterial: new THREE.MeshLambertMaterial({ color: 0x00ff00 }),
                THREE,
                width: 0,
                height: 0,
            };
            this.initialize3DControls();
            this.render3DRadar();
            console.log('3D Radar initialized successfully');
            if (this.currentView === 'radar3d-view') this.update3DRadar();
        } catch (error) {
            console.error('Failed to initialize 3D radar:', error);
            this.radar3d = null;
        }
    }

    initialize3DControls() {
        const radar = this.radar3d;
        const rotate = document.getElementById('radar3d-auto-rotate');
        const range = document.getElementById('radar3d-range');
        const rangeValue = document.getElementById('radar3d-range-value');
        document.getElementById('radar3d-reset').addEventListener('click', () => {
            // An update without damping drops the motion left from a drag,
            // which would otherwise carry the camera on past its start.
            radar.controls.enableDamping = false;
            radar.controls.update();
            radar.camera.position.set(0, 50, 50);
            radar.controls.target.set(0, 0, 0);
            radar.controls.update();
            radar.controls.enableDamping = true;
        });
        rotate.addEventListener('click', () => {
            radar.controls.autoRotate = !radar.controls.autoRotate;
            rotate.textContent = radar.controls.autoRotate ? 'Stop Rotation' : 'Auto Rotate';
        });
        const applyRange = () => {
            const km = Number(range.value);
            rangeValue.textContent = String(km);
            // The plane and grid are built 200 km across for the 100 km default.
            const scale = km / 100;
            radar.ground.scale.set(scale, scale, 1);
            radar.grid.scale.set(scale, 1, scale);
        };
        range.addEventListener('input', applyRange);
        applyRange();
    }

    resize3DRadar() {
        const radar = this.radar3d;
        const container = document.getElementById('radar3d-container');
        const width = container.clientWidth;
        const height = container.clientHeight;
        if (width === 0 || height === 0 || (width === radar.width && height === radar.height)) return;
        radar.width = width;
        radar.height = height;
        radar.renderer.setSize(width, height);
        radar.camera.aspect = width / height;
        radar.camera.updateProjectionMatrix();
    }

    render3DRadar() {
        const radar = this.radar3d;
        if (!radar) return;
        requestAnimationFrame(() => this.render3DRadar());
        radar.controls.update();
        // A hidden canvas shows nothing: spare the GPU until the view is shown.
        if (this.currentView !== 'radar3d-view') return;
        this.resize3DRadar();
        radar.renderer.render(radar.scene, radar.camera);
    }

    update3DRadar() {
        const radar = this.radar3d;
        if (!radar) return;
        try {
            this.resize3DRadar();
            const refLat = RADAR_REFERENCE.latitude;
            const refLon = RADAR_REFERENCE.longitude;
            for (const [icao, aircraft] of this.aircraftData) {
                if (!hasPosition(aircraft)) continue;
                let mesh = radar.aircraftMeshes.get(icao);
                if (!mesh) {
                    mesh = new radar.THREE.Mesh(radar.coneGeometry, radar.coneMaterial);
                    radar.scene.add(mesh);
                    radar.aircraftMeshes.set(icao, mesh);
                }
                const lat = aircraft.Latitude;
                const lon = aircraft.Longitude;
                mesh.position.set(
                    (lon - refLon) * METRES_PER_DEGREE * Math.cos(lat * Math.PI / 180) / 1000,
                    (aircraft.Altitude || 0) * 0.3048 / 1000,
                    -(lat - refLat) * METRES_PER_DEGREE / 1000);
                mesh.rotation.y = -(aircraft.Track || 0) * Math.PI / 180;
            }
            for (const [icao, mesh] of radar.aircraftMeshes) {
                if (!this.aircraftData.has(icao)) {
                    radar.scene.remove(mesh);
                    radar.aircraftMeshes.delete(icao);
                }
            }
        } catch (error) {
            console.error('Failed to update 3D radar:', error);
        }
    }
}

// A square grid of size units with a line every size/divisions units, like
// three.js's GridHelper but with every line cut into cell-long pieces:
// software WebGL (SwiftShader, used where the GPU is blocked) drops whole
// lines that pass behind the camera instead of clipping them.
function groundGrid(THREE, size, divisions, color) {
    const half = size / 2;
    const step = size / divisions;
    const points = [];
    for (let i = 0; i <= divisions; i++) {
        const k = -half + i * step;
        for (let j = 0; j < divisions; j++) {
            const a = -half + j * step;
            points.push(k, 0, a, k, 0, a + step); // north-south
            points.push(a, 0, k, a + step, 0, k); // east-west
        }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(points, 3));
    return new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color }));
}

// Colour ramp for the heat overlay, from t = 0 (a cell at -50 dBFS or below)
// to t = 1 (0 dBFS), through the same colours as the signal classes so that
// the overlay reads like the coverage points drawn over it.
const HEAT_STOPS = [
    [0.0, [255, 68, 68]],   // -50
    [0.4, [255, 140, 0]],   // -30
    [0.6, [255, 255, 0]],   // -20
    [0.8, [0, 255, 136]],   // -10
    [1.0, [0, 255, 136]],
];

function heatColor(t) {
    let i = 1;
    while (i < HEAT_STOPS.length - 1 && t > HEAT_STOPS[i][0]) i++;
    const [t0, c0] = HEAT_STOPS[i - 1];
    const [t1, c1] = HEAT_STOPS[i];
    const f = Math.min(1, Math.max(0, (t - t0) / (t1 - t0)));
    const rgb = c0.map((v, k) => Math.round(v + (c1[k] - v) * f));
    return [rgb[0], rgb[1], rgb[2], Math.round(255 * (0.5 + 0.4 * t))];
}

function start() {
    window.corvane = new Corvane();
}

if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
} else {
    start();
}
