# SPDX-License-Identifier: MIT
"""The Python module `vornel` against vornel.so. For the cross-host table of settings, at its
two widths and under both start policies, the module's frames of the built-in clip must equal
the module's own (host_frames reference: vornel.so through its entry points), in RGB and BGR
order, with three and four channels, for contiguous frames and for frames in strided, bottom-up,
planar and misaligned views, into new arrays, given ones and in place; a four-channel frame keeps
its alpha where it is. Wrong shapes, dtypes, orders, times and settings raise and change nothing.

Run by ctest with VORNEL_PYTHON (the folder of the built module), VORNEL_CLI, HOST_FRAMES and
WORK_DIR set.
"""
import math
import os
import sys
import threading
import unittest

import numpy as np

sys.path.insert(0, os.environ["VORNEL_PYTHON"])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hosts"))
os.environ.setdefault("FREI0R_DIR", "")
import cross_host_test as cross  # noqa: E402  the settings, sizes and policies every host is held to
import vornel  # noqa: E402

RATE = 25.0


def clip(w, h):
    """The built-in clip's frames as (h, w, 4) arrays of bgr0 bytes."""
    raw = cross.run([cross.HOST_FRAMES, "clip", str(w), str(h), str(cross.FRAMES)])
    return raw, np.frombuffer(raw, np.uint8).reshape(-1, h, w, 4)


def alpha_pattern(h, w):
    y, x = np.mgrid[0:h, 0:w]
    return ((3 * x + 7 * y) & 255).astype(np.uint8)


def padded(h, w, c, fill=0x5A):
    """A view of (h, w, c) inside rows padded on both sides, its first pixel on a word boundary."""
    return np.full((h, w + 7, c), fill, np.uint8)[:, 3:3 + w]


def misaligned(h, w, c):
    return np.zeros(h * w * c + 1, np.uint8)[1:].reshape(h, w, c)


# (name, order, the frame as the caller holds it made from bgr0 bytes and the alpha, the out
# argument for that frame (None: a new array), the result back as B, G, R bytes)
def _bgra(f, a):
    return np.dstack([f[:, :, :3], a])


def _rgba(f, a):
    return np.dstack([f[:, :, 2::-1], a])


def _strided_rgb(f, a):
    big = np.zeros((f.shape[0], 2 * f.shape[1], 3), np.uint8)
    big[::-1, ::2] = f[:, :, 2::-1]
    return big[::-1, ::2]  # every other pixel of rows stored bottom-up


def _every_other_pixel(h, w, c):
    return np.zeros((h, 2 * w, c), np.uint8)[:, ::2]


def _shifted(h, w, c):
    """Packed rows in a buffer one pixel longer, for an output one pixel on that overlaps them."""
    return np.zeros((h * w + 1, c), np.uint8)[:h * w].reshape(h, w, c)


def _one_pixel_on(frame):
    root = frame
    while root.base is not None:
        root = root.base
    return root[1:].reshape(frame.shape)


def _placed(view):
    def make(f, a):
        v = view(f.shape[0], f.shape[1], 4)
        v[...] = _bgra(f, a)
        return v
    return make


LAYOUTS = [
    ("bgra, contiguous", "bgra", _bgra, None, lambda r: r[:, :, :3]),
    ("rgba, contiguous, in place", "rgba", lambda f, a: _rgba(f, a).copy(), "same", lambda r: r[:, :, 2::-1]),
    ("bgr, contiguous", "bgr", lambda f, a: f[:, :, :3].copy(), None, lambda r: r),
    ("rgb, contiguous, into an array", "rgb", lambda f, a: f[:, :, 2::-1].copy(),
     lambda fr: np.empty(fr.shape, np.uint8), lambda r: r[:, :, ::-1]),
    ("bgr, in place", "bgr", lambda f, a: f[:, :, :3].copy(), "same", lambda r: r),
    ("bgra, padded rows, into padded rows", "bgra", _placed(padded), lambda fr: padded(*fr.shape),
     lambda r: r[:, :, :3]),
    ("rgba, bottom-up rows", "rgba", lambda f, a: _rgba(f, a)[::-1].copy()[::-1], None, lambda r: r[:, :, 2::-1]),
    ("rgb, every other pixel of bottom-up rows", "rgb", _strided_rgb, lambda fr: padded(fr.shape[0], fr.shape[1], 3),
     lambda r: r[:, :, ::-1]),
    ("bgra, planar", "bgra", lambda f, a: np.asfortranarray(_bgra(f, a)), lambda fr: np.asfortranarray(fr * 0),
     lambda r: r[:, :, :3]),
    ("bgra, misaligned", "bgra", _placed(misaligned), lambda fr: misaligned(*fr.shape), lambda r: r[:, :, :3]),
    ("bgra, every other pixel", "bgra", _placed(_every_other_pixel), None, lambda r: r[:, :, :3]),
    ("bgra, into itself one pixel on", "bgra", _placed(_shifted), _one_pixel_on, lambda r: r[:, :, :3]),
]


