// Live map: aircraft symbols, popups, trails, receiver markers and legend,
// range circles and the map controls.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioAircraft, scenarioMessage, scenarioSources } from './lib/scenario.mjs';
import { makeAircraft } from './lib/traffic.mjs';
import { pageModule } from './lib/page-code.mjs';

const { EMERGENCY_COLOR, SHAPES, altitudeColor } = await pageModule('format.js');

const env = useSuite();
const controlled = { mockSocket: true };

// What the map shows, read in one go so that no message lands in between.
function mapState(page) {
    return page.evaluate(() => {
        const c = window.corvane;
        const symbols = {};
        for (const [icao, marker] of c.aircraftMarkers) {
            const el = marker.getElement();
            const svg = el.querySelector('svg');
            symbols[icao] = {
                lat: marker.getLatLng().lat,
                lng: marker.getLatLng().lng,
                width: el.offsetWidth,
                height: el.offsetHeight,
                fill: svg.querySelector('path').getAttribute('fill'),
                shape: svg.querySelector('path').getAttribute('d'),
                label: el.querySelector('.ac-label').textContent,
                transform: svg.style.transform,
                className: el.className,
            };
        }
        const positioned = [...c.aircraftData].filter(([, a]) => a.Latitude && a.Longitude).map(([k]) => k);
        return {
            symbols,
            positioned,
            symbolElements: document.querySelectorAll('#map .leaflet-marker-pane .aircraft-marker').length,
            trailLines: document.querySelectorAll('#map path.leaflet-interactive, #map .leaflet-overlay-pane path').length,
            sourceMarkers: [...c.sourceMarkers.keys()].sort(),
            legend: [...document.querySelectorAll('#sources-legend .legend-item')].map((item) => ({
                name: item.textContent.trim(),
                title: item.title,
                color: item.querySelector('.legend-icon').style.background,
            })),
        };
    });
}

test('one symbol per positioned aircraft, coloured by altitude, shaped by category, sized and turned', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const extra = makeAircraft({ icao: '400ABC', callsign: 'NOPOS', lat: 0, lon: 0, heard: { roof: { signal: -9 } } });
        const message = scenarioMessage();
        message.data.aircraft['400ABC'] = extra; // no position: kept in the data, never drawn
        await deliver(page, message);
        const state = await mapState(page);
        assert.deepEqual(Object.keys(state.symbols).sort(), state.positioned.sort());
        assert.equal(state.positioned.length, 6);
        assert.equal(state.symbolElements, 6);

        const ual = state.symbols.A12345;
        assert.deepEqual([ual.lat, ual.lng], [51.55, -0.3]);
        assert.equal(ual.fill, altitudeColor(35000));
        assert.equal(ual.width, 32);
        assert.equal(ual.label, 'UAL123 35000 ft');
        assert.match(ual.transform, /rotate\(90deg\)/);
        assert.match(ual.className, /aircraft-marker/);

        const truck = state.symbols.C0FFEE; // on the ground: small and grey
        assert.equal(truck.width, 24);
        assert.equal(truck.height, 24);
        assert.equal(truck.fill, '#888888');

        // One scale of altitude; the ground grey; an emergency (EIN12 squawks 7700) red.
        const colours = Object.fromEntries(Object.entries(state.symbols).map(([k, s]) => [k, s.fill]));
        assert.deepEqual(colours, {
            A12345: altitudeColor(35000), '4CA2D6': EMERGENCY_COLOR, '3AB12F': altitudeColor(20000), C0FFEE: '#888888',
            D00001: altitudeColor(4500), F00BAA: altitudeColor(28000),
        });
        assert.notEqual(altitudeColor(35000), altitudeColor(4500));
        const shapes = Object.fromEntries(Object.entries(state.symbols).map(([k, s]) => [k, s.shape]));
        assert.deepEqual(shapes, {
            A12345: SHAPES.large, '4CA2D6': SHAPES.heavy, '3AB12F': SHAPES.large, C0FFEE: SHAPES.ground,
            D00001: SHAPES.light, F00BAA: SHAPES.large,
        });

        // The symbol's centre stays on the aircraft's position whatever the track.
        const centre = await page.evaluate(() => {
            const c = window.corvane;
            const marker = c.aircraftMarkers.get('A12345');
            const point = c.map.latLngToContainerPoint(marker.getLatLng());
            const box = marker.getElement().querySelector('svg').getBoundingClientRect();
            const map = document.getElementById('map').getBoundingClientRect();
            return { dx: box.left + box.width / 2 - map.left - point.x, dy: box.top + box.height / 2 - map.top - point.y };
        });
        assert.ok(Math.abs(centre.dx) < 1 && Math.abs(centre.dy) < 1, JSON.stringify(centre));
    });
});

