// What a hobbyist's map has: labels, emergencies, selection and the details
// panel, filters for map and table, units, the view in the URL, keyboard
// shortcuts, the stale-data state and the range outline.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { REAL_MODE, waitFor } from './lib/backend.mjs';
import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { pageModule } from './lib/page-code.mjs';
import { scenarioAircraft, scenarioMessage, scenarioSources } from './lib/scenario.mjs';

const { EMERGENCY_COLOR } = await pageModule('format.js');

// Seed 4's sky has an aircraft squawking 7700 from about 85 s on.
const env = useSuite({ seed: 4 });
const controlled = { mockSocket: true };

// The scenario's aircraft with a history on the server, for the details panel.
const HISTORY = {
    ICAO24: 'A12345',
    altitude_history: [0, 1, 2, 3].map((i) => ({ time: new Date(Date.now() - (4 - i) * 60000).toISOString(), altitude: 30000 + i * 1000, vrate: 1000 })),
    speed_history: [0, 1, 2, 3].map((i) => ({ time: new Date(Date.now() - (4 - i) * 60000).toISOString(), ground_speed: 400 + i * 10, track: 90 })),
    position_history: [0, 1, 2, 3].map((i) => ({ time: new Date(Date.now() - (4 - i) * 60000).toISOString(), lat: 51.4 + i * 0.05, lon: -0.5 + i * 0.05, source: 'roof' })),
    signal_history: [],
};

async function answerHistory(context) {
    await context.route(/\/api\/aircraft\/[0-9A-F]{6}$/, (route) => {
        const icao = route.request().url().slice(-6);
        const body = icao === 'A12345' ? HISTORY : { ...HISTORY, ICAO24: icao, position_history: [], altitude_history: [], speed_history: [] };
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
    });
}

const selection = (page) => page.evaluate(() => ({
    selected: [...window.corvane.selected].sort(),
    primary: window.corvane.primarySelected,
    panel: !document.getElementById('details-panel').hidden,
    marked: [...document.querySelectorAll('#map .aircraft-marker.selected')].length,
}));

const clickSymbol = (page, icao, modifiers = []) => page.evaluate(({ key, mods }) => {
    const el = window.corvane.aircraftMarkers.get(key).getElement();
    el.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: mods.includes('Control') }));
}, { key: icao, mods: modifiers });

test('labels: callsign or address and altitude, from a zoom level on, toggled with the button and the l key', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const labels = await page.evaluate(() => Object.fromEntries([...window.corvane.aircraftMarkers].map(([k, m]) =>
            [k, m.getElement().querySelector('.ac-label').textContent])));
        assert.deepEqual(labels, {
            A12345: 'UAL123 35000 ft', '4CA2D6': 'EIN12 12000 ft', '3AB12F': 'NAVY01 20000 ft',
            C0FFEE: 'C0FFEE GND', D00001: 'DLH4U 4500 ft', F00BAA: 'UPS22 28000 ft',
        });
        const shown = () => page.isVisible('#map .aircraft-marker[class*="aircraft-marker"]:not(.emergency) .ac-label >> nth=0');
        assert.equal(await page.evaluate(() => window.corvane.map.getZoom()), 10);
        assert.equal(await shown(), true);
        await page.evaluate(() => window.corvane.map.setZoom(6, { animate: false }));
        assert.equal(await shown(), false, 'no labels when zoomed far out');
        await page.evaluate(() => window.corvane.map.setZoom(10, { animate: false }));
        await page.keyboard.press('l');
        assert.equal(await shown(), false);
        assert.equal(await page.textContent('#toggle-labels'), 'Show Labels');
        await page.click('#toggle-labels');
        assert.equal(await shown(), true);
    });
});

