#!/usr/bin/env bash
# Snapshots of a work folder of 100,000 small files (100 B to 4 KB, 1,000 folders), warm
# cache. A snapshot is on the disk when the call returns (its copies flushed before the
# manifest names them; a restore's files flushed before they replace anything, the folders
# after), so each reference is the tool followed by `sync -f` of the file system it wrote to,
# the same flush (syncfs) the program makes:
#   snapshot_create against `cp -a` of the same tree, then its sync (target: within 1.0x);
#   a restore after a change (5% of the files edited, 1% removed, 1% added, 1% made
#   read-only) against `rsync -a --delete` from an untouched copy, then its sync (target:
#   within 1.0x);
#   a dry-run restore (target: under 0.5 s).
# The tools without their sync are timed too, for the cost of the durability alone. Every
# timed run starts on a flushed file system (its preparation ends with a sync), and the
# program and its references run interleaved, round after round, so a busy machine weighs
# on them alike; medians compared. On a shared, loaded machine only the ratio means anything.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsync > /dev/null || { echo "bench/snapshot.sh: rsync is needed (apt-get install rsync)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
driver=$work/snapshot_driver
g++ -std=gnu++20 -O2 -DNDEBUG -Inative/src -I"${PELMORA_BUILD_DIR:-build}/generated" -pthread -o "$driver" bench/native/snapshot_driver.cpp \
    native/src/snapshot/{snapshot,manifest}.cpp \
    native/src/files/{listing,file_ops,temp_journal,sandbox,beneath,data_dir,unicode_text}.cpp native/src/base/{utf8,json_text,strict_record}.cpp
# SNAPSHOT_FILES makes a smaller tree for a quick look; the figures hold for 100,000.
python3 - "$tree" "${SNAPSHOT_FILES:-100000}" <<'PY'
import os, random, sys
root, rnd = sys.argv[1], random.Random(3)
for i in range(int(sys.argv[2])):
    d = os.path.join(root, f"d{i % 200:03d}", f"s{i % 5}")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"f{i}.txt"), "wb").write(os.urandom(rnd.randint(100, 4000)))
PY
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
cp -a "$tree" "$work/original"
# A restore acts only on the folder its snapshot was taken from: the snapshot is of the tree.
"$driver" create "$tree" "$work/snap" > /dev/null
# The changed folder that every restore starts from.
python3 - "$tree" <<'PY'
import os, random, sys
root, rnd = sys.argv[1], random.Random(5)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
for p in rnd.sample(files, len(files) // 20):
    open(p, "ab").write(b"edited")
for p in rnd.sample(files, len(files) // 100):
    if os.path.exists(p):
        os.remove(p)
for i in range(len(files) // 100):
    open(os.path.join(root, f"d{i % 200:03d}", f"new{i}.txt"), "wb").write(os.urandom(rnd.randint(100, 4000)))
for p in rnd.sample(files, len(files) // 100):
    if os.path.exists(p):
        os.chmod(p, 0o444)
PY
cp -a "$tree" "$work/changed"

rounds=${SNAPSHOT_ROUNDS:-5}
# SNAPSHOT_DRY_RUN_ONLY=1 times the dry-run restore alone (a minute instead of ten).
if [ -z "${SNAPSHOT_DRY_RUN_ONLY:-}" ]; then
python3 bench/interleaved.py --rounds "$rounds" --warmup 1 \
  snapshot_create "rm -rf $work/snap2; sync -f $work" "$driver create $work/original $work/snap2" \
  "cp -a + sync" "rm -rf $work/copy; sync -f $work" "cp -a $work/original $work/copy && sync -f $work/copy" \
  "cp -a" "rm -rf $work/copy; sync -f $work" "cp -a $work/original $work/copy" > "$work/create.json"
python3 bench/interleaved.py --rounds "$rounds" --warmup 1 \
  snapshot_restore "rsync -a --delete $work/changed/ $tree/; sync -f $work" "$driver restore $tree $work/snap" \
  "rsync -a --delete + sync" "rsync -a --delete $work/changed/ $tree/; sync -f $work" \
  "rsync -a --delete $work/original/ $tree/ && sync -f $tree" \
  "rsync -a --delete" "rsync -a --delete $work/changed/ $tree/; sync -f $work" "rsync -a --delete $work/original/ $tree/" \
  > "$work/restore.json"
fi
rsync -a --delete "$work/changed/" "$tree/"
sync -f "$work"  # as every timed run: no writeback of the trees just made weighs on it
hyperfine --warmup 2 --runs 10 -N --export-json "$work/dry.json" \
  --command-name "dry-run restore" "$driver dry-run $tree $work/snap" > /dev/null
"$driver" restore "$tree" "$work/snap" > /dev/null
diff -r "$work/original" "$tree" > /dev/null || { echo "bench/snapshot.sh: the restored tree differs" >&2; exit 1; }
python3 - "$work/dry.json" "$work/create.json" "$work/restore.json" <<'PY'
import json, os, sys
dry = json.load(open(sys.argv[1]))["results"][0]["median"]
runs = [json.load(open(f)) for f in sys.argv[2:] if os.path.exists(f)]
r = {k: v["median"] for run in runs for k, v in run.items() if k != "load"}
def ratio(a, b, target, bare):
    print(f"{a} {r[a]*1000:.0f} ms, {b} {r[b]*1000:.0f} ms, ratio {r[a]/r[b]:.2f}x (target <= {target}x); "
          f"against {bare} without its sync ({r[bare]*1000:.0f} ms) {r[a]/r[bare]:.2f}x")
if runs:
    ratio("snapshot_create", "cp -a + sync", 1.0, "cp -a")
    ratio("snapshot_restore", "rsync -a --delete + sync", 1.0, "rsync -a --delete")
print(f"dry-run restore {dry*1000:.0f} ms (target 500 ms)")
if runs:
    loads = [run["load"][k] for run in runs for k in ("before", "after")]
    print(f"machine load (1 min) during the runs: {min(loads):.1f} to {max(loads):.1f}; medians of {len(runs[0]['snapshot_create']['times'])} interleaved rounds")
else:
    print(f"machine load (1 min) after the run: {os.getloadavg()[0]:.1f}")
PY
