#!/usr/bin/env bash
# Planted faults (`make mutants`): each patch in tests/mutants/ is applied alone to a scratch
# copy of the tree as it is now (uncommitted changes and new files included), and every test
# its header names must fail there. A fault no test sees is a mechanism without a test.
#
#   scripts/mutants.sh [BUILD] [NAME...]
#
# A patch, tests/mutants/NAME.patch, is a unified diff (as `git diff` prints it) after a header
# of comment lines:
#   # mechanism: what the fault breaks
#   # must fail: a command run at the copy's top (one or more such lines)
# A command that drives the built programs (the e2e, WebKit or screen configurations, ctest, or
# anything under build/) gets the copy built first (`make build`); the page's own tests run
# from the sources.
#
# The copy is BUILD/mutants/tree. It keeps its build folder, its built page and its links to
# this tree's npm folders from one patch to the next: before each patch only the files whose
# content differs from this tree are written again (with a new time, so that make and ninja
# rebuild just what the last patch and this one touched), and ccache, when installed, shares
# the compiler's work. Before the patches, the commands they name run once on the copy
# unchanged: a command that fails without a fault proves nothing (MUTANTS_BASELINE=0 skips
# this). Every step has a bound in seconds: MUTANTS_COPY_LIMIT, MUTANTS_BUILD_LIMIT,
# MUTANTS_COMMAND_LIMIT. Each command's output is kept in BUILD/mutants/logs.
#
# Prints one row per patch (mutant, mechanism, caught by, survived, seconds taken: its copy,
# build and commands) and the whole run's time, and fails when a command
# passed (the mutant survived), failed unpatched or ran past its bound, or a patch lacks its
# header, does not apply or does not build.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source=${MUTANTS_SOURCE:-$here}
patches=${MUTANTS_DIR:-$source/tests/mutants}
build=${1:-build}
shift || true
case $build in /*) ;; *) build=$source/$build ;; esac
work=$build/mutants
tree=$work/tree
logs=$work/logs
copy_limit=${MUTANTS_COPY_LIMIT:-600}
build_limit=${MUTANTS_BUILD_LIMIT:-3600}
command_limit=${MUTANTS_COMMAND_LIMIT:-1800}
jobs=${JOBS:-$(nproc)}

die() {
  echo "mutants: $*" >&2
  exit 2
}

git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1 || die "$source is not a git work tree"
mkdir -p "$work" || die "cannot make $work"
# One run at a time: the copy is shared.
exec 9> "$work/lock"
flock -n 9 || die "another run is using $work"
rm -rf "$logs"
mkdir -p "$tree" "$logs"

# The patches asked for, else every one.
selected=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    file=$patches/${name%.patch}.patch
    [ -f "$file" ] || die "no patch $file"
    selected+=("$file")
  done
else
  shopt -s nullglob
  selected=("$patches"/*.patch)
  shopt -u nullglob
fi
[ ${#selected[@]} -gt 0 ] || die "no patch in $patches"

# The header: the comment lines before the diff.
header() { sed -n '/^#/!q; p' "$1"; }
mechanism() { header "$1" | sed -n 's/^# *mechanism: *//p' | head -n 1; }
commands() { header "$1" | sed -n 's/^# *must fail: *//p'; }

needs_build() {
  grep -qE 'vitest\.(e2e|webkit|screens)\.config|(^|[^[:alnum:]_-])ctest([^[:alnum:]_-]|$)|(^|[ /"=])build/' <<< "$1"
}

# The files of the tree as git sees them: tracked and new ones not ignored, as they are now.
tree_files() {
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [ -e "$source/$f" ] || [ -L "$source/$f" ]; then printf '%s\0' "$f"; fi
    done
}

# Each entry of an npm folder of this tree linked from the copy's, but the page's build stamp
# and the tools' caches, which are the copy's own.
link_modules() {
  local from=$source/$1 to=$tree/$1 entry name
  [ -d "$from" ] || return 0
  mkdir -p "$to"
  find "$to" -maxdepth 1 -xtype l -delete
  for entry in "$from"/* "$from"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=${entry##*/}
    case $name in .pelmora-page | .vite | .vite-temp | .cache) continue ;; esac
    [ -L "$to/$name" ] || [ ! -e "$to/$name" ] || continue
    ln -sfn "$entry" "$to/$name"
  done
}

