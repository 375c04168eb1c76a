"""Licences from Python: round trips, PyJWT as the peer both ways, times as ints
or aware datetimes, and LicenceError naming the check that failed."""
import base64
import datetime

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import qz

ID = "0123456789abcdef0123456789abcdef"
ZERO_ID = "e7633aa6a479bbbe82dbe794126bbeca"
UTC = datetime.timezone.utc


@pytest.fixture(scope="module")
def records():
    return qz.rsa_generate()


def test_round_trip_with_records_and_pyjwt_reads_the_same_claims(records):
    pub, priv = records
    expires = datetime.datetime(2099, 12, 31, tzinfo=UTC)
    token = qz.licence_issue(priv, ID, expires=expires, not_before=1600000000, issuer="Vendor",
                             audience="app", claims={"edition": "pro", "note": "é"}, kid=True)
    claims = qz.licence_check(token, pub, subject=ID, audience="app", issuer="Vendor")
    assert claims["exp"] == 4102358400 and claims["nbf"] == 1600000000
    assert claims["edition"] == "pro" and claims["note"] == "é" and claims["sub"] == ID
    pem = qz.rsa_export(pub)
    assert jwt.decode(token, pem, algorithms=["RS256"], audience="app", issuer="Vendor") == claims
    assert jwt.get_unverified_header(token)["kid"].startswith("SHA256:")


def test_tokens_pyjwt_issued_check_under_the_same_key(records):
    pub, priv = records
    token = jwt.encode({"sub": ID, "iat": 1700000000, "exp": 1800000000, "tier": "gold"},
                       qz.rsa_export(priv), algorithm="RS256")
    now = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))
    assert qz.licence_check(token, pub, subject=ID, now=now) == {
        "sub": ID, "iat": 1700000000, "exp": 1800000000, "tier": "gold"}
    with pytest.raises(qz.LicenceError, match="^expired$"):
        qz.licence_check(token, pub, subject=ID, now=1800000000)
    assert qz.licence_check(token, pub, subject=ID, now=1800000009, leeway=10)["tier"] == "gold"


def test_a_2048_bit_pem_key_of_cryptography_issues_and_checks():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    priv = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    token = qz.licence_issue(priv, ID)
    assert qz.licence_check(token, pub.decode(), subject=ID)["sub"] == ID


@pytest.mark.parametrize("change, check, verdict", [
    (dict(subject="f" * 32), "wrong machine", "WrongMachine"),
    (dict(now=0), "not yet valid", "NotYetValid"),
    (dict(now=2 ** 34), "expired", "Expired"),
    (dict(audience="other"), "wrong audience", "WrongAudience"),
    (dict(issuer="other"), "wrong issuer", "WrongIssuer"),
])
def test_licence_error_names_the_failed_check(records, change, check, verdict):
    pub, priv = records
    token = qz.licence_issue(priv, ID, not_before=1000, expires=2 ** 33, audience="app",
                             issuer="v")
    args = dict(subject=ID, audience="app", issuer="v")
    args.update(change)
    with pytest.raises(qz.LicenceError) as e:
        qz.licence_check(token, pub, **args)
    assert isinstance(e.value, ValueError) and str(e.value) == check
    assert e.value.verdict == verdict


# As qz activate -o and qz licence issue -o write them: one newline, LF or CRLF.
@pytest.mark.parametrize("end, good", [
    ("", True), ("\n", True), ("\r\n", True),
    ("\n\n", False), ("\r", False), (" ", False), ("\n ", False), ("\r\r\n", False)])
def test_a_token_file_s_one_newline_is_accepted(records, end, good):
    pub, priv = records
    token = qz.licence_issue(priv, ID) + end
    if good:
        assert qz.licence_check(token, pub, subject=ID)["sub"] == ID
    else:
        with pytest.raises(qz.LicenceError) as e:
            qz.licence_check(token, pub, subject=ID)
        assert e.value.verdict == "Malformed"
        assert str(e.value).startswith("malformed")


