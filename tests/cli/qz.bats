#!/usr/bin/env bats
# The qz command as a user runs it, checked against the tools people trust:
# md5sum -c, openssl enc and openssl pkeyutl. QZ and MACHINEINFO name the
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

@test "qz aria equals openssl enc -aria-256-ecb over the zero-padded input, both ways" {
  for size in 0 1 16 37 100000; do
    head -c $size /dev/urandom > data
    for key in "k" "a key text of exactly thirty-two" "a key text longer than thirty-two bytes"; do
      printf '%s\n' "$key" > keyfile
      "$QZ" aria encrypt --key-file keyfile -o sealed data 2> /dev/null
      zero_pad data > padded
      openssl_aria -e "$key" padded | cmp - sealed
      K="$key" "$QZ" aria decrypt --key-env K sealed 2> /dev/null | cmp - padded
      openssl_aria -d "$key" sealed | cmp - padded
    done
  done
}

@test "key texts warned about: under 16 bytes weak, over 32 only the first 32 used" {
  head -c 20 /dev/urandom > data
  zero_pad data > padded
  long="qz: warning: the key text is longer than 32 bytes; only the first 32 bytes are used"
  while IFS='|' read -r text warning; do
    printf '%s\n' "$text" > keyfile
    run "$QZ" aria encrypt --key-file keyfile -o out data
    echo "case: '$text' -> $status $output"
    [ "$status" -eq 0 ] && [ "$output" = "$warning" ]
    openssl_aria -e "$text" padded | cmp - out
  done <<CASES
k|qz: warning: the key text is 1 byte: a weak key (qz aria keygen makes a full key text)
fifteen bytes!!|qz: warning: the key text is 15 bytes: a weak key (qz aria keygen makes a full key text)
sixteen bytes!!!|
a key text of exactly thirty-two|
a key text longer than thirty-two bytes|$long
$(openssl rand -hex 32)|$long (of hex digits, as openssl rand -hex 32 makes, that is 128 bits): qz aria keygen makes a full key text
CASES
  # A private key file that others can read is warned about, as ssh does.
  "$QZ" rsa keygen --public pub --private priv
  for mode in 640 604 600; do
    chmod $mode priv
    run "$QZ" rsa sign --key priv -o sig data
    echo "case: $mode -> $status $output"
    [ "$status" -eq 0 ]
    [ "$mode" = 600 ] && [ -z "$output" ] ||
      [ "$output" = "qz: warning: priv: a private key readable by group or others (mode 0$mode): chmod 600 priv" ]
  done
}

# One rule for a key text from a file or a variable: one trailing LF or CRLF is
# dropped, any other line break is refused, naming the source.
@test "key texts: one trailing newline dropped, the same from a file and a variable" {
  head -c 20 /dev/urandom > data
  zero_pad data > padded
  openssl_aria -e "abcdefghijklmnop" padded > expected
  while IFS='|' read -r text message; do
    printf "$text" > keyfile
    run bash -c '"$QZ" aria encrypt --key-file keyfile data 2>&1 > out'
    echo "case: file '$text' -> $status $output"
    if [ -z "$message" ]; then
      [ "$status" -eq 0 ] && [ -z "$output" ] && cmp out expected
    else
      [ "$status" -eq 1 ] && [ "$output" = "qz: keyfile: key file $message" ]
    fi
    K=$(printf "${text}x") && K=${K%x}  # keeps trailing newlines
    run env K="$K" bash -c '"$QZ" aria encrypt --key-env K data 2>&1 > out'
    echo "case: variable '$text' -> $status $output"
    if [ -z "$message" ]; then
      [ "$status" -eq 0 ] && [ -z "$output" ] && cmp out expected
    else
      [ "$status" -eq 1 ] && [ "$output" = "qz: \$K: environment variable $message" ]
    fi
  done <<'CASES'
abcdefghijklmnop|
abcdefghijklmnop\n|
abcdefghijklmnop\r\n|
abcdefghijklmnop\n\n|has more than one line
abcdefghijklmnop\ndef|has more than one line
abcdefghijklmnop\ndef\n|has more than one line
\nabcdefghijklmnop|has more than one line
ab\rc|has more than one line
abcdefghijklmnop\n\r\n|has more than one line
CASES
  for text in '' '\n' '\r\n'; do
    printf "$text" > empty
    run "$QZ" aria encrypt --key-file empty data
    [ "$status" -eq 1 ] && [ "$output" = "qz: empty: the key text is empty" ]
  done
}

@test "qz aria keygen: 32 letters and digits, 0600, no file replaced without --force" {
  "$QZ" aria keygen -o key
  [ "$(stat -c %a key)" = 600 ]
  [ "$(wc -c < key)" -eq 33 ]
  grep -q -x -E '[A-Za-z0-9]{32}' key
  # The key text works as it is, and is what openssl takes as the key's first 32 bytes.
  head -c 100 /dev/urandom > data
  zero_pad data > padded
  "$QZ" aria encrypt --key-file key -o sealed data
  openssl_aria -e "$(head -c 32 key)" padded | cmp - sealed
  cp key key.before
  run "$QZ" aria keygen -o key
  [ "$status" -eq 1 ] && [ "$output" = "qz: key: exists: a key file is replaced only with --force" ]
  cmp key key.before
  "$QZ" aria keygen -o key --force
  ! cmp -s key key.before
  [ "$(stat -c %a key)" = 600 ]
  # Standard output without -o; every one of the 62 symbols turns up in 100 keys
  # (the chance that one is missing is below 1e-20).
  for i in $(seq 100); do "$QZ" aria keygen; done > many
  [ "$(grep -c -x -E '[A-Za-z0-9]{32}' many)" -eq 100 ]
  [ "$(sort -u many | wc -l)" -eq 100 ]
  [ "$(tr -d '\n' < many | fold -w1 | sort -u | wc -l)" -eq 62 ]
}

@test "openssl pkeyutl decrypts what qz rsa encrypt made under an exported key" {
  "$QZ" rsa keygen --public pub --private priv
  [ "$(stat -c %a priv)" = 600 ]
  [ "$(wc -c < pub)" -eq 281 ]
  "$QZ" rsa export priv -o priv.pem
  "$QZ" rsa export pub -o pub.pem
  [ "$(stat -c %a priv.pem)" = 600 ]
  openssl pkey -in priv.pem -noout
  openssl pkey -pubin -in pub.pem -noout
  head -c 117 /dev/urandom > msg
  "$QZ" rsa encrypt --key pub -o ct msg
  [ "$(wc -c < ct)" -eq 128 ]
  openssl pkeyutl -decrypt -inkey priv.pem -in ct | cmp - msg
  "$QZ" rsa decrypt --key priv ct | cmp - msg
}

@test "qz rsa decrypt reads what openssl pkeyutl -encrypt made for an imported key" {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  openssl pkey -in key.pem -pubout -out pub.pem
  openssl pkey -in key.pem -outform DER -out key.der
  "$QZ" rsa import key.pem -o priv
  "$QZ" rsa import key.der -o priv2
  cmp priv priv2
  "$QZ" rsa import --public key.pem -o pub
  "$QZ" rsa import pub.pem -o pub2
  cmp pub pub2
  [ "$(stat -c %a priv)" = 600 ]
  echo "for the customer" > msg
  openssl pkeyutl -encrypt -pubin -inkey pub.pem -in msg -out ct
  "$QZ" rsa decrypt --key priv ct | cmp - msg
  "$QZ" rsa encrypt --key pub msg | openssl pkeyutl -decrypt -inkey key.pem | cmp - msg
  # The rsa commands read the PEM and DER keys themselves too.
  "$QZ" rsa decrypt --key key.pem ct | cmp - msg
  "$QZ" rsa decrypt --key key.der ct | cmp - msg
  "$QZ" rsa encrypt --key pub.pem msg | openssl pkeyutl -decrypt -inkey key.pem | cmp - msg
  "$QZ" rsa sign --key key.pem msg | "$QZ" rsa verify --key pub.pem --signature /dev/stdin msg
}

