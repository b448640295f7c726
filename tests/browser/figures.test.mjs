// The page's figures against corvane fed by feedsim with 400 aircraft:
// main-thread work in the map view with labels and trails on, in the 3D
// view under software WebGL, and the time to the first picture after a
// load. Printed, not asserted: they depend on the machine.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { REAL_MODE, waitFor } from './lib/backend.mjs';
import { useSuite, withPage } from './lib/harness.mjs';

const AIRCRAFT = 400;
const SECONDS = 15;
const env = useSuite({ aircraft: AIRCRAFT, seed: 23 });

function print(t, line) {
    t.diagnostic(line);
    console.log(line);
}

// Main-thread busy time (CDP's TaskDuration) per second of wall time, and
// the messages the page took in meanwhile.
async function mainThreadWork(page, cdp, seconds) {
    const read = async () => {
        const { metrics } = await cdp.send('Performance.getMetrics');
        return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    const count = () => page.evaluate(() => window.handledMessages);
    const m0 = await read();
    const n0 = await count();
    const t0 = Date.now();
    await page.waitForFunction((until) => Date.now() >= until, t0 + seconds * 1000, { timeout: (seconds + 30) * 1000, polling: 500 });
    const m1 = await read();
    const n1 = await count();
    const wall = (Date.now() - t0) / 1000;
    return { busy: (m1.TaskDuration - m0.TaskDuration) / wall, messages: n1 - n0, wall };
}

test(`figures with ${AIRCRAFT} aircraft`, { skip: !REAL_MODE && 'needs corvane and feedsim' }, async (t) => {
    await waitFor(async () => (await (await fetch(`${env.backend.url}/api/aircraft`)).json()).count >= AIRCRAFT * 0.8,
        { timeoutMs: 60000, intervalMs: 500, what: `${AIRCRAFT * 0.8} aircraft tracked` });
    await withPage(env, {
        waitForData: false,
        allowErrors: [/WebSocket/],
        beforeOpen: (context) => context.addInitScript(() => {
            // When the first aircraft symbol is on the map, whichever page this is.
            window.handledMessages = 0;
            const watch = () => {
                const c = window.corvane;
                if (c && !c.countingMessages && c.handleWebSocketMessage) {
                    c.countingMessages = true;
                    const handle = c.handleWebSocketMessage.bind(c);
                    c.handleWebSocketMessage = (m) => { window.handledMessages++; return handle(m); };
                }
                if (c && c.aircraftMarkers && c.aircraftMarkers.size > 0 && !window.firstPicture) {
                    window.firstPicture = performance.now();
                }
                requestAnimationFrame(watch);
            };
            requestAnimationFrame(watch);
        }),
    }, async ({ page, context }) => {
        await page.waitForFunction(() => window.firstPicture > 0, null, { timeout: 60000 });
        const first = await page.evaluate(() => window.firstPicture / 1000);
        const shown = await page.evaluate(() => window.corvane.aircraftMarkers.size);
        assert.ok(shown > 0);

        const cdp = await context.newCDPSession(page);
        await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
        // Map view with labels (on by default where the page has them) and trails.
        await page.evaluate(() => {
            const c = window.corvane;
            if (c.showLabels === false && typeof c.toggleLabels === 'function') c.toggleLabels();
            if (!c.showTrails) document.getElementById('toggle-trails').click();
        });
        const map = await mainThreadWork(page, cdp, SECONDS);
        await page.click('#radar3d-view-btn');
        const radar = await mainThreadWork(page, cdp, SECONDS);
        const lean = await page.evaluate(() => Boolean(window.corvane.leanStream));

        print(t, `page figures, ${shown} aircraft on the map, ${lean ? 'lean stream' : 'full form'}:`);
        print(t, `  first picture after load        ${first.toFixed(2)} s`);
        print(t, `  map view, labels and trails     ${map.busy.toFixed(3)} s of main-thread work per s, ${map.messages} messages in ${map.wall.toFixed(1)} s`);
        print(t, `  3D view (software WebGL)        ${radar.busy.toFixed(3)} s of main-thread work per s, ${radar.messages} messages in ${radar.wall.toFixed(1)} s`);
    });
});
