#!/usr/bin/env bash
# Install zandle's dependencies on Debian (made for bookworm), by set:
#
#   setup-deps.sh            the run set: build and run the tool, its web page (zandle-ui)
#                            and the Python binding; what ./zandle.sh installs
#   setup-deps.sh --test     the run set, the test set and the cluster set: what
#                            scripts/test.sh installs
#   setup-deps.sh --cluster  the run set and the cluster set (the cluster driver's Python
#                            packages)
#   setup-deps.sh --check    with any of the above: only tell what is missing (exit 1 if any)
#   setup-deps.sh --list     with any of the above: print the set's packages, one a line
#   setup-deps.sh --mirror   print the mirror URI and keyring the extra source would use
#
# Everything comes from the machine's own release (its main, -updates and -security
# suites), except libyyjson-dev 0.12 (+ libyyjson0), which only Debian's "unstable" suite
# carries: that suite is added as a separate sources file on the machine's own Debian
# mirror (read from its existing entry), with an apt pin that keeps every other package
# of it out for good.
#
# Before installing, the install is simulated and judged (install_verdict): a new package
# or an upgrade from the machine's own release goes, as a plain apt-get install would take
# it; a removal, or any package from elsewhere but libyyjson*, stops the run.
#
# Idempotent: when everything is already installed it only checks and exits (no
# apt-get update), as any user. Installing needs root. APT_ETC names apt's configuration
# folder (default /etc/apt).
set -euo pipefail

# -- the sets. To add a package, put it in the one set that needs it (CONTRIBUTING.md).
RUN_PKGS=(build-essential g++ make cmake pkg-config python3
          libxxhash-dev libcli11-dev libcpp-httplib-dev liburing-dev
          libsqlite3-dev libssl-dev libvips-dev)
TEST_PKGS=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
           chromium chromium-driver python3-selenium
           python3-setuptools python3-wheel python3-pip python3-venv dpkg-dev
           zsh fish xfsprogs groff-base mmdebstrap)
CLUSTER_PKGS=(python3-distributed python3-dask)
# From $SUITE, pinned; part of the run set.
YY_PKGS=(libyyjson-dev libyyjson0)

APT_ETC=${APT_ETC:-/etc/apt}
SUITE=unstable
YYJSON_SERIES=0.12
SRC_FILE=$APT_ETC/sources.list.d/zz-yyjson-$SUITE.sources
PIN_FILE=$APT_ETC/preferences.d/zz-yyjson-$SUITE
APT=(apt-get -o DPkg::Lock::Timeout=600 -o "Dir::Etc=$APT_ETC/" -q)
APT_CACHE=(apt-cache -o "Dir::Etc=$APT_ETC/")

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

# own_archives CODENAME < (apt-cache policy): the machine's own release - the suites
# CODENAME, CODENAME-updates and CODENAME-security - named as apt names a package's
# origin in a simulation ("Label:Version/Archive", e.g. "Debian:12.15/oldstable",
# "Debian-Security:12/oldstable-security"), one a line.
own_archives() {
  awk -v cn="$1" '
    $1 == "release" {
      sub(/^[ \t]*release[ \t]+/, "")
      v = a = n = l = ""
      k = split($0, kv, ",")
      for (i = 1; i <= k; i++) {
        key = substr(kv[i], 1, 2); val = substr(kv[i], 3)
        if (key == "v=") v = val; else if (key == "a=") a = val
        else if (key == "n=") n = val; else if (key == "l=") l = val
      }
      if (a != "" && (n == cn || n == cn "-updates" || n == cn "-security")) {
        s = (l != "" ? l ":" : "") (v != "" ? v "/" : "") a
        if (!(s in seen)) { seen[s] = 1; print s }
      }
    }'
}

# install_verdict OWN < (apt-get -s install ...): the decision on a simulated install.
# OWN is own_archives' list. Prints every line the install must not carry out and fails
# when there is one. Allowed: a new package or an upgrade whose version the machine's own
# release carries (any one of the origins apt lists for it), as apt-get install itself
# would take it; libyyjson* from $SUITE. Refused: any removal, and any other package whose
# version comes only from elsewhere (another suite, another repository).
install_verdict() {
  local own=$1 line name src ok bad=0
  local -a origins
  local re='^Inst ([^ ]+)( \[[^]]*\])? \([^ ]+ (.*) \[[^]]*\]\)'
  while IFS= read -r line; do
    case $line in
      Remv\ *|Purg\ *) printf '%s\n' "$line"; bad=1; continue ;;
      Inst\ *) ;;
      *) continue ;;
    esac
    ok=0
    if [[ $line =~ $re ]]; then
      name=${BASH_REMATCH[1]}
      mapfile -t origins < <(sed 's/, /\n/g' <<<"${BASH_REMATCH[3]}")
      for src in "${origins[@]}"; do
        if grep -qxF -- "$src" <<<"$own"; then ok=1; fi
        if [[ $name == libyyjson* && ( $src == *:$SUITE || $src == */$SUITE ) ]]; then ok=1; fi
      done
    fi
    (( ok )) || { printf '%s\n' "$line"; bad=1; }
  done
  return $bad
}

