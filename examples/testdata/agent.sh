#!/bin/sh
# A stand-in agent for the tests of zelq-mission --agent-command: it keeps every request it is
# given in REQUESTS_DIR (request-1.json, ...) and answers each work or rework exchange with the
# finished design note, module and tests of the wordfreq example, whichever the round asks for.
# Usage: sh agent.sh REQUESTS_DIR ANSWERS_DIR
set -eu
requests=$1
answers=$2
n=$(($(ls "$requests" | wc -l) + 1))
cat > "$requests/request-$n.json"
case $(grep -o '"exchange": "[a-z_]*"' "$requests/request-$n.json" | head -n 1) in
  *'"work"'|*'"rework"')
    cat "$answers/02-steady-design.md" "$answers/07-steady-rework.md" "$answers/04-steady-tests.md"
    ;;
  *)
    echo "agent.sh: no answer for this exchange" >&2
    exit 3
    ;;
esac
