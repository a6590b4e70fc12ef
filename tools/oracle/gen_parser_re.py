#!/usr/bin/env python3
"""Golden files of the output parser, from Python's own `re`, `ast.literal_eval` and str methods.

The answer patterns are run exactly as written; the operations around them are short
transcriptions. A corpus of hand-picked answers plus seeded random ones (fences, headings, white
space of every kind, carriage returns, brackets, assignments, image links) goes through each.

Usage: gen_parser_re.py OUTROOT  -> OUTROOT/zelq_quelmor/parser/golden/*.json
"""
import ast
import json
import os
import random
import re
import sys

FENCED_BLOCK = re.compile(r"```.*?\s+(.*?)```", re.DOTALL)
LIST = re.compile(r"\s*(.*=.*)?(\[.*\])", re.DOTALL)
IMAGE = re.compile(r"!\[Image\]\((.*?)\)")

CODE_TYPES = ["", "python", "json", "py", " python", "Python", "c++", "f(x)", "text", "é"]
TITLES = ["", "code", "PLAN", "summary", "intro", "data", " code", "code ", "#", "i̇", "İ",
          "STRASSE", "straße", "x"]

# Every white-space character of the conventions, and a few that are not white space.
SPACES = ["\t", "\n", "\x0b", "\x0c", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ", "\x85", "\xa0",
          "\u1680", "\u2000", "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
          "\u3000"]
NOT_SPACES = ["\u200b", "\u180e", "\ufeff", "\x00", "\u00ad"]


def strip_explanation(text):
    if not text.startswith("```"):
        return text
    m = FENCED_BLOCK.search(text)
    return m.group(0) if m else None


def extract_code(code_type, text):
    m = re.search(r"```" + re.escape(code_type) + r".*?\s+(.*?)```", text, re.DOTALL)
    return m.group(1) if m else None


def extract_output(title, full_text):
    for piece in full_text.split("##"):
        lines = piece.strip().split("\n")
        if title.lower() in lines[0].strip().lower():
            return "\n".join(lines[1:]).strip()
    return None


def parse_format(value):
    if not value:
        return ["text", "str"]
    lines = [line.strip() for line in value.split("\n")]
    if lines[0].startswith("```") and len(lines) >= 2 and "```" in lines[1:]:
        tag = lines[0][3:]
        if tag == "":
            return ["code", "str"]
        if tag != "python":
            return [tag, "str"]
        if lines[1].startswith("["):
            return ["python_encode", "list"]
        if lines[1].startswith('"'):
            return ["python_encode", "str"]
        if lines[1].startswith("{"):
            return ["python_encode", "dict"]
        return ["python", "str"]
    if lines[0].startswith("![Image]"):
        return ["image", "url"]
    return ["text", "str"]


def list_capture(text):
    m = LIST.search(text)
    return [m.start(2), m.end(2)] if m else None


def extract_list(text):
    """The outer brackets first; where the reader rejects them, the pattern's capture."""
    m = LIST.search(text)
    if not m:
        return text.split("\n")
    first, last = text.find("["), text.rfind("]")
    if first != m.start(2):
        try:
            return ast.literal_eval(text[first:last + 1])
        except Exception:  # noqa: BLE001 - the pattern's capture is the second try
            pass
    return ast.literal_eval(m.group(2))


def outcome(fn, *args):
    try:
        v = fn(*args)
    except Exception as e:  # noqa: BLE001 - the error class is the expectation
        # The class and the classes it derives from below Exception: IndentationError is
        # also a SyntaxError.
        bases = [c.__name__ for c in type(e).__mro__[:type(e).__mro__.index(Exception)]]
        return {"error": type(e).__name__, "error_kinds": bases}
    return {"type": type(v).__name__, "repr": repr(v)}


def utf8_span(text, span):
    """Character offsets to UTF-8 byte offsets."""
    if span is None:
        return None
    return [len(text[:i].encode()) for i in span]


