#!/usr/bin/env bash
# Code search and callers against a BM25 baseline, grep and rg, on Python
# trees (see bench/retrieval_bench.py). Trees default to the standard
# library of the newest pyenv Python and Debian's.
# Usage: bench/retrieval_bench.sh [-b build dir] [-n questions] [tree...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build
QUESTIONS=400
while getopts "b:n:" opt; do
  case $opt in
    b) BUILD=$OPTARG ;;
    n) QUESTIONS=$OPTARG ;;
    *) echo "usage: $0 [-b build dir] [-n questions] [tree...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
TREES=("$@")
if [ ${#TREES[@]} -eq 0 ]; then
  newest=$(ls -d "$HOME"/.pyenv/versions/3.1*/lib/python3.1* 2>/dev/null | sort -V | tail -1 || true)
  [ -n "$newest" ] && TREES+=("$newest")
  [ -d /usr/lib/python3.11 ] && TREES+=(/usr/lib/python3.11)
fi
for tree in "${TREES[@]}"; do
  python3 bench/retrieval_bench.py --brivet "$BUILD" --tree "$tree" --max-queries "$QUESTIONS"
  echo
done