test('symbols move and turn in place, and go when the aircraft leaves', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        await page.evaluate(() => {
            window.corvane.aircraftMarkers.get('A12345').getElement().dataset.probe = 'same-element';
        });
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        a.ual.Latitude = 51.6;
        a.ual.Track = 180;
        delete a.ein;
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        const state = await mapState(page);
        assert.equal(state.symbols['4CA2D6'], undefined);
        assert.equal(state.symbolElements, 5);
        assert.equal(state.symbols.A12345.lat, 51.6);
        assert.match(state.symbols.A12345.transform, /rotate\(180deg\)/);
        const probe = await page.evaluate(() => window.corvane.aircraftMarkers.get('A12345').getElement().dataset.probe);
        assert.equal(probe, 'same-element');
    });
});

test('popup shows the aircraft details and follows updates while open', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        await page.evaluate(() => window.corvane.aircraftMarkers.get('A12345').openPopup());
        const popup = page.locator('.leaflet-popup.aircraft-popup');
        await popup.waitFor();
        const text = (await popup.innerText()).replace(/\s+/g, ' ');
        for (const part of [
            '\u{1F1FA}\u{1F1F8}', 'A12345', '\u2192 UAL123', 'Country: United States', 'Type: Commercial',
            'Altitude: 35000 ft | 10668 m', 'Squawk: 1200', 'Speed: 450 kt | 833 km/h', 'Track: 90\u00B0',
            'V/Rate: N/A', 'Distance: 12.3 km', 'Sources: Mast Roof', 'Position: 51.5500\u00B0, -0.3000\u00B0',
            'Messages: 321', 'Age: 0.5s',
        ]) assert.ok(text.includes(part), `popup lacks "${part}": ${text}`);
        const badges = await popup.locator('.source-badge').evaluateAll((els) => els.map((e) => e.title));
        assert.deepEqual(badges, ['Signal: -22.0 dBFS', 'Signal: -5.5 dBFS']); // receivers in key order
        assert.equal(await popup.locator('.flight-id').innerText(), 'A12345');
        assert.equal(await popup.locator('.callsign').innerText(), 'UAL123');

        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        a.ual.Altitude = 36000;
        await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        assert.match(await popup.innerText(), /36000 ft \| 10973 m/);
    });
});

test('popup of an aircraft with few details says N/A', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        await page.evaluate(() => window.corvane.aircraftMarkers.get('3AB12F').openPopup());
        const text = (await page.locator('.leaflet-popup.aircraft-popup').innerText()).replace(/\s+/g, ' ');
        // 3AB12F lies in France's block (380000 to 3BFFFF).
        for (const part of ['\u{1F1EB}\u{1F1F7}', 'Country: France', 'Type: Military', 'Track: N/A', 'Distance: N/A km']) {
            assert.ok(text.includes(part), `popup lacks "${part}": ${text}`);
        }
        await page.evaluate(() => window.corvane.aircraftMarkers.get('D00001').openPopup());
        // The first popup fades out for a moment beside the new one.
        const ga = (await page.locator('.leaflet-popup.aircraft-popup', { hasText: 'D00001' }).innerText()).replace(/\s+/g, ' ');
        // D00001 is in no allocated block.
        assert.ok(ga.includes('Type: Ga') && ga.includes('Country: Unknown') && ga.includes('\u{1F3F3}\u{FE0F}') && ga.includes('Age: 12.6s'), ga);
    });
});

// Trail points as the server's full form holds them: a position history.
function withHistory(aircraft, points) {
    const t0 = Date.now() - points.length * 1000;
    aircraft.position_history = points.map(([lat, lon], i) => ({ time: new Date(t0 + i * 1000).toISOString(), lat, lon, source: 'roof' }));
    aircraft.altitude_history = points.map(([, , alt], i) => ({ time: new Date(t0 + i * 1000).toISOString(), altitude: alt, vrate: 0 }));
    return aircraft;
}

const trailState = (page) => page.evaluate(() => Object.fromEntries([...window.corvane.aircraftTrails].map(([k, t]) => [k, {
    points: t.points.length,
    lines: t.lines.filter((l) => window.corvane.map.hasLayer(l)).length,
    colours: t.lines.map((l) => l.options.color),
    first: t.points[0] && [t.points[0][1], t.points[0][2]],
}])));

