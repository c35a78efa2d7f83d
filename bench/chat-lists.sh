#!/usr/bin/env bash
# Long chats and many chats in the real pelmora-gui (needs a build with pelmora-gui-probe and
# xvfb-run); see bench/chat-lists.ts.
set -euo pipefail
cd "$(dirname "$0")/.."
export PELMORA_BUILD_DIR=${PELMORA_BUILD_DIR:-build}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
npx rolldown bench/chat-lists.ts --platform node --format esm --file "$out/chat-lists.mjs" >/dev/null
node "$out/chat-lists.mjs"
