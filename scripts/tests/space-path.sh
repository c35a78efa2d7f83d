#!/usr/bin/env bash
# A clone in a folder whose path holds a space: make passes the page's folders to CMake whole
# (cut at the space, they made CMake say the page was missing and should be built first), and
# the architecture check finds the tree's files. The tree is copied as it is, its npm folders
# linked entry by entry and its built page kept with its times, so that nothing is downloaded
# and the page is not built again.
set -uo pipefail
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy="$tmp/una cartella/pelmora"
mkdir -p "$copy"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done |
  tar --null -T - -cf - | tar -xf - -C "$copy"
for folder in node_modules tools/lint/node_modules; do
  mkdir -p "$copy/$folder"
  for entry in "$folder"/* "$folder"/.[!.]*; do
    [ -e "$entry" ] || continue
    case ${entry##*/} in .pelmora-page | .vite | .vite-temp | .cache) continue ;; esac
    ln -s "$PWD/$entry" "$copy/$entry"
  done
done
[ -d .tools ] && ln -s "$PWD/.tools" "$copy/.tools"
# A clone: git knows its files (the architecture check asks it).
git -C "$copy" init -q && git -C "$copy" add -A
if [ -f node_modules/.pelmora-page ]; then
  cp -a dist dist-injected "$copy/"
  cp -p node_modules/.pelmora-page "$copy/node_modules/"
fi

if (cd "$copy" && env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS timeout 900 make configure BUILD=build) > "$tmp/configure.log" 2>&1; then
  grep -qxF "PELMORA_INJECTED:PATH=$copy/dist-injected" "$copy/build/CMakeCache.txt" ||
    fail "CMake got another folder of the injected scripts: $(grep PELMORA_INJECTED: "$copy/build/CMakeCache.txt")"
else
  fail "make configure failed: $(tail -5 "$tmp/configure.log")"
fi
(cd "$copy" && node scripts/check-architecture.mjs > "$tmp/architecture.log" 2>&1) ||
  fail "the architecture check failed: $(tail -3 "$tmp/architecture.log")"

[ $failures -eq 0 ] || exit 1
echo "a clone under a path with a space: ok"