def make_filter(name, setting, policy, by_text):
    """A filter for one of the cross-host settings: the preset by name where the setting is one,
    else the coefficients by name, as keywords or as the setting text."""
    c, freeze = cross.coefficients_and_freeze(setting)
    switches = {"warm_start": policy == "warm", "keep_levels": cross.keeps_levels(setting),
                "motion_guard": cross.guard_of(setting)}
    if setting[:1] == ["--preset"] and by_text:
        return vornel.Filter(setting[1], **switches), freeze
    if by_text:
        return vornel.Filter(" ".join(f"{n}:{v}" for n, v in zip(cross.NAMES, c)), **switches), freeze
    return vornel.Filter(**switches, **{n: float(v) for n, v in zip(cross.NAMES, c)}), freeze


class CrossHost(unittest.TestCase):
    def test_every_setting_and_layout_gives_the_modules_frames(self):
        failures, cases = [], 0
        for w, h in cross.SIZES:
            raw, frames = clip(w, h)
            alpha = alpha_pattern(h, w)
            for name, setting in cross.SETTINGS:
                for policy in cross.POLICIES:
                    c, freeze = cross.coefficients_and_freeze(setting)
                    form = cross.forms(setting)
                    want = cross.run([cross.HOST_FRAMES, "reference", str(w), str(h), policy, str(freeze)] + c + form,
                                     input=raw)
                    for k, (layout, order, make, out_for, back) in enumerate(LAYOUTS):
                        cases += 1
                        f, freeze = make_filter(name, setting, policy, by_text=k % 2 == 1)
                        got = np.zeros((len(frames), h, w, 4), np.uint8)
                        for n, frame in enumerate(frames):
                            if n == freeze:
                                f.set(record=False)
                            x = make(frame, alpha)
                            out = x if out_for == "same" else out_for(x) if out_for else None
                            r = f(x, n / RATE, out=out, order=order)
                            if out is not None:
                                self.assertIs(r, out)
                            got[n, :, :, :3] = back(r)
                            if x.shape[2] == 4 and not (r[:, :, 3] == alpha).all():
                                failures.append(f"{layout}, {name}, {w}x{h}, {policy}: frame {n}'s alpha moved")
                        diff = cross.first_difference(want, got.tobytes(), w, h)
                        if diff:
                            failures.append(f"{layout}, {name}, {w}x{h}, {policy} start: {diff}")
        self.assertEqual(cases, len(cross.SIZES) * len(cross.SETTINGS) * len(cross.POLICIES) * len(LAYOUTS))
        self.assertEqual(failures, [], "\n".join(failures))

    def test_a_filtered_alpha_goes_through_the_colours_filter(self):
        _, frames = clip(96, 54)
        f = vornel.Filter("trails", alpha="filter")
        for n, frame in enumerate(frames):
            x = np.dstack([frame[:, :, :3], frame[:, :, 1]])  # the alpha is the green
            y = f(x, n, order="bgra")
            np.testing.assert_array_equal(y[:, :, 3], y[:, :, 1], f"frame {n}")
        self.assertEqual(f.get("alpha"), "filter")

    def test_filters_on_threads_give_the_frames_of_one_thread(self):
        _, frames = clip(854, 64)
        one = vornel.Filter("smooth")
        want = [one(x, n) for n, x in enumerate(frames)]
        got = [[None] * len(frames) for _ in range(4)]

        def work(i):
            f = vornel.Filter("smooth")
            for n, x in enumerate(frames):
                got[i][n] = f(x, n)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(4):
            for n in range(len(frames)):
                np.testing.assert_array_equal(got[i][n], want[n], f"thread {i}, frame {n}")


