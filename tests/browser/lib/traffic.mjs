// Builders of the server's JSON records (aircraft states, receivers,
// statistics, push messages, coverage and heat-map answers) and a small
// moving-traffic model that the stand-in server pushes once a second.

export const ORIGIN = { latitude: 51.47, longitude: -0.46, name: 'Test Origin' };

const EARTH_RADIUS_KM = 6371;
const toRad = (d) => (d * Math.PI) / 180;
const toDeg = (r) => (r * 180) / Math.PI;

export function distanceBearing(lat1, lon1, lat2, lon2) {
    const p1 = toRad(lat1);
    const p2 = toRad(lat2);
    const dp = toRad(lat2 - lat1);
    const dl = toRad(lon2 - lon1);
    const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
    const distance = 2 * EARTH_RADIUS_KM * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
    const y = Math.sin(dl) * Math.cos(p2);
    const x = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
    return { distance, bearing: (toDeg(Math.atan2(y, x)) + 360) % 360 };
}

const ZERO_TIME = '0001-01-01T00:00:00Z';

export function hex(icao) {
    return icao.toString(16).toUpperCase().padStart(6, '0');
}

// One receiver record. Fields not given take the values of a healthy feed.
export function makeSource(fields) {
    return {
        id: fields.id,
        name: fields.name ?? fields.id,
        host: fields.host ?? '127.0.0.1',
        port: fields.port ?? 30005,
        latitude: fields.latitude ?? 0,
        longitude: fields.longitude ?? 0,
        altitude: fields.altitude ?? 0,
        active: fields.active ?? true,
        last_seen: fields.last_seen ?? new Date().toISOString(),
        messages: fields.messages ?? 0,
        aircraft: 0,
    };
}

// One aircraft state in the server's key order. `heard` maps receiver id to
// { signal, distance, messages }; missing distances are computed from `sources`
// when given.
export function makeAircraft(fields, sources = []) {
    const now = new Date().toISOString();
    const heard = {};
    const ids = Object.keys(fields.heard ?? {}).sort();
    let nearest = null;
    for (const id of ids) {
        const h = fields.heard[id];
        let distance = h.distance;
        let bearing = h.bearing ?? 0;
        const source = sources.find((s) => s.id === id);
        if (distance === undefined && source && fields.lat && fields.lon && source.latitude) {
            ({ distance, bearing } = distanceBearing(source.latitude, source.longitude, fields.lat, fields.lon));
        }
        heard[id] = {
            source_id: id,
            signal_level: h.signal ?? -20,
            messages: h.messages ?? 10,
            last_seen: now,
            distance: distance ?? 0,
            bearing,
            update_rate: 0,
        };
        if (distance > 0 && (nearest === null || distance < nearest.distance)) nearest = { distance, bearing };
    }
    return {
        ICAO24: typeof fields.icao === 'number' ? hex(fields.icao) : fields.icao,
        Callsign: fields.callsign ?? '',
        Latitude: fields.lat ?? 0,
        Longitude: fields.lon ?? 0,
        Altitude: fields.altitude ?? 0,
        BaroAltitude: fields.baroAltitude ?? 0,
        GeomAltitude: 0,
        VerticalRate: fields.verticalRate ?? 0,
        GroundSpeed: fields.speed ?? 0,
        Track: fields.track ?? 0,
        Heading: 0,
        Category: fields.category ?? '',
        Squawk: fields.squawk ?? '',
        Emergency: '',
        OnGround: fields.onGround ?? false,
        Alert: false,
        SPI: false,
        NACp: 9,
        NACv: 0,
        SIL: 3,
        SelectedAltitude: 0,
        SelectedHeading: 0,
        BaroSetting: 0,
        sources: heard,
        last_update: now,
        first_seen: now,
        total_messages: fields.messages ?? 25,
        position_history: fields.positionHistory ?? [],
        signal_history: [],
        altitude_history: [],
        speed_history: [],
        distance: nearest ? nearest.distance : 0,
        bearing: nearest ? nearest.bearing : 0,
        age: fields.age ?? 0.5,
        mlat_sources: null,
        position_source: ids[0] ?? '',
        update_rate: 2.5,
    };
}

export function makeStats(aircraftList, sources) {
    const bySources = {};
    let messages = 0;
    for (const a of aircraftList) {
        const n = Object.keys(a.sources).length;
        bySources[n] = (bySources[n] ?? 0) + 1;
        messages += a.total_messages;
    }
    return {
        active_sources: sources.filter((s) => s.active).length,
        aircraft_by_sources: bySources,
        total_aircraft: aircraftList.length,
        total_messages: messages,
    };
}

