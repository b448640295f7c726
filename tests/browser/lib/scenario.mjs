// A small fixed picture with one aircraft for each rule the client applies:
// types, countries, absent values, receivers with and without position.
import { makeAircraft, makeMessage, makeSource } from './traffic.mjs';

export function scenarioSources() {
    return [
        makeSource({ id: 'roof', name: 'Roof', host: '127.0.0.1', port: 30005, latitude: 51.5, longitude: -0.4, messages: 1000 }),
        makeSource({ id: 'mast', name: 'Mast', host: '127.0.0.1', port: 30006, latitude: 51.3, longitude: -0.8, messages: 500 }),
        makeSource({ id: 'idle', name: 'Idle', host: '127.0.0.1', port: 30007, latitude: 51.6, longitude: -0.2, active: false, last_seen: '0001-01-01T00:00:00Z' }),
        makeSource({ id: 'nowhere', name: 'Nowhere', host: '127.0.0.1', port: 30008, latitude: 0, longitude: 0, active: false }),
    ];
}

// Keyed by a short name for the tests; ICAO addresses chosen for the country rule.
export function scenarioAircraft(sources = scenarioSources()) {
    return {
        ual: makeAircraft({
            icao: 'A12345', callsign: 'UAL123', lat: 51.55, lon: -0.3, altitude: 35000, speed: 450, track: 90,
            squawk: '1200', category: 'Medium 34000-136000kg', messages: 321, age: 0.5,
            heard: { roof: { signal: -5.5, distance: 12.3 }, mast: { signal: -22, distance: 40.1 } },
        }, sources),
        ein: makeAircraft({
            icao: '4CA2D6', callsign: 'EIN12', lat: 51.2, lon: -0.9, baroAltitude: 12000, speed: 0, track: 45,
            squawk: '7700', category: 'Heavy > 136000kg', age: 1.2, verticalRate: -1500,
            heard: { mast: { signal: -35.2, distance: 55 } },
        }, sources),
        navy: makeAircraft({
            icao: '3AB12F', callsign: 'NAVY01', lat: 51.7, lon: -0.6, altitude: 20000, speed: 300, track: 0,
            squawk: '4521', category: 'Aircraft', age: 3.0,
            heard: { roof: { signal: 0, distance: 0 } },
        }, sources),
        truck: makeAircraft({
            icao: 'C0FFEE', callsign: '', lat: 51.471, lon: -0.455, altitude: 0, speed: 15, track: 180,
            category: 'Surface Vehicle', onGround: true, age: 0,
            heard: { roof: { signal: -12, distance: 1.5 } },
        }, sources),
        cessna: makeAircraft({
            icao: 'D00001', callsign: 'DLH4U', lat: 51.4, lon: -0.1, altitude: 4500, speed: 120, track: 300,
            category: 'Light Aircraft', age: 12.6,
            heard: { roof: { signal: -25, distance: 30 } },
        }, sources),
        ups: makeAircraft({
            icao: 'F00BAA', callsign: 'UPS22', lat: 51.0, lon: -0.5, altitude: 28000, speed: 410, track: 270,
            squawk: '2000', category: 'Medium 7000-34000kg', age: 2.2,
            heard: { roof: { signal: -15, distance: 80 }, mast: { signal: -18, distance: 70 } },
        }, sources),
    };
}

export function scenarioMessage({ aircraft, sources, type = 'aircraft_update', stats } = {}) {
    const s = sources ?? scenarioSources();
    const a = aircraft ?? Object.values(scenarioAircraft(s));
    return makeMessage(a, s, type, stats);
}
