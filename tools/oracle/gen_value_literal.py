#!/usr/bin/python3
"""Golden files for the literal reader, from Python's own ast.literal_eval.

Writes OUTROOT/value/golden/literal_cases.json (hand-picked), literal_random.json (seeded random
literals in varied spellings) and literal_mutated.json (the random literals broken at random, plus
non-literal expressions) and literal_grammar.json (random Python expressions and token soup). One case per line:
  {"src": ..., "ok": true, "typed": ..., "repr": ..., "repr_exact": bool}
  {"src": ..., "ok": false, "error": "SyntaxError" | "ValueError" | ..., "line": n, "col": n}
"typed" encodes the value exactly (see encode()); "X<what>;" marks a value Python holds that a
UTF-8 value model cannot (complex, Ellipsis, a text with a surrogate). "line" is Python's line of
the fault (null when Python gives none), "col" its column for syntax errors.
"""
import ast
import json
import os
import random
import re
import struct
import sys
import warnings

warnings.simplefilter("ignore")


def encode(v):
    """Prefix encoding: N T F i<int>; f<ieee hex>; s<utf8 hex>; b<hex>; l|t|S|d<n>: items."""
    if v is None:
        return "N"
    if v is True:
        return "T"
    if v is False:
        return "F"
    if type(v) is int:
        return "i%d;" % v
    if type(v) is float:
        return "f%s;" % struct.pack(">d", v).hex()
    if type(v) is complex:
        return "Xcomplex;"
    if v is Ellipsis:
        return "Xellipsis;"
    if type(v) is str:
        try:
            return "s%s;" % v.encode("utf-8").hex()
        except UnicodeEncodeError:
            return "Xsurrogate;"
    if type(v) is bytes:
        return "b%s;" % v.hex()
    if type(v) is list:
        return "l%d:" % len(v) + "".join(encode(x) for x in v)
    if type(v) is tuple:
        return "t%d:" % len(v) + "".join(encode(x) for x in v)
    if type(v) is set:
        return "S%d:" % len(v) + "".join(encode(x) for x in v)
    if type(v) is dict:
        return "d%d:" % len(v) + "".join(encode(k) + encode(x) for k, x in v.items())
    raise TypeError(type(v))


def repr_exact(v):
    """Whether our repr must equal Python's: sets of two or more iterate in hash order."""
    if type(v) is set:
        return len(v) < 2 and all(repr_exact(x) for x in v)
    if type(v) in (list, tuple):
        return all(repr_exact(x) for x in v)
    if type(v) is dict:
        return all(repr_exact(k) and repr_exact(x) for k, x in v.items())
    return True


def case(src):
    try:
        v = ast.literal_eval(src)
    except SyntaxError as e:  # IndentationError too
        return {"src": src, "ok": False, "error": "SyntaxError", "msg": e.msg, "line": e.lineno,
                "col": e.offset}
    except ValueError as e:
        m = re.search(r" on line (\d+)", str(e))
        return {"src": src, "ok": False, "error": "ValueError",
                "line": int(m.group(1)) if m else None, "col": None}
    except (TypeError, RecursionError, MemoryError) as e:
        return {"src": src, "ok": False, "error": type(e).__name__, "line": None, "col": None}
    typed = encode(v)
    out = {"src": src, "ok": True, "typed": typed}
    if "X" not in typed:
        out["repr"] = repr(v)
        out["repr_exact"] = repr_exact(v)
    return out


