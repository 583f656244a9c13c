# SPDX-License-Identifier: MIT
"""The Python module's cost per frame at 1920x1080, trails, steady state, one thread, beside the
C step's (session_bench's Session/1920/1080: vornel_session_frame on packed rows):
  bgra, into out       a contiguous four-channel frame into a given array: the C call's work
  bgra, new array      the same, the output a new array each frame
  bgra, in place       out= the frame itself
  rgba, padded rows    a view inside rows padded by 64 bytes (the session copies the rows)
  bgr, into out        three channels: packed into words and back
Each case: REPEATS runs of FRAMES frames; the median of the runs' mean per frame, with the
fastest and slowest run.
  python3 bench_frame.py [SESSION_BENCH]   (with PYTHONPATH at the built module)
"""
import json
import statistics
import subprocess
import sys
import time

import numpy as np

import vornel

W, H = 1920, 1080
FRAMES, REPEATS = 20, 15


def picture(w, h, c):
    """session_bench's picture: its words from the same linear congruential sequence."""
    words = np.empty(w * h, np.uint32)
    v = 12345
    for i in range(w * h):
        v = (v * 1103515245 + 12345) & 0xFFFFFFFF
        words[i] = v
    return words.view(np.uint8).reshape(h, w, 4)[:, :, :c].copy()


def measure(frame, out, order):
    f = vornel.Filter("trails")
    t = 0
    for _ in range(6):
        f(frame, t, out=out, order=order)
        t += 1
    runs = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(FRAMES):
            f(frame, t, out=out, order=order)
            t += 1
        runs.append((time.perf_counter() - start) / FRAMES * 1e3)
    return statistics.median(runs), min(runs), max(runs)


def session_bench(path):
    done = subprocess.run([path, "--benchmark_filter=^BM_Session/1920/1080", f"--benchmark_repetitions={REPEATS}",
                           "--benchmark_format=json"], check=True, capture_output=True, text=True)
    times = [b["real_time"] for b in json.loads(done.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return statistics.median(times), min(times), max(times)


def main():
    bgra = picture(W, H, 4)
    padded = np.zeros((H, W + 16, 4), np.uint8)[:, :W]
    padded[...] = bgra
    bgr = picture(W, H, 3)
    cases = [
        ("bgra, into out", bgra, np.empty_like(bgra), "bgra"),
        ("bgra, new array", bgra, None, "bgra"),
        ("bgra, in place", bgra.copy(), "same", "bgra"),
        ("rgba, padded rows", padded, np.zeros((H, W + 16, 4), np.uint8)[:, :W], "rgba"),
        ("bgr, into out", bgr, np.empty_like(bgr), "bgr"),
    ]
    c = session_bench(sys.argv[1]) if len(sys.argv) > 1 else None
    if c:
        print(f"{'C step (session_bench)':24} {c[0]:7.2f} ms  ({c[1]:.2f}..{c[2]:.2f})")
    for name, frame, out, order in cases:
        m = measure(frame, frame if isinstance(out, str) else out, order)
        ratio = f"  {m[0] / c[0]:.3f} x the C step" if c else ""
        print(f"{name:24} {m[0]:7.2f} ms  ({m[1]:.2f}..{m[2]:.2f}){ratio}")


if __name__ == "__main__":
    main()
