// Corvane web client: the live map, aircraft table, statistics, coverage and
// 3D radar views, all drawn from the picture that the server pushes over
// the WebSocket. One instance, window.corvane; its methods come from one
// module per concern.
import { coverageMethods } from './coverage.js';
import { detailsMethods } from './details.js';
import { mapMethods } from './map.js';
import { radarMethods } from './radar3d.js';
import { statsMethods } from './stats.js';
import { storeMethods } from './store.js';
import { tableMethods } from './table.js';
import { uiMethods } from './ui.js';

class Corvane {
    constructor() {
        this.map = null;
        this.coverageMap = null;
        this.radar3d = null;
        this.websocket = null;
        this.aircraftData = new Map();
        this.sourcesData = new Map();
        this.stats = {};
        this.aircraftMarkers = new Map();
        this.sourceMarkers = new Map();
        this.aircraftTrails = new Map();   // ICAO key -> { key, points, lines } drawn on the map
        this.rangeCircles = new Map();
        this.heatmapLayer = null;
        this.currentView = 'map-view';
        this.showTrails = false;
        this.showRange = false;
        this.showSources = true;
        this.showLabels = true;
        this.selectedSource = null;
        this.charts = {};
        this.lastUpdateTime = new Date();
        this.mapOrigin = null;

        this.units = 'aviation';
        this.leanStream = false;
        this.lastSeq = null;
        this.connected = false;
        this.stale = false;
        this.trailPoints = new Map();      // ICAO key -> recent positions from the server
        this.trailVersion = new Map();     // ICAO key -> count of changes of its trail
        this.selected = new Set();
        this.primarySelected = null;
        this.selectedHistory = new Map();  // ICAO key -> its whole history from /api/aircraft/{icao}
        this.followSelected = false;
        this.filters = { text: '', source: '', category: '', altMin: null, altMax: null };
        this.emergencies = [];
        this.rangeOutline = new Map();     // receiver id -> farthest position per bearing sector
        this.rangeOutlineLayers = new Map();
        this.coveragePoints = new Map();   // receiver id -> spot -> strongest point heard
        this.coverageFetched = new Map();
        this.coverageLayers = [];
        this.heatBounds = new Map();
        this.totalSamples = [];

        this.coverageSetup = null;   // promise of the first coverage-map set-up
        this.heatmapLoading = false;
        this.sourceFilterKey = null; // receivers the filter options were built from
        this.tableRows = new Map();  // ICAO key -> { tr, cells } of the table body
        this.messageRates = { last: new Map(), times: [], series: new Map() };

        document.body.dataset.view = this.currentView;
        this.loadSettings();
        this.urlState = this.readUrlState();
        if (this.urlState.units) this.units = this.urlState.units;
        this.init();
    }

    async init() {
        try {
            this.initializeViews();
            this.initializeDetailsPanel();
            await this.initializeMap();
            this.initializeWebSocket();
            this.initializeEventListeners();
            this.initializeCharts();
            this.initializeClocks();
            // three.js arrives as modules; the clocks need not wait for them.
            this.radarSetup = this.initialize3DRadar();
            this.startPeriodicTasks();
            this.urlReady = true;
            if (this.urlState.view) this.switchView(this.urlState.view);
        } catch (error) {
            console.error('Initialization failed:', error);
            this.showError('Failed to initialize application');
        }
    }

    showError(message) {
        console.error(message);
    }
}

Object.assign(Corvane.prototype, storeMethods, mapMethods, tableMethods, statsMethods, coverageMethods,
    radarMethods, detailsMethods, uiMethods);

function start() {
    window.corvane = new Corvane();
}

if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
} else {
    start();
}
