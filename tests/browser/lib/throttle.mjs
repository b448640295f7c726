// A TCP relay on 127.0.0.1 that carries the server's bytes to the browser at
// most at a given rate: a slow link as the network sees it, compressed
// frames counted as sent (the browser's own throttling counts WebSocket
// messages after inflating them).
import net from 'node:net';

export async function startThrottle(targetPort, bytesPerSecond) {
    const TICK_MS = 10;
    const sockets = new Set();
    const server = net.createServer((client) => {
        const upstream = net.connect(targetPort, '127.0.0.1');
        sockets.add(client);
        sockets.add(upstream);
        const queue = [];
        let queued = 0;
        const timer = setInterval(() => {
            let budget = (bytesPerSecond * TICK_MS) / 1000;
            while (budget > 0 && queue.length > 0) {
                const chunk = queue[0];
                if (chunk.length <= budget) {
                    queue.shift();
                    client.write(chunk);
                    budget -= chunk.length;
                    queued -= chunk.length;
                } else {
                    const n = Math.floor(budget);
                    client.write(chunk.subarray(0, n));
                    queue[0] = chunk.subarray(n);
                    queued -= n;
                    budget = 0;
                }
            }
            // Back-pressure: the server sees a slow reader, as over a real link.
            if (queued < bytesPerSecond) upstream.resume();
        }, TICK_MS);
        upstream.on('data', (chunk) => {
            queue.push(chunk);
            queued += chunk.length;
            if (queued >= bytesPerSecond) upstream.pause();
        });
        client.on('data', (chunk) => upstream.write(chunk));
        const end = () => {
            clearInterval(timer);
            client.destroy();
            upstream.destroy();
            sockets.delete(client);
            sockets.delete(upstream);
        };
        for (const s of [client, upstream]) {
            s.on('close', end);
            s.on('error', end);
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}`,
        async close() {
            for (const s of sockets) s.destroy();
            await new Promise((resolve) => server.close(resolve));
        },
    };
}
