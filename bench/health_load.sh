#!/usr/bin/env bash
# Throughput of GET /health: starts build/run_api_server on a free loopback
# port in a scratch project and loads it with wrk from a second process.
# Usage: bench/health_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
BUILD=${1:-build}
SECONDS_TO_RUN=${2:-10}
CONNECTIONS=${3:-16}
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/bootstrap" >&2; exit 1; }

project=$(mktemp -d)
log="$project/server.log"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$project"' EXIT
(cd "$project" && HOME="$project" exec "$OLDPWD/$BUILD/run_api_server" --host 127.0.0.1 --port 0) >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/.*Starting Brivet API server on 127.0.0.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { cat "$log" >&2; exit 1; }
wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_TO_RUN}s" --latency "http://127.0.0.1:$port/health"
