#!/usr/bin/env bash
# The whole test run, from a fresh clone: install the dependencies, then
# configure, build and test in each configuration.
#
#   scripts/test.sh                 release, then ASan+UBSan, then TSan
#   scripts/test.sh release asan    just those
#
# Build trees go to build/test-<config>. Any test failure or sanitizer report
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

configs=("$@")
(( ${#configs[@]} )) || configs=(release asan tsan)

if [[ $(id -u) == 0 ]]; then
  scripts/setup-deps.sh
else
  scripts/setup-deps.sh || { echo "test: run scripts/setup-deps.sh as root first" >&2; exit 1; }
fi

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

for config in "${configs[@]}"; do
  dir=build/test-$config
  case $config in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ; exclude=() ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDLE_SANITIZE=address) ; exclude=(-LE nosan) ;;
    tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDLE_SANITIZE=thread) ; exclude=(-LE nosan) ;;
    *) echo "test: unknown configuration '$config' (release, asan, tsan)" >&2; exit 2 ;;
  esac
  echo "=== $config ==="
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${exclude[@]}")
done
