#!/usr/bin/env bash
# Exits 0 when this kernel runs 32-bit x86 programs; some kernels cannot
# ("Exec format error"). QZ_NATIVE32=no answers no on any machine, to try the
# emulated way.
[ "${QZ_NATIVE32:-}" = no ] && exit 1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo 'int main() { return 0; }' > "$dir/t.cpp"
g++ -m32 "$dir/t.cpp" -o "$dir/t" 2> /dev/null && "$dir/t" 2> /dev/null
