#!/usr/bin/env bash
# The search and reference indexes on a copy of a tree: build time, memory,
# search, name lookup and callers. Default tree: the standard library of the
# machine's python3.
# Usage: bench/search_index_bench.sh [build dir] [tree] [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SRC=${2:-$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")}
shift $(( $# > 2 ? 2 : $# ))
source bench/tree_copies.sh
copy=$(copy_tree "$SRC" tree --exclude=./site-packages --exclude=__pycache__)
echo "tree: copy of $SRC"
BRIVET_BENCH_TREE="$copy" HOME="$WORK" "$BUILD/bench/search_index_bench" "$@"
