"""The designer page in a real browser: headless Chromium driven by Selenium against
`vornel studio` on loopback. Sliders and fields are moved with keys as a user moves them, the
built-in clip is stepped, and the page's output frames are compared, by checksum, with
vornel.so's on the same frames, started warm and cold; a copied `vornel run` command is run for
real, and the hand-off texts are compared with the filter core's own under node.

Run by ctest: browser_test.py CASE, with VORNEL_CLI, CLIP_REFERENCE, VORNEL_NODE,
VORNEL_RUN_CORE, VORNEL_WEB_CORE and WORK_DIR set.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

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


def native_checksums(frames, c, record_off=None, start="warm", size=(WIDTH, HEIGHT)):
    """vornel.so's output checksums over the built-in clip, started warm or cold."""
    args = [REFERENCE, "checksums", start, str(size[0]), str(size[1]), str(frames)] + [repr(float(v)) for v in c]
    if record_off:
        args += [str(record_off[0]), str(record_off[1])]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()


def core_handoff(c, record, warm, width):
    """The filter core's hand-off texts (vw_handoff) under node, by host."""
    request = json.dumps({"mode": "handoff", "c": c, "record": record, "warm": warm, "width": width, "hosts": HOSTS})
    out = subprocess.run([NODE, RUN_CORE, WEB_CORE, request], check=True, capture_output=True, text=True).stdout
    return dict(zip(HOSTS, out.split("\0")))


def cleared_checksum(width, height):
    """The checksum of a black frame: FNV-1a over its red, green and blue bytes."""
    h = 0x811C9DC5
    for _ in range(width * height * 3):
        h = ((h ^ 0) * 0x01000193) & 0xFFFFFFFF
    return format(h, "x")


def make_video(name, source, codec=("-c:v", "libvpx", "-b:v", "500k")):
    """A WebM file in WORK_DIR from an ffmpeg lavfi source."""
    path = os.path.join(WORK, name)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, *codec, path],
                   check=True)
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
        end = time.time() + seconds
        while time.time() < end:
            if self.js(script):
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting for: {script}")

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
        select = self.driver.find_element(By.ID, "preset")
        select.click()
        select.find_element(By.CSS_SELECTOR, f"option[value={name}]").click()

    # ---- the cases ----

    def test_sliders_and_the_record_key_give_the_native_modules_frames(self):
        self.open()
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
        cutoff = self.driver.find_element(By.ID, "cutoff")
        cutoff.click()
        cutoff.send_keys(Keys.CONTROL, "a")
        cutoff.send_keys("0.04")
        self.driver.find_element(By.ID, "design").click()
        self.wait_for("return document.getElementById('warnings').textContent.includes('Goes black')")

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
                self.assertIn(f",crop={w}:ih:0:0", self.shown_commands()["ffmpeg"])

    def test_the_handoff_texts_are_the_cores_for_the_setting_and_the_picture_width(self):
        clip = make_video("handoff.webm", "testsrc2=size=336x188:rate=25:duration=3")
        for fragment, record, warm in [("#a0=0.25&b1=-0.75&size=854x480", True, True),
                                       ("#a0=0.37&a1=-1.21&b0=1.2&b3=-0.09&record=0&start=cold&size=96x54", False, False)]:
            self.open(fragment)
            c = self.coefficients()
            width = self.js("return window.vornelDesigner.state.width")
            shown = self.shown_commands()
            self.assertEqual(shown, core_handoff(c, record, warm, width), fragment)
            self.assertIn("pad=ceil(iw/16)*16:ih,frei0r=filter_name=quivelle:", shown["ffmpeg"])
            self.assertIn(f",crop={width}:ih:0:0", shown["ffmpeg"])
            self.assertEqual(shown, self.js("return window.vornelDesigner.commands()"))
        # A picked file: its own width, not the filtered picture's.
        self.pick_file(clip)
        self.wait_for("return document.getElementById('cmd-ffmpeg').textContent.includes(',crop=336:ih:0:0')")
        self.assertEqual(self.shown_commands(), core_handoff(self.coefficients(), False, False, 336))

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
        clip = make_video("seeks.webm", "testsrc2=size=320x180:rate=25:duration=4")
        self.open("#a0=0.25&b1=-0.75&start=cold")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.pick_file(clip)
        self.wait_for("return window.vornelDesigner.frames >= 10", 30)
        before = self.js("return window.vornelDesigner.restarts")
        black = cleared_checksum(WIDTH, HEIGHT)
        # A jump ahead by two seconds, then the loop back to the start: each starts afresh, cold
        # with four black frames.
        self.js("document.getElementById('video').currentTime = 2.5")
        for restarts in [before + 1, before + 2]:
            self.wait_for(f"return window.vornelDesigner.restarts >= {restarts} && "
                          "window.vornelDesigner.checksums.length >= 5", 30)
            sums = self.js("return window.vornelDesigner.checksums.slice(0, 5)")
            self.assertEqual(sums[:4], [black] * 4)
            self.assertNotEqual(sums[4], black)
        self.assertEqual(self.js("return window.vornelDesigner.restarts"), before + 2)

    def test_the_camera_path_filters_the_fake_camera(self):
        self.open("#a0=0.25&b1=-0.75")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=camera]").click()
        self.wait_for("return window.vornelDesigner.frames >= 20", 30)
        self.assertEqual(self.driver.find_element(By.ID, "source-note").text, "camera")
        sums = self.js("return window.vornelDesigner.checksums")
        self.assertGreater(len(set(sums[4:])), 5)  # a moving picture, filtered
        self.assertEqual(self.js("return document.getElementById('picture').width"), WIDTH)

    def test_a_video_file_the_user_picks_is_filtered(self):
        clip = make_video("picked.webm", "testsrc2=size=320x180:rate=25:duration=4")
        self.open("#a0=0.25&b1=-0.75")
        self.js("window.vornelDesigner.collectChecksums = true")
        self.pick_file(clip)
        self.wait_for("return window.vornelDesigner.frames >= 20", 30)
        self.assertEqual(self.driver.find_element(By.ID, "source-note").text, "picked.webm")
        # 640 wide at the file's aspect (320x180 gives 640x360).
        self.assertEqual(self.js("return [document.getElementById('picture').width, "
                                 "document.getElementById('picture').height]"), [WIDTH, HEIGHT])
        self.assertGreater(len(set(self.js("return window.vornelDesigner.checksums")[4:])), 5)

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
                                      (["--page", WORK + "/no-such-page"], 1, "no designer page")]:
            run = subprocess.run([VORNEL, "studio"] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(run.returncode, status, args)
            self.assertIn(message, run.stderr, args)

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
