#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a temporary prefix, then builds and runs a
# consumer against it, once through find_package(qz) and once through pkg-config.
# Usage: check.sh BUILD_DIR SOURCE_DIR CXX [TOOLCHAIN_FILE [EMULATOR [SYSROOT]]]
# EMULATOR (a CMake list) runs the programs of a build this machine cannot run;
# SYSROOT holds a cross build's target libraries.
set -euo pipefail
build=$1 src=$2 cxx=$3 toolchain=${4:-} sysroot=${6:-}
IFS=';' read -r -a emulator <<< "${5:-}"
run() { "${emulator[@]}" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in include/qz/qz.h lib/pkgconfig/qz.pc lib/cmake/qz/qzConfig.cmake bin/machineinfo bin/qz \
         lib/qz/qz-rsa.so share/man/man1/machineinfo.1 share/man/man1/qz.1; do
  [ -e "$work/prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
# The installed qz finds its rsa module where it was installed.
run "$work/prefix/bin/qz" rsa keygen --public "$work/pub" --private "$work/priv" ||
  { echo "the installed qz cannot run its rsa commands"; exit 1; }
if grep -rl 'include <openssl' "$work/prefix/include"; then
  echo "an installed header includes OpenSSL"; exit 1
fi

# qz_DIR as well: a cross toolchain looks for packages only inside its sysroot.
args=(-S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -Dqz_DIR="$work/prefix/lib/cmake/qz"
      -DCMAKE_CXX_COMPILER="$cxx")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
run "$work/cmake/app"

# Each ARIA call on each path, a fresh process each, leaves no key material on
# the stack, even once the dynamic linker has saved the registers there to bind
# a later call (lazily, as programs bind by default). Native builds only: the
# registers are cleared on x86, and what an emulator's linker saves differs.
if [ -z "$toolchain" ]; then
  for path in $(cat "$build/aria_paths.txt"); do
    for call in enc dec crypt encrypt decrypt; do
      env -u LD_BIND_NOW QZ_ARIA_PATH="$path" "$work/cmake/aria_stack" "$call"
    done
  done
fi

flags=()
if [ -n "$sysroot" ]; then
  # A cross consumer finds the target's libcrypto.pc in the sysroot.
  pc=$(find "$sysroot" -name libcrypto.pc | head -n 1)
  triple=$(basename "$(dirname "$(dirname "$pc")")")
  export PKG_CONFIG_LIBDIR=$sysroot/usr/lib/$triple/pkgconfig
  flags+=(-L"$sysroot/usr/lib/$triple" -Wl,-rpath-link,"$sysroot/usr/lib/$triple")
elif [ -n "$toolchain" ]; then
  # A 32-bit consumer finds the i386 libcrypto.pc, not the host's.
  flags+=(-m32)
  export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
fi
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${flags[@]}" "$src/app.cpp" -o "$work/app-pc" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs qz)
LD_LIBRARY_PATH="$work/prefix/lib" run "$work/app-pc"

# qz-client, where it was built: a lease holder links through pkg-config too.
if [ -e "$work/prefix/lib/libqz-client.a" ]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 "${flags[@]}" "$src/lease/lease.cpp" -o "$work/lease-pc" \
    $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs qz-client)
  [ -x "$work/lease-pc" ] || { echo "no lease program through pkg-config qz-client"; exit 1; }
fi
