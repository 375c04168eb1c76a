"""Licences from Python: round trips, PyJWT as the peer both ways, times as ints
or aware datetimes, and LicenceError naming the check that failed."""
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


@pytest.mark.parametrize("change, check", [
    (dict(subject="f" * 32), "wrong machine"),
    (dict(now=0), "not yet valid"),
    (dict(audience="other"), "wrong audience"),
    (dict(issuer="other"), "wrong issuer"),
])
def test_licence_error_names_the_failed_check(records, change, check):
    pub, priv = records
    token = qz.licence_issue(priv, ID, not_before=1000, audience="app", issuer="v")
    args = dict(subject=ID, audience="app", issuer="v")
    args.update(change)
    with pytest.raises(qz.LicenceError) as e:
        qz.licence_check(token, pub, **args)
    assert isinstance(e.value, ValueError) and str(e.value) == check


def test_refusals(records):
    pub, priv = records
    token = qz.licence_issue(priv, ID)
    head, payload, sig = token.split(".")
    with pytest.raises(qz.LicenceError, match="^malformed$"):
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
    with pytest.raises(ValueError, match="not an RSA private key"):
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
