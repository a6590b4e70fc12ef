#!/usr/bin/env bash
# Builds the release benchmarks and compares the template engine with Python's Jinja2.
# Usage: bench/compare_jinja.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j8 --target jinja_render_bench >/dev/null
exec /usr/bin/python3 bench/compare_jinja.py "$build"