test('trails come from the server, coloured by altitude, and vanish with their aircraft', async () => {
    await withPage(env, controlled, async ({ page }) => {
        const sources = scenarioSources();
        const send = async (drop = []) => {
            const a = scenarioAircraft(sources);
            withHistory(a.ual, [[51.50, -0.40, 30000], [51.52, -0.36, 31000], [51.54, -0.32, 35000], [51.55, -0.30, 35000]]);
            withHistory(a.ups, [[50.9, -0.6, 28000], [51.0, -0.5, 28000]]);
            for (const k of drop) delete a[k];
            await deliver(page, scenarioMessage({ aircraft: Object.values(a), sources }));
        };
        await send();
        assert.deepEqual(await trailState(page), {}, 'no trails before the toggle');
        await page.click('#toggle-trails');
        assert.equal(await page.textContent('#toggle-trails'), 'Hide Trails');
        await send();
        const trails = await trailState(page);
        assert.equal(trails.A12345.points, 4);
        assert.deepEqual(trails.A12345.first, [51.5, -0.4]);
        // Three altitudes, three runs of colour.
        assert.deepEqual(trails.A12345.colours, [altitudeColor(30000), altitudeColor(31000), altitudeColor(35000)]);
        assert.equal(trails.A12345.lines, 3);
        assert.deepEqual(trails.F00BAA.colours, [altitudeColor(28000)]);
        // Trails are drawn on a canvas of their own.
        assert.equal(await page.locator('#map .leaflet-overlay-pane canvas').count() > 0, true);

        await send(['ual']);
        const after = await trailState(page);
        assert.equal(after.A12345, undefined);
        assert.ok(after.F00BAA);

        await page.click('#toggle-trails');
        assert.equal(await page.textContent('#toggle-trails'), 'Show Trails');
        assert.equal(await page.evaluate(() => window.corvane.aircraftTrails.size), 0);
    });
});

test('range circles around active receivers with a position', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        assert.equal(await page.evaluate(() => window.corvane.rangeCircles.size), 0);
        await page.click('#toggle-range');
        assert.equal(await page.textContent('#toggle-range'), 'Hide Range');
        const circles = await page.evaluate(() => [...window.corvane.rangeCircles].map(([key, c]) => ({
            key, radius: c.getRadius(), dash: c.options.dashArray, opacity: c.options.opacity, color: c.options.color,
            weight: c.options.weight, fill: c.options.fill, lat: c.getLatLng().lat,
        })));
        assert.deepEqual(circles.map((c) => c.key).sort(),
            ['mast_100000', 'mast_200000', 'mast_50000', 'roof_100000', 'roof_200000', 'roof_50000']);
        for (const c of circles) {
            assert.equal(c.dash, '5,5');
            assert.equal(c.color, '#00d4ff');
            assert.equal(c.weight, 1);
            assert.equal(c.fill, false);
            assert.equal(c.opacity, { 50000: 0.3, 100000: 0.2, 200000: 0.1 }[c.radius]);
        }
        assert.equal(await page.locator('#map path[stroke-dasharray="5,5"]').count(), 6);

        // Redrawn at every message, still six.
        await deliver(page, scenarioMessage());
        assert.equal(await page.locator('#map path[stroke-dasharray="5,5"]').count(), 6);

        await page.click('#toggle-range');
        assert.equal(await page.textContent('#toggle-range'), 'Show Range');
        assert.equal(await page.locator('#map path[stroke-dasharray="5,5"]').count(), 0);
    });
});

