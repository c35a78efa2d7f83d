#!/usr/bin/env bash
# Turn-loop engine cost and request fitting on a long history; see bench/engine-turn.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/engine-turn.ts --platform node --format esm --file "$out/engine-turn.mjs" >/dev/null
node "$out/engine-turn.mjs"
