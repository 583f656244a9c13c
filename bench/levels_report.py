#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs levels_bench pinned to one core (taskset), each benchmark repeated with the
repetitions of all of them interleaved at random in one process, and prints per coefficient
set and frame size the median milliseconds per frame of the engine's step, of the
keep-levels step and of the engine's step with the motion guard's pass, with their spread
(lowest..highest repetition), and the ratios Levels / Engine and Guarded / Engine: the ratio
of the medians, and the lowest..highest of the ratios of the repetitions paired in order.
Then the motion guard's pass alone in each of its paths, against the engine's step of trails
and of smooth at the same size, in the same way.
  levels_report.py path/to/levels_bench [--core N] [--repetitions N] [benchmark flags...]"""
import json
import statistics
import subprocess
import sys


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    binary, rest = args[0], args[1:]
    core, repetitions = "2", "9"
    flags = []
    i = 0
    while i < len(rest):
        if rest[i] in ("--core", "--repetitions") and i + 1 < len(rest):
            if rest[i] == "--core":
                core = rest[i + 1]
            else:
                repetitions = rest[i + 1]
            i += 2
            continue
        flags.append(rest[i])
        i += 1
    run = subprocess.run(["taskset", "-c", core, binary, "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
                          "--benchmark_min_time=0.2", *flags], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr or "levels_bench failed")
    data = json.loads(run.stdout)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        kind, name, w, h = b["run_name"].split("/")[:4]
        size = w.split(":")[1] + "x" + h.split(":")[1]
        times.setdefault((name, size), {}).setdefault(kind, []).append(b["real_time"])
    c = data["context"]
    print(f"# {c.get('host_name', '')}: {c.get('num_cpus')} CPUs at {c.get('mhz_per_cpu')} MHz; "
          f"pinned to core {core}, {repetitions} repetitions interleaved at random")
    print("| set | size | engine ms (median, spread) | keep levels ms (median, spread) | levels / engine "
          "(of medians; spread) | guarded ms (median, spread) | guarded / engine (of medians; spread) |")
    print("|---|---|---|---|---|---|---|")
    for (name, size), kinds in sorted(times.items(), key=lambda kv: (kv[0][0], int(kv[0][1].split("x")[0]))):
        e = kinds.get("Engine", [])
        if not e:
            continue
        cells = []
        for kind in ("Levels", "Guarded"):
            k = kinds.get(kind, [])
            if not k:
                cells += ["", ""]
                continue
            ratios = [b / a for a, b in zip(e, k)]
            cells += [f"{statistics.median(k):.2f} ({min(k):.2f}..{max(k):.2f})",
                      f"{statistics.median(k) / statistics.median(e):.2f} ({min(ratios):.2f}..{max(ratios):.2f})"]
        print(f"| {name} | {size} | {statistics.median(e):.2f} ({min(e):.2f}..{max(e):.2f}) | " + " | ".join(cells) + " |")
    passes = [(name, size, kinds["Guard"]) for (name, size), kinds in times.items() if "Guard" in kinds]
    if not passes:
        return
    print()
    print("| pass | size | ms (median, spread) | / trails step (of medians; spread) | / smooth step (of medians; spread) |")
    print("|---|---|---|---|---|")
    for path, size, g in sorted(passes, key=lambda p: (int(p[1].split("x")[0]), p[0])):
        cells = []
        for step in ("trails", "smooth"):
            e = times.get((step, size), {}).get("Engine", [])
            if not e:
                cells.append("")
                continue
            ratios = [b / a for a, b in zip(e, g)]
            cells.append(f"{statistics.median(g) / statistics.median(e):.3f} ({min(ratios):.3f}..{max(ratios):.3f})")
        print(f"| {path} | {size} | {statistics.median(g):.3f} ({min(g):.3f}..{max(g):.3f}) | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
