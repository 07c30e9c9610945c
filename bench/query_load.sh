#!/usr/bin/env bash
# Latency of POST /query when no model is called, on a project of a few
# thousand files (a copy of the Python standard library) with a warm index:
# a question the pattern stage answers, and one that is routed without an
# OpenRouter key (interceptor, router, learning, metrics; no HTTP call).
# Loads the server with wrk from a second process; reports wrk's latency
# distribution (the 50% line is the median).
# Usage: bench/query_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_TO_RUN=${2:-10}
CONNECTIONS=${3:-1}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap" >&2; exit 1; }
STDLIB=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')

work=$(mktemp -d)
project="$work/project"
log="$work/server.log"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$project"
tar -C "$STDLIB" --exclude=site-packages --exclude=dist-packages -cf - . | tar -C "$project" -xf -
echo "project: $(find "$project" -type f | wc -l) files"

(cd "$project" && HOME="$work" OPENROUTER_API_KEY= OPENROUTER_BASE_URL=http://127.0.0.1:9 \
  exec "$OLDPWD/$BUILD/run_api_server" --host 127.0.0.1 --port 0) >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*Starting Brivet API server on 127.0.0.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { cat "$log" >&2; exit 1; }

post() { curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' -d "{\"instruction\": \"$1\"}" \
  "http://127.0.0.1:$port/query"; }
echo "first query (builds the index): $(post 'what is brivet') s"
sleep 15  # the index, summaries and self-description are written in the background
echo "second query: $(post 'what is brivet') s"

load() {  # load <label> <instruction>
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"instruction": "$2"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  echo "== $1: '$2' ($CONNECTIONS connection(s), ${SECONDS_TO_RUN}s)"
  wrk -t1 -c"$CONNECTIONS" -d"${SECONDS_TO_RUN}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/query" |
    sed -n '/Latency Distribution/,/99%/p;/Requests\/sec/p'
}
load "pattern answer" "what is brivet"
load "routed, no key" "design a caching strategy for the parser"
