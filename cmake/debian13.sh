#!/usr/bin/env bash
# make test-debian13: the README's two commands (make run, make test) on a clean
# clone of this repository's HEAD, inside a Debian 13 ("trixie") root that starts
# with only make, cmake, g++ and git: the commands install the rest themselves.
#
# The root comes from the Debian archive this machine's apt already uses. Its
# pristine state is kept as a tarball under QZ_DEBIAN13_CACHE (default
# /var/cache/qz-debian13) and unpacked afresh for every run, and the packages
# the suite installs are kept there too, so a machine that keeps its files
# makes the root once. Needs root (chroot, mounts) and mmdebstrap.
#
# Usage: debian13.sh          make the root where the cache lacks it, then run
#        debian13.sh --root   only make the root (CI does it while other legs run)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QZ_DEBIAN13_CACHE:-/var/cache/qz-debian13}
work=$here/build-debian13
suite=trixie

[ "$(id -u)" -eq 0 ] || { echo "test-debian13: needs root (chroot and mounts)" >&2; exit 1; }

# The Debian mirror of this machine's own apt sources (deb822 or one-line form).
mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2> /dev/null |
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' | grep -v -- -security | head -n 1)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2> /dev/null |
      awk '$1 == "deb" && $0 !~ /-security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }')
  fi
  [ -n "$uri" ] || { echo "test-debian13: no Debian mirror in the apt sources" >&2; exit 1; }
  echo "$uri"
}

mkdir -p "$cache/archives/partial"
base=$cache/$suite-base.tar
if [ ! -s "$base" ]; then
  url=$(mirror)
  echo "test-debian13: making a $suite root from $url (kept in $cache)"
  mmdebstrap --quiet --variant=apt --include=make,cmake,g++,git,ca-certificates \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    --aptopt='Acquire::Retries "5"' \
    --skip=cleanup/apt/cache "$suite" "$cache/partial.tar" "$url"
  mv "$cache/partial.tar" "$base"
fi
[ "${1:-}" = --root ] && exit 0

rm -rf "$work"
mkdir -p "$work/root"
tar -C "$work/root" -xf "$base"
git clone --quiet "$here" "$work/root/src"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
# The root trusts the certificate authorities this machine adds to Debian's
# own (a proxy's, say), so that npm inside reaches the registry as it does here.
if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
  mkdir -p "$work/root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$work/root/usr/local/share/ca-certificates/"
fi

# The mounts live in a mount namespace of their own: they go when it ends.
unshare --mount --fork -- bash -euo pipefail -c '
  root=$1 archives=$2
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 CI="${CI:-}" WERROR="${WERROR:-}" \
    QZ_NO_USERNS="the kernel makes no user namespace inside a chroot" bash -euo pipefail -c "
      cd /src
      update-ca-certificates > /dev/null
      echo \"test-debian13: \$(. /etc/os-release && echo \$PRETTY_NAME)\"
      make run
      # The webhook test checks signatures with the Standard Webhooks library
      # from the npm registry. npm is not in .ci/packages, whose lines the host
      # shares: there npm comes with its own Node.js, which Debian npm would take
      # the place of.
      apt-get -q update > /dev/null && apt-get install -y -q --no-install-recommends npm > /dev/null
      make test
      echo \"test-debian13: ran with \$(g++ --version | head -n 1), \$(cmake --version | head -n 1), \$(openssl version)\"
    "
' bash "$work/root" "$cache/archives"
