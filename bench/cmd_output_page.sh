#!/usr/bin/env bash
# A command printing 200,000 lines, from cmd_run to "cmd-exit" on the page (every line
# checked in order by a listener), against the same command writing to a file, the two
# interleaved. Target: 1.5x.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build} PELMORA_E2E_MODE=cmd-bench
# The homes and the commands' work folder (where the reference writes) in one folder, removed
# at the end.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/data" "$tmp/cache" "$tmp/work"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache PELMORA_E2E_WORK=$tmp/work
node bench/bridge-roundtrip.mjs
