#!/usr/bin/env bash
# `yes` for 10 s through cmd_run to the page: resident memory growth of the program (target
# under 50 MB) and cmd_kill to "cmd-exit" (target under 1 s); every line checked.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
export HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
node bench/cmd-flood.mjs
