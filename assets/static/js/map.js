// The live map: aircraft symbols (shape by category, colour by altitude,
// labels), trails from the server's history, receivers, range rings and the
// accumulated range outline, selection and following.
import {
    SHAPES, altitudeOf, callsignOf, emergencyOf, escapeHtml, formatUnit, hasPosition, present, shapeOf,
    symbolColor, trailColor, validOrigin, aircraftType,
} from './format.js';
import { countryOf, flagOf } from './countries.js';
import { RANGE_SECTORS, historyTrail } from './store.js';

export const FALLBACK_ORIGIN = { latitude: 51.47, longitude: -0.46 };
const DEFAULT_TILE_URL = 'https://{s}.basemaps.cartocdn.com/dark_all/{z}/{x}/{y}{r}.png';
const OSM_ATTRIBUTION = '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors';
const CARTO_ATTRIBUTION = OSM_ATTRIBUTION + ' &copy; <a href="https://carto.com/attributions">CARTO</a>';
const RANGE_RINGS = [
    { radius: 50000, opacity: 0.3 },
    { radius: 100000, opacity: 0.2 },
    { radius: 200000, opacity: 0.1 },
];
const SOURCE_ACTIVE_COLOR = '#00d4ff';
const SOURCE_INACTIVE_COLOR = '#666666';
const OUTLINE_COLORS = ['#00d4ff', '#ff6b9d', '#b388ff', '#ffb347', '#4dd0e1', '#ffff66'];
// Labels from this zoom level on.
export const LABEL_ZOOM = 8;

function sameLabel(marker, text) {
    if (marker.corvaneLabel === text) return;
    marker.corvaneLabel = text;
    const el = marker.getElement();
    const label = el && el.querySelector('.ac-label');
    if (label) label.textContent = text;
}

export function tileOptions(origin) {
    const custom = origin && typeof origin.tile_url === 'string' && origin.tile_url !== '';
    return {
        url: custom ? origin.tile_url : DEFAULT_TILE_URL,
        options: custom
            ? { maxZoom: 19, attribution: OSM_ATTRIBUTION }
            : { subdomains: 'abcd', maxZoom: 19, attribution: CARTO_ATTRIBUTION },
    };
}

// Tiles that cannot load leave a plain background: the tile layer is
// hidden until one tile has loaded.
export function addTiles(map, origin) {
    const { url, options } = tileOptions(origin);
    const layer = L.tileLayer(url, options);
    let loaded = 0;
    layer.on('tileload', () => {
        loaded++;
        map.getContainer().classList.remove('tiles-failed');
    });
    layer.on('tileerror', () => {
        if (loaded === 0) map.getContainer().classList.add('tiles-failed');
    });
    layer.addTo(map);
    return layer;
}

