#!/usr/bin/env bash
# brivet_query over MCP stdio against POST /query over HTTP, same run, on a
# copy of the json and email packages of the machine's python3 standard
# library; with "search", brivet_search and definition questions over MCP
# stdio on a copy of the whole standard library (or of the tree given).
# A temporary HOME and no model service.
# Usage: bench/mcp_bench.sh [build dir] [calls] [search [tree]]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
CALLS=${2:-300}
MODE=${3:-}
[ -x "$BUILD/bench/mcp_bench" ] || { echo "missing $BUILD/bench/mcp_bench: build first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STDLIB=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
mkdir -p "$WORK/project" "$WORK/home"
if [ "$MODE" = search ]; then
  tar -C "${4:-$STDLIB}" --exclude=./site-packages --exclude=__pycache__ -cf - . | tar -C "$WORK/project" -xf -
else
  cp -r "$STDLIB/json" "$STDLIB/email" "$WORK/project/"
fi
HOME="$WORK/home" OPENROUTER_API_KEY= OPENROUTER_BASE_URL=http://127.0.0.1:9 \
  "$BUILD/bench/mcp_bench" "$BUILD" "$WORK/project" "$CALLS" $MODE
