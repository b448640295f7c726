// 3D radar: every shown aircraft as a cone pointing along its track, in a
// scene centred on the origin; the range slider sets how many kilometres
// the ground's half-width stands for. Rendering is capped and stops while
// the view is hidden, so software WebGL leaves time for the messages.
import { altitudeOf, hasPosition, symbolColor } from './format.js';

const METRES_PER_DEGREE = 111320;
const FRAME_INTERVAL_MS = 50; // about 20 frames a second at most
const GROUND_HALF = 100; // scene units from the centre to the ground's edge
const MAX_AIRCRAFT = 4000;

export const radarMethods = {
    async initialize3DRadar() {
        const container = document.getElementById('radar3d-container');
        if (!container) return;
        try {
            const THREE = await import('three');
            const { OrbitControls } = await import('three/addons/controls/OrbitControls.js');
            const origin = await this.fetchOrigin('Could not fetch origin, using default:');
            const scene = new THREE.Scene();
            const camera = new THREE.PerspectiveCamera(75, 1, 0.1, 1000);
            const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
            // Pixels cost most under software rendering.
            renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 1.5));
            renderer.setClearColor(0x0a0a0a, 0.9);
            container.appendChild(renderer.domElement);

            // Intensities in three.js's classic light units (before r155 they
            // carried a factor of pi that the physically based units drop).
            scene.add(new THREE.AmbientLight(0x404040, 0.6 * Math.PI));
            const sun = new THREE.DirectionalLight(0xffffff, 0.8 * Math.PI);
            sun.position.set(10, 10, 5);
            scene.add(sun);

            camera.position.set(0, 50, 50);
            camera.lookAt(0, 0, 0);
            const controls = new OrbitControls(camera, renderer.domElement);
            controls.enableDamping = true;
            controls.dampingFactor = 0.05;
            controls.autoRotateSpeed = 1.0; // one turn a minute
            controls.addEventListener('change', () => this.request3DFrame());

            const ground = new THREE.Mesh(
                new THREE.PlaneGeometry(2 * GROUND_HALF, 2 * GROUND_HALF),
                new THREE.MeshLambertMaterial({ color: 0x2a4d3a, transparent: true, opacity: 0.5 }));
            ground.rotation.x = -Math.PI / 2;
            scene.add(ground);
            const grid = groundGrid(THREE, 2 * GROUND_HALF, 20, 0x44aa44);
            grid.position.y = 0.02; // just above the plane, so the lines do not flicker into it
            scene.add(grid);

            // The cone's tip points to -z (north) before it is turned.
            const coneGeometry = new THREE.ConeGeometry(0.5, 2, 6);
            coneGeometry.rotateX(-Math.PI / 2);
            // All cones in one draw call.
            const instances = new THREE.InstancedMesh(coneGeometry, new THREE.MeshLambertMaterial({ color: 0xffffff }), MAX_AIRCRAFT);
            instances.count = 0;
            instances.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
            instances.frustumCulled = false;
            scene.add(instances);

            this.radar3d = {
                scene, camera, renderer, controls, ground, grid, THREE, instances, coneGeometry,
                origin: { latitude: origin.latitude, longitude: origin.longitude },
                // ICAO key -> placement (position, turn, colour) of the aircraft's cone.
                aircraftMeshes: new Map(),
                scale: 1,
                width: 0,
                height: 0,
                lastFrame: 0,
                frameRequested: false,
                frames: 0,
                color: new THREE.Color(),
            };
            this.initialize3DControls();
            document.addEventListener('visibilitychange', () => this.request3DFrame());
            console.log('3D Radar initialized successfully');
            if (this.currentView === 'radar3d-view') this.update3DRadar();
        } catch (error) {
            console.error('Failed to initialize 3D radar:', error);
            this.radar3d = null;
        }
    },

    initialize3DControls() {
        const radar = this.radar3d;
        const rotate = document.getElementById('radar3d-auto-rotate');
        const range = document.getElementById('radar3d-range');
        const rangeValue = document.getElementById('radar3d-range-value');
        document.getElementById('radar3d-reset').addEventListener('click', () => {
            // An update without damping drops the motion left from a drag,
            // which would otherwise carry the camera on past its start.
            radar.controls.enableDamping = false;
            radar.controls.update();
            radar.camera.position.set(0, 50, 50);
            radar.controls.target.set(0, 0, 0);
            radar.controls.update();
            radar.controls.enableDamping = true;
            this.request3DFrame();
        });
        rotate.addEventListener('click', () => {
            radar.controls.autoRotate = !radar.controls.autoRotate;
            rotate.textContent = radar.controls.autoRotate ? 'Stop Rotation' : 'Auto Rotate';
            this.request3DFrame();
        });
        const applyRange = () => {
            const km = Number(range.value);
            rangeValue.textContent = String(km);
            // The ground's edge stands for the chosen range.
            radar.scale = GROUND_HALF / km;
            this.update3DRadar();
        };
        range.addEventListener('input', applyRange);
        applyRange();
    },

    resize3DRadar() {
        const radar = this.radar3d;
        const container = document.getElementById('radar3d-container');
        const width = container.clientWidth;
        const height = container.clientHeight;
        if (width === 0 || height === 0 || (width === radar.width && height === radar.height)) return;
        radar.width = width;
        radar.height = height;
        radar.renderer.setSize(width, height);
        radar.camera.aspect = width / height;
        radar.camera.updateProjectionMatrix();
    },

    // Frames are drawn on demand (a change, a message, the damping or the
    // turning still moving), at most every FRAME_INTERVAL_MS and never while
    // the view or the page is hidden.
    request3DFrame() {
        const radar = this.radar3d;
        if (!radar || radar.frameRequested) return;
        if (this.currentView !== 'radar3d-view' || document.hidden) return;
        radar.frameRequested = true;
        requestAnimationFrame((now) => this.render3DRadar(now));
    },

    render3DRadar(now = performance.now()) {
        const radar = this.radar3d;
        if (!radar) return;
        radar.frameRequested = false;
        if (this.currentView !== 'radar3d-view' || document.hidden) return;
        if (now - radar.lastFrame < FRAME_INTERVAL_MS) {
            radar.frameRequested = true;
            requestAnimationFrame((t) => this.render3DRadar(t));
            return;
        }
        radar.lastFrame = now;
        const moving = radar.controls.update(); // true while damping or turning moves the camera
        this.resize3DRadar();
        radar.renderer.render(radar.scene, radar.camera);
        radar.frames++;
        if (moving || radar.controls.autoRotate) this.request3DFrame();
    },

    update3DRadar() {
        const radar = this.radar3d;
        if (!radar) return;
        try {
            this.resize3DRadar();
            const { latitude: refLat, longitude: refLon } = radar.origin;
            const THREE = radar.THREE;
            const seen = new Set();
            for (const [icao, aircraft] of this.aircraftData) {
                if (!hasPosition(aircraft) || !this.matchesFilters(aircraft)) continue;
                seen.add(icao);
                let mesh = radar.aircraftMeshes.get(icao);
                if (!mesh) {
                    mesh = new THREE.Object3D();
                    radar.aircraftMeshes.set(icao, mesh);
                }
                const lat = aircraft.Latitude;
                const lon = aircraft.Longitude;
                const km = [
                    (lon - refLon) * METRES_PER_DEGREE * Math.cos(lat * Math.PI / 180) / 1000,
                    (altitudeOf(aircraft) || 0) * 0.3048 / 1000,
                    -(lat - refLat) * METRES_PER_DEGREE / 1000,
                ];
                // Heights keep their kilometres so that the scene stays readable at any range.
                mesh.position.set(km[0] * radar.scale, km[1], km[2] * radar.scale);
                mesh.rotation.y = -(aircraft.Track || 0) * Math.PI / 180;
                mesh.userData.color = symbolColor(aircraft);
            }
            for (const icao of radar.aircraftMeshes.keys()) if (!seen.has(icao)) radar.aircraftMeshes.delete(icao);
            let i = 0;
            for (const mesh of radar.aircraftMeshes.values()) {
                if (i >= MAX_AIRCRAFT) break;
                mesh.updateMatrix();
                radar.instances.setMatrixAt(i, mesh.matrix);
                radar.instances.setColorAt(i, radar.color.set(mesh.userData.color));
                i++;
            }
            radar.instances.count = i;
            radar.instances.instanceMatrix.needsUpdate = true;
            if (radar.instances.instanceColor) radar.instances.instanceColor.needsUpdate = true;
            this.request3DFrame();
        } catch (error) {
            console.error('Failed to update 3D radar:', error);
        }
    },
};

// A square grid of size units with a line every size/divisions units, like
// three.js's GridHelper but with every line cut into cell-long pieces:
// software WebGL (SwiftShader, used where the GPU is blocked) drops whole
// lines that pass behind the camera instead of clipping them.
function groundGrid(THREE, size, divisions, color) {
    const half = size / 2;
    const step = size / divisions;
    const points = [];
    for (let i = 0; i <= divisions; i++) {
        const k = -half + i * step;
        for (let j = 0; j < divisions; j++) {
            const a = -half + j * step;
            points.push(k, 0, a, k, 0, a + step); // north-south
            points.push(a, 0, k, a + step, 0, k); // east-west
        }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(points, 3));
    return new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color }));
}
