// Coverage view: the points each receiver has heard, accumulated for the
// page's life, and a heat overlay whose cells keep the strongest level.
import { addTiles } from './map.js';

const COVERAGE_REFRESH_MS = 10000;
const POINTS_PER_SOURCE = 20000;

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

export function heatColor(t) {
    let i = 1;
    while (i < HEAT_STOPS.length - 1 && t > HEAT_STOPS[i][0]) i++;
    const [t0, c0] = HEAT_STOPS[i - 1];
    const [t1, c1] = HEAT_STOPS[i];
    const f = Math.min(1, Math.max(0, (t - t0) / (t1 - t0)));
    const rgb = c0.map((v, k) => Math.round(v + (c1[k] - v) * f));
    return [rgb[0], rgb[1], rgb[2], Math.round(255 * (0.5 + 0.4 * t))];
}

export const coverageMethods = {
    async initializeCoverageMap() {
        if (!this.coverageSetup) this.coverageSetup = this.createCoverageMap();
        await this.coverageSetup;
        this.coverageMap.invalidateSize();
        this.updateCoverageControls();
    },

    async createCoverageMap() {
        const origin = await this.fetchOrigin('Could not fetch origin for coverage map, using default:');
        // Thousands of points draw on one canvas.
        this.coverageRenderer = L.canvas({ padding: 0.2 });
        this.coverageMap = L.map('coverage-map').setView([origin.latitude, origin.longitude], 10);
        addTiles(this.coverageMap, origin);
        document.getElementById('coverage-source').addEventListener('change', (event) => {
            this.selectedSource = event.target.value;
            // The old receiver's overlay does not belong to the new one.
            this.removeHeatmap();
            this.updateCoverageDisplay();
        });
        document.getElementById('toggle-heatmap').addEventListener('click', () => this.toggleHeatmap());
    },

    updateCoverageControls() {
        const select = document.getElementById('coverage-source');
        const options = [new Option('Select Source', '')];
        for (const source of this.sourcesData.values()) options.push(new Option(source.name || source.id, source.id));
        select.replaceChildren(...options);
        select.value = '';
    },

    // Keeps every point heard, the strongest level per spot.
    addCoveragePoints(sourceId, points) {
        let held = this.coveragePoints.get(sourceId);
        if (!held) {
            held = new Map();
            this.coveragePoints.set(sourceId, held);
        }
        for (const point of points) {
            const key = `${Number(point.lat).toFixed(3)},${Number(point.lon).toFixed(3)}`;
            const signal = Number(point.signal) || 0;
            const known = held.get(key);
            if (!known || signal > known.signal) held.set(key, { ...point, signal });
        }
        // Bounded: the oldest spots go first.
        while (held.size > POINTS_PER_SOURCE) held.delete(held.keys().next().value);
        return held;
    },

    async fetchCoverage(sourceId) {
        const response = await fetch(`/api/coverage/${encodeURIComponent(sourceId)}`);
        const data = await response.json();
        if (!Array.isArray(data.points)) throw new Error('coverage answer without points');
        this.coverageFetched.set(sourceId, performance.now());
        return this.addCoveragePoints(sourceId, data.points);
    },

    async updateCoverageDisplay() {
        const sourceId = this.selectedSource;
        if (!sourceId) return;
        try {
            const held = await this.fetchCoverage(sourceId);
            if (sourceId !== this.selectedSource) return;
            this.drawCoveragePoints(held);
            if (this.heatmapLayer) this.showHeatmap();
        } catch (error) {
            console.error('Failed to load coverage data:', error);
        }
    },

    // While the view is shown, a fresh answer every few seconds adds to the points.
    refreshCoveragePoints() {
        const sourceId = this.selectedSource;
        if (!sourceId || !this.coverageMap || this.coverageLoading) return;
        const last = this.coverageFetched.get(sourceId) || 0;
        if (performance.now() - last < COVERAGE_REFRESH_MS) return;
        this.coverageLoading = true;
        this.updateCoverageDisplay().finally(() => { this.coverageLoading = false; });
    },

    drawCoveragePoints(held) {
        for (const layer of this.coverageLayers) this.coverageMap.removeLayer(layer);
        this.coverageLayers = [];
        for (const point of held.values()) {
            const signal = point.signal;
            const layer = L.circleMarker([point.lat, point.lon], {
                radius: 3,
                fillColor: this.getSignalColor(signal),
                color: '#ffffff',
                weight: 1,
                fillOpacity: Math.min(1, Math.max(0, (signal + 50) / 50)),
                renderer: this.coverageRenderer,
            }).bindTooltip(`${signal.toFixed(1)} dBFS \u00B7 ${Number(point.distance || 0).toFixed(1)} km` +
                ` \u00B7 ${point.altitude || 0} ft`).addTo(this.coverageMap);
            this.coverageLayers.push(layer);
        }
    },

    removeHeatmap() {
        if (!this.heatmapLayer) return;
        this.coverageMap.removeLayer(this.heatmapLayer);
        this.heatmapLayer = null;
        document.getElementById('toggle-heatmap').textContent = 'Show Heatmap';
    },

    async toggleHeatmap() {
        if (!this.selectedSource) {
            alert('Please select a source first');
            return;
        }
        if (this.heatmapLayer) {
            this.removeHeatmap();
            return;
        }
        if (this.heatmapLoading) return; // a second press while the first is on its way
        this.heatmapLoading = true;
        try {
            await this.showHeatmap(true);
        } catch (error) {
            console.error('Failed to load heatmap data:', error);
        } finally {
            this.heatmapLoading = false;
        }
    },

    // The overlay over the server's grid box, its cells from every point heard.
    async showHeatmap(fetchGrid = false) {
        const sourceId = this.selectedSource;
        if (fetchGrid || !this.heatBounds.has(sourceId)) {
            const response = await fetch(`/api/heatmap/${encodeURIComponent(sourceId)}`);
            const data = await response.json();
            if (!data || !data.bounds || !Array.isArray(data.grid)) throw new Error('heatmap answer without grid or bounds');
            this.heatBounds.set(sourceId, data.bounds);
        }
        if (sourceId !== this.selectedSource) return;
        const held = this.coveragePoints.get(sourceId) || new Map();
        const layer = this.createHeatmapOverlay({ bounds: this.heatBounds.get(sourceId), points: [...held.values()] });
        if (this.heatmapLayer) this.coverageMap.removeLayer(this.heatmapLayer);
        layer.addTo(this.coverageMap);
        this.heatmapLayer = layer;
        document.getElementById('toggle-heatmap').textContent = 'Hide Heatmap';
    },

    // One image over the box: 100x100 cells, each a pixel coloured by the
    // strongest level heard in it (levels in dBFS do not add up), empty
    // cells transparent; the box grows to hold every point.
    createHeatmapOverlay({ bounds, points }) {
        let minLat = bounds.minLat;
        let maxLat = bounds.maxLat;
        let minLon = bounds.minLon;
        let maxLon = bounds.maxLon;
        const heard = points.filter((p) => p.lat || p.lon);
        for (const p of heard) {
            minLat = Math.min(minLat, p.lat);
            maxLat = Math.max(maxLat, p.lat);
            minLon = Math.min(minLon, p.lon);
            maxLon = Math.max(maxLon, p.lon);
        }
        if (heard.length === 0 || !(maxLat > minLat) || !(maxLon > minLon)) return L.layerGroup();
        const size = 100;
        const cells = new Float64Array(size * size).fill(-Infinity);
        for (const p of heard) {
            const r = Math.min(size - 1, Math.trunc(((p.lat - minLat) / (maxLat - minLat)) * (size - 1)));
            const c = Math.min(size - 1, Math.trunc(((p.lon - minLon) / (maxLon - minLon)) * (size - 1)));
            const i = r * size + c;
            if (p.signal > cells[i]) cells[i] = p.signal;
        }
        const canvas = document.createElement('canvas');
        canvas.width = size;
        canvas.height = size;
        const context = canvas.getContext('2d');
        const image = context.createImageData(size, size);
        for (let r = 0; r < size; r++) {
            for (let c = 0; c < size; c++) {
                const v = cells[r * size + c];
                if (v === -Infinity) continue;
                const [red, green, blue, alpha] = heatColor(Math.min(1, Math.max(0, (v + 50) / 50)));
                const i = ((size - 1 - r) * size + c) * 4; // row 0 is the southern edge
                image.data[i] = red;
                image.data[i + 1] = green;
                image.data[i + 2] = blue;
                image.data[i + 3] = alpha;
            }
        }
        context.putImageData(image, 0, 0);
        // Cell i covers [min + i*span/99, min + (i+1)*span/99).
        const north = minLat + (maxLat - minLat) * size / (size - 1);
        const east = minLon + (maxLon - minLon) * size / (size - 1);
        return L.imageOverlay(canvas.toDataURL('image/png'), [[minLat, minLon], [north, east]], {
            opacity: 0.85,
            className: 'heatmap-overlay',
            interactive: false,
        });
    },
};
