#!/usr/bin/env bash
# A command printing 200,000 lines, from cmd_run to "cmd-exit" on the page (every line
# checked in order by a listener), against the same command writing to a file. Target: 3x.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build} PELMORA_E2E_MODE=cmd-bench
export HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
node bench/bridge-roundtrip.mjs
