#!/usr/bin/env bash
# A command's output kept a run of lines at a time; see bench/command-output.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/command-output.ts --platform node --format esm --file "$out/command-output.mjs" >/dev/null
node "$out/command-output.mjs"
