// Aircraft table: cells, search, every sort order, the receiver filter and
// row clicks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioAircraft, scenarioMessage, scenarioSources } from './lib/scenario.mjs';
import { makeAircraft } from './lib/traffic.mjs';

const env = useSuite();
const controlled = { mockSocket: true };

const rows = (page) => page.$$eval('#aircraft-tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
const icaos = async (page) => (await rows(page)).map((r) => r[0]);

async function openTable(page) {
    await deliver(page, scenarioMessage());
    await page.click('#table-view-btn');
}

test('rows show every aircraft with its values formatted', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await openTable(page);
        const table = Object.fromEntries((await rows(page)).map((r) => [r[0], r]));
        assert.equal(Object.keys(table).length, 6);
        // Aviation units at first: feet, knots, nautical miles.
        assert.deepEqual(table.A12345, ['A12345', 'UAL123', '1200', '35000 ft', '450 kt', '6.6 NM', '90\u00B0', '2', '-5.5', '1s']);
        // Baro altitude stands in; no speed; one receiver.
        assert.deepEqual(table['4CA2D6'], ['4CA2D6', 'EIN12', '7700', '12000 ft', '- kt', '29.7 NM', '45\u00B0', '1', '-35.2', '1s']);
        // No distance from any receiver, a best signal of exactly 0 and track 0.
        assert.deepEqual(table['3AB12F'], ['3AB12F', 'NAVY01', '4521', '20000 ft', '300 kt', '- NM', '-\u00B0', '1', '-', '3s']);
        assert.deepEqual(table.C0FFEE, ['C0FFEE', '-', '-', '-', '15 kt', '0.8 NM', '180\u00B0', '1', '-12.0', '0s']);

        const classes = await page.$$eval('#aircraft-tbody tr', (trs) => Object.fromEntries(trs.map((tr) =>
            [tr.cells[0].textContent, [tr.cells[0].firstElementChild.className, tr.cells[8].firstElementChild.className]])));
        assert.deepEqual(classes, {
            A12345: ['type-badge commercial', 'rssi-strong'],
            '4CA2D6': ['type-badge heavy', 'rssi-poor'], // heavy is heavy; cargo only by callsign (UPS22)
            '3AB12F': ['type-badge military', ''],
            C0FFEE: ['type-badge ground', 'rssi-good'],
            D00001: ['type-badge ga', 'rssi-weak'],
            F00BAA: ['type-badge cargo', 'rssi-good'],
        });
        const badge = await page.$eval('#aircraft-tbody .type-badge.ground', (el) => getComputedStyle(el).color);
        assert.equal(badge, 'rgb(255, 255, 255)');
    });
});

test('search matches callsign, ICAO address or squawk at each keystroke', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await openTable(page);
        const cases = [
            ['7700', ['4CA2D6']],
            ['ab12', ['3AB12F']],
            ['ual', ['A12345']],
            ['d', ['4CA2D6', 'D00001']], // DLH4U and D00001, 4CA2D6 (an emergency: on top)
            ['zzz', []],
            ['', ['4CA2D6', 'C0FFEE', 'A12345', 'D00001', 'F00BAA', '3AB12F']],
        ];
        for (const [text, expected] of cases) {
            await page.fill('#search-input', text);
            assert.deepEqual(await icaos(page), expected, `search "${text}"`);
        }
        // The search text survives the next message.
        await page.fill('#search-input', '7700');
        await deliver(page, scenarioMessage());
        assert.deepEqual(await icaos(page), ['4CA2D6']);
    });
});

test('each sort order', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await openTable(page);
        // The emergency (EIN12, squawk 7700) stays on top in every order.
        const orders = {
            distance: ['4CA2D6', 'C0FFEE', 'A12345', 'D00001', 'F00BAA', '3AB12F'],
            altitude: ['4CA2D6', 'A12345', 'F00BAA', '3AB12F', 'D00001', 'C0FFEE'],
            speed: ['4CA2D6', 'A12345', 'F00BAA', '3AB12F', 'D00001', 'C0FFEE'],
            flight: ['4CA2D6', 'C0FFEE', 'D00001', '3AB12F', 'A12345', 'F00BAA'],
            icao: ['4CA2D6', '3AB12F', 'A12345', 'C0FFEE', 'D00001', 'F00BAA'],
            squawk: ['4CA2D6', 'C0FFEE', 'D00001', 'A12345', 'F00BAA', '3AB12F'],
            // A best signal of 0 sorts as 0, above every negative level.
            signal: ['4CA2D6', '3AB12F', 'A12345', 'C0FFEE', 'F00BAA', 'D00001'],
            age: ['4CA2D6', 'C0FFEE', 'A12345', 'F00BAA', '3AB12F', 'D00001'],
        };
        for (const [order, expected] of Object.entries(orders)) {
            await page.selectOption('#sort-select', order);
            assert.deepEqual(await icaos(page), expected, `sort by ${order}`);
        }
        // The order holds across messages.
        await deliver(page, scenarioMessage());
        assert.equal(await page.inputValue('#sort-select'), 'age');
        assert.deepEqual(await icaos(page), orders.age);
    });
});

