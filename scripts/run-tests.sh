#!/usr/bin/env bash
# Runs the tests: the native suites (CTest), the page's logic (Vitest), the screens and the
# end-to-end tests of the real programs under a private X server, the lint checks, and the
# set-up's own tests (a machine whose Node is too old; make on an unchanged tree).
#
#   scripts/run-tests.sh [BUILD] [SECTION...]
#
# SECTION is native, page, screens, e2e, lint or setup; without one, every section runs.
set -uo pipefail
build=${1:-build}
shift || true
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(lint setup native page screens e2e)
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=$(realpath "$build")
status=0

native() {
  echo "== native tests"
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=1
}

page() {
  echo "== page type check"
  npx tsc --noEmit -p tsconfig.json || status=1

  echo "== page tests"
  npx vitest run || status=1
}

screens() {
  echo "== screen tests"
  npx vitest run -c vitest.screens.config.ts || status=1

  echo "== screens in WebKitGTK (the real program over WebDriver)"
  npx vitest run -c vitest.webkit.config.ts || status=1
}

e2e() {
  echo "== end-to-end tests"
  npx vitest run -c vitest.e2e.config.ts || status=1
}

# The linters live in tools/lint (see its package.json); ESLint for the page's layers and
# code, Prettier for its formatting, clang-format for the native code's.
lint() {
  echo "== lint"
  tools/lint/node_modules/.bin/eslint --max-warnings 0 --cache --cache-location tools/lint/node_modules/.cache/eslint . || status=1

  echo "== format (Prettier)"
  npx prettier --check --log-level warn . || status=1

  echo "== ARCHITECTURE.md against the tree"
  node scripts/check-architecture.mjs || status=1

  echo "== format (clang-format)"
  find native bench/native -path 'native/build*' -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    xargs -0 clang-format --dry-run -Werror || status=1
}

setup() {
  echo "== set-up on a machine with an old Node"
  bash scripts/tests/setup-node.sh || status=1

  echo "== make on an unchanged tree"
  bash scripts/tests/make-unchanged.sh "$build" || status=1
}

for section in "${sections[@]}"; do
  case $section in
    native | page | screens | e2e | lint | setup) "$section" ;;
    *) echo "run-tests.sh: unknown section '$section' (native, page, screens, e2e, lint, setup)" >&2; exit 2 ;;
  esac
done

exit $status
