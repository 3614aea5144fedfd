#!/usr/bin/env bash
# Runs each libFuzzer target for SECONDS (default 60), side by side, in its own clang build,
# build-fuzz, or for FUZZ_RUNS executions when that is set and comes first.
#   [FUZZ_RUNS=N] [FUZZ_TARGETS="fuzz_teapot ..."] fuzz/fuzz.sh [SECONDS]
# The committed seeds in fuzz/corpus/<name> are copied into build-fuzz/corpus/<name>, where the
# fuzzer adds what it finds; crash inputs land in build-fuzz/artifacts/<name>/.
# Exits non-zero when a target crashed (or could not be built).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
build=${FUZZ_BUILD:-$root/build-fuzz}
deps=$(realpath -m "${DEPS:-$root/build/deps}")
targets=(${FUZZ_TARGETS:-fuzz_stream fuzz_text fuzz_capture fuzz_check fuzz_teapot fuzz_lines fuzz_ypr fuzz_template fuzz_words fuzz_survey})
declare -A corpus_of=([fuzz_stream]=stream [fuzz_text]=text [fuzz_capture]=capture [fuzz_check]=check
  [fuzz_teapot]=teapot [fuzz_lines]=lines [fuzz_ypr]=ypr [fuzz_template]=template [fuzz_words]=words [fuzz_survey]=survey)
# The capture reader's inputs are files: long enough for a whole record and an overlong line.
# Its memory and the checker's do not grow with the input: a small RSS limit holds them to it.
declare -A options_of=([fuzz_capture]="-max_len=70000 -rss_limit_mb=512" [fuzz_check]="-max_len=1024 -rss_limit_mb=512"
  [fuzz_teapot]="-max_len=4096 -rss_limit_mb=512" [fuzz_lines]="-max_len=4096 -rss_limit_mb=512"
  [fuzz_ypr]="-max_len=4096 -rss_limit_mb=512" [fuzz_template]="-max_len=4096 -rss_limit_mb=512"
  [fuzz_words]="-max_len=1024 -rss_limit_mb=512" [fuzz_survey]="-max_len=4096 -rss_limit_mb=512")

# The dependency cache must exist: make fuzz builds it first (make deps).
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON \
  -DDEPS_DIR="$deps" -DWERROR="${WERROR:-ON}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# One target's run; its verdict goes to $build/<target>.verdict, for the summary below.
fuzz_one() {
  local target=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1 log=$build/$1.log
  mkdir -p "$corpus" "$artifacts"
  cp "fuzz/corpus/${corpus_of[$target]}"/* "$corpus"/
  find "$artifacts" -type f -delete

  local rc=0
  # shellcheck disable=SC2086 # the options are words
  "$build/fuzz/$target" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs=$FUZZ_RUNS} -timeout=30 \
    -print_final_stats=1 ${options_of[$target]:-} -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?

  local execs rss slowest found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  slowest=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log" | tail -n 1)
  found=$(find "$artifacts" -type f | sort)
  {
    if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
      echo "$target: ${execs:-?} executions, no crash; peak RSS ${rss:-?} MB, slowest unit ${slowest:-?} s"
    else
      echo "$target: ${execs:-?} executions, CRASH (exit $rc)"
      for f in $found; do echo "  input: $f"; done
      grep -m 1 -E '^(==[0-9]+==ERROR|fuzz_[a-z]+:|.*runtime error:)' "$log" | sed 's/^/  /' || true
      echo "  full log: $log"
    fi
  } >"$build/$target.verdict"
}

# The targets run side by side, at most JOBS at a time (each fuzzer is one process on one core).
echo "== ${targets[*]}: ${FUZZ_RUNS:+$FUZZ_RUNS executions or }${seconds}s each"
slots=${JOBS:-$(nproc)}
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  rm -f "$build/$target.verdict"
  fuzz_one "$target" &
done
wait || true
status=0
for target in "${targets[@]}"; do
  cat "$build/$target.verdict" 2>/dev/null || echo "$target: no verdict"
  grep -q ', no crash;' "$build/$target.verdict" 2>/dev/null || status=1
done
exit $status
