// Statistics view, its four charts, the header summary and the clocks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioAircraft, scenarioMessage, scenarioSources } from './lib/scenario.mjs';

const env = useSuite();
const controlled = { mockSocket: true };

const figures = (page) => page.evaluate(() => Object.fromEntries(
    ['total-aircraft', 'active-sources', 'messages-sec', 'max-range', 'aircraft-count', 'sources-count']
        .map((id) => [id, document.getElementById(id).textContent])));

test('page starts with zero figures', async () => {
    await withPage(env, controlled, async ({ page }) => {
        assert.deepEqual(await figures(page), {
            'total-aircraft': '0', 'active-sources': '0', 'messages-sec': '0', 'max-range': '0 km',
            'aircraft-count': '0 aircraft', 'sources-count': '0 sources',
        });
    });
});

test('figures and header summary follow the data', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const sources = scenarioSources();
        const aircraft = Object.values(scenarioAircraft(sources));
        const stats = { active_sources: 2, aircraft_by_sources: { 1: 4, 2: 2 }, total_aircraft: 6, total_messages: 600 };
        await deliver(page, scenarioMessage({ aircraft, sources, stats }));
        // One total says nothing about a rate yet.
        assert.deepEqual(await figures(page), {
            'total-aircraft': '6', 'active-sources': '2', 'messages-sec': '0', 'max-range': '70.0 km',
            'aircraft-count': '6 aircraft', 'sources-count': '4 sources',
        });
        // A message without "aircraft" keeps the aircraft and refreshes the rest.
        await deliver(page, { type: 'aircraft_update', timestamp: 0, data: { sources: sources.slice(0, 1), stats: { total_messages: 1234 } } });
        const after = await figures(page);
        assert.equal(after['aircraft-count'], '6 aircraft');
        assert.equal(after['sources-count'], '1 sources');
        // "Messages/sec" is the change of the total over the time between the two.
        const shown = await page.evaluate(() => {
            const [[t0, n0], [t1, n1]] = window.corvane.totalSamples;
            return [Number(document.getElementById('messages-sec').textContent), n0, n1, t1 - t0];
        });
        assert.deepEqual(shown.slice(1, 3), [600, 1234]);
        if (shown[3] >= 500) assert.equal(shown[0], Math.round((634 * 1000) / shown[3]));
    });
});

test('"Messages/sec" is the rate of the total over the last seconds, not the total over 60', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const rates = await page.evaluate(() => {
            const c = window.corvane;
            const at = (ms, total) => {
                c.stats = { total_messages: total };
                return c.messageRate(ms);
            };
            c.totalSamples.length = 0;
            return [
                at(1000, 28204),        // first total: no rate
                at(2000, 29704),        // 1500 in one second
                at(3000, 31204),
                at(9000, 31204 + 6000), // the window moves on: 1000 a second over the last seconds
                at(10000, 100),         // a restarted server: start again
            ];
        });
        assert.deepEqual(rates, [0, 1500, 1500, 1000, 0]);
    });
});

