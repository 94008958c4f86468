#!/usr/bin/env python3
"""The decision of scripts/setup-deps.sh on a simulated install, on recorded outputs.

    check_setup_deps.py SETUP_DEPS_SH

The script is sourced (it then only defines its functions): own_archives reads a recorded
`apt-cache policy` of a Debian 12 machine with the pinned unstable suite and one more
repository, and install_verdict judges recorded `apt-get -s install` outputs. Each row
says which lines must be refused; the rest must go. Nothing is installed or asked of apt.
"""

import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]

# `apt-cache policy` of a bookworm machine (mirror names replaced), with the pinned
# unstable source and a third-party repository.
POLICY = """\
Package files:
 100 /var/lib/dpkg/status
     release a=now
 -10 http://mirror.example/debian unstable/main amd64 Packages
     release o=Debian,a=unstable,n=sid,l=Debian,c=main,b=amd64
     origin mirror.example
 500 http://mirror.example/debian-security bookworm-security/main amd64 Packages
     release v=12,o=Debian,a=oldstable-security,n=bookworm-security,l=Debian-Security,c=main,b=amd64
     origin mirror.example
 500 http://mirror.example/debian bookworm-updates/main amd64 Packages
     release v=12-updates,o=Debian,a=oldstable-updates,n=bookworm-updates,l=Debian,c=main,b=amd64
     origin mirror.example
 500 http://mirror.example/debian bookworm/main amd64 Packages
     release v=12.15,o=Debian,a=oldstable,n=bookworm,l=Debian,c=main,b=amd64
     origin mirror.example
 500 https://repo.example/node_20.x nodistro/main amd64 Packages
     release o=Node Source,n=nodistro,l=Node Source,c=main,b=amd64
     origin repo.example
 100 http://mirror.example/debian bookworm-backports/main amd64 Packages
     release o=Debian Backports,a=oldstable-backports,n=bookworm-backports,l=Debian Backports,c=main,b=amd64
     origin mirror.example
Pinned packages:
     libyyjson-dev -> 0.12.0+ds-2 with priority 100
"""

OWN = ["Debian-Security:12/oldstable-security", "Debian:12-updates/oldstable-updates",
       "Debian:12.15/oldstable"]

# The first run of scripts/test.sh on a new machine (abridged): libpcre2-8-0 10.42-1 is
# installed and a new package needs the security suite's build.
FRESH_MACHINE = """\
NOTE: This is only a simulation!
      apt-get needs root privileges for real execution.
Reading package lists...
Building dependency tree...
Reading state information...
Inst libpcre2-8-0 [10.42-1] (10.42-1+deb12u2 Debian-Security:12/oldstable-security [amd64])
Conf libpcre2-8-0 (10.42-1+deb12u2 Debian-Security:12/oldstable-security [amd64])
Inst libdouble-conversion3 (3.2.1-1 Debian:12.15/oldstable [amd64])
Inst libopenjp2-7 (2.5.0-2+deb12u3 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [amd64])
Inst chromium-common (156.0.8078.159-1~deb12u1 Debian-Security:12/oldstable-security [amd64])
Inst libpcre2-32-0 (10.42-1+deb12u2 Debian-Security:12/oldstable-security [amd64])
Inst libyyjson0 (0.12.0+ds-2 Debian:unstable [amd64])
Inst libyyjson-dev (0.12.0+ds-2 Debian:unstable [amd64])
Inst zsh (5.9-4+b15 Debian:12.15/oldstable [amd64])
Conf libdouble-conversion3 (3.2.1-1 Debian:12.15/oldstable [amd64])
Conf libyyjson0 (0.12.0+ds-2 Debian:unstable [amd64])
"""

