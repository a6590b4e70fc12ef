"""Shared by the bench/compare_*.py scripts: runs a Google Benchmark program and returns the
median real time of each benchmark, in nanoseconds, by its run name."""
import json
import subprocess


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
