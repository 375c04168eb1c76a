#!/usr/bin/env bash
# Usage: cmake/sysroot.sh ARCH DIR
# Unpacks the target architecture's OpenSSL, GoogleTest, CLI11 and nlohmann-json
# packages into DIR, the sysroot of a cross build. Nothing is installed: the host's and the
# target's libssl-dev need not be the same version, which multiarch would
# refuse. Adding ARCH to dpkg (for its package lists) needs root.
set -euo pipefail
arch=$1 dir=$2
[ -f "$dir/.complete" ] && exit 0
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the $arch package lists are missing; as root: dpkg --add-architecture $arch && apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture "$arch"
  apt-get update -qq
fi
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
chmod 755 "$debs"  # apt's download user writes here
(cd "$debs" && apt-get download -qq "libssl-dev:$arch" "libssl3:$arch" "libgtest-dev:$arch" libcli11-dev nlohmann-json3-dev)
rm -rf "$dir"
mkdir -p "$dir"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$dir"; done
touch "$dir/.complete"
echo "sysroot for $arch in $dir: $(cd "$debs" && ls | tr '\n' ' ')"
