#!/usr/bin/env bash
# The shell's HTTP client reading 100 MiB in the real page against curl (needs a build with
# pelmora-gui-probe and xvfb-run); see bench/http-relay.ts. Then WebKit's custom-scheme path
# alone, with no network behind it (bench/native/scheme_stream.cpp): what the page's side of
# the relay can reach at best.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/http-relay.ts --platform node --format esm --file "$out/http-relay.mjs" >/dev/null
node "$out/http-relay.mjs"
xvfb-run -a "$PELMORA_BUILD_DIR/bench-scheme-stream" 2>/dev/null |
  while read -r source ms rate; do
    case "$source" in
      memory) echo "scheme path alone, memory stream:   best ${rate} MiB/s (${ms} ms)" ;;
      relay) echo "scheme path alone, relay from memory: best ${rate} MiB/s (${ms} ms)" ;;
      *) echo "scheme path alone: $source $ms $rate" ;;
    esac
  done