HAND = [
    # numbers
    "0", "00", "0_0", "01", "0_7", "007", "1_000", "1__0", "1_", "0x_1f", "0XFF", "0o17", "0O_7",
    "0o8", "0b101", "0b2", "0x", "0xg", "0b", "123456789012345678901234567890", "2**63",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "0x" + "f" * 40,
    "1.5", ".5", "5.", "1e5", "1E+5", "1e-5", "1.e5", "1_0.5", "1.5_5", "1._5", "1.5e1_0",
    "1e999", "-1e999", "1e-999", "00.5", "01.5", "01e3", "0e0", "1e", "1e+", "1.__class__",
    "1.5j", "2j", "09j", "1_000j", "1+2j", "1-2j", "-1+2j", "1j+1", "1+-2j", "1j+2j", "+1.5+2j",
    "-0", "-0.0", "+5", "- 5", "+ 5", "--5", "-+5", "-(5)", "-(-5)", "(-5)", "- (5)",
    "-True", "-'a'", "-[1]", "-\n1", "(-\n1)", "1if 1 else 2", "0x1for x in y", "1and 2",
    "1abc", "1in [1]", "1or 2", "1not in x", "1is 1", "0b1and 0", "0o7else", "1else",
    "4.9406564584124654e-324", "1.7976931348623157e308", "1.7976931348623159e308",
    "0.1", "0.30000000000000004", "123456789012345678901234567890.5",
    "1" + "0" * 400 + ".0", "0." + "0" * 400 + "1",
    # constants and names
    "True", "False", "None", "true", "false", "null", "none", "NaN", "inf", "nan", "...",
    "set", "set()", "set( )", "set(\n)", "(set)()", "set(())", "set([1])", "frozenset()",
    "set()()", "set().x", "set(*())", "set(**{})", "dict()", "list()", "tuple()",
    "foo", "foo.bar", "foo()", "foo[0]", "foo(1, 2)", "print 1", "match", "case", "_", "ä",
    "ℌ", "€", "1 + €", "\u00a0", "x\u00b2", "\ufeff1", "async", "await", "await x", "class",
    "if", "1 if", "lambda: 0", "lambda x, y=1, *a, k, **kw: 0", "lambda x=1, y: 0",
    "(yield)", "(yield 1, 2)", "(yield from x)", "yield",
    # operators
    "1+2", "1-2", "'a'+'b'", "2*3", "2**3", "-2**2", "~1", "not 1", "1 < 2", "1 < 2 < 3",
    "1 == 1", "1 is not 2", "1 not in []", "1 and 2", "1 or 2", "a := 1", "(a := 1)",
    "[a := 1]", "(1 := 2)", "a = 1", "1;2", "1 2", "True False", "1 if 2 else 3",
    "x if y", "[1, 2][0]", "'abc'[0]", "'abc'[::2]", "x[1:2, ::3]", "x[]", "(1)(2)",
    "f(a=1, a=2)", "f(a, b=1, *c, **d)", "f(**a, *b)", "f(a=1, b)", "f(**a, b)",
    "f(x for x in y)", "f(x for x in y, 1)", "f(1=2)", "f(a.b=1)", "f(a:=1)", "f(*a, **b)",
    "[x for x in y]", "[x for x in y if z]", "[x for 1 in y]", "[x for x.a in y]",
    "[x for (a, b) in y]", "[x for [a, *b] in y]", "[x async for x in y]", "[x for f() in y]",
    "{x for x in y}", "{x: y for x in y}", "(x for x in y)", "[*a for a in b]",
    "{**a}", "{1: 2, **a}", "{**a, 1: 2}", "{**a: 1}", "{*a}", "[*a]", "(*a)", "(*a,)", "*a, b",
    "f'a'", "f'{x}'", "f'{'", "f'}'", "f'{}'", "f'{x!r:>{w}}'", "'a' f'b'", "rf'{x}'",
    "f'{{}}'", "b'a' f'b'", "f'{x!z}'", "f'{x=}'", "f'{x!r}'", "f'{x:{y:{z}}}'", "f'{x:{y}}'",
    "f'{a b}'", "f'{a +}'", "f'{\"a\"}'", "f'{'a'}'", "f'{x!}'", "f'{x:}'", "f'{ }'", "f'{!r}'",
    "f'{x}}'", "f'{{x}'", "f'''{\n x\n}'''", "f'{lambda x: 1}'", "f'{(lambda x: 1)}'",
    "f'{yield}'", "f'{*a}'", "f'{x:=1}'", "f'{(x:=1)}'", "f'{x!r=}'", "f'{x!=y}'", "f'{a[1)}'",
    "f'{a)}'", "f'{#}'", "f'{x\\n}'", "f'{1 if 2}'", "f'{x, y}'", "f'{x = }'", "f'{x:{{}}}'",
    "lambda *: 0", "lambda *, a: 0", "lambda *, **k: 0", "lambda *a, b: 0", "lambda a=1, /, b: 0",
    "lambda **a, b: 0", "lambda a, a: 0", "[x for x in lambda: y]", "[x for x in 1 if 2 else 3]",
    "x not x", "a is not not b", "await await x", "-await x", "await -x", "x ** -y", "[yield]",
    "f(yield)", "x.1", "x[1:2:3:4]", "x[::]", "x[:,:]", "f(,)", "f(a,,b)", "f(a b)",
    "{1: 2, **a, 3: 4}", "{**a, *b}", "{1:2:3}", "b'a' u'b'", "(x for x in y)(1)", "None.x",
    "True()", "...[0]", "'a' 'b'[0]", "exec 'x'", "(a := b := c)", "((a) := 1)", "(a.b := 1)",
    "x[a:=1]", "x[*a]", "f(*a, b=1, *c)", "f(a, *b, c)", "f(**a, b=1)", "[*a, *b]",
    # strings
    "'a'", '"a"', "'''a'''", '"""a"""', "'a\nb'", "'''a\nb'''", "'a\\\nb'", "''", '""',
    "''''''", "''''", "'''a''''", "'''a\"\"\"'''", "'it''s'", "'a' 'b'", "'a'\n'b'",
    "('a'\n'b')", "'a' \\\n 'b'", "u'x'", "U'x'", "ur'x'", "r'\\q'", "R'\\''", "r'\\'",
    "b'x'", "B'x'", "br'\\x'", "Rb'\\x'", "bR'x'", "rB'x'", "bu'x'", "ub'x'", "fb'x'",
    "b'\\x41\\101\\q\\u1234\\N{BELL}'", "b'é'", "b'\\xff\\777'", "b'\\x4'", "b'a' b'b'",
    "'a' b'b'", "b'a' 'b'", "b'a' rb'\\q'",
    "'\\a\\b\\f\\n\\r\\t\\v\\\\\\'\\\"'", "'\\0\\00\\000\\0000'", "'\\777'", "'\\8'", "'\\q'",
    "'\\x41'", "'\\x4'", "'\\xg0'", "'\\u00e9'", "'\\u00E9'", "'\\u00e'", "'\\U0001F600'",
    "'\\U00110000'", "'\\U0010FFFF'", "'\\ud800'", "'\\udfff'", "'\\ud83d\\ude00'",
    "'\\ud83d' '\\ude00'", "['\\ud800', 1]", "{'\\ud800': 1}", "'\\é'", "'é'", "'\\u20ac'",
    "'\\N{BELL}'", "'\\N{ALERT}'", "'\\N{LINE FEED}'", "'\\N{LF}'", "'\\N{NULL}'",
    "'\\N{EM}'", "'\\N{END OF MEDIUM}'", "'\\N{BYTE ORDER MARK}'", "'\\N{BOM}'", "'\\N{FVS1}'",
    "'\\N{latin small letter a}'", "'\\N{LATIN SMALL LETTER A}'", "'\\N{Latin Small Letter A}'",
    "'\\N{LATIN  SMALL LETTER A}'", "'\\N{ LATIN SMALL LETTER A}'", "'\\N{LATIN SMALL LETTER A }'",
    "'\\N{CJK UNIFIED IDEOGRAPH-4E00}'", "'\\N{cjk unified ideograph-4E00}'",
    "'\\N{CJK UNIFIED IDEOGRAPH-4e00}'", "'\\N{CJK UNIFIED IDEOGRAPH-04E00}'",
    "'\\N{CJK UNIFIED IDEOGRAPH-2A6DF}'", "'\\N{CJK UNIFIED IDEOGRAPH-31350}'",
    "'\\N{CJK UNIFIED IDEOGRAPH-FA0E}'", "'\\N{CJK COMPATIBILITY IDEOGRAPH-F900}'",
    "'\\N{cjk compatibility ideograph-f900}'", "'\\N{HANGUL SYLLABLE GA}'",
    "'\\N{hangul syllable GA}'", "'\\N{HANGUL SYLLABLE ga}'", "'\\N{HANGUL SYLLABLE GAGG}'",
    "'\\N{HANGUL SYLLABLE A}'", "'\\N{HANGUL SYLLABLE XYZ}'", "'\\N{TANGUT IDEOGRAPH-17000}'",
    "'\\N{TANGUT COMPONENT-001}'", "'\\N{KHITAN SMALL SCRIPT CHARACTER-18B00}'",
    "'\\N{NUSHU CHARACTER-1B170}'", "'\\N{TOMATO}'", "'\\N{MELTING FACE}'",
    "'\\N{SHAKING FACE}'", "'\\N{LATIN CAPITAL LETTER A WITH MACRON AND GRAVE}'",
    "'\\N{<control-000A>}'", "'\\N{}'", "'\\N{'", "'\\N'", "'\\Nx'", "'\\N{NO SUCH THING}'",
    "'\\N{SPACE}'", "'\\N{space}'", "'\\N{DIGIT ZERO}\\N{DIGIT ONE}'", "r'\\N{BELL}'",
    # containers
    "[]", "()", "{}", "[1]", "(1)", "(1,)", "[1,]", "{1}", "{1,}", "{1: 2}", "{1: 2,}", "[,]",
    "(,)", "{,}", "1,", "1, 2", "1,2,", "1,,", "(1, 2", "[1, 2)", "1)", "]", "{1: 2, 3}",
    "{1, 2: 3}", "{1:}", "{:1}", "[1 2]", "[1, 2, [3, (4, {5: {6}})]]",
    "{1: 'a', True: 'b', 1.0: 'c'}", "{1, True, 1.0}", "{True, 1}", "{0, False, 0.0, -0.0}",
    "{'a': 1, 'a': 2}", "{(1, 2): 3}", "{(1, [2])}", "{[1]: 2}", "{1: [2]}", "{[1], 2}",
    "{{}}", "{frozenset(): 1}", "{[1]: foo}", "{foo: [1]}", "{[1], foo}", "[foo, [1]]",
    "{1: 2, [3]: 4, 5: foo}", "{(1, 2), (1, 2)}", "{2**64: 1, 18446744073709551616: 2}",
    "[1, 2,\n 3]", "[1\n,2]", "(1,\n  2)", "{\n'a': 1, # c\n'b': 2\n}", "[ # c\n]",
    "[1, # c\n 2]", "[1, \\\n 2]", "(\n1\n)\n",
    # layout
    "", " ", "\t", "\n", "  1", "\t 1", " \t1", "\n1", "\n  1", "1\n", "1\n\n", "1\n  ",
    "1\n  \n", "1\n  # c", "1 # c", "# c\n1", "# c\n  1", "1\n2", "1\n  2", "\x0c1", "1\x0c",
    "\x0c  1", "  \x0c1", "1\r\n", "\r\n1", "1\r", "(1,\r2)", "'''a\r\nb'''", "'a\\\r\nb'",
    "\\\n1", "1 \\\n", "1 \\", "1 \\ 2", "1 \\\n 2", "1,\\\n  2", "1\x00", "[1,\x002]",
    "\\\n\n1", "\\\n  1", "\\\n\\\n1", "\\\n", "\\\n# c\n1", "1\n\\\n", "1, \\\n\n",
    "\x01", "1 $", "1 ?", "`1`", "1 !", "!1",
    # nesting
    "[" * 200 + "]" * 200, "[" * 201 + "]" * 201, "(" * 200 + "1" + ")" * 200,
    "(" * 150 + "{" * 51 + "1", "[1, 2" + "[" * 5000, "[1, $" + "[" * 300,
    "{1:" * 100 + "1" + "}" * 100, "-" * 100 + "1", "not " * 100 + "1",
]


