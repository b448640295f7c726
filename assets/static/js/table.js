// The aircraft table: filters shared with the map, sorting (selector or a
// click on a column header), emergencies on top, selection.
import {
    aircraftType, altitudeOf, callsignOf, emergencyOf, escapeHtml, formatUnit, hasPosition, present, toUnit, unitName,
} from './format.js';

// Table cells (by column) whose content is HTML rather than text.
const HTML_CELLS = new Set([0, 8]);
// Column index -> sort order of a header click.
const HEADER_SORT = ['icao', 'flight', 'squawk', 'altitude', 'speed', 'distance', 'track', 'sources', 'signal', 'age'];

function tableRowHtml(icao, cells) {
    const tds = cells.map((c, i) => `<td>${HTML_CELLS.has(i) ? c : escapeHtml(c)}</td>`).join('');
    return `<tr data-icao="${escapeHtml(icao)}">${tds}</tr>`;
}

export const tableMethods = {
    initializeEventListeners() {
        const refresh = () => this.filtersChanged();
        document.getElementById('search-input').addEventListener('input', refresh);
        document.getElementById('sort-select').addEventListener('change', () => {
            this.sortDescending = null;
            this.updateAircraftTable();
        });
        document.getElementById('source-filter').addEventListener('change', refresh);
        document.getElementById('category-filter').addEventListener('change', refresh);
        document.getElementById('altitude-min').addEventListener('input', refresh);
        document.getElementById('altitude-max').addEventListener('input', refresh);
        document.getElementById('clear-filters').addEventListener('click', () => {
            for (const id of ['search-input', 'altitude-min', 'altitude-max']) document.getElementById(id).value = '';
            document.getElementById('category-filter').value = '';
            document.getElementById('source-filter').value = '';
            this.filtersChanged();
        });
        document.getElementById('aircraft-tbody').addEventListener('click', (event) => {
            const row = event.target.closest('tr[data-icao]');
            if (row) this.openAircraftOnMap(row.dataset.icao, event.ctrlKey || event.metaKey);
        });
        document.querySelectorAll('#aircraft-table thead th').forEach((th, i) => {
            th.classList.add('sortable');
            th.addEventListener('click', () => this.sortByColumn(HEADER_SORT[i]));
        });
    },

    filtersChanged() {
        this.readFilters();
        this.updateAircraftTable();
        this.updateMapMarkers();
        this.saveUrlState();
    },

    // The filter controls as one record; altitudes typed in the chosen unit.
    readFilters() {
        const number = (id) => {
            const text = document.getElementById(id).value.trim();
            if (text === '') return null;
            const v = Number(text);
            return Number.isFinite(v) ? v / toUnit(this.units, 'altitude', 1) : null;
        };
        const chosen = document.getElementById('source-filter').value;
        this.filters = {
            text: document.getElementById('search-input').value.trim().toLowerCase(),
            source: this.sourcesData.has(chosen) ? chosen : '',
            category: document.getElementById('category-filter').value,
            altMin: number('altitude-min'),
            altMax: number('altitude-max'),
        };
        document.body.classList.toggle('filtered', this.filtersActive());
    },

    filtersActive() {
        const f = this.filters;
        return Boolean(f.text || f.source || f.category || f.altMin !== null || f.altMax !== null);
    },

    matchesFilters(aircraft) {
        const f = this.filters;
        if (f.text) {
            const callsign = (aircraft.Callsign || '').toLowerCase();
            const code = (aircraft.ICAO24 || '').toLowerCase();
            const squawk = aircraft.Squawk || '';
            if (!callsign.includes(f.text) && !code.includes(f.text) && !squawk.includes(f.text)) return false;
        }
        if (f.source && !(aircraft.sources && Object.prototype.hasOwnProperty.call(aircraft.sources, f.source))) return false;
        if (f.category && aircraftType(aircraft) !== f.category) return false;
        if (f.altMin !== null || f.altMax !== null) {
            const feet = aircraft.OnGround ? 0 : altitudeOf(aircraft);
            if (feet === null) return false;
            if (f.altMin !== null && feet < f.altMin - 0.5) return false;
            if (f.altMax !== null && feet > f.altMax + 0.5) return false;
        }
        return true;
    },

    openAircraftOnMap(icao, add = false) {
        const aircraft = this.aircraftData.get(icao);
        if (!aircraft || !hasPosition(aircraft)) return;
        this.switchView('map-view');
        this.map.setView([aircraft.Latitude, aircraft.Longitude], 12);
        this.selectAircraft(icao, add);
    },

    sortByColumn(order) {
        const select = document.getElementById('sort-select');
        const known = [...select.options].some((o) => o.value === order);
        if (this.sortColumn === order) this.sortDescending = !this.sortDescending;
        else this.sortDescending = false;
        this.sortColumn = order;
        if (known) select.value = order;
        this.updateAircraftTable();
    },

    updateAircraftTable() {
        const tbody = document.getElementById('aircraft-tbody');
        if (!tbody) return;
        this.updateSourceFilter();
        this.readFilters();
        // The table is laid out only while it is shown; it catches up on entry.
        if (this.currentView !== 'table-view') {
            this.tableDirty = true;
            return;
        }
        this.tableDirty = false;
        let list = [];
        for (const [icao, aircraft] of this.aircraftData) {
            if (this.matchesFilters(aircraft)) list.push([icao, aircraft]);
        }
        const select = document.getElementById('sort-select').value;
        const order = this.sortColumn && this.sortDescending !== null ? this.sortColumn : select;
        list = this.sortAircraft(list, order);
        if (this.sortDescending) list.reverse();
        // Emergencies first, whatever the order.
        const urgent = list.filter(([, a]) => emergencyOf(a));
        if (urgent.length > 0) list = urgent.concat(list.filter(([, a]) => !emergencyOf(a)));

        this.renderTableBody(tbody, list);
        this.updateTableHeader();
    },

    updateTableHeader() {
        const heads = document.querySelectorAll('#aircraft-table thead th');
        const names = ['ICAO', 'Flight', 'Squawk', `Altitude`, 'Speed', 'Distance', 'Track', 'Sources', 'Signal', 'Age'];
        const units = { 3: 'altitude', 4: 'speed', 5: 'distance' };
        heads.forEach((th, i) => {
            const text = units[i] ? `${names[i]} (${unitName(this.units, units[i])})` : names[i];
            if (th.dataset.text !== text) {
                th.dataset.text = text;
                th.textContent = text;
                th.title = `Sort by ${names[i].toLowerCase()}`;
            }
        });
    },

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
            const flags = `${emergencyOf(aircraft) ? 'emergency ' : ''}${this.selected.has(icao) ? 'selected' : ''}`.trim();
            const row = previous.get(icao);
            if (row) {
                for (let i = 0; i < cells.length; i++) {
                    if (row.cells[i] === cells[i]) continue;
                    if (HTML_CELLS.has(i)) row.tr.cells[i].innerHTML = cells[i];
                    else row.tr.cells[i].textContent = cells[i];
                }
                row.cells = cells;
                if (row.flags !== flags) {
                    row.tr.className = flags;
                    row.flags = flags;
                }
                rows.set(icao, row);
            } else {
                const created = { tr: null, cells, flags };
                rows.set(icao, created);
                fresh.push([icao, created]);
            }
        }
        if (fresh.length > 0) {
            // New rows come from one parse of their HTML.
            const holder = document.createElement('tbody');
            holder.innerHTML = fresh.map(([icao, row]) => tableRowHtml(icao, row.cells)).join('');
            fresh.forEach(([, row], i) => {
                row.tr = holder.rows[i];
                if (row.flags) row.tr.className = row.flags;
            });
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
    },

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
            case 'track': compare = (a, b) => (a[1].Track || 0) - (b[1].Track || 0); break;
            case 'sources': compare = descending((a) => (a.sources ? Object.keys(a.sources).length : 0)); break;
            default: return list;
        }
        return list.sort(compare);
    },

    // The HTML of one row; the key goes into data-icao for the click handler.
    createTableRow(aircraft, icao = aircraft.ICAO24) {
        return tableRowHtml(icao, this.tableCells(aircraft));
    },

    // The ten cells of a row: HTML for the two in HTML_CELLS, text otherwise.
    tableCells(aircraft) {
        const type = this.getAircraftType(aircraft);
        const callsign = callsignOf(aircraft);
        const altitude = altitudeOf(aircraft);
        const distance = this.calculateDistance(aircraft);
        const signal = this.getBestSignalFromSources(aircraft.sources);
        const signalClass = this.getSignalClass(signal);
        const u = this.units;
        return [
            `<span class="type-badge ${type}">${escapeHtml(aircraft.ICAO24 || 'N/A')}</span>`,
            callsign || '-',
            present(aircraft.Squawk) ? String(aircraft.Squawk) : '-',
            altitude !== null ? formatUnit(u, 'altitude', altitude) : '-',
            present(aircraft.GroundSpeed) ? formatUnit(u, 'speed', aircraft.GroundSpeed) : `- ${unitName(u, 'speed')}`,
            distance !== null ? formatUnit(u, 'distance', distance) : `- ${unitName(u, 'distance')}`,
            `${present(aircraft.Track) ? aircraft.Track : '-'}\u00B0`,
            String(aircraft.sources ? Object.keys(aircraft.sources).length : 0),
            `<span${signalClass ? ` class="${signalClass}"` : ''}>${present(signal) ? signal.toFixed(1) : '-'}</span>`,
            `${present(aircraft.age) ? Math.round(aircraft.age) : 0}s`,
        ];
    },

    updateSourceFilter() {
        const select = document.getElementById('source-filter');
        if (!select) return;
        const remembered = select.value || this.pendingSourceFilter || '';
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
        if (this.sourcesData.has(remembered)) this.pendingSourceFilter = null;
    },

    // ---- Derived values -------------------------------------------------

    calculateDistance(aircraft) {
        if (!hasPosition(aircraft) || !aircraft.sources) return null;
        let best = null;
        for (const data of Object.values(aircraft.sources)) {
            if (data && present(data.distance) && (best === null || data.distance < best)) best = data.distance;
        }
        return best;
    },

    getBestSignalFromSources(sources) {
        if (!sources || typeof sources !== 'object') return null;
        let best = null;
        for (const data of Object.values(sources)) {
            const level = data && data.signal_level;
            if (typeof level === 'number' && level > -999 && (best === null || level > best)) best = level;
        }
        return best;
    },

    getSignalClass(signal) {
        if (!present(signal)) return '';
        if (signal > -10) return 'rssi-strong';
        if (signal > -20) return 'rssi-good';
        if (signal > -30) return 'rssi-weak';
        return 'rssi-poor';
    },

    getSignalColor(signal) {
        if (signal > -10) return '#00ff88';
        if (signal > -20) return '#ffff00';
        if (signal > -30) return '#ff8c00';
        return '#ff4444';
    },
};
