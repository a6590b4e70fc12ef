"""Golden files for JSON: Python 3.11's json.dumps and json.loads.

Writes OUTROOT/value/golden/json_dumps.json and json_loads.json. Values are written in a typed
form so that a test can rebuild them exactly:
  null, true, false, "text" as themselves; {"int": "hex digits"}; {"float": repr};
  {"list": [...]}, {"tuple": [...]}, {"set": [...]}, {"bytes": "hex"}, {"dict": [[k, v], ...]}.
json_dumps.json: [[value, compact, indent2, indent2_unicode, sorted_compact, sorted_indent2], ...]
  where each output is the text, or ["ErrorName", "message"] when dumps raises.
json_loads.json: [[input, result], ...] where result is {"ok": value}, {"error": [name, message]}
  or {"surrogate": true} when the value holds a lone surrogate (a UTF-8 text cannot).
"""
import json
import math
import os
import random
import sys

SEED = 20261219


class Surrogate(Exception):
    pass


def enc(v):
    if v is None or isinstance(v, bool):
        return v
    if isinstance(v, str):
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            raise Surrogate()
        return v
    if isinstance(v, int):
        return {"int": format(v, "x")}  # hex: free of the 4300-digit limit
    if isinstance(v, float):
        return {"float": repr(v)}
    if isinstance(v, list):
        return {"list": [enc(x) for x in v]}
    if isinstance(v, tuple):
        return {"tuple": [enc(x) for x in v]}
    if isinstance(v, (set, frozenset)):
        return {"set": [enc(x) for x in v]}
    if isinstance(v, bytes):
        return {"bytes": v.hex()}
    if isinstance(v, dict):
        return {"dict": [[enc(k), enc(x)] for k, x in v.items()]}
    raise TypeError(type(v))


def attempt(fn):
    try:
        return fn()
    except (ValueError, TypeError) as e:
        return [type(e).__name__, str(e)]


STYLES = [
    {},
    {"indent": 2},
    {"indent": 2, "ensure_ascii": False},
    {"sort_keys": True},
    {"sort_keys": True, "indent": 2},
]


def dumps_row(v):
    return [enc(v)] + [attempt(lambda: json.dumps(v, **style)) for style in STYLES]


def loads_row(text):
    try:
        return [text, {"ok": enc(json.loads(text))}]
    except Surrogate:
        return [text, {"surrogate": True}]
    except (ValueError, TypeError) as e:
        return [text, {"error": [type(e).__name__, str(e)]}]


def nested(depth):
    v = 0
    for i in range(depth):
        v = [v] if i % 2 else {"k": v}
    return v


HAND_VALUES = [
    None, True, False, 0, 1, -1, 2**63, -(2**63), 2**63 - 1, 2**100, -(2**100), 10**4300,
    10**4299, -(10**4299), 0.0, -0.0, 1.0, 0.1, 1.5, 1e16, 1e-5, 1e-4, 123456789012345680.0,
    1e22, 5e-324, 1.7976931348623157e308, float("nan"), float("inf"), float("-inf"), "", "a",
    "\"", "\\", "/", "\b\f\n\r\t", "\x00\x01\x1f\x7f", "\x80\xff", "caf\xe9", "\u20ac",
    "\U0001f600", "\U00010000\U0010ffff", "\u2028\u2029", "\ufeff", "日本語", [], (), {}, [[]],
    [{}], {"": []}, [1, "a", None], (1, 2), ((),), {"a": 1, "b": [1, 2, {"c": None}]},
    {"b": 1, "a": 2}, {1: "int", 1.5: "float", True: "bool", None: "null", "s": "str"},
    {False: 0, 2**70: 1, -0.0: 2}, {float("nan"): 1}, {float("inf"): 1, float("-inf"): 2},
    {1: "a", True: "b", 1.0: "c"}, {(1, 2): "tuple key"}, {b"k": 1}, {1: "a", "b": 2},
    {"b": 1, 1: 2}, {None: 1, "a": 2}, {1: 1, 2.5: 2, False: 3}, {"a": 1, "\u20ac": 2, "Z": 3},
    {"\U0001f600": 1, "\uffff": 2}, set(), {1, 2}, b"", b"abc", [1, {2, 3}], [b"x"],
    {"k": {1}}, (1, [2, (3,)]), [[[[[]]]]], {"x": {"y": {"z": {}}}}, nested(50), nested(51),
    [1.0, 2.5, -3.25e-10, 1e300], ["\u0000"], {"\n": "\t"}, [True, False, None],
] + [
    # Each character that needs an escape at every position of a longer text: the writer scans
    # eight bytes at a time.
    ["a" * i + c + "b" * (16 - i) for i in range(17)]
    for c in ['"', "\\", "\x00", "\x1f", " ", "~", "\x7f", "\x80", "\xe9", "\u20ac", "\U0001f600", "\n"]
]

