# SPDX-License-Identifier: MIT
"""The designer page's frame rate and where a frame's time goes, in headless Chromium against
`vornel studio`:
    python3 bench_page.py VORNEL_CLI [SECONDS]

For each source (the built-in clip at 640x360, 1280x720 and 1920x1080, the fake camera asked for
1280x720) and setting (trails; general, every coefficient in use with b0 = 1.2) it lets the
page run SECONDS seconds (5 unless given), then prints the frames shown per second and the
page's own means per frame (window.vornelDesigner.parts, over the last second): the grab of the
source frame (for the clip, its drawing; for the camera, the copy of the frame into the
filter's input), the conversion into the module's words, the filter step, the conversion out,
the draw, and the whole frame's work; and the frame rate that work alone would sustain, done
one frame after another. The fake camera runs at 60 frames per second.
"""
import os
import shutil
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


def main():
    vornel = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    studio = Studio(vornel)
    profile = tempfile.mkdtemp(prefix="chromium-bench-")
    driver = chromium(profile)
    try:
        print(f"{'source':16} {'setting':8} {'core':6} {'size':10} {'fps':>5} " +
              " ".join(f"{p:>10}" for p in PARTS) + "  sustains")
        for core in ["simd", "scalar"]:
            for source, size, pick in SOURCES:
                for name, setting in SETTINGS.items():
                    query = "" if core == "simd" else "?core=scalar"
                    driver.get("about:blank")
                    driver.get(studio.url + query + setting + size)
                    while not driver.execute_script("return !!(window.vornelDesigner && window.vornelDesigner.ready)"):
                        time.sleep(0.05)
                    if pick:
                        driver.execute_script(f"document.querySelector('input[name=source][value={pick}]').click()")
                    time.sleep(seconds)
                    fps, parts, w, h, grabbed = driver.execute_script(
                        "const d = window.vornelDesigner, p = document.getElementById('picture');"
                        "return [d.fps, d.parts, p.width, p.height, d.grabbed]")
                    print(f"{source:16} {name:8} {core:6} {f'{w}x{h}':10} {fps:5.1f} " +
                          " ".join(f"{parts[p]:8.2f}ms" for p in PARTS) + f"  {1000 / parts['frame']:6.0f} fps" +
                          (f"  ({grabbed})" if grabbed else ""))
    finally:
        driver.quit()
        studio.stop()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
