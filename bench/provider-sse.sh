#!/usr/bin/env bash
# Provider client throughput on a 20 MB event stream; see bench/provider-sse.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/provider-sse.ts --platform node --format esm --file "$out/provider-sse.mjs" >/dev/null
node "$out/provider-sse.mjs"