class Time(unittest.TestCase):
    def test_the_seek_rule_and_the_same_frame_again(self):
        frames = [np.full((2, 3, 3), v, np.uint8) for v in (0, 200, 100, 50)]
        f = vornel.Filter("trails")
        cases = [  # (time, the frame, the bits of what happened)
            (0.0, 0, vornel.FRAME_START),
            (0.04, 1, 0),
            (0.04, 1, vornel.FRAME_AGAIN),
            (0.08, 2, 0),
            (0.0, 3, vornel.FRAME_START | vornel.FRAME_SEEK),
            (0.04, 1, 0),
            (0.04 * (vornel.SEEK_JUMP_INTERVALS + 2), 1, vornel.FRAME_START | vornel.FRAME_SEEK),
            (None, 2, 0),
            (None, 2, 0),
        ]
        for time, k, bits in cases:
            f(frames[k], time)
            self.assertEqual(f.events, bits, f"time {time}")
        f.flush()
        f(frames[0], 5.0)
        self.assertEqual(f.events, vornel.FRAME_START)
        f(frames[0][:1], 5.04)
        self.assertEqual(f.events, vornel.FRAME_START | vornel.FRAME_RESIZE)

    def test_a_frame_again_gives_what_the_current_settings_give(self):
        x0, x1 = np.full((2, 2, 3), 240, np.uint8), np.full((2, 2, 3), 10, np.uint8)
        f = vornel.Filter("trails")
        f(x0, 0)
        f(x1, 1)
        f.set("smooth")
        again = f(x1, 1)
        g = vornel.Filter("trails")
        g(x0, 0)
        g.set("smooth")
        np.testing.assert_array_equal(again, g(x1, 1))


class BadInput(unittest.TestCase):
    FRAME = np.zeros((4, 6, 3), np.uint8)

    def test_frames_that_are_not_frames_raise(self):
        f = vornel.Filter()
        z = self.FRAME
        cases = [  # (the call's arguments, the exception, words of its message)
            ((np.zeros((4, 6), np.uint8),), ValueError, "shape"),
            ((np.zeros((4, 6, 2), np.uint8),), ValueError, "shape"),
            ((np.zeros((4, 6, 5), np.uint8),), ValueError, "shape"),
            ((np.zeros((0, 6, 3), np.uint8),), ValueError, "shape"),
            ((np.zeros((1, 4, 6, 3), np.uint8),), ValueError, "shape"),
            ((np.zeros((4, 6, 3), np.float32),), TypeError, "uint8"),
            ((np.zeros((4, 6, 3), np.uint16),), TypeError, "uint8"),
            ((np.zeros((4, 6, 3), np.int8),), TypeError, "uint8"),
            ((np.zeros((4, 6, 3), bool),), TypeError, "uint8"),
            ((z.tolist(),), TypeError, "NumPy array"),
            ((z.tobytes(),), TypeError, "NumPy array"),
            ((z, "now"), TypeError, "time"),
            ((z, True), TypeError, "time"),
        ]
        for args, error, words in cases:
            with self.assertRaisesRegex(error, words, msg=repr(args)[:60]):
                f(*args)

    def test_outputs_orders_that_do_not_fit_raise_and_leave_the_output(self):
        f = vornel.Filter()
        z = self.FRAME
        readonly = np.full((4, 6, 3), 7, np.uint8)
        readonly.flags.writeable = False
        cases = [  # (out, order, the exception, words of its message)
            (np.full((4, 5, 3), 7, np.uint8), "rgb", ValueError, "shape"),
            (np.full((4, 6, 4), 7, np.uint8), "rgb", ValueError, "shape"),
            (np.full((4, 6, 3), 7, np.int16), "rgb", TypeError, "uint8"),
            (readonly, "rgb", ValueError, "read-only"),
            (np.full((4, 6, 3), 7, np.uint8), "xyz", ValueError, "order"),
            (np.full((4, 6, 3), 7, np.uint8), "rgba", ValueError, "3 channels"),
            (np.full((4, 6, 3), 7, np.uint8), "argb", ValueError, "order"),
        ]
        for out, order, error, words in cases:
            with self.assertRaisesRegex(error, words, msg=f"{out.shape} {out.dtype} {order}"):
                f(z + 1, out=out, order=order)
            self.assertTrue((out == 7).all(), f"{out.shape} {out.dtype} {order}: the output was written")
        self.assertEqual(f(z + 1).max(), 1)  # and the filter still runs
        self.assertEqual(f.events, vornel.FRAME_START)  # the first frame it saw

    def test_settings_that_are_not_settings_raise_and_change_nothing(self):
        cases = [  # (the setting text, the parameters, the exception, words of its message)
            ("nonsense", {}, ValueError, "not a setting"),
            ("a0:11", {}, ValueError, "not a setting"),
            ("lowpass:1.5", {}, ValueError, "not a setting"),
            ("", {}, ValueError, "not a setting"),
            (3, {}, TypeError, "text"),
            (None, {"b0": 20}, ValueError, "b0 must be in -10..10"),
            (None, {"a1": -10.5}, ValueError, "a1 must be in"),
            (None, {"a0": math.nan}, ValueError, "a0 must be in"),
            (None, {"a0": math.inf}, ValueError, "a0 must be in"),
            (None, {"a0": "0.5"}, TypeError, "a0 is a number"),
            (None, {"a0": True}, TypeError, "a0 is a number"),
            (None, {"record": 2}, ValueError, "record is a switch"),
            (None, {"warm_start": "yes"}, TypeError, "warm_start is a switch"),
            (None, {"alpha": "blend"}, ValueError, "alpha is one of the words keep filter"),
            (None, {"alpha": 1}, TypeError, "alpha is one of the words"),
            (None, {"motion_guard": 256}, ValueError, r"motion_guard must be in 0\.\.255 \(0 is off\), not 256"),
            (None, {"motion_guard": -1}, ValueError, "motion_guard must be in 0..255"),
            (None, {"motion_guard": 2 ** 70}, ValueError, f"motion_guard must be in 0..255 .*, not {2 ** 70}"),
            (None, {"motion_guard": 24.0}, TypeError, "motion_guard is a whole number of levels, not float"),
            (None, {"motion_guard": True}, TypeError, "motion_guard is a whole number of levels, not bool"),
            (None, {"gain": 1.0}, TypeError, "no parameter 'gain'"),
            ("trails", {"a0": 0.5, "gain": 1.0}, TypeError, "no parameter 'gain'"),
        ]
        for text, params, error, words in cases:
            with self.assertRaisesRegex(error, words, msg=f"{text!r} {params}"):
                vornel.Filter(text, **params)
            f = vornel.Filter("smooth", warm_start=False)
            before = f.parameters
            with self.assertRaisesRegex(error, words, msg=f"set {text!r} {params}"):
                f.set(text, **params)
            self.assertEqual(f.parameters, before, f"set {text!r} {params}")
        with self.assertRaisesRegex(KeyError, "gain"):
            vornel.Filter().get("gain")

    def test_a_failed_call_loses_nothing_of_the_stream(self):
        _, frames = clip(96, 54)
        one = vornel.Filter("echo")
        want = [one(x, n) for n, x in enumerate(frames)]
        f = vornel.Filter("echo")
        for n, x in enumerate(frames):
            for bad in (lambda: f(x.astype(np.float32), n), lambda: f.set(b1=99), lambda: f(x, n, order="grb")):
                self.assertRaises((TypeError, ValueError), bad)
            np.testing.assert_array_equal(f(x, n), want[n], f"frame {n}")


