#!/usr/bin/env bash
# A command printing 200,000 short lines: time from cmd_run to "cmd-exit" (every line checked,
# in order, by a counting sink) against the same command writing to a file. Medians of 7
# runs. Target: within 3x. Three producers: seq (as fast as a program can write), a shell
# loop, and awk flushing every line.
set -euo pipefail
cd "$(dirname "$0")/.."
# A release build of this clone's own sources (a folder configured from another clone is refused
# by cmake); PELMORA_BUILD_DIR names another.
build=${PELMORA_BUILD_DIR:-$PWD/build-bench}
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" bench-cmd-output >/dev/null
"$build/bench-cmd-output" 200000 'seq 1 200000'
"$build/bench-cmd-output" 200000 'i=1; while [ $i -le 200000 ]; do echo $i; i=$((i+1)); done'
"$build/bench-cmd-output" 200000 "awk 'BEGIN { for (i = 1; i <= 200000; i++) { print i; fflush() } }'"
