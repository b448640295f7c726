// Connection and store: the WebSocket (the lean stream when the server
// offers it, the full form otherwise), the picture kept from its messages,
// the trails, and the stale-data watch.
import { hasPosition, present } from './format.js';

export const LEAN_PROTOCOL = 'corvane.lean.v1';
const RECONNECT_DELAY_MS = 5000;
export const STALE_AFTER_MS = 5000;
// The lean stream sends about two minutes of trail; the page keeps as much.
const TRAIL_WINDOW_MS = 120000;
const TRAIL_POINTS_MAX = 600;
const HISTORY_KEYS = ['position_history', 'signal_history', 'altitude_history', 'speed_history'];

// Trail points as the lean stream writes them, [unix_ms, lat, lon,
// altitude|null, source], from the full form's histories: position points
// carry no altitude, so each takes the latest altitude point before it.
export function historyTrail(positions, altitudes) {
    const points = [];
    if (!Array.isArray(positions)) return points;
    const alt = Array.isArray(altitudes) ? altitudes.map((p) => [Date.parse(p.time), p.altitude]) : [];
    let j = -1;
    for (const p of positions) {
        if (!Number.isFinite(p.lat) || !Number.isFinite(p.lon) || (p.lat === 0 && p.lon === 0)) continue;
        const t = Date.parse(p.time);
        while (j + 1 < alt.length && alt[j + 1][0] <= t) j++;
        const feet = j >= 0 && Number.isFinite(alt[j][1]) ? alt[j][1] : (alt.length > 0 && Number.isFinite(alt[0][1]) ? alt[0][1] : null);
        points.push([Number.isFinite(t) ? t : 0, p.lat, p.lon, feet, p.source || '']);
    }
    return points;
}

