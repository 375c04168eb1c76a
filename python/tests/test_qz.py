"""The qz module against the peers people trust: hashlib, openssl enc and the
cryptography package, with the failure table and several threads at once."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import qz

ZERO_ID = "e7633aa6a479bbbe82dbe794126bbeca"
MAC_ID = "8661ea531c08c7a305078d529a3a3a9c"
MAC_RECORD = bytes(66) + bytes.fromhex("001122334455") + bytes(60)


def test_version_is_the_projects():
    assert qz.__version__.count(".") == 2


def test_machine_ids_of_records_and_addresses():
    assert qz.machine_id(bytes(132)) == ZERO_ID
    assert qz.machine_id(bytearray(MAC_RECORD)) == MAC_ID
    assert qz.machine_id(memoryview(MAC_RECORD)) == MAC_ID
    for addr in ("00:11:22:33:44:55", "00-11-22-33-44-55"):
        assert qz.machine_id_of_mac(addr) == MAC_ID
    assert qz.machine_id_of_mac("AA:bb:CC:dd:EE:ff") == qz.machine_id_of_mac("aa:bb:cc:dd:ee:ff")
    current = qz.current_machine_id()
    assert len(current) == 32 and current == current.lower()


@pytest.mark.parametrize("size", [0, 131, 133])
def test_a_record_of_another_size_is_refused(size):
    with pytest.raises(ValueError, match=str(size)):
        qz.machine_id(bytes(size))


@pytest.mark.parametrize("addr", ["00:11:22:33:44", "00:11:22:33:44:5g", "001122334455", ""])
def test_a_malformed_address_is_refused(addr):
    with pytest.raises(ValueError):
        qz.machine_id_of_mac(addr)


def in_netns(with_eth0, code):
    """Runs code in a fresh network namespace, with or without eth0 at
    00:11:22:33:44:55; skips where no namespace can be made (fails in CI)."""
    setup = "ip link add eth0 type veth peer name peer0 && " \
            "ip link set eth0 address 00:11:22:33:44:55 && " if with_eth0 else ""
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-n", "true"], capture_output=True).returncode != 0:
        if os.environ.get("CI") == "true":
            pytest.fail("cannot make a network namespace")
        pytest.skip("cannot make a network namespace here (needs root)")
    return subprocess.run(["unshare", "-n", "sh", "-c", setup + '"$0" -c "$1"', sys.executable, code],
                          capture_output=True, text=True)


def test_machine_info_reads_eth0_or_raises_oserror():
    found = in_netns(True, "import qz; r = qz.machine_info(); print(r.hex(), qz.current_machine_id())")
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == [MAC_RECORD.hex(), MAC_ID]
    missing = in_netns(False, "import qz\ntry:\n qz.machine_info()\nexcept OSError as e:\n print('OSError', e)\n"
                              "print(qz.current_machine_id())")
    assert missing.stdout.startswith("OSError"), missing.stdout + missing.stderr
    assert missing.stdout.split()[-1] == ZERO_ID


def test_md5_matches_hashlib_at_random_sizes():
    rng = random.Random(1)
    for size in [0, 1, 55, 56, 63, 64, 65, 8191, 8192, 100000] + [rng.randrange(300000) for _ in range(20)]:
        data = rng.randbytes(size)
        assert qz.md5(data) == hashlib.md5(data).hexdigest(), size


def test_md5_object_behaves_as_hashlibs_fed_in_pieces():
    rng = random.Random(2)
    data = rng.randbytes(200000)
    ours, theirs = qz.MD5(), hashlib.md5()
    at = 0
    while at < len(data):
        n = rng.choice([0, 1, 63, 64, 65, 5000, 20000])
        ours.update(data[at:at + n])
        theirs.update(data[at:at + n])
        at += n
        if rng.random() < 0.2:
            assert ours.hexdigest() == theirs.hexdigest()
    snapshot = ours.copy()
    ours.update(b"more")
    theirs_snapshot = theirs.copy()
    theirs.update(b"more")
    assert ours.digest() == theirs.digest() and ours.digest() == ours.digest()
    assert snapshot.hexdigest() == theirs_snapshot.hexdigest()
    assert (ours.name, ours.digest_size, ours.block_size) == ("md5", 16, 64)


def openssl_aria(key_text, data, decrypt=False):
    key = key_text[:32].ljust(32, b"\0").hex()
    args = ["openssl", "enc", "-aria-256-ecb", "-nopad", "-K", key] + (["-d"] if decrypt else [])
    padded = data + bytes(-len(data) % 16)
    return subprocess.run(args, input=padded, capture_output=True, check=True).stdout


@pytest.mark.parametrize("size", [0, 1, 16, 17, 37, 100000])
@pytest.mark.parametrize("key", [b"k", b"thirty-two bytes of key text!!!!", b"longer than thirty-two bytes of key text"])
@pytest.mark.filterwarnings("ignore:the key text is longer than 32 bytes")
def test_aria_matches_openssl_enc_both_ways(size, key):
    data = random.Random(size).randbytes(size)
    sealed = qz.aria_encrypt(key, data)
    assert sealed == openssl_aria(key, data)
    assert qz.aria_decrypt(key.decode(), sealed) == data + bytes(-size % 16)
    assert openssl_aria(key, sealed, decrypt=True) == data + bytes(-size % 16)


def test_aria_key_text_as_str_is_utf8():
    assert qz.aria_encrypt("clé", b"x") == qz.aria_encrypt("clé".encode(), b"x")


def peer_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    private = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                serialization.NoEncryption()).hex()
    public = key.public_key().public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.PKCS1).hex()
    return key, public, private


def test_rsa_with_cryptography_both_ways():
    key, public, private = peer_key()
    message = b"for the customer"
    assert key.decrypt(qz.rsa_encrypt(public, message), padding.PKCS1v15()) == message
    assert qz.rsa_decrypt(private + "\n", key.public_key().encrypt(message, padding.PKCS1v15())) == message

    ours_public, ours_private = qz.rsa_generate()
    assert len(ours_public) == 280
    theirs = serialization.load_der_private_key(bytes.fromhex(ours_private), password=None)
    theirs_public = serialization.load_der_public_key(bytes.fromhex(ours_public))
    assert theirs.decrypt(qz.rsa_encrypt(ours_public, message), padding.PKCS1v15()) == message
    assert qz.rsa_decrypt(ours_private, theirs_public.encrypt(message, padding.PKCS1v15())) == message
    assert qz.rsa_decrypt(ours_private, qz.rsa_encrypt(ours_public, b"")) == b""


def test_signatures_with_cryptography_both_ways():
    key, public, private = peer_key()
    for message in (b"", b"token for the customer", bytes(100000)):
        ours = qz.rsa_sign(private, message)
        assert ours == key.sign(message, padding.PKCS1v15(), hashes.SHA256())
        key.public_key().verify(ours, message, padding.PKCS1v15(), hashes.SHA256())
        assert qz.rsa_verify(public, message, key.sign(message, padding.PKCS1v15(), hashes.SHA256()))
    signature = qz.rsa_sign(private, b"m")
    assert qz.rsa_verify(public, b"m", bytearray(signature))
    for bad in (signature[:-1], signature + b"\0", bytes([signature[0] ^ 1]) + signature[1:], b"", bytes(2000)):
        assert qz.rsa_verify(public, b"m", bad) is False
    assert qz.rsa_verify(public, b"n", signature) is False
    assert qz.rsa_verify(qz.rsa_generate()[0], b"m", signature) is False


def test_md5_takes_initial_data_as_hashlib_does():
    assert qz.MD5(b"abc").hexdigest() == hashlib.md5(b"abc").hexdigest()
    assert qz.MD5(data=memoryview(b"abc")).digest() == hashlib.md5(b"abc").digest()
    assert qz.MD5().hexdigest() == hashlib.md5().hexdigest()
    assert qz.md5(b"abc") == hashlib.md5(b"abc").hexdigest()


def test_keys_move_to_and_from_cryptography_as_pem_and_der():
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    public = key.public_key()
    pem = serialization.Encoding.PEM
    der = serialization.Encoding.DER
    pkcs8 = serialization.PrivateFormat.PKCS8
    spki = serialization.PublicFormat.SubjectPublicKeyInfo
    none = serialization.NoEncryption()
    private_record = qz.rsa_import(key.private_bytes(pem, pkcs8, none))
    public_record = qz.rsa_import(public.public_bytes(der, spki))
    assert qz.rsa_import(key.private_bytes(der, serialization.PrivateFormat.TraditionalOpenSSL, none)) == private_record
    assert qz.rsa_import(public.public_bytes(pem, serialization.PublicFormat.PKCS1)) == public_record
    # Used, and exported back: equal to cryptography's own serialisation.
    message = b"for the customer"
    assert key.decrypt(qz.rsa_encrypt(public_record, message), padding.PKCS1v15()) == message
    assert qz.rsa_decrypt(private_record, public.encrypt(message, padding.PKCS1v15())) == message
    assert qz.rsa_export(private_record) == key.private_bytes(pem, pkcs8, none)
    assert qz.rsa_export(private_record, form="der") == key.private_bytes(der, pkcs8, none)
    assert qz.rsa_export(private_record, public=True) == public.public_bytes(pem, spki)
    assert qz.rsa_export(public_record, form="der") == public.public_bytes(der, spki)


def test_key_files_that_cannot_serve_name_their_reason():
    from cryptography.hazmat.primitives.asymmetric import ec
    ec_key = ec.generate_private_key(ec.SECP256R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    table = [
        (rsa_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                               serialization.NoEncryption()),
         "an OpenSSH private key: ssh-keygen -p -m PEM"),
        (rsa_key.public_key().public_bytes(serialization.Encoding.OpenSSH,
                                           serialization.PublicFormat.OpenSSH),
         "an OpenSSH public key: ssh-keygen -e -m PKCS8"),
        (ec_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()), "a key of type EC, not RSA"),
        (rsa.generate_private_key(public_exponent=65537, key_size=1024).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"pass")), "an encrypted key"),
        (b"not a key", "not a key in PEM or DER"),
    ]
    for data, reason in table:
        with pytest.raises(ValueError, match=reason):
            qz.rsa_import(data)
    public, _ = qz.rsa_generate()
    with pytest.raises(ValueError, match="pem"):
        qz.rsa_export(public, form="text")
    with pytest.raises(ValueError, match="not an RSA key record"):
        qz.rsa_export("00" * 10)


@pytest.mark.parametrize("call", [
    lambda: qz.aria_encrypt("\ud800", b"x"),
    lambda: qz.aria_decrypt("\ud800", bytes(16)),
    lambda: qz.rsa_encrypt("\ud800", b"x"),
    lambda: qz.rsa_sign("\ud800", b"x"),
    lambda: qz.rsa_export("\ud800"),
    lambda: qz.rsa_export(qz.rsa_generate()[0], form="\ud800"),
    lambda: qz.machine_id_of_mac("\ud800" * 17),
    lambda: qz.licence_issue("00", "\ud800"),
    lambda: qz.licence_check("\ud800", "00", subject="0" * 32),
    lambda: qz.licence_check("a.b.c", "00", subject="\ud800"),
])
def test_a_lone_surrogate_is_a_value_error(call):
    with pytest.raises(ValueError, match="lone surrogate"):
        call()


def test_key_records_and_key_texts_take_str_bytes_and_bytearray():
    public, private = qz.rsa_generate()
    for kind in (str, lambda t: t.encode(), lambda t: bytearray(t.encode())):
        signature = qz.rsa_sign(kind(private), b"m")
        assert qz.rsa_verify(kind(public), b"m", signature)
        assert qz.rsa_decrypt(kind(private), qz.rsa_encrypt(kind(public), b"m")) == b"m"
        assert qz.rsa_export(kind(public)) == qz.rsa_export(public)
        sealed = qz.aria_encrypt(kind("key"), b"data")
        assert qz.aria_decrypt(kind("key"), sealed)[:4] == b"data"


@pytest.mark.parametrize("call", [
    lambda: qz.machine_id_of_mac(b"\xff\xfe"),
    lambda: qz.machine_id_of_mac(b"00:11:22"),
    lambda: qz.machine_id_of_mac(""),
    lambda: qz.rsa_export(qz.rsa_generate()[0], form=b"\xff"),
    lambda: qz.rsa_encrypt(bytearray(b"\xff"), b"x"),
    lambda: qz.rsa_encrypt(b"", b"x"),
    lambda: qz.aria_encrypt(bytearray(), b"x"),
])
def test_every_value_error_says_what_is_wrong(call):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value).strip()


def test_a_key_text_over_32_bytes_is_warned_about():
    with pytest.warns(UserWarning, match="only the first 32 are used"):
        long = qz.aria_encrypt("k" * 33, b"data")
    assert long == qz.aria_encrypt("k" * 32, b"data")


def test_rsa_failures_name_their_reason():
    public, private = qz.rsa_generate()
    ciphertext = qz.rsa_encrypt(public, b"x")
    table = [
        (lambda: qz.rsa_encrypt(public, bytes(118)), "too long for this key: 118 bytes, at most 117"),
        (lambda: qz.rsa_encrypt(private, b"x"), "holds a private key"),
        (lambda: qz.rsa_decrypt(public, ciphertext), "holds a public key"),
        (lambda: qz.rsa_decrypt(private, bytes(128)), "does not decrypt"),
        (lambda: qz.rsa_decrypt(private, ciphertext + b"\0"), "does not decrypt"),
        (lambda: qz.rsa_encrypt("not hex", b"x"), "hex digit"),
        (lambda: qz.rsa_encrypt(public[:-1], b"x"), "odd number"),
        (lambda: qz.rsa_encrypt("", b"x"), "empty"),
        (lambda: qz.rsa_encrypt("00" * 10, b"x"), "not a usable RSA public key"),
        (lambda: qz.rsa_decrypt("00" * 10, ciphertext), "not a usable RSA private key"),
        (lambda: qz.rsa_sign(public, b"x"), "holds a public key"),
        (lambda: qz.rsa_verify(private, b"x", ciphertext), "holds a private key"),
        (lambda: qz.rsa_sign("00" * 10, b"x"), "not a usable RSA private key"),
        (lambda: qz.rsa_verify("00" * 10, b"x", ciphertext), "not a usable RSA public key"),
        (lambda: qz.rsa_encrypt(public + "00", b"x"), "not a usable RSA public key"),
        (lambda: qz.aria_encrypt("", b"x"), "empty"),
        (lambda: qz.aria_encrypt(b"a\0b", b"x"), "NUL"),
        (lambda: qz.aria_decrypt("k", bytes(17)), "multiple of 16"),
    ]
    for call, reason in table:
        with pytest.raises(ValueError, match=reason):
            call()
    with pytest.raises(TypeError):
        qz.md5("text is not bytes")


def test_many_threads_at_once_give_the_single_threaded_results():
    public, private = qz.rsa_generate()
    rng = random.Random(3)
    inputs = [rng.randbytes(rng.randrange(1 << 20)) for _ in range(16)]

    def work(data):
        sealed = qz.aria_encrypt("key", data)
        message = data[:100]
        back = qz.rsa_decrypt(private, qz.rsa_encrypt(public, message))
        signature = qz.rsa_sign(private, data)
        return qz.md5(data), sealed, back == message, signature, qz.rsa_verify(public, data, signature)

    expected = [work(d) for d in inputs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(work, inputs)) == expected
    shared = qz.MD5()
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(shared.update, [b"x" * 100000] * 16))
    assert shared.hexdigest() == hashlib.md5(b"x" * 1600000).hexdigest()