HAND_ANSWERS = [
    "",
    "0",
    "   \t\n ",
    "Intro P1\n## Plan\nP2\n### Code\n```python\nC\n```\nP3\n## Summary\nP4",
    "## Plan\nP2",
    "##\n\n  Code list\nbody\n",
    "```python\nprint(1)\n```\nexplanation ```x```",
    "```python print(1) ```",
    "``````",
    "```\n```",
    "```python\nno close",
    "```python\n[1, 2]\n```",
    "```python\r\n[1, 2]\r\n```\r\n",
    "   ```python\n   [1]\n   ```",
    "``` python\nx\n```",
    "```Python\nx\n```",
    "````\nx\n```",
    "```\nx\n````\n``` tail",
    "```python\n\n[1]\n```",
    "```python\n```",
    "```python\n\"text\"\n```",
    "```python\n{'a': 1}\n```",
    "text\n```python\nx\n```",
    "\n```python\nx\n```",
    "```python\nx\n```\nprose",
    "![Image](http://h/a.png)",
    "  ![Image](http://h/a.png) tail",
    "![image](http://h/a.png)",
    "![Image] (http://h/a.png)",
    "![Image](http://h/\na.png)",
    "x ![Image](a\n![Image](b) ![Image](c)",
    "![Image](http://h/a(1).png)",
    "![Image](a\rb)",
    "![Image](a\u2028b)",
    "```json\n{\"a\": 1}\n```\n```python\nx = 1\n```",
    "```c++\nint x;\n```",
    "```f(x) y\nz```",
    "```pythonic\n  indented\n```",
    "```python\u00a0x```",
    "```python\u200bx y```",
    "```\u3000body```",
    "```\x1cbody```",
    "```\x85body```",
    "```python\n\u2028\u2029 body\n```",
    "no fence at all",
    "a = [1, 2]",
    "x = [[1, 2], [3, 4]]",
    "names = ['a=[b]', 'c']",
    "[1], [2]",
    "x = [1], [2]",
    "a.txt\nb.txt\n",
    "[1] = [2]",
    "]x[",
    "[",
    "]",
    "=[1]",
    "\u3000 [1]",
    "## ## ##",
    "####",
    "#####x",
    "## İstanbul\nbody",
    "## STRASSE\nbody",
    "## Code\r\nline1\r\nline2\r\n",
    "## Code \nbody",
    "## Data base\n  kept  \n\n",
]

FRAGMENTS = [
    "```", "```python", "```json", "``` python", "````", "```py", "```c++", "```f(x)", "```é",
    "##", "### ", "## Code", "## Plan", "# summary", "## Data", "\n", "\r\n", "\r", " ", "\t",
    "[", "]", "=", "x = ", "[1, 2]", "'a=[b]'", "(", ")", "![Image](", "![image](",
    "http://h/x.png", "prose", "code()", "é", "İ", "ß", '"', '"""', "{", "}", "'", ",", "#",
    "`", "``",
] + SPACES + NOT_SPACES

LITERAL_FRAGMENTS = [
    "[", "]", "1", "'a'", '"b"', ", ", " ", "\n", " = ", "x", "(", ")", "{", "}", ": ", "True",
    "true", "None", "null", "'=['", "#", "1.5", "-2", "b'x'", "'\\n'", "[1, 2]", "[[3], [4]]",
    "'''t'''", "\t", "\r\n",
]

HAND_LITERALS = [
    "[1, 2, 3]",
    "x = [[1, 2], [3, 4]]",
    "names = ['a=[b]', 'c']",
    "x = ['[1]#']",
    "a.txt\nb.txt\n",
    "[1], [2]",
    "x = [1], [2]",
    "[true]",
    "[1, 'a', {'k': (1, 2)}, None, True, 1.5e300, -0.0, b'xy']",
    "files = [\n  'a.py',\n  'b.py',\n]\n",
    "[1, 2]\n",
    "no list here",
    "[1, 2",
    "x = [1] + [2]",
    "[[1, 2], [3, 4]]",
    "{'a': [1, 2], 'b': {'c': None}}",
    "\"a quoted text\"",
    "'single'",
    "(1,)",
    "{1: 'a', 2: 'b'}",
    "[1e999, -1e999]",
    "[{}]",
    "[set()]",
    "x = [\n  [1],\n  [2]\n]",
]


LINES = ["```", "```python", "```json", "``` python", "````", "```Python", "[1, 2]", '"x"', "{'a': 1}",
         "code()", "", "![Image](http://h/i.png)", "  ```  ", "```\r", "\u3000```", "## Code",
         "prose", "\t[", "x = [1]"]
LINE_ENDS = ["\n", "\r\n", "\n\n", " \n"]


def random_lines(rng):
    """Answers built line by line, so that fences open and close in the first lines."""
    n = rng.randint(1, 8)
    return "".join(rng.choice(SPACES[:1] + [""] * 4) + rng.choice(LINES) + rng.choice(LINE_ENDS)
                   for _ in range(n))[:-1]


def random_text(rng, fragments, n):
    return "".join(rng.choice(fragments) for _ in range(rng.randint(1, n)))


