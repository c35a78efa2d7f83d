#!/usr/bin/env bash
# The first knowledge question over 12,000 chunks (terms stored, and none yet) beside a chat
# without knowledge, and the page's longest task while a 512 MiB DOCX bomb is refused, long chats
# open, text documents of 12, 18 and 24 MB are added and a memory page of 5,000 items opens and is
# typed in, in the real pelmora-gui (needs a build with the test hooks and xvfb-run); see
# bench/page-long-tasks.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
# Inside the build folder, so that selenium-webdriver (which cannot be bundled) is found.
out="$(mktemp -d "$PWD/$PELMORA_BUILD_DIR/bench-XXXXXX")"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/page-long-tasks.ts --platform node --format esm --external selenium-webdriver --external "pdfjs-dist/build/pdf.worker.min.mjs?url" --file "$out/page-long-tasks.mjs" >/dev/null
node "$out/page-long-tasks.mjs"
