#!/usr/bin/env bats
# qz aria against openssl enc -aria-256-ecb, and what it says about key texts.
# QZ and MACHINEINFO name the programs under test.

load common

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
