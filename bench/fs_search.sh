#!/usr/bin/env bash
# fs_search against ripgrep (rg --fixed-strings --ignore-case --no-ignore) on a generated
# tree of 50,000 files / ~500 MB: text and binary files, some over the 1 MiB search cap,
# nested ignored folders. Warm cache; the program and ripgrep run interleaved, round after
# round, so a busy machine weighs on them alike; medians compared, with the machine's load.
#
# fs_search reads at most the first 5000 entries of the sorted listing, so the ratio that
# holds the target is against ripgrep reading exactly the files fs_search reads (named on
# its command line through xargs, so it walks no folder; the short starts of sh, xargs and
# head weigh on its side, a few milliseconds). Both use every processor (fs_search at most
# eight threads, ripgrep at most twelve). Target
# for the rare word: fs_search at most 0.6x ripgrep's time on the same files. Ripgrep on
# the whole tree is shown for scale.
# Usage: bench/fs_search.sh [tree-folder]   (a kept tree folder is reused)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=${1:-$work/tree}

driver=$work/fs_search_driver
g++ -std=gnu++20 -O2 -DNDEBUG -Inative/src -I"${PELMORA_BUILD_DIR:-build}/generated" -o "$driver" bench/native/fs_search_driver.cpp \
    native/src/files/{search,files_read,listing,file_ops,temp_journal,sandbox,beneath,data_dir,unicode_text}.cpp native/src/base/utf8.cpp

if [ ! -f "$tree/.complete" ]; then
  echo "generating $tree ..."
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ("alpha beta gamma delta include return static const value buffer string vector "
         "the of and to in is for with function class struct public private import from").split()
def text(size, rare):
    lines, n = [], 0
    while n < size:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
        if rare and rnd.random() < 0.02: line += " Zanzibar42"
        lines.append(line); n += len(line) + 1
    return ("\n".join(lines) + "\n").encode()
made = 0
for d in range(500):
    top = os.path.join(root, f"pkg{d:03d}", "src" if d % 2 else "lib")
    os.makedirs(top, exist_ok=True)
    for f in range(92):
        kind = rnd.random()
        if kind < 0.10:
            data = os.urandom(rnd.randint(2000, 16000)); name = f"blob{f}.bin"
        else:
            data = text(rnd.randint(1000, 13000), rnd.random() < 0.05); name = f"file{f}.txt"
        open(os.path.join(top, name), "wb").write(data); made += 1
    if d % 25 == 0:   # files over the 1 MiB search cap
        for f in range(5):
            open(os.path.join(top, f"large{f}.log"), "wb").write(text(1_300_000, False)); made += 1
    if d % 10 == 0:   # nested ignored folders
        for ign in ("node_modules/dep/node_modules/inner", ".git/objects/ab", "target/debug/build"):
            p = os.path.join(top, ign); os.makedirs(p, exist_ok=True)
            for f in range(15):
                open(os.path.join(p, f"x{f}.js"), "wb").write(text(3000, True)); made += 1
extra = 50000 - made
p = os.path.join(root, "zz-extra"); os.makedirs(p, exist_ok=True)
for f in range(max(extra, 0)):
    open(os.path.join(p, f"e{f}.txt"), "wb").write(text(rnd.randint(1000, 9000), rnd.random() < 0.05))
PY
  touch "$tree/.complete"
fi
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
cat "$tree"/*/*/* "$tree"/zz-extra/* > /dev/null 2>&1 || true   # warm the cache

"$driver" --entries "$tree" > "$work/entries"
echo "fs_search reads $(wc -l < "$work/entries") files (first 5000 entries of the listing)"
rg_same_files() { (cd "$tree" && xargs -a "$work/entries" -d '\n' rg --fixed-strings --ignore-case --no-ignore -c "$1" -- | wc -l); }

run() {  # name, query, limit, target against ripgrep on the same files
  local json=$work/$1.json
  python3 bench/interleaved.py --direct --rounds "${FS_SEARCH_ROUNDS:-15}" --warmup 3 \
    fs_search "" "$driver $tree $2 $3" \
    "rg (whole tree)" "" "sh -c 'rg --fixed-strings --ignore-case --no-ignore $2 $tree | head -n $3 > /dev/null'" \
    "rg (same files)" "" "sh -c 'cd $tree && xargs -a $work/entries -d \"\\n\" rg --fixed-strings --ignore-case --no-ignore $2 -- | head -n $3 > /dev/null'" \
    > "$json"
  python3 - "$json" "$1" "$4" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
load = r.pop("load")
fs = r["fs_search"]["median"]
print(f"{sys.argv[2]}: medians of {len(r['fs_search']['times'])} interleaved rounds, machine load {load['before']:.1f} to {load['after']:.1f}")
for name, v in r.items():
    target = f" (target <= {sys.argv[3]}x)" if name == "rg (same files)" and sys.argv[3] != "-" else ""
    print(f"  {name:18s} {v['median']*1000:8.1f} ms   fs_search/this = {fs/v['median']:5.2f}x{target}")
PY
}

echo "hits: fs_search $("$driver" "$tree" Zanzibar42 5000), rg on the same files $(rg_same_files Zanzibar42) files with hits"
run rare-word-limit-5000 Zanzibar42 5000 0.6
run common-word-limit-101 "static" 101 -