def rand_text(r):
    pool = "abc xyz'\"\\\t\n\x00é€😀\u200b\u00a0\x7f"
    return "".join(r.choice(pool) for _ in range(r.randint(0, 6)))


def rand_value(r, depth):
    k = r.randint(0, 12 if depth < 3 else 6)
    if k == 0:
        return r.choice([None, True, False])
    if k in (1, 2):
        return r.choice([0, 1, -1, 7, 255, 2**31, 2**63 - 1, 2**63, -2**63, 2**64 + 1, 10**30,
                         r.randint(-10**6, 10**6)])
    if k == 3:
        return r.choice([0.0, -0.0, 0.5, 1.5, -2.25, 1e16, 1e-5, 1.7976931348623157e308,
                         5e-324, float("inf"), r.uniform(-1e6, 1e6), r.random()])
    if k in (4, 5):
        return rand_text(r)
    if k == 6:
        return bytes(r.randrange(256) for _ in range(r.randint(0, 5)))
    n = r.randint(0, 4)
    if k in (7, 8):
        return [rand_value(r, depth + 1) for _ in range(n)]
    if k in (9, 10):
        return tuple(rand_value(r, depth + 1) for _ in range(n))
    if k == 11:
        return {rand_key(r): rand_value(r, depth + 1) for _ in range(n)}
    return {rand_key(r) for _ in range(n)}


