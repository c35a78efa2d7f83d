#!/usr/bin/env bash
# Lexing times of long Markdown answers in the page's lexing worker, in the real pelmora-gui
# (needs a build and xvfb-run); see bench/markdown-lex.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
# Inside the build folder, so that selenium-webdriver (which cannot be bundled) is found.
out="$(mktemp -d "$PWD/$PELMORA_BUILD_DIR/bench-XXXXXX")"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/markdown-lex.ts --platform node --format esm --external selenium-webdriver --external "pdfjs-dist/build/pdf.worker.min.mjs?url" --file "$out/markdown-lex.mjs" >/dev/null
node "$out/markdown-lex.mjs"