# Brings the copy to this tree's content: files that differ are written again, files that are
# not in this tree go, the copy's build output stays.
sync_tree() {
  local list=$work/files times=()
  tree_files > "$list"
  # The first copy keeps the files' times, so that the page built here serves it; later ones
  # do not: a file written again is newer than what was built from the last patch.
  [ -n "$(ls -A "$tree")" ] || times=(--times)
  rsync -r --links --perms --checksum "${times[@]}" --from0 --files-from="$list" "$source/" "$tree/" || return 1
  (cd "$tree" && find . -path ./build -prune -o -path ./dist -prune -o -path ./dist-injected -prune \
    -o -path ./node_modules -prune -o -path ./tools/lint/node_modules -prune -o -path ./.tools -prune -o -path ./.git -prune \
    -o \( -type f -o -type l \) -printf '%P\0') | sort -z > "$work/present"
  sort -z "$list" | comm -z -23 "$work/present" - | (cd "$tree" && xargs -0 -r rm -f) || return 1
  link_modules node_modules
  link_modules tools/lint/node_modules
  # A repository of its own, whose index holds the tree's files, as a clone's does.
  [ -d "$tree/.git" ] || git -C "$tree" init -q || return 1
  git -C "$tree" add -A || return 1
  if [ -d "$source/.tools" ] && [ ! -e "$tree/.tools" ]; then ln -s "$source/.tools" "$tree/.tools"; fi
  # The page this tree built, while the copy has none of its own: make builds it again only
  # when a patch changes what it is built from.
  if [ ! -e "$tree/node_modules/.pelmora-page" ] && [ -f "$source/node_modules/.pelmora-page" ]; then
    rm -rf "$tree/dist" "$tree/dist-injected"
    cp -a "$source/dist" "$tree/dist" 2> /dev/null
    cp -a "$source/dist-injected" "$tree/dist-injected" 2> /dev/null
    cp -p "$source/node_modules/.pelmora-page" "$tree/node_modules/.pelmora-page"
  fi
  return 0
}

# The processes a command started, found by the temporary folder it was given.
left_by() {
  TMPDIR= grep -lsz -e "^TMPDIR=$1\$" -e "^TMPDIR=$1/" /proc/[0-9]*/environ | TMPDIR= cut -d/ -f3
}

end_left() {
  local pid left
  left=$(left_by "$1")
  if [ -n "$left" ]; then
    for pid in $left; do
      if [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = Xvfb ]; then kill -TERM "$pid"; else kill -KILL "$pid"; fi
    done 2> /dev/null
    for _ in $(seq 50); do
      [ -z "$(left_by "$1")" ] && break
      sleep 0.1
    done
    for pid in $(left_by "$1"); do kill -KILL "$pid" 2> /dev/null; done
  fi
  rm -rf "$1"
}

# The copy's tools, apart from whatever make or a test run around this one set.
in_copy() {
  (cd "$tree" && env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS PELMORA_BUILD_DIR="$tree/build" "$@")
}

# Builds the copy when `$1` (the commands) needs it; 0 when built or not needed.
build_copy() {
  local log=$2
  needs_build "$1" || return 0
  if command -v ccache > /dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    # Paths below this tree are hashed relative to the build folder, the same in the copy, and
    # the build folder itself is not hashed: a copy built again hits what an earlier one left.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  fi
  in_copy timeout -k 30 "$build_limit" make build BUILD=build JOBS="$jobs" WERROR=OFF > "$log" 2>&1
}

# Runs one command in the copy with its own temporary folder: 0 passed, 1 failed, 2 past its bound.
run_command() {
  local command=$1 log=$2 tmp status
  tmp=$(mktemp -d "$work/tmp.XXXXXX")
  chmod 711 "$tmp"
  in_copy env TMPDIR="$tmp" timeout -k 30 "$command_limit" bash -c "$command" > "$log" 2>&1
  status=$?
  end_left "$tmp"
  [ $status -eq 0 ] && return 0
  [ $status -eq 124 ] || [ $status -eq 137 ] && return 2
  return 1
}

