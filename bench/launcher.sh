#!/usr/bin/env bash
# `pelmora run` of a job whose provider answers at once (a local server, bench/launcher-provider.mjs),
# side by side with the bare WebKitGTK window of the start-up benchmark; then the peak memory of
# ten runs. A job that fails fails the benchmark: a run that stops at an error measures nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${PELMORA_BUILD_DIR:-build}")
work=$(mktemp -d)
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
node bench/launcher-provider.mjs >"$work/port" &
provider=$!
trap 'kill $provider 2>/dev/null; wait $provider 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
mkdir -p "$work/data/Pelmora" "$work/lavoro"
printf '{"providers":[{"id":"bench","name":"Bench","baseUrl":"http://127.0.0.1:%s/v1","apiKey":""}],"defaultModel":"bench::bench-model"}' \
  "$(cat "$work/port")" >"$work/data/Pelmora/config.json"
cd "$work/lavoro"
# No reset of the display server between programs (startup.sh says why).
xvfb-run -a -s "-screen 0 1400x900x24 -noreset" bash -c "
  '$build/pelmora' run ciao >/dev/null || { echo 'pelmora run: the job failed' >&2; exit 1; }
  hyperfine --warmup 2 --runs 10 --export-json $work/launcher.json \
    '\"$build/pelmora\" run ciao' '\"$build/bench-bare-window\"' >/dev/null
  peak=0
  for i in \$(seq 10); do
    /usr/bin/time -f '%M' -o $work/rss '$build/pelmora' run ciao >/dev/null 2>&1
    kb=\$(tail -1 $work/rss)
    [ \"\$kb\" -gt \"\$peak\" ] && peak=\$kb
  done
  echo \$peak > $work/peak
"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
r = json.load(open(f"{work}/launcher.json"))["results"]
run, bare = r[0]["mean"], r[1]["mean"]
peak = int(open(f"{work}/peak").read())
print(f"pelmora run: {run*1000:.0f} ms, bare window {bare*1000:.0f} ms, ratio {run/bare:.2f} (target <= 1.2); "
      f"peak RSS of the launcher's process tree as waited for: {peak/1024:.1f} MiB")
PY
