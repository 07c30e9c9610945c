#!/usr/bin/env bash
# search_symbols answered from the code index versus rg, on a copy of the
# Python standard library of the machine's python3.
# Usage: bench/symbol_search_bench.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
stdlib=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# The standard library only: installed third-party packages are left out.
tar -C "$stdlib" --exclude=./site-packages -cf - . | tar -C "$tree" -xf -
echo "tree: copy of $stdlib ($(find "$tree" -name '*.py' | wc -l) Python files)"
BRIVET_BENCH_TREE="$tree" "$BUILD/bench/symbol_search_bench" --benchmark_min_time=0.5
