# SPDX-License-Identifier: MIT
"""The designer page in a real browser: headless Chromium driven by Selenium against
`vornel studio` on loopback. Sliders and fields are moved with keys as a user moves them, the
built-in clip is stepped, and the page's output frames are compared, by checksum, with
vornel.so's on the same frames, started warm and cold; a copied `vornel run` command is run for
real, and the hand-off texts are compared with the filter core's own under node.

Run by ctest: browser_test.py CASE, with VORNEL_CLI, CLIP_REFERENCE, VORNEL_NODE,
VORNEL_RUN_CORE, VORNEL_WEB_CORE and WORK_DIR set.
"""
import base64
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from page_driver import Studio, chromium

VORNEL = os.environ["VORNEL_CLI"]
REFERENCE = os.environ["CLIP_REFERENCE"]
NODE = os.environ["VORNEL_NODE"]
RUN_CORE = os.environ["VORNEL_RUN_CORE"]
WEB_CORE = os.environ["VORNEL_WEB_CORE"]
WORK = os.environ["WORK_DIR"]
WIDTH, HEIGHT = 640, 360
HOSTS = ["vornel", "ffmpeg", "melt", "mlt-xml", "melt-project", "gst"]
# What a wait that timed out says about the page and its video.
STATE = ("const d = window.vornelDesigner || {}, v = document.getElementById('video'); "
         "return JSON.stringify({frames: d.frames, restarts: d.restarts, checksums: (d.checksums || []).length, "
         "source: d.state && d.state.source, time: v && v.currentTime, paused: v && v.paused, "
         "seeking: v && v.seeking, ready: v && v.readyState, ended: v && v.ended})")


def native_checksums(frames, c, record_off=None, start="warm", size=(WIDTH, HEIGHT)):
    """vornel.so's output checksums over the built-in clip, started warm or cold."""
    args = [REFERENCE, "checksums", start, str(size[0]), str(size[1]), str(frames)] + [repr(float(v)) for v in c]
    if record_off:
        args += [str(record_off[0]), str(record_off[1])]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()


def core_handoff(c, record, warm, width, seek=True, keep=False, guard=0):
    """The filter core's hand-off texts (vw_handoff) under node, by host."""
    request = json.dumps({"mode": "handoff", "c": c, "record": record, "warm": warm, "seek": seek, "keep": keep,
                          "guard": guard, "width": width, "hosts": HOSTS})
    out = subprocess.run([NODE, RUN_CORE, WEB_CORE, request], check=True, capture_output=True, text=True).stdout
    return dict(zip(HOSTS, out.split("\0")))


def core_param(param_id):
    """One parameter of the table as the filter core gives it under node: id, kind, default,
    lower, upper, step, coefficient index, label, help, suggested."""
    out = subprocess.run([NODE, RUN_CORE, WEB_CORE, '{"mode":"table"}'], check=True, capture_output=True,
                         text=True).stdout
    return next(line.split("\t") for line in out.splitlines() if line.split("\t")[0] == param_id)


def cleared_checksum(width, height):
    """The checksum of a black frame: FNV-1a over its red, green and blue bytes."""
    h = 0x811C9DC5
    for _ in range(width * height * 3):
        h = ((h ^ 0) * 0x01000193) & 0xFFFFFFFF
    return format(h, "x")


def make_video(name, source, codec=("-c:v", "libvpx", "-b:v", "500k", "-deadline", "realtime", "-cpu-used", "8")):
    """A WebM file (or what the name and codec say) in WORK_DIR from an ffmpeg lavfi source."""
    path = os.path.join(WORK, name)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, *codec, path],
                   check=True)
    return path


