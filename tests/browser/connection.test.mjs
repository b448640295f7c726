// The WebSocket: connection badge through a server restart, and how pushed
// messages are taken in.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from './lib/backend.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioMessage } from './lib/scenario.mjs';

const env = useSuite();

const badge = (page) => page.evaluate(() => {
    const el = document.getElementById('connection-status');
    return [el.className, el.textContent];
});

test('badge: Connecting..., Connected, Disconnected on a restart, then Connected again', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await withPage(env, {
        early: true,
        // Hold the script back to see the page as it loads.
        beforeOpen: (context) => context.route(/\/static\/js\/app\.js$/, async (route) => {
            await held;
            await route.continue();
        }),
        // A refused reconnect shows as network errors in the console.
        allowErrors: [/WebSocket/, /ERR_CONNECTION_REFUSED/],
    }, async ({ page, logs }) => {
        assert.deepEqual(await badge(page), ['connection-status disconnected', 'Connecting...']);
        release();
        await page.waitForFunction(() => window.corvane && window.corvane.aircraftData.size > 0, null, { timeout: 30000 });
        assert.deepEqual(await badge(page), ['connection-status connected', 'Connected']);

        // Record every change of the badge with its time.
        await page.evaluate(() => {
            const el = document.getElementById('connection-status');
            window.badgeHistory = [];
            new MutationObserver(() => window.badgeHistory.push([Date.now(), el.className, el.textContent]))
                .observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
        });
        const before = await page.evaluate(() => window.corvane.lastUpdateTime.getTime());
        const downAt = Date.now();
        // Down for longer than one retry interval: one attempt fails in between.
        await env.backend.restart(6000);
        const upAt = Date.now();
        await page.waitForFunction(() => document.getElementById('connection-status').textContent === 'Connected',
            null, { timeout: 15000 });
        const connectedAt = Date.now();
        await page.waitForFunction((t) => window.corvane.lastUpdateTime.getTime() > t && window.corvane.aircraftData.size > 0,
            before, { timeout: 15000 });

        const history = await page.evaluate(() => window.badgeHistory.map(([, c, t]) => `${c}|${t}`));
        assert.ok(history.includes('connection-status disconnected|Disconnected'), history.join('\n'));
        assert.equal(history[history.length - 1], 'connection-status connected|Connected');
        const closes = logs.filter((l) => l === 'log: WebSocket disconnected').length;
        assert.ok(closes >= 2, `a retry while the server was down (closes: ${closes})`);
        // Retries come every 5 s, so the page is back within about 5 s of the server.
        const lag = connectedAt - upAt;
        assert.ok(lag < 9000, `reconnected ${lag} ms after the server came back (down for ${upAt - downAt} ms)`);
    });
});

test('live data: header counts match the pushed picture', async () => {
    await withPage(env, {}, async ({ page }) => {
        const state = await page.evaluate(() => ({
            aircraft: document.getElementById('aircraft-count').textContent,
            sources: document.getElementById('sources-count').textContent,
            expected: [`${window.corvane.aircraftData.size} aircraft`, `${window.corvane.sourcesData.size} sources`],
        }));
        assert.deepEqual([state.aircraft, state.sources], state.expected);
        assert.deepEqual(await badge(page), ['connection-status connected', 'Connected']);
    });
});

test('pushed messages: both types update, others and bad JSON are dropped with a console line', async () => {
    await withPage(env, { mockSocket: true, allowErrors: [/Failed to parse WebSocket message:/] }, async ({ page, logs, errors }) => {
        const [socket] = page.socketRoutes;
        assert.ok(socket, 'the page opened its WebSocket');
        assert.deepEqual(await badge(page), ['connection-status connected', 'Connected']);

        socket.send(`${JSON.stringify(scenarioMessage({ type: 'initial_data' }))}\n`);
        await page.waitForFunction(() => window.corvane.aircraftData.size === 6);

        const one = scenarioMessage();
        one.data.aircraft = { A12345: one.data.aircraft.A12345 };
        socket.send(JSON.stringify(one));
        await page.waitForFunction(() => window.corvane.aircraftData.size === 1);

        socket.send('{not json');
        socket.send(JSON.stringify({ type: 'hello', data: {} }));
        await waitFor(() => logs.some((l) => l.startsWith('warning: Unknown message type: hello')), { what: 'the unknown-type line' });
        assert.ok(errors.some((e) => e.startsWith('Failed to parse WebSocket message:')), errors.join('\n'));
        assert.equal(await page.evaluate(() => window.corvane.aircraftData.size), 1);
    });
});