test('the four charts are drawn from the data', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await page.click('#stats-view-btn');
        const sources = scenarioSources();
        const aircraft = Object.values(scenarioAircraft(sources));
        for (let i = 0; i < 25; i++) await deliver(page, scenarioMessage({ aircraft: aircraft.slice(0, 1 + (i % 6)), sources }));
        const timeline = await page.evaluate(() => {
            const chart = window.corvane.charts.aircraft;
            return {
                type: chart.config.type,
                labels: chart.data.labels.length,
                data: chart.data.datasets[0].data,
                label: chart.data.datasets[0].label,
                colour: chart.data.datasets[0].borderColor,
            };
        });
        assert.equal(timeline.type, 'line');
        assert.equal(timeline.labels, 20);
        assert.equal(timeline.label, 'Aircraft Count');
        assert.equal(timeline.colour, '#00d4ff');
        assert.deepEqual(timeline.data.slice(-6), [2, 3, 4, 5, 6, 1]);

        await deliver(page, scenarioMessage({ aircraft, sources }));
        const histograms = await page.evaluate(() => ({
            signal: window.corvane.charts.signal.data,
            altitude: window.corvane.charts.altitude.data,
        }));
        const signal = Object.fromEntries(histograms.signal.labels.map((l, i) => [l, histograms.signal.datasets[0].data[i]]));
        assert.equal(histograms.signal.labels.length, 10);
        assert.deepEqual(signal, {
            // -35.2 falls in the band below -35; a best signal of 0 counts as none.
            '-50 to -45': 0, '-45 to -40': 0, '-40 to -35': 1, '-35 to -30': 0, '-30 to -25': 0,
            '-25 to -20': 1, '-20 to -15': 0, '-15 to -10': 2, '-10 to -5': 1, '-5 to 0': 0,
        });
        const altitude = Object.fromEntries(histograms.altitude.labels.map((l, i) => [l, histograms.altitude.datasets[0].data[i]]));
        assert.deepEqual(altitude, {
            Ground: 1, '0-5k': 1, '5-10k': 0, '10-15k': 1, '15-20k': 0, '20-25k': 1, '25-30k': 1,
            '30-35k': 0, '35-40k': 1, '40-45k': 0, '45k+': 0,
        });

        // Message rates: the change of each receiver's count between updates.
        await page.waitForTimeout(600);
        const later = scenarioSources();
        later[0].messages += 600;
        await deliver(page, scenarioMessage({ aircraft, sources: later }));
        const rates = await page.evaluate(() => {
            const chart = window.corvane.charts.messages;
            return Object.fromEntries(chart.data.datasets.map((d) => [d.label, d.data[d.data.length - 1]]));
        });
        assert.deepEqual(Object.keys(rates), ['Roof', 'Mast', 'Idle', 'Nowhere']);
        assert.ok(rates.Roof > 0 && rates.Roof <= 1000, `roof rate ${rates.Roof}`);
        assert.equal(rates.Mast, 0);

        // Every canvas has been drawn on.
        const drawn = await page.evaluate(() => ['aircraft-chart', 'message-chart', 'signal-chart', 'altitude-chart'].map((id) => {
            const canvas = document.getElementById(id);
            const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            let painted = 0;
            for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted++;
            return [id, canvas.width > 0 && canvas.height > 0 && painted > 100];
        }));
        assert.deepEqual(drawn.filter(([, ok]) => !ok), []);
    });
});

test('clocks show UTC now and the time of the last update', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const clocks = await page.evaluate(() => {
            const angle = (id) => document.getElementById(id).style.transform;
            const expect = (t) => [`rotate(${(t.getUTCHours() % 12) * 30 + t.getUTCMinutes() * 0.5}deg)`, `rotate(${t.getUTCMinutes() * 6}deg)`];
            window.corvane.updateClocks();
            return {
                utc: [angle('utc-hour'), angle('utc-minute')],
                expectedUtc: expect(new Date()),
                update: [angle('update-hour'), angle('update-minute')],
                expectedUpdate: expect(window.corvane.lastUpdateTime),
            };
        });
        assert.deepEqual(clocks.utc, clocks.expectedUtc);
        assert.deepEqual(clocks.update, clocks.expectedUpdate);
    });
});

test('live data: statistics match the pushed picture', async () => {
    await withPage(env, {}, async ({ page }) => {
        await page.click('#stats-view-btn');
        await page.waitForFunction(() => window.corvane.charts.messages.data.labels.length >= 3, null, { timeout: 15000 });
        const state = await page.evaluate(() => {
            const c = window.corvane;
            return {
                total: document.getElementById('total-aircraft').textContent,
                expected: String(c.aircraftData.size),
                active: document.getElementById('active-sources').textContent,
                expectedActive: String([...c.sourcesData.values()].filter((s) => s.active).length),
                rates: c.charts.messages.data.datasets.map((d) => d.data.filter((v) => v !== null).length),
            };
        });
        assert.equal(state.total, state.expected);
        assert.equal(state.active, state.expectedActive);
        assert.ok(state.rates.length > 0 && state.rates.every((n) => n > 0), `rate points per receiver: ${state.rates}`);
    });
});
