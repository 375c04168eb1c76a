# Helpers shared by the qz command's bats files; QZ and MACHINEINFO name the
# programs under test.

setup() {
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  local name value
  if [ -f "$BATS_TEST_TMPDIR/protections" ]; then
    while read -r name value; do
      echo "$value" > "/proc/sys/fs/$name"
    done < "$BATS_TEST_TMPDIR/protections"
  fi
  [ -z "${ww:-}" ] || rm -rf "$ww"
}

# A directory shared with another account, as /tmp is: $ww, sticky and
# world-writable, with the kernel's protections on as Debian ships them (put
# back by teardown), and $NQZ, a copy of qz that nobody can run. Needs root
# and setpriv: skipped without them, except in CI.
shared_dir() {
  local why="" name bin=$QZ
  [ "$(id -u)" -eq 0 ] || why="needs root"
  command -v setpriv > /dev/null || why="needs setpriv"
  if [ -z "$why" ]; then
    for name in protected_symlinks protected_regular protected_fifos; do
      echo "$name $(cat /proc/sys/fs/$name)" >> "$BATS_TEST_TMPDIR/protections"
      echo 1 2> /dev/null > /proc/sys/fs/$name || why="cannot switch fs.$name on"
    done
  fi
  if [ -n "$why" ]; then
    [ "${CI:-}" != true ] || { echo "CI: $why"; return 1; }
    skip "$why"
  fi
  ww=$(mktemp -d /tmp/qz-shared.XXXXXX)
  chmod 1777 "$ww"
  # qz and its module, or the emulator's script for it, where nobody reaches them.
  [ "$(head -c 2 "$QZ")" != '#!' ] || bin=$(sed -n 's/^exec .* "\(.*\)" "\$@"$/\1/p' "$QZ")
  mkdir -m 755 "$ww/bin"
  cp "$bin" "$(dirname "$bin")/qz-rsa.so" "$ww/bin/"
  NQZ=$ww/bin/qz
  if [ "$bin" != "$QZ" ]; then
    sed "s|\"$bin\"|\"$NQZ\"|" "$QZ" > "$ww/bin/run"
    chmod 755 "$ww/bin/run"
    NQZ=$ww/bin/run
  fi
}

as_nobody() {
  setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups "$@"
}

# The zero-padded input and the key openssl needs to give the same bytes.
openssl_aria() {  # openssl_aria -e|-d KEYTEXT FILE
  local key
  key=$(printf '%s' "$2" | head -c 32 | od -An -tx1 | tr -d ' \n')
  key=$(printf '%-64s' "$key" | tr ' ' 0)
  openssl enc -aria-256-ecb "$1" -nopad -K "$key" -in "$3"
}

zero_pad() {  # zero_pad FILE: FILE with zeros up to a multiple of 16
  local n pad
  n=$(stat -c %s "$1")
  pad=$(( (16 - n % 16) % 16 ))
  cat "$1"
  head -c "$pad" /dev/zero
}

# Reads a table of cases, "MESSAGE|ARGS", on standard input: each `qz ARGS`, with
# standard input from INPUT (default /dev/null), must exit with STATUS and print
# MESSAGE alone, on standard error.
expect_table() {  # expect_table STATUS [INPUT]
  local message args
  while IFS='|' read -r message args; do
    run bash -c "\"\$QZ\" $args 2>err < ${2:-/dev/null}; s=\$?; cat err; exit \$s"
    echo "case: $args -> $status $output"
    [ "$status" -eq "$1" ]
    [ "$output" = "$message" ]
  done
}

# Under an emulator without openat2 (qemu-user 7) the kernel's answer on user
# namespaces cannot be had: the commands that read this machine warn so, and
# licence checks against it refuse, as they must. Tests of this machine's
# interfaces skip there; run natively, the warning is a failure.
need_namespace_answer() {
  local out
  out=$("$QZ" show --interfaces 2>&1 > /dev/null || true)
  [[ "$out" == *"cannot tell whether this process runs in a user namespace"* ]] || return 0
  [ "$(head -c 2 "$QZ")" = '#!' ] || { echo "$out"; return 1; }
  skip "under this emulator the kernel's answer on user namespaces cannot be had (no openat2)"
}
