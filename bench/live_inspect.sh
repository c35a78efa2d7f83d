#!/usr/bin/env bash
# page_inspect of a small page with waitMs 0 and a screenshot: median wall time of 10 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMORA_BUILD_DIR:-build}
driver="$build/bench-live-driver"
work=$(mktemp -d)
cleanup() {
  [ -n "${live_pid:-}" ] && kill "$live_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/site"
cat > "$work/site/index.html" <<'HTML'
<!doctype html><html><head><title>Piccola pagina</title></head>
<body><h1>Ciao</h1><p>Una pagina piccola.</p><script>console.log('pronta')</script></body></html>
HTML
mkfifo "$work/in"
"$driver" serve "$work/site" < "$work/in" > "$work/port" &
live_pid=$!
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export HOME=$work XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
xvfb-run -a -s "-screen 0 1400x900x24" "$driver" inspect "http://127.0.0.1:$(cat "$work/port")/index.html" 10
