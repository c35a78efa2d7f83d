#!/usr/bin/env python3
"""Times commands in interleaved rounds: each round runs every command once, in turn, so a
busy machine weighs on all of them alike (hyperfine runs all of one command, then all of the
next). Each command may have a step run before it, untimed. Prints, as JSON, the median, the
lowest and every time of each command, and the machine's load before and after.

  interleaved.py [--rounds N] [--warmup W] [--direct] NAME PREPARE COMMAND [NAME PREPARE COMMAND ...]

PREPARE and COMMAND are shell lines ("" for no preparation); with --direct a COMMAND is split
into words and started without a shell, whose own start would weigh on a short command. A
command that fails ends the run.
"""
import json
import shlex
import statistics
import subprocess
import sys
import time


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def run(line, direct=False):
    words = shlex.split(line) if direct else ["/bin/sh", "-c", line]
    subprocess.run(words, check=True, stdout=subprocess.DEVNULL)


def main(argv):
    rounds, warmup, direct = 5, 1, False
    while argv and argv[0].startswith("--"):
        flag = argv.pop(0)
        if flag == "--direct":
            direct = True
        elif flag == "--rounds":
            rounds = int(argv.pop(0))
        elif flag == "--warmup":
            warmup = int(argv.pop(0))
    if not argv or len(argv) % 3:
        sys.exit("usage: interleaved.py --rounds N [--warmup W] NAME PREPARE COMMAND ...")
    commands = [argv[i : i + 3] for i in range(0, len(argv), 3)]
    times = {name: [] for name, _, _ in commands}
    load_before = load()
    for r in range(warmup + rounds):
        for name, prepare, command in commands:
            if prepare:
                run(prepare)
            start = time.perf_counter()
            run(command, direct)
            took = time.perf_counter() - start
            if r >= warmup:
                times[name].append(took)
    result = {
        name: {"median": statistics.median(t), "min": min(t), "times": t} for name, t in times.items()
    }
    result["load"] = {"before": load_before, "after": load()}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