def rand_key(r):
    return r.choice([None, True, False, 0, 1, 1.0, -1, 2**64, "a", "b", "", b"x", (1, "a"), ()])


def spell_int(r, v):
    s = "-" if v < 0 else r.choice(["", "", "", "+"])
    a = abs(v)
    form = r.randint(0, 5)
    if form == 1:
        body = r.choice(["0x", "0X"]) + format(a, r.choice(["x", "X"]))
    elif form == 2:
        body = r.choice(["0o", "0O"]) + format(a, "o")
    elif form == 3:
        body = r.choice(["0b", "0B"]) + format(a, "b")
    elif form == 4 and a >= 1000:
        body = format(a, "_")
    else:
        body = str(a)
    return s + (" " if s and r.random() < 0.2 else "") + body


def spell_float(r, v):
    if v != v or v in (float("inf"), float("-inf")):
        return ("-" if v < 0 else "") + "1e999"
    s = repr(v)
    if r.random() < 0.3:
        s = "%.17e" % v
    if s.startswith("0.") and r.random() < 0.5:
        s = s[1:]
    if r.random() < 0.2 and "e" not in s and "." in s:
        head, tail = s.split(".")
        sign, digits = ("-", head[1:]) if head.startswith("-") else ("", head)
        if len(digits) > 1:
            s = sign + digits[0] + "_" + digits[1:] + "." + tail
    return s


