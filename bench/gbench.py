"""Shared by the bench/compare_*.py scripts: the times of a Google Benchmark program and of the
Python equivalent, both in nanoseconds and both the best of five runs, so that the two sides
are taken alike (on a shared machine the other programs only ever add time)."""
import json
import subprocess
import timeit


def best_times(program, env):
    """The best of five repetitions of each benchmark of program, per iteration."""
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=5"],
                         env=env, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            t = b["real_time"] * scale
            times[b["run_name"]] = min(times.get(b["run_name"], t), t)
    return times


def python_ns(stmt, setup="pass"):
    """The best of five timeit repeats of `stmt` (a callable or a statement), per call."""
    timer = timeit.Timer(stmt, setup)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9
