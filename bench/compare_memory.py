#!/usr/bin/python3
"""Resident memory of values, ours and Python 3.11's, for the same data.

Usage: bench/compare_memory.py [BUILD_DIR]   (a release build; default build/release)
Two cases: a list of 1,000,000 short texts, and a 10 MB JSON document of records read into
values. Each side reports its resident size just before building and just after (the document's
text is read before the first figure on both sides); the growth is what the values take. The
peak resident size of each whole process, from /usr/bin/time -v, is printed beside it.
"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile

N_TEXTS = 1_000_000

PYTHON_SIDE = r"""
import json, sys
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
what, arg = sys.argv[1], sys.argv[2]
if what == "texts":
    n = int(arg)
    before = rss()
    kept = ["text %d" % i for i in range(n)]
else:
    with open(arg, encoding="utf-8") as f:
        s = f.read()
    before = rss()
    kept = json.loads(s)
print(before, rss())
"""


def records(target_bytes):
    """A list of records as the system keeps them: short texts, numbers, flags, small lists."""
    rng = random.Random(3)
    out = []
    size = 2
    i = 0
    while size < target_bytes:
        r = {"id": i, "name": "user%05d" % i, "email": "u%d@example.org" % i,
             "active": i % 3 != 0, "score": round(rng.uniform(0, 100), 2),
             "tags": ["alpha", "beta", "gamma"][: 1 + i % 3],
             "status": ["open", "done", "review"][i % 3],
             "note": "A note of some length about record %d, for the memory figure." % i}
        out.append(r)
        size += len(json.dumps(r)) + 2
        i += 1
    return out


def run(cmd):
    """(resident KiB before, after, peak KiB of the process) for cmd."""
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, check=True, capture_output=True, text=True)
    before, after = map(int, r.stdout.split())
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return before, after, peak


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    ours = os.path.join(build, "bench", "value_memory_bench")
    with tempfile.TemporaryDirectory() as tmp:
        doc = os.path.join(tmp, "records.json")
        with open(doc, "w", encoding="utf-8") as f:
            json.dump(records(10 << 20), f)
        script = os.path.join(tmp, "side.py")
        with open(script, "w") as f:
            f.write(PYTHON_SIDE)
        print("%-26s %-7s %12s %12s" % ("case", "side", "growth MiB", "peak MiB"))
        for label, args in [("1,000,000 short texts", ["texts", str(N_TEXTS)]),
                            ("10 MB JSON document", ["json", doc])]:
            for side, cmd in [("ours", [ours] + args),
                              ("python", ["/usr/bin/python3", script] + args)]:
                before, after, peak = run(cmd)
                print("%-26s %-7s %12.1f %12.1f" % (label, side, (after - before) / 1024,
                                                    peak / 1024))


if __name__ == "__main__":
    main()
