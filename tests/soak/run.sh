#!/usr/bin/env bash
# make soak: builds the soak driver beside the release build and runs it for
# SOAK_SECONDS (default 600) with samples every SOAK_SAMPLE_SECONDS (60).
# The report and the programs' output stay in BUILD_DIR/soak.
#
#   tests/soak/run.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
seconds="${SOAK_SECONDS:-600}"
sample="${SOAK_SAMPLE_SECONDS:-60}"
work="$build/soak"
driver="$work/soak_driver"

for prog in corvane feedsim; do
  [ -x "$build/cmd/$prog/$prog" ] || { echo "soak: $build/cmd/$prog/$prog is not built" >&2; exit 1; }
done
mkdir -p "$work"
srcs=("$root"/tests/soak/*.cpp)
if [ ! -x "$driver" ] || [ -n "$(find "$root/tests/soak" -newer "$driver" -name '*.[ch]*')" ]; then
  echo "Building the soak driver"
  objs=()
  pids=()
  for src in "${srcs[@]}"; do
    obj="$work/$(basename "${src%.cpp}").o"
    objs+=("$obj")
    "${CXX:-g++}" -std=c++20 -O2 -g -Wall -Wextra -pthread -I"$root" -c "$src" -o "$obj" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "${CXX:-g++}" -pthread "${objs[@]}" -o "$driver"
fi
exec "$driver" "$build" "$work" "$seconds" "$sample"
