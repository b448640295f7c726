// The details panel of the selected aircraft (a side panel, a sheet on
// phones): everything its record holds, each receiver's signal, distance
// and bearing, and its altitude and speed over time from its history.
import { altitudeOf, callsignOf, emergencyOf, escapeHtml, formatUnit, present, toUnit, unitName } from './format.js';

const SKIP = new Set(['sources', 'trail', 'position_history', 'signal_history', 'altitude_history', 'speed_history']);

function compass(deg) {
    const names = ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'];
    return names[Math.round((((deg % 360) + 360) % 360) / 45) % 8];
}

// A small line chart of [time, value] pairs on a canvas.
function drawSeries(canvas, series, color, label) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 280;
    const height = canvas.clientHeight || 80;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const points = series.filter(([t, v]) => Number.isFinite(t) && Number.isFinite(v));
    ctx.fillStyle = '#888';
    ctx.font = '11px sans-serif';
    if (points.length < 2) {
        ctx.fillText(`${label}: no history yet`, 4, height / 2);
        return;
    }
    const t0 = points[0][0];
    const t1 = points[points.length - 1][0];
    let lo = Infinity;
    let hi = -Infinity;
    for (const [, v] of points) {
        lo = Math.min(lo, v);
        hi = Math.max(hi, v);
    }
    if (hi - lo < 1) { hi += 0.5; lo -= 0.5; }
    const x = (t) => 4 + ((t - t0) / Math.max(1, t1 - t0)) * (width - 8);
    const y = (v) => height - 14 - ((v - lo) / (hi - lo)) * (height - 28);
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    points.forEach(([t, v], i) => (i === 0 ? ctx.moveTo(x(t), y(v)) : ctx.lineTo(x(t), y(v))));
    ctx.stroke();
    ctx.fillText(`${label} ${Math.round(hi)}`, 4, 11);
    ctx.fillText(`${Math.round(lo)} \u00B7 ${Math.round((t1 - t0) / 60000)} min`, 4, height - 2);
}

export const detailsMethods = {
    initializeDetailsPanel() {
        document.getElementById('details-close').addEventListener('click', () => this.clearSelection());
        document.getElementById('details-popup').addEventListener('click', () => {
            const marker = this.aircraftMarkers.get(this.primarySelected);
            if (marker) marker.openPopup();
        });
        document.getElementById('details-follow').addEventListener('click', () => this.setFollow(!this.followSelected));
    },

    updateDetailsPanel() {
        const panel = document.getElementById('details-panel');
        if (!panel) return;
        const icao = this.primarySelected;
        const aircraft = icao ? this.aircraftData.get(icao) : null;
        const open = Boolean(icao);
        if (panel.hidden === open) panel.hidden = !open;
        document.body.classList.toggle('details-open', open);
        if (!open) return;
        const title = document.getElementById('details-title');
        const body = document.getElementById('details-body');
        if (!aircraft) {
            title.textContent = `${icao} \u2014 no longer heard`;
            return;
        }
        const u = this.units;
        const callsign = callsignOf(aircraft);
        const country = this.getCountryFromICAO(aircraft.ICAO24);
        title.textContent = `${this.getCountryFlag(country)} ${callsign || aircraft.ICAO24}`;
        const emergency = emergencyOf(aircraft);
        const row = (label, value) => `<tr><th>${escapeHtml(label)}</th><td>${escapeHtml(value)}</td></tr>`;
        const origin = this.mapOrigin;
        const fromOrigin = origin && present(aircraft.Latitude)
            ? this.distanceBearing(origin.latitude, origin.longitude, aircraft.Latitude, aircraft.Longitude) : null;
        const altitude = altitudeOf(aircraft);
        let html = emergency ? `<div class="details-emergency">EMERGENCY: ${escapeHtml(emergency)}</div>` : '';
        html += '<table class="details-table">' +
            row('ICAO', aircraft.ICAO24 || icao) +
            row('Country', country) +
            row('Type', this.getAircraftType(aircraft)) +
            row('Altitude', aircraft.OnGround ? 'on ground' : (altitude !== null ? formatUnit(u, 'altitude', altitude) : '-')) +
            row('Speed', present(aircraft.GroundSpeed) ? formatUnit(u, 'speed', aircraft.GroundSpeed) : '-') +
            row('Vertical rate', present(aircraft.VerticalRate) ? formatUnit(u, 'rate', aircraft.VerticalRate) : '-') +
            row('Track', present(aircraft.Track) ? `${aircraft.Track}\u00B0` : '-') +
            (fromOrigin ? row('From origin', `${formatUnit(u, 'distance', fromOrigin.distance)}, ${Math.round(fromOrigin.bearing)}\u00B0 ${compass(fromOrigin.bearing)}`) : '');
        html += '</table>';
        let record = '';
        for (const [key, value] of Object.entries(aircraft)) {
            if (SKIP.has(key) || value === null || typeof value === 'object') continue;
            record += row(key, typeof value === 'number' && !Number.isInteger(value) ? value.toFixed(4).replace(/0+$/, '') : String(value));
        }
        const recordTable = document.getElementById('details-record');
        if (recordTable.dataset.html !== record) {
            recordTable.dataset.html = record;
            recordTable.innerHTML = record;
        }
        const sources = Object.entries(aircraft.sources || {});
        if (sources.length > 0) {
            html += '<h4>Receivers</h4><table class="details-sources"><tr><th>Receiver</th><th>Signal</th><th>Distance</th><th>Bearing</th></tr>';
            for (const [id, data] of sources) {
                const source = this.sourcesData.get(id);
                html += `<tr><td>${escapeHtml(source && source.name ? source.name : id)}</td>` +
                    `<td>${Number(data.signal_level || 0).toFixed(1)} dBFS</td>` +
                    `<td>${escapeHtml(formatUnit(u, 'distance', Number(data.distance || 0)))}</td>` +
                    `<td>${Math.round(Number(data.bearing || 0))}\u00B0</td></tr>`;
            }
            html += '</table>';
        }
        if (body.dataset.html !== html) {
            body.dataset.html = html;
            body.innerHTML = html;
        }
        const history = this.selectedHistory.get(icao);
        const altitudes = history ? history.altitude.map(([t, v]) => [t, toUnit(u, 'altitude', v)]) : [];
        const speeds = history ? history.speed.map(([t, v]) => [t, toUnit(u, 'speed', v)]) : [];
        const key = `${icao}/${history ? history.version : 0}/${u}`;
        if (this.detailsChartKey !== key && !panel.hidden) {
            this.detailsChartKey = key;
            drawSeries(document.getElementById('details-altitude'), altitudes, '#00d4ff', `Altitude (${unitName(u, 'altitude')})`);
            drawSeries(document.getElementById('details-speed'), speeds, '#00ff88', `Speed (${unitName(u, 'speed')})`);
        }
        if (history && Date.now() - history.fetched > 10000) this.fetchHistory(icao);
    },

    distanceBearing(lat1, lon1, lat2, lon2) {
        const rad = Math.PI / 180;
        const p1 = lat1 * rad;
        const p2 = lat2 * rad;
        const dp = (lat2 - lat1) * rad;
        const dl = (lon2 - lon1) * rad;
        const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
        const distance = 2 * 6371 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
        const yy = Math.sin(dl) * Math.cos(p2);
        const xx = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
        return { distance, bearing: ((Math.atan2(yy, xx) / rad) + 360) % 360 };
    },
};
