#!/usr/bin/env bash
# page_inspect of a small page with waitMs 0 and a screenshot: median wall time of 10 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMORA_BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site"
cat > "$work/site/index.html" <<'HTML'
<!doctype html><html><head><title>Piccola pagina</title></head>
<body><h1>Ciao</h1><p>Una pagina piccola.</p><script>console.log('pronta')</script></body></html>
HTML
export HOME=$work XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
xvfb-run -a -s "-screen 0 1400x900x24" "$build/bench-live-inspect" "$work/site" 10