CASES = [
    # (name, simulation, the lines that must be refused)
    ("only new packages", """\
Inst libcli11-dev (2.1.2+ds-1 Debian:12.15/oldstable [all])
Inst libxxhash-dev (0.8.1-1 Debian:12.15/oldstable [amd64])
Conf libcli11-dev (2.1.2+ds-1 Debian:12.15/oldstable [all])
Conf libxxhash-dev (0.8.1-1 Debian:12.15/oldstable [amd64])
""", []),
    ("a fresh machine: a security upgrade of an installed library", FRESH_MACHINE, []),
    # apt adds "[]" (what the step leaves broken for a moment) after some lines
    ("security upgrades with the trailing list apt adds", """\
Inst libssl-dev [3.0.19-1~deb12u2] (3.0.22-1~deb12u2 Debian-Security:12/oldstable-security [amd64]) []
Inst libssl3 [3.0.19-1~deb12u2] (3.0.22-1~deb12u2 Debian-Security:12/oldstable-security [amd64])
Inst openssl [3.0.19-1~deb12u2] (3.0.22-1~deb12u2 Debian-Security:12/oldstable-security [amd64])
""", []),
    ("a point-release upgrade and one from -updates", """\
Inst libglib2.0-0 [2.74.6-2+deb12u8] (2.74.6-2+deb12u9 Debian:12.15/oldstable [amd64])
Inst tzdata [2025b-0+deb12u1] (2025b-0+deb12u2 Debian:12-updates/oldstable-updates [all])
""", []),
    ("a package from unstable pulled in", """\
Inst libyyjson0 (0.12.0+ds-2 Debian:unstable [amd64])
Inst libpcre2-8-0 [10.42-1+deb12u2] (10.49-1 Debian:unstable [amd64])
Inst libc6 [2.36-9+deb12u10] (2.41-12 Debian:unstable [amd64]) []
Inst libyyjson-dev (0.12.0+ds-2 Debian:unstable [amd64])
""", ["Inst libpcre2-8-0 [10.42-1+deb12u2] (10.49-1 Debian:unstable [amd64])",
      "Inst libc6 [2.36-9+deb12u10] (2.41-12 Debian:unstable [amd64]) []"]),
    ("a new package from unstable that is not yyjson", """\
Inst libcpp-httplib0.41 (0.41.0+ds-1 Debian:unstable [amd64])
Inst libyyjson-doc (0.12.0+ds-2 Debian:unstable [all])
""", ["Inst libcpp-httplib0.41 (0.41.0+ds-1 Debian:unstable [amd64])"]),
    ("a removal", """\
Remv libjpeg-dev [1:2.1.5-2]
Remv libjpeg62-turbo-dev [1:2.1.5-2]
Inst libjpeg9-dev (1:9e-1 Debian:12.15/oldstable [amd64])
""", ["Remv libjpeg-dev [1:2.1.5-2]", "Remv libjpeg62-turbo-dev [1:2.1.5-2]"]),
    ("a purge", "Purg libjpeg-dev [1:2.1.5-2]\n", ["Purg libjpeg-dev [1:2.1.5-2]"]),
    # one version, two origins: the machine's own release carries it, so it goes
    ("a mixed line with two sources of the own release", """\
Inst liblcms2-2 [2.14-2] (2.14-2+deb12u1 Debian:12.15/oldstable, Debian-Security:12/oldstable-security [amd64])
""", []),
    ("a mixed line: the same version in the own release and in unstable", """\
Inst python3-async-generator (1.10-4 Debian:12.15/oldstable, Debian:unstable [all])
""", []),
    ("a mixed line: unstable and another repository", """\
Inst libfoo1 (2.0-1 Debian:unstable, Node Source:nodistro [amd64])
""", ["Inst libfoo1 (2.0-1 Debian:unstable, Node Source:nodistro [amd64])"]),
    ("another repository, backports", """\
Inst nodejs (20.20.2-1nodesource1 Node Source:nodistro [amd64])
Inst cmake [3.25.1-1] (3.31.6-1~bpo12+1 Debian Backports:oldstable-backports [amd64])
""", ["Inst nodejs (20.20.2-1nodesource1 Node Source:nodistro [amd64])",
      "Inst cmake [3.25.1-1] (3.31.6-1~bpo12+1 Debian Backports:oldstable-backports [amd64])"]),
    # an origin that looks like the own release's but is not one of its files
    ("a name that only resembles the own release", """\
Inst evil (1.0 Debian:12.15/oldstable-proposed-updates [amd64])
Inst evil2 (1.0 Debian:12.16/oldstable [amd64])
""", ["Inst evil (1.0 Debian:12.15/oldstable-proposed-updates [amd64])",
      "Inst evil2 (1.0 Debian:12.16/oldstable [amd64])"]),
    ("an install line apt did not write as expected", "Inst oddity\n", ["Inst oddity"]),
    ("nothing to do", "0 upgraded, 0 newly installed, 0 to remove and 3 not upgraded.\n", []),
]

HARNESS = r'''
set -euo pipefail
source "$1"
own=$(own_archives bookworm < "$2")
printf '%s\n' "$own" > "$2.own"
install_verdict "$own"
'''


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        policy = os.path.join(tmp, "policy")
        with open(policy, "w") as f:
            f.write(POLICY)
        for name, sim, refused in CASES:
            p = subprocess.run(["bash", "-c", HARNESS, "harness", SCRIPT, policy],
                               input=sim, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
            with open(policy + ".own") as f:
                own = sorted(f.read().split("\n")[:-1])
            if own != OWN:
                print("FAIL: own_archives gave %r, not %r" % (own, OWN))
                sys.exit(1)
            got = p.stdout.splitlines()
            want_rc = 1 if refused else 0
            if got != refused or p.returncode != want_rc or p.stderr:
                failures.append("%s: exit %d (want %d), refused %r, want %r%s"
                                % (name, p.returncode, want_rc, got, refused,
                                   "\n  stderr: " + p.stderr if p.stderr else ""))
            else:
                print("ok: %s (%d refused)" % (name, len(refused)))
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("every one of the %d simulations judged as recorded" % len(CASES))
    sys.exit(1 if failures else 0)


main()
