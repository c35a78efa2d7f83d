#!/usr/bin/env bash
# Runs every test: the native suites (CTest), the page's logic (Vitest) and the
# end-to-end tests of the real programs under a private X server.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=$(realpath "$build")
status=0

echo "== native tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=1

echo "== page type check"
npx tsc --noEmit -p tsconfig.json || status=1

echo "== page tests"
npx vitest run || status=1

echo "== screen tests"
npx vitest run -c vitest.screens.config.ts || status=1

echo "== screens in WebKitGTK (the real program over WebDriver)"
npx vitest run -c vitest.webkit.config.ts || status=1

echo "== end-to-end tests"
npx vitest run -c vitest.e2e.config.ts || status=1

exit $status
