// The server under test: the real corvane fed by feedsim when CORVANE_BIN and
// FEEDSIM_BIN name the binaries, otherwise the stand-in server of this suite.
// Both listen on 127.0.0.1 ports picked at start and can be restarted.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FixtureServer } from './fixture-server.mjs';
import { TRAFFIC_SOURCES } from './traffic.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const STATIC_DIR = path.resolve(here, '../../../assets/static');

export const REAL_MODE = Boolean(process.env.CORVANE_BIN && process.env.FEEDSIM_BIN);

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn until it returns a truthy value; gives up after timeoutMs.
export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 100, what = 'condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
        try {
            last = await fn();
            if (last) return last;
        } catch (error) {
            last = error;
        }
        await sleep(intervalMs);
    }
    throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
}

async function getJson(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: status ${response.status}`);
    return response.json();
}

class Process {
    constructor(name, bin, args, cwd) {
        this.name = name;
        this.output = '';
        this.child = spawn(bin, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
        this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
        const keep = (chunk) => {
            this.output = (this.output + chunk.toString()).slice(-20000);
        };
        this.child.stdout.on('data', keep);
        this.child.stderr.on('data', keep);
    }

    ended() {
        return this.child.exitCode !== null || this.child.signalCode !== null;
    }

    async stop() {
        if (this.ended()) return;
        this.child.kill('SIGTERM');
        const done = await Promise.race([this.exited, sleep(15000).then(() => null)]);
        if (!done) {
            this.child.kill('SIGKILL');
            await this.exited;
        }
    }
}

// Polls fn like waitFor, but gives up at once when one of the processes has
// ended, and says what it printed.
async function whileRunning(processes, fn, { timeoutMs, intervalMs = 100, what }) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
        const gone = processes.find((p) => p.ended());
        if (gone) throw new Error(`${gone.name} ended while waiting for ${what}: ${gone.output}`);
        try {
            if (await fn()) return;
        } catch (error) {
            last = error;
        }
        await sleep(intervalMs);
    }
    throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last}): ` +
        processes.map((p) => `${p.name}: ${p.output}`).join('; '));
}

class RealBackend {
    constructor({ seed = 42, aircraft = 40, config = null } = {}) {
        this.seed = seed;
        this.config = config;
        this.aircraft = aircraft;
        this.mode = 'real';
        this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-'));
        // A configuration file the default search finds in the working directory.
        if (this.config) fs.writeFileSync(path.join(this.dir, 'config.json'), JSON.stringify(this.config));
    }

    async start() {
        // A port picked here is free until a program binds it; another process
        // may take it first. A program that exits at once is started again on
        // fresh ports.
        for (let attempt = 1; ; attempt++) {
            this.port = await freePort();
            this.feedPorts = [await freePort(), await freePort()];
            const sites = TRAFFIC_SOURCES.slice(0, 2);
            this.feedsim = new Process('feedsim', process.env.FEEDSIM_BIN, [
                '-aircraft', String(this.aircraft),
                '-seed', String(this.seed),
                '-origin', '51.47,-0.46',
                '-radius', '120',
                '-listen', this.feedPorts.map((p) => `127.0.0.1:${p}`).join(','),
                '-receivers', sites.map((s) => `${s.latitude},${s.longitude}`).join(';'),
            ], this.dir);
            this.sourcesArg = sites.map((s, i) =>
                `${s.id}:${s.name}:127.0.0.1:${this.feedPorts[i]}:${s.latitude}:${s.longitude}`).join(',');
            try {
                await this.startCorvane();
                await whileRunning([this.feedsim, this.corvane],
                    async () => (await getJson(`${this.url}/api/aircraft`)).count > 0,
                    { timeoutMs: 60000, intervalMs: 500, what: 'corvane to track aircraft' });
                return;
            } catch (error) {
                const ended = this.feedsim.ended() || this.corvane.ended();
                await this.corvane.stop();
                await this.feedsim.stop();
                if (!ended || attempt >= 3) throw error;
            }
        }
    }

    get url() {
        return `http://127.0.0.1:${this.port}`;
    }

    async startCorvane() {
        // Run in an empty directory so that no stray config.json is picked up.
        this.corvane = new Process('corvane', process.env.CORVANE_BIN,
            ['-server', `:${this.port}`, '-sources', this.sourcesArg], this.dir);
        await whileRunning([this.corvane], async () => (await getJson(`${this.url}/api/sources`)).count >= 0,
            { timeoutMs: 20000, what: `corvane on port ${this.port}` });
    }

    async restart(downMs = 1000) {
        await this.corvane.stop();
        await sleep(downMs);
        await this.startCorvane();
    }

    async stop() {
        if (this.corvane) await this.corvane.stop();
        if (this.feedsim) await this.feedsim.stop();
        fs.rmSync(this.dir, { recursive: true, force: true });
    }
}

class FixtureBackend {
    constructor() {
        this.mode = 'fixture';
        this.server = new FixtureServer({ staticDir: STATIC_DIR });
    }

    get url() {
        return this.server.url;
    }

    async start() {
        await this.server.start();
    }

    async restart(downMs = 1000) {
        await this.server.restart(downMs);
    }

    async stop() {
        await this.server.stop();
    }
}

// options: { seed, aircraft } of the simulated sky (real mode).
export async function startBackend(options = {}) {
    const backend = REAL_MODE ? new RealBackend(options) : new FixtureBackend();
    try {
        await backend.start();
    } catch (error) {
        await backend.stop().catch(() => {});
        throw error;
    }
    return backend;
}