# Keep the pin in place whenever the extra source exists (cheap, no apt-get update).
ensure_pin() {
  if [[ ! -f $PIN_FILE ]] || [[ "$(cat "$PIN_FILE")"$'\n' != "$PIN_TEXT" ]]; then
    printf '%s' "$PIN_TEXT" > "$PIN_FILE"; say "wrote $PIN_FILE"
  fi
}

# Which of the wanted packages (WANT) are missing (yyjson also when not of the series).
missing() {
  local out p st ver
  out=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Version}\n' "${WANT[@]}" \
        2>/dev/null || true)
  for p in "${WANT[@]}"; do
    read -r _ st ver < <(awk -v p="$p" '$1==p || $1 ~ "^"p":" {print; exit}' <<<"$out") || true
    if [[ ${st:-} != ii ]]; then echo "$p"
    elif [[ $p == libyyjson* && $ver != "$YYJSON_SERIES".* ]]; then echo "$p"
    fi
    st=; ver=
  done
}

# The machine's codename, from /etc/os-release: sets CODENAME.
read_codename() {
  # shellcheck source=/dev/null
  CODENAME=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $CODENAME ]] || die "no VERSION_CODENAME in /etc/os-release"
}

# Derive the Debian mirror from the machine's existing entry for its own release:
# sets MIRROR and SIGNED_BY.
derive_mirror() {
  read_codename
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

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}" >&2
  exit 2
}

main() {
  local what=run mode=install arg
  for arg in "$@"; do
    case $arg in
      --test) what=test ;;
      --cluster) [[ $what == test ]] || what=cluster ;;
      --check) mode=check ;;
      --list) mode=list ;;
      --mirror) derive_mirror; echo "$MIRROR ${SIGNED_BY:--}"; return 0 ;;
      -h|--help) usage ;;
      *) say "unknown argument '$arg'"; usage ;;
    esac
  done
  WANT=("${RUN_PKGS[@]}" "${YY_PKGS[@]}")
  case $what in
    test) WANT+=("${TEST_PKGS[@]}" "${CLUSTER_PKGS[@]}") ;;
    cluster) WANT+=("${CLUSTER_PKGS[@]}") ;;
  esac
  if [[ $mode == list ]]; then printf '%s\n' "${WANT[@]}"; return 0; fi
  export DEBIAN_FRONTEND=noninteractive

  [[ -f $SRC_FILE ]] && [[ $(id -u) == 0 ]] && ensure_pin
  mapfile -t NEED < <(missing)
  if (( ${#NEED[@]} == 0 )); then
    say "all present ($what set): yyjson $(pkg-config --modversion yyjson)," \
        "libxxhash $(pkg-config --modversion libxxhash)"
    return 0
  fi
  say "missing: ${NEED[*]}"
  [[ $mode == install ]] || return 1
  [[ $(id -u) == 0 ]] || die "run as root"

  derive_mirror
  say "mirror of $CODENAME: $MIRROR"

  # Pin first, then the source: there is never a moment with the suite unpinned.
  ensure_pin
  local sb_line="" src_text
  [[ -n $SIGNED_BY ]] && sb_line="Signed-By: $SIGNED_BY"$'\n'
  src_text="# Written by zandle setup-deps.sh, for libyyjson-dev only (see $PIN_FILE).
Types: deb
URIs: $MIRROR
Suites: $SUITE
Components: main
${sb_line}"
  if [[ ! -f $SRC_FILE ]] || [[ "$(cat "$SRC_FILE")"$'\n' != "$src_text" ]]; then
    printf '%s' "$src_text" > "$SRC_FILE"; say "wrote $SRC_FILE"
  fi

  "${APT[@]}" update
  local cand own sim bad
  cand=$("${APT_CACHE[@]}" policy libyyjson-dev | awk '/Candidate:/ {print $2}')
  [[ $cand == "$YYJSON_SERIES".* ]] ||
    die "Debian $SUITE offers libyyjson-dev '$cand', not the $YYJSON_SERIES series"
  own=$("${APT_CACHE[@]}" policy | own_archives "$CODENAME")
  [[ -n $own ]] || die "apt-cache policy names no release of $CODENAME"

  mapfile -t NEED < <(missing)
  sim=$("${APT[@]}" -s install --no-install-recommends "${NEED[@]}" 2>&1) ||
    die "apt-get cannot install ${NEED[*]}:
$sim"
  say "simulation ($(grep -c '^Inst ' <<<"$sim" || true) packages):"
  grep -E '^(Inst|Remv|Purg)' <<<"$sim" >&2 || true
  if ! bad=$(install_verdict "$own" <<<"$sim"); then
    die "the install would remove packages, or take them from elsewhere than" \
        "$CODENAME's own release ($(paste -sd' ' <<<"$own")) and libyyjson* from $SUITE;" \
        "install or remove these yourself first, then run this again:
$bad"
  fi

  "${APT[@]}" install -y --no-install-recommends "${NEED[@]}"
  mapfile -t NEED < <(missing)
  (( ${#NEED[@]} == 0 )) || die "still missing after install: ${NEED[*]}"
  say "done ($what set): yyjson $(pkg-config --modversion yyjson)," \
      "libxxhash $(pkg-config --modversion libxxhash)"
}

# Sourced (by the tests of the decision) it only defines the functions.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main "$@"; fi
