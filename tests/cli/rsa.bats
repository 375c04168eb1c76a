#!/usr/bin/env bats
# qz rsa against openssl pkeyutl and dgst, and keys from openssl and OpenSSH.
# QZ and MACHINEINFO name the programs under test.

load common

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