def scans(rng):
    texts = list(HAND_ANSWERS) + [random_text(rng, FRAGMENTS, 30) for _ in range(500)]
    texts += [random_lines(rng) for _ in range(300)]
    cases = []
    for t in texts:
        cases.append({
            "text": t,
            "strip_explanation": strip_explanation(t),
            "extract_code": [extract_code(c, t) for c in CODE_TYPES],
            "list_capture": utf8_span(t, list_capture(t)),
            "image_link": (IMAGE.search(t).group(1) if IMAGE.search(t) else None),
            "parse_format": parse_format(t),
            "extract_output": [extract_output(title, t) for title in TITLES],
        })
    return {"code_types": CODE_TYPES, "titles": TITLES, "cases": cases}


def literals(rng):
    texts = list(HAND_LITERALS)
    while len(texts) < 500:
        t = random_text(rng, LITERAL_FRAGMENTS, 12)
        if not t[0].isspace():
            texts.append(t)
    cases = []
    for t in texts:
        cases.append({
            "text": t,
            "extract_list": outcome(extract_list, t),
            "literal_eval": outcome(ast.literal_eval, t),
        })
    return {"cases": cases}


def triple_quoted_body(s):
    """The ("python_encode", "str") rendering's escapes (see the C++ renderer)."""
    out = []
    quotes = ticks = 0
    for i, c in enumerate(s):
        q = t = 0
        if c == "\\":
            out.append("\\\\")
        elif c == "\r":
            out.append("\\r")
        elif c == "\0":
            out.append("\\x00")
        elif c == '"':
            if quotes == 2 or i + 1 == len(s):
                out.append('\\"')
            else:
                out.append(c)
                q = quotes + 1
        elif c == "`":
            if ticks == 2:
                out.append("\\x60")
            else:
                out.append(c)
                t = ticks + 1
        else:
            out.append(c)
        quotes, ticks = q, t
    return "".join(out)


def python_json(v):
    """json.dumps(v, indent=2) in literal syntax (see the C++ renderer)."""
    def token(m):
        tok = m.group(0)
        if tok[0] != '"':
            return {"true": "True", "false": "False", "null": "None",
                    "-Infinity": "-1e999", "Infinity": "1e999"}[tok]
        def pair(p):
            hi, lo = int(p.group(1), 16), int(p.group(2), 16)
            return "\\U%08x" % (0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00))
        tok = re.sub(r"\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})", pair, tok)
        return re.sub(r"``(`)", "``\\\\u0060", tok)
    text = json.dumps(v, indent=2)
    return re.sub(r'"(?:[^"\\]|\\.)*"|true|false|null|-Infinity|Infinity', token, text)


def renderings(rng):
    texts = ["", "plain", "line\n", "say \"hi\" now", '"', '""', '"""', '""""', 'end"',
             '"start', "a\\nb", "back\\", "```inside```", "``", "````", "cr\r\nlf", "nul\0x",
             "\u00e9\U0001f600", "  lead", "x = [1]", "'''", "\\\"\"\""]
    alphabet = ['"', "\\", "`", "'", "\n", "\r", "a", " ", "é", "\0", "#"]
    texts += [random_text(rng, alphabet, 16) for _ in range(300)]
    str_cases = []
    for t in texts:
        body = '"""' + triple_quoted_body(t) + '"""'
        answer = "```python\n" + body + "\n```"
        assert "```" not in body and extract_code("python", answer) == body + "\n", repr(t)
        assert ast.literal_eval(extract_code("python", answer)) == t, repr(t)
        str_cases.append({"value": t, "answer": answer})
    values = [[], {}, [1, 2.5, "é"], {"b": True, "a": None}, [False, [None, {"k": [True]}]],
              [float("inf"), float("-inf")], ["\U0001f600", "```x```", "a\u2028b"],
              {"true": 1, "1.5": [], "": ""}, [1e16, -0.0, 123456789012345678901234567890],
              ["x=[y]", "[1]", "```"], [["a"], ["b"]], ["=``\n[0,#\n```", 1],
              ["a = [", ["#", "]"]]]
    json_cases = []
    for v in values:
        answer = "```python\n" + python_json(v) + "\n```"
        body = extract_code("python", answer)
        assert (extract_list(body) if isinstance(v, list) else ast.literal_eval(body)) == v, v
        json_cases.append({"value": v, "answer": answer})
    return {"python_encode_str": str_cases, "python_json": json_cases}


def main():
    out = os.path.join(sys.argv[1], "zelq_quelmor", "parser", "golden")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261219)
    for name, data in [("scans", scans(rng)), ("literals", literals(rng)),
                       ("renderings", renderings(rng))]:
        with open(os.path.join(out, name + ".json"), "w", encoding="ascii") as f:
            json.dump(data, f, indent=1, ensure_ascii=True)
            f.write("\n")


if __name__ == "__main__":
    main()
