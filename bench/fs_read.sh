#!/usr/bin/env bash
# fs_read of 10,000 small files, one command each through the path resolver beneath the
# work folder, against `cat` of the same files. Warm cache, hyperfine. Target: within 1.5x.
# Where `cat` is slowed by its copy path (copy_file_range, fadvise), `head -c`, a plain
# read-and-write loop over the same files, is timed too as the stricter reference.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
driver=$work/fs_read_driver
g++ -std=gnu++20 -O2 -DNDEBUG -Inative/src -o "$driver" bench/native/fs_read_driver.cpp \
    native/src/files/{files_read,listing,file_ops,temp_journal,sandbox,beneath,data_dir,unicode_text}.cpp native/src/base/utf8.cpp
python3 - "$tree" "$work/list" <<'PY'
import os, random, sys
root, listing, rnd = sys.argv[1], sys.argv[2], random.Random(5)
words = "alpha beta gamma delta return value buffer string the of and to in is for".split()
paths = []
for i in range(10000):
    rel = f"src/m{i % 100:02d}/f{i}.txt"
    os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
    text = " ".join(rnd.choice(words) for _ in range(rnd.randint(20, 400))) + "\n"
    open(os.path.join(root, rel), "w").write(text)
    paths.append(rel)
open(listing, "w").write("\n".join(paths) + "\n")
PY
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
"$driver" "$tree" "$work/list" > /dev/null   # checks that every file reads
hyperfine --warmup 3 --runs 15 -N --export-json "$work/read.json" \
  --command-name fs_read "$driver $tree $work/list" \
  --command-name cat "sh -c 'cd $tree && xargs -a $work/list cat > /dev/null'" \
  --command-name "head -c" "sh -c 'cd $tree && xargs -a $work/list head -q -c 100000000 > /dev/null'" > /dev/null
python3 - "$work/read.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for ref in ("cat", "head -c"):
    print(f"fs_read {r['fs_read']*1000:.1f} ms, {ref} {r[ref]*1000:.1f} ms, "
          f"ratio {r['fs_read']/r[ref]:.2f}x (target <= 1.5x)")
PY