test('receiver markers, their popup and the sources legend', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await deliver(page, scenarioMessage());
        const state = await mapState(page);
        assert.deepEqual(state.sourceMarkers, ['idle', 'mast', 'roof']); // "nowhere" is at latitude 0
        assert.deepEqual(state.legend, [
            { name: 'Roof', title: '127.0.0.1:30005', color: 'rgb(0, 212, 255)' },
            { name: 'Mast', title: '127.0.0.1:30006', color: 'rgb(0, 212, 255)' },
            { name: 'Idle', title: '127.0.0.1:30007', color: 'rgb(102, 102, 102)' },
            { name: 'Nowhere', title: '127.0.0.1:30008', color: 'rgb(102, 102, 102)' },
        ]);
        const styles = await page.evaluate(() => Object.fromEntries([...window.corvane.sourceMarkers].map(([id, m]) =>
            [id, [m.getRadius(), m.options.fillColor, m.options.color, m.options.weight, m.options.fillOpacity]])));
        assert.deepEqual(styles.roof, [10, '#00d4ff', '#ffffff', 2, 0.8]);
        assert.deepEqual(styles.idle, [6, '#666666', '#ffffff', 2, 0.8]);
        assert.equal(await page.locator('#map path.source-marker').count(), 3);

        await page.evaluate(() => window.corvane.sourceMarkers.get('roof').openPopup());
        const text = (await page.locator('.leaflet-popup .source-popup').innerText()).replace(/\s+/g, ' ');
        for (const part of ['Roof', 'ID: roof', 'Location: 51.5000\u00B0, -0.4000\u00B0', 'Status: Active', 'Aircraft: 5', 'Messages: 1000']) {
            assert.ok(text.includes(part), `receiver popup lacks "${part}": ${text}`);
        }
        await page.evaluate(() => window.corvane.sourceMarkers.get('idle').openPopup());
        const idle = (await page.locator('.leaflet-popup .source-popup', { hasText: 'ID: idle' }).innerText()).replace(/\s+/g, ' ');
        assert.ok(idle.includes('Status: Inactive') && idle.includes('Last Seen: N/A'), idle);

        // A receiver going quiet is restyled in place.
        const sources = scenarioSources();
        sources[0].active = false;
        await deliver(page, scenarioMessage({ sources }));
        assert.deepEqual(await page.evaluate(() => {
            const m = window.corvane.sourceMarkers.get('roof');
            return [m.getRadius(), m.options.fillColor];
        }), [6, '#666666']);

        await page.click('#toggle-sources');
        assert.equal(await page.textContent('#toggle-sources'), 'Show Sources');
        assert.equal(await page.locator('#map path.source-marker').count(), 0);
        await page.click('#toggle-sources');
        assert.equal(await page.textContent('#toggle-sources'), 'Hide Sources');
        assert.equal(await page.locator('#map path.source-marker').count(), 3);
    });
});

test('center and reset map', async () => {
    await withPage(env, controlled, async ({ page }) => {
        // Press a map control and wait until the map has settled.
        const press = (id) => page.evaluate((button) => new Promise((resolve) => {
            window.corvane.map.once('moveend', resolve);
            document.getElementById(button).click();
        }), id);
        const origin = await page.evaluate(() => window.corvane.mapOrigin);
        await deliver(page, scenarioMessage());
        await press('center-map');
        const view = await page.evaluate(() => {
            const c = window.corvane;
            const bounds = c.map.getBounds();
            return [...c.aircraftData.values()].every((a) => bounds.contains([a.Latitude, a.Longitude]));
        });
        assert.ok(view, 'every aircraft in view after Center Map');

        const sources = scenarioSources();
        await deliver(page, scenarioMessage({ aircraft: [scenarioAircraft(sources).cessna], sources }));
        await press('center-map');
        const one = await page.evaluate(() => [window.corvane.map.getCenter(), window.corvane.map.getZoom()]);
        assert.deepEqual([Number(one[0].lat.toFixed(4)), Number(one[0].lng.toFixed(4)), one[1]], [51.4, -0.1, 12]);

        await press('reset-map');
        const reset = await page.evaluate(() => [window.corvane.map.getCenter(), window.corvane.map.getZoom()]);
        assert.ok(Math.abs(reset[0].lat - origin.latitude) < 1e-3 && Math.abs(reset[0].lng - origin.longitude) < 1e-3,
            JSON.stringify([reset, origin]));
        assert.equal(reset[1], 10);
    });
});

test('without /api/origin the map opens at the fallback origin', async () => {
    await withPage(env, {
        ...controlled,
        beforeOpen: (context) => context.route(/\/api\/origin$/, (route) => route.abort('connectionrefused')),
        allowErrors: [/Failed to load resource/],
    }, async ({ page, logs }) => {
        const view = await page.evaluate(() => [window.corvane.map.getCenter(), window.corvane.map.getZoom(), window.corvane.mapOrigin]);
        assert.deepEqual([view[0].lat, view[0].lng, view[1]], [51.47, -0.46, 10]);
        assert.ok(logs.some((l) => l.startsWith('warning: Could not fetch origin, using default:')), logs.join('\n'));
    });
});

test('live data: symbols and receiver markers match what the server sends', async () => {
    await withPage(env, {}, async ({ page }) => {
        // Wait for a regular update after the initial picture.
        await page.waitForFunction(() => window.corvane.charts.aircraft.data.labels.length >= 2, null, { timeout: 15000 });
        const state = await mapState(page);
        assert.ok(state.positioned.length > 0);
        assert.deepEqual(Object.keys(state.symbols).sort(), state.positioned.sort());
        assert.equal(state.symbolElements, state.positioned.length);
        const expected = await page.evaluate(() => [...window.corvane.sourcesData.values()]
            .filter((s) => s.latitude && s.longitude).map((s) => s.id).sort());
        assert.deepEqual(state.sourceMarkers, expected);
        assert.equal(state.legend.length, await page.evaluate(() => window.corvane.sourcesData.size));
    });
});
