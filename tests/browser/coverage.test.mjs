// Coverage view: receiver choice, coverage points and the heat overlay.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from './lib/backend.mjs';
import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioMessage } from './lib/scenario.mjs';

const env = useSuite();

const COVERAGE = {
    roof: {
        points: [
            { altitude: 35000, distance: 12.3, lat: 51.55, lon: -0.3, signal: -5 },
            { altitude: 4500, distance: 30, lat: 51.4, lon: -0.1, signal: -25 },
            { altitude: 0, distance: 0, lat: 0, lon: 0, signal: -60 },
        ],
        source: 'roof',
    },
    mast: { points: [], source: 'mast' },
};

function heatGrid() {
    const grid = Array.from({ length: 100 }, () => new Array(100).fill(0));
    grid[0][0] = -20;
    grid[99][99] = -30;
    grid[50][20] = -75;
    return { bounds: { maxLat: 51.0, maxLon: 3.0, minLat: 50.0, minLon: 1.0 }, grid };
}

// Answers the coverage and heat-map requests from fixed data and counts them.
function fixedAnswers(requests) {
    return async (context) => {
        await context.route(/\/api\/(coverage|heatmap)\/[^/]+$/, (route) => {
            const url = new URL(route.request().url());
            const [, , kind, id] = url.pathname.split('/');
            requests.push(`${kind}/${id}`);
            if (id === 'broken') return route.fulfill({ status: 500, contentType: 'text/plain', body: 'oops' });
            const body = kind === 'coverage' ? COVERAGE[id] ?? { points: [], source: id } : heatGrid();
            return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
        });
    };
}

const points = (page) => page.evaluate(() => {
    const found = [];
    window.corvane.coverageMap.eachLayer((layer) => {
        if (layer instanceof L.CircleMarker) {
            const o = layer.options;
            found.push([layer.getLatLng().lat, layer.getLatLng().lng, o.fillColor, Number(o.fillOpacity.toFixed(3)), o.radius, o.color, o.weight]);
        }
    });
    return found.sort((a, b) => b[0] - a[0]);
});

// Points are drawn on a canvas: count the layers.
const pointCount = (page, n) => page.waitForFunction((count) => {
    let found = 0;
    window.corvane.coverageMap.eachLayer((l) => { if (l instanceof L.CircleMarker) found++; });
    return found === count;
}, n);

async function openCoverage(page) {
    await deliver(page, scenarioMessage());
    await page.click('#coverage-view-btn');
    await page.waitForFunction(() => window.corvane.coverageMap && document.querySelectorAll('#coverage-source option').length > 1);
}

test('toggling the heat map before choosing a receiver alerts and fetches nothing', async () => {
    const requests = [];
    await withPage(env, { mockSocket: true, beforeOpen: fixedAnswers(requests) }, async ({ page, dialogs }) => {
        await openCoverage(page);
        const options = await page.$$eval('#coverage-source option', (os) => os.map((o) => [o.value, o.textContent]));
        assert.deepEqual(options, [['', 'Select Source'], ['roof', 'Roof'], ['mast', 'Mast'], ['idle', 'Idle'], ['nowhere', 'Nowhere']]);
        await page.click('#toggle-heatmap');
        await waitFor(() => dialogs.length > 0, { what: 'the alert' });
        assert.deepEqual(dialogs, ['Please select a source first']);
        assert.deepEqual(requests, []);
        assert.equal(await page.textContent('#toggle-heatmap'), 'Toggle Heatmap');
    });
});

test('coverage points of the chosen receiver, coloured by signal', async () => {
    const requests = [];
    await withPage(env, { mockSocket: true, beforeOpen: fixedAnswers(requests) }, async ({ page }) => {
        await openCoverage(page);
        const view = await page.evaluate(() => [window.corvane.coverageMap.getCenter(), window.corvane.coverageMap.getZoom(), window.corvane.mapOrigin]);
        assert.ok(Math.abs(view[0].lat - view[2].latitude) < 1e-3 && Math.abs(view[0].lng - view[2].longitude) < 1e-3);
        assert.equal(view[1], 10);

        await page.selectOption('#coverage-source', 'roof');
        await pointCount(page, 3);
        assert.deepEqual(await points(page), [
            [51.55, -0.3, '#00ff88', 0.9, 3, '#ffffff', 1],
            [51.4, -0.1, '#ff8c00', 0.5, 3, '#ffffff', 1],
            [0, 0, '#ff4444', 0, 3, '#ffffff', 1], // no position: drawn at 0,0 as an empty ring
        ]);
        assert.equal(await page.evaluate(() => window.corvane.selectedSource), 'roof');

        // Data messages do not redraw the points.
        await deliver(page, scenarioMessage());
        assert.equal((await points(page)).length, 3);

        await page.selectOption('#coverage-source', 'mast');
        await pointCount(page, 0);
        assert.deepEqual(requests, ['coverage/roof', 'coverage/mast']);
    });
});