def make_file(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class DesignerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.studio = Studio(VORNEL)
        cls.profile = tempfile.mkdtemp(prefix="chromium-", dir=WORK)
        cls.driver = chromium(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.studio.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    # ---- helpers ----

    def open(self, fragment=""):
        """Loads the page afresh with this address fragment."""
        self.driver.get("about:blank")
        self.driver.get(self.studio.url + fragment)
        self.wait_for("return !!(window.vornelDesigner && window.vornelDesigner.ready)")
        self.assert_no_errors()

    def follow(self, fragment):
        """Follows a link to this fragment on the open page (the page is not loaded again)."""
        self.js("const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click(); "
                "a.remove();", fragment)
        self.wait_for(f"return location.hash !== {json.dumps(fragment)}")  # rewritten as the page's own

    def assert_no_errors(self):
        for entry in self.driver.get_log("browser"):
            self.assertNotEqual(entry["level"], "SEVERE", entry["message"])

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, script, seconds=20):
        """Waits until the script gives something true, and gives that."""
        end = time.time() + seconds
        while time.time() < end:
            got = self.js(script)
            if got:
                return got
            time.sleep(0.05)
        self.fail(f"timed out waiting for: {script} (the page: {self.js(STATE)})")

    def coefficients(self):
        return self.js("return window.vornelDesigner.state.c.slice()")

    def press(self, element_id, key, times):
        # Keys sent to an element focus it first, as tabbing to it would (a click would also
        # move the slider to where it lands).
        self.driver.find_element(By.ID, element_id).send_keys(*([key] * times))

    def type_number(self, name, value):
        field = self.driver.find_element(By.ID, f"n-{name}")
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value)

    def pause_and_restart(self):
        self.driver.find_element(By.ID, "play").click()
        self.js("window.vornelDesigner.collectChecksums = true")
        self.driver.find_element(By.ID, "restart").click()

    def step(self, times):
        button = self.driver.find_element(By.ID, "step")
        for _ in range(times):
            button.click()

    def record_on(self):
        return "recording" in self.driver.find_element(By.ID, "record").text

    def shown_commands(self):
        return {h: self.js("return document.getElementById(arguments[0]).textContent", f"cmd-{h}") for h in HOSTS}

    def pick_file(self, path):
        # The file field is hidden behind the radio button; a user's pick is what send_keys gives it.
        self.js("document.getElementById('file').hidden = false")
        self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=file]").click()
        self.driver.find_element(By.ID, "file").send_keys(path)

    def choose_preset(self, name):
        self.select("preset", name)

    def select(self, element_id, value):
        select = self.driver.find_element(By.ID, element_id)
        select.click()
        select.find_element(By.CSS_SELECTOR, f"option[value={value}]").click()

    def screen(self, width, height):
        """The page's viewport from now on: a phone's (touch, narrow) below 600 pixels."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})

    def colour_scheme(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setEmulatedMedia", {"features": []})

    def box(self, element_id):
        return self.js("const r = document.getElementById(arguments[0]).getBoundingClientRect(); "
                       "return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, "
                       "height: r.height, innerWidth: innerWidth, innerHeight: innerHeight}", element_id)

    def drop(self, path, kind):
        """Drops the file on the picture as a drag from the desktop does (a DataTransfer with it)."""
        with open(path, "rb") as f:
            data = base64.b64encode(f.read()).decode()
        self.js("const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0)); "
                "const dt = new DataTransfer(); dt.items.add(new File([bytes], arguments[1], {type: arguments[2]})); "
                "const stage = document.getElementById('stage'); "
                "for (const type of ['dragenter', 'dragover', 'drop']) "
                "  stage.dispatchEvent(new DragEvent(type, {dataTransfer: dt, bubbles: true, cancelable: true}));",
                data, os.path.basename(path), kind)

    def downloads(self):
        """A fresh folder that the page's downloads go to."""
        folder = tempfile.mkdtemp(prefix="downloads-", dir=WORK)
        self.addCleanup(shutil.rmtree, folder, True)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        return folder

    def downloaded(self, folder, name, seconds=30):
        path = os.path.join(folder, name)
        end = time.time() + seconds
        while time.time() < end:
            if os.path.exists(path) and not any(f.endswith(".crdownload") for f in os.listdir(folder)):
                return path
            time.sleep(0.1)
        self.fail(f"no {name} downloaded; the folder has {os.listdir(folder)}")

    def frames_go_on(self):
        """The built-in clip is the source and its frames keep coming."""
        self.assertEqual(self.js("return window.vornelDesigner.state.source"), "clip")
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=clip]").is_selected())
        count = self.js("return window.vornelDesigner.frames")
        self.wait_for(f"return window.vornelDesigner.frames >= {count + 10}")

    def axe_violations(self):
        """axe-core's violations on the page as it is now, one line each."""
        self.js("if (!window.axe) { const s = document.createElement('script'); s.src = '/vendor/axe.min.js'; "
                "document.head.append(s); }")
        self.wait_for("return !!window.axe")
        found = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; "
            "axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations.map((v) => "
            "v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))), (e) => done(['axe failed: ' + e]));")
        return found

    # ---- the cases ----

    def test_sliders_and_the_record_key_give_the_native_modules_frames(self):
        self.open()
        self.choose_preset("identity")  # the page opens on a trail
        self.assertIn("start=warm", self.js("return location.hash"))
        self.driver.find_element(By.CSS_SELECTOR, "input[name=start][value=cold]").click()
        self.wait_for("return location.hash.includes('start=cold')")
        # a0 1 -> 0.3 by 70 left-arrow steps of 0.01, b1 0 -> -0.65, a1 typed, b2 typed.
        self.press("r-a0", Keys.ARROW_LEFT, 70)
        self.press("r-b1", Keys.ARROW_LEFT, 65)
        self.type_number("a1", "0.21")
        self.type_number("b2", "0.13")
        c = self.coefficients()
        self.assertEqual([round(v, 9) for v in c], [0.3, 0.21, 0, 0, 1, -0.65, 0.13, 0])
        self.pause_and_restart()
        self.step(12)
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.SPACE)  # record off: the histories freeze
        self.assertIn("frozen", self.driver.find_element(By.ID, "record").text)
        self.step(8)
        body.send_keys(Keys.SPACE)
        self.step(10)
        page = self.js("return window.vornelDesigner.checksums")
        self.assertEqual(len(page), 30)
        self.assertEqual(page, native_checksums(30, c, (12, 20), "cold"))
        self.assertEqual(page[:4], [cleared_checksum(WIDTH, HEIGHT)] * 4)  # the engine's warm-up
        self.assertGreater(len(set(page)), 10)  # the picture moves

    def test_presets_and_the_lowpass_design_run_exactly(self):
        for start in ["warm", "cold"]:
            self.open(f"#start={start}")
            for name in ["smooth", "echo", "lowpass"]:
                self.choose_preset(name)
                c = self.coefficients()
                self.pause_and_restart()
                self.step(16)
                self.assertEqual(self.js("return window.vornelDesigner.checksums"),
                                 native_checksums(16, c, start=start), f"{name}, {start} start")
                self.driver.find_element(By.ID, "play").click()
            self.assertAlmostEqual(c[0], 0.0180989, places=6)  # the Butterworth design at 0.2

    def test_an_unstable_setting_shows_its_verdict(self):
        self.open()
        self.wait_for("return document.getElementById('verdict').textContent.startsWith('Stable')")
        self.type_number("b1", "-1.5")
        self.wait_for("return document.getElementById('verdict').textContent.startsWith('Unstable')")
        self.assertIn("unstable", self.driver.find_element(By.ID, "verdict").get_attribute("class"))
        self.assertIn("Unstable", self.driver.find_element(By.ID, "warnings").text)
        # A low-pass at a cut-off of 0.04 goes black; trails drift.
        self.open("#a0=0.25&b1=-0.75")
        self.wait_for("return document.getElementById('warnings').textContent.includes('settles at 197')")
        # The step response names where each form settles, in its text and in the plot's legend.
        self.assertEqual(self.driver.find_element(By.ID, "step-levels").text,
                         "A steady 200 settles at 197 in the module's arithmetic; with keep levels, at 200.")
        self.assertEqual(self.js("return [...document.querySelectorAll('#plot-step .u-legend .u-label')]"
                                 ".map((e) => e.textContent)")[-2:],
                         ["module: settles at 197", "keep levels: settles at 200"])
        # The warning names the switch that keeps the level; with it on, the level is kept, the
        # address says so, and off again the warning is back.
        self.assertIn("keep-levels switch", self.driver.find_element(By.ID, "warnings").text)
        self.driver.find_element(By.ID, "keep-levels").click()
        self.wait_for("return document.getElementById('warnings').textContent.includes('A steady 200 settles at 200')")
        self.assertIn("keep_levels=1", self.driver.execute_script("return location.hash"))
        self.driver.find_element(By.ID, "keep-levels").click()
        self.wait_for("return document.getElementById('warnings').textContent.includes('settles at 197')")
        cutoff = self.driver.find_element(By.ID, "cutoff")
        cutoff.click()
        cutoff.send_keys(Keys.CONTROL, "a")
        cutoff.send_keys("0.04")
        self.driver.find_element(By.ID, "design").click()
        self.wait_for("return document.getElementById('warnings').textContent.includes('Goes black')")

    def test_the_motion_guard_is_a_switch_with_its_level_in_the_address_and_the_handoffs(self):
        """Off by default; its switch gives the table's suggested level, which the address and
        every hand-off then carry; a level typed while it is on takes effect, and 0 (the table's
        off) turns it off; off, neither carries it. An address with the guard opens with it on at
        that level."""
        hash_ = "return location.hash"
        vornel_cmd = "return document.getElementById('cmd-vornel').textContent"
        melt_cmd = "return document.getElementById('cmd-melt').textContent"
        self.open("#a0=0.25&a1=0.25&a2=0.25&a3=0.25&b0=1&b1=0&b2=0&b3=0")
        _, kind, default, lower, upper, *_, label, help_, suggested = core_param("motion_guard")
        self.assertEqual((kind, default, lower, upper), ("3", "0", "0", "255"))  # a level, off by default
        switch, level = (self.driver.find_element(By.ID, i) for i in ("motion-guard", "guard-level"))
        self.assertFalse(switch.is_selected())
        self.assertEqual(self.js("return document.getElementById('motion-guard').labels[0].textContent.trim()"), label)
        self.assertEqual(self.driver.find_element(By.ID, "guard").get_attribute("title"), help_)
        self.assertEqual((level.get_attribute("min"), level.get_attribute("max")), (lower, upper))
        self.assertNotIn("motion_guard", self.js(hash_))
        self.assertNotIn("--motion-guard", self.js(vornel_cmd))
        self.assertEqual(level.get_attribute("value"), suggested)  # the switch offers the table's suggestion
        switch.click()
        self.wait_for(f"return location.hash.includes('motion_guard={suggested}')")
        self.wait_for(f"return document.getElementById('cmd-vornel').textContent.includes('--motion-guard {suggested} ')")
        self.assertIn(" 29=", self.js(melt_cmd))
        level.click()
        level.send_keys(Keys.CONTROL, "a")
        level.send_keys("40")
        self.wait_for("return location.hash.includes('motion_guard=40')")
        self.wait_for("return document.getElementById('cmd-vornel').textContent.includes('--motion-guard 40 ')")
        level.send_keys(Keys.CONTROL, "a")
        level.send_keys("0")  # the table's off: the guard goes off, and the switch keeps 40
        self.wait_for("return !location.hash.includes('motion_guard')")
        self.assertFalse(switch.is_selected())
        self.assertNotIn("--motion-guard", self.js(vornel_cmd))
        switch.click()
        self.wait_for("return location.hash.includes('motion_guard=40')")
        switch.click()
        self.wait_for("return !location.hash.includes('motion_guard')")
        self.assertNotIn("--motion-guard", self.js(vornel_cmd))
        self.assertNotIn(" 29=", self.js(melt_cmd))
        self.open("#a0=0.25&b1=-0.75&motion_guard=12")
        self.assertTrue(self.driver.find_element(By.ID, "motion-guard").is_selected())
        self.assertEqual(self.driver.find_element(By.ID, "guard-level").get_attribute("value"), "12")
        self.wait_for("return document.getElementById('cmd-vornel').textContent.includes('--motion-guard 12 ')")
        self.assert_no_errors()

    def test_the_compare_view_shows_what_each_switch_changes_as_the_library_measures_it(self):
        """The compare view on the noisy clip: each side's frames (by checksum) and squared errors
        against the clean clip are the core library's own on the same frames (clip_reference
        compare: the library's frame session, natively), its PSNRs are what numpy measures on the
        library's frames, and the page shows them. The motion guard at a typed threshold, and at
        the address's; keep levels under the guard; a cold start; both builds of the core."""
        w, h, frames = 160, 90, 14
        smooth, trails = [0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0], [0.25, 0, 0, 0, 1, -0.75, 0, 0]
        # (address, typed threshold or None, the switch compared, its threshold, keep, guard, start, c)
        cases = [("#start=warm", "20", "guard", 20, 0, 0, "warm", smooth),
                 ("?core=scalar#start=warm&motion_guard=24&keep_levels=1", None, "guard", 24, 1, 24, "warm", trails),
                 ("#start=cold&motion_guard=16", None, "levels", 16, 0, 16, "cold", trails)]
        names = ["a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"]
        for fragment, typed, which, threshold, keep, guard, start, c in cases:
            with self.subTest(fragment=fragment, which=which):
                query, _, hash_part = fragment.partition("#")
                self.open(f"{query}#{hash_part}&" + "&".join(f"{n}={v}" for n, v in zip(names, c)) + f"&size={w}x{h}")
                if typed is not None:
                    field = self.driver.find_element(By.ID, "guard-level")
                    field.click()
                    field.send_keys(Keys.CONTROL, "a")
                    field.send_keys(typed)
                    self.wait_for(f"return window.vornelDesigner.state.guardLevel === {threshold}")
                self.assertEqual(self.js("return window.vornelDesigner.state.guard"), guard)
                self.select("compare-switch", which)
                self.pause_and_restart()
                self.driver.find_element(By.ID, "compare").click()  # its first frame
                self.step(frames - 1)
                page = self.js("return window.vornelDesigner.compare")
                sums = self.js("return window.vornelDesigner.compareChecksums")
                folder = tempfile.mkdtemp(prefix="compare-", dir=WORK)
                self.addCleanup(shutil.rmtree, folder, True)
                out = subprocess.run([REFERENCE, "compare", str(w), str(h), str(frames), which, str(threshold), str(keep),
                                      str(guard), start] + [repr(float(v)) for v in c] + [folder],
                                     check=True, capture_output=True, text=True).stdout.splitlines()
                native = [line.split() for line in out[:-1]]
                self.assertEqual(page["frames"], frames)
                self.assertEqual(page["threshold"], threshold if which == "guard" else 0)
                self.assertEqual(sums, [row[:4] for row in native])
                self.assertEqual(page["lastError"], [int(v) for v in native[-1][4:]])
                self.assertEqual(page["error"], [sum(int(row[4 + k]) for row in native) for k in range(3)])
                self.assertEqual(len(set(row[2] for row in native)), frames)  # the picture moves
                self.assertNotEqual(native[-1][1], native[-1][2])  # the switch changes the frames
                # numpy's measure of the library's frames: the mean over every frame and the last.
                import numpy
                def rgb(name):
                    data = numpy.fromfile(os.path.join(folder, name), dtype=numpy.uint8)
                    return data.reshape(frames, w * h, 4)[:, :, :3].astype(numpy.int64)
                clean = rgb("clean.raw")
                for k, name in enumerate(["noisy.raw", "left.raw", "right.raw"]):
                    d = rgb(name) - clean
                    sse = int((d * d).sum())
                    last = int((d[-1] * d[-1]).sum())
                    self.assertAlmostEqual(page["psnr"][k], 10 * numpy.log10(255.0 ** 2 * 3 * w * h * frames / sse),
                                           places=9, msg=name)
                    self.assertAlmostEqual(page["lastPsnr"][k], 10 * numpy.log10(255.0 ** 2 * 3 * w * h / last),
                                           places=9, msg=name)
                self.assertAlmostEqual(page["psnr"][0], float(out[-1].split()[1]), places=9)
                # What the page shows: each side's mean and last frame, the noisy input's mean.
                left = self.driver.find_element(By.ID, "compare-left-psnr").text
                right = self.driver.find_element(By.ID, "compare-right-psnr").text
                self.assertIn(f"PSNR {page['psnr'][1]:.2f} dB over {frames} frames (this frame {page['lastPsnr'][1]:.2f} dB)",
                              left)
                self.assertIn(f"PSNR {page['psnr'][2]:.2f} dB over {frames} frames", right)
                self.assertIn(f"{page['psnr'][0]:.2f} dB against the clean clip", self.driver.find_element(
                    By.ID, "compare-input").text)
                labels = [self.driver.find_element(By.ID, f"compare-{side}-label").text for side in ["left", "right"]]
                self.assertEqual(labels, ["without the motion guard", f"motion guard at {threshold} levels"]
                                 if which == "guard" else ["the module's arithmetic", "with keep levels"])
                # The guard takes the noise off what stands still and leaves motion sharp: on smooth it
                # is above the noisy input, where smooth alone is below it.
                if which == "guard" and c == smooth:
                    self.assertGreater(page["psnr"][2], page["psnr"][0])
                    self.assertLess(page["psnr"][1], page["psnr"][0])
                # A new setting counts afresh; a restart starts the view over.
                self.type_number("a0", "0.3")
                self.step(2)
                self.assertEqual(self.js("return window.vornelDesigner.compare.frames"), 2)
                self.driver.find_element(By.ID, "restart").click()
                self.step(1)
                self.assertEqual(self.js("return window.vornelDesigner.compareChecksums.length"), 1)
                self.assert_no_errors()

    def test_the_copied_vornel_run_command_gives_the_same_frames(self):
        for start in ["warm", "cold"]:
            with self.subTest(start=start):
                self.open(f"#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09&record=1&start={start}")
                c = self.coefficients()
                self.pause_and_restart()
                self.step(20)
                page = self.js("return window.vornelDesigner.checksums")
                command = self.driver.find_element(By.ID, "cmd-vornel").text
                self.assertTrue(command.startswith("vornel run "), command)
                self.assertEqual("--cold-start" in command.split(), start == "cold", command)
                folder = tempfile.mkdtemp(prefix="copied-run-", dir=WORK)
                try:
                    subprocess.run([REFERENCE, "write", str(WIDTH), str(HEIGHT), "20", folder], check=True)
                    argv = command.split()
                    self.assertEqual(argv[-2:], ["input.mp4", "output.mp4"])
                    argv = [VORNEL] + argv[1:-2] + [f"{folder}/clip_%03d.png", f"{folder}/out_%03d.png"]
                    subprocess.run(argv, check=True, capture_output=True)
                    outputs = sorted(f for f in os.listdir(folder) if f.startswith("out_"))
                    self.assertEqual(len(outputs), 20)
                    run = subprocess.run([REFERENCE, "png-checksums"] + [f"{folder}/{f}" for f in outputs],
                                         check=True, capture_output=True, text=True).stdout.split()
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                self.assertEqual(run, page)
                self.assertEqual(page, native_checksums(20, c, start=start))

    def test_the_setting_lives_in_the_address(self):
        self.open("#a0=0.5&a1=0.25&b0=1&b1=-0.25&record=0&start=cold")
        self.assertEqual(self.coefficients(), [0.5, 0.25, 0, 0, 1, -0.25, 0, 0])
        self.assertIn("frozen", self.driver.find_element(By.ID, "record").text)
        self.assertTrue(self.driver.find_element(By.CSS_SELECTOR, "input[name=start][value=cold]").is_selected())
        self.press("r-a3", Keys.ARROW_RIGHT, 3)
        self.wait_for("return location.hash.includes('a3=0.03')")
        link = self.driver.find_element(By.ID, "link").get_attribute("href")
        self.driver.get("about:blank")
        self.driver.get(link)
        self.wait_for("return !!(window.vornelDesigner && window.vornelDesigner.ready)")
        self.assertEqual([round(v, 9) for v in self.coefficients()], [0.5, 0.25, 0, 0.03, 1, -0.25, 0, 0])
        commands = self.js("return window.vornelDesigner.commands()")
        self.assertIn("--set a3=0.03", commands["vornel"])
        self.assertIn("--set record=0", commands["vornel"])
        self.assertIn("--cold-start", commands["vornel"])
        self.assertIn("filter_params=n|", commands["ffmpeg"])
        self.assertIn("'9=a0:0.5 a1:0.25 a2:0 a3:0.03 b0:1 b1:-0.25 b2:0 b3:0'", commands["melt"])
        self.assertIn(" 11=0 ", commands["melt"])
        self.assertIn('<property name="11">0</property>', commands["mlt-xml"])
        self.assertIn("record=false", commands["gst"])
        self.assertIn("warm-start=false", commands["gst"])

    def test_a_link_applies_every_parameter_it_names_both_ways(self):
        self.open("#a0=0.5&record=0&start=cold")
        # (link, record on, warm start, a0): each link on the page the one before it left.
        for fragment, record, warm, a0 in [("#a0=0.5&record=1&start=warm", True, True, 0.5),
                                           ("#record=0", False, True, 0.5),
                                           ("#start=cold&a0=0.75", False, False, 0.75),
                                           ("#record=1&start=warm", True, True, 0.75)]:
            self.follow(fragment)
            self.assertEqual((self.record_on(), self.js("return window.vornelDesigner.state.warm")), (record, warm),
                             fragment)
            self.assertEqual(self.coefficients()[0], a0, fragment)
            self.assertEqual(self.js("return document.querySelector('input[name=start]:checked').value"),
                             "warm" if warm else "cold", fragment)
            vornel = self.shown_commands()["vornel"]
            self.assertEqual("--set record=0" in vornel, not record, vornel)
            self.assertEqual("--cold-start" in vornel, not warm, vornel)

    def test_an_empty_or_malformed_value_in_the_address_is_ignored(self):
        # Each value is empty, not a plain decimal number, out of bounds or not a word the page
        # knows; only b1 is good.
        self.open("#b0=&a1=abc&a2=0x10&a3=%20&b1=-0.5&b2=11&b3=1e999&a0=1,5&record=yes&start=tepid&size=8x8")
        self.assertEqual(self.coefficients(), [1, 0, 0, 0, 1, -0.5, 0, 0])
        self.assertEqual([self.js(f"return window.vornelDesigner.coefficient({i})") for i in range(8)],
                         [1, 0, 0, 0, 1, -0.5, 0, 0])
        self.assertTrue(self.record_on())
        self.assertTrue(self.js("return window.vornelDesigner.state.warm"))
        hash_ = self.js("return location.hash")
        self.assertIn("b0=1&", hash_)
        self.assertIn("size=640x360", hash_)
        for fragment in ["#b0=", "#b0=%20", "#b0=-", "#size=640x", "#size=4000x300", "#record=", "#start="]:
            self.follow(fragment)
            self.assertEqual(self.coefficients(), [1, 0, 0, 0, 1, -0.5, 0, 0], fragment)
            self.assertTrue(self.record_on(), fragment)
            self.assertTrue(self.js("return window.vornelDesigner.state.warm"), fragment)
            self.assertIn("size=640x360", self.js("return location.hash"), fragment)

    def test_a_number_field_never_disagrees_with_the_filter(self):
        self.open()
        field = self.driver.find_element(By.ID, "n-a1")

        def agreed():
            value = self.js("return window.vornelDesigner.coefficient(1)")
            self.assertEqual(self.coefficients()[1], value)
            self.assertIn(f"--set a1={self.js('return String(arguments[0])', value)} ", self.shown_commands()["vornel"])
            return value

        # Typed key by key: "25" is out of bounds and marked, and neither the filter nor the
        # commands take it; leaving the field shows the filter's value again.
        self.type_number("a1", "25")
        self.assertEqual(field.get_attribute("value"), "25")
        self.assertEqual(field.get_attribute("aria-invalid"), "true")
        message = self.driver.find_element(By.ID, "coefficient-message").text
        self.assertIn("from -10 to 10", message)
        self.assertNotEqual(agreed(), 25)
        field.send_keys(Keys.TAB)
        self.assertIsNone(field.get_attribute("aria-invalid"))
        self.assertEqual(self.driver.find_element(By.ID, "coefficient-message").text, "")
        self.assertEqual(field.get_attribute("value"), self.js("return String(window.vornelDesigner.coefficient(1))"))
        agreed()
        # Whole entries at once (as a paste gives them): a bad one changes nothing at all.
        self.type_number("a1", "0.5")
        field.send_keys(Keys.TAB)
        for entry in ["25", "-10.01", "1e", "", "--1"]:
            before = [self.coefficients(), self.shown_commands(), self.js("return location.hash")]
            self.js("const f = document.getElementById('n-a1'); f.focus(); f.value = arguments[0]; "
                    "f.dispatchEvent(new Event('input'));", entry)
            self.assertEqual(field.get_attribute("aria-invalid"), "true", entry)
            self.assertEqual([self.coefficients(), self.shown_commands(), self.js("return location.hash")], before,
                             entry)
            self.js("document.getElementById('n-a1').dispatchEvent(new Event('change'))")
            self.assertIsNone(field.get_attribute("aria-invalid"), entry)
            self.assertEqual(field.get_attribute("value"), "0.5", entry)
            self.assertEqual(agreed(), 0.5, entry)
        # The bounds themselves are good.
        for entry, value in [("10", 10), ("-10", -10)]:
            self.type_number("a1", entry)
            field.send_keys(Keys.TAB)
            self.assertEqual(agreed(), value)

    def test_the_clip_size_comes_from_the_address_and_runs_as_vornel_so_at_that_size(self):
        for (w, h), start in [((96, 54), "warm"), ((96, 54), "cold"), ((854, 480), "warm"), ((854, 480), "cold")]:
            with self.subTest(size=f"{w}x{h}", start=start):
                self.open(f"#a0=0.25&b1=-0.75&a1=0.1&size={w}x{h}&start={start}")
                self.assertIn(f"size={w}x{h}", self.js("return location.hash"))
                c = self.coefficients()
                self.pause_and_restart()
                self.step(12)
                self.assertEqual(self.js("return [document.getElementById('picture').width, "
                                         "document.getElementById('picture').height]"), [w, h])
                self.assertEqual(self.js("return window.vornelDesigner.checksums"),
                                 native_checksums(12, c, start=start, size=(w, h)))
                # The commands hold no width: run on a file, they keep its own size.
                self.assertNotIn("crop=", self.shown_commands()["ffmpeg"])

    def test_the_handoff_texts_are_the_cores_for_the_setting_and_the_picture_width(self):
        clip = make_video("handoff.webm", "testsrc2=size=336x188:rate=25:duration=3")
        for fragment, record, warm in [("#a0=0.25&b1=-0.75&size=854x480", True, True),
                                       ("#a0=0.37&a1=-1.21&b0=1.2&b3=-0.09&record=0&start=cold&size=96x54", False, False)]:
            self.open(fragment)
            c = self.coefficients()
            width = self.js("return window.vornelDesigner.state.width")
            shown = self.shown_commands()
            self.assertEqual(shown, core_handoff(c, record, warm, width), fragment)
            self.assertNotIn("keep", shown["vornel"])
            self.assertNotIn("guard", shown["vornel"])
            self.assertIn("pad=ceil(iw/16)*16:ih,frei0r=filter_name=quivelle:", shown["ffmpeg"])
            self.assertIn("[frame][filtered]overlay=format=rgb'", shown["ffmpeg"])
            self.assertNotIn("crop=", shown["ffmpeg"])
            self.assertEqual(shown, self.js("return window.vornelDesigner.commands()"))
        # A picked file: its own name, and no width of its own or of the filtered picture in the
        # commands.
        self.pick_file(clip)
        self.wait_for("return document.getElementById('cmd-ffmpeg').textContent.includes('handoff.webm')", 30)
        for host, text in self.shown_commands().items():
            self.assertNotIn("crop=", text, host)
            self.assertIsNone(re.search(r"\b(336|640)\b", text), f"{host}: {text}")

    def test_every_handoff_carries_both_switches_as_vornel_handoff_writes_them(self):
        """Keep levels and the motion guard on together: every host's command is what `vornel
        handoff` writes for the same setting with both, and what the core gives under node; a
        link that turns the guard off takes it out of every command."""
        self.open("#a0=0.25&b1=-0.75")
        self.driver.find_element(By.ID, "keep-levels").click()
        self.driver.find_element(By.ID, "motion-guard").click()
        level = self.driver.find_element(By.ID, "guard-level")
        level.click()
        level.send_keys(Keys.CONTROL, "a")
        level.send_keys("30")
        self.wait_for("return location.hash.includes('motion_guard=30') && location.hash.includes('keep_levels=1')")
        shown = self.shown_commands()
        self.assertEqual(shown, core_handoff(self.coefficients(), True, True, WIDTH, keep=True, guard=30))
        for host in HOSTS:
            wanted = subprocess.run([VORNEL, "handoff", "--preset", "trails", "--keep-levels", "--motion-guard", "30",
                                     "--host", host, "--", "input.mp4", "output.mp4"], cwd=WORK, check=True,
                                    capture_output=True, text=True).stdout
            self.assertEqual(shown[host].rstrip("\n"), wanted.rstrip("\n"), host)
        self.assertIn("--keep-levels", shown["vornel"])
        self.assertIn("--motion-guard 30", shown["vornel"])
        self.follow("#motion_guard=0")
        self.assertFalse(self.driver.find_element(By.ID, "motion-guard").is_selected())
        self.assertEqual(self.shown_commands(), core_handoff(self.coefficients(), True, True, WIDTH, keep=True))
        self.assertNotIn("--motion-guard", self.shown_commands()["vornel"])
        self.assert_no_errors()

    def test_a_still_picture_with_trails_is_itself_from_the_first_frame_when_warm(self):
        # A still image, losslessly: every frame the same picture.
        still = make_video("still.webm", "testsrc2=size=320x180:rate=25,trim=end_frame=1,loop=loop=74:size=1,"
                                         "setpts=N/25/TB", ("-c:v", "libvpx-vp9", "-lossless", "1"))
        for start in ["warm", "cold"]:
            with self.subTest(start=start):
                self.open(f"#start={start}")
                self.choose_preset("trails")
                self.js("window.vornelDesigner.collectChecksums = true")
                self.pick_file(still)
                self.wait_for("return window.vornelDesigner.frames >= 8", 30)
                sums, inputs = self.js("return [window.vornelDesigner.checksums.slice(0, 8), "
                                       "window.vornelDesigner.inputChecksums.slice(0, 8)]")
                self.assertEqual(len(set(inputs)), 1, inputs)  # the picture is still
                if start == "warm":
                    self.assertEqual(sums, inputs)
                else:
                    self.assertEqual(sums[:4], [cleared_checksum(WIDTH, HEIGHT)] * 4)
                    self.assertNotIn(inputs[0], sums[4:8])  # a fade from black

    def test_a_picked_file_restarts_when_it_seeks_or_loops(self):
        # Long enough that a loaded machine, filtering a few frames a second, is still near the
        # start when it jumps ahead (a jump shorter than the seek rule's is no seek).
        clip = make_video("seeks.webm", "testsrc2=size=320x180:rate=25:duration=20")
        self.open("#a0=0.25&b1=-0.75&start=cold")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.pick_file(clip)
        self.wait_for("return window.vornelDesigner.frames >= 10", 60)
        before = self.js("return window.vornelDesigner.restarts")
        black = cleared_checksum(WIDTH, HEIGHT)
        # A jump ahead to 1.5 seconds before the end, then the loop back to the start: each
        # starts afresh, cold with four black frames.
        self.js("document.getElementById('video').currentTime = 18.5")
        for restarts in [before + 1, before + 2]:
            # Read where the wait saw them: the loop may start again meanwhile.
            sums = self.wait_for(f"return window.vornelDesigner.restarts >= {restarts} && "
                                 "window.vornelDesigner.checksums.length >= 5 && "
                                 "window.vornelDesigner.checksums.slice(0, 5)", 60)
            self.assertEqual(sums[:4], [black] * 4)
            self.assertNotEqual(sums[4], black)
        self.assertEqual(self.js("return window.vornelDesigner.restarts"), before + 2)

    def test_the_seek_switch_is_the_tables_and_turns_the_restart_off(self):
        clip = make_video("seek-switch.webm", "testsrc2=size=320x180:rate=25:duration=4")
        _, kind, default, *_, label, help_, _ = core_param("seek_restart")
        self.assertEqual((kind, default), ("0", "1"))  # a switch, on by default
        self.open("#a0=0.25&b1=-0.75")
        switch = self.driver.find_element(By.ID, "seek-restart")
        self.assertEqual(switch.get_attribute("type"), "checkbox")
        self.assertTrue(switch.is_selected())
        self.assertEqual(self.js("return document.getElementById('seek-restart').labels[0].textContent.trim()"), label)
        self.assertEqual(self.driver.find_element(By.ID, "seek").get_attribute("title"), help_)
        self.assertNotIn("--no-seek-restart", self.shown_commands()["vornel"])
        self.assertIn("seek_restart=1", self.js("return location.hash"))
        # Off: the hand-off carries it, as the core writes it for the setting, and so does the address.
        switch.click()
        self.assertFalse(switch.is_selected())
        self.wait_for("return location.hash.includes('seek_restart=0')")
        shown = self.shown_commands()
        self.assertIn("--no-seek-restart", shown["vornel"])
        self.assertEqual(shown, core_handoff(self.coefficients(), True, True, WIDTH, seek=False))
        # A picked file, played with the switch off: a seek ahead and one back go on filtering
        # from the histories; on again, a seek starts afresh.
        self.pick_file(clip)
        self.wait_for("return window.vornelDesigner.frames >= 5", 30)
        before = self.js("return window.vornelDesigner.restarts")
        for to in [2.5, 0.5]:
            frames = self.js("return window.vornelDesigner.frames")
            self.js("document.getElementById('video').currentTime = arguments[0]", to)
            self.wait_for(f"return window.vornelDesigner.frames >= {frames + 10}", 30)
            self.assertEqual(self.js("return window.vornelDesigner.restarts"), before, to)
        self.assertNotIn("seek_restart=1", self.js("return location.hash"))
        switch.click()
        self.assertTrue(switch.is_selected())
        self.assertNotIn("--no-seek-restart", self.shown_commands()["vornel"])
        self.js("document.getElementById('video').currentTime = 0.2")
        self.wait_for(f"return window.vornelDesigner.restarts === {before + 1}", 30)
        # A link with the switch off applies it.
        self.follow("#seek_restart=0")
        self.assertFalse(switch.is_selected())
        self.assertIn("--no-seek-restart", self.shown_commands()["vornel"])
        self.assert_no_errors()

    def test_the_camera_path_filters_the_fake_camera(self):
        self.open("#a0=0.25&b1=-0.75")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=camera]").click()
        self.wait_for("return window.vornelDesigner.frames >= 20", 30)
        self.assertEqual(self.driver.find_element(By.ID, "source-note").text, "camera")
        sums = self.js("return window.vornelDesigner.checksums")
        self.assertGreater(len(set(sums[4:])), 5)  # a moving picture, filtered
        # Asked for 1280x720 at 60 frames per second, the fake camera gives them, and the
        # picture is filtered at the camera's own size, each frame copied straight into the
        # filter's input.
        settings = self.js("const s = document.getElementById('video').srcObject.getVideoTracks()[0].getSettings(); "
                           "return [s.width, s.height, s.frameRate]")
        self.assertEqual(settings, [1280, 720, 60])
        self.assertEqual(self.js("const p = document.getElementById('picture'); return [p.width, p.height]"),
                         [1280, 720])
        self.assertEqual(self.js("return window.vornelDesigner.grabbed"), "copy")

    def test_a_video_file_the_user_picks_is_filtered(self):
        clip = make_video("picked.webm", "testsrc2=size=320x180:rate=25:duration=20")
        self.open("#a0=0.25&b1=-0.75")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.pick_file(clip)
        # A moving picture, filtered: more than five different frames after the first four (a
        # loaded machine filters only some of the file's frames, and may show one for a while).
        self.wait_for("return new Set(window.vornelDesigner.checksums.slice(4)).size > 5", 120)
        self.assertEqual(self.driver.find_element(By.ID, "source-note").text, "picked.webm")
        # 640 wide at the file's aspect (320x180 gives 640x360).
        self.assertEqual(self.js("return [document.getElementById('picture').width, "
                                 "document.getElementById('picture').height]"), [WIDTH, HEIGHT])

    def test_the_layout_fits_each_screen_and_the_picture_keeps_its_aspect(self):
        portrait = make_video("portrait.webm", "testsrc2=size=180x320:rate=25:duration=4")
        for width, height in [(1280, 720), (390, 844), (1920, 1080)]:
            with self.subTest(screen=f"{width}x{height}"):
                self.screen(width, height)
                self.open("#a0=0.25&b1=-0.75")
                self.assertEqual(self.js("return innerWidth"), width)
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width)
                # Nothing shown reaches past either side (the plots and the hand-off included).
                cut = self.js("return [...document.querySelectorAll('body *')].filter((e) => "
                              "!e.closest('dialog') && e.getClientRects().length).filter((e) => { "
                              "const r = e.getBoundingClientRect(); return r.width > 0 && "
                              "(r.left < -0.5 || r.right > innerWidth + 0.5); }).map((e) => e.id || e.className || "
                              "e.tagName)")
                self.assertEqual(cut, [])
                # The picture is in view at its own aspect; every control is within reach.
                shown = self.box("picture")
                self.assertGreaterEqual(shown["top"], 0)
                self.assertLessEqual(shown["bottom"], height)
                self.assertAlmostEqual(shown["width"] / shown["height"], 640 / 360, delta=0.02)
                for element in ["play", "step", "restart", "record", "preset"] + [f"r-{c}" for c in "a0 a1 a2 a3 b0 b1 b2 b3".split()]:
                    box = self.box(element)
                    self.assertGreater(box["width"], 0, element)
                    self.assertGreaterEqual(box["left"], 0, element)
                    self.assertLessEqual(box["right"], width, element)
                    if element.startswith("r-"):
                        self.assertGreaterEqual(box["width"], 100, element)  # a slider to move, not a stub
                for element in ["play", "record"]:
                    self.assertLessEqual(self.box(element)["bottom"], height, element)  # in view at once
                # A portrait file stands upright, whole and in view.
                self.pick_file(portrait)
                self.wait_for("return window.vornelDesigner.frames >= 5 && "
                              "document.getElementById('picture').height === 1138", 30)
                shown = self.box("picture")
                self.assertAlmostEqual(shown["width"] / shown["height"], 640 / 1138, delta=0.01)
                self.assertGreaterEqual(shown["top"], 0)
                self.assertLessEqual(shown["bottom"], height)
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width)
                self.driver.save_screenshot(os.path.join(WORK, f"layout-{width}x{height}.png"))

    def test_a_file_the_page_cannot_filter_is_named_and_the_clip_goes_on(self):
        noise = bytes((i * 7919 + 13) % 256 for i in range(20000))
        cases = [
            (make_file("noise.webm", noise), "video/webm", "cannot play noise.webm: it is not in a format"),
            (make_video("tall.webm", "testsrc2=size=2x4096:rate=25:duration=1"), "video/webm",
             "tall.webm: its 2×4096 frame would be filtered 640×1310720, taller than the 1920 pixels"),
            (make_file("noise.png", noise), "image/png", "cannot show noise.png: it is not a picture"),
            (make_video("tall.png", "testsrc2=size=4x4096,trim=end_frame=1", ("-frames:v", "1")), "image/png",
             "tall.png: its 4×4096 frame would be filtered 640×655360"),
        ]
        for path, kind, message in cases:
            for how in ["pick", "drop"]:
                with self.subTest(file=os.path.basename(path), how=how):
                    self.open("#a0=0.25&b1=-0.75")
                    if how == "pick":
                        self.pick_file(path)
                    else:
                        self.drop(path, kind)
                    self.wait_for("return window.vornelDesigner.errors.length > 0", 30)
                    shown = self.driver.find_element(By.ID, "picture-error")
                    self.assertTrue(shown.is_displayed())
                    self.assertIn(message, shown.text)
                    self.assertIn("back to the built-in clip", shown.text)
                    self.assertEqual(shown.get_attribute("role"), "alert")
                    self.frames_go_on()
                    self.assert_no_errors()
        # A good file afterwards is filtered, and the error is gone.
        self.pick_file(make_video("good.webm", "testsrc2=size=320x180:rate=25:duration=4"))
        self.wait_for("return window.vornelDesigner.state.source === 'file' && window.vornelDesigner.frames >= 10", 30)
        self.assertFalse(self.driver.find_element(By.ID, "picture-error").is_displayed())

    def test_a_dropped_video_or_still_picture_is_filtered(self):
        video = make_video("dropped.webm", "testsrc2=size=320x180:rate=25:duration=4")
        still = make_video("dropped.png", "testsrc2=size=320x180,trim=end_frame=1", ("-frames:v", "1"))
        for path, kind, start in [(video, "video/webm", "warm"), (still, "image/png", "warm"),
                                  (still, "image/png", "cold")]:
            with self.subTest(file=os.path.basename(path), start=start):
                self.open(f"#start={start}")
                self.choose_preset("trails")
                self.js("window.vornelDesigner.collectChecksums = true")
                self.drop(path, kind)
                self.wait_for("return window.vornelDesigner.state.source === 'file' && "
                              "window.vornelDesigner.frames >= 12", 30)
                self.assertEqual(self.driver.find_element(By.ID, "source-note").text, os.path.basename(path))
                self.assertEqual(self.js("return [document.getElementById('picture').width, "
                                         "document.getElementById('picture').height]"), [WIDTH, HEIGHT])
                sums, inputs = self.js("return [window.vornelDesigner.checksums.slice(0, 12), "
                                       "window.vornelDesigner.inputChecksums.slice(0, 12)]")
                if kind == "video/webm":
                    self.assertGreater(len(set(inputs)), 5)  # a moving picture
                else:
                    # No width in the hand-off; filtered with the start policy.
                    self.assertNotIn("crop=", self.shown_commands()["ffmpeg"])
                    self.assertEqual(len(set(inputs)), 1, inputs)
                    if start == "warm":
                        self.assertEqual(sums, inputs)
                    else:
                        self.assertEqual(sums[:4], [cleared_checksum(WIDTH, HEIGHT)] * 4)
                        self.assertNotIn(inputs[0], sums[4:8])
                self.assert_no_errors()

    def test_a_dropped_files_commands_are_vornel_handoffs_for_that_file(self):
        """The commands for a dropped or picked video are what `vornel handoff IN` writes for the
        file itself (which FFmpeg reads): its name, its pixel format, its matrix and range (an
        untagged 1280x720 file read as BT.709, a full-range 10-bit 4:4:4 one as tagged); leaving
        the file gives the commands for any file again."""
        files = [
            ("untagged-hd.mp4", "testsrc2=size=1280x720:rate=25:duration=1", ("-pix_fmt", "yuv420p"),
             ["yuv420p", "in_color_matrix=bt709:in_range=limited"]),
            ("my deep 444.mp4", "testsrc2=size=320x240:rate=25:duration=1",
             ("-pix_fmt", "yuv444p10le", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
              "-color_range", "pc"), ["yuv444p10le", "in_color_matrix=bt709:in_range=full"]),
            ("-sd.mp4", "testsrc2=size=320x240:rate=25:duration=1", ("-pix_fmt", "yuv420p"),
             ["yuv420p", "in_color_matrix=bt601:in_range=limited"]),
        ]
        self.open("#start=warm")
        self.choose_preset("trails")
        default = self.shown_commands()
        for i, (name, source, options, says) in enumerate(files):
            with self.subTest(file=name):
                path = make_video(name, source, ("-c:v", "libx264", *options))
                if i % 2:
                    self.pick_file(path)
                else:
                    self.drop(path, "video/mp4")
                quoted = shlex.quote(name if not name.startswith("-") else "./" + name)
                self.wait_for("return document.getElementById('cmd-ffmpeg').textContent.includes("
                              f"{json.dumps('ffmpeg -i ' + quoted + ' ')})", 30)
                shown = self.shown_commands()
                for host in HOSTS:
                    wanted = subprocess.run([VORNEL, "handoff", "--preset", "trails", "--host", host, "--", name,
                                             "output.mp4"], cwd=WORK, check=True, capture_output=True,
                                            text=True).stdout
                    self.assertEqual(shown[host] + "\n" if not shown[host].endswith("\n") else shown[host], wanted,
                                     host)
                for text in says:
                    self.assertIn(text, shown["ffmpeg"])
                self.assert_no_errors()
        self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=clip]").click()
        self.wait_for("return !document.getElementById('cmd-ffmpeg').textContent.includes('-sd.mp4')", 30)
        self.assertEqual(self.shown_commands(), default)

    def test_axe_finds_nothing_in_either_theme_and_every_control_has_a_name(self):
        for scheme, dark in [("light", False), ("dark", True)]:
            with self.subTest(scheme=scheme):
                self.colour_scheme(scheme)
                self.open("#a0=0.25&b1=-0.75")
                self.wait_for("return document.getElementById('verdict').textContent.startsWith('Stable')")
                background = self.js("return getComputedStyle(document.body).backgroundColor")
                channels = [int(v) for v in re.findall(r"\d+", background)[:3]]
                self.assertEqual(sum(channels) < 3 * 64, dark, background)
                self.assertEqual(self.axe_violations(), [])
                self.driver.find_element(By.ID, "compare").click()  # the compare view, with its figures
                self.wait_for("return !!window.vornelDesigner.compare")
                self.assertEqual(self.axe_violations(), [])
                self.driver.find_element(By.ID, "help-open").click()
                self.assertEqual(self.axe_violations(), [])
                self.driver.find_element(By.ID, "help-close").click()
                # Each control's accessible name is its own.
                names = self.js("return [...document.querySelectorAll('button, input:not([hidden]), select')]"
                                ".filter((e) => !e.closest('dialog')).map((e) => e.getAttribute('aria-label') || "
                                "(e.labels && e.labels[0] && e.labels[0].textContent.trim()) || e.textContent.trim())")
                self.assertNotIn("", names)
                copies = [n for n in names if n.startswith("copy")]
                self.assertEqual(len(copies), len(HOSTS))
                self.assertEqual(len(set(copies)), len(HOSTS), copies)

    def test_the_keys_and_their_help(self):
        self.open("#a0=0.25&b1=-0.75")
        body = self.driver.find_element(By.TAG_NAME, "body")
        help_open = "return document.getElementById('help').open"
        body.send_keys("?")
        self.wait_for(help_open)
        self.assertIn("record on or off", self.driver.find_element(By.ID, "help").text)
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait_for("return !document.getElementById('help').open")
        body.send_keys("k")
        self.assertEqual(self.driver.find_element(By.ID, "play").text, "play")
        self.js("window.vornelDesigner.collectChecksums = true")
        body.send_keys("r")
        self.assertEqual(self.js("return window.vornelDesigner.frames"), 0)
        body.send_keys(".", ".", ".")
        self.assertEqual(self.js("return window.vornelDesigner.frames"), 3)
        self.assertEqual(self.js("return window.vornelDesigner.checksums"),
                         native_checksums(3, self.coefficients()))
        # In a number field the keys are the field's.
        self.type_number("a0", "0.5")
        self.driver.find_element(By.ID, "n-a0").send_keys("k", "r", "?")
        self.assertEqual(self.driver.find_element(By.ID, "play").text, "play")
        self.assertEqual(self.js("return window.vornelDesigner.frames"), 3)
        self.assertFalse(self.js(help_open))

    def test_the_split_shows_the_source_left_of_the_divider(self):
        self.open("#a0=0.25&b1=-0.75")
        self.pause_and_restart()
        self.step(6)
        c = self.coefficients()
        self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(6, c))
        shown = ("const p = document.getElementById('picture'); "
                 "return p.getContext('2d').getImageData(0, 0, p.width, p.height).data;")
        rgb_checksum = ("let h = 0x811c9dc5; for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; ++k) "
                        "h = Math.imul(h ^ d[i + k], 0x01000193) >>> 0; return h.toString(16);")
        picture_checksum = "const d = (() => { " + shown + " })(); " + rgb_checksum
        last_output, last_input = self.js("const a = window.vornelDesigner; "
                                          "return [a.checksums[5], a.inputChecksums[5]]")
        self.assertEqual(self.js(picture_checksum), last_output)
        self.assertFalse(self.driver.find_element(By.ID, "divider").is_displayed())
        self.driver.find_element(By.ID, "split").click()
        self.assertEqual(self.driver.find_element(By.ID, "split").get_attribute("aria-pressed"), "true")
        divider = self.driver.find_element(By.ID, "divider")
        self.assertTrue(divider.is_displayed())
        # The divider by keys: all the way left is the filtered picture, right the source.
        for key, at, checksum in [(Keys.HOME, 0, last_output), (Keys.END, 100, last_input)]:
            divider.send_keys(key)
            self.assertEqual(divider.get_attribute("aria-valuenow"), str(at))
            self.assertEqual(self.js(picture_checksum), checksum, key)
        self.js("window.allBefore = (() => { " + shown + " })();")
        divider.send_keys(Keys.HOME)
        self.js("window.allAfter = (() => { " + shown + " })();")
        divider.send_keys(Keys.SHIFT, Keys.ARROW_RIGHT)
        self.assertEqual(divider.get_attribute("aria-valuenow"), "10")
        # Dragged by the pointer to a quarter of the width: left of it the source, right of it
        # the filtered picture, pixel for pixel.
        picture = self.driver.find_element(By.ID, "picture")
        width = picture.size["width"]
        ActionChains(self.driver).move_to_element_with_offset(picture, -width // 2 + 2, 0).click_and_hold() \
            .move_by_offset(width // 4 - 2, 0).release().perform()
        at = self.js("return window.vornelDesigner.split.at")
        self.assertAlmostEqual(at, 0.25, delta=0.02)
        wrong = self.js("const d = (() => { " + shown + " })(); const w = document.getElementById('picture').width; "
                        "const cut = Math.round(arguments[0] * w); let wrong = 0; "
                        "for (let i = 0; i < d.length; ++i) { const x = (i >> 2) % w; "
                        "if (d[i] !== (x < cut ? window.allBefore : window.allAfter)[i]) ++wrong; } return wrong;", at)
        self.assertEqual(wrong, 0)
        self.assertNotEqual(self.js(picture_checksum), last_output)
        # Stepping on with the split on filters as before; off again shows the filtered picture.
        self.step(2)
        self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(8, c))
        self.driver.find_element(By.TAG_NAME, "body").send_keys("b")
        self.assertFalse(divider.is_displayed())
        self.assertEqual(self.js(picture_checksum), self.js("return window.vornelDesigner.checksums[7]"))

    def test_the_timeline_scrubs_and_loops_a_file(self):
        # Long enough that a loaded machine, filtering a few frames a second, pauses it far from
        # where the click seeks (a jump shorter than the seek rule's is no seek).
        duration = 20
        clip = make_video("timeline.webm", f"testsrc2=size=320x180:rate=25:duration={duration}")
        self.open("#a0=0.25&b1=-0.75")
        self.assertFalse(self.driver.find_element(By.ID, "timeline").is_displayed())
        self.js("window.vornelDesigner.collectChecksums = true")
        self.pick_file(clip)
        self.wait_for("return window.vornelDesigner.frames >= 5", 60)
        timeline = self.driver.find_element(By.ID, "timeline")
        self.assertTrue(timeline.is_displayed())
        self.driver.find_element(By.TAG_NAME, "body").send_keys("k")  # pause: the file pauses too
        self.wait_for("return document.getElementById('video').paused")
        api = "window.vornelDesigner"
        restarts = self.js(f"return {api}.restarts")
        # A click at 60% of the timeline seeks there: the seek rule starts afresh (warm, so the
        # frame shown is its own source) and the frame is filtered while paused.
        ActionChains(self.driver).move_to_element_with_offset(timeline, int(timeline.size["width"] * 0.1), 0) \
            .click().perform()
        self.wait_for(f"return {api}.restarts === {restarts + 1} && {api}.frames === 1", 60)
        time_now = self.js("return document.getElementById('video').currentTime")
        self.assertAlmostEqual(time_now, 0.6 * duration, delta=0.05 * duration)
        self.assertEqual(self.js(f"return {api}.checksums"), self.js(f"return {api}.inputChecksums"))
        self.wait_for(f"return document.getElementById('time-text').textContent.startsWith({json.dumps(f'{time_now:.2f}')})")
        timeline.send_keys(Keys.HOME)  # back to the start: time goes backwards
        self.wait_for(f"return {api}.restarts === {restarts + 2} && "
                      "document.getElementById('video').currentTime === 0", 60)
        # Loop off: played to its end, the file stops there, and nothing starts again.
        self.driver.find_element(By.ID, "loop").click()
        self.assertFalse(self.js("return document.getElementById('video').loop"))
        self.driver.find_element(By.TAG_NAME, "body").send_keys("k")
        self.wait_for(f"return {api}.frames >= 5", 60)
        self.js("document.getElementById('video').currentTime = arguments[0]", duration - 0.6)
        self.wait_for(f"return {api}.restarts === {restarts + 3}", 60)
        self.wait_for("return document.getElementById('video').ended", 60)
        frames = self.js(f"return {api}.frames")
        time.sleep(0.5)
        self.assertEqual(self.js(f"return [{api}.frames, {api}.restarts]"), [frames, restarts + 3])
        self.assert_no_errors()

    def test_the_look_controls_set_the_looks_coefficients(self):
        def trail(half_life, strength):
            p = 0.5 ** (1 / half_life)
            return [1 - strength * p, -(1 - strength) * p, 0, 0, 1, -p, 0, 0]

        def value(id):
            return self.driver.find_element(By.ID, id).get_attribute("value")

        def assert_look(want, gain=1, name="Trail"):
            c = self.coefficients()
            for got, w in zip(c, want):
                self.assertAlmostEqual(got, w, delta=2e-7)  # on single precision's grid
            self.assertEqual(sum(c[:4]), gain * sum(c[4:]))  # the gain at DC, exactly
            shown = self.driver.find_element(By.ID, "look-coefficients").text
            self.assertTrue(shown.startswith(f"{name}: a0 = {c[0]:.6g}"[:16]), shown)
            self.assertIn(f"gain at DC {gain}", shown)
            return c

        # The page opens on a trail at its controls' defaults, with the look controls first, and
        # names the filter by the one name and description every host shows.
        self.open()
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "presets", "vornel_name.h")) as f:
            macros = dict(re.findall(r'#define (VORNEL_NAME|VORNEL_SUMMARY) "([^"]*)"', f.read()))
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".tagline").text,
                         f"{macros['VORNEL_NAME']}: {macros['VORNEL_SUMMARY']}")
        self.assertEqual(value("look"), "trail")
        assert_look(trail(3, 1))
        controls = self.driver.find_element(By.CSS_SELECTOR, "section.controls")
        self.assertEqual(controls.find_element(By.XPATH, "./*[1]").get_attribute("class"), "look")
        self.assertTrue(self.driver.find_element(By.ID, "look-trail").is_displayed())
        self.assertFalse(self.driver.find_element(By.ID, "look-echo_delay").is_displayed())
        self.choose_preset("trails")  # a0 0.25, b1 -0.75: a half-life of 2.41 frames at full strength
        self.assertEqual(value("look-trail"), "2.41")
        self.assertEqual(value("look-strength"), "1")
        field = self.driver.find_element(By.ID, "look-trail")
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("10")
        assert_look(trail(10, 1))
        self.press("look-strength-range", Keys.ARROW_LEFT, 40)
        assert_look(trail(10, 0.6))
        # The half-life slider is logarithmic: a step is a fixed ratio, 0.5 to 120 frames in 1000.
        self.press("look-trail-range", Keys.ARROW_RIGHT, 100)
        half_life = float(value("look-trail"))
        position = self.js("return Number(document.getElementById('look-trail-range').value)")
        exact = 0.5 * 240 ** (position / 1000)
        self.assertAlmostEqual(half_life, exact, delta=0.005)
        c = assert_look(trail(exact, 0.6))
        self.assertIn(f"a0={self.js('return String(arguments[0])', c[0])}&", self.js("return location.hash"))
        # What the page filters with those coefficients is vornel.so's.
        self.pause_and_restart()
        self.step(12)
        self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(12, c))
        # Coefficients that are no look say so; the controls then make one again.
        self.type_number("b2", "0.1")
        self.assertEqual(value("look"), "none")
        self.assertIn("no look", self.driver.find_element(By.ID, "look-coefficients").text)
        self.select("look", "echo")
        assert_look([0.5, 0, 0, 0, 1, 0, 0, -0.5], name="Echo")
        self.select("look", "motion")
        assert_look([4, -4, 0, 0, 1, 0, 0, 0], gain=0, name="Motion detection")
        self.select("look", "trail")
        self.press("look-strength-range", Keys.ARROW_RIGHT, 40)
        assert_look(trail(exact, 1))
        # Fine steps on a coefficient's slider: Shift with an arrow moves a tenth of a step.
        a0 = self.coefficients()[0]
        self.press("r-a0", Keys.SHIFT + Keys.ARROW_RIGHT, 1)
        self.driver.find_element(By.ID, "r-a0").send_keys(Keys.SHIFT, Keys.ARROW_RIGHT)
        self.assertAlmostEqual(self.coefficients()[0], round(a0 + 0.002, 12), delta=1e-12)
        a0 = self.coefficients()[0]
        self.press("r-a0", Keys.ARROW_LEFT, 1)
        self.assertAlmostEqual(self.coefficients()[0], round(a0 - 0.01, 2), delta=1e-12)  # a whole step, on the grid

    def test_a_preset_file_round_trips_and_a_bad_one_changes_nothing(self):
        self.open("#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09&record=0&start=cold")
        c = self.coefficients()
        folder = self.downloads()
        self.driver.find_element(By.ID, "export").click()
        with open(self.downloaded(folder, "vornel-custom.json")) as f:
            preset = json.load(f)
        self.assertEqual(sorted(preset), ["keep_levels", "motion_guard", "record", "setting", "vornel_preset",
                                          "warm_start"])
        self.assertEqual((preset["vornel_preset"], preset["record"], preset["warm_start"], preset["keep_levels"],
                          preset["motion_guard"]), (1, 0, 0, 0, 0))
        words = dict(w.split(":") for w in preset["setting"].split())
        self.assertEqual([float(words[k]) for k in "a0 a1 a2 a3 b0 b1 b2 b3".split()], c)
        exported = os.path.join(WORK, "exported.json")
        with open(exported, "w") as f:
            json.dump(preset, f)

        def import_file(path):
            self.js("document.getElementById('import-file').hidden = false")
            self.driver.find_element(By.ID, "import-file").send_keys(path)

        # Into a page at the defaults: the same setting, record switch and start policy.
        self.open("#start=warm")
        import_file(exported)
        self.wait_for("return document.getElementById('keeping-message').textContent.endsWith('applied')")
        self.assertEqual(self.coefficients(), c)
        self.assertFalse(self.record_on())
        self.assertFalse(self.js("return window.vornelDesigner.state.warm"))
        self.assertIn("start=cold", self.js("return location.hash"))
        self.pause_and_restart()
        self.step(8)
        self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(8, c, (0, 8), "cold"))
        # A preset name is a setting too; keep levels and the motion guard come with it, and go
        # back out in an export.
        good = make_file("trails.json", b'{"vornel_preset": 1, "setting": "trails", "record": true, "keep_levels": 1, '
                                        b'"motion_guard": 18}')
        import_file(good)
        self.wait_for("return document.getElementById('keeping-message').textContent === 'trails.json: applied'")
        self.assertEqual(self.coefficients(), [0.25, 0, 0, 0, 1, -0.75, 0, 0])
        self.assertTrue(self.record_on())
        self.assertEqual(self.js("return [window.vornelDesigner.state.keep, window.vornelDesigner.state.guard]"), [True, 18])
        self.assertIn("keep_levels=1", self.js("return location.hash"))
        self.assertIn("motion_guard=18", self.js("return location.hash"))
        folder = self.downloads()
        self.driver.find_element(By.ID, "export").click()
        with open(self.downloaded(folder, "vornel-trails.json")) as f:
            again = json.load(f)
        self.assertEqual((again["keep_levels"], again["motion_guard"]), (1, 18))
        # Bad files: each named with what is wrong, and nothing changes.
        for content, message in [(b"{not json", "not JSON"), (b"[1]", "not a JSON object"),
                                 (b'{"vornel_preset": 2, "setting": "trails"}', '"vornel_preset" is not 1'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "speed": 2}', '"speed"'),
                                 (b'{"vornel_preset": 1}', '"setting" is not a text'),
                                 (b'{"vornel_preset": 1, "setting": "a0:11"}', 'its setting "a0:11"'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "record": 2}', '"record" is not 0, 1'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "keep_levels": "yes"}',
                                  '"keep_levels" is not 0, 1'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "motion_guard": 256}',
                                  '"motion_guard" is not 0 (off) or a whole number'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "motion_guard": 2.5}', '"motion_guard"'),
                                 (b'{"vornel_preset": 1, "setting": "trails", "motion_guard": "24"}', '"motion_guard"')]:
            with self.subTest(content=content):
                before = [self.coefficients(), self.record_on(), self.js("return location.hash")]
                import_file(make_file("bad.json", content))
                self.wait_for("return document.getElementById('keeping-message').textContent.startsWith('bad.json')")
                shown = self.driver.find_element(By.ID, "keeping-message").text
                self.assertIn(message, shown)
                self.assertIn("nothing changed", shown)
                self.assertEqual([self.coefficients(), self.record_on(), self.js("return location.hash")], before)
                self.js("document.getElementById('keeping-message').textContent = ''")

    def test_the_filtered_picture_records_to_a_webm_that_ffprobe_reads(self):
        self.open("#a0=0.25&b1=-0.75")
        folder = self.downloads()
        capture = self.driver.find_element(By.ID, "capture")
        capture.click()
        self.assertEqual(capture.get_attribute("aria-pressed"), "true")
        time.sleep(2.5)
        capture.click()
        path = self.downloaded(folder, "vornel-filtered.webm")
        self.assertEqual(capture.get_attribute("aria-pressed"), "false")
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
                               check=True, capture_output=True, text=True)
        stream = json.loads(probe.stdout)["streams"][0]
        self.assertIn(stream["codec_name"], ["vp8", "vp9"])
        self.assertEqual((stream["width"], stream["height"]), (WIDTH, HEIGHT))
        self.assertGreater(int(stream["nb_read_frames"]), 30)  # about 2.5 s of a picture that moves
        self.assertIn("recorded", self.driver.find_element(By.ID, "keeping-message").text)

    def test_the_projector_window_and_full_screen_show_the_filtered_picture_alone(self):
        self.open("#a0=0.25&b1=-0.75")
        self.pause_and_restart()
        self.step(3)
        main = self.driver.current_window_handle
        self.driver.find_element(By.ID, "projector").click()
        self.wait_for("return !!window.vornelDesigner.projector")
        self.addCleanup(self.js, "window.vornelDesigner.projector.close()")
        checksum = ("((c) => { const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; "
                    "let h = 0x811c9dc5; for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; ++k) "
                    "h = Math.imul(h ^ d[i + k], 0x01000193) >>> 0; return h.toString(16); })")
        projector = "window.vornelDesigner.projector.document.querySelector('canvas')"
        for split in [False, True]:
            self.step(1)
            last = self.js("return window.vornelDesigner.checksums.at(-1)")
            self.assertEqual(self.js(f"return {checksum}({projector})"), last, f"split {split}")
            self.assertEqual(self.js(f"return [{projector}.width, {projector}.height]"), [WIDTH, HEIGHT])
            if not split:
                self.driver.find_element(By.TAG_NAME, "body").send_keys("b")  # the split is the page's only
        self.assertNotEqual(self.js(f"return {checksum}(document.getElementById('picture'))"), last)
        self.assertEqual(self.driver.current_window_handle, main)
        self.driver.find_element(By.ID, "fullscreen").click()
        self.wait_for("return document.fullscreenElement && document.fullscreenElement.id === 'stage'")
        self.js("document.exitFullscreen()")
        self.wait_for("return !document.fullscreenElement")
        self.assert_no_errors()

    def test_midi_learn_maps_a_knob_to_a_slider_and_a_pad_to_a_button(self):
        # No MIDI port exists on this machine: the page's own Web MIDI path is given an input
        # whose messages the test sends, as a controller's would come.
        script = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.injectedMidi = {name: 'injected', onmidimessage: null}; "
            "navigator.requestMIDIAccess = () => Promise.resolve({inputs: new Map([['in', window.injectedMidi]]), "
            "onstatechange: null}); "
            "window.sendMidi = (...bytes) => window.injectedMidi.onmidimessage({data: new Uint8Array(bytes)});")})
        self.addCleanup(self.driver.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument",
                        {"identifier": script["identifier"]})
        self.addCleanup(self.js, "localStorage.clear()")
        self.open("#a0=0.25&b1=-0.75")
        self.js("localStorage.clear()")
        self.driver.find_element(By.ID, "midi-learn").click()
        self.wait_for("return document.getElementById('midi-status').textContent.includes('1 input')")

        def b1_after(value):
            return round(-10 + round(20 * value / 127 / 0.01) * 0.01, 9)

        # Learning: move b1's slider, turn a knob (CC 7); press restart, hit a pad (note 60);
        # press record, hit another (note 61).
        self.press("r-b1", Keys.ARROW_LEFT, 1)
        self.js("sendMidi(0xb0, 7, 64)")
        self.assertEqual(round(self.coefficients()[5], 9), b1_after(64))
        self.driver.find_element(By.ID, "restart").click()
        self.js("sendMidi(0x90, 60, 100)")
        self.driver.find_element(By.ID, "record").click()
        self.js("sendMidi(0x91, 61, 90)")
        self.assertFalse(self.record_on())  # the click; the learning note pressed nothing
        self.driver.find_element(By.ID, "midi-learn").click()
        shown = self.driver.find_element(By.ID, "midi-map").text
        for line in ["CC 7 (channel 1) → b1 slider", "note 60 (channel 1) → restart", "note 61 (channel 2) → "]:
            self.assertIn(line, shown)
        # Playing: the knob drives b1 over its whole range, the pads press their buttons, and
        # other messages do nothing.
        for value in [0, 127, 100]:
            self.js(f"sendMidi(0xb0, 7, {value})")
            self.assertEqual(round(self.coefficients()[5], 9), b1_after(value))
        self.assertIn(f"b1={self.js('return String(window.vornelDesigner.state.c[5])')}", self.js("return location.hash"))
        self.js("sendMidi(0x91, 61, 90)")
        self.assertTrue(self.record_on())
        self.js("sendMidi(0x91, 61, 0)")  # a note-off by velocity 0
        self.assertTrue(self.record_on())
        before = self.coefficients()
        self.js("sendMidi(0xb0, 8, 5); sendMidi(0x92, 61, 90); sendMidi(0xe0, 0, 64); sendMidi(0xb0)")
        self.assertEqual(self.coefficients(), before)
        self.assertTrue(self.record_on())
        self.pause_and_restart()
        self.step(3)
        self.js("sendMidi(0x90, 60, 127)")
        self.assertEqual(self.js("return window.vornelDesigner.frames"), 0)
        # The mapping is kept in the browser: a reload uses it without learning.
        self.open("#a0=0.25&b1=-0.75")
        self.wait_for("return document.getElementById('midi-status').textContent.includes('1 input')")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#midi-map li")), 3)
        self.js("sendMidi(0xb0, 7, 127)")
        self.assertEqual(self.coefficients()[5], 10)
        self.assertEqual(self.axe_violations(), [])

    def test_each_core_runs_where_the_browser_can_and_gives_the_same_frames(self):
        """Served by vornel studio, the page is cross-origin isolated and loads the SIMD core with
        threads, one band per processor by default; at any number of bands (uneven ones of two
        and three rows too) and without threads, it gives vornel.so's frames."""
        setting = "#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09"
        most = 8
        cases = [("", "threads", None, (WIDTH, HEIGHT)), ("?threads=2", "threads", 2, (WIDTH, HEIGHT)),
                 ("?threads=3", "threads", 3, (101, 77)), ("?threads=8", "threads", 8, (37, 17)),
                 ("?core=simd", "simd", 1, (WIDTH, HEIGHT)), ("?core=scalar", "scalar", 1, (WIDTH, HEIGHT))]
        for query, core, threads, size in cases:
            with self.subTest(query=query, size=size):
                self.open(query + setting + f"&size={size[0]}x{size[1]}")
                self.assertEqual(self.js("return self.crossOriginIsolated"), True)
                self.assertEqual(self.js("return window.vornelDesigner.core"), core)
                file = {"threads": "vornel_core_threads.js", "simd": "vornel_core_simd.js"}.get(core, "vornel_core.js")
                self.assertTrue(self.js("return [...document.scripts].some((s) => s.src.endsWith(arguments[0]))", file))
                if threads is None:
                    threads = min(self.js("return navigator.hardwareConcurrency"), most)
                self.assertEqual(self.js("return window.vornelDesigner.threads"), threads)
                self.pause_and_restart()
                self.step(12)
                self.assertEqual(self.js("return window.vornelDesigner.checksums"),
                                 native_checksums(12, self.coefficients(), size=size))

    def test_opened_from_a_file_the_page_runs_without_threads_and_gives_the_same_frames(self):
        """Where nothing makes the page cross-origin isolated (opened from the disk), it loads the
        SIMD core without threads and filters as well."""
        page = os.path.join(os.path.dirname(VORNEL), "web-page", "index.html")
        self.driver.get("about:blank")
        self.driver.get("file://" + page + "#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09")
        self.wait_for("return !!(window.vornelDesigner && window.vornelDesigner.ready)")
        self.assert_no_errors()
        self.assertEqual(self.js("return self.crossOriginIsolated"), False)
        self.assertEqual(self.js("return [window.vornelDesigner.core, window.vornelDesigner.threads]"), ["simd", 1])
        self.pause_and_restart()
        self.step(12)
        self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(12, self.coefficients()))

    def test_the_page_is_live_and_leaves_a_screenshot(self):
        self.open("#a0=0.25&b1=-0.75")
        time.sleep(2.5)
        fps, filter_ms = self.js("return [window.vornelDesigner.fps, window.vornelDesigner.filterMs]")
        self.assertIsNotNone(fps)
        print(f"designer: {fps:.1f} frames per second shown, filter {filter_ms:.2f} ms per 640x360 frame")
        self.driver.save_screenshot(os.path.join(WORK, "designer.png"))


