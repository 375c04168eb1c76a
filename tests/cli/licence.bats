#!/usr/bin/env bats
# qz licence against PyJWT and node's crypto, and its refusals.
# QZ and MACHINEINFO name the programs under test.

load common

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
qz: rs256: expired 2100-01-01T00:00:00Z: qz activate renews it while its licence is active|licence check --key pub --id $id --at 2100-01-01 rs256
qz: aud: wrong audience: the licence is for audience 'app'; check it with --audience|licence check --key pub --id $id aud
qz: aud: wrong audience|licence check --key pub --id $id --audience App aud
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
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec.pem 2> /dev/null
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
qz: pub: not a private key: RSA of 1024 to 4096 bits, EC P-256 or Ed25519 (PEM, DER or a key record)|licence issue --key pub --id $id
qz: small.pem: not a private key: RSA of 1024 to 4096 bits, EC P-256 or Ed25519 (PEM, DER or a key record)|licence issue --key small.pem --id $id
qz: ec.pem: a key of type EC, not RSA|licence issue --key ec.pem --id $id
qz: priv: not a public key: RSA of 1024 to 4096 bits, EC P-256 or Ed25519 (PEM, DER or a key record)|licence check --key priv --id $id later
qz: pub.pem: not a JSON Web Key Set (the body of a licence server's /v1/keys)|licence check --jwks pub.pem --id $id later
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
  need_namespace_answer
  if ! "$QZ" id > /dev/null 2>&1; then
    run "$QZ" licence check --key pub later
    [ "$status" -eq 1 ] && [ "${output%%; the interfaces here: *}" = "qz: no eth0 and no device-backed Ethernet interface" ]
  else
    "$QZ" licence issue --key priv --id "$("$QZ" id)" > mine
    run "$QZ" licence check --key pub mine
    [ "$status" -eq 0 ] && [ "$output" = "mine: licence good for $("$QZ" id) with no expiry" ]
  fi
}

@test "licence: Ed25519 and P-256 keys sign EdDSA and ES256 tokens that PyJWT and a JWKS check" {
  id=0123456789abcdef0123456789abcdef
  openssl genpkey -algorithm ed25519 -out ed.pem 2> /dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2> /dev/null  # SEC 1
  "$QZ" rsa keygen --public rsa.pub --private rsa.priv
  for k in ed ec; do openssl pkey -in $k.pem -pubout -out $k.pub 2> /dev/null; done
  "$QZ" rsa export rsa.pub > rsa.pub.pem
  "$QZ" licence issue --key ed.pem --id "$id" --days 1 --claim tier=gold --kid -o ed.lic
  "$QZ" licence issue --key ec.pem --id "$id" --days 1 --claim tier=gold --kid -o ec.lic
  "$QZ" licence issue --key rsa.priv --id "$id" --days 1 --claim tier=gold --kid -o rsa.lic
  # PyJWT reads each with the matching key and algorithm, and builds the key set.
  /usr/bin/python3 -c '
import json, jwt
keys = []
for k, alg in (("ed", "EdDSA"), ("ec", "ES256"), ("rsa", "RS256")):
    token, key = open(k + ".lic").read().strip(), open(k + ".pub" + (".pem" if k == "rsa" else "")).read()
    assert jwt.get_unverified_header(token)["alg"] == alg
    assert jwt.decode(token, key, algorithms=[alg])["tier"] == "gold"
    a = jwt.algorithms.get_default_algorithms()[alg]
    jwk = a.to_jwk(a.prepare_key(key))
    jwk = json.loads(jwk) if isinstance(jwk, str) else jwk
    jwk["kid"] = jwt.get_unverified_header(token)["kid"]
    keys.append(jwk)
json.dump({"keys": keys}, open("keys.json", "w"))
json.dump({"keys": keys[:1]}, open("ed-only.json", "w"))'
  for k in ed ec rsa; do
    run "$QZ" licence check --jwks keys.json --id "$id" $k.lic
    [ "$status" -eq 0 ] && [ "${output%% until*}" = "$k.lic: licence good for $id" ]
  done
  run "$QZ" licence check --key ed.pub --id "$id" ed.lic
  [ "$status" -eq 0 ]
  expect_table 1 <<CASES
qz: ed.lic: unsupported algorithm|licence check --key rsa.pub --id $id ed.lic
qz: rsa.lic: unsupported algorithm|licence check --key ed.pub --id $id rsa.lic
qz: ec.lic: unsupported algorithm|licence check --key ed.pub --id $id ec.lic
qz: ed-only.json: no key of the set checks rsa.lic (none has the kid it names, or it names none among several keys)|licence check --jwks ed-only.json --id $id rsa.lic
CASES
  expect_table 2 <<CASES
qz: usage: give the key as --key FILE or --jwks FILE (see qz licence check --help)|licence check --id $id ed.lic
CASES
}
