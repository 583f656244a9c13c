# SPDX-License-Identifier: MIT
"""An editor's paused preview through MLT's own API (the mlt7 module, as Kdenlive and Shotcut
drive MLT): the clip is played up to a frame, then, paused there, the filter's setting is changed
and the frame at the same position is asked for again after each change, as the editor does to
show the edit. The plug-in must give exactly the frame a render gives in which the setting
changed at that frame, not a frame that has the re-renders in its trail; with the first setting
put back, the paused frame and the frames after it are those of a render with no edit at all.

The clip is a red bar moving over a still green and blue ramp (lossless, so MLT hands the plug-in
the same pixels on every render; the ramp's many levels let a small edit show in the picture),
the setting a first-order trail whose input gain a0 the edits nudge.

Run by ctest with FREI0R_DIR (the folder of the built quivelle.so) set, under Debian's Python
(python3-mlt).
"""
import os
import shutil
import subprocess
import tempfile
import unittest

FREI0R_DIR = os.environ["FREI0R_DIR"]
os.environ["FREI0R_PATH"] = FREI0R_DIR  # read when MLT's frei0r module loads, at Factory.init

try:
    import mlt7  # noqa: E402  (after FREI0R_PATH)
except ImportError:
    raise SystemExit("no mlt7 module for this Python (Debian: python3-mlt, for /usr/bin/python3)")

W, H, FPS, CLIP_FRAMES = 64, 36, 25, 40
PAUSE = 25  # the paused frame
AFTER = 4  # frames played on from the paused one
A0 = 0.05
EDITS = [0.05, 0.051, 0.052, 0.053]  # a0 at each re-render of the paused frame, in order
SETTING_INDEX = "9"  # the plug-in's setting text, by its frei0r index as MLT names it


def differing(a, b):
    """How many bytes two pictures of the same size differ in."""
    return sum(x != y for x, y in zip(a, b))


def setting(a0):
    return f"a0:{a0!r} a1:0 a2:0 a3:0 b0:1 b1:-0.95 b2:0 b3:0"


class PausedPreview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vornel-mlt-preview-")
        cls.clip = os.path.join(cls.dir, "clip.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"nullsrc=s={W}x{H}:r={FPS},format=gbrp,"
                        f"geq=r='if(between(X-mod(N*3\\,{W})\\,0\\,7)\\,255\\,0)':g='4*X':b='7*Y'",
                        "-frames:v", str(CLIP_FRAMES), "-c:v", "ffv1", "-pix_fmt", "bgr0", cls.clip], check=True)
        mlt7.Factory().init()
        cls.profile = mlt7.Profile()
        cls.profile.set_width(W)
        cls.profile.set_height(H)
        cls.profile.set_frame_rate(FPS, 1)
        cls.profile.set_sample_aspect(1, 1)
        cls.profile.set_display_aspect(W, H)
        cls.profile.set_progressive(1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def producer(self, filtered=True):
        """The clip's producer with a fresh plug-in attached (one slice, as the plug-in asks),
        and the filter."""
        producer = mlt7.Producer(self.profile, f"avformat:{self.clip}")
        self.assertTrue(producer.is_valid(), "MLT cannot open the clip")
        self.assertEqual(producer.get_length(), CLIP_FRAMES)
        if not filtered:
            return producer, None
        filter = mlt7.Filter(self.profile, "frei0r.quivelle")
        self.assertTrue(filter.is_valid(), f"MLT finds no frei0r.quivelle in {FREI0R_DIR}")
        filter.set("threads", 1)
        filter.set(SETTING_INDEX, setting(A0))
        producer.attach(filter)
        return producer, filter

    def image(self, producer, position):
        producer.seek(position)
        frame = producer.get_frame()
        image = bytes(frame.get_image(mlt7.mlt_image_rgba, W, H))
        self.assertEqual(len(image), W * H * 4, f"frame {position} is not {W}x{H} RGBA")
        return image

    def render(self, a0_at, last):
        """Frames 0..last played in order by a fresh producer and plug-in, a0 at frame n being
        a0_at(n)."""
        producer, filter = self.producer()
        images = []
        for n in range(last + 1):
            filter.set(SETTING_INDEX, setting(a0_at(n)))
            images.append(self.image(producer, n))
        return images

    def assertSame(self, image, expected, what):
        self.assertTrue(image == expected, f"{what} ({differing(image, expected)} of {W * H * 4} bytes differ)")

    def test_re_rendering_the_paused_frame_after_each_edit_leaves_no_trace(self):
        last = PAUSE + AFTER
        straight = self.render(lambda n: A0, last)
        clip, _ = self.producer(filtered=False)
        self.assertTrue(straight[PAUSE] != self.image(clip, PAUSE), "the frames were not filtered")

        # The editor: plays up to the paused frame, re-renders it after each edit, puts the
        # first setting back, re-renders it once more and plays on.
        producer, filter = self.producer()
        played = [self.image(producer, n) for n in range(PAUSE + 1)]
        for n in range(PAUSE + 1):
            self.assertSame(played[n], straight[n], f"frame {n} played in order differs from the render's")
        edited = []
        for a0 in EDITS:
            filter.set(SETTING_INDEX, setting(a0))
            edited.append(self.image(producer, PAUSE))
        filter.set(SETTING_INDEX, setting(A0))
        put_back = self.image(producer, PAUSE)
        after = [self.image(producer, n) for n in range(PAUSE + 1, last + 1)]

        # Each edit gives another picture, so MLT asked the plug-in again each time and nothing
        # (MLT's caches nor the plug-in) handed back a frame made before.
        for i in range(1, len(EDITS)):
            self.assertTrue(edited[i] != edited[i - 1],
                            f"a0 {EDITS[i - 1]} then {EDITS[i]}: the same picture, the edit was not shown")
        for a0, image in zip(EDITS, edited):
            changed_here = self.render(lambda n: a0 if n == PAUSE else A0, PAUSE)[PAUSE]
            self.assertSame(image, changed_here,
                            f"frame {PAUSE} re-rendered at a0 {a0} differs from a render in which a0 became {a0} "
                            f"at frame {PAUSE}: the re-renders before it are in its trail")
        self.assertSame(put_back, straight[PAUSE],
                        f"frame {PAUSE} with a0 {A0} put back differs from the render with no edit")
        for n, image in enumerate(after, start=PAUSE + 1):
            self.assertSame(image, straight[n], f"frame {n}, played on after the edits, differs from the render with no "
                                                "edit")

if __name__ == "__main__":
    unittest.main()