class StudioServerTest(unittest.TestCase):
    """What vornel studio serves, and where."""

    @classmethod
    def setUpClass(cls):
        cls.studio = Studio(VORNEL)

    @classmethod
    def tearDownClass(cls):
        cls.studio.stop()

    def status(self, path, method="GET"):
        request = urllib.request.Request(self.studio.url.rstrip("/") + path, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, r.headers.get("Content-Type"), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read()

    def raw(self, request_line):
        with socket.create_connection(("127.0.0.1", self.studio.port), timeout=10) as s:
            s.sendall(request_line.encode() + b"\r\nHost: x\r\n\r\n")
            return s.recv(100).split(b"\r\n")[0]

    def test_serves_the_page_and_nothing_else(self):
        code, kind, body = self.status("/")
        self.assertEqual((code, kind), (200, "text/html; charset=utf-8"))
        # Every file with the headers that make the page cross-origin isolated (the core's threads
        # need it), the core's worker too.
        for path in ["/", "/vornel_core_threads.js", "/vornel_core_threads.worker.js", "/missing.js"]:
            request = urllib.request.Request(self.studio.url.rstrip("/") + path)
            try:
                headers = urllib.request.urlopen(request, timeout=10).headers
            except urllib.error.HTTPError as e:
                headers = e.headers
            self.assertEqual((headers.get("Cross-Origin-Opener-Policy"), headers.get("Cross-Origin-Embedder-Policy")),
                             ("same-origin", "require-corp"), path)
        self.assertIn(b"vornel designer", body)
        self.assertEqual(self.status("/app.js?x=1")[0], 200)
        self.assertEqual(self.status("/vendor/uPlot.iife.min.js")[0], 200)
        for path in ["/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "//etc/passwd", "/missing.js"]:
            self.assertEqual(self.raw(f"GET {path} HTTP/1.1"), b"HTTP/1.1 404 Not Found", path)
        self.assertEqual(self.status("/", "POST")[0], 405)
        self.assertEqual(self.status("/index.html", "PUT")[0], 405)
        self.assertEqual(self.raw("nonsense"), b"HTTP/1.1 400 Bad Request")

    def test_refuses_bad_arguments_and_a_missing_page(self):
        for args, status, message in [(["--port", "70000"], 2, "--port"), (["--port", "x1"], 2, "--port"),
                                      (["extra"], 2, "unexpected argument"),
                                      (["--deadline", "0"], 2, "--deadline"), (["--deadline", "1.5"], 2, "--deadline"),
                                      (["--page", WORK + "/no-such-page"], 1, "no designer page")]:
            run = subprocess.run([VORNEL, "studio"] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, status, args)
            self.assertIn(message, run.stderr, args)

    def get_time(self, studio):
        """How long a plain GET of the page takes on a fresh connection, in seconds."""
        began = time.monotonic()
        with urllib.request.urlopen(studio.url, timeout=15) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"vornel designer", r.read())
        return time.monotonic() - began

    def test_slow_and_idle_clients_do_not_keep_others_waiting(self):
        # 40 clients that send a byte every half second and 300 that send nothing, all on
        # loopback, for at most about 4 seconds; meanwhile a plain GET is answered at once.
        stop = threading.Event()
        idle = [socket.create_connection(("127.0.0.1", self.studio.port), timeout=5) for _ in range(300)]
        slow = [socket.create_connection(("127.0.0.1", self.studio.port), timeout=5) for _ in range(40)]

        def drip():
            for byte in b"GET /index.html HTTP/1.1\r\nX-Slow: " + b"x" * 8:
                if stop.wait(0.5):
                    return
                for s in slow:
                    try:
                        s.send(bytes([byte]))
                    except OSError:
                        pass

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            time.sleep(0.6)
            times = [self.get_time(self.studio) for _ in range(10)]
        finally:
            stop.set()
            dripper.join()
            for s in idle + slow:
                s.close()
        self.assertLess(max(times), 2.0, times)

    def test_a_request_has_one_deadline_for_all_of_it(self):
        # A client that keeps sending a byte every 0.3 s never finishes its headers: at the
        # deadline (2 s here) it is told so and closed, while others are still served.
        studio = Studio(VORNEL, "--deadline", "2")
        try:
            with socket.create_connection(("127.0.0.1", studio.port), timeout=10) as s:
                began = time.monotonic()
                answer = b""
                s.setblocking(False)
                for byte in (b"GET / HTTP/1.1\r\nX-Slow: " + b"x" * 40)[:40]:
                    try:
                        s.send(bytes([byte]))
                        answer += s.recv(1000)
                    except BlockingIOError:
                        pass
                    except OSError:
                        break
                    if answer:
                        break
                    time.sleep(0.3)
                closed_after = time.monotonic() - began
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout"), answer)
                self.assertGreater(closed_after, 1.8)
                self.assertLess(closed_after, 4.0)
                self.assertLess(self.get_time(studio), 2.0)
        finally:
            studio.stop()

    def test_listens_on_loopback_only(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.connect(("192.0.2.1", 9))  # no packet is sent; this finds the outward address
            outward = probe.getsockname()[0]
        except OSError:
            outward = None
        finally:
            probe.close()
        if not outward or outward.startswith("127."):
            self.skipTest("this machine has no address besides loopback")
        with self.assertRaises(OSError):
            socket.create_connection((outward, self.studio.port), timeout=3).close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
