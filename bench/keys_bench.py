#!/usr/bin/python3
"""An activation's cost beside the physical limit of its signature, in one run:
RS256-2048 activations a second on SQLite, driven by curl (-Z, 8 at a time, on
kept-alive connections), over `openssl speed -multi 2 rsa2048`'s signatures a
second; then EdDSA activations a second over the RS256 ones, the same way.
Usage: keys_bench.py QZ_SERVER [REQUESTS]"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
import harness  # noqa: E402

PARALLEL = 8


def genkey(path, args):
    subprocess.run(["openssl", "genpkey", *args, "-out", path], check=True, capture_output=True)
    os.chmod(path, 0o600)


def product(work, db, name, args, algorithm):
    key = os.path.join(work, name + ".pem")
    genkey(key, args)
    harness.run("product", "add", name, "--key", key, "--algorithm", algorithm, db=db)
    out = harness.run("licence", "create", "--product", name, "--seats", "1000000",
                      db=db).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())["key"]


def activations(server, key, count, first):
    """Activations a second of `count` new machines through one curl -Z."""
    config = tempfile.NamedTemporaryFile("w", suffix=".curl", delete=False)
    with config:
        config.write("next\n".join(
            'url = "http://127.0.0.1:%d/v1/activations"\n'
            'data = "{\\"licence\\": \\"%s\\", \\"machine\\": \\"%032x\\"}"\n'
            'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' % (server.port, key, n)
            for n in range(first, first + count)))
    start = time.perf_counter()
    p = subprocess.run(["curl", "-sS", "-Z", "--parallel-max", str(PARALLEL), "-K", config.name],
                       capture_output=True, text=True)
    seconds = time.perf_counter() - start
    os.unlink(config.name)
    codes = p.stdout.split()
    if p.returncode != 0 or codes.count("201") != count:
        sys.exit("curl: %d, %d of %d activated: %s" % (p.returncode, codes.count("201"), count,
                                                        p.stderr[-300:]))
    return count / seconds


def openssl_signs():
    """openssl speed -multi 2 rsa2048: RSA-2048 signatures a second on 2 cores."""
    p = subprocess.run(["openssl", "speed", "-seconds", "3", "-multi", "2", "rsa2048"],
                       capture_output=True, text=True, check=True)
    for line in p.stdout.splitlines():
        m = re.match(r"^rsa\s+2048 bits\s+\S+s\s+\S+s\s+([\d.]+)\s+([\d.]+)", line.strip())
        if m:
            return float(m.group(1))
        m = re.match(r"^\+F2:\d+:2048:([\d.]+):([\d.]+)", line)
        if m:
            return 1 / float(m.group(1))
    sys.exit("no rsa2048 line in openssl speed's output:\n" + p.stdout[-500:])


def main():
    harness.SERVER = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    with tempfile.TemporaryDirectory(prefix="qz-keys-bench.") as work:
        db = "sqlite:" + os.path.join(work, "db")
        harness.run("init", db=db)
        rsa = product(work, db, "rsa", ["-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:2048"], "RS256")
        ed = product(work, db, "ed", ["-algorithm", "ed25519"], "EdDSA")
        server = harness.Server(db, "--rate-limit", "0")
        try:
            activations(server, rsa, 200, 1 << 40)  # warm up
            activations(server, ed, 200, 2 << 40)
            rs256 = activations(server, rsa, count, 0)
            eddsa = activations(server, ed, count, 1 << 48)
        finally:
            server.stop()
    signs = openssl_signs()
    print("load average %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    print("RS256-2048 activations/s (curl -Z, %d at a time)  %8.0f" % (PARALLEL, rs256))
    print("openssl speed -multi 2 rsa2048 signs/s             %8.0f" % signs)
    print("activations over signatures                        %8.2f  (goal >= 0.5)"
          % (rs256 / signs))
    print("EdDSA activations/s                                %8.0f" % eddsa)
    print("EdDSA activations over RS256 activations           %8.2fx (goal >= 2x)"
          % (eddsa / rs256))


if __name__ == "__main__":
    main()
