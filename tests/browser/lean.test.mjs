// The lean stream: the page offers corvane.lean.v1, keeps its picture from
// the changes, resyncs on a gap, and falls back to the full form when the
// server does not name the subprotocol.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { REAL_MODE, startBackend, waitFor } from './lib/backend.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { startThrottle } from './lib/throttle.mjs';
import { scenarioAircraft, scenarioSources } from './lib/scenario.mjs';

const env = useSuite();
const LEAN = 'corvane.lean.v1';

// The lean form of a scenario aircraft: no histories, a trail.
function lean(aircraft, trail = []) {
    const { position_history: p, signal_history: s, altitude_history: a, speed_history: v, ...rest } = aircraft;
    return { ...rest, trail };
}

const picture = (page) => page.evaluate(() => {
    const c = window.corvane;
    return {
        keys: [...c.aircraftData.keys()].sort(),
        markers: [...c.aircraftMarkers.keys()].sort(),
        trails: Object.fromEntries([...c.trailPoints].map(([k, t]) => [k, t.map((p) => p[0])])),
        seq: c.lastSeq,
        count: document.getElementById('aircraft-count').textContent,
    };
});

test('the page offers the lean stream and builds its picture from the changes', async () => {
    await withPage(env, { mockSocket: true }, async ({ page }) => {
        const [socket] = page.socketRoutes;
        assert.ok(socket, 'the page opened its WebSocket');
        // The page offered the lean stream, and the stand-in took it.
        assert.deepEqual(await page.evaluate(() => [window.corvane.websocket.protocol, window.corvane.leanStream]), [LEAN, true]);
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        const t = Math.floor(Date.now() / 1000);
        const ms = t * 1000;
        socket.send(JSON.stringify({
            type: 'initial_data', seq: 41, timestamp: t,
            data: {
                aircraft: { A12345: lean(a.ual, [[ms - 2000, 51.54, -0.31, 35000, 'roof'], [ms - 1000, 51.55, -0.3, 35000, 'roof']]), F00BAA: lean(a.ups) },
                sources, stats: { total_messages: 100 },
            },
        }));
        await page.waitForFunction(() => window.corvane.aircraftData.size === 2);
        assert.deepEqual(await picture(page), {
            keys: ['A12345', 'F00BAA'], markers: ['A12345', 'F00BAA'],
            trails: { A12345: [ms - 2000, ms - 1000], F00BAA: [] }, seq: 41, count: '2 aircraft',
        });

        // Changed keys only, new points of the trail, one new, one removed.
        socket.send(JSON.stringify({
            type: 'aircraft_update', seq: 42, timestamp: t + 1,
            data: {
                aircraft: {
                    A12345: { Latitude: 51.56, Track: 95, trail: [[ms + 500, 51.56, -0.3, 35100, 'roof']] },
                    D00001: lean(a.cessna, [[ms, 51.4, -0.1, 4500, 'roof']]),
                },
                removed: ['F00BAA'],
            },
        }));
        await page.waitForFunction(() => window.corvane.lastSeq === 42);
        assert.deepEqual(await picture(page), {
            keys: ['A12345', 'D00001'], markers: ['A12345', 'D00001'],
            trails: { A12345: [ms - 2000, ms - 1000, ms + 500], D00001: [ms] }, seq: 42, count: '2 aircraft',
        });
        const ual = await page.evaluate(() => {
            const r = window.corvane.aircraftData.get('A12345');
            return [r.Latitude, r.Longitude, r.Track, r.Callsign, window.corvane.aircraftMarkers.get('A12345').getLatLng().lat];
        });
        assert.deepEqual(ual, [51.56, -0.3, 95, 'UAL123', 51.56]);

        // Points older than two minutes before the message's time go.
        socket.send(JSON.stringify({ type: 'aircraft_update', seq: 43, timestamp: t + 120, data: { aircraft: {}, removed: [] } }));
        await page.waitForFunction(() => window.corvane.lastSeq === 43);
        assert.deepEqual((await picture(page)).trails, { A12345: [ms + 500], D00001: [ms] });

        // A fresh initial_data replaces everything, whatever its number.
        socket.send(JSON.stringify({ type: 'initial_data', seq: 90, timestamp: t + 120, data: { aircraft: { '3AB12F': lean(a.navy) }, sources, stats: {} } }));
        await page.waitForFunction(() => window.corvane.lastSeq === 90);
        assert.deepEqual((await picture(page)).keys, ['3AB12F']);
    });
});

test('a gap in the numbering makes the page reconnect for a fresh picture', async () => {
    await withPage(env, { mockSocket: true, allowErrors: [/WebSocket/] }, async ({ page, logs }) => {
        const [socket] = page.socketRoutes;
        const sources = scenarioSources();
        const a = scenarioAircraft(sources);
        const t = Math.floor(Date.now() / 1000);
        socket.send(JSON.stringify({ type: 'initial_data', seq: 1, timestamp: t, data: { aircraft: { A12345: lean(a.ual) }, sources, stats: {} } }));
        await page.waitForFunction(() => window.corvane.lastSeq === 1);
        // Message 2 lost: 3 may not be applied.
        socket.send(JSON.stringify({ type: 'aircraft_update', seq: 3, timestamp: t + 2, data: { aircraft: { A12345: { Latitude: 52.5 } }, removed: [] } }));
        await waitFor(() => page.socketRoutes.length === 2, { timeoutMs: 5000, what: 'a new connection' });
        assert.equal(await page.evaluate(() => window.corvane.aircraftData.get('A12345').Latitude), 51.55);
        assert.ok(logs.some((l) => l.startsWith('warning: Resynchronising the live picture')), logs.join('\n'));
        // An update before any initial_data on the new connection is no base either.
        assert.equal(await page.evaluate(() => window.corvane.lastSeq), null);
    });
});

