#!/usr/bin/env bash
# The composer's "@" menu over big work folders in the real pelmora-gui (needs a build with
# pelmora-gui-probe and xvfb-run); see bench/mention-list.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/mention-list.ts --platform node --format esm --file "$out/mention-list.mjs" >/dev/null
node "$out/mention-list.mjs"
