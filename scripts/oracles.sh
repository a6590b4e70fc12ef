#!/usr/bin/env bash
# Regenerates every golden file from the oracle scripts (real Python, real Jinja2) into a scratch
# tree and fails when any committed golden file differs, is missing or is stale.
# With --write the committed golden files are replaced instead.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1 LC_ALL=C.UTF-8
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for script in tools/oracle/gen_*.py; do
  [ -e "$script" ] || continue
  "$PY" "$script" "$out"
done
if [ "${1:-}" = "--write" ]; then
  (cd "$out" && find . -type f -print0) | while IFS= read -r -d '' f; do
    mkdir -p "$(dirname "$f")"; cp "$out/$f" "$f"
  done
  echo "golden files written"
  exit 0
fi
status=0
while IFS= read -r -d '' f; do
  f=${f#./}
  if [ ! -f "$f" ]; then echo "golden file missing from the tree: $f"; status=1
  elif ! cmp -s "$out/$f" "$f"; then echo "golden file differs from its oracle: $f"; status=1; fi
done < <(cd "$out" && find . -type f -print0)
while IFS= read -r f; do
  [ -f "$out/$f" ] || { echo "golden file no oracle produces: $f"; status=1; }
done < <(git ls-files -- '*/golden/*')
[ $status -eq 0 ] && echo "golden files: all match their oracles"
exit $status
