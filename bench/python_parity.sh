#!/usr/bin/env bash
# Parity of the Python syntax layer with a reference Python's ast: which
# files are syntax errors, and per file the definitions (kind, name, level,
# parent, lines, positional parameters, decorators, branch counts, direct
# methods, docstring) and the imports. See bench/python_parity.py.
#
# The reference is python3.13 when it runs from PATH, else the newest pyenv
# 3.13 installation in the home directory, else python3. Trees default to
# Debian's standard library and the pyenv tree; they are only read, so no
# copy is made. Each tree's run is bounded by PARITY_TIMEOUT seconds
# (default 1800).
#
# Usage: bench/python_parity.sh [-n examples] [-b build dir] [-d dump dir] [tree...]
#   -d  write every difference of tree N to <dump dir>/N.jsonl
# Exit status: 0 when every tree matches, 1 when one differs, 2 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
EXAMPLES=5
BUILD=build
DUMP=""
while getopts "n:b:d:" opt; do
  case $opt in
    n) EXAMPLES=$OPTARG ;;
    b) BUILD=$OPTARG ;;
    d) DUMP=$OPTARG; mkdir -p "$DUMP" ;;
    *) echo "usage: $0 [-n examples] [-b build dir] [-d dump dir] [tree...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
RECORDS="$BUILD/bench/python_records"
[ -x "$RECORDS" ] || { echo "missing $RECORDS: build the python_records target first" >&2; exit 2; }

reference_python() {
  if command -v python3.13 >/dev/null && python3.13 -c pass 2>/dev/null; then echo python3.13; return; fi
  local p
  p=$(ls -d "$HOME"/.pyenv/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V | tail -1)
  if [ -n "$p" ] && "$p" -c pass 2>/dev/null; then echo "$p"; return; fi
  echo python3
}
PY=$(reference_python)

if [ $# -eq 0 ]; then
  set -- /usr/lib/python3.11 "$HOME/.pyenv/versions"
fi
JOBS=$(nproc)
status=0
n=0
for tree in "$@"; do
  n=$((n + 1))
  dump=()
  if [ -n "$DUMP" ]; then dump=(--dump "$DUMP/$n.jsonl"); fi
  [ -e "$tree" ] || { echo "skipping $tree: not found" >&2; continue; }
  echo "== $tree"
  rc=0
  timeout "${PARITY_TIMEOUT:-1800}" nice "$PY" bench/python_parity.py --records "$RECORDS" -j "$JOBS" \
    --examples "$EXAMPLES" "${dump[@]}" "$tree" || rc=$?
  if [ "$rc" -eq 124 ]; then echo "timed out after ${PARITY_TIMEOUT:-1800} s" >&2; rc=2; fi
  if [ "$rc" -gt "$status" ]; then status=$rc; fi
  echo
done
exit "$status"
