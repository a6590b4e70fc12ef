#!/usr/bin/python3
"""Runs the Value core benchmark and the same operations in Python and prints the ratios.

Usage: bench/compare_value_core.py [BUILD_DIR]   (a release build; default build/release)
Both sides build the same inputs (value_core_bench.cpp and the setups below agree).
"""
import os
import sys

import gbench

SETUP_KEYS = "keys = ['key_%d' % i for i in range(1000)]; d = {k: 1 for k in keys}"
SETUP_FLOATS = "v = [i * 1.1e-3 + 1e-7 * i * i for i in range(1000)]"
SETUP_NUMBERS = "a = list(range(1000)); b = [float(i) for i in range(1000)]"

CASES = [
    ("BM_DictBuildTextKeys/1000", "d2 = {}\nfor k in keys: d2[k] = 1", SETUP_KEYS),
    ("BM_DictBuildReadyKeys/1000", "d2 = {}\nfor k in keys: d2[k] = 1", SETUP_KEYS),
    ("BM_DictFindText/1000", "for k in keys: d.get(k)", SETUP_KEYS),
    ("BM_ReprFloats", "repr(v)", SETUP_FLOATS),
    ("BM_IntSmallArithmetic", "acc = 0\nfor i in range(1, 1000): acc = (acc * 31 + i) % 1000003",
     ""),
    ("BM_EqualMixedNumbers", "a == b", SETUP_NUMBERS),
]



def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    ours = gbench.best_times(os.path.join(build, "bench", "value_core_bench"), dict(os.environ))
    print("%-28s %12s %12s %8s" % ("benchmark", "python ns", "ours ns", "ratio"))
    for name, stmt, setup in CASES:
        py = gbench.python_ns(stmt, setup)
        print("%-28s %12.0f %12.0f %7.2fx" % (name, py, ours[name], py / ours[name]))


if __name__ == "__main__":
    main()
