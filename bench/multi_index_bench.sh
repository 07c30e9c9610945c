#!/usr/bin/env bash
# Times the multi-language index build against universal-ctags on real trees
# of the machine (copies of: the Python standard library, npm's JavaScript
# sources, the system C headers), then the incremental refresh (nothing
# changed, one file changed; walking and with the watcher) on the standard
# library and on the largest installed Python package.
# Usage: bench/multi_index_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BENCH="$BUILD/bench/refresh_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: build the refresh_bench target first" >&2; exit 1; }
command -v ctags >/dev/null || { echo "ctags not found (scripts/bootstrap installs universal-ctags)" >&2; exit 1; }

# shellcheck source=bench/tree_copies.sh
. bench/tree_copies.sh

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

compare() {  # compare <label> <tree> <ctags languages>
  local label=$1 tree=$2 langs=$3
  local files
  files=$(find "$tree" -type f | wc -l)
  local t0 ctags_s brivet_out
  t0=$(now)
  ctags -R --languages="$langs" "${CTAGS_EXCLUDES[@]}" -f "$WORK/tags" "$tree" 2>/dev/null
  ctags_s=$(elapsed "$t0")
  brivet_out=$("$BENCH" full "$tree" 2>/dev/null)
  local brivet_s scan_s
  brivet_s=$(echo "$brivet_out" | sed -n 's/^full build \([0-9.]*\) s.*/\1/p')
  scan_s=$(echo "$brivet_out" | sed -n 's/.*finding and scanning \([0-9.]*\) s.*/\1/p')
  printf '%-18s %6s files | ctags -R (%s) %7.3f s | brivet build %7.3f s (ratio %.2f), of which scanning %7.3f s (ratio %.2f) | %s\n' \
    "$label" "$files" "$langs" "$ctags_s" "$brivet_s" "$(awk -v a="$brivet_s" -v b="$ctags_s" 'BEGIN { print a / b }')" \
    "$scan_s" "$(awk -v a="$scan_s" -v b="$ctags_s" 'BEGIN { print a / b }')" "${brivet_out#*: }"
}

STDLIB=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
NPM=$(dirname "$(dirname "$(readlink -f "$(command -v npm)")")")
SITE=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")

echo "$(nproc) cores; exclusions as the scanners' for both tools"
compare "python stdlib" "$(copy_tree "$STDLIB" stdlib --exclude=./site-packages)" Python
compare "npm (JavaScript)" "$(copy_tree "$NPM" npm)" JavaScript
compare "C headers" "$(copy_tree /usr/include include)" C,C++

echo
echo "refresh on the standard library copy:"
"$BENCH" refresh "$WORK/stdlib" 2>/dev/null | sed 's/^/  /'
# The installed third-party packages together stand for a large project.
LARGE=$(copy_tree "$SITE" site-packages)
echo "refresh on a copy of site-packages ($(find "$LARGE" -type f | wc -l) files):"
"$BENCH" full "$LARGE" 2>/dev/null | sed 's/^/  /'
"$BENCH" refresh "$LARGE" 2>/dev/null | sed 's/^/  /'
