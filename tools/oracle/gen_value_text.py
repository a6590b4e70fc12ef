"""Golden files for the text rules: Python 3.11's str methods over every code point.

Writes OUTROOT/value/golden/text_case.json (case mappings that differ from identity),
text_props.json (character classes as inclusive code-point ranges) and text_strings.json
(whole-string cases: final sigma, title rules, strip, splitlines, split, slicing).
"""
import json
import os
import random
import sys

CODE_POINTS = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]


def write(root, name, obj):
    path = os.path.join(root, "value", "golden", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(obj, f, separators=(",", ":"), ensure_ascii=False)
        f.write("\n")


def case_tables():
    tables = {}
    methods = {
        "lower": str.lower,
        "upper": str.upper,
        "title": str.title,
        "capitalize": str.capitalize,
        "swapcase": str.swapcase,
        "casefold": str.casefold,
    }
    for name, fn in methods.items():
        rows = []
        for cp in CODE_POINTS:
            c = chr(cp)
            m = fn(c)
            if m != c:
                rows.append([cp] + [ord(x) for x in m])
        tables[name] = rows
    return tables


def ranges(pred):
    out = []
    start = None
    prev = None
    for cp in CODE_POINTS:
        if pred(chr(cp)):
            if start is not None and cp == prev + 1:
                prev = cp
                continue
            if start is not None:
                out.append([start, prev])
            start = prev = cp
    if start is not None:
        out.append([start, prev])
    return out


def prop_tables():
    return {
        "isspace": ranges(str.isspace),
        "isalpha": ranges(str.isalpha),
        "isdigit": ranges(str.isdigit),
        "isdecimal": ranges(str.isdecimal),
        "isnumeric": ranges(str.isnumeric),
        "isalnum": ranges(str.isalnum),
        "islower": ranges(str.islower),
        "isupper": ranges(str.isupper),
        "isprintable": ranges(str.isprintable),
        "identifier_start": ranges(str.isidentifier),
        "identifier_continue": ranges(lambda c: ("a" + c).isidentifier()),
    }


def string_cases():
    rng = random.Random(20261219)
    contexts = [""]
    # Every string of up to four characters over letters, sigma forms, case-ignorable marks and
    # breaks: the final-sigma and title contexts.
    alphabet = ["a", "\u03a3", "'", "\u0308", " ", "\u0130"]
    level = [""]
    for _ in range(4):
        level = [s + c for s in level for c in alphabet]
        contexts.extend(level)
    pool = (
        list("aZ09 _-.'\t\n\r\x0b\x0c\x1c\x1d\x1e\x1f")
        + ["\x85", "\xa0", "\u1680", "\u2000", "\u200a", "\u200b", "\u2028", "\u2029", "\u202f",
           "\u205f", "\u3000", "\ufeff", "\u03a3", "\u03c3", "\u03c2", "\u0130", "\u0131", "\xdf",
           "\u1e9e", "\ufb03", "\u01c5", "\u01c4", "\u01c6", "\u0345", "\u1f80", "\u0149",
           "\U00010400", "\U00010428", "\U0001e900", "\u00ad", "\u0301", "\u13a0", "\uab70",
           "\u2160", "\u24b6", "\u0587", "\u1f88", "\u1fb3", "\u0390", "\U0001f600", "\u4e00",
           "\r\n"]
    )
    strings = ["", "\r\n", "a\r\r\nb\n", "\n\n"]
    for _ in range(600):
        n = rng.randint(1, 10)
        strings.append("".join(rng.choice(pool) for _ in range(n)))
    sigma = [[s, s.lower(), s.capitalize(), s.title(), s.swapcase()] for s in contexts]
    cases = []
    for s in strings:
        cases.append({
            "s": s,
            "lower": s.lower(),
            "upper": s.upper(),
            "capitalize": s.capitalize(),
            "title": s.title(),
            "swapcase": s.swapcase(),
            "casefold": s.casefold(),
            "strip": [s.strip(), s.lstrip(), s.rstrip()],
            "lines": s.splitlines(),
            "lines_keep": s.splitlines(True),
        })
    cuts = []
    cut_pool = ["a", "b", "\n", "\r", "##", "_", "ab", "\u03a3"]
    for _ in range(300):
        s = "".join(rng.choice(cut_pool + ["x", " ", "#"]) for _ in range(rng.randint(0, 12)))
        sep = rng.choice(cut_pool)
        cuts.append([s, sep, s.split(sep)])
    slices = []
    for _ in range(400):
        s = "".join(rng.choice(pool) for _ in range(rng.randint(0, 8)))
        start = rng.randint(-12, 12)
        stop = rng.randint(-12, 12)
        step = rng.choice([1, 1, 1, 2, 3, -1, -1, -2, -5])
        slices.append([s, start, stop, step, s[start:stop:step]])
    return {"contexts": sigma, "strings": cases, "cuts": cuts, "slices": slices}


def main():
    root = sys.argv[1]
    write(root, "text_case.json", case_tables())
    write(root, "text_props.json", prop_tables())
    write(root, "text_strings.json", string_cases())


if __name__ == "__main__":
    main()
