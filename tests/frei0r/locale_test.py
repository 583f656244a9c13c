# SPDX-License-Identifier: MIT
"""The plug-in's setting text under any locale: the documented gst-launch pipeline and melt, each
with the coefficients as text ("a0:0.25 b1:-0.75", a point before the fraction), give the same
frames under a German locale (a comma before the fraction) as under C, byte for byte, on a small
lossless clip. Those frames are filtered: they are the trails preset's, which has the same
coefficients, and not the clip's.

Run by ctest with FREI0R_DIR (the folder of the built quivelle.so) set.
"""
import locale
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

FREI0R_DIR = os.environ["FREI0R_DIR"]
W, H, FRAMES = 64, 48, 12
GERMAN = "de_DE.UTF-8"
TEXT = "a0:0.25 b1:-0.75"


def german_available():
    try:
        saved = locale.setlocale(locale.LC_ALL)
        locale.setlocale(locale.LC_ALL, GERMAN)
        comma = locale.localeconv()["decimal_point"] == ","
        locale.setlocale(locale.LC_ALL, saved)
        return comma
    except locale.Error:
        return False


class SettingTextUnderAnyLocale(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornel-frei0r-locale-")
        cls.clip = os.path.join(cls.dir, "clip.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25",
                        "-frames:v", str(FRAMES), "-c:v", "ffv1", "-pix_fmt", "bgr0", cls.clip], check=True)
        cls.input = subprocess.run(["ffmpeg", "-v", "error", "-i", cls.clip, "-f", "rawvideo", "-pix_fmt", "rgba",
                                    "-"], check=True, capture_output=True).stdout
        assert len(cls.input) == W * H * 4 * FRAMES

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        if not german_available():
            self.skipTest(f"no {GERMAN} locale (Debian: locales-all)")

    def environment(self, lc_all):
        env = dict(os.environ)
        for name in list(env):
            if name.startswith("LC_") or name in ("LANG", "LANGUAGE"):
                del env[name]
        env["LC_ALL"] = lc_all
        env["FREI0R_PATH"] = FREI0R_DIR
        env["GST_REGISTRY"] = os.path.join(self.dir, "registry.bin")
        return env

    def gst(self, lc_all, setting):
        """The documented pipeline, with raw RGBA frames written instead of an encoded file."""
        if shutil.which("gst-launch-1.0") is None:
            self.skipTest("gst-launch-1.0 is not installed")
        out = os.path.join(self.dir, "gst.raw")
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={self.clip}", "!", "decodebin", "!",
                        "videoconvert", "!", "video/x-raw,format=RGBA", "!", "frei0r-filter-quivelle", "record=true",
                        f"coefficients={setting}", "warm-start=true", "alpha=keep", "!", "filesink",
                        f"location={out}"], check=True, capture_output=True, env=self.environment(lc_all))
        with open(out, "rb") as f:
            return f.read()

    def melt(self, lc_all, setting):
        if shutil.which("melt") is None:
            self.skipTest("melt is not installed")
        out = os.path.join(self.dir, "melt.raw")
        # melt exits with status 0 whatever happened; on a loaded machine it has been seen to
        # leave an output it never wrote to. Such a run is made once more, and said in the log.
        for attempt in range(2):
            done = subprocess.run(["melt", "-silent", self.clip, "-filter", "frei0r.quivelle",
                                   f"coefficients={setting}", "threads=1", "-consumer", f"avformat:{out}",
                                   "f=rawvideo", "vcodec=rawvideo", "pix_fmt=rgba", "real_time=-1"], check=True,
                                  capture_output=True, env=self.environment(lc_all))
            with open(out, "rb") as f:
                frames = f.read()
            if len(frames) == len(self.input):
                break
            sys.stderr.write(f"melt left {len(frames)} bytes of {len(self.input)}, run {attempt + 1}; it said: "
                             f"{done.stderr.decode(errors='replace')[-1500:]}\n")
        return frames

    def check(self, run):
        c = run("C", TEXT)
        self.assertEqual(len(c), len(self.input), "a frame count other than the clip's")
        self.assertNotEqual(c, self.input, "the frames were not filtered")
        self.assertEqual(c, run("C", "trails"), "the text is not read as the trails preset's coefficients")
        german = run(GERMAN, TEXT)
        self.assertTrue(german == c, f"under {GERMAN} the frames differ from those under C")

    def test_gst_launch(self):
        self.check(self.gst)

    def test_melt(self):
        self.check(self.melt)


if __name__ == "__main__":
    unittest.main()
