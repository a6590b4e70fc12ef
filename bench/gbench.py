"""Shared by the bench/compare_*.py scripts: the median times of a Google Benchmark program, and
the time of the Python equivalent, both in nanoseconds."""
import json
import subprocess
import timeit


def medians(program, env):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            times[b["run_name"]] = b["real_time"] * scale
    return times


def python_ns(stmt, setup="pass"):
    """The best of five timeit repeats of `stmt` (a callable or a statement), per call."""
    timer = timeit.Timer(stmt, setup)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9
