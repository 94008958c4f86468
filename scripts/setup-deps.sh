#!/usr/bin/env bash
# Install zandle's build and test dependencies on Debian (made for bookworm).
#
# - build tools, GoogleTest/GoogleMock, clang (fuzzing, sanitizers), libxxhash-dev and
#   the hosts' libraries and test tools (CLI11, cpp-httplib, liburing, Chromium with its
#   driver and Selenium, Python packaging; zsh, fish and groff for the install tests)
#   come from the machine's own suites;
# - libyyjson-dev 0.12 (+ libyyjson0) comes from Debian's "unstable" suite, added as a
#   separate sources file on the machine's own Debian mirror (read from its existing
#   entry) with an apt pin that keeps every other package of that suite out for good.
#
# Idempotent: when everything is already installed it only checks and exits (no
# apt-get update). Run as root. Environment knobs:
#   APT_ETC             apt's configuration folder (default /etc/apt)
#   DEPS_ALLOW_UPGRADE  1 = go on even if the install would upgrade an installed package
# "setup-deps.sh --mirror" only prints the mirror URI and keyring it would use.
set -euo pipefail

APT_ETC=${APT_ETC:-/etc/apt}
SUITE=unstable
YYJSON_SERIES=0.12
SRC_FILE=$APT_ETC/sources.list.d/zz-yyjson-$SUITE.sources
PIN_FILE=$APT_ETC/preferences.d/zz-yyjson-$SUITE
BASE_PKGS=(build-essential g++ make cmake pkg-config libgtest-dev libgmock-dev
           libbenchmark-dev python3 clang libclang-rt-dev libxxhash-dev
           libcli11-dev libcpp-httplib-dev liburing-dev
           chromium chromium-driver python3-selenium
           python3-setuptools python3-wheel python3-pip python3-venv dpkg-dev
           zsh fish xfsprogs groff-base)
YY_PKGS=(libyyjson-dev libyyjson0)
APT=(apt-get -o DPkg::Lock::Timeout=600 -o "Dir::Etc=$APT_ETC/" -q)
export DEBIAN_FRONTEND=noninteractive

say() { printf 'setup-deps: %s\n' "$*" >&2; }
die() { say "ERROR: $*"; exit 1; }

PIN_TEXT="# Written by zandle setup-deps.sh: nothing from Debian $SUITE is ever installed or
# upgraded, except libyyjson* of the $YYJSON_SERIES series.
Package: *
Pin: release a=$SUITE
Pin-Priority: -10

Package: libyyjson*
Pin: version $YYJSON_SERIES.*
Pin-Priority: 100
"

# Keep the pin in place whenever the extra source exists (cheap, no apt-get update).
ensure_pin() {
  if [[ ! -f $PIN_FILE ]] || [[ "$(cat "$PIN_FILE")"$'\n' != "$PIN_TEXT" ]]; then
    printf '%s' "$PIN_TEXT" > "$PIN_FILE"; say "wrote $PIN_FILE"
  fi
}

# Which of the wanted packages are missing (yyjson also when not of the wanted series).
missing() {
  local out p st ver
  out=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Version}\n' \
        "${BASE_PKGS[@]}" "${YY_PKGS[@]}" 2>/dev/null || true)
  for p in "${BASE_PKGS[@]}" "${YY_PKGS[@]}"; do
    read -r _ st ver < <(awk -v p="$p" '$1==p || $1 ~ "^"p":" {print; exit}' <<<"$out") || true
    if [[ ${st:-} != ii ]]; then echo "$p"
    elif [[ $p == libyyjson* && $ver != "$YYJSON_SERIES".* ]]; then echo "$p"
    fi
    st=; ver=
  done
}

