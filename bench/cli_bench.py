#!/usr/bin/python3
"""The qz command beside the tools it stands in for, in the same run: median wall
time of whole processes and their peak memory. Usage: cli_bench.py QZ [MiB]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPEAT = 5


def run(cmd):
    """Wall seconds and peak resident KiB of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(cmd)}")
    return took, usage.ru_maxrss


def measure(cmd):
    runs = [run(cmd) for _ in range(REPEAT)]
    return statistics.median(t for t, _ in runs), max(m for _, m in runs)


def main():
    qz = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "data")
        with open(data, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        keyfile = os.path.join(d, "key")
        with open(keyfile, "w") as f:
            f.write("a key text for the benchmark\n")
        key = b"a key text for the benchmark".ljust(32, b"\0").hex()
        record = os.path.join(d, "MachineInfo.dat")
        with open(record, "wb") as f:
            f.write(bytes(66) + bytes.fromhex("001122334455") + bytes(60))
        pub, priv, pem = (os.path.join(d, n) for n in ("vendor.pub", "vendor.key", "vendor.pem"))
        sig = os.path.join(d, "data.sig")
        for cmd in ([qz, "rsa", "keygen", "--public", pub, "--private", priv],
                    [qz, "rsa", "export", pub, "-o", pem],
                    [qz, "rsa", "sign", "--key", priv, "-o", sig, data]):
            subprocess.run(cmd, check=True)

        # Lists to check: 1,000 small files, and 2,000 machine records, each
        # listed with its digest (md5sum -c reads both lists).
        files = os.path.join(d, "files")
        os.mkdir(files)
        sums, ids = os.path.join(d, "files.md5"), os.path.join(d, "records.ids")
        for i in range(1000):
            with open(os.path.join(files, f"f{i}"), "wb") as g:
                g.write(os.urandom(100 + i % 3000))
        with open(sums, "w") as f:
            subprocess.run(["md5sum"] + [os.path.join(files, f"f{i}") for i in range(1000)],
                           stdout=f, check=True)
        records = []
        for i in range(2000):
            name = os.path.join(files, f"r{i}.dat")
            with open(name, "wb") as g:
                g.write(bytes(66) + b"\x02" + i.to_bytes(5, "big") + bytes(60))
            records.append(name)
        with open(ids, "w") as f:
            subprocess.run(["md5sum"] + records, stdout=f, check=True)

        pairs = [
            ("md5 -c of 1,000 files", [qz, "md5", "-c", sums], ["md5sum", "-c", sums]),
            ("id -c of 2,000 records", [qz, "id", "-c", ids], ["md5sum", "-c", ids]),
            (f"md5 of {mib} MiB", [qz, "md5", data], ["md5sum", data]),
            (f"aria encrypt of {mib} MiB",
             [qz, "aria", "encrypt", "--key-file", keyfile, "-o", "/dev/null", data],
             ["openssl", "enc", "-aria-256-ecb", "-nopad", "-K", key, "-in", data,
              "-out", "/dev/null"]),
            ("id of a record", [qz, "id", record], ["md5sum", record]),
            (f"rsa verify of {mib} MiB", [qz, "rsa", "verify", "--key", pub, "--signature", sig, data],
             ["openssl", "dgst", "-sha256", "-verify", pem, "-signature", sig, data]),
        ]
        # This machine by the rule beside naming eth0: the rule's own cost (at most 1.2x).
        if subprocess.run([qz, "id", "-i", "eth0"], capture_output=True).returncode == 0:
            pairs.append(("id by the rule", [qz, "id"], [qz, "id", "-i", "eth0"]))
        print(f"{'':26}{'qz':>12}{'peer':>12}{'qz/peer':>9}{'qz peak':>10}")
        for name, ours, peer in pairs:
            run(ours), run(peer)  # warm the cache
            (t, mem), (pt, _) = measure(ours), measure(peer)
            print(f"{name:26}{t * 1000:10.1f}ms{pt * 1000:10.1f}ms{t / pt:9.2f}{mem / 1024:8.1f}MiB"
                  f"   (peer: {peer[0]})")


main()