@test "rsa export --form der writes the DER openssl writes; rsa import writes to stdout" {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der
  openssl pkey -in key.pem -pubout -outform DER -out pub.der
  "$QZ" rsa import key.pem -o priv
  "$QZ" rsa import --public key.pem -o pub
  # Without -o, standard output; - reads standard input.
  [ "$("$QZ" rsa import key.pem)" = "$(cat priv)" ]
  [ "$("$QZ" rsa import --public - < key.der)" = "$(cat pub)" ]
  "$QZ" rsa export --form der priv -o priv.der
  [ "$(stat -c %a priv.der)" = 600 ]
  cmp priv.der key.der
  "$QZ" rsa export --form der pub | cmp - pub.der
  "$QZ" rsa export --form pem pub | cmp - <("$QZ" rsa export pub)
  [ "$("$QZ" rsa import priv.der)" = "$(cat priv)" ]
  run "$QZ" rsa export --form PEM pub
  [ "$status" -eq 2 ] && [[ "$output" == "qz: usage: --form: PEM not in {pem,der}"* ]]
}

# A record holds at most 1023 DER bytes: public keys up to 4,096 bits, private
# keys up to about 1,700.
@test "key sizes: 4096-bit public and 1536-bit private records, no 2048-bit private one" {
  while IFS='|' read -r bits public message; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out k.pem 2> /dev/null
    run "$QZ" rsa import $public k.pem -o rec
    echo "case: $bits $public -> $status $output"
    if [ -z "$message" ]; then
      [ "$status" -eq 0 ]
      echo message > msg
      if [ -n "$public" ]; then
        "$QZ" rsa encrypt --key rec msg | openssl pkeyutl -decrypt -inkey k.pem | cmp - msg
      else
        "$QZ" rsa sign --key rec msg | openssl dgst -sha256 -prverify k.pem -signature /dev/stdin msg
      fi
    else
      [ "$status" -eq 1 ] && [[ "$output" == "qz: k.pem: "$message ]]
    fi
    rm -f rec
  done <<'CASES'
4096|--public|
1536||
2048||too large for a key record: 11?? DER bytes, at most 1023
CASES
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

@test "qz rsa sign and verify agree with openssl dgst -sha256 and pkeyutl, both ways" {
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa export priv -o priv.pem
  "$QZ" rsa export pub -o pub.pem
  head -c 300000 /dev/urandom > msg
  "$QZ" rsa sign --key priv -o msg.sig msg
  [ "$(wc -c < msg.sig)" -eq 128 ]
  openssl dgst -sha256 -sign priv.pem msg | cmp - msg.sig
  openssl dgst -sha256 -verify pub.pem -signature msg.sig msg
  openssl dgst -sha256 -binary msg > msg.sha256
  openssl pkeyutl -verify -pubin -inkey pub.pem -pkeyopt digest:sha256 -in msg.sha256 -sigfile msg.sig
  openssl pkeyutl -sign -inkey priv.pem -pkeyopt digest:sha256 -in msg.sha256 -out theirs.sig
  run "$QZ" rsa verify --key pub --signature theirs.sig msg
  [ "$status" -eq 0 ] && [ "$output" = "msg: signature good" ]
  run bash -c '"$QZ" rsa verify --key pub --signature msg.sig < msg'
  [ "$status" -eq 0 ] && [ "$output" = "-: signature good" ]
  "$QZ" rsa sign --key priv < msg | cmp - msg.sig
  # An empty message signs too.
  : > empty
  "$QZ" rsa sign --key priv -o empty.sig empty
  openssl dgst -sha256 -verify pub.pem -signature empty.sig empty
}

@test "a signature that does not match, and keys that cannot serve, exit 1 with the reason" {
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa keygen --public other.pub --private other.priv
  echo "token" > msg
  "$QZ" rsa sign --key priv -o msg.sig msg
  echo "token!" > changed
  head -c 127 msg.sig > short.sig
  # A modulus with the exponent 1, and the public record with a byte after it.
  n=$(cut -c 15-270 pub)
  echo "30818702818100${n}020101" > e1.pub
  echo "$(cat pub)00" > trailing.pub
  expect_table 1 <<'CASES'
qz: changed: signature does not match|rsa verify --key pub --signature msg.sig changed
qz: msg: signature does not match|rsa verify --key pub --signature short.sig msg
qz: msg: signature does not match|rsa verify --key other.pub --signature msg.sig msg
qz: priv: holds a private key; verification needs the public record|rsa verify --key priv --signature msg.sig msg
qz: pub: holds a public key; signing needs the private record|rsa sign --key pub msg
qz: e1.pub: not a usable key record: its public exponent is below 3|rsa encrypt --key e1.pub msg
qz: e1.pub: not a usable key record: its public exponent is below 3|rsa verify --key e1.pub --signature msg.sig msg
qz: trailing.pub: not a usable key record: 1 byte follows the key|rsa encrypt --key trailing.pub msg
CASES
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
    [ "$output" = "qz: warning: zero.dat: the address is all zeros (eth0 was missing where it was made): every such machine has this identifier" ]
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

@test "key files: none replaced without --force, not even in a race; no two outputs in one file; a private key only in a regular file" {
  "$QZ" rsa keygen --public pub --private priv
  cp pub pub.before
  cp priv priv.before
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  : > taken
  ln -s nowhere taken.link
  mkdir dir
  expect_table 1 <<'CASES'
qz: dir: is a directory|rsa keygen --public dir --private new.priv
qz: dir: is a directory|rsa keygen --force --public new.pub --private dir
qz: dir: is a directory|aria keygen -o dir
qz: dir: is a directory|rsa export pub -o dir
qz: pub: exists: a key file is replaced only with --force|rsa keygen --public pub --private new.priv
qz: priv: exists: a key file is replaced only with --force|rsa keygen --public new.pub --private priv
qz: priv: exists: a key file is replaced only with --force|rsa import key.pem -o priv
qz: pub: exists: a key file is replaced only with --force|rsa import --public key.pem -o pub
qz: taken: exists: a key file is replaced only with --force|rsa export priv -o taken
qz: taken.link: not a regular file: a private key goes only into one|rsa export priv -o taken.link
qz: taken.link: exists: a key file is replaced only with --force|rsa import --public key.pem -o taken.link
CASES
  [ ! -e new.priv ] && [ ! -e new.pub ] && [ ! -s taken ] && [ ! -e nowhere ]
  cmp pub pub.before && cmp priv priv.before
  "$QZ" rsa export pub -o taken  # a public key is no key file
  "$QZ" rsa keygen --force --public pub --private priv
  ! cmp -s pub pub.before && ! cmp -s priv priv.before
  "$QZ" rsa import --force key.pem -o priv
  "$QZ" rsa export --force priv -o taken
  cmp taken key.pem
  run "$QZ" rsa keygen --public k --private k
  [ "$status" -eq 1 ] && [ "$output" = "qz: k, k: the same file for two outputs" ]
  run "$QZ" rsa keygen --public - --private /dev/stdout
  [ "$status" -eq 1 ] && [ "$output" = "qz: /dev/stdout: not a regular file: a private key goes only into one" ]
  run "$QZ" rsa keygen --public - --private -
  [ "$status" -eq 1 ] && [ "$output" = "qz: -, -: the same file for two outputs" ]
  mkfifo fifo
  ln -s priv priv.link
  for private in fifo priv.link /dev/null; do
    run timeout 10 "$QZ" rsa keygen --force --public p2 --private $private
    [ "$status" -eq 1 ] && [ "$output" = "qz: $private: not a regular file: a private key goes only into one" ]
    run timeout 10 "$QZ" rsa export --force priv -o $private
    [ "$status" -eq 1 ] && [ "$output" = "qz: $private: not a regular file: a private key goes only into one" ]
  done
  [ ! -e p2 ] && [ -p fifo ] && [ -L priv.link ]
  # Two outputs on standard output only where one is public.
  "$QZ" rsa keygen --public - --private p3 > p3.pub
  [ "$(wc -c < p3.pub)" -eq 281 ]
  # Two keygens at once: one wins, the other takes back what it published, and
  # the pair left behind matches.
  echo token > msg
  for round in $(seq 10); do
    rm -f rp rk
    "$QZ" rsa keygen --public rp --private rk 2> err1 & first=$!
    "$QZ" rsa keygen --public rp --private rk 2> err2 & second=$!
    s1=0 s2=0
    wait $first || s1=$?
    wait $second || s2=$?
    echo "round $round: $s1 $s2 $(cat err1 err2)"
    [ $((s1 + s2)) -eq 1 ]
    [[ "$(cat err1 err2)" == "qz: r"[kp]": "* ]]
    "$QZ" rsa sign --key rk msg | "$QZ" rsa verify --key rp --signature /dev/stdin msg
  done
}

@test "outputs: what -o does for each kind of path" {
  printf 'a key text of 24 bytes\n' > kf
  head -c 1000 /dev/urandom > data
  "$QZ" aria encrypt --key-file kf -o sealed data
  zero_pad data > padded
  # A regular file of ours: replaced by a new file, its mode kept; new files
  # follow the umask; plaintext is 0600 whatever the mode was.
  install -m 640 /dev/null mine
  ino=$(stat -c %i mine)
  "$QZ" aria encrypt --key-file kf -o mine data
  cmp mine sealed && [ "$(stat -c %a mine)" = 640 ] && [ "$(stat -c %i mine)" != "$ino" ]
  (umask 022 && "$QZ" aria encrypt --key-file kf -o new-sealed data)
  [ "$(stat -c %a new-sealed)" = 644 ]
  # A link: the kernel follows it and the file it leads to is written in place;
  # a dangling one is created.
  cp padded target
  ln -s target link
  ino=$(stat -c %i target)
  "$QZ" aria encrypt --key-file kf -o link data
  [ -L link ] && cmp target sealed && [ "$(stat -c %i target)" = "$ino" ]
  ln -s new-target dangling
  "$QZ" aria encrypt --key-file kf -o dangling data
  [ -L dangling ] && cmp new-target sealed
  # /dev/stdout is standard output, at its offset: nothing before it is lost.
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa export pub -o pub.pem
  { echo header; "$QZ" rsa export pub -o /dev/stdout; echo footer; } > bundle
  [ "$(cat bundle)" = "header
$(cat pub.pem)
footer" ]
  echo line > log
  "$QZ" rsa export pub -o /dev/stdout >> log
  [ "$(cat log)" = "line
$(cat pub.pem)" ]
  "$QZ" aria encrypt --key-file kf -o /dev/stdout data | cmp - sealed
  # A pipe, and a process substitution, for plaintext too.
  mkfifo fifo
  cat fifo > from-fifo & reader=$!
  "$QZ" aria decrypt --key-file kf -o fifo sealed
  wait $reader
  cmp from-fifo padded
  "$QZ" aria decrypt --key-file kf -o >(cat > from-pipe) sealed
  sleep 0.2
  cmp from-pipe padded
  # A name of 255 bytes, the most a directory entry takes.
  long=$(printf 'n%.0s' $(seq 255))
  "$QZ" aria encrypt --key-file kf -o "$long" data
  cmp "$long" sealed
  [ -z "$(ls -A | grep '^\.qz-' || true)" ]
}

# An output that is one of the inputs, however it is reached: replaced whole
# through a new file (status 0, the result as from a copy), or refused before
# anything is truncated (status 2).
@test "outputs: -o never empties an input, through a link, a linked directory or stdin" {
  printf 'a key text of 24 bytes\n' > kf
  "$QZ" rsa keygen --public pub --private priv
  head -c 4000 /dev/urandom > in0
  "$QZ" aria encrypt --key-file kf -o enc.want in0
  "$QZ" aria decrypt --key-file kf -o dec.want in0
  "$QZ" rsa sign --key priv -o sig.want in0
  ln -s in L
  ln -s . D
  ln -s kf KL
  while IFS='|' read -r want result args redirect; do
    cp in0 in
    cp kf kf.before
    run bash -c "\"\$QZ\" $args 2> err $redirect; s=\$?; cat err; exit \$s"
    echo "case: $args $redirect -> $status $output"
    [ "$status" -eq "$want" ]
    if [ "$want" -eq 0 ]; then
      cmp in "$result"
    else
      [ "$output" = "$result" ] && cmp in in0 && cmp kf kf.before
    fi
  done <<'CASES'
0|enc.want|aria encrypt --key-file kf -o in in|
0|dec.want|aria decrypt --key-file kf -o in in|
0|enc.want|aria encrypt --key-file kf -o D/in in|
0|enc.want|aria encrypt --key-file kf -o in|< in
0|sig.want|rsa sign --key priv -o in in|
2|qz: -o L is the input data|aria encrypt --key-file kf -o L in|
2|qz: -o L is the input data|aria decrypt --key-file kf -o L in|
2|qz: -o D/L is the input data|aria encrypt --key-file kf -o D/L in|
2|qz: -o L is the input data|aria encrypt --key-file kf -o L|< in
2|qz: -o L is the input data|aria decrypt --key-file kf -o L -|< in
2|qz: -o L is the input data|rsa sign --key priv -o L in|
2|qz: -o KL is the input data|aria encrypt --key-file kf -o KL in|
2|qz: -o /dev/stdout is the input data|aria encrypt --key-file kf -o /dev/stdout in|1<> in
2|qz: standard output is the input data|aria decrypt --key-file kf in|1<> in
2|qz: standard output is the input data|aria encrypt --key-file kf|< in >> in
CASES
}

# Private keys and plaintext are 0600 wherever they land, whatever the mode of
# the file they replace or go into.
@test "secrets are 0600: new, replaced, or written in place" {
  printf 'a key text of 24 bytes\n' > kf
  echo secret > msg
  "$QZ" aria encrypt --key-file kf -o sealed msg
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa encrypt --key pub -o ct msg
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2> /dev/null
  while IFS='|' read -r mode out args; do
    rm -f out target
    install -m "$mode" /dev/null "${out%.link}"
    [ "$out" = out ] || ln -sf out out.link
    "$QZ" ${args/OUT/$out}
    echo "case: $mode $out $args -> $(stat -c %a out)"
    [ "$(stat -c %a out)" = 600 ] && [ -s out ]
  done <<'CASES'
644|out|rsa keygen --force --public pub --private OUT
664|out|rsa import --force key.pem -o OUT
644|out|rsa export --force priv -o OUT
644|out|aria decrypt --key-file kf -o OUT sealed
644|out.link|aria decrypt --key-file kf -o OUT sealed
666|out.link|rsa decrypt --key priv -o OUT ct
CASES
}

@test "signals: unfinished work removed; ignored ones stay ignored; over-limit writes fail cleanly" {
  printf 'a key text of 24 bytes\n' > kf
  # SIGKILL cannot be caught: it leaves nothing only where the new file has no
  # name until it is complete (O_TMPFILE).
  kill=
  ! /usr/bin/python3 -c 'import os; os.open(".", os.O_TMPFILE | os.O_WRONLY)' 2> /dev/null || kill=KILL
  for sig in INT TERM HUP QUIT PIPE ALRM USR1 USR2 $kill; do
    run timeout --preserve-status -s $sig 0.5 "$QZ" aria encrypt --key-file kf -o out.bin /dev/zero
    echo "$sig -> $status"
    [ "$status" -eq $((128 + $(kill -l $sig))) ]
    [ ! -e out.bin ]
    [ -z "$(ls -A | grep '^\.qz-' || true)" ]
  done
  # Ignored at start (nohup, trap ''): qz carries on and finishes its output.
  mkfifo in
  (trap '' HUP INT; exec "$QZ" aria encrypt --key-file kf -o out.bin in) & pid=$!
  exec 7> in  # returns once qz has opened its input
  kill -HUP $pid
  kill -INT $pid
  sleep 0.2
  echo data >&7
  exec 7>&-
  wait $pid
  [ "$(wc -c < out.bin)" -eq 16 ]
  # A read or a write that a signal interrupts without ending qz (qemu-user
  # surfaces EINTR where the kernel would restart it) is asked again: strace
  # makes every other one of qz's own on standard input and output fail so.
  head -c 300000 /dev/urandom > big
  "$QZ" aria encrypt --key-file kf -o want big
  if [ "$(head -c 4 "$QZ" | od -An -c | tr -d ' ')" != '177ELF' ]; then
    echo "# qz runs through an emulator here: no strace of it"
  elif ! strace -o /dev/null true 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: strace cannot trace here"; return 1; }
    echo "# strace cannot trace here: EINTR not injected" >&3
  else
    # LeakSanitizer cannot run under ptrace; the leak check is the suite's elsewhere.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    for c in "aria encrypt --key-file kf" "md5"; do
      strace -o calls -e trace=read,write "$QZ" $c < big > /dev/null
      r=$(grep -n '^read(0,' calls | head -1 | cut -d: -f1)
      w=$(grep '^\(read\|write\)(' calls | grep -n '^write(1,' | head -1 | cut -d: -f1)
      w=$(( w - $(grep '^\(read\|write\)(' calls | head -n "$w" | grep -c '^read(') ))
      strace -qq -o /dev/null -e trace=read,write -e inject=read:error=EINTR:when=$r+2 \
        -e inject=write:error=EINTR:when=$w+2 "$QZ" $c < big > got
      echo "case: $c, EINTR from read $r and write $w on"
      if [ "$c" = md5 ]; then [ "$(cat got)" = "$(md5sum < big)" ]; else cmp got want; fi
    done
  fi
  # Over the file size limit: EFBIG, and nothing left.
  head -c 2000000 /dev/zero > big
  run bash -c 'ulimit -f 1000; "$QZ" aria encrypt --key-file kf -o big.enc big'
  [ "$status" -eq 1 ] && [ "$output" = "qz: big.enc: File too large" ]
  [ -z "$(ls -A | grep -e '^\.qz-' -e big.enc || true)" ]
}

@test "standard input closed at start is not read, and no file of ours takes its place" {
  printf 'a key text of 24 bytes\n' > kf
  run bash -c '"$QZ" aria encrypt --key-file kf -o e.bin <&-'
  [ "$status" -eq 1 ] && [ "$output" = "qz: standard input: Bad file descriptor" ]
  [ ! -e e.bin ]
  echo data > data
  run bash -c '"$QZ" aria encrypt --key-file kf -o e.bin data <&- >&-'
  [ "$status" -eq 0 ] && [ "$(wc -c < e.bin)" -eq 16 ]
}

# What another account plants in a shared directory, or in a directory of its
# own (own/, not sticky, where the kernel's link protections do not reach):
# root's outputs there never reach the files it points at, and never become
# that account's to read.
@test "shared directories: planted links, files and pipes are refused" {
  shared_dir
  printf 'a key text of 24 bytes\n' > kf
  echo secret > msg
  "$QZ" aria encrypt --key-file kf -o sealed msg
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa encrypt --key pub -o ct msg
  echo precious > victim
  planted() { ls -lR "$ww" | grep planted || true; find "$ww" -name 'planted*' -type f -exec cat {} +; }
  sock='/usr/bin/python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"own/planted\")"'
  while IFS='|' read -r plant args message; do
    as_nobody sh -c "cd $ww && $plant"
    before=$(planted)
    run "$QZ" $args
    echo "case: $plant / $args -> $status $output"
    [ "$status" -eq 1 ] && [ "$output" = "$message" ]
    [ "$(cat victim)" = precious ] && [ ! -e new ]
    [ "$(planted)" = "$before" ]
    rm -rf "$ww"/planted* "$ww/own"
  done <<CASES
ln -s $PWD/victim planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: a link that another user owns (uid $(id -u nobody)): not followed
ln -s $PWD/new planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: a link that another user owns (uid $(id -u nobody)): not followed
install -m 666 /dev/null planted|aria decrypt --key-file kf -o $ww/planted sealed|qz: $ww/planted: another user's file in a shared sticky directory: not replaced
install -m 666 /dev/null planted|aria encrypt --key-file kf -o $ww/planted msg|qz: $ww/planted: another user's file in a shared sticky directory: not replaced
mkfifo -m 666 planted|aria decrypt --key-file kf -o $ww/planted sealed|qz: $ww/planted: another user's pipe or socket: decrypted data goes only into one's own
install -m 666 /dev/null planted.key && ln -s planted.key planted|rsa keygen --force --public $ww/new.pub --private $ww/planted|qz: $ww/planted: not a regular file: a private key goes only into one
mkdir own && ln -s $PWD/victim own/planted|aria encrypt --key-file kf -o $ww/own/planted msg|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
mkdir own && ln -s $PWD/victim own/planted|rsa export pub -o $ww/own/planted|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed without --force
mkdir own && ln -s $PWD/new own/planted|rsa sign --key priv -o $ww/own/planted msg|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
mkdir own && mkfifo -m 666 own/planted|aria decrypt --key-file kf -o $ww/own/planted sealed|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && mkfifo -m 666 own/planted|rsa decrypt --key priv -o $ww/own/planted ct|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && $sock|aria decrypt --key-file kf -o $ww/own/planted sealed|qz: $ww/own/planted: another user's pipe or socket: decrypted data goes only into one's own
mkdir own && mkfifo -m 666 own/fifo && ln -s fifo own/planted|rsa decrypt --key priv -o $ww/own/planted ct|qz: $ww/own/planted: a link that another user owns (uid $(id -u nobody)): not followed
CASES
  [ ! -e "$ww/new.pub" ]
  # Root's own file there is replaced as usual, and stays root's.
  "$QZ" aria decrypt --key-file kf -o "$ww/mine" sealed
  "$QZ" aria decrypt --key-file kf -o "$ww/mine" sealed
  [ "$(stat -c '%U %a' "$ww/mine")" = "root 600" ]
  # Root's own link in a directory of nobody's is followed; nobody's, only with --force.
  as_nobody mkdir "$ww/own"
  ln -s "$PWD/target" "$ww/own/mine"
  "$QZ" rsa export pub -o "$ww/own/mine"
  [ -L "$ww/own/mine" ] && cmp target <("$QZ" rsa export pub)
  as_nobody ln -s "$PWD/forced" "$ww/own/theirs"
  "$QZ" rsa export --force pub -o "$ww/own/theirs"
  cmp forced target
}

# machineinfo run by root in a directory of nobody's: the record goes through
# no link of nobody's and into no pipe, and the tool never waits on one.
@test "shared directories: machineinfo writes through no planted link or pipe" {
  shared_dir
  if ! unshare -n true 2> /dev/null; then
    [ "${CI:-}" != true ] || { echo "CI: cannot make a network namespace"; return 1; }
    skip "cannot make a network namespace here (needs root)"
  fi
  echo precious > victim
  why="machineinfo: MachineInfo.dat: cannot be written:"
  while IFS='|' read -r plant out err; do
    as_nobody sh -c "cd $ww && mkdir own && $plant"
    run timeout 10 unshare -n sh -c 'ip link add eth0 type veth peer name peer0 &&
      ip link set eth0 address 00:11:22:33:44:55 && cd "$1" && "$2" 2> "$3/err"' \
      sh "$ww/own" "$MACHINEINFO" "$PWD"
    echo "case: $plant -> $status $output / $(cat err)"
    [ "$status" -eq 0 ] && [ "$output" = "$out" ] && [ "$(cat err)" = "$err" ]
    [ "$(cat victim)" = precious ]
    rm -rf "$ww/own"
  done <<CASES
ln -s $PWD/victim own/MachineInfo.dat||$why a link that another user owns: not followed
ln -s $PWD/new own/MachineInfo.dat||$why a link that another user owns: not followed
mkfifo -m 666 own/MachineInfo.dat||$why not a regular file but a pipe
true|ok! MachineInfo.dat created!|
CASES
  [ ! -e new ]
  # Root's own link there is followed.
  as_nobody mkdir "$ww/own"
  ln -s "$PWD/mine" "$ww/own/MachineInfo.dat"
  run unshare -n sh -c 'ip link add eth0 type veth peer name peer0 && cd "$1" && "$2"' \
    sh "$ww/own" "$MACHINEINFO"
  [ "$status" -eq 0 ] && [ "$output" = "ok! MachineInfo.dat created!" ] && [ "$(wc -c < mine)" -eq 132 ]
}

# As a user without root's powers: what the shell's > refuses, qz refuses, and
# says why.
@test "another account: write-protected files and read-only directories" {
  shared_dir
  as_nobody sh -c "cd $ww && printf 'a key text of 24 bytes\n' > kf && echo data > data && echo keep > keep.txt &&
    chmod 444 keep.txt && mkdir ro && echo old > ro/w.txt && chmod 555 ro"
  expect_nobody() {  # expect_nobody MESSAGE ARGS...
    local message=$1
    shift
    run as_nobody sh -c 'cd "$0" && "$@"' "$ww" "$NQZ" "$@"
    echo "case: $* -> $status $output"
    [ "$status" -eq 1 ] && [ "$output" = "$message" ]
  }
  expect_nobody "qz: keep.txt: Permission denied" aria encrypt --key-file kf -o keep.txt data
  expect_nobody "qz: ro/w.txt: cannot create a file in ro/: Permission denied" \
    aria encrypt --key-file kf -o ro/w.txt data
  [ "$(cat "$ww/keep.txt")" = keep ] && [ "$(cat "$ww/ro/w.txt")" = old ]
  run as_nobody sh -c 'cd "$0" && "$1" aria encrypt --key-file kf -o mine data' "$ww" "$NQZ"
  [ "$status" -eq 0 ] && [ "$(stat -c %U "$ww/mine")" = nobody ]
}

@test "rsa import and decrypt name what is wrong with keys and ciphertexts" {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2> /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_primes:3 \
    -out three.pem 2> /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes-128-cbc -pass pass:x \
    -out enc.pem 2> /dev/null
  "$QZ" rsa keygen --public pub --private priv
  head -c 127 /dev/urandom > short.ct
  # Only the first key of a PEM file would be read: a second one, or anything
  # after it, refuses the file.
  "$QZ" rsa export pub > pub.pem
  cat pub.pem pub.pem > two.pem
  { cat pub.pem; echo x; } > tail.pem
  { "$QZ" rsa export --form der pub; printf '\0'; } > tail.der
  expect_table 1 <<'CASES'
qz: ec.pem: a key of type EC, not RSA|rsa import ec.pem -o rec
qz: three.pem: a key of more than two primes, which a key record cannot hold|rsa import three.pem -o rec
qz: enc.pem: an encrypted key, which is not read: decrypt it first (openssl pkey)|rsa import enc.pem -o rec
qz: two.pem: holds more than one key|rsa import two.pem -o rec
qz: tail.pem: bytes after the key|rsa import tail.pem -o rec
qz: tail.der: bytes after the key|rsa import tail.der -o rec
qz: short.ct: not a ciphertext for this key: 127 bytes, where the key's modulus is 128|rsa decrypt --key priv short.ct
CASES
  [ ! -e rec ]
}

# A module left from another build is refused before it is handed anything.
@test "qz refuses an rsa module from another build" {
  [ "$(head -c 4 "$QZ" | od -An -c | tr -d ' ')" = '177ELF' ] || skip "qz runs through an emulator here"
  class=$(od -An -tu1 -j4 -N1 "$QZ" | tr -d ' ')
  mkdir bin
  cp "$QZ" bin/qz
  printf '%s\n' 'extern "C" const char* qz_rsa_module_stamp() { return "0.9.0/1"; }' \
    'extern "C" void qz_rsa_run(const char*, const void*) {}' > stale.cpp
  c++ $([ "$class" = 1 ] && echo -m32) -shared -fPIC -o bin/qz-rsa.so stale.cpp
  run bin/qz rsa keygen --public pub --private priv
  [ "$status" -eq 1 ]
  [[ "$output" == "qz: rsa: its module "*"/bin/qz-rsa.so is from 0.9.0/1, this qz from "*": install the two from one build" ]]
  [ ! -e priv ]
}

@test "a write error is a failure, and leaves no partial file" {
  printf 'a key text of 24 bytes\n' > key
  head -c 1000 /dev/urandom > data
  run "$QZ" aria encrypt --key-file key -o /dev/full data
  [ "$status" -eq 1 ] && [[ "$output" == "qz: /dev/full: No space left on device" ]]
  run bash -c '"$QZ" md5 data > /dev/full'
  [ "$status" -eq 1 ] && [[ "$output" == "qz: standard output: No space left on device" ]]
  chmod 500 .
  if [ "$(id -u)" -ne 0 ]; then
    run "$QZ" aria encrypt --key-file key -o sealed data
    [ "$status" -eq 1 ] && [ ! -e sealed ]
  fi
  chmod 700 .
  [ -z "$(ls -A | grep -v -x -e key -e data)" ]
}

# A licence's claims as PyJWT reads them under the PEM public key, RS256 only.
pyjwt_decode() {  # pyjwt_decode PUBLIC_PEM TOKEN_FILE: the claims as sorted JSON
  /usr/bin/python3 -c '
import json, sys, jwt
key = open(sys.argv[1]).read()
token = open(sys.argv[2]).read().strip()
claims = jwt.decode(token, key, algorithms=["RS256"], options={"verify_aud": False})
print(json.dumps(claims, sort_keys=True, separators=(",", ":"), ensure_ascii=False))' "$@"
}

@test "licence: issued for a record, checked for it; PyJWT reads the same claims" {
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" id --mac 00:11:22:33:44:55 > /dev/null
  printf '\x00%.0s' $(seq 66) > rec && printf '\x00\x11\x22\x33\x44\x55' >> rec &&
    printf '\x00%.0s' $(seq 60) >> rec
  id=$("$QZ" id --bare rec)
  "$QZ" licence issue --key priv --record rec --expires 2099-12-31 --not-before 2020-01-01 \
    --issuer 'Vendor Ltd' --audience app --claim edition=pro --claim 'seats=5 é' --kid -o lic 2> note
  [ "$(wc -l < lic)" -eq 1 ]
  # A date alone is the start of its day, and issuing says so.
  [ "$(cat note)" = "qz: the licence expires 2099-12-31T00:00:00Z, the start of 2099-12-31 (UTC)" ]
  run "$QZ" licence check --key pub --record rec --audience app --issuer 'Vendor Ltd' lic
  [ "$status" -eq 0 ] && [ "$output" = "lic: licence good for $id until 2099-12-31T00:00:00Z" ]
  "$QZ" licence check --key pub --id "$id" --audience app --json - < lic > claims
  "$QZ" rsa export pub > pub.pem
  [ "$(pyjwt_decode pub.pem lic)" = "$(cat claims)" ]
  grep -q '"seats":"5 é"' claims
  # The header names the key as qz rsa fingerprint does.
  kid=$(/usr/bin/python3 -c 'import sys, jwt; print(jwt.get_unverified_header(open(sys.argv[1]).read().strip())["kid"])' lic)
  [ "$("$QZ" rsa fingerprint pub)" = "$kid  pub" ]
  "$QZ" licence issue --key priv --id "$id" > forever
  run "$QZ" licence check --key pub --id "$id" forever
  [ "$output" = "forever: licence good for $id with no expiry" ]
  # A record machineinfo did not make is warned about, as qz id does.
  { head -c 131 rec; printf '\1'; } > odd.rec
  run bash -c '"$QZ" licence issue --key priv --record odd.rec 2>&1 > /dev/null'
  [ "$output" = "qz: warning: odd.rec: reserved bytes are not zero" ]
}

@test "licence: qz checks what PyJWT issued with the same key, and refuses its other algorithms" {
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa export priv > priv.pem
  id=0123456789abcdef0123456789abcdef
  pyjwt() {  # pyjwt ALG SECRET_FILE > token
    /usr/bin/python3 -c '
import sys, jwt
claims = {"sub": sys.argv[3], "iat": 1700000000, "exp": 4102444800, "iss": "v", "tier": "gold"}
print(jwt.encode(claims, open(sys.argv[2]).read(), algorithm=sys.argv[1]))' "$1" "$2" "$id"
  }
  pyjwt RS256 priv.pem > rs256
  run "$QZ" licence check --key pub --id "$id" --issuer v --json rs256
  [ "$status" -eq 0 ]
  [ "$output" = '{"exp":4102444800,"iat":1700000000,"iss":"v","sub":"'$id'","tier":"gold"}' ]
  pyjwt RS512 priv.pem > rs512
  pyjwt PS256 priv.pem > ps256
  "$QZ" rsa export pub > pub.pem
  # HS256 with the public key's PEM as the secret: the confusion RFC 8725 warns of.
  /usr/bin/python3 -c '
import sys, hmac, hashlib, base64
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")
i = b(b"{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + b"." + b(("{\"iat\":1,\"sub\":\"%s\"}" % sys.argv[2]).encode())
print((i + b"." + b(hmac.new(open(sys.argv[1], "rb").read(), i, hashlib.sha256).digest())).decode())' pub.pem "$id" > hs256
  printf '%s.%s.\n' "$(printf '{"alg":"none"}' | basenc --base64url | tr -d '=')" \
    "$(cut -d. -f2 rs256)" > none
  # Tokens signed RS256 with the header and payload as given (\0 for a NUL),
  # which PyJWT's encoder would not all make.
  signed() {  # signed HEADER PAYLOAD > token
    /usr/bin/python3 -c '
import sys, base64
from jwt.algorithms import RSAAlgorithm
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")
alg = RSAAlgorithm(RSAAlgorithm.SHA256)
i = b(sys.argv[2].encode()) + b"." + b(sys.argv[3].encode().replace(b"\\0", b"\0"))
print((i + b"." + b(alg.sign(i, alg.prepare_key(open(sys.argv[1], "rb").read())))).decode())' \
      priv.pem "$1" "$2"
  }
  h='{"alg":"RS256","typ":"JWT"}'
  claims="\"iat\":1700000000,\"sub\":\"$id\""
  signed "$h" "{$claims,\"aud\":\"app\"}" > aud
  signed "$h" "{\"iat\":4102444800,\"sub\":\"$id\"}" > iat
  signed '{"alg":"RS256","kid":5}' "{$claims}" > kid
  signed "$h" "{$claims}\\0{\"sub\":\"ffffffffffffffffffffffffffffffff\"}" > nul
  signed "$h" "{$claims,\"seats\":5}" > seats
  # PyJWT refuses the first four too (kid when the header is read, as a reader
  # choosing the key by it does).
  for t in aud iat kid nul; do
    run /usr/bin/python3 -c 'import sys, jwt
token = open(sys.argv[2]).read().strip()
jwt.get_unverified_header(token)
jwt.decode(token, open(sys.argv[1]).read(), algorithms=["RS256"])' pub.pem "$t"
    echo "PyJWT on $t: $output"
    [ "$status" -eq 1 ]
    [[ "$output" == *jwt.exceptions.* ]]
  done
  expect_table 1 <<CASES
qz: rs512: unsupported algorithm|licence check --key pub --id $id rs512
qz: ps256: unsupported algorithm|licence check --key pub --id $id ps256
qz: hs256: unsupported algorithm|licence check --key pub.pem --id $id hs256
qz: none: unsupported algorithm|licence check --key pub --id $id none
qz: rs256: wrong issuer|licence check --key pub --id $id --issuer w rs256
qz: rs256: wrong audience|licence check --key pub --id $id --audience a rs256
qz: rs256: wrong machine|licence check --key pub --id ffffffffffffffffffffffffffffffff rs256
qz: rs256: expired|licence check --key pub --id $id --at 2100-01-01 rs256
qz: aud: wrong audience|licence check --key pub --id $id aud
qz: iat: not yet valid|licence check --key pub --id $id --at 2099-01-01 iat
qz: kid: malformed: kid is a number, not a string|licence check --key pub --id $id kid
qz: nul: malformed: the payload holds a NUL byte|licence check --key pub --id $id nul
qz: seats: malformed: claim 'seats' is a number; licence claims are strings|licence check --key pub --id $id seats
CASES
}

@test "licence: node's crypto verifies a qz token" {
  command -v node > /dev/null || skip "node is not installed"
  "$QZ" rsa keygen --public pub --private priv
  "$QZ" rsa export pub > pub.pem
  "$QZ" licence issue --key priv --id 0123456789abcdef0123456789abcdef > lic
  run node -e '
const fs = require("fs"), crypto = require("crypto");
const [h, p, s] = fs.readFileSync(process.argv[1], "utf8").trim().split(".");
const ok = crypto.verify("RSA-SHA256", Buffer.from(h + "." + p), fs.readFileSync(process.argv[2]),
                         Buffer.from(s, "base64url"));
console.log(ok ? JSON.parse(Buffer.from(p, "base64url")).sub : "bad");' lic pub.pem
  [ "$status" -eq 0 ] && [ "$output" = 0123456789abcdef0123456789abcdef ]
}

@test "licence: a 2048-bit openssl genpkey key issues and checks; its fingerprint is openssl's" {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out vendor.pem 2> /dev/null
  openssl pkey -in vendor.pem -pubout -out vendor.pub
  openssl pkey -in vendor.pem -traditional -outform DER -out vendor.der
  id=0123456789abcdef0123456789abcdef
  "$QZ" licence issue --key vendor.der --id "$id" --days 1 --kid -o lic
  run "$QZ" licence check --key vendor.pub --id "$id" lic
  [ "$status" -eq 0 ] && [[ "$output" == "lic: licence good for $id until "* ]]
  [ "$(pyjwt_decode vendor.pub lic | grep -c "\"sub\":\"$id\"")" -eq 1 ]
  # The pipeline qz rsa fingerprint --help gives, for a private and a public key.
  sum=$(openssl pkey -in vendor.pem -pubout -outform DER | openssl dgst -sha256 -binary | base64 | tr -d =)
  [ "$(openssl pkey -pubin -in vendor.pub -pubout -outform DER | openssl dgst -sha256 -binary | base64 | tr -d =)" = "$sum" ]
  cp vendor.pub $'odd\nname'
  [ "$("$QZ" rsa fingerprint vendor.pem vendor.pub - $'odd\nname' < vendor.der)" = "SHA256:$sum  vendor.pem
SHA256:$sum  vendor.pub
SHA256:$sum  -
\\SHA256:$sum  odd\\nname" ]
}

@test "licence: failures name the file and the reason" {
  "$QZ" rsa keygen --public pub --private priv
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2> /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out small.pem 2> /dev/null
  id=0123456789abcdef0123456789abcdef
  "$QZ" licence issue --key priv --id "$id" --not-before 2099-01-01T00:00:00Z > later
  printf 'A%.0s' $(seq 70000) > huge
  head -c 132 /dev/zero > zero.rec
  "$QZ" rsa export pub > pub.pem
  cat pub.pem pub.pem > two.pem
  { cat pub.pem; echo x; } > tail.pem
  expect_table 1 <<CASES
qz: later: not yet valid|licence check --key pub --id $id later
qz: huge: malformed: over 64 KiB|licence check --key pub --id $id huge
qz: two.pem: holds more than one key|licence check --key two.pem --id $id later
qz: tail.pem: bytes after the key|rsa fingerprint tail.pem
qz: pub: not an RSA private key of 1024 to 4096 bits (PEM, DER or a key record)|licence issue --key pub --id $id
qz: small.pem: not an RSA private key of 1024 to 4096 bits (PEM, DER or a key record)|licence issue --key small.pem --id $id
qz: ec.pem: a key of type EC, not RSA|licence issue --key ec.pem --id $id
qz: priv: not an RSA public key of 1024 to 4096 bits (PEM, DER or a key record)|licence check --key priv --id $id later
qz: licence issue: the subject is the identifier of the all-zero record, which every machine without eth0 shares|licence issue --key priv --record zero.rec
qz: licence issue: the claim name 'exp' is registered for another use|licence issue --key priv --id $id --claim exp=soon
qz: ec.pem: a key of type EC, not RSA|rsa fingerprint ec.pem
CASES
  expect_table 2 <<CASES
qz: usage: give the machine as --record FILE or --id HEX (see qz licence issue --help)|licence issue --key priv
qz: usage: --expires: '2027-02-29' is not a date (2027-12-31 or 2027-12-31T23:59:59Z) (see qz licence issue --help)|licence issue --key priv --id $id --expires 2027-02-29
qz: usage: --id: '0123' is not a machine identifier (32 hex digits) (see qz licence check --help)|licence check --key pub --id 0123 later
qz: usage: --key and TOKEN_FILE cannot both read standard input (see qz licence check --help)|licence check --key - -
qz: usage: --claim: 'tier' is given twice (see qz licence issue --help)|licence issue --key priv --id $id --claim tier=a --claim tier=b
qz: usage: --claim: 'tier' is not NAME=VALUE (see qz licence issue --help)|licence issue --key priv --id $id --claim tier
qz: usage: --expires 2020-01-01 is in the past: the licence would never be good (see qz licence issue --help)|licence issue --key priv --id $id --expires 2020-01-01
qz: usage: --expires 1969-12-31T23:59:59Z is before 1970 (see qz licence issue --help)|licence issue --key priv --id $id --expires 1969-12-31T23:59:59Z
qz: usage: --expires 2099-01-01 is not after --not-before 2099-01-01: the licence would never be good (see qz licence issue --help)|licence issue --key priv --id $id --expires 2099-01-01 --not-before 2099-01-01
qz: usage: the expiry (--days 1) is not after --not-before 2099-01-01: the licence would never be good (see qz licence issue --help)|licence issue --key priv --id $id --days 1 --not-before 2099-01-01
qz: usage: --audience: is empty, and an empty one matches no licence (see qz licence check --help)|licence check --key pub --id $id --audience '' later
qz: usage: --issuer: is empty, and an empty one matches no licence (see qz licence issue --help)|licence issue --key priv --id $id --issuer ''
CASES
  # This machine: its own identifier, or none where the rule finds no interface.
  if ! "$QZ" id > /dev/null 2>&1; then
    run "$QZ" licence check --key pub later
    [ "$status" -eq 1 ] && [ "${output%%; the interfaces here: *}" = "qz: no eth0 and no device-backed Ethernet interface" ]
  else
    "$QZ" licence issue --key priv --id "$("$QZ" id)" > mine
    run "$QZ" licence check --key pub mine
    [ "$status" -eq 0 ] && [ "$output" = "mine: licence good for $("$QZ" id) with no expiry" ]
  fi
}

# md5sum -c's verdicts as coreutils 9.2 and later (and qz) print them: a name
# with a backslash or carriage return escaped, after a backslash. Older ones
# escape a name only for a newline; lines already escaped pass unchanged.
escaped_verdicts() {
  perl -pe 'if (!/^\\/ && /^(.*)(: (?:OK|FAILED|FAILED open or read))$/) {
    my ($n, $v) = ($1, $2);
    if ($n =~ s/\\/\\\\/g + $n =~ s/\r/\\r/g) { $_ = "\\$n$v\n" } }'
}

# Runs "OPTIONS|LIST" rows through md5sum -c and qz CMD -c, each list written
# with printf (\\ a backslash, \n a newline, @A and @B the digests of a and b,
# @S 70,000 spaces, more than a line is held):
# the same status, the same standard output, and the same standard error with
# qz for md5sum.
check_like_md5sum() {  # check_like_md5sum CMD
  local opts list want got
  while IFS='|' read -r opts list; do
    echo "case: $1 -c $opts|$list"
    list=${list//@A/$A}
    list=${list//@S/$(printf '%70000s' '')}
    printf -- "${list//@B/$B}" > list
    want=0 got=0
    md5sum -c $opts list > want.raw 2> want.err < /dev/null || want=$?
    escaped_verdicts < want.raw > want.out
    "$QZ" "$1" -c $opts list > got.out 2> got.err < /dev/null || got=$?
    sed -i 's/^md5sum: /qz: /' want.err
    diff want.out got.out
    diff want.err got.err
    [ "$want" -eq "$got" ]
  done
}

@test "qz md5 -c and qz id -c answer as md5sum -c does on the same lists" {
  # Machine records, so that qz id -c reads them too; names with a newline, a
  # backslash and a carriage return, escaped in the lists.
  i=0
  for f in a b $'n\nl' 'b\s' $'a\r'; do
    { head -c 66 /dev/zero; printf "\\x00\\x11\\x22\\x33\\x44\\x5$i"; head -c 60 /dev/zero; } > "$f"
    i=$((i + 1))
  done
  A=$(md5sum < a | cut -c 1-32)
  B=$(md5sum < b | cut -c 1-32)
  for cmd in md5 id; do
    check_like_md5sum $cmd <<'CASES'
|@A  a\n@B  b\n
|@A  a\n@A  b\n@B  b\n
|\\@A  n\\nl\n\\@B  b\\\\s\n@A *a\n\\@A  a\\r\n
|MD5 (a) = @A\n\\MD5 (n\\nl) = @B\nMD5(b)=@B\n  MD5 (b)  =  @B\n
|@A a\n@B b\n
|@B  b\n@A a\n
|@A  a\r\n# a comment\n\n\t\n@A  missing\n
|@A  a\n@A  a\0b\n
--ignore-missing|@A  a\n@A  missing\n
--ignore-missing|@A  missing\nnot a line\n
--ignore-missing --quiet|@A  missing\n
--warn|@A  a\nnot a line\n@A\n\\@A  a\\q\nMD5 (a) = @A0\n@A0  a\nMD5  (a) = @A\n
--strict|@A  a\nnot a line\n
--strict --status|@A  a\nnot a line\n
--status|@A  a\n@B  a\n@A  missing\n
--quiet|@A  a\n@B  a\nx\n
--status --warn|@A  a\nx\n
--warn --quiet|@A  a\nx\n
--quiet --status|@A  a\n@B  a\n
--status|@A  a\n@S@B  a\n
--status|@A  a\n@SMD5 (a) = @B\n
|@A  a\n@S@A  b\n@S\t@A  a\n
--warn|@A  a\n@S# not a comment\n \n\t\n@S\n
|not a line\n
|# only a comment\n
|\n
CASES
  done
  # A name longer than a line is held cannot be opened, here as for md5sum.
  printf '%s  a\n%s  %070000d\n' "$A" "$B" 0 > list
  run md5sum -c --status list
  [ "$status" -eq 1 ]
  run "$QZ" md5 -c --status list
  [ "$status" -eq 1 ] && [ "$output" = "qz: $(printf '%064d' 0)...: File name too long" ]
  # Several lists, one of them missing; each gets its own summary.
  printf '%s  a\n%s  a\n' "$A" "$B" > list
  want=0 got=0
  md5sum -c list gone list > want.out 2> want.err || want=$?
  "$QZ" md5 -c list gone list > got.out 2> got.err || got=$?
  sed -i 's/^md5sum: /qz: /' want.err
  diff want.out got.out && diff want.err got.err && [ "$want" -eq "$got" ]
  # A "-" line reads standard input; in a list from standard input it is malformed.
  printf '%s  -\n' "$A" > list
  [ "$("$QZ" md5 -c list < a)" = "$(md5sum -c list < a)" ]
  printf '%s  a\n%s  -\n' "$A" "$A" > list
  run bash -c '"$QZ" md5 -c --warn - < list 2>&1'
  [ "$status" -eq 0 ] && [ "$output" = "a: OK
qz: standard input: 2: improperly formatted MD5 checksum line
qz: WARNING: 1 line is improperly formatted" ]
}

@test "md5 and id lines in md5sum's --tag and -z forms, and -z lists checked" {
  printf x > a
  printf y > $'n\nl'
  printf z > 'b\s'
  printf w > $'c\rd'
  for form in "" --tag -z "--tag -z"; do
    cmp <(md5sum $form a $'n\nl' 'b\s' $'c\rd') <("$QZ" md5 $form a $'n\nl' 'b\s' $'c\rd')
  done
  # md5sum -c reads no -z list; qz reads one as md5sum -c reads the same lines.
  md5sum a 'b\s' > sums
  md5sum --tag $'c\rd' >> sums
  tr '\n' '\0' < sums > zsums
  [ "$("$QZ" md5 -c -z zsums)" = "$(md5sum -c sums | escaped_verdicts)" ]
  # A name with a newline travels unescaped in a -z list; its verdict is escaped.
  # So does one ending in a carriage return: only the NUL ends a -z line.
  printf v > $'e\r'
  run bash -c '"$QZ" md5 -z a $'"'n\\nl'"' $'"'e\\r'"' | "$QZ" md5 -c -z'
  [ "$status" -eq 0 ] && [ "$output" = 'a: OK
\n\nl: OK
\e\r: OK' ]
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > rec
  [ "$("$QZ" id --tag rec)" = "MD5 (rec) = 8661ea531c08c7a305078d529a3a3a9c" ]
  "$QZ" id --tag rec | md5sum -c
  "$QZ" id -z rec | "$QZ" id -c -z --quiet
  # -c reads both forms whether or not --tag is given.
  "$QZ" md5 --tag a | "$QZ" md5 -c --tag
}

@test "check mode: what only qz checks, and options that need -c" {
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > good.dat
  head -c 132 /dev/zero > zero.dat
  head -c 131 good.dat > short.dat
  mkdir dir
  "$QZ" id good.dat > list 2> /dev/null
  "$QZ" id zero.dat >> list 2> /dev/null
  printf '%s  short.dat\n%s  dir\n' "$(md5sum < short.dat | cut -c 1-32)" "$(md5sum < /dev/null | cut -c 1-32)" >> list
  run bash -c '"$QZ" id -c list 2> err; s=$?; cat err; exit $s'
  [ "$status" -eq 1 ]
  [ "$output" = "good.dat: OK
zero.dat: OK
short.dat: FAILED open or read
dir: FAILED open or read
qz: warning: zero.dat: the address is all zeros (eth0 was missing where it was made): every such machine has this identifier
qz: short.dat: not a machine record: 131 bytes, 132 expected
qz: dir: is a directory
qz: WARNING: 2 listed files could not be read" ]
  # --strict: a record that identifies nothing fails too.
  run bash -c '"$QZ" id -c --strict --quiet list 2>&1 >/dev/null'
  [ "$status" -eq 1 ]
  [ "${lines[0]}" = "qz: zero.dat: the address is all zeros (eth0 was missing where it was made): every such machine has this identifier" ]
  [ "${lines[3]}" = "qz: WARNING: 3 listed files could not be read" ]
  expect_table 2 <<'CASES'
qz: usage: the --status option is meaningful only when verifying checksums (see qz md5 --help)|md5 --status list
qz: usage: the --quiet option is meaningful only when verifying checksums (see qz id --help)|id --quiet good.dat
qz: usage: the --warn option is meaningful only when verifying checksums (see qz md5 --help)|md5 -w list
qz: usage: the --strict option is meaningful only when verifying checksums (see qz md5 --help)|md5 --strict list
qz: usage: the --ignore-missing option is meaningful only when verifying checksums (see qz md5 --help)|md5 --ignore-missing list
qz: usage: --check excludes --bare (see qz id --help)|id -c --bare list
qz: usage: --check excludes --mac (see qz id --help)|id -c --mac 00:11:22:33:44:55
CASES
}

@test "--strict: a record that identifies nothing exits 1, named with the warning's words" {
  { head -c 66 /dev/zero; printf '\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > good.dat
  head -c 132 /dev/zero > zero.dat
  { head -c 65 /dev/zero; printf '\x01\x00\x11\x22\x33\x44\x55'; head -c 60 /dev/zero; } > dirty.dat
  { printf '\x01'; head -c 131 /dev/zero; } > both.dat
  zeros="the address is all zeros (eth0 was missing where it was made): every such machine has this identifier"
  expect_table 1 <<CASES
qz: zero.dat: $zeros|id --strict zero.dat
qz: zero.dat: $zeros|show --strict zero.dat
qz: dirty.dat: reserved bytes are not zero|id --strict --bare dirty.dat
qz: both.dat: reserved bytes are not zero; $zeros|show --strict both.dat
qz: --mac: the all-zero address identifies no machine|id --strict --mac 00:00:00:00:00:00
CASES
  # The good ones are answered all the same; without --strict, warnings only.
  run bash -c '"$QZ" id --strict good.dat dirty.dat 2> /dev/null'
  [ "$status" -eq 1 ] && [ "$output" = "8661ea531c08c7a305078d529a3a3a9c  good.dat" ]
  [ "$("$QZ" show --strict --bare good.dat)" = 00:11:22:33:44:55 ]
  run bash -c '"$QZ" id --bare dirty.dat both.dat 2>&1 > /dev/null'
  [ "$status" -eq 0 ]
  [ "$output" = "qz: warning: dirty.dat: reserved bytes are not zero
qz: warning: both.dat: reserved bytes are not zero
qz: warning: both.dat: $zeros" ]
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
qz: warning: zero\n.dat: the address is all zeros (eth0 was missing where it was made): every such machine has this identifier' ]
}

@test "OpenSSH keys are named, and the ssh-keygen lines the message gives convert them" {
  ssh-keygen -q -t rsa -b 1024 -N '' -C '' -f id_rsa
  ssh-keygen -q -t ed25519 -N '' -C '' -f id_ed25519
  ssh-keygen -e -f id_rsa.pub > ssh2.pub
  expect_table 1 <<'CASES'
qz: id_rsa: an OpenSSH private key: ssh-keygen -p -m PEM -f FILE rewrites it as PEM, in place (copy it first)|rsa import id_rsa -o rec
qz: id_rsa.pub: an OpenSSH public key: ssh-keygen -e -m PKCS8 -f FILE > FILE.pem converts it|rsa import id_rsa.pub -o rec
qz: ssh2.pub: an SSH2 public key (RFC 4716): ssh-keygen -i -f FILE > FILE.ssh, then ssh-keygen -e -m PKCS8 -f FILE.ssh > FILE.pem convert it|rsa import ssh2.pub -o rec
qz: id_ed25519.pub: an OpenSSH public key of type ssh-ed25519: only an ssh-rsa key converts to a record|rsa import id_ed25519.pub -o rec
CASES
  [ ! -e rec ]
  cp id_rsa copy
  ssh-keygen -q -p -m PEM -P '' -N '' -f copy
  ssh-keygen -e -m PKCS8 -f id_rsa.pub > id_rsa.pub.pem
  ssh-keygen -i -f ssh2.pub > ssh2.pub.ssh
  ssh-keygen -e -m PKCS8 -f ssh2.pub.ssh > ssh2.pub.pem
  "$QZ" rsa import copy -o priv
  "$QZ" rsa import --public copy -o pub
  "$QZ" rsa import id_rsa.pub.pem -o pub2
  "$QZ" rsa import ssh2.pub.pem -o pub3
  cmp pub pub2 && cmp pub pub3
  echo hello | "$QZ" rsa sign --key priv -o sig
  echo hello | "$QZ" rsa verify --key pub2 --signature sig
}
