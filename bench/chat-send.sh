#!/usr/bin/env bash
# Sending in a long chat against a short one in the real pelmora-gui (needs a build with
# pelmora-gui-probe and xvfb-run); see bench/chat-send.ts. SEND_ROUNDS pages per size take
# turns (3); SEND_TIMELINE=1 prints where the time of each page's median send went.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/chat-send.ts --platform node --format esm --file "$out/chat-send.mjs" >/dev/null
node "$out/chat-send.mjs"
