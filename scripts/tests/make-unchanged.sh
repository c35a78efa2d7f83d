#!/usr/bin/env bash
# On a built tree where nothing changed, `make run` goes straight to the window: it neither
# builds the page again (which would re-embed it and relink pelmora-gui) nor compiles or
# links anything. Runs what `make run` runs before it starts the window, twice.
#
#   scripts/tests/make-unchanged.sh BUILD
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
failed=0
# The first run brings the tree up to date (a pull may have changed it); the second has nothing to do.
make programs BUILD="$build" JOBS=2 > /dev/null 2>&1
log=$(make programs BUILD="$build" JOBS=2 2>&1)
if [ $? -ne 0 ] || grep -E "npm run build|Building|Linking|^cmake" <<< "$log"; then
  echo "$log" | tail -20
  echo "FAIL: make built again what had not changed"
  failed=1
fi
echo "make-unchanged: $((1 - failed)) passed, $failed failed"
exit $failed
