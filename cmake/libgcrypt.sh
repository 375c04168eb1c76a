#!/usr/bin/env bash
# Usage: cmake/libgcrypt.sh                  fetch, unless already there
#        cmake/libgcrypt.sh --run PROGRAM ARGS  run a program that loads it
# Unpacks Debian 13's libgcrypt20 and libgpg-error0, with the C library they
# were built against (libc6), into QZ_LIBGCRYPT_CACHE (default
# /var/cache/qz-libgcrypt), for the ARIA benchmark that loads libgcrypt.so.20
# beside qz. The packages come from the Debian mirror of this machine's own apt
# sources, through apt with lists of its own kept there: the machine's apt setup
# is left as it is, and nothing is installed. Where the library cannot be had,
# says why and exits 0: the benchmark then skips it.
#
# --run starts the program under that C library's loader when the cache has
# one, so that a machine with an older C library can load libgcrypt too; the
# program's other libraries come from the machine as usual.
set -uo pipefail
dir=${QZ_LIBGCRYPT_CACHE:-/var/cache/qz-libgcrypt}
suite=trixie
libdir=$dir/root/usr/lib/x86_64-linux-gnu
lib=$libdir/libgcrypt.so.20
if [ "${1:-}" = --run ]; then
  shift
  loader=$dir/root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
  if [ -e "$lib" ] && [ -x "$loader" ]; then
    exec "$loader" --library-path "$libdir:/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu" "$@"
  fi
  exec "$@"
fi
[ -e "$lib" ] && exit 0
skip() { echo "libgcrypt: not fetched ($*); its benchmarks are skipped" >&2; exit 0; }
[ "$(dpkg --print-architecture 2> /dev/null)" = amd64 ] || skip "only for amd64"
mkdir -p "$dir" 2> /dev/null && [ -w "$dir" ] || skip "$dir is not writable"

# The Debian mirror of this machine's own apt sources (deb822 or one-line form).
uri=$(cat /etc/apt/sources.list.d/*.sources 2> /dev/null |
  awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' | grep -v -- -security | head -n 1)
if [ -z "$uri" ]; then
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2> /dev/null |
    awk '$1 == "deb" && $0 !~ /-security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }')
fi
[ -n "$uri" ] || skip "no Debian mirror in the apt sources"

apt=$dir/apt
rm -rf "$apt" "$dir/root"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/debs"
chmod -R 755 "$apt"
chown _apt "$apt/debs" 2> /dev/null  # apt's download user writes here
printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
  "$uri" "$suite" > "$apt/sources.list"
opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt/lists" -o Dir::Cache::Archives="$apt/archives"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Architectures::=amd64
  -o Acquire::Languages=none -o Acquire::Retries=3)
apt-get -qq "${opts[@]}" update || skip "the $suite package lists could not be read from $uri"
(cd "$apt/debs" && apt-get -qq "${opts[@]}" download libgcrypt20 libgpg-error0 libc6) ||
  skip "the packages could not be downloaded"
for deb in "$apt/debs"/*.deb; do dpkg-deb -x "$deb" "$dir/root" || skip "$deb did not unpack"; done
echo "libgcrypt: $(cd "$apt/debs" && ls | tr '\n' ' ')unpacked into $dir/root"
rm -rf "$apt/lists" "$apt/archives"
[ -e "$lib" ] || skip "no libgcrypt.so.20 in the packages"
