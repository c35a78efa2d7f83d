#!/usr/bin/env bash
# `pelmora run` of a job whose page answers at once, side by side with the bare WebKitGTK
# window of the start-up benchmark; then the peak memory of ten runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${PELMORA_BUILD_DIR:-build}")
work=$(mktemp -d)
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
cd "$work"
# No reset of the display server between programs (startup.sh says why).
xvfb-run -a -s "-screen 0 1400x900x24 -noreset" bash -c "
  hyperfine --warmup 2 --runs 10 -i --export-json $work/launcher.json \
    '$build/pelmora run ciao' '$build/bench-bare-window' >/dev/null
  peak=0
  for i in \$(seq 10); do
    /usr/bin/time -f '%M' -o $work/rss '$build/pelmora' run ciao >/dev/null 2>&1 || true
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
