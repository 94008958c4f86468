#!/usr/bin/env bash
# The whole test run, from a fresh clone: install the dependencies (the run
# and test sets of scripts/setup-deps.sh), then configure, build and test in
# each configuration.
#
#   scripts/test.sh                 release, ASan+UBSan, TSan, then fuzz
#   scripts/test.sh release asan    just those
#
# fuzz builds the libFuzzer targets with clang and ASan+UBSan, replays their
# seed corpora, then runs every target at once for ZANDLE_FUZZ_SECONDS
# (default 30), growing a corpus in its build tree.
#
# Build trees go to build/test-<config>. Any test failure or sanitizer report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

configs=("$@")
(( ${#configs[@]} )) || configs=(release asan tsan fuzz)

# The run set and the test set (the test tools, browser, shells, clean roots).
if [[ $(id -u) == 0 ]]; then
  scripts/setup-deps.sh --test
else
  scripts/setup-deps.sh --test --check ||
    { echo "test: run scripts/setup-deps.sh --test as root first" >&2; exit 1; }
fi

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Runs each fuzz target (one per tests/fuzz/corpus/<name>) for a bounded
# time, all at once; a crash, leak, sanitizer report or timeout fails it and
# leaves the input in <build>/fuzz-artifacts.
run_fuzzers() {
  local dir secs=${ZANDLE_FUZZ_SECONDS:-30} t status=0
  dir=$(cd "$1" && pwd)
  local -a names=() pids=()
  mkdir -p "$dir/fuzz-artifacts"
  for t in tests/fuzz/corpus/*/; do
    t=$(basename "$t")
    mkdir -p "$dir/fuzz-corpus/$t"
    "$dir/tests/fuzz/zandle_fuzz_$t" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$dir/fuzz-artifacts/$t-" "$dir/fuzz-corpus/$t" "$PWD/tests/fuzz/corpus/$t" \
      >"$dir/fuzz-$t.log" 2>&1 &
    names+=("$t")
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$dir/fuzz-${names[$i]}.log")"
    else
      echo "fuzz ${names[$i]}: FAILED (log: $dir/fuzz-${names[$i]}.log)" >&2
      tail -n 60 "$dir/fuzz-${names[$i]}.log" >&2
      status=1
    fi
  done
  return $status
}

for config in "${configs[@]}"; do
  dir=build/test-$config
  if [[ $config == fuzz ]]; then
    echo "=== fuzz ==="
    # Only the fuzz targets: with clang's static sanitizer runtime the shared
    # library itself does not link under -Wl,--no-undefined.
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZANDLE_SANITIZE=address -DZANDLE_BUILD_FUZZ=ON >/dev/null
    cmake --build "$dir" -j "$jobs" --target zandle_fuzz_all
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -L fuzz)
    run_fuzzers "$dir"
    continue
  fi
  case $config in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ; exclude=() ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDLE_SANITIZE=address) ; exclude=(-LE nosan) ;;
    tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDLE_SANITIZE=thread) ; exclude=(-LE nosan) ;;
    *) echo "test: unknown configuration '$config' (release, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  echo "=== $config ==="
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${exclude[@]}")
done
