#!/usr/bin/env bash
# Run zandle from a source checkout, building it first when needed:
#
#   ./zandle.sh [OPTIONS] [PATH...]      (./zandle.sh --help for the options)
#   ./zandle.sh ui [DIR...]              the local web page
#
# The first run installs what building and running the tool needs (the run
# set of scripts/setup-deps.sh, as root; the test tools are left to
# scripts/test.sh) and configures a release build in build/release; every
# run then brings that build up to date (quietly, only what changed) and
# runs the tool with the arguments given.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$src/build/release
log=$src/build/release.log

say() { printf 'zandle.sh: %s\n' "$*" >&2; }

setup_deps() {
  if [[ $(id -u) == 0 ]]; then
    "$src/scripts/setup-deps.sh" || { say "installing the build dependencies failed"; exit 1; }
    return 0
  fi
  # Checking needs no root; it only fails when something is missing.
  local out
  if out=$("$src/scripts/setup-deps.sh" --check 2>&1); then return 0; fi
  say "build dependencies are missing: $(sed -n 's/.*missing: //p' <<<"$out" | head -n 1)"
  say "install them once as root, then run this again:  sudo $src/scripts/setup-deps.sh"
  exit 1
}

mkdir -p "$src/build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  say "first run: checking the dependencies, then building into build/release ..."
  setup_deps
  if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANDLE_BUILD_TESTS=OFF \
       >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$build/CMakeCache.txt"  # configure again next time
    say "configuring failed (log: build/release.log)"
    exit 1
  fi
fi
if ! cmake --build "$build" --target zandle_cli -j "$(nproc 2>/dev/null || echo 2)" \
     >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  say "building failed (log: build/release.log)"
  exit 1
fi
exec "$build/cli/zandle" "$@"