test('a click on a column header sorts by it, a second click turns the order round', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await openTable(page);
        const header = (i) => page.click(`#aircraft-table thead th:nth-child(${i})`);
        await header(4); // Altitude
        assert.deepEqual(await icaos(page), ['4CA2D6', 'A12345', 'F00BAA', '3AB12F', 'D00001', 'C0FFEE']);
        assert.equal(await page.inputValue('#sort-select'), 'altitude');
        await header(4);
        assert.deepEqual(await icaos(page), ['4CA2D6', 'C0FFEE', 'D00001', '3AB12F', 'F00BAA', 'A12345']);
        await header(8); // Sources, most first
        assert.deepEqual((await icaos(page)).slice(0, 3), ['4CA2D6', 'A12345', 'F00BAA']);
        // The headers name the units.
        const heads = await page.$$eval('#aircraft-table thead th', (ths) => ths.map((th) => th.textContent));
        assert.deepEqual(heads.slice(3, 6), ['Altitude (ft)', 'Speed (kt)', 'Distance (NM)']);
    });
});

test('the receiver filter keeps its choice across updates', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await openTable(page);
        const options = await page.$$eval('#source-filter option', (os) => os.map((o) => [o.value, o.textContent]));
        assert.deepEqual(options, [['', 'All Sources'], ['roof', 'Roof'], ['mast', 'Mast'], ['idle', 'Idle'], ['nowhere', 'Nowhere']]);
        await page.selectOption('#source-filter', 'mast');
        assert.deepEqual(await icaos(page), ['4CA2D6', 'A12345', 'F00BAA']);
        for (let i = 0; i < 3; i++) await deliver(page, scenarioMessage());
        assert.equal(await page.inputValue('#source-filter'), 'mast');
        assert.deepEqual(await icaos(page), ['4CA2D6', 'A12345', 'F00BAA']);

        // A receiver that disappears from the data falls back to all sources.
        const sources = scenarioSources().filter((s) => s.id !== 'mast');
        await deliver(page, scenarioMessage({ sources }));
        assert.equal(await page.inputValue('#source-filter'), '');
        assert.equal((await icaos(page)).length, 6);
    });
});

test('a row click opens the aircraft on the map, selected, with its details', async () => {
    // The made-up aircraft has no history on the server.
    await withPage(env, { ...controlled, allowErrors: [/status of 404/] }, async ({ page }) => {
        await openTable(page);
        await page.click('#aircraft-tbody tr[data-icao="F00BAA"]');
        assert.equal(await page.evaluate(() => window.corvane.currentView), 'map-view');
        assert.ok(await page.isVisible('#map-view'));
        await page.locator('#details-panel').waitFor();
        assert.match(await page.textContent('#details-title'), /UPS22/);
        assert.deepEqual(await page.evaluate(() => [...window.corvane.selected]), ['F00BAA']);
        // Centred on the aircraft at zoom 12.
        const view = await page.evaluate(() => [window.corvane.map.getCenter(), window.corvane.map.getZoom(),
            window.corvane.map.getBounds().contains([51.0, -0.5])]);
        assert.equal(view[1], 12);
        assert.ok(view[2] && Math.abs(view[0].lat - 51.0) < 0.05 && Math.abs(view[0].lng + 0.5) < 0.05, JSON.stringify(view));
    });
});

test('a row of an aircraft without position does nothing', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const sources = scenarioSources();
        const message = scenarioMessage({ aircraft: Object.values(scenarioAircraft(sources)), sources });
        message.data.aircraft['400ABC'] = makeAircraft({ icao: '400ABC', callsign: 'NOPOS', heard: { roof: { signal: -9 } } });
        await deliver(page, message);
        await page.click('#table-view-btn');
        await page.click('#aircraft-tbody tr[data-icao="400ABC"]');
        assert.equal(await page.evaluate(() => window.corvane.currentView), 'table-view');
        assert.equal(await page.locator('.leaflet-popup').count(), 0);
        assert.equal(await page.isVisible('#details-panel'), false);
    });
});

test('live data: one row per aircraft', async () => {
    await withPage(env, {}, async ({ page }) => {
        await page.click('#table-view-btn');
        const [count, rendered] = await page.evaluate(() =>
            [window.corvane.aircraftData.size, document.querySelectorAll('#aircraft-tbody tr').length]);
        assert.ok(count > 0);
        assert.equal(rendered, count);
    });
});
