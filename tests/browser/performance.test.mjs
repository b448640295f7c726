// How long the page takes to take in one push of 500 aircraft, without the
// JSON parse, in each view. The figures are printed, not asserted: they
// depend on the machine.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useSuite, withPage } from './lib/harness.mjs';
import { Traffic, makeMessage } from './lib/traffic.mjs';

const env = useSuite();
const AIRCRAFT = 500;
const ROUNDS = 20;

// 500 aircraft with short histories, as a busy server would push them.
function busyMessage() {
    const traffic = new Traffic({ count: AIRCRAFT, seed: 99 });
    const list = traffic.snapshot();
    for (const a of list) {
        a.position_history = Array.from({ length: 20 }, (_, i) => ({ time: a.last_update, lat: a.Latitude - i * 1e-3, lon: a.Longitude, source: 'heathrow' }));
        a.signal_history = Array.from({ length: 20 }, () => ({ time: a.last_update, signal: -20, source: 'heathrow' }));
    }
    return makeMessage(list, traffic.sourcesAt());
}

test(`handling a push of ${AIRCRAFT} aircraft`, async (t) => {
    await withPage(env, { mockSocket: true }, async ({ page }) => {
        await page.waitForFunction(() => window.corvane.radar3d !== null);
        const text = JSON.stringify(busyMessage());
        const figures = await page.evaluate(async ({ text, rounds }) => {
            const c = window.corvane;
            const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
            let step = 0;
            // One push: parse (not timed), move every aircraft a little, hand it over.
            const push = () => {
                const message = JSON.parse(text);
                step++;
                for (const a of Object.values(message.data.aircraft)) {
                    a.Latitude += step * 1e-3;
                    a.Track = (a.Track + step) % 360;
                }
                for (const s of message.data.sources) s.messages += step * 1000;
                const start = performance.now();
                c.handleWebSocketMessage(message);
                const handled = performance.now();
                void document.body.offsetHeight; // style and layout of what changed
                return [handled - start, performance.now() - start];
            };
            const summary = (samples) => {
                const sorted = [...samples].sort((a, b) => a - b);
                const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
                return { median: pick(0.5), p95: pick(0.95), max: sorted[sorted.length - 1] };
            };
            const run = async (label, setup) => {
                await setup();
                await nextFrame();
                const handle = [];
                const layout = [];
                for (let i = 0; i < rounds; i++) {
                    const [h, l] = push();
                    handle.push(h);
                    layout.push(l);
                    await nextFrame();
                }
                return { label, handle: summary(handle), withLayout: summary(layout) };
            };
            const click = (id) => async () => document.getElementById(id).click();
            const first = push();
            await nextFrame();
            const results = [{ label: 'first push (creates every symbol)', handle: { median: first[0], p95: first[0], max: first[0] }, withLayout: { median: first[1], p95: first[1], max: first[1] } }];
            results.push(await run('map view', async () => {}));
            results.push(await run('map view, trails and range on', async () => {
                document.getElementById('toggle-trails').click();
                document.getElementById('toggle-range').click();
            }));
            results.push(await run('table view', click('table-view-btn')));
            results.push(await run('statistics view', click('stats-view-btn')));
            results.push(await run('3D radar view', click('radar3d-view-btn')));
            return {
                results,
                counts: [c.aircraftMarkers.size, document.querySelectorAll('#aircraft-tbody tr').length, c.radar3d.aircraftMeshes.size],
            };
        }, { text, rounds: ROUNDS });

        assert.deepEqual(figures.counts, [AIRCRAFT, AIRCRAFT, AIRCRAFT]);
        const ms = (v) => `${v.toFixed(1)} ms`;
        const lines = [`one push of ${AIRCRAFT} aircraft, ${ROUNDS} pushes per view (median / p95 / max):`];
        for (const r of figures.results) {
            lines.push(`  ${r.label.padEnd(34)} handler ${ms(r.handle.median)} / ${ms(r.handle.p95)} / ${ms(r.handle.max)}` +
                `   with layout ${ms(r.withLayout.median)} / ${ms(r.withLayout.p95)} / ${ms(r.withLayout.max)}`);
        }
        for (const line of lines) {
            t.diagnostic(line);
            console.log(line);
        }
    });
});
