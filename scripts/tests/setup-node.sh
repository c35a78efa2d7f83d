#!/usr/bin/env bash
# The set-up on a machine whose Node is too old for the build tools (a fresh Debian 12 has 18):
# it must bring a private Node and npm that the tools accept, leave them alone when run again,
# and `check` must refuse the old one. The old Node is a stand-in that only reports 18.
set -uo pipefail
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

real_node=$(command -v node)
mkdir -p "$tmp/old"
cat > "$tmp/old/node" <<SH
#!/bin/sh
[ "\$1" = --version ] && { echo v18.20.4; exit 0; }
exec "$real_node" "\$@"
SH
chmod 755 "$tmp/old/node"
export PELMORA_NODE_DIR="$tmp/tools/node"
# The private npm keeps a compile cache, in the system temp folder unless told otherwise.
export NODE_COMPILE_CACHE="$tmp/compile-cache"

PATH="$tmp/old:$PATH" bash scripts/setup-node.sh check >/dev/null 2>&1 && fail "check accepted Node 18"

PATH="$tmp/old:$PATH" bash scripts/setup-node.sh > "$tmp/first.log" 2>&1 || { cat "$tmp/first.log"; fail "install failed"; }
[ "$("$PELMORA_NODE_DIR/bin/node" --version 2>/dev/null)" = v22.23.5 ] || fail "private node is not 22.23.5"
[ "$("$PELMORA_NODE_DIR/bin/npm" --version 2>/dev/null)" = 11.21.3 ] || fail "private npm is not 11.21.3"
PATH="$PELMORA_NODE_DIR/bin:$tmp/old:$PATH" bash scripts/setup-node.sh check || fail "check refused the private Node"

PATH="$tmp/old:$PATH" bash scripts/setup-node.sh > "$tmp/second.log" 2>&1 || fail "second run failed"
grep -q installing "$tmp/second.log" && fail "second run installed again"
[ -e "$PELMORA_NODE_DIR.new" ] || [ -e "$PELMORA_NODE_DIR.old" ] && fail "staging folders left behind"

if [ $failed -eq 0 ]; then echo "setup-node: 1 passed, 0 failed"; else echo "setup-node: 0 passed, 1 failed"; fi
exit $failed