def spell_text(r, v, as_bytes):
    prefix = r.choice(["", "", "u", "U"]) if not as_bytes else r.choice(["b", "B"])
    quote = r.choice(["'", '"', "'''", '"""'])
    out = []
    for ch in (v.decode("latin-1") if as_bytes else v):
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == quote[0]:
            out.append("\\" + ch)
        elif ch == "\n" and len(quote) == 3 and r.random() < 0.5:
            out.append("\n")
        elif o < 0x20 or o == 0x7f or (as_bytes and o >= 0x80):
            out.append(r.choice(["\\x%02x" % o, "\\%o" % o, "\\x%02X" % o]))
        elif o >= 0x80 and not as_bytes and r.random() < 0.5:
            out.append(r.choice(["\\u%04x" % o if o < 0x10000 else "\\U%08x" % o,
                                 "\\U%08X" % o]))
        else:
            out.append(ch)
    body = "".join(out)
    lit = prefix + quote + body + quote
    if r.random() < 0.15 and v:
        cut = r.randint(0, len(v))
        left, right = v[:cut], v[cut:]
        lit = spell_text(r, left, as_bytes) + r.choice([" ", "", "  "]) + spell_text(r, right, as_bytes)
    return lit


def spell(r, v, top=False):
    sp = lambda: r.choice(["", "", " ", "  ", "\n ", " # c\n", "\t"])  # inside brackets only
    if v is None or v is True or v is False:
        return repr(v)
    if type(v) is int:
        return spell_int(r, v)
    if type(v) is float:
        return spell_float(r, v)
    if type(v) is str:
        return spell_text(r, v, False)
    if type(v) is bytes:
        return spell_text(r, v, True)

    def items(xs):
        parts = [sp() + spell(r, x) + sp() for x in xs]
        s = ",".join(parts)
        if xs and r.random() < 0.3:
            s += "," + sp()
        return s

    if type(v) is list:
        return "[" + items(v) + "]"
    if type(v) is tuple:
        if len(v) == 1:
            return "(" + sp() + spell(r, v[0]) + sp() + "," + sp() + ")"
        if top and v and r.random() < 0.3:
            return ", ".join(spell(r, x) for x in v)
        return "(" + items(v) + ")"
    if type(v) is set:
        if not v:
            return r.choice(["set()", "set( )"])
        return "{" + items(list(v)) + "}"
    if type(v) is dict:
        parts = [sp() + spell(r, k) + sp() + ":" + sp() + spell(r, x) + sp() for k, x in v.items()]
        return "{" + ",".join(parts) + ("," if parts and r.random() < 0.3 else "") + "}"
    raise TypeError(type(v))


