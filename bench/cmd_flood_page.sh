#!/usr/bin/env bash
# `yes` for 10 s through cmd_run to the page: resident memory growth of the program (target
# under 50 MB) and cmd_kill to "cmd-exit" (target under 1 s); every line checked.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
# The homes of the run in one folder, removed at the end.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/data" "$tmp/cache"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
node bench/cmd-flood.mjs