def test_refusals(records):
    pub, priv = records
    token = qz.licence_issue(priv, ID)
    head, payload, sig = token.split(".")
    with pytest.raises(qz.LicenceError,
                       match="^malformed: the signature is not unpadded base64url$"):
        qz.licence_check(token + "=", pub, subject=ID)
    with pytest.raises(qz.LicenceError, match="^bad signature$"):
        qz.licence_check(f"{head}.{payload}.{sig[:-4]}AAAA", pub, subject=ID)
    with pytest.raises(qz.LicenceError, match="^unsupported algorithm$"):
        qz.licence_check(jwt.encode({"sub": ID, "iat": 1}, "secret", algorithm="HS256"), pub,
                         subject=ID)
    for bad in [dict(subject=ZERO_ID), dict(subject=ID.upper()),
                dict(subject=ID, claims={"exp": "soon"}), dict(subject=ID, claims={"x": "\udc80"})]:
        with pytest.raises(ValueError):
            qz.licence_issue(priv, **bad)
    with pytest.raises(ValueError, match="not a private key"):
        qz.licence_issue(pub, ID)
    with pytest.raises(ValueError, match="without a time zone"):
        qz.licence_issue(priv, ID, expires=datetime.datetime(2030, 1, 1))
    with pytest.raises(TypeError):
        qz.licence_issue(priv, ID, expires="2030-01-01")


def test_this_machine_is_the_default_subject(records):
    pub, priv = records
    try:
        record = qz.machine_record()
    except OSError:
        record = None
    if record is None:
        with pytest.raises(ValueError, match="no device-backed Ethernet interface"):
            qz.licence_check(qz.licence_issue(priv, ID), pub)
        return
    token = qz.licence_issue(priv, qz.machine_id(record))
    assert qz.licence_check(token, pub)["sub"] == qz.machine_id(record)


def signed(header, payload, priv):
    """header.payload (bytes, as they are) signed RS256, as PyJWT's encoder would
    not make all of them."""
    alg = jwt.algorithms.RSAAlgorithm(jwt.algorithms.RSAAlgorithm.SHA256)
    b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=")
    i = b(header) + b"." + b(payload)
    return (i + b"." + b(alg.sign(i, alg.prepare_key(qz.rsa_export(priv))))).decode()


CLAIMS = b'"iat":1700000000,"sub":"' + ID.encode() + b'"'
HEADER = b'{"alg":"RS256","typ":"JWT"}'


@pytest.mark.parametrize("header, payload, check", [
    (HEADER, b"{" + CLAIMS + b',"aud":"app"}', "wrong audience"),
    (HEADER, b'{"iat":4102444800,"sub":"' + ID.encode() + b'"}', "not yet valid"),
    (b'{"alg":"RS256","kid":5}', b"{" + CLAIMS + b"}", "malformed: kid is a number, not a string"),
    (HEADER, b"{" + CLAIMS + b'}\0{"sub":"' + b"f" * 32 + b'"}',
     "malformed: the payload holds a NUL byte"),
])
def test_tokens_pyjwt_refuses_qz_refuses(records, header, payload, check):
    pub, priv = records
    token = signed(header, payload, priv)
    with pytest.raises(jwt.InvalidTokenError):
        # PyJWT checks kid when the header is read, as a reader choosing the key by it does.
        jwt.get_unverified_header(token)
        jwt.decode(token, qz.rsa_export(pub), algorithms=["RS256"])
    with pytest.raises(qz.LicenceError) as e:
        qz.licence_check(token, pub, subject=ID, now=1800000000)
    assert str(e.value) == check


def test_a_claim_of_another_type_is_named(records):
    pub, priv = records
    token = jwt.encode({"sub": ID, "iat": 1, "seats": 5}, qz.rsa_export(priv), algorithm="RS256")
    with pytest.raises(qz.LicenceError,
                       match="^malformed: claim 'seats' is a number; licence claims are strings$"):
        qz.licence_check(token, pub, subject=ID)


def test_an_unset_time_is_now(records):
    pub, priv = records
    token = qz.licence_issue(priv, ID, expires=1000000000)
    with pytest.raises(qz.LicenceError, match="^expired$"):
        qz.licence_check(token, pub, subject=ID)