# A patch's name in the table and its logs.
name_of() {
  local n=${1##*/}
  echo "${n%.patch}"
}

rows=()
failed=0
started=$SECONDS
row() {
  local cells=("${@:1:4}")
  cells=("${cells[@]//|/\\|}")
  rows+=("| ${cells[0]} | ${cells[1]} | ${cells[2]} | ${cells[3]} | $((SECONDS - started)) s |")
  [ "$5" = ok ] || failed=$((failed + 1))
}

# The copy brought up to date, within its bound.
sync_copy() {
  export -f tree_files link_modules sync_tree
  export source tree work
  timeout -k 10 "$copy_limit" bash -c sync_tree
}

# The commands that fail without a fault, with why.
declare -A unpatched=()
if [ "${MUTANTS_BASELINE:-1}" != 0 ]; then
  echo "== mutants: the named commands on the copy unchanged"
  all=""
  for patch in "${selected[@]}"; do all+=$(commands "$patch")$'\n'; done
  if ! sync_copy; then die "cannot copy the tree to $tree"; fi
  if ! build_copy "$all" "$logs/unchanged.build.log"; then
    die "the copy does not build unchanged: $logs/unchanged.build.log"
  fi
  n=0
  while IFS= read -r command; do
    [ -n "$command" ] && [ -z "${unpatched[$command]+x}" ] || continue
    n=$((n + 1))
    log=$logs/unchanged.$n.log
    echo "   $command"
    run_command "$command" "$log"
    case $? in
      0) unpatched[$command]="" ;;
      1) unpatched[$command]="fails unpatched ($log)" ;;
      2) unpatched[$command]="past its bound unpatched ($log)" ;;
    esac
  done <<< "$all"
fi

patches_from=$SECONDS
for patch in "${selected[@]}"; do
  name=$(name_of "$patch")
  what=$(mechanism "$patch")
  mapfile -t named < <(commands "$patch")
  echo "== mutant $name: ${what:-?}"
  started=$SECONDS
  if [ -z "$what" ] || [ ${#named[@]} -eq 0 ]; then
    row "$name" "${what:-?}" "" "no header: '# mechanism:' and '# must fail:' lines come first" bad
    continue
  fi
  if ! sync_copy; then
    row "$name" "$what" "" "the tree could not be copied" bad
    continue
  fi
  if ! apply=$(cd "$tree" && GIT_CEILING_DIRECTORIES=$(dirname "$tree") git apply --whitespace=nowarn "$patch" 2>&1); then
    row "$name" "$what" "" "does not apply to the tree: ${apply//$'\n'/ }" bad
    echo "   the patch does not apply: $apply"
    continue
  fi
  joined=$(printf '%s\n' "${named[@]}")
  if ! build_copy "$joined" "$logs/$name.build.log"; then
    row "$name" "$what" "" "does not build ($logs/$name.build.log)" bad
    echo "   does not build: $logs/$name.build.log"
    continue
  fi
  caught=()
  missed=()
  n=0
  for command in "${named[@]}"; do
    n=$((n + 1))
    log=$logs/$name.$n.log
    if [ -n "${unpatched[$command]:-}" ]; then
      missed+=("\`$command\`: ${unpatched[$command]}")
      continue
    fi
    echo "   $command"
    run_command "$command" "$log"
    case $? in
      0) missed+=("\`$command\`") ;;
      1) caught+=("\`$command\`") ;;
      2) missed+=("\`$command\`: past its bound of ${command_limit} s ($log)") ;;
    esac
  done
  by=$(printf '%s; ' "${caught[@]}")
  left=$(printf '%s; ' "${missed[@]}")
  if [ ${#missed[@]} -eq 0 ]; then
    row "$name" "$what" "${by%; }" "no" ok
  else
    row "$name" "$what" "${by%; }" "${left%; }" bad
  fi
done

echo
echo "| mutant | mechanism | caught by | survived | time |"
echo "| --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
echo "mutants: ${SECONDS} s in all, $((SECONDS - patches_from)) s of them for the patches"
if [ $failed -gt 0 ]; then
  echo "mutants: $failed of ${#selected[@]} not caught (logs in $logs)"
  exit 1
fi
echo "mutants: all ${#selected[@]} caught (logs in $logs)"