HAND_TEXTS = [
    "", " ", "null", "true", "false", "None", "nul", "tru", "fals", "nulll", "NaN", "Infinity",
    "-Infinity", "nan", "inf", "-inf", "+1", "Na", "Infinit", "-Infinit", "-", "--1", "-a",
    "0", "-0", "00", "01", "-01", "1.0", "1.", ".5", "1.5e", "1e", "1e5", "1E5", "1e+5",
    "1e-5", "1e+", "1e-", "1.5E+10", "-0.0", "0e0", "1e400", "-1e400", "1e-400", "4.9e-324",
    "123456789012345678901234567890", "-9223372036854775808", "9223372036854775808",
    "1" * 4300, "1" * 4301, "-" + "1" * 4301, "0." + "1" * 5000, "1.5x", "12 34",
    '"abc"', '"', '"abc', '"\\', '"\\"', '"\\""', '"\\/"', '"\\b\\f\\n\\r\\t"', '"\\a"',
    '"\\x41"', '"\\u0041"', '"\\u00e9"', '"\\u00E9"', '"\\uD83D\\uDE00"', '"\\ud83d\\ude00"',
    '"\\ud83d"', '"\\ude00"', '"\\ud83d\\u0041"', '"\\ud83dx"', '"\\ud83d\\ud83d\\ude00"',
    '"\\u12"', '"\\u12', '"\\u12g4"', '"\\u"', '"\\ud83d\\u12"', '"\\ud83d\\uzzzz"',
    '"\\ud83d\\ude0"', '"\\ud83d\\ude00', '"\\u0000"', '"a\x00b"', '"a\x1fb"', '"a\tb"',
    '"a\nb"', '"a\x7fb"', '"caf\xe9"', '"\U0001f600"', "\ufeff1", "\ufeff", " \ufeff1",
    "[]", "[", "]", "[1", "[1,", "[1,]", "[,1]", "[1 2]", "[1,,2]", "[ 1 , 2 ]", "[\n1\n]",
    "{}", "{", "}", '{"a"', '{"a":', '{"a":1', '{"a":1,', '{"a":1,}', '{"a" 1}', "{a:1}",
    "{'a':1}", '{"a":1 "b":2}', '{"a":1,"a":2}', '{"a":1,"b":2,"a":3}', '{"":0}', "{1:2}",
    '{"a":[1,{"b":null}]}', "[1]x", "[1] ", " [1]", "1 2", "\t\n\r 1\t\n\r ", "\x0b1",
    "\x0c1", "\xa01", "1\xa0", "\u20281", "[1,\u2028 2]", "[1]\x00", "tRue", "TRUE", "[-]",
    "[-1.5e-3]", "[1e999,-1e999]", "[NaN,Infinity,-Infinity]", "-NaN", "[01]", "[1.e5]",
    "[.5]", '{"a":1}}', "[[]]]", '"\\u00"', '"unterminated\\u00e9', '["a",\n "b" ,\n]',
    "\n\n  x", "[\n\n\t  1,\n  ?]", '{"\U0001f600":"\U0001f600", "k": ?}', '"\u20ac\u20ac" x',
]


def random_value(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.45:
        k = rng.randrange(8)
        if k == 0:
            return rng.choice([None, True, False])
        if k == 1:
            return rng.randint(-1000, 1000)
        if k == 2:
            return rng.choice([rng.randint(-(2**80), 2**80), 2**63, -(2**63) - 1])
        if k == 3:
            return rng.choice([rng.random(), rng.uniform(-1e6, 1e6),
                               rng.random() * 10.0 ** rng.randint(-30, 30), 0.5, -0.0, 1e16,
                               1e-5, float("inf"), float("-inf"), float("nan")])
        if k == 4:
            return float(rng.randint(-(10**17), 10**17))
        return random_text(rng)
    k = rng.randrange(10)
    n = rng.randint(0, 4)
    if k < 4:
        return [random_value(rng, depth - 1) for _ in range(n)]
    if k == 4:
        return tuple(random_value(rng, depth - 1) for _ in range(n))
    if k == 5 and rng.random() < 0.2:
        return rng.choice([{1, 2}, b"\x00\xff", set()])
    d = {}
    for _ in range(n):
        if rng.random() < 0.85:
            key = random_text(rng)
        else:
            key = rng.choice([1, -7, 2.5, 1e20, True, False, None, 2**64])
        d[key] = random_value(rng, depth - 1)
    return d


TEXT_POOL = (list("abcxyzABC019 _-./:") + ['"', "\\", "\n", "\t", "\r", "\x00", "\x08",
             "\x0c", "\x1f", "\x7f", "\x80", "\xe9", "\xff", "\u0100", "\u20ac", "\u2028",
             "\ufeff", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"])


def random_text(rng):
    return "".join(rng.choice(TEXT_POOL) for _ in range(rng.randint(0, 6)))


MUTATION_CHARS = list('[]{},:"\\ \t\n\r0123456789.eE+-aflnrstuINy') + ["\x00", "\xa0", "\ufeff"]


def mutate(rng, text):
    if not text:
        return rng.choice(MUTATION_CHARS)
    i = rng.randrange(len(text))
    k = rng.randrange(4)
    if k == 0:
        return text[:i] + text[i + 1:]
    if k == 1:
        return text[:i] + rng.choice(MUTATION_CHARS) + text[i:]
    if k == 2:
        return text[:i] + rng.choice(MUTATION_CHARS) + text[i + 1:]
    return text[:i]


def main():
    root = sys.argv[1]
    rng = random.Random(SEED)
    values = list(HAND_VALUES)
    for _ in range(400):
        values.append(random_value(rng, 4))
    dumps_rows = [dumps_row(v) for v in values]

    texts = list(HAND_TEXTS)
    for _ in range(1200):
        v = random_value(rng, 3)
        try:
            text = json.dumps(v, **rng.choice(STYLES[:3]))
        except (TypeError, ValueError):
            continue
        texts.append(text if rng.random() < 0.3 else mutate(rng, text))
    loads_rows = [loads_row(t) for t in texts]

    out = os.path.join(root, "value", "golden")
    os.makedirs(out, exist_ok=True)
    for name, rows in (("json_dumps.json", dumps_rows), ("json_loads.json", loads_rows)):
        with open(os.path.join(out, name), "w", encoding="utf-8", newline="\n") as f:
            f.write("[\n")
            f.write(",\n".join(json.dumps(r, ensure_ascii=False) for r in rows))
            f.write("\n]\n")


if __name__ == "__main__":
    main()
