#!/usr/bin/env bash
# snapshot_create against `cp -a` of the same 20,000-file / ~180 MB tree (target: within
# 1.1x), and a dry-run restore of it (target: under 0.5 s). Warm cache, hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
driver=$work/snapshot_driver
g++ -std=gnu++20 -O2 -DNDEBUG -Inative/src -pthread -o "$driver" bench/native/snapshot_driver.cpp \
    native/src/snapshot/{snapshot,manifest}.cpp \
    native/src/files/{listing,file_ops,sandbox,beneath,data_dir,unicode_text}.cpp native/src/base/{utf8,json_text,strict_record}.cpp
python3 - "$tree" <<'PY'
import os, random, sys
root, rnd = sys.argv[1], random.Random(3)
for i in range(20000):
    d = os.path.join(root, f"d{i % 400:03d}", f"s{i % 7}")
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, f"f{i}.txt"), "wb").write(os.urandom(rnd.randint(1000, 17000)))
PY
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
"$driver" create "$tree" "$work/snap"
hyperfine --warmup 2 --runs 8 -N --export-json "$work/create.json" \
  --prepare "rm -rf $work/snap $work/copy" \
  --command-name snapshot_create "$driver create $tree $work/snap" \
  --command-name "cp -a" "cp -a $tree $work/copy" > /dev/null
"$driver" create "$tree" "$work/snap" > /dev/null
hyperfine --warmup 2 --runs 10 -N --export-json "$work/dry.json" \
  --command-name "dry-run restore" "$driver dry-run $tree $work/snap" > /dev/null
python3 - "$work/create.json" "$work/dry.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for f in sys.argv[1:] for x in json.load(open(f))["results"]}
print(f"snapshot_create {r['snapshot_create']*1000:.0f} ms, cp -a {r['cp -a']*1000:.0f} ms, "
      f"ratio {r['snapshot_create']/r['cp -a']:.2f}x (target 1.1x)")
print(f"dry-run restore {r['dry-run restore']*1000:.0f} ms (target 500 ms)")
PY
