// Stand-in for corvane's web server: the page and static files, the REST
// routes and the WebSocket push, fed by the moving traffic model. It listens
// on 127.0.0.1 only and can be stopped and started again on the same port,
// which is how the reconnect tests see a server restart.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

import { ORIGIN, Traffic, coverageAnswer, heatmapAnswer, makeMessage, makeStats } from './traffic.mjs';

const CONTENT_TYPES = {
    '.html': 'text/html',
    '.css': 'text/css',
    '.js': 'application/javascript',
    '.json': 'application/json',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
    '.ico': 'image/x-icon',
};

// The page's libraries: corvane embeds them from npm; the stand-in serves the
// same pinned packages from the suite's node_modules.
const VENDOR_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../node_modules');

export class FixtureServer {
    constructor({ staticDir, port = 0, traffic = new Traffic() }) {
        this.staticDir = staticDir;
        this.port = port;
        this.traffic = traffic;
        this.current = traffic.snapshot();
        this.http = null;
        this.wss = null;
        this.timer = null;
    }

    get url() {
        return `http://127.0.0.1:${this.port}`;
    }

    async start() {
        this.http = http.createServer((req, res) => this.route(req, res));
        // The full form only: no subprotocol is chosen, as an older corvane answers.
        this.wss = new WebSocketServer({ noServer: true, handleProtocols: () => false });
        this.http.on('upgrade', (req, socket, head) => {
            if (new URL(req.url, 'http://x').pathname !== '/ws') {
                socket.destroy();
                return;
            }
            this.wss.handleUpgrade(req, socket, head, (ws) => {
                ws.on('message', () => {}); // messages from browsers are ignored
                ws.send(`${JSON.stringify(this.message('initial_data'))}\n`);
            });
        });
        await new Promise((resolve, reject) => {
            this.http.once('error', reject);
            this.http.listen(this.port, '127.0.0.1', resolve);
        });
        this.port = this.http.address().port;
        this.timer = setInterval(() => this.tick(), 1000);
    }

    // Ends every connection at once, as a process exit would.
    async stop() {
        clearInterval(this.timer);
        this.timer = null;
        if (this.wss) {
            for (const ws of this.wss.clients) ws.terminate();
            this.wss.close();
        }
        if (this.http) {
            this.http.closeAllConnections();
            await new Promise((resolve) => this.http.close(resolve));
        }
        this.http = null;
        this.wss = null;
    }

    async restart(downMs = 1000) {
        await this.stop();
        await new Promise((resolve) => setTimeout(resolve, downMs));
        await this.start();
    }

    tick() {
        this.traffic.step(1);
        this.current = this.traffic.snapshot();
        const text = JSON.stringify(this.message('aircraft_update'));
        for (const ws of this.wss.clients) if (ws.readyState === ws.OPEN) ws.send(text);
    }

    message(type) {
        return makeMessage(this.current, this.traffic.sourcesAt(), type);
    }

    json(res, value) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
        res.end(`${JSON.stringify(value)}\n`);
    }

    notFound(res, text = '404 page not found') {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
        res.end(`${text}\n`);
    }

    file(res, relative, contentType) {
        const root = relative.startsWith('vendor/') ? VENDOR_DIR : this.staticDir;
        const full = path.join(root, relative.startsWith('vendor/') ? relative.slice('vendor/'.length) : relative);
        if (!full.startsWith(root + path.sep)) return this.notFound(res);
        fs.readFile(full, (err, data) => {
            if (err) return this.notFound(res);
            const type = contentType ?? CONTENT_TYPES[path.extname(full)] ?? 'application/octet-stream';
            res.writeHead(200, { 'Content-Type': type });
            res.end(data);
        });
    }

    route(req, res) {
        const url = new URL(req.url, 'http://x');
        const p = decodeURIComponent(url.pathname);
        const positioned = () => this.current.filter((a) => a.Latitude !== 0 && a.Longitude !== 0);
        if (p === '/') return this.file(res, 'index.html', 'text/html');
        if (p === '/favicon.ico') return this.file(res, 'favicon.ico', 'image/x-icon');
        if (p.startsWith('/static/')) return this.file(res, p.slice('/static/'.length));
        if (p === '/api/origin') return this.json(res, ORIGIN);
        if (p === '/api/sources') return this.json(res, { count: this.traffic.sources.length, sources: this.traffic.sourcesAt() });
        if (p === '/api/stats') return this.json(res, makeStats(this.current, this.traffic.sourcesAt()));
        if (p === '/api/aircraft') {
            const aircraft = makeMessage(positioned(), []).data.aircraft;
            return this.json(res, { aircraft, count: Object.keys(aircraft).length, timestamp: Math.floor(Date.now() / 1000) });
        }
        let m = p.match(/^\/api\/coverage\/([^/]+)$/);
        if (m) return this.json(res, coverageAnswer(this.current, m[1]));
        m = p.match(/^\/api\/heatmap\/([^/]+)$/);
        if (m) return this.json(res, heatmapAnswer(this.current, m[1]));
        return this.notFound(res);
    }
}