export const storeMethods = {
    // Offers the lean stream; a server without it refuses that handshake
    // (browsers drop a 101 that names no offered subprotocol), and the next
    // attempt, at once, asks for the full form.
    initializeWebSocket(offerLean = true) {
        const protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
        const url = `${protocol}//${window.location.host}/ws`;
        try {
            const socket = offerLean ? new WebSocket(url, [LEAN_PROTOCOL]) : new WebSocket(url);
            this.websocket = socket;
            this.lastSeq = null;
            let opened = false;
            socket.onopen = () => {
                if (socket !== this.websocket) return;
                opened = true;
                this.leanStream = socket.protocol === LEAN_PROTOCOL;
                console.log('WebSocket connected');
                this.connected = true;
                this.updateConnectionStatus(true);
            };
            socket.onclose = () => {
                if (socket !== this.websocket) return;
                if (!opened && offerLean) {
                    setTimeout(() => this.initializeWebSocket(false), 0);
                    return;
                }
                console.log('WebSocket disconnected');
                this.connected = false;
                this.updateConnectionStatus(false);
                this.updateStaleState();
                const delay = this.resyncNow ? 0 : RECONNECT_DELAY_MS;
                this.resyncNow = false;
                setTimeout(() => this.initializeWebSocket(true), delay);
            };
            socket.onerror = (event) => {
                if (socket !== this.websocket) return;
                // A refused offer of the lean stream is no error of the page's.
                if (offerLean && !opened) {
                    console.warn('WebSocket error:', event);
                    return;
                }
                console.error('WebSocket error:', event);
                this.updateConnectionStatus(false);
            };
            socket.onmessage = (event) => {
                if (socket !== this.websocket) return;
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
    },

    updateConnectionStatus(connected) {
        const badge = document.getElementById('connection-status');
        badge.className = `connection-status ${connected ? 'connected' : 'disconnected'}`;
        badge.textContent = connected ? 'Connected' : 'Disconnected';
    },

    // A gap in the lean stream's numbering: the picture may be wrong, so
    // start again from a fresh initial_data.
    resync(reason) {
        console.warn(`Resynchronising the live picture: ${reason}`);
        this.resyncs = (this.resyncs || 0) + 1;
        this.lastSeq = null;
        const socket = this.websocket;
        if (socket && socket.readyState <= 1) {
            this.resyncNow = true;
            socket.close();
        }
    },

    handleWebSocketMessage(message) {
        const type = message && message.type;
        if (type !== 'initial_data' && type !== 'aircraft_update') {
            console.warn('Unknown message type:', type);
            return;
        }
        const data = message.data || {};
        if (typeof message.seq === 'number') {
            if (type === 'initial_data') {
                this.applyLeanPicture(data, message.timestamp);
            } else if (this.lastSeq === null || message.seq !== this.lastSeq + 1) {
                this.resync(`expected message ${this.lastSeq === null ? 'initial_data' : this.lastSeq + 1}, got ${message.seq}`);
                return;
            } else {
                this.applyLeanChanges(data, message.timestamp);
            }
            this.lastSeq = message.seq;
        } else {
            this.applyFullPicture(data);
            this.trimTrails(message.timestamp);
        }
        this.messagesHandled = (this.messagesHandled || 0) + 1;
        this.afterData();
    },

    // The full form: every message is the whole picture, histories included.
    applyFullPicture(data) {
        if (data.aircraft && typeof data.aircraft === 'object') {
            this.aircraftData.clear();
            for (const [icao, aircraft] of Object.entries(data.aircraft)) {
                // Trails are read only where drawn: hundreds of 500-point histories a second cost.
                if (Array.isArray(aircraft.position_history) && (this.showTrails || this.selected.has(icao))) {
                    this.setTrail(icao, historyTrail(aircraft.position_history.slice(-TRAIL_POINTS_MAX), aircraft.altitude_history));
                }
                // The page reads none of the histories; dropping them frees the memory at once.
                for (const key of HISTORY_KEYS) delete aircraft[key];
                this.aircraftData.set(icao, aircraft);
            }
            for (const icao of this.trailPoints.keys()) if (!this.aircraftData.has(icao)) this.trailPoints.delete(icao);
        }
        this.applySourcesAndStats(data);
    },

    applyLeanPicture(data, timestamp) {
        this.aircraftData.clear();
        this.trailPoints.clear();
        for (const [icao, aircraft] of Object.entries(data.aircraft || {})) this.insertLeanAircraft(icao, aircraft);
        this.trimTrails(timestamp);
        this.applySourcesAndStats(data);
    },

    applyLeanChanges(data, timestamp) {
        for (const icao of data.removed || []) {
            this.aircraftData.delete(icao);
            this.trailPoints.delete(icao);
        }
        for (const [icao, changes] of Object.entries(data.aircraft || {})) {
            const known = this.aircraftData.get(icao);
            if (!known) {
                this.insertLeanAircraft(icao, changes);
                continue;
            }
            for (const [key, value] of Object.entries(changes)) {
                if (key === 'trail') this.appendTrail(icao, value);
                else known[key] = value;
            }
        }
        this.trimTrails(timestamp);
        this.applySourcesAndStats(data);
    },

    insertLeanAircraft(icao, aircraft) {
        const trail = aircraft.trail;
        delete aircraft.trail;
        this.aircraftData.set(icao, aircraft);
        this.setTrail(icao, Array.isArray(trail) ? trail : []);
    },

    applySourcesAndStats(data) {
        if (Array.isArray(data.sources)) {
            this.sourcesData.clear();
            for (const source of data.sources) this.sourcesData.set(source.id, source);
        }
        if (data.stats && typeof data.stats === 'object') this.stats = data.stats;
    },

    setTrail(icao, points) {
        if (points.length > TRAIL_POINTS_MAX) points = points.slice(-TRAIL_POINTS_MAX);
        this.trailPoints.set(icao, points);
        this.trailVersion.set(icao, (this.trailVersion.get(icao) || 0) + 1);
    },

    appendTrail(icao, points) {
        if (!Array.isArray(points) || points.length === 0) return;
        const list = this.trailPoints.get(icao) || [];
        list.push(...points);
        if (list.length > TRAIL_POINTS_MAX) list.splice(0, list.length - TRAIL_POINTS_MAX);
        this.trailPoints.set(icao, list);
        this.trailVersion.set(icao, (this.trailVersion.get(icao) || 0) + 1);
    },

    // Drops points older than the window before the message's time.
    trimTrails(timestamp) {
        if (!Number.isFinite(timestamp)) return;
        const oldest = timestamp * 1000 - TRAIL_WINDOW_MS;
        for (const [icao, list] of this.trailPoints) {
            let cut = 0;
            while (cut < list.length && list[cut][0] < oldest) cut++;
            if (cut > 0) {
                list.splice(0, cut);
                this.trailVersion.set(icao, (this.trailVersion.get(icao) || 0) + 1);
            }
        }
    },

    // Everything that follows a data message, in the order of the views.
    afterData() {
        this.lastUpdateTime = new Date();
        this.accumulateRange();
        if (this.urlState.selected.length > 0) this.restoreUrlSelection();
        this.updateEmergencies();
        this.updateMapMarkers();
        this.updateAircraftTable();
        this.updateStatistics();
        this.updateHeaderInfo();
        this.updateDetailsPanel();
        this.updateStaleState();
        if (this.currentView === 'radar3d-view') this.update3DRadar();
        if (this.currentView === 'coverage-view') this.refreshCoveragePoints();
    },

    // Disconnected, or no message for STALE_AFTER_MS: say so and dim the symbols.
    updateStaleState() {
        const age = Date.now() - this.lastUpdateTime.getTime();
        const received = (this.messagesHandled || 0) > 0;
        const stale = received && (!this.connected || age > STALE_AFTER_MS);
        if (stale !== this.stale) {
            this.stale = stale;
            document.body.classList.toggle('stale', stale);
            const banner = document.getElementById('stale-banner');
            if (banner) banner.hidden = !stale;
        }
        this.refreshStaleText();
    },

    refreshStaleText() {
        const banner = document.getElementById('stale-banner');
        if (!banner || banner.hidden) return;
        const seconds = Math.round((Date.now() - this.lastUpdateTime.getTime()) / 1000);
        const text = `${this.connected ? 'No update' : 'Disconnected'} \u2014 data is ${seconds} s old`;
        if (banner.textContent !== text) banner.textContent = text;
    },

    // ---- Per receiver: the farthest position heard in each bearing sector.

    accumulateRange() {
        for (const aircraft of this.aircraftData.values()) {
            if (!hasPosition(aircraft) || !aircraft.sources) continue;
            for (const [id, data] of Object.entries(aircraft.sources)) {
                if (!data || !present(data.distance) || !Number.isFinite(data.bearing)) continue;
                let sectors = this.rangeOutline.get(id);
                if (!sectors) {
                    sectors = new Array(RANGE_SECTORS).fill(null);
                    this.rangeOutline.set(id, sectors);
                }
                const s = Math.floor((((data.bearing % 360) + 360) % 360) / (360 / RANGE_SECTORS)) % RANGE_SECTORS;
                if (!sectors[s] || data.distance > sectors[s][0]) sectors[s] = [data.distance, aircraft.Latitude, aircraft.Longitude];
            }
        }
    },
};

export const RANGE_SECTORS = 36;