// A corvane that names the subprotocol in its 101 answer has the lean stream.
async function serverHasLean(page) {
    return page.evaluate((protocol) => new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ws`, [protocol]);
        ws.onopen = () => { resolve(ws.protocol === protocol); ws.close(); };
        ws.onerror = () => resolve(false);
    }), LEAN);
}

test('live data: the lean stream when the server names it, the full form otherwise', async () => {
    await withPage(env, {}, async ({ page }) => {
        const hasLean = await serverHasLean(page);
        const state = await page.evaluate(() => [window.corvane.websocket.protocol, window.corvane.leanStream, window.corvane.aircraftData.size > 0]);
        assert.deepEqual(state, hasLean ? [LEAN, true, true] : ['', false, true]);
        // On the full form the page keeps no history arrays (it draws trails from them).
        const histories = await page.evaluate(() => [...window.corvane.aircraftData.values()].some((a) => 'position_history' in a));
        assert.equal(histories, false);
    });
});

test('live data: on the lean stream the page shows the aircraft, positions and counts of /api/aircraft', { skip: !REAL_MODE && 'needs corvane' }, async (t) => {
    await withPage(env, {}, async ({ page }) => {
        if (!(await serverHasLean(page))) {
            t.skip('this corvane does not name corvane.lean.v1 in its 101 answer (the lean stream is not built yet)');
            return;
        }
        await page.waitForFunction(() => window.corvane.leanStream && window.corvane.lastSeq !== null, null, { timeout: 15000 });
        // The REST answer is built a moment after the push the page last took:
        // the same aircraft and counts, positions within the motion of a second.
        const match = await waitFor(async () => {
            const rest = await (await fetch(`${env.backend.url}/api/aircraft`)).json();
            const shown = await page.evaluate(() => ({
                aircraft: Object.fromEntries([...window.corvane.aircraftData].map(([k, a]) => [k, [a.Latitude, a.Longitude, a.Altitude]])),
                header: document.getElementById('aircraft-count').textContent,
                symbols: window.corvane.aircraftMarkers.size,
            }));
            const keys = Object.keys(rest.aircraft).sort();
            if (JSON.stringify(keys) !== JSON.stringify(Object.keys(shown.aircraft).sort())) return false;
            const far = keys.filter((k) => {
                const [lat, lon, alt] = shown.aircraft[k];
                const r = rest.aircraft[k];
                const km = Math.hypot(lat - r.Latitude, (lon - r.Longitude) * Math.cos((lat * Math.PI) / 180)) * 111.32;
                return km > 1.5 || Math.abs(alt - r.Altitude) > 600;
            });
            return far.length === 0 && shown.header === `${rest.count} aircraft` && shown.symbols === rest.count && { count: rest.count };
        }, { timeoutMs: 30000, intervalMs: 200, what: 'the page and /api/aircraft to agree' });
        assert.ok(match.count > 0);
        // Trails came with the picture.
        assert.ok(await page.evaluate(() => [...window.corvane.trailPoints.values()].some((t) => t.length > 0)));
    });
});

test('live data: over a 2 Mbit/s link with 400 aircraft for 2 minutes, every update arrives and no reconnect', { skip: !REAL_MODE && 'needs corvane and feedsim' }, async (t) => {
    const busy = await startBackend({ aircraft: 400, seed: 11 });
    // The page and its stream pass a relay that carries at most 2 Mbit/s.
    const link = await startThrottle(new URL(busy.url).port, 2e6 / 8);
    try {
        await withPage({ ...env, backend: { ...busy, url: link.url } }, { waitForData: false, allowErrors: [/WebSocket/] }, async ({ page, logs }) => {
            if (!(await serverHasLean(page))) {
                t.skip('this corvane does not name corvane.lean.v1 in its 101 answer (the lean stream is not built yet)');
                return;
            }
            await page.waitForFunction(() => window.corvane && window.corvane.lastSeq !== null, null, { timeout: 60000 });
            // The hook and the first seq in one step, so that no message falls between them.
            const start = await page.evaluate(() => {
                window.seqs = [];
                const handle = window.corvane.handleWebSocketMessage.bind(window.corvane);
                window.corvane.handleWebSocketMessage = (m) => { window.seqs.push([m.type, m.seq]); handle(m); };
                return window.corvane.lastSeq;
            });
            const end = start + 120;
            await page.waitForFunction((last) => window.corvane.lastSeq >= last, end, { timeout: 180000, polling: 1000 });
            const seen = await page.evaluate(() => ({ seqs: window.seqs, resyncs: window.corvane.resyncs || 0 }));
            const updates = seen.seqs.filter(([, s]) => s <= end);
            assert.deepEqual(updates.map(([, s]) => s), Array.from({ length: end - start }, (_, i) => start + 1 + i), 'every message, in order');
            assert.ok(updates.every(([type]) => type === 'aircraft_update'), 'no fresh picture in between');
            assert.equal(seen.resyncs, 0);
            assert.equal(logs.filter((l) => l === 'log: WebSocket disconnected').length, 0, 'no reconnect');
            assert.ok(await page.evaluate(() => window.corvane.aircraftData.size) > 100);
        });
    } finally {
        await link.close();
        await busy.stop();
    }
});
