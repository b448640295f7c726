// Shared set-up of the test files: one server and one browser per file, a
// fresh browser context per test, and a check that the page logged no error.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

import { startBackend } from './backend.mjs';
import { launchBrowser, newContext, openPage } from './browser.mjs';

export function useSuite(options = {}) {
    const env = {};
    before(async () => {
        env.backend = await startBackend(options);
        env.browser = await launchBrowser();
    });
    after(async () => {
        if (env.browser) await env.browser.close();
        if (env.backend) await env.backend.stop();
    });
    return env;
}

// The page offers the lean stream first; a corvane without it refuses that
// handshake and Chromium says so in the console before the page falls back.
export const LEAN_REFUSED = /Sent non-empty 'Sec-WebSocket-Protocol' header but no response was received/;

// Runs fn({ page, errors, logs, dialogs, context }) on a new page of the app.
// Errors whose text matches one of allowErrors are expected by the test.
export async function withPage(env, options, fn) {
    const { viewport, allowErrors = [], beforeOpen, ...openOptions } = options;
    const context = await newContext(env.browser, viewport ? { viewport } : {});
    try {
        if (beforeOpen) await beforeOpen(context);
        const session = await openPage(context, env.backend.url, openOptions);
        session.context = context;
        await fn(session);
        const unexpected = session.errors.filter((e) => !LEAN_REFUSED.test(e) && !allowErrors.some((re) => re.test(e)));
        assert.deepEqual(unexpected, [], 'errors in the browser console');
        assert.deepEqual(context.refused, [], 'outside requests that the tests do not answer');
    } finally {
        await context.close();
    }
}
