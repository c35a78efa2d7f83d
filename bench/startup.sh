#!/usr/bin/env bash
# Start-up and idle memory of pelmora-gui side by side with a bare WebKitGTK window loading a
# static page from a custom scheme, in one private X server:
#  - time from process start until the composer of the first screen is ready for typing
#    (bench-startup-pelmora) against the floor: the bare window with React DOM drawing one
#    text field (bench/startup-react.tsx); the bare window's first script (bench-bare-window)
#    beside them. Runs interleaved so a busy machine weighs on all alike; medians compared;
#  - PSS of the program and all its web processes after 15 s idle on the first screen, for
#    pelmora-gui and the bare window (`--stay`) running at the same time, each the focused
#    window of its own X server; then the same for the bare window with React DOM, whose
#    ratio to its own bare window is the floor. With STARTUP_MEMORY_PROFILE set, the first round also prints each process's PSS
#    by kind of mapping: private memory (anonymous, heap, stacks, JIT), the program's own
#    file, the WebKit and JavaScriptCore libraries, other libraries and other files. Library
#    pages are shared with every other WebKit process on the machine, so their share moves
#    with the load; the private memory does not; the WebKit and JavaScriptCore pages each
#    process has touched are printed too as resident memory, which other processes' use of
#    the libraries does not move.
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
# The display server does not reset when its last client leaves: a program started during
# that reset cannot connect, and the reset's time would fall on whichever program comes next.
# React's production build in one file, loaded as a classic script by the bare window's page.
npx rolldown bench/startup-react.tsx --format iife --minify --platform browser --file "$work/react.js" >/dev/null
xvfb-run -a -s "-screen 0 1400x900x24 -noreset" python3 - "$build" "$runs" "${STARTUP_MEMORY_PROFILE:-}" "$work/react.js" <<'PY'
import collections, os, select, signal, statistics, subprocess, sys, threading, time
build, runs, memory_profile, react_script = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "", sys.argv[4]

# The end is taken by a blocking wait: a wait with a time-out (subprocess.run's) polls with
# sleeps that grow to 50 ms, which rounded every run up to the next poll. The time-out is a
# timer that kills the program instead.
def timed(argv):
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    guard = threading.Timer(60, child.kill)
    guard.start()
    code = child.wait()
    guard.cancel()
    if code != 0:
        raise subprocess.CalledProcessError(code, argv)
    return time.monotonic() - start

pelmora_argv = [f"{build}/bench-startup-pelmora"]
bare_argv = [f"{build}/bench-bare-window"]
react_argv = bare_argv + ["--react", react_script]
pelmora, bare, react = [], [], []
for argv in (pelmora_argv, bare_argv, react_argv):
    timed(argv)  # warm the file cache
for _ in range(runs):
    pelmora.append(timed(pelmora_argv))
    bare.append(timed(bare_argv))
    react.append(timed(react_argv))
p, b, r = statistics.median(pelmora), statistics.median(bare), statistics.median(react)
# The floor is the bare window drawing one React field: the program's own share is above it.
print(f"start-up to the composer: pelmora-gui {p*1000:.0f} ms, the bare window drawing one React field {r*1000:.0f} ms (medians of {runs}), ratio {p/r:.2f} (target <= 1.1)")
print(f"  against the bare window alone ({b*1000:.0f} ms): pelmora-gui {p/b:.2f}, the React field {r/b:.2f}")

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

def mapping_kind(name):
    if name == "" or name.startswith("[anon") or name in ("[heap]", "[stack]"):
        return "private"
    if name.startswith(build + "/"):
        return "program"
    if "libwebkit2gtk" in name or "libjavascriptcoregtk" in name:
        return "webkit"
    return "libraries" if ".so" in name else "files"

def print_pss_by_kind(label, pid):
    total = collections.Counter()
    for member in tree(pid):
        kinds, webkit_rss = collections.Counter(), 0
        try:
            with open(f"/proc/{member}/comm") as f:
                name = f.read().strip()
            kind = "files"
            with open(f"/proc/{member}/smaps") as f:
                for line in f:
                    fields = line.split()
                    if "-" in fields[0] and not fields[0].endswith(":"):
                        kind = mapping_kind(" ".join(fields[5:]))
                    elif fields[0] == "Pss:":
                        kinds[kind] += int(fields[1])
                    elif fields[0] == "Rss:" and kind == "webkit":
                        webkit_rss += int(fields[1])
        except OSError:
            continue
        total += kinds
        parts = " ".join(f"{k} {kinds[k] / 1024:.1f}" for k in ("private", "program", "webkit", "libraries", "files"))
        print(f"memory {label} {name}: PSS {sum(kinds.values()) / 1024:.1f} MB = {parts}; webkit resident {webkit_rss / 1024:.1f}")
    parts = " ".join(f"{k} {total[k] / 1024:.1f}" for k in ("private", "program", "webkit", "libraries", "files"))
    print(f"memory {label} all: PSS {sum(total.values()) / 1024:.1f} MB = {parts}")

def own_display():
    # A private X server of the same size as the one this script runs in; its number comes
    # back on a pipe once it accepts clients (bounded: it is ended if it never does).
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        ready, _, _ = select.select([f], [], [], 30)
        number = f.readline().strip() if ready else ""
    if not number:
        server.kill()
        server.wait()
        raise RuntimeError("the second X server did not start")
    return server, f":{number}"

def idle_pss(*programs):
    # Both run at the same time, so libraries they share with each other and with anything
    # else on the machine are split alike; each in an X server of its own, where its window
    # is the focused one. WebKit keeps a copy of a focused view's pixels (a window's worth,
    # 3.75 MB here) and drops it when the window loses the focus, so two windows on one
    # screen would weigh the one that has the focus alone.
    server, display = own_display()
    envs = [None, dict(os.environ, DISPLAY=display)]
    children = [subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                for argv, env in zip(programs, envs)]
    try:
        time.sleep(15)
        if memory_profile and not mem_p:
            for label, child in zip(("pelmora-gui", "bare"), children):
                print_pss_by_kind(label, child.pid)
        return [pss_kib(child.pid) for child in children]
    finally:
        for child in children:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        server.terminate()
        server.wait()

mem_p, mem_b = [], []
for _ in range(3):
    p_kib, b_kib = idle_pss([f"{build}/pelmora-gui"], bare_argv + ["--stay"])
    mem_p.append(p_kib)
    mem_b.append(b_kib)
mp, mb = statistics.median(mem_p), statistics.median(mem_b)
# React's own pairs with the bare window: a third program running beside the two above would
# change the share of the libraries all three map, and so their figures. The floor is the
# program's ratio to the bare window set against React's.
mem_r, mem_rb = [], []
for _ in range(3):
    r_kib, b_kib = idle_pss(react_argv + ["--stay"], bare_argv + ["--stay"])
    mem_r.append(r_kib)
    mem_rb.append(b_kib)
react_ratio = statistics.median(mem_r) / statistics.median(mem_rb)
print(f"idle memory (PSS, program and web processes, 15 s): pelmora-gui {mp/1024:.0f} MB, bare window {mb/1024:.0f} MB, ratio {mp/mb:.2f}; "
      f"the React field {react_ratio:.2f} against its bare window; pelmora-gui against the React field {mp/mb/react_ratio:.2f} (target <= 1.1)")
PY
