// 3D radar: one cone per positioned aircraft, placed in kilometres around the
// reference point, and the three view controls. WebGL runs on SwiftShader.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deliver } from './lib/browser.mjs';
import { useSuite, withPage } from './lib/harness.mjs';
import { scenarioAircraft, scenarioMessage, scenarioSources } from './lib/scenario.mjs';
import { makeAircraft } from './lib/traffic.mjs';
import { pageModule } from './lib/page-code.mjs';

const { EMERGENCY_COLOR, altitudeColor } = await pageModule('format.js');

const env = useSuite();
const controlled = { mockSocket: true };

// The scene is built after the three.js modules have loaded.
const ready = (page) => page.waitForFunction(() => window.corvane.radar3d !== null);

const scene = (page) => page.evaluate(() => {
    const r = window.corvane.radar3d;
    const meshes = {};
    const g = r.coneGeometry;
    g.computeBoundingBox();
    for (const [icao, m] of r.aircraftMeshes) {
        // Where the tip points once the cone is turned.
        const tip = new r.THREE.Vector3(0, 0, -1).applyEuler(m.rotation);
        meshes[icao] = {
            x: m.position.x, y: m.position.y, z: m.position.z, turn: m.rotation.y,
            tip: [tip.x, tip.y, tip.z].map((v) => Math.round(v * 1e6) / 1e6 + 0),
            inScene: r.instances.parent === r.scene, sides: g.parameters.radialSegments,
            radius: g.parameters.radius, height: g.parameters.height, tipZ: g.boundingBox.min.z,
            colour: m.userData.color,
        };
    }
    const canvas = r.renderer.domElement;
    const box = document.getElementById('radar3d-container');
    return {
        meshes,
        coneCount: r.instances.count,
        origin: r.origin,
        canvas: [canvas.clientWidth, canvas.clientHeight],
        container: [box.clientWidth, box.clientHeight],
        calls: r.renderer.info.render.calls,
    };
});

test('the scene is built at start-up with WebGL', async () => {
    await withPage(env, controlled, async ({ page, logs }) => {
        await ready(page);
        assert.ok(logs.includes('log: 3D Radar initialized successfully'), logs.join('\n'));
        const setup = await page.evaluate(() => {
            const r = window.corvane.radar3d;
            return {
                fov: r.camera.fov, near: r.camera.near, far: r.camera.far,
                camera: r.camera.position.toArray(),
                damping: [r.controls.enableDamping, r.controls.dampingFactor],
                ground: [r.ground.geometry.parameters.width, r.ground.material.color.getHexString(), r.ground.material.opacity, r.ground.rotation.x],
                webgl: r.renderer.getContext() instanceof WebGLRenderingContext || r.renderer.getContext() instanceof WebGL2RenderingContext,
            };
        });
        assert.ok(setup.camera.every((v, i) => Math.abs(v - [0, 50, 50][i]) < 1e-9), `camera at ${setup.camera}`);
        assert.deepEqual([setup.fov, setup.near, setup.far], [75, 0.1, 1000]);
        assert.deepEqual(setup.damping, [true, 0.05]);
        assert.deepEqual(setup.ground, [200, '2a4d3a', 0.5, -Math.PI / 2]);
        assert.ok(setup.webgl);
    });
});

