#!/usr/bin/env bash
# 1,000 sequential tools/call of server-everything's echo tool through mcp_send and
# "mcp-line", median per call, against a bare pipe client talking to the same server.
# Target: under 2 ms above the server's own time.
set -euo pipefail
cd "$(dirname "$0")/.."
# A release build of this clone's own sources (a folder configured from another clone is refused
# by cmake); PELMORA_BUILD_DIR names another.
build=${PELMORA_BUILD_DIR:-$PWD/build-bench}
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" bench-mcp-roundtrip >/dev/null
"$build/bench-mcp-roundtrip" "$PWD/node_modules/.bin/mcp-server-everything" 1000
