#!/usr/bin/env bash
# The approvals guard on 100 KB command lines beside a 10-word command; see bench/command-guard.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/command-guard.ts --platform node --format esm --no-codeSplitting \
  --external "web-tree-sitter/web-tree-sitter.wasm?url" --external "tree-sitter-bash/tree-sitter-bash.wasm?url" \
  --file "$out/command-guard.mjs" >/dev/null
node "$out/command-guard.mjs"