class Settings(unittest.TestCase):
    def test_settings_by_text_by_name_and_by_preset_are_one(self):
        by_preset = vornel.Filter("trails")
        by_text = vornel.Filter(by_preset.setting)
        by_name = vornel.Filter(**{n: by_preset.get(n) for n in cross.NAMES})
        self.assertEqual(by_text.parameters, by_preset.parameters)
        self.assertEqual(by_name.parameters, by_preset.parameters)
        later = vornel.Filter("trails", b1=-0.5)  # the parameters after the text
        self.assertEqual(later.get("b1"), -0.5)
        self.assertEqual(later.get("a0"), by_preset.get("a0"))

    def test_the_table_is_the_one_every_host_reads(self):
        table = {p["id"]: p for p in vornel.parameters()}
        self.assertEqual(set(table), set(vornel.Filter().parameters))
        self.assertEqual(vornel.Filter().parameters, {i: p["default"] for i, p in table.items()})
        for n in cross.NAMES:
            self.assertEqual((table[n]["kind"], table[n]["lower"], table[n]["upper"]), ("number", -10.0, 10.0))
            vornel.Filter(**{n: table[n]["upper"]})
            self.assertRaises(ValueError, vornel.Filter, **{n: math.nextafter(table[n]["upper"], math.inf)})
        for name in vornel.presets():
            vornel.Filter(name)
        guard = table["motion_guard"]
        self.assertEqual((guard["kind"], guard["default"], guard["lower"], guard["upper"]), ("level", 0, 0, 255))
        self.assertTrue(0 < guard["suggested"] <= 255)
        self.assertIn(str(guard["suggested"]), guard["help"])
        f = vornel.Filter("smooth", motion_guard=guard["suggested"])
        self.assertEqual(f.get("motion_guard"), guard["suggested"])
        self.assertIsInstance(f.get("motion_guard"), int)
        f.set(motion_guard=0)
        self.assertEqual(f.get("motion_guard"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
