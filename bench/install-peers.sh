#!/usr/bin/env bash
# Installs the duplicate finders the benchmark compares against, and GNU time,
# from Debian's archive. Idempotent: returns at once when all are installed
# (no package list refresh then). Takes only what the configured sources and
# pins already offer; adds no source.
set -euo pipefail

PEERS=(fdupes jdupes rdfind rmlint time fd-find)

missing=()
for p in "${PEERS[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$st" == installed ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
echo "install-peers: installing ${missing[*]}" >&2
APT=(apt-get -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { $SUDO "${APT[@]}" update -qq &&
       $SUDO "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-peers: could not install ${missing[*]}" >&2
  exit 1
fi
