# SPDX-License-Identifier: MIT
"""The designer page's frame rate and where a frame's time goes, in headless Chromium against
`vornel studio`:
    python3 bench_page.py VORNEL_CLI [SECONDS] [--only WORDS] [--cores LIST] [--threads N] [--rounds R]

For each source (the built-in clip at 640x360, 1280x720 and 1920x1080, the fake camera asked for
1280x720), setting (trails; general, every coefficient in use with b0 = 1.2) and core it lets
the page run SECONDS seconds (5 unless given), then prints the frames shown per second and the
page's own means per frame (window.vornelDesigner.parts, over the last second): the grab of the
source frame (for the clip, its drawing; for the camera, the copy of the frame into the
filter's input), the conversion into the module's words, the filter step, the conversion out,
the draw, and the whole frame's work; and the frame rate that work alone would sustain, done
one frame after another. The fake camera runs at 60 frames per second.

The cores: "threads" (the page as vornel studio serves it, cross-origin isolated: the SIMD
build with threads, in N bands with --threads, else the page's default, which the line shows),
"simd" (?core=simd, one thread) and "scalar"; --cores names those to run (all three by
default), e.g. "threads,simd". --only keeps the cases whose line (source,
setting and core, as printed) holds each of its comma-separated words, e.g.
"1920x1080,general". With --rounds R every case runs R times, the cores one after the other
within each round, and a summary follows: for each case the median of the rounds and, in
brackets, their range.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "web"))
from page_driver import Studio, chromium  # noqa: E402

SETTINGS = {
    "trails": "#a0=0.25&b1=-0.75",
    "general": "#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09",
}
SOURCES = [("clip 640x360", "&size=640x360", None), ("clip 1280x720", "&size=1280x720", None),
           ("clip 1920x1080", "&size=1920x1080", None),
           ("camera 1280x720", "", "camera")]
PARTS = ["grab", "convertIn", "step", "convertOut", "draw", "frame"]
HEAD = f"{'source':16} {'setting':8} {'core':10} {'size':10} {'fps':>5} " + " ".join(f"{p:>10}" for p in PARTS)


def measure(driver, url, pick, seconds, core):
    driver.get("about:blank")
    driver.get(url)
    while not driver.execute_script("return !!(window.vornelDesigner && window.vornelDesigner.ready)"):
        time.sleep(0.05)
    if pick:
        driver.execute_script(f"document.querySelector('input[name=source][value={pick}]').click()")
    time.sleep(seconds)
    fps, parts, w, h, grabbed, loaded, threads = driver.execute_script(
        "const d = window.vornelDesigner, p = document.getElementById('picture');"
        "return [d.fps, d.parts, p.width, p.height, d.grabbed, d.core, d.threads]")
    if loaded != core:
        raise RuntimeError(f"the page loaded the {loaded} core, not {core}")
    return {"fps": fps, **parts, "size": f"{w}x{h}", "grabbed": grabbed, "threads": threads}


def line(key, size, values, spread=None):
    source, name, core = key
    text = f"{source:16} {name:8} {core:10} {size:10} {values['fps']:5.1f} " + \
        " ".join(f"{values[p]:8.2f}ms" for p in PARTS)
    if spread is None:
        return text + f"  {1000 / values['frame']:6.0f} fps"
    return text + "\n" + " " * 47 + f"({spread['fps'][0]:.1f}-{spread['fps'][1]:.1f}) " + \
        " ".join(f"({spread[p][0]:.2f}-{spread[p][1]:.2f})" for p in PARTS)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("vornel")
    ap.add_argument("seconds", nargs="?", type=float, default=5.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--cores", default="threads,simd,scalar")
    ap.add_argument("--threads", type=int)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    only = [w for w in args.only.split(",") if w]
    studio = Studio(args.vornel)
    profile = tempfile.mkdtemp(prefix="chromium-bench-")
    driver = chromium(profile)
    queries = {"threads": "?" + (f"threads={args.threads}" if args.threads else ""), "simd": "?core=simd",
               "scalar": "?core=scalar"}
    cores = {core: queries[core] for core in args.cores.split(",")}
    results = {}
    try:
        print(HEAD + "  sustains")
        for _ in range(args.rounds):
            for source, size, pick in SOURCES:
                for name, setting in SETTINGS.items():
                    for core, query in cores.items():
                        if not all(word in f"{source} {name} {core}" for word in only):
                            continue
                        m = measure(driver, studio.url + query + setting + size, pick, args.seconds, core)
                        label = f"{core}:{m['threads']}" if core == "threads" else core
                        key = (source, name, label)
                        results.setdefault(key, []).append(m)
                        print(line(key, m["size"], m) + (f"  ({m['grabbed']})" if m["grabbed"] else ""), flush=True)
        if args.rounds > 1:
            print(f"\nmedians of {args.rounds} rounds (range)\n" + HEAD)
            for key, ms in results.items():
                values = {p: statistics.median(m[p] for m in ms) for p in ["fps"] + PARTS}
                spread = {p: (min(m[p] for m in ms), max(m[p] for m in ms)) for p in ["fps"] + PARTS}
                print(line(key, ms[0]["size"], values, spread))
    finally:
        driver.quit()
        studio.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
