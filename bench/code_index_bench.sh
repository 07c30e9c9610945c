#!/usr/bin/env bash
# Times the code index build (index_bench) against universal-ctags on a copy
# of the Python standard library of the machine's python3, side by side.
# Medians of [runs] turns (default 9).
# Usage: bench/code_index_bench.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-9}
BENCH="$BUILD/bench/index_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the index_bench target first" >&2; exit 1; }
command -v ctags >/dev/null || { echo "ctags not found (scripts/bootstrap installs universal-ctags)" >&2; exit 1; }

STDLIB=$("$(command -v /usr/bin/python3 || command -v python3)" -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The standard library only: installed third-party packages are left out.
tar -C "$STDLIB" --exclude=./site-packages -cf - . | tar -C "$WORK" -xf -
mkdir -p "$WORK/stdlib" && find "$WORK" -mindepth 1 -maxdepth 1 ! -name stdlib -exec mv {} "$WORK/stdlib/" \;
COPY="$WORK/stdlib"
PY_BYTES=$(find "$COPY" -name '*.py' -type f -printf '%s\n' | awk '{s += $1} END {print s}')
PY_FILES=$(find "$COPY" -name '*.py' -type f | wc -l)
echo "stdlib copy: $COPY ($PY_FILES .py files, $((PY_BYTES / 1048576)) MiB of Python), $(nproc) cores, medians of $RUNS turns"

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The two tools take turns, so that a busy moment of the machine falls on
# both alike; the user command (brivet rebuild-index, a cold build) is timed
# besides the in-process build of index_bench.
: >"$WORK/ctags.t"; : >"$WORK/brivet.t"; : >"$WORK/bench.t"
mkdir -p "$WORK/home"
for _ in $(seq "$RUNS"); do
  t0=$(now)
  ctags -R --languages=Python -f "$WORK/tags" "$COPY"
  sub "$(now)" "$t0" >>"$WORK/ctags.t"; echo >>"$WORK/ctags.t"
  rm -rf "$COPY/brivet" "$COPY/brivet_self_description.json"
  t0=$(now)
  (cd "$COPY" && HOME="$WORK/home" "$BUILD/brivet" rebuild-index >/dev/null 2>&1 || true)
  sub "$(now)" "$t0" >>"$WORK/brivet.t"; echo >>"$WORK/brivet.t"
  t0=$(now)
  report=$("$BENCH" "$COPY" 2>/dev/null)
  sub "$(now)" "$t0" >>"$WORK/bench.t"; echo >>"$WORK/bench.t"
done
ctags_t=$(median <"$WORK/ctags.t"); brivet_t=$(median <"$WORK/brivet.t"); bench_t=$(median <"$WORK/bench.t")

printf '%-28s %8.3f s  (%s tags)\n' "ctags -R --languages=Python" "$ctags_t" "$(grep -vc '^!' "$WORK/tags")"
printf '%-28s %8.3f s\n' "brivet rebuild-index" "$brivet_t"
printf '%-28s %8.3f s  (index file %s MiB)\n' "index_bench" "$bench_t" \
  "$(( $(stat -c %s "$COPY/brivet/index.json") / 1048576 ))"
awk -v a="$brivet_t" -v b="$ctags_t" 'BEGIN { printf "ratio brivet rebuild-index / ctags (medians): %.2f\n", a / b }'
echo "breakdown of the last index_bench run:"
echo "$report" | sed 's/^/  /'