// A push message; aircraft keyed as the server keys them, in byte order.
export function makeMessage(aircraftList, sources, type = 'aircraft_update', stats = undefined) {
    const aircraft = {};
    for (const a of [...aircraftList].sort((x, y) => (x.ICAO24 < y.ICAO24 ? -1 : 1))) {
        if (a.Latitude !== 0 && a.Longitude !== 0) aircraft[a.ICAO24] = a;
    }
    return {
        type,
        timestamp: Math.floor(Date.now() / 1000),
        data: { aircraft, sources, stats: stats ?? makeStats(aircraftList, sources) },
    };
}

// The coverage answer for one receiver, computed as the server does.
export function coverageAnswer(aircraftList, sourceId) {
    const points = [];
    for (const a of aircraftList) {
        const s = a.sources[sourceId];
        if (!s) continue;
        points.push({ altitude: a.Altitude, distance: s.distance, lat: a.Latitude, lon: a.Longitude, signal: s.signal_level });
    }
    return { points, source: sourceId };
}

// The heat-map answer for one receiver, computed as the server does.
export function heatmapAnswer(aircraftList, sourceId) {
    const grid = Array.from({ length: 100 }, () => new Array(100).fill(0));
    let minLat = 90, maxLat = -90, minLon = 180, maxLon = -180;
    const heard = aircraftList.filter((a) => a.sources[sourceId]);
    for (const a of heard) {
        minLat = Math.min(minLat, a.Latitude);
        maxLat = Math.max(maxLat, a.Latitude);
        minLon = Math.min(minLon, a.Longitude);
        maxLon = Math.max(maxLon, a.Longitude);
    }
    for (const a of heard) {
        const latIdx = Math.trunc(((a.Latitude - minLat) / (maxLat - minLat)) * 99);
        const lonIdx = Math.trunc(((a.Longitude - minLon) / (maxLon - minLon)) * 99);
        if (latIdx >= 0 && latIdx <= 99 && lonIdx >= 0 && lonIdx <= 99) {
            grid[latIdx][lonIdx] += a.sources[sourceId].signal_level;
        }
    }
    return { bounds: { maxLat, maxLon, minLat, minLon }, grid };
}

