#!/usr/bin/env bash
# Peak memory (GNU time's maximum resident set size) and wall time of a cold
# `brivet rebuild-index`, with the build's time split as the index logs it,
# on a copy of the machine's Python standard library and, when given, on
# further trees (copied unless --in-place: then their brivet/ is removed
# before the run).
# Usage: bench/index_memory_bench.sh [build dir] [--in-place] [tree...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
shift || true
IN_PLACE=0
if [ "${1:-}" = "--in-place" ]; then IN_PLACE=1; shift; fi
BRIVET="$PWD/$BUILD/brivet"
[ -x "$BRIVET" ] || { echo "missing $BRIVET: build the brivet target first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) not found" >&2; exit 1; }
source bench/tree_copies.sh

STDLIB=$("$(command -v /usr/bin/python3 || command -v python3)" -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
TREES=("$(copy_tree "$STDLIB" stdlib --exclude=./site-packages)")
for tree in "$@"; do
  if [ "$IN_PLACE" = 1 ]; then TREES+=("$tree"); else TREES+=("$(copy_tree "$tree" "$(basename "$tree")")"); fi
done

for tree in "${TREES[@]}"; do
  rm -rf "$tree/brivet"
  log="$WORK/rebuild.log"
  home=$(mktemp -d -p "$WORK")
  (cd "$tree" && HOME="$home" /usr/bin/time -v "$BRIVET" rebuild-index >/dev/null 2>"$log")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log")
  cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.1f", u + s}' "$log")
  echo "$tree: peak RSS $((rss_kb / 1024)) MiB, wall $wall, CPU ${cpu} s"
  grep -o 'Index build timing: .*' "$log" || true
  grep -o 'Multi-language index built with .*' "$log" || true
  for f in index.json context_index.json; do
    [ -f "$tree/brivet/$f" ] && echo "  brivet/$f: $(($(stat -c %s "$tree/brivet/$f") / 1048576)) MiB"
  done
done