test('one cone per positioned aircraft, around the origin, pointing along its track', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await ready(page);
        // The scene is centred on the server's origin, wherever that is.
        const origin = await page.evaluate(async () => (await fetch('/api/origin')).json());
        assert.deepEqual(await page.evaluate(() => window.corvane.radar3d.origin), { latitude: origin.latitude, longitude: origin.longitude });
        const sources = scenarioSources();
        const north = makeAircraft({
            icao: '400111', callsign: 'NORTH', lat: origin.latitude + 111 / 111.32, lon: origin.longitude, altitude: 10000, track: 90,
            heard: { roof: { signal: -10 } },
        }, sources);
        const all = [...Object.values(scenarioAircraft(sources)), north];
        await deliver(page, scenarioMessage({ aircraft: all, sources }));
        // Not shown yet: the meshes catch up when the view is entered.
        assert.equal(await page.evaluate(() => window.corvane.radar3d.aircraftMeshes.size), 0);
        await page.click('#radar3d-view-btn');
        await page.waitForFunction(() => window.corvane.radar3d.renderer.info.render.calls > 0);
        let state = await scene(page);
        assert.equal(Object.keys(state.meshes).length, 7);
        assert.equal(state.coneCount, 7);
        assert.deepEqual(state.canvas, state.container);
        assert.ok(state.container[0] > 0 && state.container[1] > 0);

        const n = state.meshes['400111'];
        assert.ok(Math.abs(n.x) < 1e-9, `x ${n.x}`);
        assert.ok(Math.abs(n.y - 3.048) < 1e-9, `y ${n.y}`);
        assert.ok(Math.abs(n.z + 111) < 1e-9, `z ${n.z}`);
        assert.ok(Math.abs(n.turn + Math.PI / 2) < 1e-12);
        // The tip lies along -z (north) before the turn; at track 90 it points east.
        assert.deepEqual(n.tip, [1, 0, 0]);
        assert.deepEqual([n.radius, n.height, n.sides, n.tipZ, n.inScene], [0.5, 2, 6, -1, true]);
        assert.equal(n.colour, altitudeColor(10000));
        assert.equal(state.meshes['4CA2D6'].colour, EMERGENCY_COLOR);

        // While the view is shown, each message moves the cones; leavers go.
        north.Latitude = origin.latitude;
        north.Longitude = origin.longitude + 10 / (111.32 * Math.cos(origin.latitude * Math.PI / 180));
        const rest = all.filter((a) => a.ICAO24 !== 'A12345');
        await deliver(page, scenarioMessage({ aircraft: rest, sources }));
        state = await scene(page);
        assert.equal(state.meshes.A12345, undefined);
        assert.equal(Object.keys(state.meshes).length, 6);
        assert.equal(state.coneCount, 6);
        assert.ok(Math.abs(state.meshes['400111'].x - 10) < 1e-6 && Math.abs(state.meshes['400111'].z) < 1e-9);

        // From the start position, an aircraft 1000 km out lies past the far plane.
        await page.locator('#radar3d-range').fill('500');
        const far = makeAircraft({ icao: '400999', lat: origin.latitude + 5000 / 111.32, lon: origin.longitude, altitude: 30000, heard: { roof: { signal: -30 } } }, sources);
        const near = makeAircraft({ icao: '400998', lat: origin.latitude + 250 / 111.32, lon: origin.longitude, altitude: 30000, heard: { roof: { signal: -30 } } }, sources);
        await deliver(page, scenarioMessage({ aircraft: [far, near], sources }));
        const visible = await page.evaluate(() => {
            const r = window.corvane.radar3d;
            r.camera.updateMatrixWorld();
            const frustum = new r.THREE.Frustum().setFromProjectionMatrix(
                new r.THREE.Matrix4().multiplyMatrices(r.camera.projectionMatrix, r.camera.matrixWorldInverse));
            return Object.fromEntries([...r.aircraftMeshes].map(([k, m]) => [k, frustum.containsPoint(m.position)]));
        });
        assert.deepEqual(visible, { 400999: false, 400998: true });
    });
});

