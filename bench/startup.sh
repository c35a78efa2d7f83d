#!/usr/bin/env bash
# Start-up of pelmora-gui (process start to the page's first command call) side by side
# with a bare WebKitGTK window loading a static page from a custom scheme.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMORA_BUILD_DIR:-build}
export HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d) XDG_CACHE_HOME=$(mktemp -d)
xvfb-run -a -s "-screen 0 1400x900x24" \
  hyperfine --warmup 3 --runs 20 --export-json /tmp/pelmora-startup.json \
  "$build/bench-startup-pelmora" "$build/bench-bare-window"
python3 - <<'PY'
import json
r = json.load(open("/tmp/pelmora-startup.json"))["results"]
p, b = r[0]["mean"], r[1]["mean"]
print(f"start-up: pelmora-gui {p*1000:.0f} ms, bare window {b*1000:.0f} ms, ratio {p/b:.2f} (target <= 1.3)")
PY
