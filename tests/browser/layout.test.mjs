// Layouts at three widths: one view and one tab active after every switch,
// no page scroll, the grids' column counts, and a screenshot of every view.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from './lib/backend.mjs';
import { screenshot } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';

const env = useSuite();

const VIEWS = ['map-view', 'table-view', 'stats-view', 'coverage-view', 'radar3d-view'];
const LAYOUTS = [
    { width: 1440, height: 900, cards: 4, charts: 2, controls: [80, 10] },
    { width: 768, height: 1024, cards: 2, charts: 1, controls: [70, 5] },
    { width: 390, height: 844, cards: 1, charts: 1, controls: [6, 6], phone: true },
];


// Screenshots wait for the tabs' 0.2 s colour change to end.
const settle = (page) => page.waitForTimeout(300);

const frames = (page, n) => page.evaluate((count) => new Promise((resolve) => {
    let left = count;
    const tick = () => (--left > 0 ? requestAnimationFrame(tick) : resolve());
    requestAnimationFrame(tick);
}), n);

function pageState(page) {
    return page.evaluate(() => {
        const root = document.documentElement;
        window.scrollTo(0, 10000);
        const scrolled = window.scrollY;
        window.scrollTo(0, 0);
        return {
            activeViews: [...document.querySelectorAll('.view')].filter((v) => v.classList.contains('active')).map((v) => v.id),
            shownViews: [...document.querySelectorAll('.view')].filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id),
            activeTabs: [...document.querySelectorAll('.view-btn.active')].map((b) => b.id),
            current: window.corvane.currentView,
            overflow: [root.scrollWidth - root.clientWidth, root.scrollHeight - root.clientHeight],
            scrolled,
        };
    });
}

const columns = (page, selector) => page.$$eval(selector, (els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().top))).size === els.length
    ? 1 : els.filter((e) => Math.round(e.getBoundingClientRect().top) === Math.round(els[0].getBoundingClientRect().top)).length);