test('3D controls: reset view, auto rotate and range', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await ready(page);
        await deliver(page, scenarioMessage());
        await page.click('#radar3d-view-btn');

        assert.equal(await page.textContent('#radar3d-auto-rotate'), 'Auto Rotate');
        await page.click('#radar3d-auto-rotate');
        assert.equal(await page.textContent('#radar3d-auto-rotate'), 'Stop Rotation');
        assert.equal(await page.evaluate(() => window.corvane.radar3d.controls.autoRotate), true);
        await page.waitForFunction(() => Math.abs(window.corvane.radar3d.camera.position.x) > 0.5);
        await page.click('#radar3d-auto-rotate');
        assert.equal(await page.textContent('#radar3d-auto-rotate'), 'Auto Rotate');
        assert.equal(await page.evaluate(() => window.corvane.radar3d.controls.autoRotate), false);

        // Drag to orbit and pan away, then reset.
        const box = await page.locator('#radar3d-container canvas').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2 + 200, box.y + box.height / 2 + 60, { steps: 10 });
        await page.mouse.up();
        await page.evaluate(() => window.corvane.radar3d.controls.target.set(20, 0, -10));
        await page.waitForFunction(() => window.corvane.radar3d.camera.position.distanceTo({ x: 0, y: 50, z: 50 }) > 1);
        await page.click('#radar3d-reset');
        // Give the damping a few frames to show any motion left over.
        await page.evaluate(() => new Promise((resolve) => {
            let frames = 10;
            const tick = () => (--frames > 0 ? requestAnimationFrame(tick) : resolve());
            requestAnimationFrame(tick);
        }));
        const reset = await page.evaluate(() => ({
            position: window.corvane.radar3d.camera.position.toArray(),
            target: window.corvane.radar3d.controls.target.toArray(),
        }));
        assert.ok(reset.position.every((v, i) => Math.abs(v - [0, 50, 50][i]) < 1e-6), JSON.stringify(reset));
        assert.deepEqual(reset.target, [0, 0, 0]);

        // The slider scales the scene: the ground's edge (100 units out) stands for the range.
        assert.equal(await page.textContent('#radar3d-range-value'), '100');
        const origin = await page.evaluate(() => window.corvane.radar3d.origin);
        const sources = scenarioSources();
        const out = makeAircraft({ icao: '400222', lat: origin.latitude + 50 / 111.32, lon: origin.longitude, altitude: 10000, heard: { roof: { signal: -10 } } }, sources);
        await deliver(page, scenarioMessage({ aircraft: [out], sources }));
        const z = () => page.evaluate(() => window.corvane.radar3d.aircraftMeshes.get('400222').position.z);
        assert.ok(Math.abs((await z()) + 50) < 1e-6);
        await page.locator('#radar3d-range').fill('250');
        assert.equal(await page.textContent('#radar3d-range-value'), '250');
        assert.ok(Math.abs((await z()) + 20) < 1e-6, `z ${await z()}`);
        const ground = await page.evaluate(() => {
            const r = window.corvane.radar3d;
            const g = new r.THREE.Box3().setFromObject(r.ground);
            return [g.max.x - g.min.x, g.max.z - g.min.z];
        });
        assert.deepEqual(ground, [200, 200]);
        await page.locator('#radar3d-range').fill('10');
        assert.equal(await page.textContent('#radar3d-range-value'), '10');
        assert.ok(Math.abs((await z()) + 500) < 1e-6);
    });
});

test('live data: the scene holds one cone per positioned aircraft', async () => {
    await withPage(env, {}, async ({ page }) => {
        await ready(page);
        await page.click('#radar3d-view-btn');
        await page.waitForFunction(() => window.corvane.charts.aircraft.data.labels.length >= 2, null, { timeout: 15000 });
        const [meshes, positioned] = await page.evaluate(() => {
            const c = window.corvane;
            return [[...c.radar3d.aircraftMeshes.keys()].sort(), [...c.aircraftData].filter(([, a]) => a.Latitude && a.Longitude).map(([k]) => k).sort()];
        });
        assert.ok(positioned.length > 0);
        assert.deepEqual(meshes, positioned);
    });
});

test('rendering is capped and stops while the view is hidden', async () => {
    await withPage(env, controlled, async ({ page }) => {
        await ready(page);
        await deliver(page, scenarioMessage());
        await page.click('#radar3d-view-btn');
        // Record when frames are drawn while the scene keeps turning.
        await page.evaluate(() => {
            const r = window.corvane.radar3d;
            window.frameTimes = [];
            const render = r.renderer.render.bind(r.renderer);
            r.renderer.render = (...args) => {
                window.frameTimes.push(r.lastFrame);
                return render(...args);
            };
            document.getElementById('radar3d-auto-rotate').click();
        });
        await page.waitForFunction(() => window.frameTimes.length >= 12, null, { timeout: 20000 });
        const gaps = await page.evaluate(() => window.frameTimes.slice(1).map((t, i) => t - window.frameTimes[i]));
        assert.ok(Math.min(...gaps) >= 49, `frames ${gaps.map((g) => g.toFixed(0)).join(' ')} ms apart`);

        // Hidden: messages still move the cones, but nothing is drawn.
        await page.click('#map-view-btn');
        const before = await page.evaluate(() => window.frameTimes.length);
        for (let i = 0; i < 5; i++) await deliver(page, scenarioMessage());
        await page.evaluate(() => new Promise((resolve) => {
            let n = 10;
            const tick = () => (--n > 0 ? requestAnimationFrame(tick) : resolve());
            requestAnimationFrame(tick);
        }));
        assert.equal(await page.evaluate(() => window.frameTimes.length), before);
    });
});
