#!/usr/bin/env bash
# Starts the windowed program; without a display, inside a private X server.
set -euo pipefail
program=$1
shift || true
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
echo "run: no display; starting Pelmora under a private X server (xvfb-run)"
exec xvfb-run -a -s "-screen 0 1400x900x24" "$program" "$@"
