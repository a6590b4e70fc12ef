#!/usr/bin/python3
"""Golden files for the value library, produced by Python itself.

Writes under OUTROOT/value/golden/:
  repr.json            [value, repr(value), str(value)] for a wide corpus
  repr_printable.json  the code points for which str.isprintable() holds, as inclusive ranges
  int_ops.json         integer arithmetic, conversions and int/float comparison
  equality.json        == between pairs of values; hashability, emptiness and type names
  utf8_decode.json     bytes.decode("utf-8"): the code points, or the error message

Values are written in a compact prefix form the C++ tests rebuild (tokens split by spaces):
  N            None
  B1 / B0      True / False
  I<hex>       int (hexadecimal digits, optional "-")
  D<16 hex>    float, by its IEEE-754 bit pattern
  S<hex>       str, its UTF-8 bytes in hex
  Y<hex>       bytes, in hex
  L<n> / U<n>  list / tuple of the n values that follow
  E<n>         set built by adding the n values that follow, in that order
  M<n>         dict built by setting the n key/value pairs that follow, in that order
An error is written as "!<ExceptionName>".
"""

import json
import math
import os
import random
import struct
import sys


def float_bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def enc(v):
    if v is None:
        return "N"
    if v is True:
        return "B1"
    if v is False:
        return "B0"
    if isinstance(v, int):
        return "I%x" % v
    if isinstance(v, float):
        return "D" + float_bits(v)
    if isinstance(v, str):
        return "S" + v.encode("utf-8").hex()
    if isinstance(v, bytes):
        return "Y" + v.hex()
    if isinstance(v, list):
        return " ".join(["L%d" % len(v)] + [enc(x) for x in v])
    if isinstance(v, tuple):
        return " ".join(["U%d" % len(v)] + [enc(x) for x in v])
    if isinstance(v, set):
        return " ".join(["E%d" % len(v)] + [enc(x) for x in v])
    if isinstance(v, dict):
        parts = ["M%d" % len(v)]
        for k, x in v.items():
            parts += [enc(k), enc(x)]
        return " ".join(parts)
    raise TypeError(type(v))


def enc_dict_sequence(pairs):
    parts = ["M%d" % len(pairs)]
    for k, x in pairs:
        parts += [enc(k), enc(x)]
    return " ".join(parts)


def enc_set_sequence(seq):
    """The members in Python's iteration order first, then the duplicates it dropped, so that a
    set kept in insertion order prints as Python prints this one."""
    s = set()
    for x in seq:
        s.add(x)
    kept = list(s)
    dropped = list(seq)
    for m in kept:
        for i, x in enumerate(dropped):
            if x is m:
                del dropped[i]
                break
    order = kept + dropped
    return " ".join(["E%d" % len(order)] + [enc(x) for x in order]), s


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # the kind of error is the expectation
        return "!" + type(e).__name__


