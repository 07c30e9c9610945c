#!/usr/bin/env bash
# Times the code index build (index_bench) against universal-ctags on a copy
# of the Python standard library of the machine's python3, side by side.
# Usage: bench/code_index_bench.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${2:-3}
BENCH="$BUILD/bench/index_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the index_bench target first" >&2; exit 1; }
command -v ctags >/dev/null || { echo "ctags not found (scripts/bootstrap installs universal-ctags)" >&2; exit 1; }

STDLIB=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The standard library only: installed third-party packages are left out.
tar -C "$STDLIB" --exclude=./site-packages -cf - . | tar -C "$WORK" -xf -
mkdir -p "$WORK/stdlib" && find "$WORK" -mindepth 1 -maxdepth 1 ! -name stdlib -exec mv {} "$WORK/stdlib/" \;
COPY="$WORK/stdlib"
PY_BYTES=$(find "$COPY" -name '*.py' -type f -printf '%s\n' | awk '{s += $1} END {print s}')
PY_FILES=$(find "$COPY" -name '*.py' -type f | wc -l)
echo "stdlib copy: $COPY ($PY_FILES .py files, $((PY_BYTES / 1048576)) MiB of Python), $(nproc) cores, best of $RUNS runs"

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
best_ctags=""
for _ in $(seq "$RUNS"); do
  t0=$(now)
  ctags -R --languages=Python -f "$WORK/tags" "$COPY"
  t=$(sub "$(now)" "$t0")
  if [ -z "$best_ctags" ] || less "$t" "$best_ctags"; then best_ctags=$t; fi
done

best_index=""
best_report=""
for _ in $(seq "$RUNS"); do
  t0=$(now)
  report=$("$BENCH" "$COPY" 2>/dev/null)
  t=$(sub "$(now)" "$t0")
  if [ -z "$best_index" ] || less "$t" "$best_index"; then best_index=$t; best_report=$report; fi
done

printf '%-28s %8.3f s  (%s tags)\n' "ctags -R --languages=Python" "$best_ctags" "$(grep -vc '^!' "$WORK/tags")"
printf '%-28s %8.3f s  (index file %s MiB)\n' "brivet index_bench" "$best_index" \
  "$(( $(stat -c %s "$COPY/brivet/index.json") / 1048576 ))"
awk -v a="$best_index" -v b="$best_ctags" 'BEGIN { printf "ratio brivet / ctags: %.2f\n", a / b }'
echo "breakdown of the best brivet run:"
echo "$best_report" | sed 's/^/  /'