test('emergencies: a red symbol, a banner naming the aircraft, its row on top', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        assert.equal(await page.isVisible('#emergency-banner'), true);
        assert.match(await page.textContent('#emergency-banner'), /EIN12 \(4CA2D6\) squawk 7700: general emergency/);
        const symbol = await page.evaluate(() => {
            const el = window.corvane.aircraftMarkers.get('4CA2D6').getElement();
            return [el.classList.contains('emergency'), el.querySelector('path').getAttribute('fill')];
        });
        assert.deepEqual(symbol, [true, EMERGENCY_COLOR]);
        await page.click('#table-view-btn');
        assert.equal(await page.$eval('#aircraft-tbody tr', (tr) => [tr.dataset.icao, tr.className].join(' ')), '4CA2D6 emergency');

        // An emergency state without the squawk counts too; 7500 and 7600 name theirs.
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        a.ein.Squawk = '1000';
        a.ups.Emergency = 'Minimum Fuel';
        a.ual.Squawk = '7600';
        a.cessna.Squawk = '7500';
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        const banner = await page.textContent('#emergency-banner');
        for (const part of ['UAL123 (A12345) squawk 7600: radio failure', 'DLH4U (D00001) squawk 7500: hijack', 'UPS22 (F00BAA) squawk 2000: Minimum Fuel']) {
            assert.ok(banner.includes(part), banner);
        }
        assert.ok(!banner.includes('EIN12'), banner);
        const top = (await page.$$eval('#aircraft-tbody tr', (trs) => trs.map((tr) => tr.dataset.icao))).slice(0, 3).sort();
        assert.deepEqual(top, ['A12345', 'D00001', 'F00BAA']);

        a.ups.Emergency = 'None';
        for (const k of ['ual', 'cessna']) a[k].Squawk = '1200';
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        assert.equal(await page.isVisible('#emergency-banner'), false);
    });
});

test('selection: click selects, Ctrl-click adds, the details panel shows the record and its history, Escape clears', async () => {
    await withPage(env, { ...controlled, beforeOpen: answerHistory }, async ({ page }) => {
        await deliver(page, scenarioMessage());
        await clickSymbol(page, 'A12345');
        assert.deepEqual(await selection(page), { selected: ['A12345'], primary: 'A12345', panel: true, marked: 1 });
        await page.waitForFunction(() => window.corvane.selectedHistory.has('A12345'));
        const text = (await page.innerText('#details-panel')).replace(/\s+/g, ' ');
        for (const part of ['UAL123', 'Country United States', 'Altitude 35000 ft', 'Speed 450 kt', 'Roof', 'Mast',
            '-5.5 dBFS', '6.6 NM', 'total_messages 321', 'Squawk 1200']) {
            assert.ok(text.includes(part), `details lack "${part}": ${text}`);
        }
        // The whole history draws the trail, coloured by its altitudes, also with trails off.
        const trail = await page.evaluate(() => window.corvane.aircraftTrails.get('A12345').points.length);
        assert.equal(trail, 4);
        // Both charts were drawn.
        const painted = await page.evaluate(() => ['details-altitude', 'details-speed'].map((id) => {
            const c = document.getElementById(id);
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
            return n > 50;
        }));
        assert.deepEqual(painted, [true, true]);

        await clickSymbol(page, 'F00BAA', ['Control']);
        assert.deepEqual(await selection(page), { selected: ['A12345', 'F00BAA'], primary: 'F00BAA', panel: true, marked: 2 });
        await clickSymbol(page, 'A12345', ['Control']);
        assert.deepEqual((await selection(page)).selected, ['F00BAA']);
        await clickSymbol(page, 'D00001');
        assert.deepEqual((await selection(page)).selected, ['D00001']);
        assert.equal(await page.evaluate(() => window.corvane.aircraftTrails.has('A12345')), false);

        await page.keyboard.press('Escape');
        assert.deepEqual(await selection(page), { selected: [], primary: null, panel: false, marked: 0 });
    });
});

