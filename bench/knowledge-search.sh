#!/usr/bin/env bash
# Knowledge search per turn over 10,000 chunks, uncached against kept tokens; see bench/knowledge-search.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/knowledge-search.ts --platform node --format esm --external "pdfjs-dist/build/pdf.worker.min.mjs?url" --file "$out/knowledge-search.mjs" >/dev/null
node "$out/knowledge-search.mjs"