for (const layout of LAYOUTS) {
    test(`layout at ${layout.width} px`, async () => {
        await withPage(env, { viewport: { width: layout.width, height: layout.height } }, async ({ page }) => {
            await page.waitForFunction(() => window.corvane.radar3d !== null);
            for (const view of [...VIEWS, 'map-view']) {
                await page.click(`#${view}-btn`);
                const state = await pageState(page);
                assert.deepEqual(state.activeViews, [view]);
                assert.deepEqual(state.shownViews, [view]);
                assert.deepEqual(state.activeTabs, [`${view}-btn`]);
                assert.equal(state.current, view);
                assert.deepEqual(state.overflow, [0, 0], `${view} makes the page scroll`);
                assert.equal(state.scrolled, 0);
            }

            // Map view, with trails and range circles for the picture.
            await page.click('#toggle-range');
            await page.click('#toggle-trails');
            const controls = await page.evaluate(() => {
                const box = document.querySelector('.map-controls').getBoundingClientRect();
                const view = document.getElementById('map-view').getBoundingClientRect();
                return [Math.round(box.top - view.top), Math.round(view.right - box.right)];
            });
            assert.deepEqual(controls, layout.controls);
            if (layout.phone) {
                // One short header row, and a legend that folds away (folded at first).
                const header = await page.$eval('.header', (el) => el.getBoundingClientRect().height);
                assert.ok(header <= 56, `header ${header} px high`);
                assert.equal(await page.$eval('.legend', (el) => el.classList.contains('folded')), true);
                await page.click('#legend-toggle');
                assert.equal(await page.isVisible('.legend-body'), true);
                await page.click('#legend-toggle');
                assert.equal(await page.isVisible('.legend-body'), false);
            }
            await page.waitForFunction(() => window.corvane.charts.aircraft.data.labels.length >= 4, null, { timeout: 15000 });
            await settle(page);
            await screenshot(page, `map-${layout.width}`);
            await page.evaluate(() => {
                const c = window.corvane;
                const [icao] = [...c.aircraftMarkers.keys()].sort((a, b) => (c.calculateDistance(c.aircraftData.get(a)) ?? 1e9) - (c.calculateDistance(c.aircraftData.get(b)) ?? 1e9));
                const marker = c.aircraftMarkers.get(icao);
                c.map.setView(marker.getLatLng(), 11, { animate: false });
                marker.openPopup();
            });
            await page.locator('.leaflet-popup.aircraft-popup').waitFor();
            // The popup pans the map clear of the buttons.
            const covered = () => page.evaluate(() => {
                const popup = document.querySelector('.leaflet-popup-content-wrapper').getBoundingClientRect();
                return [...document.querySelectorAll('.map-controls .control-btn')].filter((b) => {
                    const r = b.getBoundingClientRect();
                    return r.left < popup.right && popup.left < r.right && r.top < popup.bottom && popup.top < r.bottom;
                }).map((b) => b.id);
            });
            await waitFor(async () => (await covered()).length === 0, { timeoutMs: 5000, what: 'the popup clear of the map buttons' })
                .catch(async () => assert.deepEqual(await covered(), [], 'map buttons over the popup'));
            await frames(page, 15);
            await settle(page);
            await screenshot(page, `map-popup-${layout.width}`);
            await page.evaluate(() => window.corvane.map.closePopup());

            // The selected aircraft's details: a side panel, a sheet on phones.
            await page.evaluate(() => {
                const c = window.corvane;
                const [icao] = [...c.aircraftMarkers.keys()];
                c.selectAircraft(icao, false, true);
            });
            await page.locator('#details-panel').waitFor();
            const panel = await page.$eval('#details-panel', (el) => {
                const r = el.getBoundingClientRect();
                return { width: r.width, bottom: r.bottom, top: r.top, viewport: [innerWidth, innerHeight] };
            });
            if (layout.width <= 768) assert.ok(panel.width === panel.viewport[0] && panel.bottom === panel.viewport[1], JSON.stringify(panel));
            else assert.ok(panel.width < panel.viewport[0] / 2, JSON.stringify(panel));
            await frames(page, 5);
            await settle(page);
            await screenshot(page, `map-details-${layout.width}`);
            await page.keyboard.press('Escape');
            assert.equal(await page.isVisible('#details-panel'), false);

            // Table: the header row stays put while the body scrolls.
            await page.click('#table-view-btn');
            const sticky = await page.evaluate(() => {
                const box = document.querySelector('.table-container');
                box.scrollTop = 120;
                const head = document.querySelector('#aircraft-table th').getBoundingClientRect().top;
                const top = box.getBoundingClientRect().top;
                const result = [box.scrollTop > 0, Math.round(head - top)];
                box.scrollTop = 0;
                return result;
            });
            assert.deepEqual(sticky, [true, 0]);
            // The table fits the screen's width.
            const tableWidth = await page.$eval('#aircraft-table', (el) => el.getBoundingClientRect().width);
            assert.ok(tableWidth <= layout.width, `table ${tableWidth} px wide`);
            await settle(page);
            await screenshot(page, `table-${layout.width}`);

            await page.click('#stats-view-btn');
            await frames(page, 5);
            assert.equal(await columns(page, '.stat-card'), layout.cards, 'statistics cards per row');
            assert.equal(await columns(page, '.chart-card'), layout.charts, 'charts per row');
            await settle(page);
            await screenshot(page, `stats-${layout.width}`);

            await page.click('#coverage-view-btn');
            await page.waitForFunction(() => document.querySelectorAll('#coverage-source option').length > 1);
            const first = await page.$eval('#coverage-source option:nth-child(2)', (o) => o.value);
            await page.selectOption('#coverage-source', first);
            await page.click('#toggle-heatmap');
            await page.waitForFunction(() => document.getElementById('toggle-heatmap').textContent === 'Hide Heatmap');
            await page.waitForFunction(() => {
                let points = 0;
                window.corvane.coverageMap.eachLayer((l) => { if (l instanceof L.CircleMarker) points++; });
                return points > 0;
            });
            await frames(page, 5);
            await settle(page);
            await screenshot(page, `coverage-${layout.width}`);

            await page.click('#radar3d-view-btn');
            await frames(page, 10);
            const canvas = await page.evaluate(() => {
                const c = window.corvane.radar3d.renderer.domElement.getBoundingClientRect();
                const box = document.getElementById('radar3d-container').getBoundingClientRect();
                return [Math.round(c.width - box.width) + 0, Math.round(c.height - box.height) + 0]; // no -0
            });
            assert.deepEqual(canvas, [0, 0]);
            await settle(page);
            await screenshot(page, `radar3d-${layout.width}`);
        });
    });
}
