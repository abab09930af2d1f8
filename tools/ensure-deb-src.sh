#!/usr/bin/env bash
# Makes sure that apt-get source can fetch Debian's source packages, which
# come through apt and are checked against the signed archive index: where
# PACKAGE=VERSION cannot be fetched, adds a deb-src entry for the suites this
# machine installs from and refreshes the package lists.
#
# Usage: ensure-deb-src.sh PACKAGE=VERSION
#
# One caller at a time: on a new machine the Windows and Linux library builds
# start side by side, and two `apt-get update` runs at once fail on apt's lock.
set -euo pipefail
probe=${1:?usage: ensure-deb-src.sh PACKAGE=VERSION}

say() { echo "ensure-deb-src: $*" >&2; }
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

exec 8>"${TMPDIR:-/tmp}/markferry-deb-src.lock"
flock 8
if apt-get source --print-uris -q "$probe" >/dev/null 2>&1; then exit 0; fi
list=/etc/apt/sources.list.d/debian.sources
target=/etc/apt/sources.list.d/markferry-deb-src.sources
if [ ! -f "$list" ]; then
  say "no deb-src entry and no $list to derive one from: add deb-src lines for this suite"
  exit 1
fi
say "adding $target (deb-src of the suites in $list)"
sed 's/^Types:.*$/Types: deb-src/' "$list" | $sudo tee "$target" >/dev/null
$sudo apt-get update -q >&2
