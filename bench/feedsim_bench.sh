#!/usr/bin/env bash
# Ingest rate of corvane fed by feedsim replaying a long recording at full
# speed (-speed 0 -loop), with one receiver and with four at once: frames per
# second that corvane merges (from /api/stats total_messages), its CPU
# seconds per million frames (from /proc/PID/stat) and its resident memory
# at the end.
#
#   bench/feedsim_bench.sh [BUILD_DIR] [SECONDS]
#
# FEEDSIM_RECEIVERS lists the receiver counts to run (default "1 4 16").
set -euo pipefail

build=${1:-build}
build=$(cd "$build" && pwd)  # corvane runs from a scratch directory
seconds=${2:-10}
feedsim=$build/cmd/feedsim/feedsim
corvane=$build/cmd/corvane/corvane
[ -x "$feedsim" ] && [ -x "$corvane" ] || { echo "build feedsim and corvane first ($build)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Ten minutes of a 300-aircraft sky heard by one receiver: about 1.1 million frames.
"$feedsim" -record "$work/sky.beast" -aircraft 300 -duration 600 -seed 1 -range 400 2>&1 | sed 's/^[0-9/]* [0-9:]* //' 
echo "recording: $(stat -c %s "$work/sky.beast") bytes, 600 s of a 300-aircraft sky"

ticks=$(getconf CLK_TCK)
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"
}
total_messages() {
  local body
  body=$(exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /api/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3 && cat <&3)
  sed -n 's/.*"total_messages":\([0-9]*\).*/\1/p' <<<"$body"
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

run() {
  local n=$1 listen="" sources="" port
  for i in $(seq 1 "$n"); do listen+="${listen:+,}127.0.0.1:0"; done
  "$feedsim" -replay "$work/sky.beast" -speed 0 -loop -listen "$listen" >"$work/fs.out" 2>"$work/fs.err" &
  local fs=$!
  pids+=("$fs")
  for _ in $(seq 100); do [ "$(grep -c 'listening on' "$work/fs.out")" -ge "$n" ] && break; sleep 0.05; done
  local i=0
  for addr in $(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/fs.out"); do
    i=$((i + 1))
    sources+="${sources:+,}rx$i:Receiver $i:127.0.0.1:$addr:51.47:-0.46"
  done
  port=$(free_port)
  (cd "$work" && exec "$corvane" -sources "$sources" -server "127.0.0.1:$port") >"$work/cv.out" 2>"$work/cv.err" &
  local cv=$!
  pids+=("$cv")
  for _ in $(seq 100); do [ -n "$(total_messages "$port" 2>/dev/null)" ] && break; sleep 0.1; done
  sleep 2  # past the start
  local m0 c0 f0 t0 m1 c1 f1 t1
  m0=$(total_messages "$port"); c0=$(cpu_seconds "$cv"); f0=$(cpu_seconds "$fs"); t0=$(date +%s.%N)
  sleep "$seconds"
  m1=$(total_messages "$port"); c1=$(cpu_seconds "$cv"); f1=$(cpu_seconds "$fs"); t1=$(date +%s.%N)
  local rss
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$cv/status")
  awk -v n="$n" -v rss="$rss" -v m0="$m0" -v m1="$m1" -v c0="$c0" -v c1="$c1" -v f0="$f0" -v f1="$f1" -v t0="$t0" -v t1="$t1" 'BEGIN {
    frames = m1 - m0; secs = t1 - t0
    printf "%d receiver(s): %.0f frames/s ingested, corvane %.2f CPU s per million frames (%.0f%% of a core, %.0f MB resident), feedsim %.0f%% of a core\n",
      n, frames / secs, (c1 - c0) / frames * 1e6, (c1 - c0) / secs * 100, rss / 1024, (f1 - f0) / secs * 100
  }'
  kill "$cv" "$fs"
  wait "$cv" "$fs" 2>/dev/null || true
  pids=()
}

for n in ${FEEDSIM_RECEIVERS:-1 4 16}; do run "$n"; done
