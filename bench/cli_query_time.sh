#!/usr/bin/env bash
# Wall time of `brivet query` on a copy of a big tree with its index current:
# the median of several runs of each question (pattern answers, a symbol
# named in the question, an answer from the search index, and a question
# nothing answers). The copy leaves out site-packages and __pycache__; its
# index is built once first. No model service is reachable.
# Usage: bench/cli_query_time.sh <build dir> [tree] [runs]
#   tree: default ~/.pyenv/versions/3.12.1/lib/python3.12
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:?build dir}" && pwd)
SOURCE=${2:-$HOME/.pyenv/versions/3.12.1/lib/python3.12}
RUNS=${3:-7}
BRIVET="$BUILD/brivet"
[ -x "$BRIVET" ] || { echo "missing $BRIVET: build first" >&2; exit 1; }
source bench/tree_copies.sh
TREE=$(copy_tree "$SOURCE" tree --exclude=site-packages --exclude=__pycache__)
mkdir -p "$WORK/home"
run() {
  (cd "$TREE" && HOME="$WORK/home" BRIVET_PROJECT_ROOT="$TREE" OPENROUTER_API_KEY= \
    OPENROUTER_BASE_URL=http://127.0.0.1:9 HF_ENDPOINT=http://127.0.0.1:9 "$BRIVET" "$@")
}
echo "tree: $SOURCE ($(find "$TREE" -type f | wc -l) files)"
start=$(date +%s.%N)
run rebuild-index >/dev/null 2>&1
echo "rebuild-index: $(echo "$(date +%s.%N) - $start" | bc) s"

median_ms() {  # median_ms <args...>: the median wall time of RUNS runs, in ms, and the last exit status
  local times=() status=0
  for _ in $(seq 1 "$RUNS"); do
    local t0 t1
    t0=$(date +%s%N)
    run "$@" >"$WORK/out" 2>"$WORK/err" && status=0 || status=$?
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  echo "$(echo "$sorted" | sed -n "$(((RUNS + 1) / 2))p") ms (exit $status)"
}

for question in "what is brivet" "show the readme" "search_symbols urljoin" "explain function urljoin" \
  "where is the class JSONDecoder defined" "find functions related to sessions" "who calls urljoin" \
  "zzzz qqqq wwww"; do
  printf '  %-45s %s\n' "query \"$question\"" "$(median_ms query "$question")"
done
