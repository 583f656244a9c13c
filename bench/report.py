#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs vornel_bench once and prints megapixels per second and the ratios between the
benchmarks of that one run: update against the reference update and against the memory
roofline, each kernel against the reference kernel, frozen against recorded, and the piece
step on frames at one page offset against frames apart. The floor of a
set is the memory its recorded step must move (the frames its weights read and the three it
writes, from the Update benchmarks' floor_bytes_per_pixel) over the roofline's 40 bytes a
pixel: the least update / roofline that set can reach."""
import json
import subprocess
import sys

def main():
    if len(sys.argv) < 2:
        sys.exit("usage: report.py path/to/vornel_bench [benchmark flags...]")
    run = subprocess.run([sys.argv[1], "--benchmark_format=json", *sys.argv[2:]],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stderr or "vornel_bench failed")
    data = json.loads(run.stdout)
    ms, mpx, bands, frei0r, floor_bytes, layout = {}, {}, {}, {}, {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):  # a kernel that does not take the set
            continue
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
        if kind == "PiecesLayout":  # PiecesLayout/general/w:1920/h:1080/apart:256/real_time
            size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
            apart = int(next(p.split(":")[1] for p in parts if p.startswith("apart:")))
            layout[(parts[1], size, apart)] = b["real_time"]
            continue
        sets = [p for p in parts[1:] if ":" not in p and p != "real_time"]
        size = "x".join(p.split(":")[1] for p in parts if p.startswith(("w:", "h:")))
        key = (kind, sets[0] if sets else "", size)
        ms[key] = b["real_time"]
        mpx[key] = b["items_per_second"] / 1e6
        if "floor_bytes_per_pixel" in b:
            floor_bytes[key[1]] = b["floor_bytes_per_pixel"]
    print(f"# {data['context'].get('host_name', '')}: {data['context'].get('num_cpus')} CPUs at "
          f"{data['context'].get('mhz_per_cpu')} MHz; one core")
    sizes = sorted({k[2] for k in ms}, key=lambda s: int(s.split("x")[0]))
    sets = sorted({k[1] for k in ms if k[1]})
    kernels = sorted({k[0] for k in ms if k[0].startswith("Kernel")})
    roofline_bytes = 40  # seven frames read and three written, four bytes each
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
            row = [f"{mpx.get((c, s, size), float('nan')):.0f}" for c in cols]
            upd, ref = ms.get(("Update", s, size)), ms.get(("UpdateReference", s, size))
            roof = ms.get(("Roofline", "", size))
            row.append(f"{ref / upd:.2f}x" if upd and ref else "")
            row.append(f"{upd / roof:.2f}x" if upd and roof else "")
            row.append(f"{upd / (roof * floor / roofline_bytes):.2f}x" if upd and roof and floor else "")
            kref = ms.get(("KernelReference", s, size))
            row += [f"{kref / ms[(k, s, size)]:.2f}x" if kref and (k, s, size) in ms else ""
                    for k in kernels if k != "KernelReference"]
            print(f"| {size} | " + " | ".join(row) + " |")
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
    if frei0r:
        print("\n## quivelle.so, f0r_update at 1920x1080, trails\n")
        print("| alpha kept | alpha filtered | filtered / kept |\n|---|---|---|")
        print(f"| {frei0r.get(False, float('nan')):.2f} ms | {frei0r.get(True, float('nan')):.2f} ms | "
              f"{frei0r.get(True, float('nan')) / frei0r.get(False, float('nan')):.2f}x |")
    print("\n## memory roofline (seven frames read and three written in one pass, as a recorded step)\n")
    print("| size | ms per frame | Mpx/s |\n|---|---|---|")
    for size in sizes:
        print(f"| {size} | {ms[('Roofline', '', size)]:.2f} | {mpx[('Roofline', '', size)]:.0f} |")

main()
