#!/usr/bin/env bash
# The planted-fault runner (scripts/mutants.sh) on a small tree of its own, nothing built: the
# copy holds the tree as it is now (a change not committed, a new file), each patch is applied
# alone, and the table tells a mutant caught from one that survived, a patch that no longer
# applies, one without its header, a command that fails without a fault and one past its bound.
set -uo pipefail
cd "$(dirname "$0")/../.."
runner=$PWD/scripts/mutants.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

repo=$tmp/repo
mkdir -p "$repo/patches"
git -C "$repo" init -q
printf 'uno\n' > "$repo/a.txt"
git -C "$repo" add a.txt
git -C "$repo" -c user.name=t -c user.email=t@t commit -qm a
# The tree as it is now: a.txt changed, b.txt new.
printf 'due\n' > "$repo/a.txt"
printf 'nuovo\n' > "$repo/b.txt"

patch() {
  local name=$1 file=$2 from=$3 to=$4
  shift 4
  {
    printf '%s\n' "$@"
    printf 'diff --git a/%s b/%s\n--- a/%s\n+++ b/%s\n@@ -1 +1 @@\n-%s\n+%s\n' "$file" "$file" "$file" "$file" "$from" "$to"
  } > "$repo/patches/$name.patch"
}
# Applies only to the change not committed; the new file is there beside it.
patch caught a.txt due tre "# mechanism: a.txt says due" "# must fail: grep -qx due a.txt" "# must fail: test -f b.txt && grep -qx due a.txt"
# Sees a.txt as the tree has it, not as the last patch left it.
patch survives b.txt nuovo altro "# mechanism: b.txt is new" "# must fail: grep -qx due a.txt"
patch stale a.txt uno quattro "# mechanism: written for an older tree" "# must fail: true"
patch headless a.txt due tre
patch flaky a.txt due tre "# mechanism: a test that fails without a fault" "# must fail: false"
patch hangs a.txt due tre "# mechanism: a test that hangs" "# must fail: ! grep -qx tre a.txt || sleep 60"

run() {
  MUTANTS_SOURCE=$repo MUTANTS_DIR=$repo/patches MUTANTS_COMMAND_LIMIT=3 bash "$runner" "$tmp/build" "$@" > "$tmp/out" 2>&1
}

run
status=$?
[ $status -eq 1 ] || fail "a run with mutants not caught ended with $status, not 1"
expect_row() {
  grep -qF -- "$1" "$tmp/out" || fail "no row «$1»"
}
expect_row '| caught | a.txt says due | `grep -qx due a.txt`; `test -f b.txt && grep -qx due a.txt` | no |'
expect_row '| survives | b.txt is new |  | `grep -qx due a.txt` |'
expect_row '| stale | written for an older tree |  | does not apply to the tree: '
expect_row "| headless | ? |  | no header: '# mechanism:' and '# must fail:' lines come first |"
expect_row '| flaky | a test that fails without a fault |  | `false`: fails unpatched ('
expect_row '| hangs | a test that hangs |  | `! grep -qx tre a.txt \|\| sleep 60`: past its bound of 3 s ('
expect_row 'mutants: 5 of 6 not caught'
[ -z "$(pgrep -f 'sleep 60' -s 0 2> /dev/null)" ] || fail "the command past its bound is still running"

MUTANTS_BASELINE=0 run caught
[ $? -eq 0 ] || fail "a run of a caught mutant failed"
expect_row 'mutants: all 1 caught'

[ $failures -eq 0 ] || {
  cat "$tmp/out"
  exit 1
}
echo "mutants runner: ok"
