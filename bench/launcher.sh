#!/usr/bin/env bash
# `pelmora run` of a job whose provider answers at once (a local server, bench/launcher-provider.mjs),
# beside the bare WebKitGTK window of the start-up benchmark; then the peak memory of ten runs.
# The two run in turns, round after round (bench/interleaved.py), so a busy machine weighs on
# both alike; their medians are compared. A job that fails fails the benchmark: a run that
# stops at an error measures nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(realpath "${PELMORA_BUILD_DIR:-build}")
rounds=${LAUNCHER_ROUNDS:-15}
work=$(mktemp -d)
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
# As in startup.sh: without a session bus pelmora-gui starts none, while the bare window would
# start one of its own on every run (which outlives it); both run with the bus turned off alike.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS=disabled:
node bench/launcher-provider.mjs >"$work/port" &
provider=$!
trap 'kill $provider 2>/dev/null; wait $provider 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
mkdir -p "$work/data/Pelmora" "$work/lavoro"
printf '{"providers":[{"id":"bench","name":"Bench","baseUrl":"http://127.0.0.1:%s/v1","apiKey":""}],"defaultModel":"bench::bench-model"}' \
  "$(cat "$work/port")" >"$work/data/Pelmora/config.json"
cd "$work/lavoro"
# No reset of the display server between programs (startup.sh says why).
xvfb-run -a -s "-screen 0 1400x900x24 -noreset" bash -c '
  build=$1 work=$2 rounds=$3 repo=$4
  "$build/pelmora" run ciao >/dev/null || { echo "pelmora run: the job failed" >&2; exit 1; }
  python3 "$repo/bench/interleaved.py" --direct --rounds "$rounds" --warmup 2 \
    run "" "$(printf %q "$build/pelmora") run ciao" bare "" "$(printf %q "$build/bench-bare-window")" \
    >"$work/launcher.json"
  peak=0
  for i in $(seq 10); do
    /usr/bin/time -f %M -o "$work/rss" "$build/pelmora" run ciao >/dev/null 2>&1
    kb=$(tail -1 "$work/rss")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo $peak >"$work/peak"
' launcher "$build" "$work" "$rounds" "$repo"
python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
r = json.load(open(f"{work}/launcher.json"))
run, bare, load = r["run"], r["bare"], r["load"]
pairs = statistics.median(a / b for a, b in zip(run["times"], bare["times"]))
peak = int(open(f"{work}/peak").read())
print(f"pelmora run: {run['median']*1000:.0f} ms, bare window {bare['median']*1000:.0f} ms "
      f"(medians of {len(run['times'])} rounds in turns), ratio {run['median']/bare['median']:.2f} (target <= 1.2); "
      f"median of the rounds' own ratios {pairs:.2f}; machine load {load['before']:.1f} to {load['after']:.1f}")
print(f"peak RSS of the launcher's process tree as waited for: {peak/1024:.1f} MiB")
PY