test('follow keeps the selected aircraft in the middle of the map', async () => {
    await withPage(env, { ...controlled, beforeOpen: answerHistory }, async ({ page }) => {
        await deliver(page, scenarioMessage());
        await clickSymbol(page, 'D00001');
        await page.keyboard.press('f');
        assert.equal(await page.textContent('#toggle-follow'), 'Stop Following');
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        a.cessna.Latitude = 51.8;
        a.cessna.Longitude = 0.2;
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        const centre = await page.evaluate(() => window.corvane.map.getCenter());
        // Within a pixel or so at zoom 10.
        assert.ok(Math.abs(centre.lat - 51.8) < 0.003 && Math.abs(centre.lng - 0.2) < 0.003, JSON.stringify(centre));
        await page.keyboard.press('f');
        assert.equal(await page.textContent('#toggle-follow'), 'Follow');
    });
});

test('filters apply to the map and the table alike', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const shown = async () => {
            const state = await page.evaluate(() => [[...window.corvane.aircraftMarkers.keys()].sort(),
                [...window.corvane.aircraftData.values()].filter((a) => window.corvane.matchesFilters(a)).map((a) => a.ICAO24).sort()]);
            await page.click('#table-view-btn');
            const rows = (await page.$$eval('#aircraft-tbody tr', (trs) => trs.map((tr) => tr.dataset.icao))).sort();
            await page.click('#map-view-btn');
            assert.deepEqual(state[0], rows, 'map and table show the same aircraft');
            return rows;
        };
        const cases = [
            [{ '#altitude-min': '20000' }, ['3AB12F', 'A12345', 'F00BAA']],
            [{ '#altitude-min': '5000', '#altitude-max': '21000' }, ['3AB12F', '4CA2D6']],
            [{ '#category-filter': 'ga' }, ['D00001']],
            [{ '#category-filter': 'heavy' }, ['4CA2D6']],
            [{ '#category-filter': 'cargo' }, ['F00BAA']],
            [{ '#source-filter': 'mast' }, ['4CA2D6', 'A12345', 'F00BAA']],
            [{ '#search-input': 'ual' }, ['A12345']],
            [{ '#search-input': 'd', '#category-filter': 'ga' }, ['D00001']],
            [{}, ['3AB12F', '4CA2D6', 'A12345', 'C0FFEE', 'D00001', 'F00BAA']],
        ];
        for (const [controls, expected] of cases) {
            await page.click('#clear-filters');
            for (const [selector, value] of Object.entries(controls)) {
                if (selector.endsWith('filter')) await page.selectOption(selector, value);
                else await page.fill(selector, value);
            }
            assert.deepEqual(await shown(), expected.sort(), JSON.stringify(controls));
        }
        // Altitudes are typed in the chosen unit.
        await page.selectOption('#units-select', 'metric');
        await page.fill('#altitude-min', '6000'); // 19,685 ft
        assert.deepEqual(await shown(), ['3AB12F', 'A12345', 'F00BAA']);
    });
});

test('units: aviation, metric, imperial; the choice is remembered', async () => {
    await withPage(env, controlled, async ({ page, context }) => {
        await deliver(page, scenarioMessage());
        await page.click('#table-view-btn');
        const ual = () => page.$eval('#aircraft-tbody tr[data-icao="A12345"]', (tr) => [...tr.cells].slice(3, 6).map((td) => td.textContent));
        assert.deepEqual(await ual(), ['35000 ft', '450 kt', '6.6 NM']);
        await page.selectOption('#units-select', 'metric');
        assert.deepEqual(await ual(), ['10668 m', '833 km/h', '12.3 km']);
        await page.keyboard.press('u');
        assert.equal(await page.inputValue('#units-select'), 'imperial');
        assert.deepEqual(await ual(), ['35000 ft', '518 mph', '7.6 mi']);
        await page.click('#map-view-btn');
        const label = await page.evaluate(() => window.corvane.aircraftMarkers.get('A12345').getElement().querySelector('.ac-label').textContent);
        assert.equal(label, 'UAL123 35000 ft');
        await page.selectOption('#units-select', 'metric');

        // A new page of the same browser starts in metric.
        const again = await context.newPage();
        await again.goto(env.backend.url);
        await again.waitForFunction(() => window.corvane && window.corvane.map);
        assert.equal(await again.inputValue('#units-select'), 'metric');
        assert.equal(await again.evaluate(() => window.corvane.units), 'metric');
        await again.close();
    });
});

