#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs vornel_bench once and prints megapixels per second and the ratios between the
benchmarks of that one run: update against the reference update and against the memory
roofline, each kernel against the reference kernel, frozen against recorded, and the piece
step on frames at one page offset against frames apart. The floor of a
set is the memory its recorded step must move (the frames its weights read and the three it
writes, from the Update benchmarks' floor_bytes_per_pixel) over the roofline's 40 bytes a
pixel: the least update / roofline that set can reach.

The roofline is the recorded step's own traffic (seven frames read, three written, 40 bytes a
pixel) on the frames a recorded step moves, in a plain AVX2 loop: the faster of its plain and
streaming stores. Run with --benchmark_repetitions=N and --benchmark_enable_random_interleaving=true
(pinned to one core: taskset -c K), each ratio is taken within each round and reported as the
median of the rounds with their range."""
import json
import statistics
import subprocess
import sys


class Times(dict):
    """ms per frame of one benchmark, by round (repetition index)."""

    def median(self):
        return statistics.median(self.values()) if self else None


def ratio(a, b):
    """a / b within each round both have: median, lowest, highest; None when none."""
    if not a or not b:
        return None
    r = sorted(a[i] / b[i] for i in a if i in b)
    return (statistics.median(r), r[0], r[-1]) if r else None


def ratio_text(r, unit="x"):
    if r is None:
        return ""
    med, lo, hi = r
    return f"{med:.2f}{unit}" if lo == hi else f"{med:.2f}{unit} ({lo:.2f}-{hi:.2f})"

def main():
    if len(sys.argv) < 2:
        sys.exit("usage: report.py path/to/vornel_bench [benchmark flags...]")
    run = subprocess.run([sys.argv[1], "--benchmark_format=json", *sys.argv[2:]],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr or "vornel_bench failed")
    data = json.loads(run.stdout)
    ms, mpx, bands, frei0r, floor_bytes, layout, stage = {}, {}, {}, {}, {}, {}, {}
    roofline = {}  # (size, streaming) -> Times
    for b in data["benchmarks"]:
        if b.get("error_occurred"):  # a kernel that does not take the set
            continue
        if b.get("run_type", "iteration") != "iteration":  # the repetitions' aggregates
            continue
        rep = b.get("repetition_index", 0)
        parts = b["name"].split("/")  # Update/general/w:1920/h:1080/real_time
        kind = parts[0]
        if kind == "Frei0r":  # Frei0r/alpha_filtered:1/real_time
            frei0r[parts[1].split(":")[1] == "1"] = b["real_time"]
            continue
        if kind == "Bands":  # Bands/w:1920/h:1080/bands:4/real_time
            size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
            n = int(next(p.split(":")[1] for p in parts if p.startswith("bands:")))
            bands[(size, n)] = b["items_per_second"]
            continue
        if kind == "PiecesStage":  # PiecesStage/b0_1.2/w:1920/h:1080/double_stage:1/real_time
            size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
            double = next(p.split(":")[1] for p in parts if p.startswith("double_stage:")) == "1"
            stage.setdefault((parts[1], size, double), Times())[rep] = b["real_time"]
            continue
        if kind == "PiecesLayout":  # PiecesLayout/general/w:1920/h:1080/apart:256/real_time
            size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
            apart = int(next(p.split(":")[1] for p in parts if p.startswith("apart:")))
            layout[(parts[1], size, apart)] = b["real_time"]
            continue
        sets = [p for p in parts[1:] if ":" not in p and p != "real_time"]
        size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
        if kind == "Roofline":  # Roofline/w:1920/h:1080/stream:1/real_time
            stream = next(p.split(":")[1] for p in parts if p.startswith("stream:")) == "1"
            roofline.setdefault((size, stream), Times())[rep] = b["real_time"]
            continue
        key = (kind, sets[0] if sets else "", size)
        ms.setdefault(key, Times())[rep] = b["real_time"]
        mpx.setdefault(key, Times())[rep] = b["items_per_second"] / 1e6
        if "floor_bytes_per_pixel" in b:
            floor_bytes[key[1]] = b["floor_bytes_per_pixel"]
    print(f"# {data['context'].get('host_name', '')}: {data['context'].get('num_cpus')} CPUs at "
          f"{data['context'].get('mhz_per_cpu')} MHz; one core")
    sizes = sorted({k[2] for k in ms} | {size for size, _ in roofline}, key=lambda s: int(s.split("x")[0]))
    sets = sorted({k[1] for k in ms if k[1]})
    kernels = sorted({k[0] for k in ms if k[0].startswith("Kernel")})
    roofline_bytes = 40  # seven frames read and three written, four bytes each
    # The roofline of each round: the faster of its plain and streaming stores.
    roof = {}
    for size in sizes:
        plain, stream = roofline.get((size, False), Times()), roofline.get((size, True), Times())
        roof[size] = Times({i: min(t for t in (plain.get(i), stream.get(i)) if t is not None)
                            for i in set(plain) | set(stream)})
    med = lambda t: t.median() if t else float("nan")
    for s in sets:
        floor = floor_bytes.get(s)
        floor_text = f"; floor {floor:.0f} bytes a pixel, {floor / roofline_bytes:.2f}x the roofline" if floor else ""
        print(f"\n## coefficients: {s}{floor_text}\n")
        cols = ["Update", "UpdateFrozen", "UpdateReference"] + kernels
        print("| size | " + " | ".join(f"{c} Mpx/s" for c in cols) +
              " | update vs reference update | update / roofline | update / floor | " +
              " | ".join(f"{k[6:]} vs reference" for k in kernels if k != "KernelReference") + " |")
        print("|" + "---|" * (len(cols) + 4 + len(kernels) - 1))
        for size in sizes:
            row = [f"{med(mpx.get((c, s, size))):.0f}" for c in cols]
            upd, ref = ms.get(("Update", s, size)), ms.get(("UpdateReference", s, size))
            row.append(ratio_text(ratio(ref, upd)))
            row.append(ratio_text(ratio(upd, roof[size])))
            at_floor = Times({i: t * floor / roofline_bytes for i, t in roof[size].items()}) if floor else None
            row.append(ratio_text(ratio(upd, at_floor)))
            kref = ms.get(("KernelReference", s, size))
            row += [ratio_text(ratio(kref, ms.get((k, s, size)))) for k in kernels if k != "KernelReference"]
            print(f"| {size} | " + " | ".join(row) + " |")
    rounds = max((len(t) for t in roof.values()), default=0)
    big = [size for size in ("1920x1080", "3840x2160") if roof.get(size)]
    if big and sets:
        print(f"\n## every recorded step against the roofline, ms per frame: the median of {rounds} round"
              f"{'s' if rounds != 1 else ''}, and update / roofline within each round (median, range)\n")
        print("| coefficients | " + " | ".join(f"{size} ms | {size} / roofline" for size in big) + " |")
        print("|---|" + "---|---|" * len(big))
        for s in sets:
            row = []
            for size in big:
                upd = ms.get(("Update", s, size))
                row += [f"{med(upd):.2f}" if upd else "", ratio_text(ratio(upd, roof[size]))]
            print(f"| {s} | " + " | ".join(row) + " |")
    if bands:
        counts = sorted({n for _, n in bands})
        print("\n## vornel run's filter: one instance per band, a thread each (trails, recording), frames per second\n")
        print("| size | " + " | ".join(f"{n} band{'s' if n > 1 else ''}" for n in counts) + " |")
        print("|---|" + "---|" * len(counts))
        for size in sorted({s for s, _ in bands}, key=lambda s: int(s.split("x")[0])):
            print(f"| {size} | " + " | ".join(f"{bands.get((size, n), float('nan')):.0f}" for n in counts) + " |")
    if layout:
        aparts = sorted({a for _, _, a in layout})
        print("\n## the piece step alone in one pass, its ten frames at one page offset or apart, ms per frame\n")
        print("| coefficients | size | " + " | ".join(f"{a} bytes apart" for a in aparts) +
              " | " + " | ".join(f"{a} / 0" for a in aparts if a) + " |")
        print("|---|---|" + "---|" * (2 * len(aparts) - 1))
        for s, size in sorted({(s, size) for s, size, _ in layout}):
            base = layout.get((s, size, 0))
            row = [f"{layout.get((s, size, a), float('nan')):.2f}" for a in aparts]
            row += [f"{layout[(s, size, a)] / base:.2f}" if base and (s, size, a) in layout else "" for a in aparts if a]
            print(f"| {s} | {size} | " + " | ".join(row) + " |")
    if stage:
        print("\n## the piece step alone in one pass with the threshold stage and with the double stage, "
              "ms per frame (median of the rounds) and their ratio within each round\n")
        print("| coefficients | size | threshold stage | double stage | threshold / double |\n|---|---|---|---|---|")
        for s, size in sorted({(s, size) for s, size, _ in stage}):
            thr, dbl = stage.get((s, size, False)), stage.get((s, size, True))
            if not thr or not dbl:
                continue
            print(f"| {s} | {size} | {med(thr):.2f} | {med(dbl):.2f} | {ratio_text(ratio(thr, dbl))} |")
    if frei0r:
        print("\n## quivelle.so, f0r_update at 1920x1080, trails\n")
        print("| alpha kept | alpha filtered | filtered / kept |\n|---|---|---|")
        print(f"| {frei0r.get(False, float('nan')):.2f} ms | {frei0r.get(True, float('nan')):.2f} ms | "
              f"{frei0r.get(True, float('nan')) / frei0r.get(False, float('nan')):.2f}x |")
    print("\n## roofline: the recorded step's own traffic, seven frames read and three written, on its frames, "
          "plain AVX2 (ms per frame, median of the rounds)\n")
    print("| size | plain stores | streaming stores | roofline (the faster, per round) | Mpx/s |\n|---|---|---|---|---|")
    for size in sizes:
        plain, stream = roofline.get((size, False)), roofline.get((size, True))
        r = med(roof[size])
        print(f"| {size} | {med(plain):.2f} | {med(stream):.2f} | {r:.2f} | "
              f"{int(size.split('x')[0]) * int(size.split('x')[1]) / r / 1e3:.0f} |")

main()
