#!/usr/bin/env bash
# Bridge round trip: 10,000 sequential calls from the page (target: median under 1 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
# The homes of the run in one folder, removed at the end.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/data" "$tmp/cache"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
node bench/bridge-roundtrip.mjs
