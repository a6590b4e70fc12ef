#!/usr/bin/python3
"""Runs the literal reader benchmark and Python's ast.literal_eval on the same inputs; prints ratios.

Usage: bench/compare_literal.py [BUILD_DIR]   (a release build; default build/release)
The inputs (a list of 1,000 floats, a dict of 1,000 short texts, a structure nested 50 deep, a
1 MB text literal) are written as literal text to a scratch folder that both sides read.
"""
import ast
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gbench  # noqa: E402


def inputs():
    rng = random.Random(7)
    nested = "leaf"
    for i in reversed(range(50)):
        nested = {"level": i, "tags": ("n%d" % i, i * 0.5), "child": nested}
    body = ""
    while len(body.encode()) < 1 << 20:
        body += "lorem ipsum dolor sit amet, caf\u00e9 au lait\n" * 1000
    return {
        "floats": [rng.uniform(-1e6, 1e6) for _ in range(1000)],
        "texts": {"key%d" % i: "text %d" % rng.randrange(100000) for i in range(1000)},
        "nested": nested,
        "text1mb": body,
    }



def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "value_literal_bench")
    with tempfile.TemporaryDirectory() as tmp:
        texts = {}
        for name, obj in inputs().items():
            texts[name] = repr(obj)
            with open(os.path.join(tmp, name + ".py"), "w", encoding="utf-8") as f:
                f.write(texts[name])
        env = dict(os.environ, ZQ_BENCH_LITERAL_DIR=tmp)
        ours = {name.split("/", 1)[1]: ns for name, ns in gbench.best_times(program, env).items()}
        print("%-8s %10s %14s %12s %8s" % ("input", "bytes", "python ns", "ours ns", "ratio"))
        worst = None
        for name, text in texts.items():
            py = gbench.python_ns(lambda: ast.literal_eval(text))
            ratio = py / ours[name]
            worst = ratio if worst is None else min(worst, ratio)
            print("%-8s %10d %14.0f %12.0f %7.1fx" % (name, len(text.encode()), py, ours[name], ratio))
        print("lowest ratio: %.1fx (goal: 20x)" % worst)


if __name__ == "__main__":
    main()
