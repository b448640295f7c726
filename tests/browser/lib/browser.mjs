// Headless Chromium for the suite: the browser libraries that the page loads
// from public CDNs are answered from node_modules, map tiles with a small dark
// PNG, and every other outside request is refused and reported, so the tests
// need no network.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { darkTile } from './png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MODULES = path.resolve(here, '../node_modules');
export const SCREENSHOT_DIR = path.resolve(here, '../screenshots');

// URL prefix on the CDN -> directory of the npm package that holds the same files.
const CDN_FILES = [
    ['https://unpkg.com/leaflet@1.9.4/', path.join(MODULES, 'leaflet')],
    ['https://cdn.jsdelivr.net/npm/chart.js@4.4.0/', path.join(MODULES, 'chart.js')],
    ['https://unpkg.com/three@0.158.0/', path.join(MODULES, 'three')],
];
const TILE_HOST = /^https:\/\/[a-d]\.basemaps\.cartocdn\.com\/dark_all\/\d+\/\d+\/\d+(@2x)?\.png$/;
const TYPES = { '.js': 'application/javascript', '.css': 'text/css', '.png': 'image/png', '.map': 'application/json' };
const TILE = darkTile();

function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const name of ['chromium', 'chromium-browser']) {
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
        } catch {
            // try the next name
        }
    }
    throw new Error('chromium not found on PATH (set CHROMIUM to its path)');
}

export async function launchBrowser() {
    return chromium.launch({
        executablePath: findChromium(),
        headless: true,
        args: [
            '--headless',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--use-angle=swiftshader',
            '--enable-unsafe-swiftshader',
        ],
    });
}

function isLocal(url) {
    return /^(https?|wss?):\/\/(127\.0\.0\.1|localhost)(:\d+)?\//.test(url) || url.startsWith('data:') || url.startsWith('blob:');
}

// A browser context whose outside requests are answered locally.
// `refused` collects every outside URL that nothing here could answer.
export async function newContext(browser, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    const refused = [];
    await context.route((url) => !isLocal(url.href), async (route) => {
        const url = route.request().url();
        if (TILE_HOST.test(url)) {
            await route.fulfill({ status: 200, contentType: 'image/png', body: TILE, headers: { 'Access-Control-Allow-Origin': '*' } });
            return;
        }
        for (const [prefix, dir] of CDN_FILES) {
            if (!url.startsWith(prefix)) continue;
            const file = path.join(dir, new URL(url).pathname.slice(new URL(prefix).pathname.length));
            if (file.startsWith(dir + path.sep) && fs.existsSync(file)) {
                await route.fulfill({
                    status: 200,
                    contentType: TYPES[path.extname(file)] ?? 'application/octet-stream',
                    body: fs.readFileSync(file),
                    headers: { 'Access-Control-Allow-Origin': '*' },
                });
                return;
            }
        }
        refused.push(url);
        await route.abort('blockedbyclient');
    });
    context.refused = refused;
    return context;
}

// Opens the page at url. With mockSocket the page's WebSocket is answered
// inside the browser and stays silent: the test feeds the data itself.
// With early it returns as soon as the document has arrived.
// Returns { page, errors, logs, dialogs }.
export async function openPage(context, url, { mockSocket = false, waitForData = !mockSocket, early = false } = {}) {
    const page = await context.newPage();
    const errors = [];
    const logs = [];
    const dialogs = [];
    page.on('console', (msg) => {
        logs.push(`${msg.type()}: ${msg.text()}`);
        if (msg.type() === 'error') errors.push(msg.text());
    });
    page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
    page.on('dialog', async (dialog) => {
        dialogs.push(dialog.message());
        await dialog.dismiss();
    });
    if (mockSocket) {
        page.socketRoutes = [];
        await page.routeWebSocket(/\/ws$/, (ws) => {
            page.socketRoutes.push(ws);
        });
    }
    if (early) {
        // Only the document: the caller looks at the page before the script runs.
        await page.goto(url, { waitUntil: 'commit' });
        await page.waitForSelector('#connection-status', { state: 'attached' });
        return { page, errors, logs, dialogs };
    }
    await page.goto(url);
    await page.waitForFunction(() => window.corvane && window.corvane.map && window.corvane.charts.aircraft);
    if (waitForData) {
        try {
            await page.waitForFunction(() => window.corvane.aircraftData.size > 0, null, { timeout: 30000 });
        } catch (error) {
            const badge = await page.textContent('#connection-status').catch(() => '?');
            throw new Error(`no aircraft arrived over /ws within 30 s (badge "${badge}"; console: ${logs.slice(-5).join(' | ')})`);
        }
    }
    return { page, errors, logs, dialogs };
}

// Hands a push message to the page as if it had come over the WebSocket.
export async function deliver(page, message) {
    await page.evaluate((text) => window.corvane.handleWebSocketMessage(JSON.parse(text)), JSON.stringify(message));
}

export async function screenshot(page, name) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
}
