#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a temporary prefix, then builds and runs a
# consumer against it, once through find_package(qz) and once through pkg-config.
# Usage: check.sh BUILD_DIR SOURCE_DIR CXX [TOOLCHAIN_FILE]
set -euo pipefail
build=$1 src=$2 cxx=$3 toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/qz/qz.h lib/pkgconfig/qz.pc lib/cmake/qz/qzConfig.cmake bin/machineinfo bin/qz \
         lib/qz/qz-rsa.so share/man/man1/machineinfo.1 share/man/man1/qz.1; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
# The installed qz finds its rsa module where it was installed.
"$work/prefix/bin/qz" rsa keygen --public "$work/pub" --private "$work/priv" ||
  { echo "the installed qz cannot run its rsa commands"; exit 1; }
if grep -rl 'include <openssl' "$work/prefix/include"; then
  echo "an installed header includes OpenSSL"; exit 1
fi

args=(-S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/app"

flags=()
if [ -n "$toolchain" ]; then
  # A 32-bit consumer finds the i386 libcrypto.pc, not the host's.
  flags+=(-m32)
  export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
fi
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" "$src/app.cpp" -o "$work/app-pc" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs qz)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/app-pc"