test('the URL holds position, zoom, selection, view and filters, and opening it restores them', async () => {
    await withPage(env, { ...controlled, beforeOpen: answerHistory }, async ({ page, context }) => {
        await deliver(page, scenarioMessage());
        await page.evaluate(() => window.corvane.map.setView([51.3, -0.7], 9, { animate: false }));
        await clickSymbol(page, 'A12345');
        await page.selectOption('#category-filter', 'commercial');
        await page.fill('#altitude-min', '1000');
        await page.click('#table-view-btn');
        await page.waitForFunction(() => /view=table/.test(location.search) && /cat=commercial/.test(location.search));
        const url = await page.url();
        const q = new URL(url).searchParams;
        assert.deepEqual([q.get('lat'), q.get('lon'), q.get('zoom'), q.get('sel'), q.get('view'), q.get('cat'), q.get('amin')],
            ['51.3000', '-0.7000', '9', 'A12345', 'table', 'commercial', '1000']);

        const again = await context.newPage();
        await again.routeWebSocket(/\/ws$/, () => {});
        await again.goto(url);
        await again.waitForFunction(() => window.corvane && window.corvane.map && window.corvane.charts.aircraft);
        await deliver(again, scenarioMessage());
        const state = await again.evaluate(() => ({
            centre: window.corvane.map.getCenter(),
            zoom: window.corvane.map.getZoom(),
            view: window.corvane.currentView,
            selected: [...window.corvane.selected],
            category: document.getElementById('category-filter').value,
            min: document.getElementById('altitude-min').value,
            rows: [...document.querySelectorAll('#aircraft-tbody tr')].map((tr) => tr.dataset.icao),
        }));
        assert.ok(Math.abs(state.centre.lat - 51.3) < 1e-6 && Math.abs(state.centre.lng + 0.7) < 1e-6, JSON.stringify(state.centre));
        assert.deepEqual([state.zoom, state.view, state.selected, state.category, state.min], [9, 'table-view', ['A12345'], 'commercial', '1000']);
        assert.deepEqual(state.rows, ['A12345']);
        await again.close();
    });
});

test('keyboard: keys switch views and toggles, and "?" lists them', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const cases = [['t', 'table-view'], ['s', 'stats-view'], ['c', 'coverage-view'], ['3', 'radar3d-view'], ['m', 'map-view']];
        for (const [key, view] of cases) {
            await page.keyboard.press(key);
            assert.equal(await page.evaluate(() => window.corvane.currentView), view, `key ${key}`);
        }
        await page.keyboard.press('r');
        assert.equal(await page.textContent('#toggle-trails'), 'Hide Trails');
        await page.keyboard.press('g');
        assert.equal(await page.textContent('#toggle-range'), 'Hide Range');
        // Typing in the search field is no shortcut.
        await page.click('#search-input');
        await page.keyboard.type('t');
        assert.equal(await page.evaluate(() => window.corvane.currentView), 'map-view');
        await page.keyboard.press('Escape');
        await page.keyboard.press('?');
        assert.equal(await page.isVisible('#help-overlay'), true);
        const keys = await page.$$eval('#help-list kbd', (ks) => ks.map((k) => k.textContent));
        assert.deepEqual(keys, ['m', 't', 's', 'c', '3', 'l', 'r', 'g', 'f', 'u', '/', 'Esc', '?']);
        await page.keyboard.press('Escape');
        assert.equal(await page.isVisible('#help-overlay'), false);
    });
});

