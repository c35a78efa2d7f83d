#!/usr/bin/env bash
# Bridge round trip: 10,000 sequential calls from the page (target: median under 1 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
export HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
node bench/bridge-roundtrip.mjs
