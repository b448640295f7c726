// Statistics view, its charts, the header summary and the clocks.
import { altitudeOf, present } from './format.js';

const TIMELINE_POINTS = 20;
const MESSAGE_RATE_WINDOW_MS = 60000;
// "Messages/sec" is the change of the total over about this long.
const TOTAL_RATE_WINDOW_MS = 5000;
const SIGNAL_BANDS = 10; // 5 dB bands from -50 to 0 dBFS
const ALTITUDE_BAND_FT = 5000;
const ALTITUDE_BANDS = 9; // 0 to 45,000 ft, then one band above
const SERIES_COLORS = ['#00d4ff', '#00ff88', '#ffb347', '#ff6b9d', '#b388ff', '#ffff66', '#4dd0e1', '#ff8a65'];

export const statsMethods = {
    // Messages per second from the change of the total over the last few
    // seconds; 0 until two totals some time apart are known.
    messageRate(now = performance.now()) {
        const total = Number(this.stats.total_messages);
        const samples = this.totalSamples;
        if (Number.isFinite(total)) {
            // A smaller total means a restarted server: start over.
            if (samples.length > 0 && total < samples[samples.length - 1][1]) samples.length = 0;
            samples.push([now, total]);
        }
        while (samples.length > 2 && now - samples[1][0] >= TOTAL_RATE_WINDOW_MS) samples.shift();
        if (samples.length < 2) return 0;
        const [t0, n0] = samples[0];
        const [t1, n1] = samples[samples.length - 1];
        if (t1 - t0 < 500) return this.lastMessageRate || 0;
        this.lastMessageRate = Math.round(((n1 - n0) * 1000) / (t1 - t0));
        return this.lastMessageRate;
    },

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
        document.getElementById('messages-sec').textContent = String(this.messageRate());
        this.updateCharts();
    },

    updateHeaderInfo() {
        document.getElementById('aircraft-count').textContent = `${this.aircraftData.size} aircraft`;
        document.getElementById('sources-count').textContent = `${this.sourcesData.size} sources`;
        this.updateClocks();
    },

    initializeClocks() {
        this.updateClocks();
    },

    startPeriodicTasks() {
        setInterval(() => {
            this.updateClocks();
            this.updateStaleState();
            this.refreshStaleText();
        }, 1000);
    },

    updateClocks() {
        this.updateClock('utc', new Date());
        this.updateClock('update', this.lastUpdateTime);
    },

    updateClock(prefix, time) {
        const h = time.getUTCHours();
        const m = time.getUTCMinutes();
        const hour = document.getElementById(`${prefix}-hour`);
        const minute = document.getElementById(`${prefix}-minute`);
        if (hour) hour.style.transform = `rotate(${(h % 12) * 30 + m * 0.5}deg)`;
        if (minute) minute.style.transform = `rotate(${m * 6}deg)`;
    },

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
    },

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
    },

    // Hidden charts keep their data current but are only drawn when the
    // statistics view is shown (switchView redraws them on entry).
    redrawCharts() {
        for (const chart of Object.values(this.charts)) chart.update('none');
    },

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
    },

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
    },
};