export const mapMethods = {
    async fetchOrigin(warning) {
        if (!this.originRequest) {
            this.originRequest = (async () => {
                try {
                    const response = await fetch('/api/origin');
                    if (response.ok) {
                        const origin = await response.json();
                        if (validOrigin(origin)) return origin;
                    }
                } catch (error) {
                    return { ...FALLBACK_ORIGIN, failed: error };
                }
                return { ...FALLBACK_ORIGIN };
            })();
        }
        const origin = await this.originRequest;
        if (origin.failed) console.warn(warning, origin.failed);
        const { failed, ...clean } = origin;
        return clean;
    },

    async initializeMap() {
        const origin = await this.fetchOrigin('Could not fetch origin, using default:');
        this.mapOrigin = origin;
        const start = this.urlState.map;
        this.map = L.map('map', { zoomControl: true }).setView(
            start ? [start.lat, start.lon] : [origin.latitude, origin.longitude], start ? start.zoom : 10);
        addTiles(this.map, origin);
        // Trails on one canvas: hundreds of lines are cheaper there than as SVG paths.
        this.trailRenderer = L.canvas({ padding: 0.2 });
        this.map.on('zoomend', () => this.applyLabelVisibility());
        this.map.on('moveend', () => this.saveUrlState());
        this.map.on('click', () => { if (!this.followSelected) this.clearSelection(); });
        this.map.on('dragstart', () => { if (this.followSelected) this.setFollow(false); });

        document.getElementById('center-map').addEventListener('click', () => this.centerMapOnAircraft());
        document.getElementById('reset-map').addEventListener('click', () => this.resetMap());
        document.getElementById('toggle-trails').addEventListener('click', () => this.toggleTrails());
        document.getElementById('toggle-range').addEventListener('click', () => this.toggleRangeCircles());
        document.getElementById('toggle-sources').addEventListener('click', () => this.toggleSources());
        document.getElementById('toggle-labels').addEventListener('click', () => this.toggleLabels());
        document.getElementById('toggle-follow').addEventListener('click', () => this.setFollow(!this.followSelected));
        document.getElementById('legend-toggle').addEventListener('click', () => {
            document.querySelector('.legend').classList.toggle('folded');
        });
        document.getElementById('emergency-banner').addEventListener('click', () => {
            if (this.emergencies.length > 0) this.selectAircraft(this.emergencies[0][0], false, true);
        });
        // On a phone the legend starts folded, out of the map's way.
        if (window.matchMedia('(max-width: 480px)').matches) document.querySelector('.legend').classList.add('folded');
        this.applyLabelVisibility();
        this.updateToggleLabels();
        this.updateAltitudeLegend();

        if (this.aircraftData.size > 0) this.updateMapMarkers();
    },

    // ---- Aircraft --------------------------------------------------------

    updateMapMarkers() {
        if (!this.map) return;
        for (const [icao, marker] of this.aircraftMarkers) {
            const aircraft = this.aircraftData.get(icao);
            if (aircraft && hasPosition(aircraft) && this.matchesFilters(aircraft)) continue;
            this.map.removeLayer(marker);
            this.aircraftMarkers.delete(icao);
            this.removeTrail(icao);
        }
        for (const [icao, aircraft] of this.aircraftData) {
            if (hasPosition(aircraft) && this.matchesFilters(aircraft)) this.updateAircraftMarker(icao, aircraft);
        }
        this.updateTrails();
        if (this.showSources) this.updateSourceMarkers();
        if (this.showRange) this.updateRangeCircles();
        this.followSelection();
    },

    updateAircraftMarker(icao, aircraft) {
        const position = [aircraft.Latitude, aircraft.Longitude];
        const track = aircraft.Track || 0;
        let marker = this.aircraftMarkers.get(icao);
        if (marker) {
            const at = marker.getLatLng();
            if (at.lat !== position[0] || at.lng !== position[1]) marker.setLatLng(position);
            const look = this.iconLook(aircraft);
            if (look !== marker.corvaneLook) {
                // Shape or ground state changed: new shape or size.
                marker.corvaneLook = look;
                marker.corvaneTrack = null;
                marker.corvaneColor = null;
                marker.corvaneLabel = null;
                marker.corvaneClass = null;
                marker.setIcon(this.createAircraftIcon(aircraft));
            }
            this.updateMarkerRotation(marker, track);
            this.updateMarkerColor(marker, symbolColor(aircraft));
            if (marker.isPopupOpen()) marker.getPopup().update(); // runs createPopupContent again
        } else {
            marker = L.marker(position, {
                icon: this.createAircraftIcon(aircraft),
                zIndexOffset: 1000,
                keyboard: false,
            });
            marker.corvaneLook = this.iconLook(aircraft);
            marker.corvaneTrack = track;
            marker.corvaneColor = symbolColor(aircraft);
            // The content is made from the latest record each time the popup opens.
            marker.bindPopup(() => this.createPopupContent(this.aircraftData.get(icao) || aircraft), {
                maxWidth: 450,
                className: 'aircraft-popup',
                ...this.popupPadding(),
            });
            // A click selects; the popup is opened from the details panel.
            marker.off('click', marker._openPopup, marker);
            marker.on('click', (event) => {
                const e = event.originalEvent || {};
                this.selectAircraft(icao, Boolean(e.ctrlKey || e.metaKey));
            });
            marker.addTo(this.map);
            this.aircraftMarkers.set(icao, marker);
        }
        sameLabel(marker, this.labelText(aircraft));
        const classes = `${emergencyOf(aircraft) ? ' emergency' : ''}${this.selected.has(icao) ? ' selected' : ''}`;
        if (marker.corvaneClass !== classes) {
            const el = marker.getElement();
            if (el) {
                el.classList.toggle('emergency', classes.includes('emergency'));
                el.classList.toggle('selected', classes.includes('selected'));
                marker.setZIndexOffset(classes ? 2000 : 1000);
            }
            marker.corvaneClass = classes;
        }
    },

    labelText(aircraft) {
        const name = callsignOf(aircraft) || aircraft.ICAO24 || '';
        if (aircraft.OnGround) return `${name} GND`;
        const feet = altitudeOf(aircraft);
        return feet === null ? name : `${name} ${formatUnit(this.units, 'altitude', feet)}`;
    },

    iconLook(aircraft) {
        return `${shapeOf(aircraft)}/${aircraft.OnGround ? 'g' : 'a'}`;
    },

    createAircraftIcon(aircraft) {
        const color = symbolColor(aircraft);
        const s = aircraft.OnGround ? 12 : 16;
        const track = aircraft.Track || 0;
        const shape = SHAPES[shapeOf(aircraft)] || SHAPES.large;
        // Outline around the centre of a 32-unit box, nose at the top; the
        // label sits beside it and turns with nothing.
        const html =
            `<svg width="${2 * s}" height="${2 * s}" viewBox="0 0 32 32" style="transform: rotate(${track}deg)">` +
            `<path d="${shape}" fill="${color}" stroke="#ffffff" stroke-width="1" stroke-linejoin="round"/></svg>` +
            `<div class="ac-label">${escapeHtml(this.labelText(aircraft))}</div>`;
        return L.divIcon({ html, className: 'aircraft-marker', iconSize: [2 * s, 2 * s], iconAnchor: [s, s] });
    },

    // The drawing inside the icon turns about its own centre; Leaflet keeps
    // positioning the outer element, so the symbol stays on its position.
    updateMarkerRotation(marker, track) {
        if (marker.corvaneTrack === track) return;
        const element = marker.getElement();
        const drawing = element && element.firstElementChild;
        if (!drawing) return;
        drawing.style.transform = `rotate(${track}deg)`;
        marker.corvaneTrack = track;
    },

    updateMarkerColor(marker, color) {
        if (marker.corvaneColor === color) return;
        const element = marker.getElement();
        const path = element && element.querySelector('path');
        if (!path) return;
        path.setAttribute('fill', color);
        marker.corvaneColor = color;
    },

    getAircraftType(aircraft) {
        return aircraftType(aircraft);
    },

    // ---- Labels ----------------------------------------------------------

    toggleLabels() {
        this.showLabels = !this.showLabels;
        this.saveSettings();
        this.applyLabelVisibility();
        this.updateToggleLabels();
    },

    applyLabelVisibility() {
        if (!this.map) return;
        const on = this.showLabels && this.map.getZoom() >= LABEL_ZOOM;
        this.map.getContainer().classList.toggle('show-labels', on);
    },

    updateToggleLabels() {
        const set = (id, text) => {
            const el = document.getElementById(id);
            if (el && el.textContent !== text) el.textContent = text;
        };
        set('toggle-trails', this.showTrails ? 'Hide Trails' : 'Show Trails');
        set('toggle-range', this.showRange ? 'Hide Range' : 'Show Range');
        set('toggle-sources', this.showSources ? 'Hide Sources' : 'Show Sources');
        set('toggle-labels', this.showLabels ? 'Hide Labels' : 'Show Labels');
        set('toggle-follow', this.followSelected ? 'Stop Following' : 'Follow');
        document.getElementById('toggle-follow').classList.toggle('active', this.followSelected);
    },

    // ---- Trails ----------------------------------------------------------

    // Trails of the shown aircraft while the toggle is on, and of the
    // selected ones always (their whole history once it has arrived).
    updateTrails() {
        for (const icao of this.aircraftTrails.keys()) {
            if (!this.aircraftMarkers.has(icao) || !(this.showTrails || this.selected.has(icao))) this.removeTrail(icao);
        }
        for (const [icao] of this.aircraftMarkers) {
            if (this.showTrails || this.selected.has(icao)) this.updateAircraftTrail(icao);
        }
    },

    trailSource(icao) {
        const history = this.selectedHistory.get(icao);
        const recent = this.trailPoints.get(icao) || [];
        if (!history) return { points: recent, key: `r${this.trailVersion.get(icao) || 0}` };
        // The whole history, then what the stream added since it was fetched.
        const last = history.points.length > 0 ? history.points[history.points.length - 1][0] : 0;
        const newer = recent.filter((p) => p[0] > last);
        return { points: history.points.concat(newer), key: `h${history.version}/${this.trailVersion.get(icao) || 0}` };
    },

    updateAircraftTrail(icao) {
        const aircraft = this.aircraftData.get(icao);
        const { points, key } = this.trailSource(icao);
        let trail = this.aircraftTrails.get(icao);
        if (trail && trail.key === key) return;
        if (!trail) {
            trail = { key: null, points: [], lines: [] };
            this.aircraftTrails.set(icao, trail);
        }
        trail.key = key;
        trail.points = points;
        for (const line of trail.lines) this.map.removeLayer(line);
        trail.lines = [];
        // One line per run of one colour; the colour follows the altitude.
        const onGround = Boolean(aircraft && aircraft.OnGround);
        let run = [];
        let color = null;
        for (const p of points) {
            const c = trailColor(p[3] === null ? null : Math.round(p[3] / 1000) * 1000, onGround);
            const at = [p[1], p[2]];
            if (c !== color && run.length > 0) {
                run.push(at);
                if (run.length > 1) trail.lines.push(this.trailLine(run, color));
                run = [];
            }
            color = c;
            run.push(at);
        }
        if (run.length > 1) trail.lines.push(this.trailLine(run, color));
    },

    trailLine(points, color) {
        return L.polyline(points, { color, weight: 2, opacity: 0.8, interactive: false, renderer: this.trailRenderer })
            .addTo(this.map);
    },

    removeTrail(icao) {
        const trail = this.aircraftTrails.get(icao);
        if (!trail) return;
        for (const line of trail.lines) this.map.removeLayer(line);
        this.aircraftTrails.delete(icao);
    },

    toggleTrails() {
        this.showTrails = !this.showTrails;
        this.saveSettings();
        this.updateToggleLabels();
        this.updateTrails();
    },

    // ---- Popup -----------------------------------------------------------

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
    },

    getCountryFromICAO(icao) {
        return countryOf(icao);
    },

    getCountryFlag(country) {
        return flagOf(country);
    },

    // ---- Receivers, range ------------------------------------------------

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
    },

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
    },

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
    },

    updateAltitudeLegend() {
        const scale = document.getElementById('altitude-scale');
        if (!scale) return;
        const metric = this.units === 'metric';
        const marks = [0, 10000, 20000, 30000, 40000].map((ft, i, all) => {
            const v = metric ? Math.round(ft * 0.3048 / 100) / 10 : ft / 1000;
            const text = v === 0 ? '0' : `${v}k`;
            return `<span>${i === all.length - 1 ? `${text} ${metric ? 'm' : 'ft'}` : text}</span>`;
        });
        scale.innerHTML = marks.join('');
    },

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
        this.updateRangeOutlines();
    },

    // The farthest position heard in each sector, joined up, per receiver.
    updateRangeOutlines() {
        let index = 0;
        for (const [id, source] of this.sourcesData) {
            const sectors = this.rangeOutline.get(id);
            const color = OUTLINE_COLORS[index++ % OUTLINE_COLORS.length];
            // In bearing order, so the outline goes once round the receiver.
            const points = [];
            if (sectors) for (let s = 0; s < RANGE_SECTORS; s++) if (sectors[s]) points.push([sectors[s][1], sectors[s][2]]);
            let layer = this.rangeOutlineLayers.get(id);
            if (points.length < 3 || !present(source.latitude)) {
                if (layer) {
                    this.map.removeLayer(layer);
                    this.rangeOutlineLayers.delete(id);
                }
                continue;
            }
            if (layer) {
                layer.setLatLngs(points);
            } else {
                layer = L.polygon(points, {
                    color, weight: 1.5, opacity: 0.8, fill: true, fillOpacity: 0.04, interactive: false, className: 'range-outline',
                }).addTo(this.map);
                this.rangeOutlineLayers.set(id, layer);
            }
        }
        for (const [id, layer] of this.rangeOutlineLayers) {
            if (!this.sourcesData.has(id)) {
                this.map.removeLayer(layer);
                this.rangeOutlineLayers.delete(id);
            }
        }
    },

    clearRangeCircles() {
        for (const circle of this.rangeCircles.values()) this.map.removeLayer(circle);
        this.rangeCircles.clear();
    },

    clearRangeOutlines() {
        for (const layer of this.rangeOutlineLayers.values()) this.map.removeLayer(layer);
        this.rangeOutlineLayers.clear();
    },

    centerMapOnAircraft() {
        const positions = [];
        for (const aircraft of this.aircraftData.values()) {
            if (hasPosition(aircraft) && this.matchesFilters(aircraft)) positions.push([aircraft.Latitude, aircraft.Longitude]);
        }
        if (positions.length === 0) return;
        if (positions.length === 1) {
            this.map.setView(positions[0], 12);
        } else {
            this.map.fitBounds(L.latLngBounds(positions).pad(0.1));
        }
    },

    resetMap() {
        this.map.setView([this.mapOrigin.latitude, this.mapOrigin.longitude], 10);
    },

    toggleRangeCircles() {
        this.showRange = !this.showRange;
        this.saveSettings();
        this.updateToggleLabels();
        if (this.showRange) {
            this.updateRangeCircles();
        } else {
            this.clearRangeCircles();
            this.clearRangeOutlines();
        }
    },

    toggleSources() {
        this.showSources = !this.showSources;
        this.saveSettings();
        this.updateToggleLabels();
        if (this.showSources) {
            this.updateSourceMarkers();
        } else {
            for (const marker of this.sourceMarkers.values()) this.map.removeLayer(marker);
            this.sourceMarkers.clear();
        }
    },

    // ---- Selection and following -----------------------------------------

    // Selects one aircraft, or with add toggles it in the selection.
    selectAircraft(icao, add = false, center = false) {
        if (add) {
            if (this.selected.has(icao)) this.selected.delete(icao);
            else this.selected.add(icao);
        } else {
            this.selected = new Set([icao]);
        }
        this.primarySelected = this.selected.has(icao) ? icao : [...this.selected].pop() || null;
        for (const key of this.selectedHistory.keys()) if (!this.selected.has(key)) this.selectedHistory.delete(key);
        for (const key of this.selected) this.fetchHistory(key);
        const aircraft = this.aircraftData.get(icao);
        if (center && this.map && aircraft && hasPosition(aircraft)) {
            this.map.setView([aircraft.Latitude, aircraft.Longitude], Math.max(this.map.getZoom(), 10));
        }
        this.selectionChanged();
    },

    clearSelection() {
        if (this.selected.size === 0 && !this.followSelected) return;
        this.selected = new Set();
        this.primarySelected = null;
        this.selectedHistory.clear();
        this.setFollow(false);
        this.selectionChanged();
    },

    selectionChanged() {
        this.updateMapMarkers();
        this.updateAircraftTable();
        this.updateDetailsPanel();
        this.saveUrlState();
    },

    setFollow(on) {
        this.followSelected = Boolean(on) && this.primarySelected !== null;
        this.updateToggleLabels();
        this.followSelection();
    },

    followSelection() {
        if (!this.followSelected || !this.map) return;
        const aircraft = this.aircraftData.get(this.primarySelected);
        if (aircraft && hasPosition(aircraft)) this.map.panTo([aircraft.Latitude, aircraft.Longitude], { animate: false });
    },

    // The whole history of a selected aircraft, for its trail and charts.
    async fetchHistory(icao) {
        const held = this.selectedHistory.get(icao);
        if (held && Date.now() - held.fetched < 10000) return;
        try {
            const response = await fetch(`/api/aircraft/${encodeURIComponent(icao)}`);
            if (!response.ok) return;
            const record = await response.json();
            if (!this.selected.has(icao)) return;
            const points = historyTrail(record.position_history, record.altitude_history);
            this.selectedHistory.set(icao, {
                fetched: Date.now(),
                version: (held ? held.version : 0) + 1,
                points,
                altitude: (record.altitude_history || []).map((p) => [Date.parse(p.time), p.altitude]),
                speed: (record.speed_history || []).map((p) => [Date.parse(p.time), p.ground_speed]),
                signal: (record.signal_history || []).map((p) => [Date.parse(p.time), p.signal, p.source]),
            });
            this.updateTrails();
            this.updateDetailsPanel();
        } catch (error) {
            console.warn('Could not fetch the aircraft history:', error);
        }
    },

    // Popups pan clear of the map buttons: below them where they run along
    // the top (phones), left of them where they stand in a column.
    popupPadding() {
        const controls = document.querySelector('.map-controls');
        const map = document.getElementById('map');
        if (!controls || !map) return {};
        const c = controls.getBoundingClientRect();
        const m = map.getBoundingClientRect();
        const row = c.width > m.width / 2;
        return {
            autoPanPaddingTopLeft: L.point(10, row ? Math.round(c.bottom - m.top + 10) : 10),
            autoPanPaddingBottomRight: L.point(row ? 10 : Math.round(m.right - c.left + 10), 10),
        };
    },

    isNarrow() {
        return window.matchMedia('(max-width: 768px)').matches;
    },
};
