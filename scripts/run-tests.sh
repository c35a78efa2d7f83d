#!/usr/bin/env bash
# Runs the tests: the native suites (CTest), the page's logic (Vitest), the screens and the
# end-to-end tests of the real programs under a private X server, the lint checks, and the
# set-up's own tests (a machine whose Node is too old; make on an unchanged tree; a test run
# stopped midway; a clone under a path with a space; the planted-fault runner).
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

# Every program a section starts, however it detaches (the tests start theirs in process
# groups of their own, under xvfb-run), carries this run's own temporary folder in its
# environment as TMPDIR, and makes its temporary folders inside it. However the run ends
# (Ctrl+C, SIGTERM to its process group or to this script alone, or its end), the programs
# still running go and so does the folder.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-tests.XXXXXX")
# Passable but not readable by others, as /tmp is: tests that switch to another user still
# reach their own folders (each private in it).
chmod 711 "$run_tmp"
export TMPDIR=$run_tmp

# The processes this run started (a run nested in it included), by their environment.
run_processes() {
  # The scan itself names no TMPDIR, so that it does not find itself.
  TMPDIR= grep -lsz -e "^TMPDIR=$run_tmp\$" -e "^TMPDIR=$run_tmp/" /proc/[0-9]*/environ | TMPDIR= cut -d/ -f3
}

# Display servers are asked to end, so that they remove their locks in /tmp; the rest is
# killed, and whatever has not gone after five seconds too.
end_run() {
  local pid
  for pid in $(run_processes); do
    if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = Xvfb ]; then kill -TERM "$pid"; else kill -KILL "$pid"; fi
  done 2> /dev/null
  for _ in $(seq 50); do
    [ -z "$(run_processes)" ] && break
    sleep 0.1
  done
  for pid in $(run_processes); do kill -KILL "$pid" 2> /dev/null; done
  rm -rf "$run_tmp"
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Runs a command in the background and waits for it, so that a signal to this script alone
# is taken at once and not when the command ends.
run() {
  "$@" &
  wait $!
}

native() {
  echo "== native tests"
  run ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 || status=1
}

page() {
  echo "== page type check"
  run npx tsc --noEmit -p tsconfig.json || status=1

  echo "== page tests"
  run npx vitest run || status=1
}

screens() {
  echo "== screen tests"
  run npx vitest run -c vitest.screens.config.ts || status=1

  echo "== screens in WebKitGTK (the real program over WebDriver)"
  run npx vitest run -c vitest.webkit.config.ts || status=1
}

e2e() {
  echo "== end-to-end tests"
  run npx vitest run -c vitest.e2e.config.ts || status=1
}

# The linters live in tools/lint (see its package.json); ESLint for the page's layers and
# code, Prettier for its formatting, clang-format for the native code's.
lint() {
  echo "== lint"
  run tools/lint/node_modules/.bin/eslint --max-warnings 0 --cache --cache-location tools/lint/node_modules/.cache/eslint . || status=1

  echo "== format (Prettier)"
  run npx prettier --check --log-level warn . || status=1

  echo "== ARCHITECTURE.md against the tree"
  run node scripts/check-architecture.mjs || status=1

  echo "== format (clang-format)"
  find native bench/native -path 'native/build*' -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    xargs -0 clang-format --dry-run -Werror || status=1
}

setup() {
  echo "== set-up on a machine with an old Node"
  run bash scripts/tests/setup-node.sh || status=1

  echo "== make on an unchanged tree"
  run bash scripts/tests/make-unchanged.sh "$build" || status=1

  echo "== a test run stopped midway"
  run bash scripts/tests/interrupt.sh "$build" || status=1

  echo "== a clone under a path with a space"
  run bash scripts/tests/space-path.sh || status=1

  echo "== the planted-fault runner"
  run bash scripts/tests/mutants.sh || status=1
}

for section in "${sections[@]}"; do
  case $section in
    native | page | screens | e2e | lint | setup) "$section" ;;
    *) echo "run-tests.sh: unknown section '$section' (native, page, screens, e2e, lint, setup)" >&2; exit 2 ;;
  esac
done

exit $status