class Stamp(datetime.datetime):
    """A datetime whose timestamp() gives what it is told."""
    value = 0.0

    def timestamp(self):
        return self.value


def stamp(value):
    t = Stamp(2030, 1, 1, tzinfo=UTC)
    t.value = value
    return t


@pytest.mark.parametrize("args", [
    dict(now=stamp(float("nan"))),
    dict(now=stamp(float("inf"))),
    dict(now=stamp(-1e300)),
    dict(now=stamp(2.0 ** 63)),
    dict(now=2 ** 63),
    dict(now=-2 ** 63 - 1),
    dict(leeway=2 ** 63),
    dict(audience=""),
    dict(issuer=""),
])
def test_times_and_expectations_out_of_range_are_value_errors(records, args):
    pub, priv = records
    token = qz.licence_issue(priv, ID)
    with pytest.raises(ValueError) as e:
        qz.licence_check(token, pub, subject=ID, **args)
    assert not isinstance(e.value, qz.LicenceError)


@pytest.mark.parametrize("args", [
    dict(expires=stamp(float("nan"))), dict(not_before=2 ** 64), dict(audience=""),
])
def test_issuing_with_times_out_of_range_or_an_empty_audience_is_a_value_error(records, args):
    with pytest.raises(ValueError):
        qz.licence_issue(records[1], ID, **args)


def _key_pair(kind):
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    key = {"EdDSA": ed25519.Ed25519PrivateKey.generate,
           "ES256": lambda: ec.generate_private_key(ec.SECP256R1()),
           "RS256": lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048)}[kind]()
    priv = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return priv, pub


@pytest.mark.parametrize("alg", ["EdDSA", "ES256"])
def test_ed25519_and_p256_keys_issue_tokens_pyjwt_reads_and_a_jwks_checks(alg):
    import json
    priv, pub = _key_pair(alg)
    token = qz.licence_issue(priv, ID, claims={"tier": "gold"}, kid=True)
    header = jwt.get_unverified_header(token)
    assert header["alg"] == alg
    assert jwt.decode(token, pub, algorithms=[alg])["tier"] == "gold"
    assert qz.licence_check(token, pub, subject=ID)["tier"] == "gold"
    # PyJWT's own tokens under the same key check too.
    theirs = jwt.encode({"sub": ID, "iat": 1700000000}, priv, algorithm=alg)
    assert qz.licence_check(theirs, pub, subject=ID)["iat"] == 1700000000
    # A JWKS, as text or as a dict, with the key under the token's kid among others.
    algorithm = jwt.algorithms.get_default_algorithms()[alg]
    jwk = algorithm.to_jwk(algorithm.prepare_key(pub))
    jwk = json.loads(jwk) if isinstance(jwk, str) else jwk
    _, other_pub = _key_pair("RS256")
    rsa_algorithm = jwt.algorithms.get_default_algorithms()["RS256"]
    other = rsa_algorithm.to_jwk(rsa_algorithm.prepare_key(other_pub))
    other = json.loads(other) if isinstance(other, str) else other
    jwks = {"keys": [dict(other, kid="other"), dict(jwk, kid=header["kid"])]}
    assert qz.licence_check(token, jwks, subject=ID)["tier"] == "gold"
    assert qz.licence_check(token, json.dumps(jwks), subject=ID)["tier"] == "gold"
    with pytest.raises(ValueError, match="nor a JWKS with the key the token's kid names"):
        qz.licence_check(token, {"keys": [dict(jwk, kid="other")]}, subject=ID)
    # The key decides the algorithm: an RSA key refuses the token, and the reverse.
    with pytest.raises(qz.LicenceError, match="^unsupported algorithm$") as e:
        qz.licence_check(token, other_pub, subject=ID)
    assert e.value.verdict == "UnsupportedAlgorithm"
    rsa_priv, rsa_pub = _key_pair("RS256")
    with pytest.raises(qz.LicenceError, match="^unsupported algorithm$"):
        qz.licence_check(qz.licence_issue(rsa_priv, ID), pub, subject=ID)