NOISE = ["foo", "x", "1", "+", "-", "*", ",", ":", "(", ")", "[", "]", "{", "}", "'", '"',
         "\\", "\n", " ", "#", ".", "..", "j", "e", "_", "0", "not", "if", "for", "lambda", "=",
         ":=", "**", "true", "None", "set()", "f'", "b'", "\\N{", "é", "\t", "`", "$", ";"]

NONLITERAL = [
    "{a}", "{a}({b})", "{a}.real", "{a}[{b}]", "{a} + {b}", "{a} - {b}", "{a} * {b}",
    "{a} if {b} else {a}", "[{a} for x in {b}]", "{{{a}: {b} for x in y}}", "lambda: {a}",
    "not {a}", "-{a}", "+{a}", "~{a}", "{a} < {b}", "{a} and {b}", "({a}, *{b})", "[{a}, *{b}]",
    "{{**{a}}}", "f'{{{a}}}'", "(x := {a})", "{a}, {b}", "({a}) + 1j", "({a})", "[{a}, foo]",
    "{{{a}: [1]}}", "{{[1]: {a}}}", "{{{a}, [1]}}", "{{[{a}], 1}}",
]


def rand_expr(r, depth=0):
    """A random Python expression (mostly valid syntax, rarely a literal)."""
    atoms = ["x", "y", "f", "1", "2.5", "'s'", "b'b'", "None", "True", "[]", "()", "{}", "...",
             "1j", "set()", "f'{x}'", "_", "match"]
    if depth > 3 or r.random() < 0.3:
        return r.choice(atoms)
    e = lambda: rand_expr(r, depth + 1)
    forms = [
        lambda: "%s %s %s" % (e(), r.choice(["+", "-", "*", "/", "//", "%", "**", "@", "<<", ">>",
                                             "&", "|", "^", "and", "or", "<", "<=", "==", "!=",
                                             "in", "not in", "is", "is not"]), e()),
        lambda: "%s%s" % (r.choice(["-", "+", "~", "not ", "await "]), e()),
        lambda: "%s if %s else %s" % (e(), e(), e()),
        lambda: "lambda %s: %s" % (r.choice(["", "a", "a, b=1", "*a, **k", "a, /, b", "*, a"]), e()),
        lambda: "%s(%s)" % (r.choice(["f", "set", "g.h"]),
                            r.choice(["", e(), "%s, %s" % (e(), e()), "a=%s" % e(), "*%s" % e(),
                                      "**%s" % e(), "%s for v in %s" % (e(), e())])),
        lambda: "%s[%s]" % (r.choice(["x", "(1, 2)", "'abc'"]),
                            r.choice([e(), "1:2", "::%s" % e(), "%s, %s" % (e(), e()), "*a"])),
        lambda: "%s.%s" % (r.choice(["x", "(1)", "'s'", "1 "]), r.choice(["a", "real", "b.c"])),
        lambda: "[%s for %s in %s%s]" % (e(), r.choice(["v", "a, b", "(a, b)", "[a, *b]", "a.b"]),
                                         e(), r.choice(["", " if %s" % e()])),
        lambda: "{%s: %s for v in %s}" % (e(), e(), e()),
        lambda: "(%s for v in %s)" % (e(), e()),
        lambda: "(v := %s)" % e(),
        lambda: "[%s, *%s]" % (e(), e()),
        lambda: "{**%s, 1: %s}" % (e(), e()),
        lambda: "(yield %s)" % e(),
        lambda: "[%s, %s]" % (e(), e()),
        lambda: "(%s, %s)" % (e(), e()),
        lambda: "{%s: %s}" % (e(), e()),
        lambda: "{%s, %s}" % (e(), e()),
        lambda: "%s, %s" % (e(), e()) if depth == 0 else "(%s)" % e(),
    ]
    return r.choice(forms)()


