# SPDX-License-Identifier: MIT
"""The designer page's browser side, shared by its tests: vornel studio on a port it picks, and
Debian's headless Chromium driven through chromedriver."""
import os
import re
import subprocess

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


class Studio:
    """vornel studio on a port it picks; the address it prints."""

    def __init__(self, vornel, *args):
        self.process = subprocess.Popen([vornel, "studio", *args], stdout=subprocess.PIPE, text=True)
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


def chromium(profile):
    """Debian's headless Chromium through chromedriver, with a profile of its own and the fake camera
    (at up to 60 frames per second: its default is 20)."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,1000",
                f"--user-data-dir={profile}", "--use-fake-device-for-media-stream=fps=60", "--use-fake-ui-for-media-stream",
                "--autoplay-policy=no-user-gesture-required"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