// Deterministic pseudo-random numbers, so every run sees the same traffic.
export function rng(seed) {
    let s = seed >>> 0;
    return () => {
        s = (s + 0x6d2b79f5) >>> 0;
        let t = s;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

export const TRAFFIC_SOURCES = [
    { id: 'heathrow', name: 'Heathrow Roof', host: '127.0.0.1', port: 30005, latitude: 51.4700, longitude: -0.4543 },
    { id: 'reading', name: 'Reading Mast', host: '127.0.0.1', port: 30006, latitude: 51.4543, longitude: -0.9781 },
    { id: 'luton', name: 'Luton Hill', host: '127.0.0.1', port: 30007, latitude: 51.8747, longitude: -0.3683 },
];

const AIRLINES = ['BAW', 'EZY', 'RYR', 'DLH', 'AFR', 'KLM', 'UAE', 'VIR', 'SHT', 'ACA', 'AAL', 'UAL'];
const CATEGORIES = ['Medium 34000-136000kg', 'Medium 7000-34000kg', 'Heavy > 136000kg', 'High Vortex Large', 'Aircraft'];
const PREFIXES = [0x400000, 0x3c0000, 0x4ca000, 0xa00000, 0xc00000, 0x390000, 0x500000, 0x710000];

// Moving traffic around the test origin: aircraft fly straight lines,
// leave after a while and are replaced by new ones.
export class Traffic {
    constructor({ count = 40, seed = 7 } = {}) {
        this.random = rng(seed);
        this.sources = TRAFFIC_SOURCES.map((s) => makeSource({ ...s, messages: 0 }));
        this.flights = [];
        this.nextIcao = 0;
        for (let i = 0; i < count; i++) this.flights.push(this.newFlight(i));
    }

    newFlight(i) {
        const r = this.random;
        const icao = PREFIXES[i % PREFIXES.length] + ((this.nextIcao++ * 7919) & 0xffff);
        const angle = r() * 2 * Math.PI;
        const range = 5 + r() * 120; // km from the origin
        const kind = i % 15 === 4 ? 0.2 : r(); // a few ground vehicles in every picture
        let callsign = `${AIRLINES[Math.floor(r() * AIRLINES.length)]}${100 + Math.floor(r() * 900)}`;
        let category = CATEGORIES[Math.floor(r() * CATEGORIES.length)];
        let onGround = false;
        let altitude = 3000 + Math.floor(r() * 36) * 1000;
        let speed = 250 + Math.floor(r() * 250);
        if (kind < 0.08) { category = 'Light Aircraft'; callsign = `GA${Math.floor(r() * 900) + 100}`; altitude = 1500 + Math.floor(r() * 30) * 100; speed = 95; }
        else if (kind < 0.13) { callsign = `UPS${Math.floor(r() * 90) + 10}`; }
        else if (kind < 0.17) { callsign = `NAVY${Math.floor(r() * 90) + 10}`; }
        else if (kind < 0.22) { onGround = true; altitude = 0; speed = 12; category = 'Surface Vehicle'; }
        const lat = onGround ? ORIGIN.latitude + (r() - 0.5) * 0.02 : ORIGIN.latitude + (range / 111.32) * Math.cos(angle);
        const lon = onGround ? ORIGIN.longitude + (r() - 0.5) * 0.04
            : ORIGIN.longitude + (range / (111.32 * Math.cos(toRad(ORIGIN.latitude)))) * Math.sin(angle);
        return {
            icao,
            callsign,
            category,
            onGround,
            lat,
            lon,
            altitude,
            speed,
            track: Math.floor(r() * 360),
            verticalRate: onGround ? 0 : [0, 0, 640, -896, 1280, -1472][Math.floor(r() * 6)],
            squawk: String(Math.floor(r() * 8)) + String(Math.floor(r() * 8)) + String(Math.floor(r() * 8)) + String(Math.floor(r() * 8)),
            life: 40 + Math.floor(r() * 200),
            messages: 0,
            trail: [],
            sourceMessages: {},
        };
    }

    step(seconds = 1) {
        for (let i = 0; i < this.flights.length; i++) {
            const f = this.flights[i];
            f.life -= seconds;
            if (f.life <= 0) {
                this.flights[i] = this.newFlight(i);
                continue;
            }
            const km = (f.speed * 1.852 * seconds) / 3600;
            f.lat += (km / 111.32) * Math.cos(toRad(f.track));
            f.lon += (km / (111.32 * Math.cos(toRad(f.lat)))) * Math.sin(toRad(f.track));
            if (!f.onGround && f.verticalRate) f.altitude = Math.max(1000, f.altitude + Math.round((f.verticalRate * seconds) / 60));
        }
    }

    // Current states with per-receiver reception; receivers hear what is
    // within 150 km, weaker with distance.
    snapshot() {
        const list = [];
        const now = Date.now();
        for (const s of this.sources) {
            s.messages = this.messagesAt(s, now);
            s.rate = 0;
        }
        this.snapshotTime = now;
        for (const f of this.flights) {
            const heard = {};
            for (const s of this.sources) {
                const { distance } = distanceBearing(s.latitude, s.longitude, f.lat, f.lon);
                if (distance > 150) continue;
                const count = (f.sourceMessages[s.id] = (f.sourceMessages[s.id] ?? 0) + 2 + (f.icao % 5));
                s.rate += 2 + (f.icao % 5);
                heard[s.id] = { signal: Math.round((-3 - distance / 4.2 - (f.icao % 7)) * 10) / 10, messages: count };
            }
            if (Object.keys(heard).length === 0) continue;
            f.messages += 3;
            list.push(makeAircraft({
                icao: f.icao,
                callsign: f.callsign,
                lat: f.lat,
                lon: f.lon,
                altitude: f.altitude,
                speed: f.speed,
                track: f.track,
                verticalRate: f.verticalRate,
                squawk: f.squawk,
                category: f.category,
                onGround: f.onGround,
                messages: f.messages + 20,
                age: Math.round((0.2 + ((f.icao >> 3) % 20) / 10) * 10) / 10,
                heard,
            }, this.sources));
        }
        for (const s of this.sources) s.last_seen = new Date(now).toISOString();
        return list;
    }

    // Receiver message counts grow steadily with time, as a live feed's do.
    messagesAt(source, now) {
        if (!this.snapshotTime) return source.messages;
        return source.messages + Math.round((source.rate * (now - this.snapshotTime)) / 1000);
    }

    // The receiver records as of now, without the model's own fields.
    sourcesAt(now = Date.now()) {
        return this.sources.map(({ rate, ...s }) => ({ ...s, messages: this.messagesAt({ ...s, rate }, now) }));
    }
}
