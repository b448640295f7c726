#!/usr/bin/env bash
# CPU per million frames of corvane and of dump1090-mutability (Debian's
# package, installed when missing) fed the same real recordings over loopback
# in one run: the mixed capture and a pure DF17 stream, each repeated to about
# PEER_FRAMES frames (default 5,000,000) and taken in as fast as each reads.
#
#   bench/peer_bench.sh [BUILD_DIR] [RUNS]
#
# corvane reads feedsim's replay of the recording (-loop), counted by
# corvane_receiver_frames_received_total; dump1090 is pushed the repeated
# file on its Beast input port and counted by the frames sent. The figure is
# utime+stime of the process over the frames, start-up excluded.
set -euo pipefail

build=${1:-build/release}
build=$(cd "$build" && pwd)  # corvane runs from a scratch directory
runs=${2:-3}
frames_goal=${PEER_FRAMES:-5000000}
here=$(cd "$(dirname "$0")/.." && pwd)
real=${CORVANE_REAL_DATA:-$here/../shared/data/real}
feedsim=$build/cmd/feedsim/feedsim
corvane=$build/cmd/corvane/corvane
[ -x "$feedsim" ] && [ -x "$corvane" ] || { echo "build feedsim and corvane first ($build)" >&2; exit 1; }
[ -d "$real" ] || { echo "peer_bench: no recordings at $real" >&2; exit 1; }

if ! command -v dump1090-mutability >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "peer_bench: installing Debian's dump1090-mutability" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dump1090-mutability >/dev/null ||
    { $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dump1090-mutability >/dev/null; }
fi
dump1090=$(command -v dump1090-mutability)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))  # below the ephemeral range: no port held by a closing connection
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "peer_bench: no free port" >&2
  exit 1
}
http_get() {  # port path
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$2" >&3
  cat <&3
  exec 3<&-
}
frames_received() {
  http_get "$1" /metrics 2>/dev/null | awk '/^corvane_receiver_frames_received_total/ { s += $2 } END { printf "%d\n", s }'
}
wait_tcp() {  # port
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "peer_bench: nothing listens on $1" >&2
  exit 1
}
# Frames in a Beast file, from its text twin.
frame_count() { wc -l <"${1%.beast}.frames.txt"; }

# corvane: seconds of CPU per million frames over a window of frames_goal.
run_corvane() {  # file
  local fport wport fs cv
  fport=$(free_port)
  "$feedsim" -replay "$1" -speed 0 -loop -listen "127.0.0.1:$fport" >"$work/fs.out" 2>"$work/fs.err" &
  fs=$!; pids+=("$fs")
  wait_tcp "$fport"
  wport=$(free_port)
  (cd "$work" && exec "$corvane" -sources "rx:Rx:127.0.0.1:$fport:51.47:-0.46" -server "127.0.0.1:$wport") \
    >"$work/cv.out" 2>"$work/cv.err" &
  cv=$!; pids+=("$cv")
  wait_tcp "$wport"
  local f0=0
  for _ in $(seq 200); do f0=$(frames_received "$wport"); [ "$f0" -gt 0 ] && break; sleep 0.02; done
  local c0 f1 c1
  c0=$(cpu_ticks "$cv")
  f0=$(frames_received "$wport")
  for _ in $(seq 6000); do
    f1=$(frames_received "$wport")
    [ "$((f1 - f0))" -ge "$frames_goal" ] && break
    sleep 0.1  # each scrape costs corvane a little CPU
  done
  c1=$(cpu_ticks "$cv")
  kill "$cv" "$fs"; wait "$cv" "$fs" 2>/dev/null || true
  pids=()
  awk -v c="$((c1 - c0))" -v t="$ticks" -v f="$((f1 - f0))" 'BEGIN { printf "%.3f\n", c / t / f * 1e6 }'
}

# dump1090-mutability: the repeated file pushed once to its Beast input.
run_dump1090() {  # repeated-file frames
  local bport pid
  # Its five ports are only checked free; one taken meanwhile ends it at once, so it starts again on others.
  for _ in 1 2 3 4 5; do
    bport=$(free_port)
    "$dump1090" --net-only --quiet --net-bind-address 127.0.0.1 --net-bi-port "$bport" \
      --net-ri-port "$(free_port)" --net-ro-port "$(free_port)" --net-sbs-port "$(free_port)" --net-bo-port "$(free_port)" \
      >"$work/d.out" 2>"$work/d.err" &
    pid=$!
    for _ in $(seq 200); do
      (exec 3<>"/dev/tcp/127.0.0.1/$bport") 2>/dev/null && break 2
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids+=("$pid")
  wait_tcp "$bport"
  local c0 c1 prev
  c0=$(cpu_ticks "$pid")
  # Bounded: dump1090 was once seen to stop reading its input for good.
  if ! timeout 300 bash -c "cat '$work/rep.beast' >/dev/tcp/127.0.0.1/$bport"; then
    echo "peer_bench: dump1090-mutability did not take the whole stream within 300 s; run left out" >&2
    kill "$pid"; wait "$pid" 2>/dev/null || true
    pids=()
    echo nan
    return 0
  fi
  # Done when its CPU stops rising (it reads what the socket still holds).
  prev=-1
  for _ in $(seq 600); do
    c1=$(cpu_ticks "$pid")
    [ "$c1" = "$prev" ] && break
    prev=$c1
    sleep 0.2
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pids=()
  awk -v c="$((c1 - c0))" -v t="$ticks" -v f="$1" 'BEGIN { printf "%.3f\n", c / t / f * 1e6 }'
}

stats() {  # values… → "min / median"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f / %.3f", v[1], v[int((NR + 1) / 2)] }'
}

bench_stream() {  # label file
  local label=$1 file=$2 n reps
  n=$(frame_count "$file")
  reps=$(((frames_goal + n - 1) / n))
  : >"$work/rep.beast"
  for _ in $(seq "$reps"); do cat "$file" >>"$work/rep.beast"; done
  local c=() d=()
  for _ in $(seq "$runs"); do
    c+=("$(run_corvane "$file")")
    local v
    v=$(run_dump1090 $((n * reps)))
    [ "$v" = nan ] || d+=("$v")
  done
  if [ ${#d[@]} -eq 0 ]; then
    echo "$label: dump1090-mutability finished no run" >&2
    return 0
  fi
  local cs ds
  cs=$(stats "${c[@]}"); ds=$(stats "${d[@]}")
  awk -v l="$label" -v cs="$cs" -v ds="$ds" -v cm="${cs##* / }" -v dm="${ds##* / }" 'BEGIN {
    printf "%-28s corvane %s   dump1090-mutability %s   CPU s per million frames (min / median), ratio %.2f\n", l, cs, ds, cm / dm
  }'
}

echo "peer_bench: $runs runs of about $frames_goal frames each, TCP in -> decode -> merge"
bench_stream "mixed capture (ulss7_2018)" "$real/ulss7_2018.beast"
bench_stream "pure DF17 (adsb_sample)" "$real/adsb_sample.beast"