# Derive the Debian mirror from the machine's existing entry for its own release:
# sets MIRROR and SIGNED_BY.
derive_mirror() {
  # shellcheck source=/dev/null
  CODENAME=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $CODENAME ]] || die "no VERSION_CODENAME in /etc/os-release"
  local line
  MIRROR='' SIGNED_BY=''
  line=$( {
    { for f in "$APT_ETC"/sources.list.d/*.sources; do
        if [[ -f $f && $f != "$SRC_FILE" ]]; then cat "$f"; echo; fi
      done; } | awk -v cn="$CODENAME" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " cn " ") && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1], (sb == "" ? "-" : sb); found = 1; exit
        }
        types = suites = uris = sb = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "suites") suites = $0
        else if (key == "uris") uris = $0; else if (key == "signed-by") sb = $0
        else if (key == "enabled") enabled = tolower($0) }
      END { if (!found) flush() }' || true
    for f in "$APT_ETC"/sources.list "$APT_ETC"/sources.list.d/*.list; do
      if [[ -f $f ]]; then cat "$f"; fi
    done | awk -v cn="$CODENAME" '
      $1 == "deb" { sb = "-"
        if ($2 ~ /^\[/) { o = $0; sub(/^deb[ \t]+\[/, "", o); sub(/\].*/, "", o)
          if (match(o, /signed-by=[^ ]+/)) sb = substr(o, RSTART + 10, RLENGTH - 10)
          sub(/^deb[ \t]+\[[^]]*\][ \t]+/, "") ; $0 = "deb " $0 }
        if ($3 == cn) { print $2, sb; exit } }'
  } | head -n 1 ) || true
  read -r MIRROR SIGNED_BY <<<"$line" || true
  [[ -n ${MIRROR:-} ]] || die "no 'deb' entry for suite $CODENAME found under $APT_ETC"
  if [[ ${SIGNED_BY:--} == - ]]; then
    SIGNED_BY=
    [[ -f /usr/share/keyrings/debian-archive-keyring.gpg ]] &&
      SIGNED_BY=/usr/share/keyrings/debian-archive-keyring.gpg
  fi
  return 0
}
if [[ ${1:-} == --mirror ]]; then derive_mirror; echo "$MIRROR ${SIGNED_BY:--}"; exit 0; fi

[[ -f $SRC_FILE ]] && [[ $(id -u) == 0 ]] && ensure_pin
mapfile -t NEED < <(missing)
if (( ${#NEED[@]} == 0 )); then
  say "all present: yyjson $(pkg-config --modversion yyjson), libxxhash $(pkg-config --modversion libxxhash)"
  exit 0
fi
say "missing: ${NEED[*]}"
[[ $(id -u) == 0 ]] || die "run as root"

derive_mirror
say "mirror of $CODENAME: $MIRROR"

# Pin first, then the source: there is never a moment with the suite unpinned.
ensure_pin
SB_LINE=""
[[ -n $SIGNED_BY ]] && SB_LINE="Signed-By: $SIGNED_BY"$'\n'
SRC_TEXT="# Written by zandle setup-deps.sh, for libyyjson-dev only (see $PIN_FILE).
Types: deb
URIs: $MIRROR
Suites: $SUITE
Components: main
${SB_LINE}"
if [[ ! -f $SRC_FILE ]] || [[ "$(cat "$SRC_FILE")"$'\n' != "$SRC_TEXT" ]]; then
  printf '%s' "$SRC_TEXT" > "$SRC_FILE"; say "wrote $SRC_FILE"
fi

"${APT[@]}" update
cand=$(apt-cache -o "Dir::Etc=$APT_ETC/" policy libyyjson-dev | awk '/Candidate:/ {print $2}')
[[ $cand == "$YYJSON_SERIES".* ]] ||
  die "Debian $SUITE offers libyyjson-dev '$cand', not the $YYJSON_SERIES series"

# Simulate first: only new packages, no upgrade, no removal, nothing else from $SUITE.
mapfile -t NEED < <(missing)
sim=$("${APT[@]}" -s install --no-install-recommends "${NEED[@]}")
say "simulation:"; grep -E '^(Inst|Remv|Conf)' <<<"$sim" >&2 || true
bad=$(grep -E '^Inst [^ ]+ \[|^Remv ' <<<"$sim" || true)
if [[ -n $bad && ${DEPS_ALLOW_UPGRADE:-0} != 1 ]]; then
  die "the install would change installed packages (set DEPS_ALLOW_UPGRADE=1 to allow):
$bad"
fi
bad=$(grep -E "^Inst " <<<"$sim" | grep -E "[:/]${SUITE}[] ]" | grep -vE '^Inst libyyjson' || true)
[[ -z $bad ]] || die "the install would take more than libyyjson* from $SUITE:
$bad"

"${APT[@]}" install -y --no-install-recommends "${NEED[@]}"
mapfile -t NEED < <(missing)
(( ${#NEED[@]} == 0 )) || die "still missing after install: ${NEED[*]}"
say "done: yyjson $(pkg-config --modversion yyjson), libxxhash $(pkg-config --modversion libxxhash)"
