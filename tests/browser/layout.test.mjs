// Layouts at three widths: one view and one tab active after every switch,
// no page scroll, the grids' column counts, and a screenshot of every view.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { screenshot } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';

const env = useSuite();

const VIEWS = ['map-view', 'table-view', 'stats-view', 'coverage-view', 'radar3d-view'];
const LAYOUTS = [
    { width: 1280, height: 800, cards: 4, charts: 2 },
    { width: 768, height: 1024, cards: 2, charts: 1 },
    { width: 480, height: 800, cards: 1, charts: 1 },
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
            assert.deepEqual(controls, layout.width > 768 ? [80, 10] : [70, 5]);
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
            await frames(page, 15);
            await settle(page);
            await screenshot(page, `map-popup-${layout.width}`);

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
            await page.waitForFunction(() => document.querySelectorAll('#coverage-map path.leaflet-interactive').length > 0);
            await frames(page, 5);
            await settle(page);
            await screenshot(page, `coverage-${layout.width}`);

            await page.click('#radar3d-view-btn');
            await frames(page, 10);
            const canvas = await page.evaluate(() => {
                const c = window.corvane.radar3d.renderer.domElement.getBoundingClientRect();
                const box = document.getElementById('radar3d-container').getBoundingClientRect();
                return [Math.round(c.width - box.width), Math.round(c.height - box.height)];
            });
            assert.deepEqual(canvas, [0, 0]);
            await settle(page);
            await screenshot(page, `radar3d-${layout.width}`);
        });
    });
}
