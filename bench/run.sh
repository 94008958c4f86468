#!/usr/bin/env bash
# The benchmark: zandle and its peers side by side on the generated corpora.
#
#   bench/run.sh [--cold] [--quick] [--runs N] [--corpora a,b] [--tools a,b]
#
# Installs the dependencies and the peers from Debian, builds a release tree
# (build/release, or $BUILD_DIR), generates the corpora once under
# $CORPUS_ROOT (default: <system temp dir>/bench-corpora; the full set takes
# about 24 GiB, the million-file corpus 13 of them), runs every tool on every
# corpus - the four generated ones, a million files, and the real tree /usr -
# and writes bench/RESULTS.md. See the README for how long each part takes.
# --cold (as root) drops the page cache before every measured run, runs the
# four generated corpora and writes only the cold section of RESULTS.md.
# --quick uses small corpora and writes its report into the build tree
# instead, as do runs limited with --corpora or --tools. Other options go to
# bench/bench.py (see its --help). ZANDLE_BIN=path measures that zandle
# binary instead of building one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cd "$repo"

cold=
for arg in "$@"; do [[ $arg == --cold ]] && cold=-cold; done
if [[ -n $cold && $(id -u) != 0 ]]; then
  echo "bench: --cold drops the page cache before every run, which needs root; run it as root" >&2
  exit 2
fi

build=${BUILD_DIR:-build/release}
n=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$(( n < 8 ? n : 8 ))}

if [[ $(id -u) == 0 ]]; then
  scripts/setup-deps.sh
else
  scripts/setup-deps.sh || { echo "bench: run scripts/setup-deps.sh as root first" >&2; exit 1; }
fi
bench/install-peers.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANDLE_BUILD_BENCH=ON >/dev/null
targets=(zandle_readfloor zandle_launch zandle_stages)
[[ -n ${ZANDLE_BIN:-} ]] || targets+=(zandle_cli)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
zandle=${ZANDLE_BIN:-$build/cli/zandle}
[[ -x $zandle ]] || { echo "bench: no zandle binary at $zandle" >&2; exit 1; }

python3 bench/bench.py --zandle "$zandle" --readfloor "$build/bench/zandle_readfloor" \
  --launch "$build/bench/zandle_launch" --stages "$build/bench/zandle_stages" \
  --raw "$build/bench-results$cold.json" --args-text "$(printf ' %s' "$@")" "$@"

# The cluster block (bench/cluster.py; warm, full or --quick runs): zandle-cluster on a local
# cluster against zandle on the whole tree. Dask is seen by Debian's own python3 only.
cluster_args=() cluster_results=bench/RESULTS.md
for arg in "$@"; do
  case $arg in
    --quick) cluster_args+=(--quick) cluster_results=$build/RESULTS-partial.md ;;
    --cold|--corpora*|--tools*) cluster_results= ;;
  esac
done
if [[ -n $cluster_results ]] && /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  /usr/bin/python3 bench/cluster.py --zandle "$zandle" --library "$build/libzandle.so" \
    --results "$cluster_results" --raw "$build/bench-cluster.json" \
    --args-text "$(printf ' %s' "${cluster_args[@]}")" "${cluster_args[@]}"
fi