test('a failed coverage request keeps what is drawn', async () => {
    const requests = [];
    await withPage(env, {
        mockSocket: true,
        beforeOpen: fixedAnswers(requests),
        allowErrors: [/Failed to load coverage data:/, /status of 500/],
    }, async ({ page, errors }) => {
        await openCoverage(page);
        await page.selectOption('#coverage-source', 'roof');
        await pointCount(page, 3);
        await page.evaluate(() => {
            const select = document.getElementById('coverage-source');
            select.add(new Option('Broken', 'broken'));
        });
        await page.selectOption('#coverage-source', 'broken');
        await waitFor(() => errors.some((e) => e.startsWith('Failed to load coverage data:')), { what: 'the console line' });
        assert.equal((await points(page)).length, 3);
    });
});

// Five aircraft in one cell at -12 to -17 dBFS, one at -30 elsewhere.
const HEAT_POINTS = [
    ...[-12, -13, -15, -16, -17].map((signal, i) => ({ altitude: 30000, distance: 40, lat: 50.5 + i * 0.0011, lon: 2.0 + i * 0.0011, signal })),
    { altitude: 20000, distance: 80, lat: 50.9, lon: 2.9, signal: -30 },
];

test('heat cells keep the strongest level heard, over the grid box; another receiver clears the overlay', async () => {
    const requests = [];
    await withPage(env, {
        mockSocket: true,
        beforeOpen: async (context) => {
            await fixedAnswers(requests)(context);
            await context.route(/\/api\/coverage\/heat$/, (route) => {
                requests.push('coverage/heat');
                route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ points: HEAT_POINTS, source: 'heat' }) });
            });
        },
    }, async ({ page }) => {
        await openCoverage(page);
        await page.evaluate(() => document.getElementById('coverage-source').add(new Option('Heat', 'heat')));
        await page.selectOption('#coverage-source', 'heat');
        await pointCount(page, HEAT_POINTS.length);
        await page.click('#toggle-heatmap');
        await page.waitForSelector('#coverage-map img.heatmap-overlay');
        assert.equal(await page.textContent('#toggle-heatmap'), 'Hide Heatmap');
        const overlay = await page.evaluate(async () => {
            const layer = window.corvane.heatmapLayer;
            const b = layer.getBounds();
            const img = new Image();
            img.src = layer._url;
            await img.decode();
            const canvas = document.createElement('canvas');
            canvas.width = img.width;
            canvas.height = img.height;
            const ctx = canvas.getContext('2d');
            ctx.drawImage(img, 0, 0);
            const cells = [];
            const all = ctx.getImageData(0, 0, img.width, img.height).data;
            for (let i = 0; i < all.length; i += 4) if (all[i + 3] > 0) cells.push([...all.slice(i, i + 3)]);
            return { bounds: [b.getSouth(), b.getWest(), b.getNorth(), b.getEast()], size: [img.width, img.height], cells };
        });
        assert.deepEqual(overlay.size, [100, 100]);
        // The grid box of the server's answer (50 to 51, 1 to 3), one cell past its maximum.
        const [s, w, n, e] = overlay.bounds;
        assert.ok(Math.abs(s - 50) < 1e-9 && Math.abs(w - 1) < 1e-9, overlay.bounds);
        assert.ok(Math.abs(n - (50 + 100 / 99)) < 1e-9 && Math.abs(e - (1 + 200 / 99)) < 1e-9, overlay.bounds);
        // Two cells: the crowded one shows -12 (between yellow and green), not a sum of -73 (red).
        assert.equal(overlay.cells.length, 2);
        const crowded = overlay.cells.find(([r, g]) => g > 200 && r < 255);
        assert.ok(crowded, JSON.stringify(overlay.cells));
        assert.ok(overlay.cells.some(([r, g, b]) => r === 255 && g === 140 && b === 0), JSON.stringify(overlay.cells)); // -30 orange

        await page.click('#toggle-heatmap');
        assert.equal(await page.locator('#coverage-map img.heatmap-overlay').count(), 0);
        assert.equal(await page.textContent('#toggle-heatmap'), 'Show Heatmap');
        assert.equal(await page.evaluate(() => window.corvane.heatmapLayer), null);

        // Leaving and entering the view again attaches no second handler.
        await page.click('#map-view-btn');
        await page.click('#coverage-view-btn');
        assert.equal(await page.inputValue('#coverage-source'), '');
        assert.equal(await page.evaluate(() => window.corvane.selectedSource), 'heat');
        await page.click('#toggle-heatmap');
        await page.waitForSelector('#coverage-map img.heatmap-overlay');
        assert.equal(await page.locator('#coverage-map img.heatmap-overlay').count(), 1);

        // Choosing another receiver takes the old receiver's overlay away.
        await page.selectOption('#coverage-source', 'roof');
        await pointCount(page, 3);
        assert.equal(await page.locator('#coverage-map img.heatmap-overlay').count(), 0);
        assert.equal(await page.textContent('#toggle-heatmap'), 'Show Heatmap');
        assert.deepEqual(requests, ['coverage/heat', 'heatmap/heat', 'heatmap/heat', 'coverage/roof']);
    });
});

