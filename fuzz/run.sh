#!/usr/bin/env bash
# Runs every fuzz target for a bounded time and prints a summary with the
# executions per target. Seeds are written afresh from the recordings and the
# test fixtures; the growing corpus, crash artifacts and logs stay under the
# build directory, so later runs start where earlier ones stopped.
#
#   fuzz/run.sh [BUILD_DIR]        (FUZZ_SECONDS per target, default 60;
#                                   FUZZ_TARGETS to pick some; CORVANE_REAL_DATA)
# Exits 1 when any target found a crash, a leak, undefined behaviour or a
# failed check.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/fuzz}" && pwd)"
seconds="${FUZZ_SECONDS:-60}"
real="${CORVANE_REAL_DATA:-$root/../shared/data/real}"
work="$build/work"
targets=(${FUZZ_TARGETS:-beast_parser_fuzz decoder_fuzz config_fuzz router_fuzz path_fuzz icao_fuzz ws_handshake_fuzz json_writer_fuzz})

# Per target: the largest input and the dictionary.
options() {
  case "$1" in
    beast_parser_fuzz) echo "-max_len=9000" ;;
    decoder_fuzz) echo "-max_len=2048" ;;
    config_fuzz) echo "-max_len=4096 -dict=$root/fuzz/dict/config.dict" ;;
    router_fuzz) echo "-max_len=2048 -dict=$root/fuzz/dict/http.dict" ;;
    path_fuzz) echo "-max_len=1024 -dict=$root/fuzz/dict/http.dict" ;;
    icao_fuzz) echo "-max_len=64" ;;
    ws_handshake_fuzz) echo "-max_len=2048 -dict=$root/fuzz/dict/http.dict" ;;
    json_writer_fuzz) echo "-max_len=16384" ;;
  esac
}

mkdir -p "$work"/{corpus,artifacts,logs}
echo "Seeds (recordings from $real):"
"$build/fuzz_seeds" "$real" "$root" "$work/seeds" || exit 1

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/$t"
  [ -x "$bin" ] || { echo "missing $bin"; failed+=("$t"); continue; }
  mkdir -p "$work/corpus/$t"
  log="$work/logs/$t.log"
  echo "== $t: ${seconds}s"
  # shellcheck disable=SC2046
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t-" $(options "$t") \
    "$work/corpus/$t" "$work/seeds/$t" >"$log" 2>&1
  rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  rss=$(awk '/stat::peak_rss_mb/ {print $2}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  corpus=$(find "$work/corpus/$t" -type f | wc -l)
  line=$(printf '%-18s %12s execs %8s/s  cov %6s  corpus %6s  rss %5s MB' "$t" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "$corpus" "${rss:-?}")
  if [ $rc -ne 0 ]; then
    line="$line  FAILED (exit $rc)"
    failed+=("$t")
    grep -E 'ERROR|runtime error|_fuzz: |Test unit written|SUMMARY' "$log" | head -20
  fi
  echo "$line"
  summary+=("$line")
done

echo
echo "Fuzzing summary (${seconds}s per target, ASan+UBSan):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]} (logs in $work/logs, inputs in $work/artifacts)"
  exit 1
fi
echo "No crash, leak, undefined behaviour or failed check."
