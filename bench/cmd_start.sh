#!/usr/bin/env bash
# cmd_run start latency with the program at 1 GB resident (call to the first output line of
# `true; echo x`), interleaved with fork+exec from the same process and with bare posix_spawn
# of the same shell line (bash, as cmd_run runs it); and 50 concurrent cmd_run calls. Targets:
# median under 10 ms and within 1.2x of bare posix_spawn; all 50 answered within 1 s and
# within 1.5x of 50 bare posix_spawn calls.
set -euo pipefail
cd "$(dirname "$0")/.."
# A release build of this clone's own sources (a folder configured from another clone is refused
# by cmake); PELMORA_BUILD_DIR names another.
build=${PELMORA_BUILD_DIR:-$PWD/build-bench}
cmake -S native -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" bench-cmd-start >/dev/null
"$build/bench-cmd-start" "${1:-1024}" "${2:-100}"
