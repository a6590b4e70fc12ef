#!/usr/bin/env bash
# The demo: installs what is missing, builds the example host (optimised, nothing else) and runs
# the shipped example mission end to end, then says where its transcript and database are.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZQ_JOBS:-$(nproc)}
out=${ZQ_DEMO_OUT:-build/demo}

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target zelq-mission
echo
build/release/examples/zelq-mission run examples/wordfreq --out "$out"
echo
echo "$out/transcript.md draws the steps as a Mermaid flowchart (any Markdown viewer that knows"
echo "Mermaid shows it), then every turn of every dialog; sqlite3 $out/records.sqlite opens the records."
