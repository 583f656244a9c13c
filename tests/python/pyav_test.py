# SPDX-License-Identifier: MIT
"""A PyAV pipeline through the Python module equals vornel run --lossless: a real H.264 file
(YUV 4:2:0, with a cut where its timestamps jump ahead) decoded by PyAV, converted to RGB as
vornel run converts it (bicubic, the file's colour matrix), filtered frame by frame with each
frame's time, and encoded by PyAV to FFV1 in RGB, gives exactly the frames that vornel run
--lossless writes for the same setting, under both start policies; and the embedding guide's PyAV and
OpenCV examples run as they are written.

Run by ctest with VORNEL_PYTHON, VORNEL_CLI and WORK_DIR set.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import av
import numpy as np

sys.path.insert(0, os.environ["VORNEL_PYTHON"])
import vornel  # noqa: E402

VORNEL = os.environ["VORNEL_CLI"]
WORK = os.environ["WORK_DIR"]
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "embedding.md")
W, H = 320, 180


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def frames_of(path):
    """A file's frames as (n, h, w, 4) bgr0 bytes, as ffmpeg decodes them."""
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr0",
               "-"])
    return np.frombuffer(raw, np.uint8).reshape(-1, H, W, 4)


def pyav_filter(inp, out, f):
    """The PyAV pipeline: decode, convert as vornel run does, filter with the frame's time, encode."""
    with av.open(inp) as src, av.open(out, "w") as dst:
        video = src.streams.video[0]
        enc = dst.add_stream("ffv1", rate=video.average_rate)
        enc.width, enc.height, enc.pix_fmt = video.width, video.height, "bgr0"
        enc.time_base = video.time_base
        for frame in src.decode(video):
            rgb = frame.reformat(format="rgb24", interpolation="BICUBIC").to_ndarray()
            filtered = av.VideoFrame.from_ndarray(f(rgb, frame.time, order="rgb"), format="rgb24")
            filtered.pts, filtered.time_base = frame.pts, frame.time_base
            for packet in enc.encode(filtered):
                dst.mux(packet)
        for packet in enc.encode():
            dst.mux(packet)


class PyAV(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pyav-", dir=WORK)
        cls.inp = os.path.join(cls.dir, "in.mp4")
        # 30 frames at 25 per second, then 20 from 3 s on: a jump ahead of 1.8 s, a seek by the rule.
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25", "-frames:v", "50",
             "-vf", "setpts='if(lt(N,30),N,N+45)/(25*TB)'", "-fps_mode", "passthrough", "-c:v", "libx264",
             "-pix_fmt", "yuv420p", "-video_track_timescale", "25", cls.inp])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_pipeline_gives_vornel_runs_frames(self):
        failures = []
        for options, kw in [(["--preset", "trails"], {}), (["--preset", "smooth", "--cold-start"], {"warm_start": False}),
                            (["--lowpass", "0.3"], {}), (["--preset", "echo", "--no-seek-restart"],
                                                         {"seek_restart": False})]:
            want_path = os.path.join(self.dir, "cli.mkv")
            run([VORNEL, "run", "--quiet", "-y", "--lossless"] + options + [self.inp, want_path])
            setting = options[1] if options[0] == "--preset" else f"lowpass:{options[1]}"
            got_path = os.path.join(self.dir, "pyav.mkv")
            pyav_filter(self.inp, got_path, vornel.Filter(setting, **kw))
            want, got = frames_of(want_path), frames_of(got_path)
            if want.shape != got.shape:
                failures.append(f"{options}: {got.shape[0]} frames where vornel run writes {want.shape[0]}")
                continue
            for n in range(len(want)):
                if not (want[n, :, :, :3] == got[n, :, :, :3]).all():
                    y, x = np.argwhere((want[n, :, :, :3] != got[n, :, :, :3]).any(axis=2))[0]
                    failures.append(f"{options}: frame {n} differs first at ({x}, {y}): "
                                    f"{want[n, y, x, 2::-1]} vs {got[n, y, x, 2::-1]}")
                    break
        self.assertEqual(failures, [], "\n".join(failures))

    def readme_examples(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
        return re.findall(r"```python\n(.*?)```", section, re.S)

    def test_the_readmes_examples_run_as_written(self):
        pyav, opencv = self.readme_examples()
        here = tempfile.mkdtemp(prefix="examples-", dir=self.dir)
        os.symlink(self.inp, os.path.join(here, "in.mp4"))
        env = dict(os.environ, PYTHONPATH=os.environ["VORNEL_PYTHON"])
        for name, code in [("pyav.py", pyav), ("opencv.py", opencv)]:
            with open(os.path.join(here, name), "w") as f:
                f.write(code)
        run(["/usr/bin/python3", "pyav.py"], cwd=here, env=env)
        self.assertEqual(len(frames_of(os.path.join(here, "out.mp4"))), 50)
        lines = run(["/usr/bin/python3", "opencv.py", "in.mp4"], cwd=here, env=env, text=True).splitlines()
        self.assertEqual(len(lines), 50)
        moved = [float(re.fullmatch(r"frame \d+: ([0-9.]+)% moved", line).group(1)) for line in lines]
        self.assertEqual(moved[0], 0.0)  # a warm start: the first frame is its own frame before
        self.assertGreater(max(moved[1:]), 0.0)  # testsrc2's moving parts


if __name__ == "__main__":
    unittest.main(verbosity=2)
