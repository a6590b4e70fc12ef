#!/usr/bin/python3
"""Runs the JSON benchmark and Python's json on the same inputs and prints the ratios.

Usage: bench/compare_json.py [BUILD_DIR]   (a release build; default build/release)
The inputs (a list of 1,000 floats, a dict of 1,000 short texts, a structure nested 50 deep)
are written to a scratch folder that both sides read.
"""
import json
import os
import random
import sys
import tempfile

import gbench


def inputs():
    rng = random.Random(1)
    floats = [rng.uniform(-1e6, 1e6) for _ in range(1000)]
    texts = {"key%d" % i: "text %d" % rng.randrange(100000) for i in range(1000)}
    nested = "leaf"
    for i in reversed(range(50)):
        nested = {"level": i, "name": "node %d" % i,
                  "child": [nested, 1.5] if i % 2 else nested}
    return {"floats": floats, "texts": texts, "nested": nested}



def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    program = os.path.join(build, "bench", "value_json_bench")
    with tempfile.TemporaryDirectory() as tmp:
        texts = {}
        for name, obj in inputs().items():
            texts[name] = json.dumps(obj)
            with open(os.path.join(tmp, name + ".json"), "w", encoding="utf-8") as f:
                f.write(texts[name])
        env = dict(os.environ, ZQ_BENCH_JSON_DIR=tmp)
        ours = gbench.best_times(program, env)
        print("%-8s %-7s %12s %12s %8s" % ("op", "input", "python ns", "ours ns", "ratio"))
        worst = None
        for op in ("read", "write"):
            for name, text in texts.items():
                obj = json.loads(text)
                if op == "read":
                    py = gbench.python_ns(lambda: json.loads(text))
                else:
                    py = gbench.python_ns(lambda: json.dumps(obj))
                mine = ours["%s/%s" % (op, name)]
                ratio = py / mine
                worst = ratio if worst is None else min(worst, ratio)
                print("%-8s %-7s %12.0f %12.0f %7.2fx" % (op, name, py, mine, ratio))
        print("lowest ratio: %.2fx (goal: 3x)" % worst)


if __name__ == "__main__":
    main()
