#!/usr/bin/env bash
# Load and kill campaign against build/run_api_server in a scratch project
# of a few dozen Python files, without any model or network:
#   1. CONNECTIONS clients for SECONDS on an endpoint mix (wrk and
#      bench/load_kill_campaign.lua);
#   2. KILLS times: load for a few seconds, kill -9 the server at a random
#      moment of it, restart it on the same port.
# Then it reports requests sent and answered, latency percentiles, lost
# metric counts (queries answered but missing from total_queries in
# brivet/metrics.json; queries counted whose reply was cut off by a kill are
# listed apart), damaged files (store_check: every JSON file parses, the
# SQLite store passes its integrity check) and the server's peak RSS.
# Bounded: about SECONDS + 3 * KILLS seconds plus start-ups.
# Usage: bench/load_kill_campaign.sh [build-dir] [seconds] [connections] [kills]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_TO_RUN=${2:-30}
CONNECTIONS=${3:-32}
KILLS=${4:-10}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap" >&2; exit 1; }
[ -x "$BUILD/bench/store_check" ] || { echo "build $BUILD/bench/store_check first" >&2; exit 1; }
SERVER="$PWD/$BUILD/run_api_server"
LUA="$PWD/bench/load_kill_campaign.lua"
STORE_CHECK="$PWD/$BUILD/bench/store_check"

work=$(mktemp -d)
project="$work/project"
log="$work/server.log"
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$project/pkg"
for i in $(seq 40); do
  printf 'import os\n\n\nclass Parser%d:\n    """Parses part %d."""\n\n    def parse(self, text):\n        return text.split()\n\n\ndef helper_%d(x):\n    return os.path.join(x, "%d")\n' \
    "$i" "$i" "$i" "$i" >"$project/pkg/module_$i.py"
done
printf '# Demo project\n' >"$project/README.md"

peak_kb=0
note_peak() {  # the server's peak RSS so far, before it goes away
  local kb
  kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${kb:-0}" -gt "$peak_kb" ] && peak_kb=$kb
  return 0
}

start_server() {  # start_server <port>: starts the server, waits until /health answers
  (cd "$project" && HOME="$work" OPENROUTER_API_KEY= OPENROUTER_BASE_URL=http://127.0.0.1:9 \
    exec "$SERVER" --host 127.0.0.1 --port "$1") >>"$log" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    port=$(sed -n 's/.*Starting Brivet API server on 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | tail -1)
    if [ -n "$port" ] && curl -sf -o /dev/null "http://127.0.0.1:$port/health"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not start:" >&2
  tail -20 "$log" >&2
  exit 1
}

load() {  # load <seconds> <output file>: wrk's report (SIGINT ends it early)
  exec timeout -s INT $(($1 + 20)) wrk -t2 -c"$CONNECTIONS" -d"${1}s" --timeout 10s -s "$LUA" \
    "http://127.0.0.1:$port/" >"$2"
}
result() { grep '^RESULT' "$1" || echo "RESULT sent=0 replies=0 queries=0 non200=0"; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }
counted() {  # total_queries in the metrics file
  python3 -c 'import json, sys
try: print(json.load(open(sys.argv[1]))["lifetime"]["total_queries"])
except FileNotFoundError: print(0)' "$project/brivet/metrics.json"
}
lost=0 unanswered=0
account() {  # account <queries answered> <count before>: compares with the file
  local diff=$(($(counted) - $2 - $1))
  if [ "$diff" -lt 0 ]; then lost=$((lost - diff)); else unanswered=$((unanswered + diff)); fi
}

start_server 0
echo "project: $(find "$project/pkg" -name '*.py' | wc -l) Python files; server on port $port"
# The first query builds the index; the load starts on a warm server.
curl -s -o /dev/null -H 'Content-Type: application/json' -d '{"instruction": "what is brivet"}' \
  "http://127.0.0.1:$port/query"

echo "== 1. $CONNECTIONS clients for ${SECONDS_TO_RUN}s"
before=$(counted)
(load "$SECONDS_TO_RUN" "$work/steady")
steady=$(result "$work/steady")
note_peak
account "$(field queries "$steady")" "$before"
echo "   $steady"

echo "== 2. $KILLS kills under load"
sent=0 replies=0 queries=0 non200=0 errors=0
for k in $(seq "$KILLS"); do
  [ "$k" -gt 1 ] && start_server "$port"
  result_file="$work/kill_$k"
  before=$(counted)
  load 10 "$result_file" &
  loader=$!
  sleep "$(awk -v r=$RANDOM 'BEGIN {printf "%.2f", 1 + r / 32767 * 2}')"
  note_peak
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  kill -INT "$loader" 2>/dev/null || true  # the load ends with the server
  wait "$loader" || true
  r=$(result "$result_file")
  sent=$((sent + $(field sent "$r"))) replies=$((replies + $(field replies "$r")))
  queries=$((queries + $(field queries "$r"))) non200=$((non200 + $(field non200 "$r")))
  account "$(field queries "$r")" "$before"
  errors=$((errors + $(field connect_errors "$r") + $(field read_errors "$r") + $(field write_errors "$r")))
  echo "   kill $k: $r"
done

echo "== files after the last kill"
"$STORE_CHECK" "$project/brivet" "$project/data" || true
start_server "$port"  # the server starts on what the kills left
served=$(curl -s "http://127.0.0.1:$port/metrics" | python3 -c 'import json, sys; print(json.load(sys.stdin)["lifetime"]["total_queries"])')
note_peak
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=

echo "== summary"
echo "load:  sent $(field sent "$steady"), answered $(field replies "$steady") (non-200: $(field non200 "$steady")), p50 $(field p50_ms "$steady") ms, p99 $(field p99_ms "$steady") ms, max $(field max_ms "$steady") ms"
echo "kills: sent $sent, answered $replies (non-200: $non200), connection errors $errors"
echo "queries answered $(($(field queries "$steady") + queries)), total_queries after restart $served:" \
  "lost metric counts $lost, counted without a reply (cut off by a kill) $unanswered"
echo "peak RSS $((peak_kb / 1024)) MiB"