test('coverage points accumulate over the page\'s life, the strongest level per spot', async () => {
    let answer = 0;
    const answers = [
        [{ altitude: 1000, distance: 5, lat: 51.5, lon: -0.3, signal: -20 }, { altitude: 1000, distance: 9, lat: 51.6, lon: -0.2, signal: -25 }],
        [{ altitude: 1000, distance: 5, lat: 51.5, lon: -0.3, signal: -8 }, { altitude: 1000, distance: 30, lat: 51.7, lon: -0.1, signal: -33 }],
    ];
    await withPage(env, {
        mockSocket: true,
        beforeOpen: (context) => context.route(/\/api\/coverage\/roof$/, (route) => route.fulfill({
            status: 200, contentType: 'application/json', body: JSON.stringify({ points: answers[Math.min(answer++, 1)], source: 'roof' }),
        })),
    }, async ({ page }) => {
        await openCoverage(page);
        await page.selectOption('#coverage-source', 'roof');
        await pointCount(page, 2);
        // A later answer (the view asks again every few seconds) adds to what was heard.
        await page.evaluate(() => window.corvane.updateCoverageDisplay());
        await pointCount(page, 3);
        assert.deepEqual((await points(page)).map((p) => [p[0], p[2]]), [
            [51.7, '#ff4444'], [51.6, '#ff8c00'], [51.5, '#00ff88'], // the spot first heard at -20 now at -8
        ]);
    });
});

test('live data: coverage points and heat overlay of a receiver', async () => {
    await withPage(env, {}, async ({ page }) => {
        await page.click('#coverage-view-btn');
        await page.waitForFunction(() => document.querySelectorAll('#coverage-source option').length > 1);
        const id = await page.$eval('#coverage-source option:nth-child(2)', (o) => o.value);
        const answer = page.waitForResponse((r) => r.url().endsWith(`/api/coverage/${encodeURIComponent(id)}`));
        await page.selectOption('#coverage-source', id);
        const body = await (await answer).json();
        assert.ok(body.points.length > 0, 'the receiver hears aircraft');
        await page.waitForFunction((n) => {
            let count = 0;
            window.corvane.coverageMap.eachLayer((l) => { if (l instanceof L.CircleMarker) count++; });
            return count >= n;
        }, new Set(body.points.map((p) => `${p.lat.toFixed(3)},${p.lon.toFixed(3)}`)).size);

        await page.click('#toggle-heatmap');
        await page.waitForFunction(() => document.getElementById('toggle-heatmap').textContent === 'Hide Heatmap');
        assert.equal(await page.locator('#coverage-map img.heatmap-overlay').count(), 1);
        await page.click('#toggle-heatmap');
        assert.equal(await page.locator('#coverage-map img.heatmap-overlay').count(), 0);
        assert.equal(await page.textContent('#toggle-heatmap'), 'Show Heatmap');
    });
});