TOKENS = ["x", "1", "2.5", "'s'", "(", ")", "[", "]", "{", "}", ",", ":", ".", "+", "-", "*",
          "**", "=", ":=", "lambda", "if", "else", "for", "in", "not", "is", "and", "yield",
          "await", "None", "True", "...", ";", "@", "->", "!", "f'{'", "\\\n", "\n", "#c\n"]


def main():
    out_dir = os.path.join(sys.argv[1], "value", "golden")
    os.makedirs(out_dir, exist_ok=True)
    r = random.Random(20261219)

    def write(name, srcs):
        with open(os.path.join(out_dir, name), "w", encoding="ascii") as f:
            f.write("[\n")
            f.write(",\n".join(json.dumps(case(s), ensure_ascii=True) for s in srcs))
            f.write("\n]\n")

    write("literal_cases.json", HAND)

    spelled = []
    for _ in range(2500):
        v = rand_value(r, 0)
        s = spell(r, v, top=True)
        if r.random() < 0.1:
            s = r.choice([" ", "\t", "  "]) + s
        if r.random() < 0.1:
            s = s + r.choice(["\n", " # end", "\n\n", "  "])
        spelled.append(s)
    write("literal_random.json", spelled)

    broken = []
    for s in spelled[:1500]:
        t = s
        for _ in range(r.randint(1, 2)):
            i = r.randint(0, len(t))
            m = r.randint(0, 3)
            if m == 0 and t:
                t = t[:i] + t[i + 1:]
            elif m == 1:
                t = t[:i] + r.choice(NOISE) + t[i:]
            elif m == 2 and t:
                t = t[:i] + r.choice(NOISE) + t[i + 1:]
            else:
                t = t[:i]
        broken.append(t)
    small = [spell(r, rand_value(r, 2)) for _ in range(400)]
    for i in range(700):
        form = r.choice(NONLITERAL)
        broken.append(form.format(a=r.choice(small), b=r.choice(small)))
    write("literal_mutated.json", broken)

    grammar = [rand_expr(r) for _ in range(1500)]
    grammar += [" ".join(r.choice(TOKENS) for _ in range(r.randint(1, 6))) for _ in range(1000)]
    write("literal_grammar.json", grammar)


if __name__ == "__main__":
    main()
