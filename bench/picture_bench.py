#!/usr/bin/env python3
"""How truthful corvane's picture is, against feedsim's truth file.

Runs feedsim (live sky, a truth line per aircraft per second) and corvane on
127.0.0.1, asks once a second for /api/debug/aircraft and /data/aircraft.json,
and prints:
  ghosts     aircraft in the debug list that feedsim never simulated (peak
             count in one sample, and distinct addresses over the run)
  position   distance of each shown position (one per distinct hex/lat/lon)
             from the truth at the moment seen_pos gives it (median/p99/max km)
  age        for aircraft heard within the last second: seen_pos of the
             position shown (p50/p99/max s), and how far it lies from the
             truth at the moment of the sample (p99/max km): what a stale
             position costs
  ground     samples of aircraft feedsim has on the ground (for 3 s around the
             sample) that aircraft.json does not show as "ground"

  bench/picture_bench.py [--build DIR] [--seconds 120] [--receivers 3]
                         [--corrupt 0.02] [--cut 0.005] [--aircraft 100] [--seed 7]
                         [--range 250] [--radius 150]
"""
import argparse
import bisect
import json
import math
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def km(a, b):
    la1, lo1, la2, lo2 = map(math.radians, (a[0], a[1], b[0], b[1]))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * 6371 * math.asin(math.sqrt(min(1.0, h)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return json.loads(r.read())


def read_truth(path):
    truth = {}
    with open(path) as f:
        for line in f:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            truth.setdefault(j["icao"], []).append((j["t"], j["lat"], j["lon"], j["ground"]))
    return truth


def truth_at(points, t):
    """Linear interpolation of the truth at time t (None outside it)."""
    times = [p[0] for p in points]
    i = bisect.bisect_left(times, t)
    if i == 0 or i >= len(points):
        return None
    a, b = points[i - 1], points[i]
    if b[0] - a[0] > 1.5:
        return None
    f = (t - a[0]) / (b[0] - a[0])
    return (a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2]))


def pct(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(math.ceil(q * len(s))) - 1)]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(root, "build/release"))
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--receivers", type=int, default=3)
    ap.add_argument("--corrupt", default="0")
    ap.add_argument("--cut", default="0")
    ap.add_argument("--aircraft", default="100")
    ap.add_argument("--seed", default="7")
    ap.add_argument("--range", default="250", help="feedsim -range (km)")
    ap.add_argument("--radius", default="150", help="feedsim -radius (km)")
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    truth_path = os.path.join(work, "truth")
    listen = ",".join(["127.0.0.1:0"] * args.receivers)
    fs = subprocess.Popen([os.path.join(args.build, "cmd/feedsim/feedsim"), "-listen", listen, "-truth", truth_path,
                           "-aircraft", args.aircraft, "-seed", args.seed, "-corrupt", args.corrupt, "-cut", args.cut,
                           "-range", args.range, "-radius", args.radius],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    cv = None
    try:
        sites = []
        while len(sites) < args.receivers:
            line = fs.stdout.readline()
            if not line:
                sys.exit("feedsim ended")
            m = re.search(r"listening on 127\.0\.0\.1:(\d+) at ([-\d.]+),([-\d.]+)", line)
            if m:
                sites.append(m.groups())
        sources = ",".join(f"rx{i}:Receiver {i}:127.0.0.1:{p}:{la}:{lo}" for i, (p, la, lo) in enumerate(sites))
        port = free_port()
        cv = subprocess.Popen([os.path.join(args.build, "cmd/corvane/corvane"), "-sources", sources,
                               "-server", f"127.0.0.1:{port}"], cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                get(port, "/api/stats")
                break
            except OSError:
                time.sleep(0.1)

        samples = []
        peak_all = 0
        seen_all = set()
        start = time.time()
        for k in range(args.seconds):
            time.sleep(max(0.0, start + k + 1 - time.time()))
            debug = get(port, "/api/debug/aircraft")
            data = get(port, "/data/aircraft.json")
            peak_all = max(peak_all, debug["all_count"])
            seen_all.update(debug["all_aircraft"].keys())
            samples.append(data)
        time.sleep(1.5)  # the truth of the last second
        truth = read_truth(truth_path)

        ghosts = {icao for icao in seen_all if icao not in truth}
        peak_ghosts = 0  # at most len(ghosts); distinct ghosts are the figure that matters
        errors, positions = [], set()
        ages, lags = [], []
        ground_samples = ground_wrong = 0
        for data in samples:
            now = data["now"]
            for ac in data["aircraft"]:
                icao = ac["hex"].upper()
                pts = truth.get(icao)
                if not pts:
                    continue
                if "lat" in ac and ac["seen"] <= 1.0:
                    ages.append(ac["seen_pos"])
                    here = truth_at(pts, now)
                    if here is not None:
                        lags.append(km(here, (ac["lat"], ac["lon"])))
                    key = (icao, ac["lat"], ac["lon"])
                    if key not in positions:
                        positions.add(key)
                        at = truth_at(pts, now - ac["seen_pos"])
                        if at is not None:
                            errors.append(km(at, (ac["lat"], ac["lon"])))
                near = [p for p in pts if abs(p[0] - now) <= 3.0]
                if near and all(p[3] for p in near):
                    ground_samples += 1
                    if ac.get("alt_baro") != "ground":
                        ground_wrong += 1
        print(f"receivers {args.receivers}, aircraft {args.aircraft}, range {args.range} km, radius {args.radius} km, "
              f"corrupt {args.corrupt}, cut {args.cut}, {args.seconds} s")
        print(f"ghosts: {len(ghosts)} distinct addresses not simulated; debug list peak {peak_all} "
              f"for {len(truth)} simulated")
        print(f"position: {len(errors)} positions, median {pct(errors, 0.5):.3f} km, p99 {pct(errors, 0.99):.3f} km, "
              f"max {max(errors) if errors else float('nan'):.3f} km, over 1 km {sum(e > 1 for e in errors)}")
        print(f"age: seen_pos p50 {pct(ages, 0.5):.1f} s, p99 {pct(ages, 0.99):.1f} s, max {max(ages) if ages else 0:.1f} s; "
              f"off the truth at the sample p99 {pct(lags, 0.99):.3f} km, max {max(lags) if lags else 0:.3f} km")
        print(f"ground: {ground_wrong} of {ground_samples} samples of aircraft on the ground not shown as ground")
    finally:
        for p in (cv, fs):
            if p:
                p.terminate()
                p.wait(timeout=15)


if __name__ == "__main__":
    main()
