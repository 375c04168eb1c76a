#!/usr/bin/env bats
# The qz command as a user runs it: help, identifiers and records, failures and
# usage errors, and its messages.
# QZ and MACHINEINFO name the programs under test.

load common

@test "--version, --help and each command's --help" {
  run env -u QZ_ARIA_PATH "$QZ" --version
  [ "$status" -eq 0 ] && [[ "${lines[0]}" =~ ^qz\ [0-9]+\.[0-9]+\.[0-9]+$ ]]
  [[ "${lines[1]}" =~ ^ARIA\ path:\ (portable|aesni|aesni-sliced|vaes-sliced|gfni-avx2|gfni-avx512)$ ]]
  local fastest=${lines[1]}
  # QZ_ARIA_PATH names the path; the portable one runs everywhere, and a name
  # that runs nowhere leaves the fastest.
  QZ_ARIA_PATH=portable run "$QZ" --version
  [ "${lines[1]}" = "ARIA path: portable" ]
  QZ_ARIA_PATH=no-such-path run "$QZ" --version
  [ "$status" -eq 0 ] && [ "${lines[1]}" = "$fastest" ]
  for c in "" id show md5 "aria encrypt" "aria decrypt" "aria keygen" "rsa keygen" "rsa encrypt" \
           "rsa decrypt" "rsa import" "rsa export" "rsa sign" "rsa verify" "rsa fingerprint" \
           "licence issue" "licence check"; do
    run "$QZ" $c --help
    [ "$status" -eq 0 ] && [[ "$output" == *Usage* ]]
  done
}

@test "md5sum -c accepts qz md5 of an empty file, 1 MiB + 3 bytes and standard input" {
  : > empty
  head -c $((1024 * 1024 + 3)) /dev/urandom > big
  "$QZ" md5 empty big > sums
  md5sum -c sums
  [ "$(head -c 1000 big | "$QZ" md5)" = "$(head -c 1000 big | md5sum)" ]
  [ "$("$QZ" md5 - < big)" = "$(md5sum - < big)" ]
  printf x > 'odd\name'
  [ "$("$QZ" md5 'odd\name')" = "$(md5sum 'odd\name')" ]
}

# As on a terminal: script(1) gives the command one as its standard streams.
@test "binary output to a terminal is refused, text and redirected output are not" {
  printf 'a key text of 24 bytes\n' > kf
  "$QZ" rsa keygen --public pub --private priv
  echo msg > msg
  "$QZ" rsa encrypt --key pub -o ct msg
  while IFS='|' read -r want args; do
    run script -qec "\"\$QZ\" $args" /dev/null < /dev/null
    output=$(printf '%s' "$output" | tr -d '\r')
    echo "case: $args -> $status $output"
    [ "$status" -eq "$want" ]
    if [ "$want" -eq 2 ]; then
      [ "$output" = "qz: refusing to write binary output to a terminal (use -o FILE or a redirect)" ]
    fi
  done <<'CASES'
2|aria encrypt --key-file kf msg
2|rsa encrypt --key pub msg
2|rsa sign --key priv msg
2|rsa export --form der pub
0|aria encrypt --key-file kf msg | cat > /dev/null
0|aria encrypt --key-file kf -o sealed msg
0|rsa sign --key priv msg > sig
0|rsa export pub
0|rsa decrypt --key priv ct
0|aria keygen
CASES
  [ -s sealed ] && [ -s sig ]
}

