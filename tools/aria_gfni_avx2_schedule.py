#!/usr/bin/env python3
"""Orders the diffusion layer's 48 XORs for the GFNI/AVX2 ARIA path.

aria/aria_gfni_avx2.cpp keeps the round's inputs (the S-boxes' outputs) in
memory and reads them as operands, so only the program's intermediate values
take registers. This script takes the 48-XOR program of aria/aria_sliced.h,
checks that it computes ARIA's A, and orders it so that few intermediate
values are live at once: a greedy list schedule that prefers the XORs that
end a value's life, best of many seeded tries. It prints the tables that
aria_gfni_avx2.cpp holds, between its "generated" markers.

Usage: tools/aria_gfni_avx2_schedule.py [aria/aria_sliced.h]
"""
import random
import re
import sys


def diffusion_rows():
    """A as 16 bit masks: bit j of row i when input byte j feeds output byte i."""
    perm = [0, 1, 2, 3, 5, 4, 7, 6, 10, 11, 8, 9, 15, 14, 13, 12]
    b = [1 << i for i in range(16)]
    for w in range(0, 16, 4):
        s = b[w] ^ b[w + 1] ^ b[w + 2] ^ b[w + 3]
        for k in range(4):
            b[w + k] ^= s

    def mix(x):
        x = list(x)
        for i in range(4):
            t0, t1, t2, t3 = x[i], x[4 + i], x[8 + i], x[12 + i]
            x[i], x[4 + i] = t0 ^ t1 ^ t2, t0 ^ t2 ^ t3
            x[8 + i], x[12 + i] = t0 ^ t1 ^ t3, t1 ^ t2 ^ t3
        return x

    b = mix(b)
    return mix([b[perm[i]] for i in range(16)])


def read_program(path):
    text = open(path).read()

    def table(name):
        body = re.search(name + r"\[[^\]]*\] = \{([^}]*)\}", text).group(1)
        return [int(v) for v in body.replace("\n", " ").split(",") if v.strip()]

    return table("kXorA"), table("kXorB"), table("kXorOut")


def schedule(a, b, out, rng):
    """One greedy order of the XORs: among those ready, one that ends the most
    lives (an operand's last use, or an output no other XOR reads), ties at random."""
    n = len(a)
    readers = {}
    for k in range(n):
        for s in (a[k], b[k]):
            if s >= 16:
                readers.setdefault(s, set()).add(k)
    left = {s: set(r) for s, r in readers.items()}
    outs, done, order = set(out), set(), []
    while len(order) < n:
        ready = [k for k in range(n) if k not in done and
                 all(s < 16 or s - 16 in done for s in (a[k], b[k]))]

        def ends(k):
            return (sum(1 for s in (a[k], b[k]) if s >= 16 and left[s] == {k}) +
                    ((16 + k) in outs and (16 + k) not in readers))

        k = min(ready, key=lambda k: (-ends(k), rng.random()))
        order.append(k)
        done.add(k)
        for s in (a[k], b[k]):
            if s >= 16:
                left[s].discard(k)
    return order


def peak(a, b, out, order):
    """The most intermediate values live at once; an output leaves the registers
    after its last read (its S-box result goes to memory)."""
    left = {}
    for k in order:
        for s in (a[k], b[k]):
            if s >= 16:
                left.setdefault(s, set()).add(k)
    live, most = set(), 0
    for k in order:
        live.add(16 + k)
        most = max(most, len(live))
        for s in (a[k], b[k]):
            if s >= 16:
                left[s].discard(k)
                if not left[s]:
                    live.discard(s)
        if (16 + k) in out and not left.get(16 + k):
            live.discard(16 + k)
    return most


def main():
    a, b, out = read_program(sys.argv[1] if len(sys.argv) > 1 else "aria/aria_sliced.h")
    v = [1 << i for i in range(16)]
    for x, y in zip(a, b):
        v.append(v[x] ^ v[y])
    if [v[o] for o in out] != diffusion_rows():
        sys.exit("the program does not compute A")

    rng = random.Random(1)
    best = None
    for _ in range(3000):
        order = schedule(a, b, out, rng)
        p = peak(a, b, out, order)
        if best is None or p < best[0]:
            best = (p, order)
    p, order = best

    # Renumbered in the new order: operands 0-15 are the inputs, 16 + t the
    # result of step t; an output's S-box follows the step that reads it last.
    at = {k: t for t, k in enumerate(order)}
    num = [s if s < 16 else 16 + at[s - 16] for s in range(16 + len(a))]
    op_a = [num[a[k]] for k in order]
    op_b = [num[b[k]] for k in order]
    result = [num[o] for o in out]
    last = {}
    for t in range(len(order)):
        for s in (op_a[t], op_b[t]):
            last[s] = t
    emit = [max(r - 16, last.get(r, -1)) for r in result]

    def rows(name, values, per=16):
        lines = [", ".join("%2d" % x for x in values[i:i + per])
                 for i in range(0, len(values), per)]
        body = ",\n    ".join(lines)
        return "constexpr unsigned char %s[%d] = {\n    %s};" % (name, len(values), body)

    print("// At most %d intermediate values live at once." % p)
    print(rows("kOpA", op_a))
    print(rows("kOpB", op_b))
    print(rows("kResult", result))
    print(rows("kSboxAfter", emit))


if __name__ == "__main__":
    main()
