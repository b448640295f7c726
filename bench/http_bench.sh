#!/usr/bin/env bash
# HTTP throughput of the web server: builds bench/http_bench (a merger with
# 200 positioned aircraft with full histories and the Server in-process on
# 127.0.0.1) and runs wrk with 50 keep-alive connections against /api/stats,
# /api/aircraft, one aircraft's details and one receiver's coverage. Prints requests per second and resident memory.
#
#   bench/http_bench.sh [build-dir]      (default: build/release)
#   HTTP_BENCH_SECONDS=10 HTTP_BENCH_WRK_THREADS=4 bench/http_bench.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk not found; installing the Debian package" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j6 http_bench >/dev/null

"$build/bench/http_bench" --benchmark_counters_tabular=true
