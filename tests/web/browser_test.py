"""The designer page in a real browser: headless Chromium driven by Selenium against
`vornel studio` on loopback. Sliders and fields are moved with keys as a user moves them, the
built-in clip is stepped, and the page's output frames are compared, by checksum, with
vornel.so's on the same frames; a copied `vornel run` command is run for real.

Run by ctest: browser_test.py CASE, with VORNEL_CLI, CLIP_REFERENCE and WORK_DIR set.
"""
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

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

VORNEL = os.environ["VORNEL_CLI"]
REFERENCE = os.environ["CLIP_REFERENCE"]
WORK = os.environ["WORK_DIR"]
NAMES = ["a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"]
WIDTH, HEIGHT = 640, 360


def native_checksums(frames, c, record_off=None):
    args = [REFERENCE, "checksums", str(WIDTH), str(HEIGHT), str(frames)] + [repr(float(v)) for v in c]
    if record_off:
        args += [str(record_off[0]), str(record_off[1])]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()


class Studio:
    """vornel studio on a port it picks; the address it prints."""

    def __init__(self):
        self.process = subprocess.Popen([VORNEL, "studio"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"vornel studio printed no address: {line!r}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}/"

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class DesignerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.studio = Studio()
        cls.profile = tempfile.mkdtemp(prefix="chromium-", dir=WORK)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1400,1000", f"--user-data-dir={cls.profile}",
                    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                    "--autoplay-policy=no-user-gesture-required"]:
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.studio.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    # ---- helpers ----

    def open(self, fragment=""):
        self.driver.get(self.studio.url + fragment)
        self.wait_for("return !!(window.vornelDesigner && window.vornelDesigner.ready)")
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

    # ---- the cases ----

    def test_sliders_and_the_record_key_give_the_native_modules_frames(self):
        self.open()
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
        self.assertEqual(page, native_checksums(30, c, (12, 20)))
        self.assertGreater(len(set(page)), 10)  # the picture moves

    def test_presets_and_the_lowpass_design_run_exactly(self):
        self.open()
        select = self.driver.find_element(By.ID, "preset")
        for name in ["smooth", "echo", "lowpass"]:
            select.click()
            select.find_element(By.CSS_SELECTOR, f"option[value={name}]").click()
            c = self.coefficients()
            self.pause_and_restart()
            self.step(16)
            self.assertEqual(self.js("return window.vornelDesigner.checksums"), native_checksums(16, c), name)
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
        self.open("#a0=0.37&a1=-0.21&a2=0.05&a3=0.02&b0=1.2&b1=-0.53&b2=0.27&b3=-0.09&record=1")
        c = self.coefficients()
        self.pause_and_restart()
        self.step(20)
        page = self.js("return window.vornelDesigner.checksums")
        command = self.driver.find_element(By.ID, "cmd-vornel").text
        self.assertTrue(command.startswith("vornel run "), command)
        folder = tempfile.mkdtemp(prefix="copied-run-", dir=WORK)
        try:
            subprocess.run([REFERENCE, "write", str(WIDTH), str(HEIGHT), "20", folder], check=True)
            argv = command.split()
            self.assertEqual(argv[-2:], ["input.mp4", "output.mp4"])
            argv = [VORNEL] + argv[1:-2] + [f"{folder}/clip_%03d.png", f"{folder}/out_%03d.png"]
            subprocess.run(argv, check=True, capture_output=True)
            outputs = sorted(f for f in os.listdir(folder) if f.startswith("out_"))
            self.assertEqual(len(outputs), 20)
            run = subprocess.run([REFERENCE, "png-checksums"] + [f"{folder}/{f}" for f in outputs], check=True,
                                 capture_output=True, text=True).stdout.split()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(run, page)
        self.assertEqual(page, native_checksums(20, c))

    def test_the_setting_lives_in_the_address(self):
        self.open("#a0=0.5&a1=0.25&b0=1&b1=-0.25&record=0")
        self.assertEqual(self.coefficients(), [0.5, 0.25, 0, 0, 1, -0.25, 0, 0])
        self.assertIn("frozen", self.driver.find_element(By.ID, "record").text)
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
        self.assertIn("filter_params=n|", commands["ffmpeg"])
        self.assertIn('9="a0=0.5 a1=0.25 a2=0 a3=0.03 b0=1 b1=-0.25 b2=0 b3=0"', commands["melt"])
        self.assertIn("record=false", commands["gst"])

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
        clip = os.path.join(WORK, "picked.webm")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x180:rate=25:duration=4", "-c:v", "libvpx", "-b:v", "500k", clip],
                       check=True)
        self.open("#a0=0.25&b1=-0.75")
        self.js("window.vornelDesigner.collectChecksums = true")
        # The file field is hidden behind the radio button; a user's pick is what send_keys gives it.
        self.js("document.getElementById('file').hidden = false")
        self.driver.find_element(By.CSS_SELECTOR, "input[name=source][value=file]").click()
        self.driver.find_element(By.ID, "file").send_keys(clip)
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
        cls.studio = Studio()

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