@test "qz id and qz show on records: one form for any count, warnings on stderr" {
  head -c 132 /dev/zero > zero.dat
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > mac.dat
  [ "$("$QZ" id mac.dat)" = "8661ea531c08c7a305078d529a3a3a9c  mac.dat" ]
  [ "$("$QZ" id --bare mac.dat)" = 8661ea531c08c7a305078d529a3a3a9c ]
  [ "$("$QZ" id zero.dat mac.dat 2> /dev/null)" = "e7633aa6a479bbbe82dbe794126bbeca  zero.dat
8661ea531c08c7a305078d529a3a3a9c  mac.dat" ]
  # A record from standard input is named -; no operand is this machine.
  [ "$("$QZ" id - < mac.dat)" = "8661ea531c08c7a305078d529a3a3a9c  -" ]
  [ "$("$QZ" id < mac.dat 2> /dev/null)" = "$("$QZ" id 2> /dev/null < /dev/null)" ]
  for mac in 00:11:22:33:44:55 00-11-22-33-44-55; do
    [ "$("$QZ" id --mac $mac)" = 8661ea531c08c7a305078d529a3a3a9c ]
  done
  [ "$("$QZ" id --mac AA:bb:CC:dd:EE:ff)" = "$("$QZ" id --mac aa:bb:cc:dd:ee:ff)" ]
  [ "$("$QZ" show mac.dat)" = "00:11:22:33:44:55  mac.dat" ]
  [ "$("$QZ" show --bare mac.dat)" = 00:11:22:33:44:55 ]
  { head -c 65 /dev/zero; printf '\x01\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > dirty.dat
  run bash -c '"$QZ" show --bare dirty.dat mac.dat 2> err; s=$?; cat err; exit $s'
  [ "$status" -eq 0 ]
  [ "$output" = "00:11:22:33:44:55
00:11:22:33:44:55
qz: warning: dirty.dat: reserved bytes are not zero" ]
  # The all-zero address, which every machine without eth0 yields: a warning each.
  for c in "id zero.dat" "show zero.dat"; do
    run bash -c "\"\$QZ\" $c 2>&1 >/dev/null"
    [ "$status" -eq 0 ]
    [ "$output" = "qz: warning: zero.dat: the address is all zeros, as machineinfo writes it where eth0 is missing: every such machine has this identifier" ]
  done
}

# Several files: a line for each good one, an error line for each bad one, and
# status 1 at the end, as md5sum does.
@test "batches go on past a bad file and fail at the end" {
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > good.dat
  cp good.dat good2.dat
  head -c 131 good.dat > short.dat
  mkdir dir
  echo data > a
  echo more > b
  run bash -c '"$QZ" id good.dat short.dat missing good2.dat 2> err; s=$?; cat err; exit $s'
  [ "$status" -eq 1 ]
  [ "$output" = "8661ea531c08c7a305078d529a3a3a9c  good.dat
8661ea531c08c7a305078d529a3a3a9c  good2.dat
qz: short.dat: not a machine record: 131 bytes, 132 expected
qz: missing: No such file or directory" ]
  run bash -c '"$QZ" md5 a missing dir b 2> err; s=$?; cat err; exit $s'
  [ "$status" -eq 1 ]
  [ "$output" = "$(md5sum a b)
qz: missing: No such file or directory
qz: dir: is a directory" ]
  run bash -c '"$QZ" show good.dat dir 2> /dev/null'
  [ "$status" -eq 1 ] && [ "$output" = "00:11:22:33:44:55  good.dat" ]
}

# A record made by machineinfo where eth0 has a known address: qz id of it, and
# qz id of the machine itself there, equal the library's identifier.
@test "qz id of a record machineinfo made in a namespace with a known eth0" {
  if ! unshare -n true 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: cannot make a network namespace"; return 1; }
    skip "cannot make a network namespace here (needs root)"
  fi
  need_namespace_answer
  run unshare -n sh -c 'ip link add eth0 type veth peer name peer0 &&
    ip link set eth0 address 00:11:22:33:44:55 &&
    "$1" > /dev/null && "$2" id --bare MachineInfo.dat && "$2" id' sh "$MACHINEINFO" "$QZ"
  [ "$status" -eq 0 ]
  [ "$output" = "8661ea531c08c7a305078d529a3a3a9c
8661ea531c08c7a305078d529a3a3a9c" ]
  run unshare -n "$QZ" id
  [ "$status" -eq 1 ]
  [ "$output" = "qz: no eth0 and no device-backed Ethernet interface; the interfaces here: lo; name one with -i" ]
}

# Each failure: its status, its one line on stderr, nothing on stdout, and the
# output file left as it was.
@test "failures: status, message and untouched output" {
  head -c 132 /dev/zero > rec.dat
  head -c 100 /dev/zero > short.dat
  mkdir dir
  printf 'a key text of 24 bytes\n' > key
  head -c 20 /dev/urandom > data
  head -c 33 /dev/urandom > odd
  "$QZ" rsa keygen --public pub --private priv
  printf 'not hex\n' > bad.rec
  printf '3082 01\n' > bad.hex
  printf 'abc\n' > odd.rec
  head -c 128 /dev/urandom > garbage
  head -c 200 /dev/urandom > long
  echo "precious" > out
  while IFS='|' read -r want message args; do
    run bash -c "\"\$QZ\" $args -o out 2>err; s=\$?; cat err; exit \$s"
    echo "case: $args -> $status $output"
    [ "$status" -eq "$want" ]
    [ "$output" = "$message" ]
    [ "$(cat out)" = precious ]
  done <<'CASES'
1|qz: missing: No such file or directory|aria encrypt --key-file key missing
1|qz: dir: is a directory|aria encrypt --key-file key dir
1|qz: odd: not ARIA data: 33 bytes, not a multiple of 16|aria decrypt --key-file key odd
1|qz: nokey: No such file or directory|aria encrypt --key-file nokey data
1|qz: $UNSET_VAR_QZ: not set|aria encrypt --key-env UNSET_VAR_QZ data
1|qz: bad.rec: not a key record, nor a key in PEM or DER|rsa encrypt --key bad.rec data
1|qz: bad.hex: not a key record: a character other than a hex digit at offset 4|rsa encrypt --key bad.hex data
1|qz: odd.rec: not a key record: an odd number of hex digits|rsa encrypt --key odd.rec data
1|qz: priv: holds a private key; encryption needs the public record|rsa encrypt --key priv data
1|qz: pub: holds a public key; decryption needs the private record|rsa decrypt --key pub garbage
1|qz: garbage: does not decrypt under this key|rsa decrypt --key priv garbage
1|qz: long: too long for this key: 200 bytes, at most 117|rsa encrypt --key pub long
1|qz: data: not a key in PEM or DER|rsa import data
2|qz: usage: Exactly 1 option from [--key-file,--key-env] is required (see qz aria encrypt --help)|aria encrypt data
CASES
  for args in "id short.dat" "show short.dat" "id dir" "md5 missing"; do
    run bash -c "\"\$QZ\" $args 2>err; s=\$?; [ -s err ] && [ \$(wc -l < err) -eq 1 ] && cat err; exit \$s"
    echo "case: $args -> $output"
    [ "$status" -eq 1 ]
    [[ "$output" == "qz: "* ]]
  done
  run "$QZ" id short.dat
  [ "$output" = "qz: short.dat: not a machine record: 100 bytes, 132 expected" ]
  run "$QZ" id rec.dat --mac 00:11:22:33:44:55
  [ "$status" -eq 2 ]
}

# Usage errors: status 2, one line naming the fault, and nothing done. An empty
# argument (an unset variable) never stands for a default.
@test "usage errors: empty arguments, two inputs on stdin, unknown commands" {
  printf 'a key text of 24 bytes\n' > kf
  echo data > data
  expect_table 2 data <<'CASES'
qz: usage: --mac: '' is not a hardware address (AA:BB:CC:DD:EE:FF) (see qz id --help)|id --mac ''
qz: usage: --mac: '00:11:22:33:44' is not a hardware address (AA:BB:CC:DD:EE:FF) (see qz id --help)|id --mac 00:11:22:33:44
qz: usage: --private: is empty (only - means a standard stream) (see qz rsa keygen --help)|rsa keygen --public p --private ''
qz: usage: --key-file: is empty (only - means a standard stream) (see qz aria encrypt --help)|aria encrypt --key-file '' data
qz: usage: --output: is empty (only - means a standard stream) (see qz aria encrypt --help)|aria encrypt --key-file kf -o '' data
qz: usage: RECORD: is empty (only - means a standard stream) (see qz id --help)|id ''
qz: usage: --key-file and IN cannot both read standard input (see qz aria encrypt --help)|aria encrypt --key-file -
qz: usage: --key and IN cannot both read standard input (see qz rsa sign --help)|rsa sign --key -
qz: usage: --key-file and IN cannot both read standard input (see qz aria encrypt --help)|aria encrypt --key-file /dev/stdin
qz: usage: --key and IN cannot both read standard input (see qz rsa sign --help)|rsa sign --key data
qz: usage: unknown command 'qz frobnicate' (see qz --help)|frobnicate
qz: usage: unknown command 'qz rsa frob' (see qz rsa --help)|rsa frob
CASES
  [ ! -e p ]
  run bash -c '"$QZ" --help > /dev/full'
  [ "$status" -eq 1 ] && [ "$output" = "qz: standard output: No space left on device" ]
  run bash -c '"$QZ" --version > /dev/full'
  [ "$status" -eq 1 ]
}

@test "messages: unknown options named, a closed pipe is standard output, one line per name" {
  expect_table 2 <<'CASES'
qz: usage: unknown option '--bogus' (see qz --help)|--bogus
qz: usage: unknown option '-x' (see qz --help)|-x md5
qz: usage: unknown option '--bogus' (see qz rsa --help)|rsa --bogus encrypt
qz: usage: unknown option '--kye' (see qz licence check --help)|licence check --kye k t.jwt
qz: usage: unknown option '-q' (see qz licence issue --help)|licence issue --issuer -q -q
CASES
  printf 'a key text of 24 bytes\n' > kf
  head -c 4000000 /dev/zero > big
  # A reader that goes away: silent under SIGPIPE, as cat is; where SIGPIPE is
  # ignored, a failure on standard output.
  run bash -c '"$QZ" aria encrypt --key-file kf big 2> err | head -c 1 > /dev/null; echo "${PIPESTATUS[0]}"; cat err'
  [ "$output" = 141 ]
  run bash -c 'trap "" PIPE; "$QZ" aria encrypt --key-file kf big 2> err | head -c 1 > /dev/null; echo "${PIPESTATUS[0]}"; cat err'
  [ "$output" = "1
qz: standard output: Broken pipe" ]
  # A name with a newline (and so its backslashes) escaped, as in md5sum's lines.
  head -c 132 /dev/zero > $'zero\n.dat'
  run bash -c '"$QZ" md5 $'"'no\\\\such\\nfile'"' 2>&1; "$QZ" id $'"'zero\\n.dat'"' 2>&1 > /dev/null'
  [ "$output" = 'qz: no\\such\nfile: No such file or directory
qz: warning: zero\n.dat: the address is all zeros, as machineinfo writes it where eth0 is missing: every such machine has this identifier' ]
}
