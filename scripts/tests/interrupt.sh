#!/usr/bin/env bash
# An interrupted test run ends every program it started and removes its folders: the
# end-to-end section is started, and once it runs the real program under a private display,
# SIGTERM goes to the run's process group (as a time limit sends it), then SIGINT in a second
# run (Ctrl+C). Nothing that carries the run's temporary folder may be left running, and the
# folder must be gone.
#
#   scripts/tests/interrupt.sh BUILD
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
outer=$(mktemp -d)
passed=0
failed=0

# The processes whose environment names $outer or a folder inside it as TMPDIR.
marked() {
  grep -lsz -e "^TMPDIR=$outer\$" -e "^TMPDIR=$outer/" /proc/[0-9]*/environ | cut -d/ -f3
}
# Whatever this test's runs left is ended here, so that a failure harms nothing.
cleanup() {
  local pid
  for pid in $(marked); do
    if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = Xvfb ]; then kill -TERM "$pid"; else kill -KILL "$pid"; fi
  done 2> /dev/null
  sleep 1
  for pid in $(marked); do kill -KILL "$pid" 2> /dev/null; done
  rm -rf "$outer"
}
trap cleanup EXIT

for sig in TERM INT; do
  TMPDIR=$outer setsid bash scripts/run-tests.sh "$build" e2e > "$outer.$sig.log" 2>&1 &
  group=$!
  # The section has started a real program once a pelmora-gui of the run is there.
  started=0
  for _ in $(seq 600); do
    for pid in $(marked); do
      [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = pelmora-gui ] && started=1
    done
    [ $started = 1 ] && break
    sleep 0.2
  done
  if [ $started = 0 ]; then
    tail -20 "$outer.$sig.log"
    echo "FAIL: SIG$sig: the end-to-end section started no program"
    failed=$((failed + 1))
    kill -KILL -- -"$group" 2> /dev/null
    continue
  fi
  kill -"$sig" -- -"$group"
  # Ended within a bound that no load reaches.
  for _ in $(seq 150); do
    [ -z "$(marked)" ] && [ -z "$(ls -A "$outer")" ] && break
    sleep 0.2
  done
  left=$(for pid in $(marked); do cat "/proc/$pid/comm" 2> /dev/null; done | sort | uniq -c | tr '\n' ' ')
  if [ -n "$left" ] || [ -n "$(ls -A "$outer")" ]; then
    echo "FAIL: SIG$sig to the run left running: ${left:-nothing}; in its folder: $(ls -A "$outer" | tr '\n' ' ')"
    failed=$((failed + 1))
    cleanup
    mkdir -p "$outer"
  else
    passed=$((passed + 1))
  fi
  wait "$group" 2> /dev/null
  rm -f "$outer.$sig.log"
done

echo "interrupt: $passed passed, $failed failed"
[ $failed -eq 0 ]