test('stale data: disconnected or silent for 5 s, a banner and dimmed symbols', async () => {
    await withPage(env, { ...controlled, allowErrors: [/WebSocket/] }, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const state = () => page.evaluate(() => ({
            banner: !document.getElementById('stale-banner').hidden,
            dimmed: getComputedStyle(document.querySelector('#map .aircraft-marker')).opacity < 1,
        }));
        assert.deepEqual(await state(), { banner: false, dimmed: false });
        // No message for more than 5 s.
        await page.evaluate(() => {
            window.corvane.lastUpdateTime = new Date(Date.now() - 6000);
            window.corvane.updateStaleState();
            window.corvane.refreshStaleText();
        });
        assert.deepEqual(await state(), { banner: true, dimmed: true });
        assert.match(await page.textContent('#stale-banner'), /No update \u2014 data is [6-9] s old/);
        await deliver(page, scenarioMessage());
        assert.deepEqual(await state(), { banner: false, dimmed: false });
        // The server goes away.
        await page.socketRoutes[0].close();
        await page.waitForFunction(() => !document.getElementById('stale-banner').hidden);
        assert.match(await page.textContent('#stale-banner'), /Disconnected/);
        assert.equal((await state()).dimmed, true);
    });
});

test('range outline: per receiver, the farthest position heard in each bearing sector, kept for the page\'s life', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        const at = (k, bearing, distance) => {
            const b = (bearing * Math.PI) / 180;
            a[k].Latitude = 51.5 + (distance / 111.32) * Math.cos(b);
            a[k].Longitude = -0.4 + (distance / (111.32 * Math.cos((51.5 * Math.PI) / 180))) * Math.sin(b);
            a[k].sources = { roof: { ...a[k].sources.roof ?? Object.values(a[k].sources)[0], source_id: 'roof', distance, bearing } };
        };
        at('ual', 5, 80);
        at('ups', 125, 60);
        at('navy', 245, 40);
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        at('ual', 5, 50); // nearer in the same sector: the farther point stays
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        await page.click('#toggle-range');
        const outline = await page.evaluate(() => {
            const sectors = window.corvane.rangeOutline.get('roof');
            return {
                filled: sectors.map((s, i) => (s ? [i, Math.round(s[0])] : null)).filter(Boolean),
                drawn: window.corvane.rangeOutlineLayers.has('roof') && window.corvane.map.hasLayer(window.corvane.rangeOutlineLayers.get('roof')),
            };
        });
        assert.deepEqual(outline.filled.filter(([i]) => [0, 12, 24].includes(i)), [[0, 80], [12, 60], [24, 40]]);
        assert.equal(outline.drawn, true);
        await page.click('#toggle-range');
        assert.equal(await page.evaluate(() => window.corvane.rangeOutlineLayers.size), 0);
    });
});

test('live data: an aircraft squawking 7700 from feedsim is shown as an emergency', { skip: !REAL_MODE && 'needs corvane and feedsim' }, async () => {
    await withPage(env, {}, async ({ page }) => {
        const icao = await waitFor(async () => {
            const body = await (await fetch(`${env.backend.url}/api/aircraft`)).json();
            const hit = Object.values(body.aircraft).find((x) => x.Squawk === '7700');
            return hit && hit.ICAO24;
        }, { timeoutMs: 240000, intervalMs: 1000, what: 'a 7700 squawk in the simulated sky' });
        await page.waitForFunction((key) => {
            const m = window.corvane.aircraftMarkers.get(key);
            return m && m.getElement().classList.contains('emergency');
        }, icao, { timeout: 15000 });
        assert.equal(await page.isVisible('#emergency-banner'), true);
        assert.ok((await page.textContent('#emergency-banner')).includes(icao));
        await page.click('#table-view-btn');
        assert.equal(await page.$eval('#aircraft-tbody tr', (tr) => tr.dataset.icao), icao);
    });
});
