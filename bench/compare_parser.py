#!/usr/bin/env python3
"""The parser's scans against Python's `re` with the same patterns, on the same inputs, in one run.

Runs bench/parser_scan_bench (built by the release preset), which also writes its inputs; times
Python on each of those files; prints C++ and Python times, the speed-up, and the C++ time ratio
for every tenfold step of input size (linear scans stay near 10), warm (one input, cached) and
cold (copies read from memory).

Usage: compare_parser.py [path/to/parser_scan_bench]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools", "oracle"))
from gen_parser_re import (FENCED_BLOCK, IMAGE, LIST, extract_code, extract_output,  # noqa: E402
                           parse_format, strip_explanation)

# bench name -> (input shape, Python operation, largest input Python is given)
CASES = {
    "strip_explanation": ("fenced", strip_explanation, None),
    "fenced_block_end": ("fenced", lambda s: FENCED_BLOCK.search(s), None),
    "extract_code": ("prose_then_fence", lambda s: extract_code("python", s), None),
    "list_capture": ("list_body", lambda s: LIST.search(s), None),
    "image_link": ("image_answer", lambda s: IMAGE.search(s), None),
    "extract_output": ("sections", lambda s: extract_output("last part", s), None),
    "parse_format": ("fenced", parse_format, None),
    # Quadratic for the backtracking search: 100 KB already takes minutes.
    "strip_explanation_backticks": ("backticks", strip_explanation, 10 << 10),
    "extract_code_backticks": ("backticks", lambda s: extract_code("", s), 10 << 10),
    # Cubic: about 20 s at 1 KB.
    "list_capture_open_brackets": ("open_brackets", lambda s: LIST.search(s), 0),
}


def python_time(fn, text, budget=0.5):
    """Best time of one call, in microseconds."""
    best = float("inf")
    spent = 0.0
    runs = 0
    while runs < 3 or spent < budget:
        t0 = time.perf_counter()
        fn(text)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
        if spent > 10 * budget:
            break
    return best * 1e6


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # Like the other comparisons: a build folder (or the program itself).
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
    binary = build if os.path.isfile(build) else os.path.join(build, "bench", "parser_scan_bench")
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, ZQ_BENCH_DUMP_DIR=tmp)
        # The median of three runs: the machine is shared.
        out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.1",
                              "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True, text=True).stdout
        results = {}
        for b in json.loads(out)["benchmarks"]:
            if not b["name"].endswith("_median"):
                continue
            name, size, cold = b["name"][:-len("_median")].split("/")
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            results[(name, int(size), int(cold))] = b["real_time"] * scale
        print(f"{'operation':28} {'bytes':>9} {'C++ us':>10} {'Python us':>12} {'speed-up':>9}"
              f" {'x10 warm':>8} {'cold us':>10} {'x10 cold':>8}")
        for name, (shape, fn, limit) in CASES.items():
            sizes = sorted(s for (n, s, c) in results if n == name and c == 0)
            prev = None
            for size in sizes:
                warm, cold = results[(name, size, 0)], results[(name, size, 1)]
                with open(os.path.join(tmp, f"{shape}_{size}.txt"), encoding="utf-8",
                          newline="") as f:
                    text = f.read()
                if limit is None or size <= limit:
                    py = python_time(fn, text)
                    py_text, ratio = f"{py:12.1f}", f"{py / warm:8.0f}x"
                else:
                    py_text, ratio = f"{'skipped':>12}", f"{'':>9}"
                # Time ratio per tenfold input (the sizes step by 10, once by 10.24).
                steps = ["", ""]
                if prev:
                    grow = size / prev[0] / 10
                    steps = [f"{warm / prev[1] / grow:8.1f}", f"{cold / prev[2] / grow:8.1f}"]
                print(f"{name:28} {size:9d} {warm:10.2f} {py_text} {ratio} {steps[0]:>8}"
                      f" {cold:10.2f} {steps[1]:>8}")
                prev = (size, warm, cold)

if __name__ == "__main__":
    main()
