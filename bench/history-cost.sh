#!/usr/bin/env bash
# Long-history request fitting and chat saves with 10,000 chats; see bench/history-cost.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/history-cost.ts --platform node --format esm --external "pdfjs-dist/build/pdf.worker.min.mjs?url" --file "$out/history-cost.mjs" >/dev/null
node "$out/history-cost.mjs"
