#!/usr/bin/env bash
# Completes the packages CPack made, in place, with what CPack cannot say:
# - no maintainer scripts that only run ldconfig: libqz1 has dpkg's ldconfig
#   trigger, and CPack adds them for any library under /usr/lib (qz-server's
#   own scripts, which do more, stay);
# - Multi-Arch: same for libqz1 and libqz-dev, whose files lie in the multiarch
#   folder or are the same on every architecture;
# - binaries without the compiler's .comment and .note sections, and the static
#   library without debugging symbols, as Debian's own packaging strips them.
# Usage: finish-deb.sh DEB...
set -euo pipefail
for deb in "$@"; do
  dir=$(mktemp -d)
  # The folder becomes the package's root, ./: mktemp makes it 0700, and
  # dpkg -x would leave its target so.
  chmod 0755 "$dir"
  dpkg-deb -R "$deb" "$dir"
  for script in postinst postrm; do
    f=$dir/DEBIAN/$script
    [ -e "$f" ] || continue
    # Only CPack's ldconfig call, between its shell line and set -e.
    if [ -z "$(grep -v -x -E '#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|[[:space:]]*ldconfig|fi|' "$f")" ]; then
      rm "$f"
    fi
  done
  while IFS= read -r -d '' f; do
    case $(file -b "$f") in
      *"current ar archive"*)
        strip --strip-debug --remove-section=.comment --remove-section=.note \
          --enable-deterministic-archives "$f" ;;
      ELF*) strip --remove-section=.comment --remove-section=.note "$f" ;;
    esac
  done < <(find "$dir" -path "$dir/DEBIAN" -prune -o -type f -print0)
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r md5sum > DEBIAN/md5sums)
  package=$(sed -n 's/^Package: //p' "$dir/DEBIAN/control")
  case $package in
    libqz[0-9]* | libqz-dev)
      grep -q '^Multi-Arch:' "$dir/DEBIAN/control" || sed -i '/^Architecture:/a Multi-Arch: same' "$dir/DEBIAN/control"
      ;;
  esac
  dpkg-deb --root-owner-group -Zxz -b "$dir" "$deb" > /dev/null
  rm -rf "$dir"
done
