#!/usr/bin/python3
"""Instructions per operation, ours and Python 3.11's, counted by callgrind.

Wall-clock ratios wander on a shared machine; instruction counts do not. For each case the
benchmark program runs under callgrind with one iteration per run and three runs; the counter
is zeroed where the timed loop starts and read where it ends, and the last (warm) run is kept.
Python runs the same statement through timeit, as the compare_*.py scripts time it, n and 2n
times in one process each; the difference, over n, is its count per operation (start-up and
setup cancel out).

Usage: bench/instructions.py [BUILD_DIR] [NAME_REGEX]   (a release build; default build/release)
Prints, per case: our instructions per operation, Python's, and their ratio.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_jinja  # noqa: E402
import compare_json  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, "..", "tools", "oracle")

KEYS = "keys = ['key_%d' % i for i in range(1000)]; d = {k: 1 for k in keys}"
JSON = "import json; text = open(os.path.join(DIR, '{0}.json')).read()"
JINJA = ("import jinja2, json; spec = json.load(open(os.path.join(DIR, '{0}.json')));"
         "env = jinja2.Environment(loader=jinja2.FileSystemLoader(DIR),"
         " trim_blocks=spec['trim_blocks']);"
         "tmpl = env.from_string(open(os.path.join(DIR, '{0}.tmpl')).read()); data = spec['vars']")
SECTIONS = ("sys.path.insert(0, ORACLE); from gen_parser_re import extract_output;"
            "text = open(os.path.join(DIR, 'sections_{0}.txt'), newline='').read()")

# (label, program, benchmark, operations per iteration, Python setup, Python statement, Python n)
CASES = [
    ("dict build, 1000 text keys (per key)", "value_core_bench", "BM_DictBuildTextKeys/1000",
     1000, KEYS, "d2 = {}\nfor k in keys: d2[k] = 1", 20),
    ("dict build, ready keys (per key)", "value_core_bench", "BM_DictBuildReadyKeys/1000", 1000,
     KEYS, "d2 = {}\nfor k in keys: d2[k] = 1", 20),
    ("dict find, text keys (per key)", "value_core_bench", "BM_DictFindText/1000", 1000, KEYS,
     "for k in keys: d.get(k)", 20),
    ("JSON read, 1000 short texts", "value_json_bench", "read/texts", 1, JSON.format("texts"),
     "json.loads(text)", 20),
    ("JSON read, nested 50 deep", "value_json_bench", "read/nested", 1, JSON.format("nested"),
     "json.loads(text)", 20),
    ("render tiny", "jinja_render_bench", "render/tiny", 1, JINJA.format("tiny"),
     "tmpl.render(**data)", 50),
    ("render prompt, 50 items", "jinja_render_bench", "render/prompt50", 1,
     JINJA.format("prompt50"), "tmpl.render(**data)", 10),
    ("render prompt, 500 items", "jinja_render_bench", "render/prompt500", 1,
     JINJA.format("prompt500"), "tmpl.render(**data)", 4),
    ("render page 6 KB", "jinja_render_bench", "render/page6k", 1, JINJA.format("page6k"),
     "tmpl.render(**data)", 10),
] + [
    ("extract_output %s" % label, "parser_scan_bench", "extract_output/%d/0" % size, 1,
     SECTIONS.format(size), "extract_output('last part', text)", n)
    for label, size, n in [("1 KB", 1 << 10, 50), ("100 KB", 100 << 10, 4),
                           ("10 MB", 10 << 20, 1)]
]


def callgrind(cmd, env, tmp):
    """The instruction totals of callgrind's dumps for cmd, in order."""
    for f in glob.glob(os.path.join(tmp, "cg.*")):
        os.remove(f)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" +
                    os.path.join(tmp, "cg.out")] + cmd, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    totals = []
    files = glob.glob(os.path.join(tmp, "cg.out*"))
    files.sort(key=lambda f: int(f.rsplit(".", 1)[1]) if f[-1].isdigit() else 0)
    for f in files:
        with open(f) as fh:
            for line in fh:
                if line.startswith("totals:") or line.startswith("summary:"):
                    totals.append(int(line.split()[1]))
                    break
    return totals


def ours(program, bench, env, tmp):
    dumps = callgrind(["--zero-before=benchmark::State::StartKeepRunning()",
                       "--dump-before=benchmark::State::FinishKeepRunning()", program,
                       "--benchmark_filter=^%s$" % re.escape(bench), "--benchmark_min_time=0",
                       "--benchmark_repetitions=3"], env, tmp)
    # The first file is the rest of the process; then one dump per run of one iteration.
    return dumps[-1]


def python(setup, stmt, n, env, tmp):
    # The statement runs as compare_*.py time it: timeit's loop, setup in the same function.
    script = ("import os, sys, timeit\nDIR = os.environ.get('ZQ_DIR', '')\nORACLE = %r\n"
              "timeit.Timer(%r, %r, globals=globals()).timeit(int(sys.argv[1]))\n" %
              (ORACLE, stmt, setup))
    path = os.path.join(tmp, "op.py")
    with open(path, "w") as f:
        f.write(script)
    once = callgrind(["/usr/bin/python3", path, str(n)], env, tmp)[0]
    twice = callgrind(["/usr/bin/python3", path, str(2 * n)], env, tmp)[0]
    return (twice - once) / n


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    wanted = re.compile(sys.argv[2] if len(sys.argv) > 2 else "")
    with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as tmp:
        compare_jinja.write_inputs(data)
        for name, obj in compare_json.inputs().items():
            with open(os.path.join(data, name + ".json"), "w", encoding="utf-8") as f:
                f.write(json.dumps(obj))
        subprocess.run([os.path.join(build, "bench", "parser_scan_bench"),
                        "--benchmark_filter=^$"], env=dict(os.environ, ZQ_BENCH_DUMP_DIR=data),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, ZQ_BENCH_JSON_DIR=data, ZQ_BENCH_JINJA_DIR=data, ZQ_DIR=data,
                   PYTHONHASHSEED="0")
        print("%-40s %14s %14s %8s" % ("operation", "ours instr", "python instr", "ratio"))
        for label, program, bench, per, setup, stmt, n in CASES:
            if not wanted.search(label + " " + bench):
                continue
            mine = ours(os.path.join(build, "bench", program), bench, env, tmp) / per
            py = python(setup, stmt, n, env, tmp) / per
            print("%-40s %14.0f %14.0f %7.2fx" % (label, mine, py, py / mine), flush=True)


if __name__ == "__main__":
    main()
