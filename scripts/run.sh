#!/usr/bin/env bash
# `make run`: the tracker with a receiver. A Beast receiver already on
# 127.0.0.1:30005 is used as it is; otherwise feedsim serves a simulated sky
# there. corvane runs in the foreground; Ctrl-C stops both.
set -euo pipefail
build=${1:-build/release}
corvane=$build/cmd/corvane/corvane
feedsim=$build/cmd/feedsim/feedsim

sim_pid=""
extra=()
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/30005) 2>/dev/null; then
  echo "Using the Beast receiver already listening on 127.0.0.1:30005"
elif [ -x "$feedsim" ]; then
  echo "No receiver on 127.0.0.1:30005: starting feedsim with a simulated sky"
  "$feedsim" -listen 127.0.0.1:30005 -aircraft 60 &
  sim_pid=$!
  # Tell corvane where the simulated receiver stands, so distances are real.
  extra=(-sources "sim:Simulated receiver:127.0.0.1:30005:51.47:-0.46")
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/30005) 2>/dev/null && break
    sleep 0.1
  done
fi

echo "Open http://localhost:8080 in a browser"
# corvane handles SIGINT itself; the trap then stops feedsim.
shift || true
if [ $# -gt 0 ]; then extra=(); fi
"$corvane" "${extra[@]}" "$@" || true
