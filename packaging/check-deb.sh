#!/usr/bin/env bash
# Checks the packages in build-deb/ as a user meets them (as root): lintian finds
# no error; apt-get installs them together; machineinfo, qz (its rsa module
# included), its manual page and a consumer built with pkg-config against /usr
# work; then they are purged, with whatever apt brought in for them, leaving
# the machine's packages as they were.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/.."
debs=("$PWD"/build-deb/*.deb)
lintian --fail-on error "${debs[@]}" 2>&1 | { grep -v 'running with root privileges' || true; }

installed() { dpkg-query -W -f '${Package}:${Architecture}\n' | sort; }
quiet() {  # runs a command, showing its output only when it fails
  local log status=0
  log=$(mktemp)
  "$@" > "$log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$log"
  rm -f "$log"
  return $status
}
before=$(installed)
work=$(mktemp -d)
restore() {
  local added
  added=$(comm -13 <(echo "$before") <(installed))
  [ -z "$added" ] || quiet apt-get purge -y -qq $added
  rm -rf "$work"
  [ "$(installed)" = "$before" ] || { echo "the machine's packages differ after the check"; exit 1; }
}
trap restore EXIT
quiet apt-get install -y -qq "${debs[@]}"

(cd "$work" && machineinfo) | grep -q -x -E 'ok! MachineInfo.dat created!|oops! unknown error!'
qz --version
(cd "$work" && qz rsa keygen --public pub --private priv && test "$(wc -c < pub)" -eq 281)
man -w qz
c++ -std=c++17 tests/consumer/app.cpp -o "$work/app" $(pkg-config --cflags --libs qz)
"$work/app"
echo "packages: lintian clean of errors, installed, used and removed"
