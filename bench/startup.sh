#!/usr/bin/env bash
# Start-up and idle memory of pelmora-gui side by side with a bare WebKitGTK window loading a
# static page from a custom scheme, in one private X server:
#  - time from process start until the composer of the first screen is ready for typing
#    (bench-startup-pelmora) against the bare window's first script (bench-bare-window),
#    runs interleaved so a busy machine weighs on both alike; medians compared;
#  - PSS of the program and all its web processes after 15 s idle on the first screen, for
#    pelmora-gui and the bare window (`--stay`) running at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${PELMORA_BUILD_DIR:-build}")
runs=${STARTUP_RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
# Without a session bus, pelmora-gui starts none; the bare window would autolaunch one (which
# outlives it and costs start-up time), so both run with the bus turned off alike.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS=disabled:
xvfb-run -a -s "-screen 0 1400x900x24" python3 - "$build" "$runs" <<'PY'
import os, signal, statistics, subprocess, sys, time
build, runs = sys.argv[1], int(sys.argv[2])

def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start

pelmora, bare = [], []
for argv in ([f"{build}/bench-startup-pelmora"], [f"{build}/bench-bare-window"]):
    timed(argv)  # warm the file cache
for _ in range(runs):
    pelmora.append(timed([f"{build}/bench-startup-pelmora"]))
    bare.append(timed([f"{build}/bench-bare-window"]))
p, b = statistics.median(pelmora), statistics.median(bare)
print(f"start-up to the composer: pelmora-gui {p*1000:.0f} ms, bare window {b*1000:.0f} ms (medians of {runs}), ratio {p/b:.2f} (target <= 1.2)")

def tree(pid):
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            with open(f"/proc/{current}/task/{current}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found

def pss_kib(pid):
    total = 0
    for member in tree(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total

def idle_pss(*programs):
    # Both run at the same time, so libraries they share with each other and with anything
    # else on the machine are split alike.
    children = [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True) for argv in programs]
    try:
        time.sleep(15)
        return [pss_kib(child.pid) for child in children]
    finally:
        for child in children:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()

mem_p, mem_b = [], []
for _ in range(3):
    p_kib, b_kib = idle_pss([f"{build}/pelmora-gui"], [f"{build}/bench-bare-window", "--stay"])
    mem_p.append(p_kib)
    mem_b.append(b_kib)
mp, mb = statistics.median(mem_p), statistics.median(mem_b)
print(f"idle memory (PSS, program and web processes, 15 s): pelmora-gui {mp/1024:.0f} MB, bare window {mb/1024:.0f} MB, ratio {mp/mb:.2f} (target <= 1.15)")
PY