def write(root, name, rows):
    path = os.path.join(root, "value", "golden", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("[\n")
        f.write(",\n".join(json.dumps(r, ensure_ascii=True) for r in rows))
        f.write("\n]\n")


# ---- repr corpus ---------------------------------------------------------------------------


def float_corpus(rng):
    fs = [0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 100.0, 1e16, 1e15, 1e-4, 1e-5,
          1000000000000000.0, 9999999999999998.0, 1e16 + 2, 123456789012345678.0, 1.5e300,
          1e22, 1e23, 5e-324, 1e-323, 2.2250738585072014e-308, 2.225073858507201e-308,
          1.7976931348623157e308, math.inf, -math.inf, math.nan, math.pi, math.e, 0.5, 0.25,
          1.25e-5, 0.00012345, 0.0001, 12345.678, 1e100, 2.0 ** 53, 2.0 ** 63, 2.0 ** 64,
          -2.0 ** 63, 2.0 ** 100, 9007199254740993.0, 0.1 + 0.2, 1e-7, 4.35, 2.675]
    fs += [10.0 ** k for k in range(-323, 309)]
    fs += [float("1e%d" % k) for k in range(-20, 25)]
    fs += [2.0 ** k for k in range(-1074, 1024, 7)]
    fs += [round(rng.uniform(-1e6, 1e6), rng.randrange(0, 12)) for _ in range(400)]
    fs += [rng.random() * 10.0 ** rng.randrange(-30, 30) for _ in range(400)]
    for _ in range(1500):
        fs.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    return fs + short_float_corpus()


def short_float_corpus():
    # The edges of the short-digit way: the neighbours of powers of ten (1e-4 and 1e16 among
    # them) and of 2^50, short decimals at every place count, ties, 16- and 17-digit values.
    # Its own generator, so that the rows before these stay as they were.
    rng = random.Random(50)
    fs = []
    for k in range(-6, 18):
        p = 10.0 ** k
        fs += [p, -p, math.nextafter(p, 0), math.nextafter(p, math.inf), 5 * p, 9.5 * p]
        fs += [9.999999999999999 * p, 1.0000000000000002 * p, 0.1 * p + 0.2 * p]
    b = 2.0 ** 50
    fs += [b, -b, math.nextafter(b, 0), math.nextafter(b, math.inf), b - 0.5, b - 0.25,
           b / 10 - 0.125, b / 100 + 0.0625, 2.0 ** 49 + 0.5, 2.0 ** 52 - 1, 2.0 ** 53 - 1]
    fs += [0.5, 1.5, 2.5, 0.125, 0.375, 0.05, 0.15, 0.25, 0.35, 0.45, 1.005, 2.675, 1.115,
           0.1 + 0.7, 1.1 * 1.1, 4.35 * 100, 0.0001, 0.00010000000000000002, 9.999e-05,
           0.00015, 0.000123456789012345, 1e-4 * 3, 123456789012345.6, 12345678901234.56,
           1234567890123.456, 112589990684262.4, 1125899906842623.9, 999999999999999.9,
           9999999999999998.0, 1e16 - 2, 0.30000000000000004, 0.1 * 3, 1 / 7, 2 / 7, 22 / 7,
           -0.0, 0.0, 12.25, 37.3, 1015.25]
    for places in range(0, 18):
        for _ in range(12):
            x = round(rng.uniform(0, 10.0 ** rng.randrange(-3, 16)), places)
            fs += [x, -x]
    for _ in range(200):
        digits = rng.randrange(1, 18)
        m = rng.randrange(10 ** (digits - 1), 10 ** digits)
        fs.append(m / 10.0 ** rng.randrange(0, 21))
    return fs


def int_corpus(rng):
    xs = [0, 1, -1, 7, -7, 10, 255, 2 ** 31, 2 ** 32, 2 ** 53, 2 ** 53 + 1]
    for base in (2 ** 63, 2 ** 64, 2 ** 100, 10 ** 18, 10 ** 19, 10 ** 30):
        for d in (-2, -1, 0, 1, 2):
            xs += [base + d, -(base + d)]
    xs += [rng.getrandbits(rng.randrange(1, 300)) * rng.choice((1, -1)) for _ in range(150)]
    xs += [10 ** 4299, -(10 ** 4299) - 7, 10 ** 4300, 2 ** 20000]  # the str() digit limit
    return xs


TEXTS = [
    "", "a", "'", '"', "'\"", "it's", 'say "hi"', "both ' and \"", "\\", "\\'", "back\\slash",
    "\n\r\t", "\x00\x01\x07\x08\x0b\x0c\x1b\x1f\x7f", " ", "  lead and trail  ",
    "\x80\x85\x9f\xa0\xa1\xad\xe9\xff", "\u0100\u0378\u0590\u061c\u200b\u200e\u2028\u2029",
    "\u3000\ud7ff\ue000\uf8ff\ufeff\ufffd\uffff", "\U0001F600", "\U0001F468\u200d\U0001F469",
    "\U000E0001\U000E007F", "\U0010FFFF\U000F0000", "e\u0301", "\u65e5\u672c\u8a9e",
    "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "\U0001FAE8\U0001F6DC\u0CF3\U00011F00",
    "\U00031350\U0003134a\U0001E030", "\u1680\u2000\u200a\u202f\u205f", "\U000E0100",
    "x" * 200, "'" * 3 + '"', "mixed 'quotes' and \\ and \n newline \u00e9\U0001F600",
]


def repr_rows(rng):
    rows = []

    def add(v):
        rows.append([enc(v), outcome(lambda: repr(v)), outcome(lambda: str(v))])

    for v in [None, True, False]:
        add(v)
    for x in int_corpus(rng):
        add(x)
    for x in float_corpus(rng):
        add(x)
    for t in TEXTS:
        add(t)
    for b in [b"", b"'", b'"', b"'\"", b"it's", b"\\", b"\x00\n\r\t\x7f\x80\xff", bytes(range(256))]:
        add(b)
    containers = [
        [], (), set(), {}, [1], (1,), (1, 2), [None, True, 1.5, "a", b"b"], [[[]]], ((),),
        ([],), {1: "a"}, {"a": [1, (2,)], "b": {"c": set()}, 3.5: None}, {(1, 2): "x"},
        {"it's": b"\x00", '"': "'"}, [1.0, -0.0, math.inf, math.nan, 1e16, 1e-5],
        ["\n", "'", '"', "\U0001F600"], [(), [], {}, set()], {1: {2: {3: [4, (5, {6})]}}},
    ]
    nested = 0
    for _ in range(30):
        nested = [nested]
    containers.append(nested)
    for v in containers:
        add(v)
    for seq in [[1, 2, 3], ["b", "a", "c"], [3.5, "x", (1, "y"), None, b"z"], list(range(40))]:
        e, s = enc_set_sequence(seq)
        rows.append([e, repr(s), str(s)])
    return rows


# The dedupe rules of dicts and sets: equal numbers are one key, the first key object stays.
DICT_SEQUENCES = [
    [(1, "a"), (True, "b"), (1.0, "c")],
    [(True, "x"), (1, "y")],
    [(1.0, "a"), (2, "b"), (1, "c")],
    [(0, "z"), (False, "f"), (0.0, "g"), (-0.0, "h")],
    [(2 ** 53, "a"), (2.0 ** 53, "b"), (2 ** 53 + 1, "c")],
    [(2 ** 64, "a"), (2.0 ** 64, "b"), (2 ** 100, "c"), (2.0 ** 100, "d")],
    [((1, 2), "a"), ((1.0, 2.0), "b"), ((True, 2), "c")],
    [("a", 1), ("b", 2), ("a", 3), (b"a", 4)],
    [(None, 1), ("None", 2), (None, 3)],
    [(i, i) for i in range(30)] + [(float(i), -i) for i in range(0, 30, 3)]
    + [(str(i), i) for i in range(12)] + [(True, "t"), (False, "f")],
]
SET_SEQUENCES = [
    [1, True, 1.0],
    [1.0, 1],
    [0, False, -0.0, 0.0],
    [(1, 2), (1.0, 2.0)],
    [2 ** 64, float(2 ** 64), 2 ** 64 + 1],
    ["a", b"a", "a"],
    list(range(20)) + [float(i) for i in range(0, 20, 2)] + [True, False],
]


def dedupe_rows():
    rows = []
    for pairs in DICT_SEQUENCES:
        d = dict(pairs)
        rows.append([enc_dict_sequence(pairs), repr(d), str(d)])
    for seq in SET_SEQUENCES:
        s = set()
        for x in seq:
            s.add(x)
        e, s = enc_set_sequence(seq)
        rows.append([e, repr(s), str(s)])
    return rows


# ---- printable table -----------------------------------------------------------------------


def printable_ranges():
    ranges = []
    start = None
    for cp in range(0x110001):
        p = cp <= 0x10FFFF and chr(cp).isprintable()
        if p and start is None:
            start = cp
        elif not p and start is not None:
            ranges.append([start, cp - 1])
            start = None
    return ranges


# ---- integers ------------------------------------------------------------------------------


def int_rows(rng):
    base = [0, 1, -1, 2, -2, 3, -3, 7, -7, 10, 2 ** 31, 2 ** 53 + 1, 2 ** 62, 2 ** 63 - 1,
            2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64, 2 ** 100, -2 ** 100, 3 ** 70,
            -(5 ** 50)]
    extra = [rng.getrandbits(rng.randrange(1, 130)) * rng.choice((1, -1)) for _ in range(5)]
    nums = base + extra
    rows = []
    s = str
    binary = {
        "add": lambda a, b: a + b, "sub": lambda a, b: a - b, "mul": lambda a, b: a * b,
        "floordiv": lambda a, b: a // b, "mod": lambda a, b: a % b, "and": lambda a, b: a & b,
        "or": lambda a, b: a | b, "xor": lambda a, b: a ^ b,
        "cmp": lambda a, b: (a > b) - (a < b),
    }
    for a in nums:
        for b in nums:
            for name, fn in binary.items():
                rows.append([name, s(a), s(b), outcome(lambda: s(fn(a, b)))])
    for a in nums:
        rows.append(["neg", s(a), "", s(-a)])
        rows.append(["abs", s(a), "", s(abs(a))])
        rows.append(["invert", s(a), "", s(~a)])
        rows.append(["bit_length", s(a), "", s(a.bit_length())])
        rows.append(["to_double", s(a), "", outcome(lambda: float_bits(float(a)))])
        for n in (0, 1, 5, 62, 63, 64, 100, -1):
            rows.append(["shl", s(a), s(n), outcome(lambda: s(a << n))])
            rows.append(["shr", s(a), s(n), outcome(lambda: s(a >> n))])
        for e in (0, 1, 2, 3, 10, 33, -1):
            rows.append(["pow", s(a), s(e), s(a ** e) if e >= 0 else "!ValueError"])
        for radix in (2, 8, 16, 36):
            digits = ""
            m = abs(a)
            while True:
                digits = "0123456789abcdefghijklmnopqrstuvwxyz"[m % radix] + digits
                m //= radix
                if m == 0:
                    break
            text = ("-" if a < 0 else "") + digits
            assert int(text, radix) == a
            rows.append(["to_string", s(a), s(radix), text])
            rows.append(["parse", text, s(radix), s(int(text, radix))])
            rows.append(["parse", text.upper(), s(radix), s(int(text.upper(), radix))])
    for text, radix in [("", 10), ("-", 10), ("+5", 10), ("12a", 10), ("z", 36), ("Z", 35),
                        ("2", 2), ("0" * 30 + "1", 10), ("9" * 4301, 10), ("1" * 5000, 16)]:
        rows.append(["parse", text, s(radix), outcome(lambda: s(int(text, radix)))])
    # int(x) of a float, and exact comparison of ints with floats
    floats = [0.0, -0.0, 0.5, -0.5, 1.0, 1.5, -1.5, 2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63,
              -2.0 ** 63, 2.0 ** 64, 2.0 ** 100, 1e300, -1e300, 9.2e18, 5e-324, math.inf,
              -math.inf, math.nan] + [rng.uniform(-1e20, 1e20) for _ in range(10)]
    for x in floats:
        rows.append(["from_double", float_bits(x), "", outcome(lambda: s(int(x)))])
        for a in nums + [2 ** 53, 2 ** 53 + 2, 2 ** 1024, -(2 ** 1024)]:
            r = "?" if x != x else "<" if a < x else ">" if a > x else "="
            rows.append(["cmp_double", s(a), float_bits(x), r])
    for a in [2 ** 1023, 2 ** 1024 - 2 ** 970, 2 ** 1024 - 2 ** 970 - 1, 2 ** 1024 - 2 ** 971,
              2 ** 1024, 2 ** 53 + 1, 2 ** 54 + 1, 2 ** 54 + 3, 2 ** 64 + 2 ** 11,
              2 ** 64 + 2 ** 11 + 1, 2 ** 64 + 3 * 2 ** 11]:
        for v in (a, -a):
            rows.append(["to_double", s(v), "", outcome(lambda: float_bits(float(v)))])
    for _ in range(300):
        v = rng.getrandbits(rng.randrange(54, 1100)) * rng.choice((1, -1))
        rows.append(["to_double", s(v), "", outcome(lambda: float_bits(float(v)))])
    return rows


# ---- equality and hashability --------------------------------------------------------------


def equality_rows():
    vals = [None, True, False, 0, 1, -1, 2, 0.0, -0.0, 1.0, 2.0, 0.5, 2 ** 53, 2 ** 53 + 1,
            2.0 ** 53, 2 ** 63 - 1, 2 ** 63, 2.0 ** 63, 2 ** 64, 2.0 ** 64, 2 ** 100, 2.0 ** 100,
            -(2 ** 100), 10 ** 308, 1e308, math.nan, math.inf, -math.inf, "", "a", "1", b"",
            b"a", [], (), [1], (1,), [1.0], (True,), [1, [2]], [1, [2.0]], (1, (2,)),
            {}, {1: "a"}, {True: "a"}, {1.0: "a", 2: "b"}, {2: "b", 1: "a"}, {1: "b"},
            set(), {1, 2}, {2.0, 1}, {1, 3}, {(1, 2)}, {(1.0, 2.0)}, ([1],)]
    rows = []
    for a in vals:
        for b in vals:
            rows.append(["eq", enc(a), enc(b), str(a == b)])
    for a in vals:
        rows.append(["hashable", enc(a), "", outcome(lambda: (hash(a), "True")[1])])
        rows.append(["empty", enc(a), "", str(not a)])
        rows.append(["type", enc(a), "", type(a).__name__])
    return rows


# ---- UTF-8 decoding ------------------------------------------------------------------------


def utf8_rows(rng):
    cases = [b"", b"abc", "\u00e9\u20ac\U0001F600".encode(), b"\xe0\x80", b"\xf0\x90\x80",
             b"\xe0", b"a\xf0\x90\x80A", b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xc0\x80",
             b"\xc1\xbf", b"\xc2\x80", b"\xf4\x90\x80\x80", b"\xf4\x8f\xbf\xbf",
             b"\xf5\x80\x80\x80", b"\xe2\x82", b"\xe2\x82x", b"\xff", b"\x80", b"\xfe",
             b"\xf0\x9f\x98\x80\xf0", b"\xe0\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xef\xbf\xbf"]
    pool = [0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF,
            0x90, 0x9F, 0xA0]
    for _ in range(1500):
        n = rng.randrange(1, 6)
        cases.append(bytes(rng.choice(pool) if rng.random() < 0.7 else rng.randrange(256)
                           for _ in range(n)))
    rows = []
    for b in cases:
        try:
            r = " ".join("%x" % ord(c) for c in b.decode("utf-8"))
        except UnicodeDecodeError as e:
            r = "!" + str(e)
        rows.append([b.hex(), r])
    return rows


def main():
    root = sys.argv[1]
    rng = random.Random(20261219)
    write(root, "repr.json", repr_rows(rng) + dedupe_rows())
    write(root, "repr_printable.json", printable_ranges())
    write(root, "int_ops.json", int_rows(random.Random(7)))
    write(root, "equality.json", equality_rows())
    write(root, "utf8_decode.json", utf8_rows(random.Random(11)))


if __name__ == "__main__":
    main()
