#!/usr/bin/env bash
# The shell's HTTP client reading 100 MiB in the real page against curl (needs a build with
# pelmora-gui-probe and xvfb-run); see bench/http-relay.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/http-relay.ts --platform node --format esm --file "$out/http-relay.mjs" >/dev/null
node "$out/http-relay.mjs"
