"""This machine from Python: records of named interfaces and the rule's choice in
network namespaces made here, identifiers per product against Python's hmac,
licence checks bound to them, the user-namespace refusal and the environment."""
import hashlib
import hmac
import os
import shutil
import subprocess
import sys

import pytest

import qz

MAC_ID = "8661ea531c08c7a305078d529a3a3a9c"  # the record of 00:11:22:33:44:55


def app_id(machine_id, app):
    return hmac.new(bytes.fromhex(machine_id), app.encode(), hashlib.sha256).hexdigest()[:32]


def run_in(unshare, interfaces, code):
    """Runs code under `unshare` with veth ends NAME=ADDRESS made there; skips
    where that cannot be done (fails in CI)."""
    setup = "".join(f"ip link add {name} type veth peer name peer{i} && "
                    f"ip link set {name} address {addr} && "
                    for i, (name, addr) in enumerate(interfaces.items()))
    probe = subprocess.run(unshare + ["sh", "-c", "ip link add a0 type veth peer name a1"],
                           capture_output=True) if shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        if os.environ.get("CI") == "true":
            pytest.fail(f"cannot run {' '.join(unshare)} with veth pairs")
        pytest.skip(f"cannot run {' '.join(unshare)} with veth pairs here (needs root)")
    done = subprocess.run(unshare + ["sh", "-c", setup + '"$0" -c "$1"', sys.executable, code],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("machine_id, app", [
    (MAC_ID, "Acme Draw"), (MAC_ID, "Acme Paint"), ("00112233445566778899aabbccddeeff", "é"),
    (MAC_ID.upper(), "Acme Draw")])
def test_app_id_is_hmac_sha256_keyed_with_the_identifier(machine_id, app):
    assert qz.app_id(app, machine_id) == app_id(machine_id, app)
    assert qz.app_id(app, machine_id) != machine_id.lower()


@pytest.mark.parametrize("args, error", [
    (("", MAC_ID), ValueError), (("Draw", MAC_ID[:-1]), ValueError), (("Draw", "x" * 32), ValueError),
    ((b"Draw", MAC_ID), TypeError), (("Draw", 42), TypeError)])
def test_app_id_refuses_what_names_nothing(args, error):
    with pytest.raises(error):
        qz.app_id(*args)


def test_named_interfaces_and_the_rule_without_eth0():
    out = run_in(["unshare", "-n"], {"enp3s0": "00:11:22:33:44:55", "eth7": "02:00:00:00:00:07"}, """
import qz
print(qz.machine_record(interface="enp3s0").hex())
print(qz.app_id("Acme Draw", qz.machine_id(qz.machine_record("enp3s0"))))
for f in qz.interfaces():
    print(f["name"], f["address"], f["permanent_address"], f["device"], f["removable"],
          f["link_type"], f["locally_administered"], f["up"], f["machine_id"], f["chosen"])
for call in (qz.machine_record, lambda: qz.app_id("Acme Draw")):
    try:
        call()
    except OSError as e:
        print("OSError", e)
try:
    qz.machine_record("nope0")
except OSError as e:
    print("OSError", e)
""")
    assert out[0] == (bytes(66) + bytes.fromhex("001122334455") + bytes(60)).hex()
    assert out[1] == app_id(MAC_ID, "Acme Draw")
    assert out[2] == f"enp3s0 00:11:22:33:44:55 None False False 1 False False {MAC_ID} False"
    assert out[3] == f"eth7 02:00:00:00:00:07 None False False 1 True False {qz.machine_id_of_mac('02:00:00:00:00:07')} False"
    assert out[4].startswith("lo 00:00:00:00:00:00 None False False 772 ")
    refusal = ("OSError no eth0 and no device-backed Ethernet interface; the interfaces here: "
               "enp3s0 (virtual), eth7 (virtual), lo, peer0 (virtual), peer1 (virtual); "
               "name one with interface=")
    assert out[-3:-1] == [refusal, refusal]
    assert out[-1] == "OSError the hardware address of nope0 could not be read"


def test_without_any_interface_one_exception_and_a_warning():
    out = run_in(["unshare", "-n"], {}, """
import warnings, qz
for call in (qz.machine_record, lambda: qz.licence_check("a.b.c", qz.rsa_generate()[0]),
             lambda: qz.activate("http://127.0.0.1:1", "AAAA-BBBB"), qz.machine_info):
    try:
        call()
    except qz.NoInterfaceError as e:
        assert isinstance(e, OSError) and isinstance(e, ValueError)
        print("NoInterfaceError:", e)
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    print(qz.current_machine_id(), w[0].category.__name__, "all zeros" in str(w[0].message))
""")
    assert len(out) == 5 and all(line.startswith("NoInterfaceError: no eth0") for line in out[:3])
    assert out[3] == "NoInterfaceError: the hardware address of eth0 could not be read"
    assert out[4] == "e7633aa6a479bbbe82dbe794126bbeca RuntimeWarning True"


def test_with_eth0_the_record_is_machine_infos():
    out = run_in(["unshare", "-n"], {"enp3s0": "02:00:00:00:00:01", "eth0": "00:11:22:33:44:55"}, """
import qz
print(qz.machine_record() == qz.machine_info() == qz.machine_record("eth0"))
print([f["name"] for f in qz.interfaces() if f["chosen"]])
""")
    assert out == ["True", "['eth0']"]


def test_licence_checks_by_interface_and_product():
    pub, priv = qz.rsa_generate()
    draw = qz.licence_issue(priv, app_id(MAC_ID, "Acme Draw"))
    plain = qz.licence_issue(priv, MAC_ID)
    out = run_in(["unshare", "-n"], {"enp3s0": "00:11:22:33:44:55"}, f"""
import qz
print(qz.licence_check({plain!r}, {pub!r}, interface="enp3s0")["sub"])
print(qz.licence_check({draw!r}, {pub!r}, interface="enp3s0", app="Acme Draw")["sub"])
for kw in (dict(interface="enp3s0", app="Acme Paint"), dict()):
    try:
        qz.licence_check({draw!r}, {pub!r}, **kw)
    except ValueError as e:
        print(type(e).__name__, e)
""")
    assert out[0] == MAC_ID and out[1] == app_id(MAC_ID, "Acme Draw")
    assert out[2] == "LicenceError wrong machine"
    assert out[3].startswith("NoInterfaceError no eth0 and no device-backed Ethernet interface")
    assert qz.licence_check(draw, pub, subject=MAC_ID, app="Acme Draw")["sub"] == app_id(MAC_ID, "Acme Draw")
    with pytest.raises(ValueError, match="exclude each other"):
        qz.licence_check(plain, pub, subject=MAC_ID, interface="eth0")


def test_an_eth0_made_in_a_user_namespace_is_refused_for_licences():
    pub, priv = qz.rsa_generate()
    token = qz.licence_issue(priv, MAC_ID)
    out = run_in(["unshare", "-rn"], {"eth0": "00:11:22:33:44:55"}, f"""
import warnings, qz
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    print(qz.machine_id(qz.machine_record()), w[0].category.__name__, w[0].message)
try:
    qz.licence_check({token!r}, {pub!r})
except ValueError as e:
    print(type(e).__name__, e)
""")
    problem = "this process runs in a user namespace: its interfaces are not the machine's"
    assert out == [f"{MAC_ID} RuntimeWarning {problem}", f"ValueError {problem}"]


def test_environment_agrees_with_systemd_detect_virt():
    if shutil.which("systemd-detect-virt") is None:
        pytest.skip("systemd-detect-virt is not installed")
    expected = {}
    for key, option in (("container", "--container"), ("vm", "--vm")):
        answer = subprocess.run(["systemd-detect-virt", option], capture_output=True,
                                text=True).stdout.strip()
        expected[key] = None if answer == "none" else answer
    assert qz.environment() == expected
