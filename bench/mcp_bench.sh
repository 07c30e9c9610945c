#!/usr/bin/env bash
# brivet_query over MCP stdio against POST /query over HTTP, same run, on a
# copy of the json package of the machine's python3 standard library, with a
# temporary HOME and no model service.
# Usage: bench/mcp_bench.sh [build dir] [calls]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
CALLS=${2:-300}
[ -x "$BUILD/bench/mcp_bench" ] || { echo "missing $BUILD/bench/mcp_bench: build first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STDLIB=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])")
mkdir -p "$WORK/project" "$WORK/home"
cp -r "$STDLIB/json" "$STDLIB/email" "$WORK/project/"
HOME="$WORK/home" OPENROUTER_API_KEY= OPENROUTER_BASE_URL=http://127.0.0.1:9 \
  "$BUILD/bench/mcp_bench" "$BUILD" "$WORK/project" "$CALLS"
