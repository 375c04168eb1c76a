"""qz.md5 beside hashlib.md5 in the same run: 64 MiB, and a 132-byte record as
a whole Python call (the digest as text in both). Medians of repeated runs."""
import hashlib
import os
import statistics
import timeit

import qz


def median_seconds(stmt, number, repeat=7):
    return statistics.median(t / number for t in timeit.repeat(stmt, number=number, repeat=repeat))


def main():
    big, record = os.urandom(64 << 20), os.urandom(132)
    assert qz.md5(big) == hashlib.md5(big).hexdigest()
    rows = [
        ("md5 of 64 MiB", lambda: qz.md5(big), lambda: hashlib.md5(big).hexdigest(), 3),
        ("md5 of 132 bytes", lambda: qz.md5(record), lambda: hashlib.md5(record).hexdigest(), 200000),
    ]
    print(f"{'':20}{'qz':>14}{'hashlib':>14}{'qz/hashlib':>12}")
    for name, ours, theirs, number in rows:
        a, b = median_seconds(ours, number), median_seconds(theirs, number)
        print(f"{name:20}{a * 1e6:12.2f}us{b * 1e6:12.2f}us{a / b:12.2f}")


main()
