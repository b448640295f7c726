// Formatting and units, and the rules that read an aircraft record: type,
// shape, altitude colour, emergency.

// Missing, empty, false and zero all count as "no value" in the server's records.
export function present(value) {
    return value !== undefined && value !== null && value !== '' && value !== false && value !== 0;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function escapeHtml(value) {
    return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function callsignOf(aircraft) {
    return typeof aircraft.Callsign === 'string' ? aircraft.Callsign.trim() : '';
}

export function hasPosition(aircraft) {
    return present(aircraft.Latitude) && present(aircraft.Longitude);
}

export function altitudeOf(aircraft) {
    if (present(aircraft.Altitude)) return aircraft.Altitude;
    if (present(aircraft.BaroAltitude)) return aircraft.BaroAltitude;
    return null;
}

export function validOrigin(origin) {
    return origin && Number.isFinite(origin.latitude) && Number.isFinite(origin.longitude);
}

// ---- Units ---------------------------------------------------------------

export const UNIT_SYSTEMS = ['aviation', 'metric', 'imperial'];
const UNITS = {
    aviation: { altitude: ['ft', 1], speed: ['kt', 1], distance: ['NM', 1 / 1.852], rate: ['ft/min', 1] },
    metric: { altitude: ['m', 0.3048], speed: ['km/h', 1.852], distance: ['km', 1], rate: ['m/s', 0.3048 / 60] },
    imperial: { altitude: ['ft', 1], speed: ['mph', 1.150779], distance: ['mi', 1 / 1.609344], rate: ['ft/min', 1] },
};
export const UNIT_LABELS = { aviation: 'Aviation (ft, kt, NM)', metric: 'Metric (m, km/h, km)', imperial: 'Imperial (ft, mph, mi)' };

// Converts a value in the server's unit (ft, kt, km, ft/min) to the system's.
export function toUnit(system, kind, value) {
    const [, factor] = (UNITS[system] || UNITS.aviation)[kind];
    return value * factor;
}

export function unitName(system, kind) {
    return (UNITS[system] || UNITS.aviation)[kind][0];
}

// "35000 ft", "12.3 NM"; distances with one decimal, the rest whole.
export function formatUnit(system, kind, value) {
    if (value === null || value === undefined || !Number.isFinite(value)) return '-';
    const v = toUnit(system, kind, value);
    const digits = kind === 'distance' || (kind === 'rate' && system === 'metric') ? 1 : 0;
    return `${v.toFixed(digits)} ${unitName(system, kind)}`;
}

// ---- Altitude colours ----------------------------------------------------

export const GROUND_COLOR = '#888888';
export const EMERGENCY_COLOR = '#ff2020';
// One continuous scale from the ground to 40,000 ft and above.
export const ALTITUDE_STOPS = [
    [0, [255, 102, 0]],
    [2000, [255, 170, 0]],
    [5000, [230, 230, 0]],
    [10000, [60, 220, 60]],
    [20000, [0, 210, 200]],
    [30000, [40, 130, 255]],
    [40000, [190, 90, 255]],
];

function hex2(v) {
    return Math.round(v).toString(16).padStart(2, '0');
}

// Colours come in 250 ft steps, so an aircraft's colour string changes
// only when its altitude really does.
const colorCache = new Map();
export function altitudeColor(feet) {
    const f = Math.max(0, Math.min(ALTITUDE_STOPS[ALTITUDE_STOPS.length - 1][0], Math.round(feet / 250) * 250));
    let c = colorCache.get(f);
    if (c) return c;
    let i = 1;
    while (i < ALTITUDE_STOPS.length - 1 && f > ALTITUDE_STOPS[i][0]) i++;
    const [a0, c0] = ALTITUDE_STOPS[i - 1];
    const [a1, c1] = ALTITUDE_STOPS[i];
    const t = Math.min(1, Math.max(0, (f - a0) / (a1 - a0)));
    c = `#${c0.map((v, k) => hex2(v + (c1[k] - v) * t)).join('')}`;
    colorCache.set(f, c);
    return c;
}

// The colour of one aircraft's symbol: emergency red, ground grey, else by altitude.
export function symbolColor(aircraft) {
    if (emergencyOf(aircraft)) return EMERGENCY_COLOR;
    if (aircraft.OnGround) return GROUND_COLOR;
    const feet = altitudeOf(aircraft);
    return feet === null ? '#cccccc' : altitudeColor(feet);
}

// Colour of a trail point at that altitude (null: unknown).
export function trailColor(feet, onGround = false) {
    if (onGround) return GROUND_COLOR;
    return feet === null || feet === undefined ? '#cccccc' : altitudeColor(feet);
}

// ---- Emergencies ---------------------------------------------------------

const EMERGENCY_SQUAWKS = { 7500: 'hijack', 7600: 'radio failure', 7700: 'general emergency' };

// The emergency an aircraft declares ("general emergency", ...), or null.
export function emergencyOf(aircraft) {
    const squawk = aircraft.Squawk;
    if (squawk && EMERGENCY_SQUAWKS[squawk]) return EMERGENCY_SQUAWKS[squawk];
    const state = typeof aircraft.Emergency === 'string' ? aircraft.Emergency.trim() : '';
    if (state && !/^(none|no emergency)$/i.test(state)) return state;
    return null;
}

// ---- Types and shapes ----------------------------------------------------

export const TYPE_COLORS = {
    commercial: '#00ff88',
    heavy: '#00c8ff',
    cargo: '#ff8c00',
    military: '#ff4444',
    ga: '#ffff00',
    ground: '#888888',
};

export function aircraftType(aircraft) {
    if (aircraft.OnGround) return 'ground';
    const callsign = (aircraft.Callsign || '').toLowerCase();
    if (callsign.includes('mil') || callsign.includes('army') || callsign.includes('navy')) return 'military';
    // Cargo is only known from the operator's callsign.
    if (callsign.includes('cargo') || callsign.includes('fedex') || callsign.includes('ups')) return 'cargo';
    const category = (aircraft.Category || '').toLowerCase();
    if (category.includes('heavy')) return 'heavy';
    if (category.includes('light') || category.includes('glider') || category.includes('ultralight')) return 'ga';
    return 'commercial';
}

// The symbol for the emitter category.
export function shapeOf(aircraft) {
    const category = (aircraft.Category || '').toLowerCase();
    if (category.includes('surface') || category.includes('obstruction')) return 'ground';
    if (category.includes('rotorcraft')) return 'rotorcraft';
    if (category.includes('glider')) return 'glider';
    if (category.includes('heavy') || category.includes('high vortex')) return 'heavy';
    if (category.includes('light') || category.includes('ultralight')) return 'light';
    if (aircraft.OnGround && !category) return 'ground';
    return 'large';
}

// Outlines in a 32-unit box around (16, 16), nose up.
export const SHAPES = {
    large: 'M16 3 L18 12 L28 18 L28 20 L18 17 L17.5 25 L21 28 L21 29 L16 27.5 L11 29 L11 28 L14.5 25 L14 17 L4 20 L4 18 L14 12 Z',
    heavy: 'M16 2 L18.5 11 L30 18.5 L30 21 L18.5 17 L18 25 L22 28.5 L22 30 L16 28.5 L10 30 L10 28.5 L14 25 L13.5 17 L2 21 L2 18.5 L13.5 11 Z',
    light: 'M16 5 L17.5 10 L29 11 L29 14 L17.5 15 L17 24 L21 25 L21 27 L16 26.5 L11 27 L11 25 L15 24 L14.5 15 L3 14 L3 11 L14.5 10 Z',
    glider: 'M16 6 L17 12 L31 13 L31 14.5 L17 15.5 L16.6 25 L19 26 L19 27 L16 26.6 L13 27 L13 26 L15.4 25 L15 15.5 L1 14.5 L1 13 L15 12 Z',
    rotorcraft: 'M16 7 A5 5 0 1 1 15.99 7 Z M15 17 L17 17 L16.8 28 L20 28 L20 29.5 L12 29.5 L12 28 L15.2 28 Z M5 10 L27 22 L26 23.5 L4 11.5 Z M27 10 L5 22 L6 23.5 L28 11.5 Z',
    ground: 'M11 6 L21 6 L21 26 L11 26 Z M13 9 L19 9 L19 13 L13 13 Z',
};
