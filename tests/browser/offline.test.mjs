// No internet: the page's libraries come from corvane, so with every other
// host blocked (map tiles included) it still shows the aircraft on a plain
// background. The tile URL comes from the configuration.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import { REAL_MODE, startBackend, waitFor } from './lib/backend.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { darkTile } from './lib/png.mjs';

const env = useSuite();

test('with every host but corvane blocked, the page still shows the aircraft', async () => {
    const hosts = new Set();
    const blocked = [];
    await withPage(env, {
        // Registered after the suite's own routes, so it is asked first.
        beforeOpen: async (context) => {
            context.on('request', (request) => hosts.add(new URL(request.url()).host));
            await context.route((url) => !url.href.startsWith(env.backend.url) && !/^(data|blob):/.test(url.href), (route) => {
                blocked.push(route.request().url());
                return route.abort('internetdisconnected');
            });
        },
        allowErrors: [/ERR_INTERNET_DISCONNECTED/, /Failed to load resource/],
    }, async ({ page }) => {
        await page.waitForFunction(() => window.corvane.aircraftMarkers.size > 0 && window.corvane.radar3d !== null);
        const state = await page.evaluate(() => ({
            leaflet: typeof L === 'object' && L.version,
            chart: typeof Chart === 'function' && Chart.version,
            three: window.corvane.radar3d && window.corvane.radar3d.THREE.REVISION,
            symbols: window.corvane.aircraftMarkers.size,
            count: document.getElementById('aircraft-count').textContent,
        }));
        assert.deepEqual([state.leaflet, state.chart, state.three], ['1.9.4', '4.4.0', '158']);
        assert.ok(state.symbols > 0 && state.count === `${state.symbols} aircraft`, JSON.stringify(state));
        await page.click('#table-view-btn');
        assert.ok((await page.locator('#aircraft-tbody tr').count()) > 0);
        await page.click('#map-view-btn');
        // No tile loaded: a plain background rather than broken images.
        await page.waitForFunction(() => document.getElementById('map').classList.contains('tiles-failed'));
        // Only map tiles went anywhere but corvane.
        const others = [...hosts].filter((h) => h !== new URL(env.backend.url).host);
        assert.ok(others.every((h) => /basemaps\.cartocdn\.com$/.test(h)), others.join(', '));
        assert.ok(blocked.every((u) => /basemaps\.cartocdn\.com\/dark_all\//.test(u)), blocked.join('\n'));
    });
});

test('the libraries are served at their pinned versions with their licences', async () => {
    const get = async (p) => {
        const response = await fetch(`${env.backend.url}/static/vendor/${p}`);
        return [response.status, await response.text()];
    };
    const cases = [
        ['leaflet/dist/leaflet.js', /version = "1\.9\.4"|1\.9\.4/],
        ['leaflet/dist/leaflet.css', /\.leaflet-pane/],
        ['leaflet/LICENSE', /BSD 2-Clause|Redistribution and use/],
        ['chart.js/dist/chart.umd.js', /Chart\.js v4\.4\.0/],
        ['chart.js/LICENSE.md', /MIT License|Permission is hereby granted/],
        ['@kurkle/color/LICENSE.md', /Permission is hereby granted/],
        ['three/build/three.module.js', /const REVISION = '158'/],
        ['three/examples/jsm/controls/OrbitControls.js', /class OrbitControls/],
        ['three/LICENSE', /The MIT License|Permission is hereby granted/],
    ];
    for (const [file, pattern] of cases) {
        const [status, text] = await get(file);
        assert.equal(status, 200, file);
        assert.match(text, pattern, file);
    }
    const page = await (await fetch(`${env.backend.url}/`)).text();
    assert.doesNotMatch(page, /https?:\/\/(?!www\.openstreetmap|carto)/, 'the page names no other host');
});

test('the tile URL comes from the configuration file', { skip: !REAL_MODE && 'needs corvane' }, async () => {
    const tiles = [];
    const tile = darkTile();
    const server = http.createServer((req, res) => {
        tiles.push(req.url);
        res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' });
        res.end(tile);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${server.address().port}/tiles/{z}/{x}/{y}.png`;
    const configured = await startBackend({ config: { server: { tile_url: url } } });
    try {
        const origin = await (await fetch(`${configured.url}/api/origin`)).json();
        assert.equal(origin.tile_url, url);
        await withPage({ ...env, backend: configured }, {}, async ({ page }) => {
            await waitFor(() => tiles.length > 0, { what: 'a tile from the configured server' });
            assert.ok(tiles.every((t) => /^\/tiles\/\d+\/\d+\/\d+\.png$/.test(t)), tiles.join(' '));
            assert.equal(await page.evaluate(() => document.getElementById('map').classList.contains('tiles-failed')), false);
        });
    } finally {
        await configured.stop();
        await new Promise((resolve) => server.close(resolve));
    }
});
