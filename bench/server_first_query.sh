#!/usr/bin/env bash
# The API server on a big tree: the wall time of its first POST /query when
# it must build the index from nothing (cold) and after a restart (warm: the
# index and scan cache read back), of a query with the index current and of
# one after a file of the tree changed, of a search question (it waits for
# the search index the server makes in the background), and the peak memory
# (GNU time's maximum resident set size) of each server run. The tree is used in place:
# its brivet/ is removed first, and one .py file gets a comment line that is
# removed again. No model service: the question is answered from the index.
# Usage: bench/server_first_query.sh <build dir> <tree> [question]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:?build dir}" && pwd)
TREE=$(cd "${2:?tree}" && pwd)
QUESTION=${3:-where is the function urljoin defined}
SERVER="$BUILD/run_api_server"
[ -x "$SERVER" ] || { echo "missing $SERVER: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) not found" >&2; exit 1; }
WORK=$(mktemp -d)
CHANGED=$(find "$TREE" -name '*.py' -size +2k -print -quit)
cp -p "$CHANGED" "$WORK/changed.orig"
PID=
cleanup() {
  [ -n "$PID" ] && pkill -P "$PID" 2>/dev/null || true
  cp -p "$WORK/changed.orig" "$CHANGED"
  rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$((20000 + RANDOM % 20000))
mkdir -p "$WORK/home"

start_server() {
  (cd "$TREE" && HOME="$WORK/home" BRIVET_PROJECT_ROOT="$TREE" OPENROUTER_API_KEY= \
    OPENROUTER_BASE_URL=http://127.0.0.1:9 HF_ENDPOINT=http://127.0.0.1:9 exec /usr/bin/time -v -o "$WORK/time.log" \
    "$SERVER" --host 127.0.0.1 --port "$PORT" >>"$WORK/server.log" 2>&1) &
  PID=$!
  for _ in $(seq 1 100); do
    curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the server did not start" >&2
  exit 1
}

# Lets the background writes of the index finish, stops the server (GNU time
# ignores SIGINT: the server itself gets it) and prints its peak.
stop_server() {
  sleep 10
  pkill -INT -P "$PID" || true
  wait "$PID" 2>/dev/null || true
  PID=
  echo "  server peak RSS: $(($(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.log") / 1024)) MiB"
}

query() {  # prints the wall seconds of one POST /query [question]
  curl -s -o "$WORK/reply.json" -w '%{time_total}' -H 'Content-Type: application/json' \
    --data "{\"instruction\": \"${1:-$QUESTION}\"}" "http://127.0.0.1:$PORT/query"
}

rm -rf "$TREE/brivet"
echo "server started without an index:"
start_server
echo "  first POST /query (index built): $(query) s"
echo "  next POST /query (index current): $(query) s"
sleep 1
echo "# changed by the bench" >>"$CHANGED"
sleep 0.2  # the watcher's event arrives
echo "  POST /query after one changed file: $(query) s"
grep -o '"model": *"[^"]*"' "$WORK/reply.json" || head -c 300 "$WORK/reply.json"
echo "  search question (waits for the search index): $(query 'how are http cookies parsed') s"
echo "  next search question: $(query 'format a log record message') s"
stop_server
grep -o 'Multi-language index built with .*' "$WORK/server.log" | head -1 || true

echo "server restarted (index and scan cache on disk):"
start_server
echo "  first POST /query: $(query) s"
stop_server
