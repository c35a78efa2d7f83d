#!/usr/bin/env bash
# Snapshots of a work folder of 100,000 small files (100 B to 4 KB, 1,000 folders), warm
# cache, side by side with hyperfine in one run:
#   snapshot_create against `cp -a` of the same tree (target: within 1.1x);
#   a restore after a change (5% of the files edited, 1% removed, 1% added, 1% made
#   read-only) against `rsync -a --delete` from an untouched copy (target: within 1.1x);
#   a dry-run restore (target: under 0.5 s).
# Both sides of each ratio are measured in the same run: on a shared, loaded machine only
# the ratio means anything.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsync > /dev/null || { echo "bench/snapshot.sh: rsync is needed (apt-get install rsync)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
driver=$work/snapshot_driver
g++ -std=gnu++20 -O2 -DNDEBUG -Inative/src -pthread -o "$driver" bench/native/snapshot_driver.cpp \
    native/src/snapshot/{snapshot,manifest}.cpp \
    native/src/files/{listing,file_ops,temp_journal,sandbox,beneath,data_dir,unicode_text}.cpp native/src/base/{utf8,json_text,strict_record}.cpp
python3 - "$tree" <<'PY'
import os, random, sys
root, rnd = sys.argv[1], random.Random(3)
for i in range(100000):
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

hyperfine --warmup 1 --runs 3 -N --export-json "$work/create.json" \
  --prepare "rm -rf $work/snap2 $work/copy" \
  --command-name snapshot_create "$driver create $work/original $work/snap2" \
  --command-name "cp -a" "cp -a $work/original $work/copy" > /dev/null
hyperfine --warmup 1 --runs 5 -N --export-json "$work/restore.json" \
  --prepare "rsync -a --delete $work/changed/ $tree/" \
  --command-name snapshot_restore "$driver restore $tree $work/snap" \
  --command-name "rsync -a --delete" "rsync -a --delete $work/original/ $tree/" > /dev/null
rsync -a --delete "$work/changed/" "$tree/"
hyperfine --warmup 2 --runs 10 -N --export-json "$work/dry.json" \
  --command-name "dry-run restore" "$driver dry-run $tree $work/snap" > /dev/null
"$driver" restore "$tree" "$work/snap" > /dev/null
diff -r "$work/original" "$tree" > /dev/null || { echo "bench/snapshot.sh: the restored tree differs" >&2; exit 1; }
python3 - "$work/create.json" "$work/restore.json" "$work/dry.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for f in sys.argv[1:] for x in json.load(open(f))["results"]}
def ratio(a, b, target):
    print(f"{a} {r[a]*1000:.0f} ms, {b} {r[b]*1000:.0f} ms, ratio {r[a]/r[b]:.2f}x (target {target}x)")
ratio("snapshot_create", "cp -a", 1.1)
ratio("snapshot_restore", "rsync -a --delete", 1.1)
print(f"dry-run restore {r['dry-run restore']*1000:.0f} ms (target 500 ms)")
PY
