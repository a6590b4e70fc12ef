"""Golden files for Python's operators and formatting languages on plain values.

Writes OUTROOT/value/golden/ops.json (arithmetic, comparison, membership, len, indexing,
slicing, iteration over a matrix of values) and OUTROOT/value/golden/ops_format.json
(str % args and format(value, spec); float(text) and int(text, base), the readings back).

Every operand is written as Python source that ast.literal_eval reads back, except the
three floats "inf", "-inf" and "nan". A case holds either "result" (repr of the result) or
"error" ([exception class name, str(exception)]).
"""
import json
import math
import os
import sys

INF = float("inf")
NAN = float("nan")


def src(v):
    return repr(v)


def write(root, name, obj):
    path = os.path.join(root, "value", "golden", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # One case a line: small, and a changed case shows as one changed line.
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("{\n")
        for i, (group, rows) in enumerate(obj.items()):
            f.write(json.dumps(group) + ": [\n")
            f.write(",\n".join(json.dumps(r, ensure_ascii=False, separators=(",", ":"))
                              for r in rows))
            f.write("\n]" + ("," if i + 1 < len(obj) else "") + "\n")
        f.write("}\n")


def run(fn, *args):
    try:
        r = fn(*args)
    except Exception as e:  # noqa: BLE001 - every exception is a golden outcome
        return {"error": [type(e).__name__, str(e)]}
    if isinstance(r, complex):
        return None  # no Value holds a complex number
    return {"result": repr(r)}


def case(table, op, args, fn):
    out = run(fn, *args)
    if out is None:
        return
    row = {"op": op, "args": [src(a) for a in args]}
    row.update(out)
    table.append(row)


NUMBERS = [0, 1, -7, True, False, 2**64, -(2**70) + 5, 0.0, -0.0, 2.5, -3.75, 1e308, INF, NAN]
OTHERS = ["ab", "", b"xy", [1, 2], (1,), {"a": 1}, {1, 2}, None]
UNARY = OTHERS + ["é", [], ()]

BINARY = {
    "add": lambda a, b: a + b,
    "sub": lambda a, b: a - b,
    "mul": lambda a, b: a * b,
    "truediv": lambda a, b: a / b,
    "floordiv": lambda a, b: a // b,
    "mod": lambda a, b: a % b,
    "pow": lambda a, b: a ** b,
    "lt": lambda a, b: a < b,
    "le": lambda a, b: a <= b,
    "gt": lambda a, b: a > b,
    "ge": lambda a, b: a >= b,
    "contains": lambda a, b: b in a,
}


def too_big(op, a, b):
    ints = (int, bool)
    if op == "pow" and isinstance(a, ints) and isinstance(b, ints) and abs(b) > 200 and abs(a) > 1:
        return True
    if op == "mul" and isinstance(b, (int, bool)) and isinstance(a, (str, bytes, list, tuple)):
        return 10**6 < b < 2**63
    if op == "mul" and isinstance(a, (int, bool)) and isinstance(b, (str, bytes, list, tuple)):
        return 10**6 < a < 2**63
    return False


def arithmetic():
    table = []
    values = NUMBERS + OTHERS
    for op, fn in BINARY.items():
        for a in values:
            for b in values:
                if too_big(op, a, b):
                    continue
                if op == "mod" and isinstance(a, (str, bytes)):
                    continue  # text formatting has its own table; bytes formatting is not built
                case(table, op, [a, b], fn)
    extra = [
        ("truediv", [10**400, 10**399]), ("truediv", [10**400, 3]), ("truediv", [1, 10**400]),
        ("truediv", [2**53 + 1, 3]), ("truediv", [-(2**80) - 1, 2**27 + 7]),
        ("truediv", [7, -2**60]), ("truediv", [2**1100, 2**100]), ("truediv", [0, -5]),
        ("floordiv", [-(10**25), 7]), ("mod", [-(10**25), 7]), ("mod", [10**25, -7]),
        ("floordiv", [7.5, -2]), ("mod", [-7.5, 2]), ("mod", [7, -3.0]),
        ("pow", [2, 100]), ("pow", [-3, 41]), ("pow", [2, -2]), ("pow", [0, 0]),
        ("pow", [-2.0, 3]), ("pow", [-8, 1 / 3]), ("pow", [10.0, 400]), ("pow", [10, -400]),
        ("pow", [1, 10**30]), ("pow", [-1, 10**30 + 1]), ("pow", [0, 10**30]),
        ("mul", ["ab", True]), ("mul", [3, [0]]), ("mul", [[1], -2]), ("mul", [(1, 2), 2]),
        ("mul", ["x", 2**64]), ("mul", [2.0, "x"]), ("mul", [None, "x"]),
        ("add", [[1], (1,)]), ("add", [(1,), [1]]), ("add", [b"a", "a"]), ("add", ["a", b"a"]),
        ("sub", [{1, 2, 3}, {2}]),
        ("lt", [[1, 2], [1, "a"]]), ("lt", [[1, "a"], [1, "b"]]), ("lt", [(1, 2), (1, 2, 3)]),
        ("lt", [[[1]], [[1, 0]]]), ("le", [{1}, {1, 2}]), ("gt", [{1, 2}, {3}]),
        ("lt", ["abc", "abd"]), ("lt", ["é", "z"]), ("ge", [b"b", b"a"]),
        ("lt", [2**64, 1.8446744073709552e19]), ("le", [2**64, 1.8446744073709552e19]),
        ("lt", [2**53 + 1, 9007199254740992.0]), ("gt", [2**53 + 1, 9007199254740992.0]),
        ("contains", ["abc", "bc"]), ("contains", ["abc", ""]), ("contains", [b"abc", 98]),
        ("contains", [b"abc", 300]), ("contains", [[1, [2]], [2]]), ("contains", [{"a": 1}, []]),
        ("contains", [{1: 2}, 1.0]), ("contains", [{1, 2}, True]), ("contains", [3, 1]),
        ("contains", [(1.0,), 1]),
    ]
    for op, args in extra:
        case(table, op, args, BINARY[op])
    for v in NUMBERS + UNARY:
        case(table, "neg", [v], lambda a: -a)
        case(table, "pos", [v], lambda a: +a)
        case(table, "len", [v], len)
        case(table, "iterate", [v], lambda a: list(iter(a)))
    return table


def indexing():
    table = []
    containers = ["héllo", "abc", "", b"xyz", [1, 2, 3], (4, 5), [], {"a": 1, 2: "b"}, {1}, 5,
                  None]
    keys = [0, 1, -1, 3, -3, -4, 10, True, 2**64, -(2**64), 1.5, "a", None, 2.0, [1]]
    for c in containers:
        for k in keys:
            case(table, "getitem", [c, k], lambda a, b: a[b])
    bounds = [None, 0, 1, -1, -2, 10, -10, 2**70, -(2**70)]
    steps = [None, 2, -1, -2, 0, 2**70, -(2**70)]
    for c in ["héllo", [1, 2, 3, 4, 5], (1, 2, 3), b"abcd"]:
        for start in bounds:
            for stop in bounds:
                for step in steps:
                    if (start, stop, step) != (None, None, None) and (
                            (start in (None, 1, -2)) or (stop in (None, -1, 10))):
                        case(table, "slice", [c, start, stop, step], lambda a, x, y, z: a[x:y:z])
    for c, args in [("abc", ["a", None, None]), ("abc", [None, 1.5, None]), ({"a": 1}, [0, 1, None]),
                    (5, [0, 1, None]), ([1, 2], [True, None, None]), ("abc", [None, None, 0])]:
        case(table, "slice", [c] + args, lambda a, x, y, z: a[x:y:z])
    return table


PERCENT = [
    ("%s", 1), ("%s", "x"), ("%s", (1,)), ("%s", ((1, 2),)), ("%s %s", (1, "a")), ("%r", "a"),
    ("%a", "é"), ("%s", None), ("%s", True), ("%s", [1, "a"]), ("%s", {"a": 1}), ("%s", 1.0),
    ("%s", 1e16), ("%5s|", "ab"), ("%-5s|", "ab"), ("%.1s", "ab"), ("%5.1s|", "é€"),
    ("%05s", "ab"), ("%*s", (4, "a")), ("%-*s|", (4, "a")), ("%*s|", (-4, "a")),
    ("%.*s", (1, "abc")), ("%.*s", (-1, "abc")), ("%d", 3), ("%i", 3.7), ("%u", -3.7),
    ("%d", True), ("%d", 10**30), ("%d", -(10**30)), ("%5d|", 42), ("%-5d|", 42), ("%05d", 42),
    ("%05d", -42), ("%+d", 5), ("% d", 5), ("%+ d", 5), ("%+05d", 3), ("%-+6d|", 5), ("%.3d", 5),
    ("%.3d", -5), ("%6.3d|", 5), ("%-06.3d|", -5), ("%x", 255), ("%X", 255), ("%o", 8),
    ("%#x", 255), ("%#X", 255), ("%#o", 8), ("%#o", 0), ("%x", -255), ("%#x", -255),
    ("%+x", 255), ("%#10x|", 255), ("%#010x", 255), ("%-#10x|", 255), ("%#.5x", 255),
    ("%#05x", 5), ("%-#05x|", 5), ("%x", 2**70), ("%x", True), ("%x", 1.0), ("%o", "a"),
    ("%d", "a"), ("%d", None), ("%d", [1]), ("%d", INF), ("%d", NAN), ("%d", 1e20),
    ("%f", 3.14159), ("%.2f", 2.675), ("%.0f", 0.5), ("%.0f", 1.5), ("%.0f", 2.5), ("%#.0f", 2.0),
    ("%10.3f|", -3.14159), ("%-10.3f|", 3.14159), ("%010.3f", -3.14159), ("%+.1f", 2.25),
    ("% 05.1f", 2.25), ("%f", 10**20), ("%f", 10**400), ("%f", True), ("%f", "a"),
    ("%f", INF), ("%f", -INF), ("%f", NAN), ("%F", INF), ("%F", NAN), ("%010f", INF),
    ("%-8f|", -INF), ("%+f", NAN), ("%e", 0), ("%e", 1234.5), ("%E", 1234.5), ("%.3e", -1e-10),
    ("%#.0e", 5.0), ("%g", 1e16), ("%g", 123456789), ("%g", 0.0001), ("%g", 0.00001),
    ("%G", 1e-10), ("%#g", 1), ("%.3g", 3.14159), ("%.0g", 123), ("%g", -0.0), ("%.20f", 0.1),
    ("%.100f", 1), ("%c", 65), ("%c", "é"), ("%c", True), ("%c", "ab"), ("%c", 65.0),
    ("%c", 0x110000), ("%c", -1), ("%3c|", "x"), ("%-3c|", 0x20AC), ("%%", ()), ("%5%", ()),
    ("%5%", (1,)), ("100%%", ()), ("%(a)s %(b)d", {"a": "x", "b": 2}), ("%(a)s %%", {"a": 1}),
    ("%(a)s %s", {"a": 1}), ("%(a)s", 1), ("%(a)s", [1]), ("%(x)s", {"a": 1}),
    ("%(a(b))s", {"a(b)": 3}), ("%(a)-5d|", {"a": 7}), ("%(a)*d", {"a": 7}), ("%(a", {"a": 1}),
    ("%(a)", {"a": 1}), ("%s", {}), ("abc", {}), ("abc", 5), ("abc", ()), ("abc", []),
    ("abc", [1]), ("%s %s", [1, 2]), ("%s %s", (1,)), ("%s", (1, 2)), ("%", ()), ("%", 1),
    ("%y", 1), ("%y", ()), ("%z", ()), ("%lld", 5), ("%ld", 5), ("%hd", 5), ("%Ld", 5),
    ("%é", 1), ("%*s", ("a", "b")), ("%.*s", (2.0, "b")), ("%*d", (True, 5)), ("x%s", "é"),
    ("é%5sé", "é"), ("%s-%r-%a", ("é", "é", "é")), ("%r", 1.5), ("%r", [1, "a"]),
    ("%.2r", "abc"), ("%10r|", None), ("%s", b"x"),
    # fixed notation at rounding ties and at the edges of the 64-bit digit path
    ("%.2f", 0.125), ("%.2f", 0.375), ("%.1f", 0.25), ("%.1f", 0.35), ("%.1f", -0.04),
    ("%.2f", -0.0), ("%.3f", 5e-324), ("%.0f", 0.49999999999999994), ("%.2f", 1e18),
    ("%.0f", 2.0**63), ("%.0f", 2.0**64 - 2048), ("%.0f", 2.0**64), ("%.19f", 0.1),
    ("%.19f", 1.5), ("%.18f", 18.5), ("%.20f", 0.5), ("%5.1f|", 12.25), ("%5.1f|", -2.25),
    ("%-7.2f|", 1.005), ("%07.2f", -1.005), ("%+.3f", 1e-300), ("%.15f", 2.0**-1074 * 2**52),
    # one float in literal text: the short path and where it hands over to the general one
    ("Score %5.1f pts", 2.25), ("é%6.2fé", 3.14159), ("%-5.1f|", -0.0), ("%.f", 2.5),
    ("%.f", 3.5), ("%2.1f|", -123.456), ("%99.1f|", 1.5), ("%100.1f|", 1.5), ("%.05f", 1.5),
    ("%.019f", 0.1), ("%.100f", 0.5), ("%-05.1f|", 2.25), ("%--5.1f|", 2.25), ("%-+5.1f|", 2.25),
    ("%5.1F", 1e300), ("%.2f", 9.2e18), ("%.2f%%", 12.5), ("x%.2fy%", 1.0), ("%.1f", -0.05),
    ("%.2f", 1e-7), ("%-8.3f|", 123456.789), ("a%.2fb", NAN), ("%5.1f|", -INF),
    ("%5.1lf|", 2.5), ("%5.1d", 2.5), ("%.2f %s", 1.5), ("%(a).2f", 1.5),
    # the single-word rounding: shifts of 63, 64 and 65 bits, ties, a product just under 2**64
    ("%.3f", 2.0**-12), ("%.3f", 2.0**-11), ("%.3f", 0.0005), ("%.3f", 0.0015), ("%.2f", 0.005),
    ("%.0f", 0.5), ("%.1f", 0.05), ("%.4f", 2.0**-13 * 3), ("%.6f", 1.0000005), ("%.5f", 1e-5),
    ("%.19f", 2.0**-60), ("%.19f", 1.8446744073709551), ("%.2f", 2.0**52 + 0.5), ("%.1f", 2.0**52),
]

FORMAT = [
    (1234, ""), (1234, "d"), (1234, "8"), (1234, "<8"), (1234, "^8"), (1234, "=8"), (1234, "*>8"),
    (-1234, "08"), (-1234, "+08"), (1234, "+"), (1234, " "), (-1234, " "), (1234, ","),
    (1234, "_"), (1234567, ","), (-1234567, "_"), (1234, "08,"), (1234, "09,"), (1234, "010,"),
    (1234, "0=11,"), (1234, "x<11,"), (10**20, ","), (255, "x"), (255, "X"), (255, "#x"),
    (255, "#X"), (255, "b"), (255, "#b"), (255, "o"), (255, "#o"), (255, "#_b"),
    (123456789, "_x"), (-12, "#x"), (-12, "#010x"), (12, "^#10b"), (255, "#012_b"), (65, "c"),
    (65, "5c"), (65, "+c"), (65, "#c"), (65, ",c"), (0x110000, "c"), (-1, "c"), (10, "n"),
    (1234, "e"), (1234, ".2e"), (1234, "f"), (1234, "%"), (3, ".0%"), (1234, "g"), (1, ".2d"),
    (1, ".0"), (1, "z"), (1, "s"), (1, "abc"), (1, "x,"), (1, ",_"), (1, "_,"), (1, ",s"),
    (1, "=5s"), (True, ""), (True, "d"), (True, ">5"), (False, "^5"), (2**70, "x"),
    (2**70, ","), (1.0, ""), (1.5, ""), (1e16, ""), (1e-5, ""), (-0.0, ""), (0.0001, ""),
    (1.0, ".3"), (1e20, ".3"), (12345.0, ".2"), (100.0, ".3"), (1e-5, ".2"), (1.5, "#"),
    (1.0, "#.3"), (3.14159, "f"), (3.14159, ".2f"), (3.14159, "10.2f"), (3.14159, "<10.2f"),
    (3.14159, "^10.2f"), (-3.14159, "=10.2f"), (-3.14159, "010.2f"), (-3.14159, "+.1f"),
    (3.14159, " .1f"), (1234567.891, ",.2f"), (-1234.5678, "_.2f"), (1234567.891, "015,.2f"),
    (1234567.891, ","), (1234567.891, "e"), (1234567.891, "E"), (1234567.891, ".3g"),
    (1234567.891, "G"), (0.5, "%"), (0.5, ".0%"), (1.0, "10.3%"), (2.5, ".0f"), (3.5, ".0f"),
    (5.0, "z.1f"), (-0.0001, "z.1f"), (-0.0, "z"), (-0.0, "z.0e"), (1234.5, "n"),
    (INF, ""), (-INF, ""), (NAN, ""), (INF, "f"), (INF, "F"), (NAN, "E"), (NAN, "+"),
    (-INF, "08.2f"), (NAN, "010"), (INF, "=+10"), (INF, "%"), (INF, ",.2f"), (1.5, "s"),
    (1.5, "d"), (1.5, "x"), (1.5, ".f"), (1.5, "10.2fx"), ("abc", ""), ("abc", "s"),
    ("abc", "5"), ("abc", ">5"), ("abc", "^7"), ("abc", "^6"), ("abc", "*^8.2"), ("abc", ".2"),
    ("abc", ".5"), ("ab", "0>5"), ("ab", "05"), ("é€", "→^6"), ("abc", "d"), ("abc", "+"),
    ("abc", " "), ("abc", "#"), ("abc", "="), ("abc", "=5"), ("abc", "z"), ("abc", ",s"),
    ("abc", "_"), ("abc", ".f"), ("abc", "x<"), (None, ""), (None, ">5"), ([1], ""),
    ([1], "s"), ({"a": 1}, ""), ((1,), ""), (b"x", ""), (1234, "99999999999999999999"),
]


FLOAT_TEXTS = [
    "1.5", " 2.25 ", "\t-3.75\n", "\u00a01.5\u2003", "1_000.5", "1_0.5_5e1_0", "1__0", "_1", "1_",
    "1._5", "1_.5", "1e_5", "1e5", "1E+5", "1e-5", ".5", "5.", ".", "e5", "1e", "1e+", "+1.5",
    "-0", "-0.0", "+-1", "inf", "-Infinity", "+iNf", "INFINITY", "infinit", "nan", "-NaN",
    "nan(1)", "0x10", "1,5", "1.5.5", "1 5", "", "   ", "\u0663.\u0665", "\u0661\u0662e\u0663",
    "1e999", "-1e999", "1e-999", "-1e-999", "4.9e-324", "2.4703282292062328e-324",
    "2.4703282292062327e-324", "1.7976931348623157e308", "1.7976931348623159e308",
    "0.1", "123456789012345678901234567890.5", "9" * 400, "1e1_0", "1\x00", "1.5j", "١.٥x",
    "x" * 300,
    # \x1c-\x1f are white space to str.strip() but not to the number readers; \x85 is to both
    "\x1c1.5", "1.5\x1f", "\x851.5\u2028",
]

INT_TEXTS = [
    ("12", 10), (" -12 ", 10), ("\u20031\u3000", 10), ("+0", 10), ("-0", 0), ("1_000", 10),
    ("1__0", 10), ("_1", 10), ("1_", 10), ("0x1F", 16), ("0x1F", 0), ("0X1f", 0), ("1F", 16),
    ("0x_1f", 16), ("0_x1", 16), ("0x", 16), ("0x1F", 10), ("0b101", 0), ("0B1_0", 2),
    ("0o17", 0), ("0O17", 8), ("017", 0), ("000", 0), ("0_0", 0), ("00_1", 0), ("z", 36),
    ("Z", 36), ("I", 36), ("i", 36), ("10", 2), ("2", 2), ("1.5", 10), ("1,5", 10), ("", 10),
    (" ", 0), ("+", 10), ("+ 1", 10), ("\u0661\u0662\u0663", 10), ("\u0661\u0662\u0663", 16),
    ("9" * 30, 10), ("-" + "9" * 30, 0), ("9" * 4301, 10), ("2" * 4301, 3), ("f" * 3000, 16),
    ("12", 1), ("12", 37), ("12", -1), ("x" * 300, 10), ("é" * 300, 0), ("0x1g", 0), ("0x", 0),
    ("0xg", 16), ("0_7", 0), ("12a", 0), ("9" * 4301 + "x", 0), ("0" * 4301 + "7", 0),
    ("\x1c9", 10), ("9\x1f", 0), ("\x85 9\u2028", 10),
]


def formatting():
    table = []
    for fmt, args in PERCENT:
        case(table, "percent", [fmt, args], lambda f, a: f % a)
    for v, spec in FORMAT:
        case(table, "format", [v, spec], format)
    return table


def reading():
    table = []
    for text in FLOAT_TEXTS:
        case(table, "float", [text], float)
    for text, base in INT_TEXTS:
        case(table, "int", [text, base], int)
    return table


def main():
    root = sys.argv[1]
    write(root, "ops.json", {"arithmetic": arithmetic(), "indexing": indexing()})
    write(root, "ops_format.json", {"formatting": formatting(), "reading": reading()})


if __name__ == "__main__":
    main()
