# SPDX-License-Identifier: MIT
"""The Shotcut filter folder in Debian's Shotcut, under an Xvfb of the test's own.

Shotcut reads filter folders only from share/shotcut/qml/filters beside its own executable
(QmlUtilities::qmlDir(), from QCoreApplication::applicationDirPath()), so the test runs a copy of
/usr/bin/shotcut from a folder whose share/shotcut holds links to the installed one's files and
the folder under test as filters/vornel, with FREI0R_PATH at the built plug-in. Each Shotcut
runs with its own --appdata, so its settings, presets and log (shotcut-log.txt, which Debian's
build writes at debug level) are the test's.

- Shotcut lists the filter (its log's "added filter" line), a user adds it on a clip by the
  keyboard (F, "feedback" in the search, Down, Return), the panel's presets are written, and the
  clip saved with Ctrl+S holds the filter with threads 1, the defaults and the trail look;
  every preset the panel wrote, put into that saved project, renders through melt to exactly
  the frames of `vornel run` on the same lossless clip: the project's presets as --preset, the
  new filter's trail by its controls.
- A project written by hand (vornel handoff's MLT project, without threads) opens with the
  filter selected in the Filters panel: the panel's own code runs for it (it sets threads to 1,
  which the saved project then holds), and the saved project renders as `vornel run` does.

Run by ctest with VORNEL_CLI, FREI0R_DIR, FILTER_DIR (the folder) and WORK_DIR set.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import yaml

VORNEL = os.environ["VORNEL_CLI"]
FREI0R_DIR = os.environ["FREI0R_DIR"]
FILTER_DIR = os.environ["FILTER_DIR"]
WORK = os.environ["WORK_DIR"]
SHOTCUT = os.environ.get("SHOTCUT", "/usr/bin/shotcut")
SHOTCUT_SHARE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(SHOTCUT))), "share", "shotcut")

W, H, FRAMES = 320, 240, 20
# The panel's own parameters: the plug-in's by index (the string 9 aside), and MLT's threads.
PANEL = {str(i) for i in range(30) if not 1 <= i <= 9} | {"threads"}
NAMES = ["a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


def wait_for(what, check, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"waited {timeout:.0f} s for {what}")


def decoded(path):
    return run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr0", "-"])


def first_difference(want, got):
    """None when the colour bytes of every frame agree (the fourth byte is not compared); else
    the first frame that differs and how much."""
    n = W * H * 4
    if len(want) != len(got):
        return f"{len(got) // n} frames where vornel run gives {len(want) // n}"
    for f in range(len(want) // n):
        a, b = want[f * n:(f + 1) * n], got[f * n:(f + 1) * n]
        if any(a[k::4] != b[k::4] for k in range(3)):
            worst = max(abs(a[i] - b[i]) for i in range(n) if i % 4 != 3)
            return f"frame {f} differs, by up to {worst}"
    return None


def look_controls():
    """The panel's look controls, as ui.qml declares them (a unit test checks them against the
    looks)."""
    with open(os.path.join(FILTER_DIR, "ui.qml")) as f:
        text = f.read()
    head = "readonly property var lookControls: "
    start = text.index(head) + len(head)
    return json.loads(text[start:text.index("\n    ]\n", start) + 6])


def vornel_run_setting(values):
    """vornel run's options for a panel's values: the chosen look by its controls (each the
    value the plug-in takes, p times the maximum), or else the coefficients."""
    look = values["21"]
    if look == "none":
        return [w for i, n in enumerate(NAMES) for w in ["--set", f"{n}={float(values[str(13 + i)])!r}"]]
    return [w for c in look_controls() if c["look"] == look
            for w in ["--set", f"{c['id']}={float(values[c['property']]) * c['maximum']!r}"]]


def meta_name():
    with open(os.path.join(FILTER_DIR, "meta.qml")) as f:
        return re.search(r"^\s*name: qsTr\('([^']*)'\)", f.read(), re.M).group(1)


class Shotcut:
    """Debian's Shotcut on a display, with the folder under test among its filters."""

    def __init__(self, root, display, project):
        self.appdata = os.path.join(root, "appdata")
        self.project = project
        self.env = dict(os.environ, DISPLAY=display, FREI0R_PATH=FREI0R_DIR, HOME=root)
        self.log_path = os.path.join(self.appdata, "shotcut-log.txt")
        self.output_path = os.path.join(root, "shotcut-output.txt")  # QML's warnings come here
        with open(self.output_path, "w") as output:
            self.proc = subprocess.Popen([os.path.join(root, "prefix", "bin", "shotcut"), "--appdata", self.appdata,
                                          "--noupgrade", project], env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        # Open when the log says the project opened and its window carries its name.
        try:
            wait_for("Shotcut to open " + project,
                     lambda: f'<MainWindow::open> "{project}"' in self.log() and self.window(), 120)
        except AssertionError:
            self.screenshot(os.path.join(WORK, "shotcut-open.xwd"))
            self.stop()
            raise
        time.sleep(2)  # the panels' QML after the first frame

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def window(self):
        # The title is the file's name, with a * once the project is changed (as the panel may).
        done = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(os.path.basename(self.project)) +
                               r"\*? - Shotcut$"],
                              env=self.env, capture_output=True, text=True)
        return done.stdout.split()

    def keys(self, *keys):
        for k in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", k], env=self.env, check=True)
            time.sleep(0.4)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--delay", "60", text], env=self.env, check=True)
        time.sleep(0.8)

    def screenshot(self, path):
        subprocess.run(["xwd", "-root", "-silent", "-out", path], env=self.env)

    def save(self):
        before = os.stat(self.project).st_mtime_ns
        self.keys("ctrl+s")
        wait_for("Shotcut to save " + self.project, lambda: os.stat(self.project).st_mtime_ns != before, 20)
        time.sleep(0.5)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def folder_warnings(self):
        """The log's warnings and errors about the folder's files (QML that does not load, a
        binding that fails)."""
        return [l for l in self.log().splitlines()
                if ("filters/vornel/" in l) and not l.startswith("[Debug")]


def filters(tree):
    """The filter elements of the plug-in in a parsed project (its service an attribute, as
    written by hand, or a property, as Shotcut writes it)."""
    return [f for f in tree.getroot().iter("filter") if f.get("mlt_service") == "frei0r.quivelle" or
            any(p.get("name") == "mlt_service" and p.text == "frei0r.quivelle" for p in f.iter("property"))]


def properties(element):
    return {p.get("name"): p.text for p in element.iter("property")}


class ShotcutFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="shotcut-", dir=WORK)
        # The installed Shotcut's files, and the folder under test among its filters.
        prefix = os.path.join(cls.dir, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        shutil.copy2(os.path.realpath(SHOTCUT), os.path.join(prefix, "bin", "shotcut"))
        share = os.path.join(prefix, "share", "shotcut")
        os.makedirs(os.path.join(share, "qml", "filters"))
        for parent, skip in [(SHOTCUT_SHARE, "qml"), (os.path.join(SHOTCUT_SHARE, "qml"), "filters")]:
            dest = share if parent == SHOTCUT_SHARE else os.path.join(share, "qml")
            for e in os.listdir(parent):
                if e != skip:
                    os.symlink(os.path.join(parent, e), os.path.join(dest, e))
        installed = os.path.join(SHOTCUT_SHARE, "qml", "filters")
        for e in os.listdir(installed):
            if e != "vornel":  # an installed package's (the package test installs one for a while)
                os.symlink(os.path.join(installed, e), os.path.join(share, "qml", "filters", e))
        os.symlink(FILTER_DIR, os.path.join(share, "qml", "filters", "vornel"))

        read, write = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten",
                                     "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            cls.display = ":" + f.readline().strip()

        cls.clip = os.path.join(cls.dir, "clip.mkv")
        run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25", "-frames:v", str(FRAMES),
             "-c:v", "ffv1", "-pix_fmt", "bgr0", cls.clip])
        cls.env = dict(os.environ, FREI0R_PATH=FREI0R_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()
        if not os.environ.get("KEEP_WORK"):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def session(self, name, project_text):
        root = os.path.join(self.dir, name)
        os.makedirs(root)
        os.symlink(os.path.join(self.dir, "prefix"), os.path.join(root, "prefix"))
        project = os.path.join(root, name + ".mlt")
        with open(project, "w") as f:
            f.write(project_text)
        shotcut = Shotcut(root, self.display, project)
        self.addCleanup(shotcut.stop)
        return shotcut

    def vornel_run(self, setting):
        out = os.path.join(self.dir, "vornel-run.mkv")
        if os.path.exists(out):
            os.remove(out)
        run([VORNEL, "run"] + setting + ["--lossless", "--", self.clip, out], env=self.env)
        return decoded(out)

    def melt(self, project):
        out = os.path.join(self.dir, "melt.mkv")
        # melt exits with status 0 whatever happened; on a loaded machine it has been seen to
        # leave an output that holds no frames. Such a render is made once more, and said in the
        # log.
        for attempt in range(2):
            if os.path.exists(out):
                os.remove(out)
            done = subprocess.run(["melt", project, "-consumer", "avformat:" + out, "real_time=-1", "vcodec=ffv1",
                                   "pix_fmt=bgra"], check=True, capture_output=True, text=True, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=300)
            frames = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "bgr0", "-"],
                                    capture_output=True)
            if frames.returncode == 0 and frames.stdout:
                return frames.stdout
            print(f"melt {project} left no frames in {out} (attempt {attempt + 1}): {frames.stderr!r}; melt said:\n"
                  f"{done.stderr[-2000:]}", file=sys.stderr)
        self.fail(f"melt {project} left no frames twice")

    def test_the_filter_is_listed_added_and_renders_as_vornel_run(self):
        name = meta_name()
        shotcut = self.session("added", f'<?xml version="1.0" encoding="utf-8"?>\n<mlt>\n  <producer id="clip">\n'
                                        f'    <property name="resource">{self.clip}</property>\n  </producer>\n</mlt>\n')
        self.assertIn(f'added filter "{name}"', shotcut.log(), "Shotcut does not list the filter")
        presets = os.path.join(shotcut.appdata, "presets", "frei0r.quivelle")
        # The keys once more where a loaded machine lost them (the Filters panel not yet there).
        for attempt in range(2):
            shotcut.keys("f")
            shotcut.type("feedback")  # a keyword of the filter's and of no filter of Shotcut's own
            shotcut.keys("Down", "Return")
            try:
                wait_for("the panel's presets", lambda: os.path.isdir(presets) and len(os.listdir(presets)) >= 2, 30)
                break
            except AssertionError:
                shotcut.screenshot(os.path.join(WORK, f"shotcut-add-{attempt}.xwd"))
                if attempt == 1:
                    raise
                shotcut.keys("Escape", "Escape")
        time.sleep(1)
        shotcut.save()
        shotcut.stop()
        self.assertEqual(shotcut.folder_warnings(), [])

        added = filters(ET.parse(shotcut.project))
        self.assertEqual(len(added), 1, "one filter added")
        saved = properties(added[0])
        self.assertNotIn("shotcut:filter", saved, "found by mlt_service, as a project written by hand")
        self.assertEqual(saved.get("threads"), "1")
        # The defaults the plug-in gives MLT for its switches, alpha and look controls, the
        # coefficients' defaults in real units (identity), and the first look chosen.
        meta = yaml.safe_load(run(["melt", "-query", "filter=frei0r.quivelle"], env=self.env))
        defaults = {str(p["identifier"]): str(p.get("default")) for p in meta["parameters"]}
        for index in ["0", "10", "11", "12", "28"]:
            self.assertEqual(saved.get(index), defaults[index], index)
        # A look control's value exactly, not as MLT writes a double (six digits: an echo
        # feedback of 0.5 is 0.5 / 0.9, which would come back as 0.5000004).
        for c in look_controls():
            self.assertEqual(float(saved[c["property"]]), c["value"] / c["maximum"], c["label"])
            self.assertAlmostEqual(float(saved[c["property"]]), float(defaults[c["property"]]), 6, c["label"])
        self.assertEqual([float(saved[str(i)]) for i in range(13, 21)], [1, 0, 0, 0, 1, 0, 0, 0])
        self.assertEqual(float(saved["29"]), 0, "the motion guard off")
        self.assertEqual(saved.get("21"), "trail")
        self.assertEqual({k for k in saved if k.isdigit()} | {"threads"}, PANEL)

        # Each preset the panel wrote: a map of the panel's parameters (MLT reads a list of
        # values back numbered from 0), rendered in the saved project, against vornel run.
        names = sorted(os.listdir(presets))
        named = ["identity", "trails", "longtrails", "smooth", "echo", "motion"]
        # Shotcut's own for the new filter's settings, "(defaults)" in its own language.
        others = [n for n in names if n not in named]
        self.assertEqual((sorted(set(names) - set(others)), len(others)), (sorted(named), 1), names)
        for preset in names:
            with self.subTest(preset=preset):
                with open(os.path.join(presets, preset)) as f:
                    values = yaml.safe_load(f)
                self.assertIsInstance(values, dict)
                values = {str(k): v for k, v in values.items()}
                self.assertEqual(set(values), PANEL)
                tree = ET.parse(shotcut.project)
                element = filters(tree)[0]
                for p in element.iter("property"):
                    if p.get("name") in PANEL:
                        p.text = str(values[p.get("name")])
                project = os.path.join(os.path.dirname(shotcut.project), "preset.mlt")
                tree.write(project, encoding="utf-8", xml_declaration=True)
                if preset in others:
                    setting = vornel_run_setting(values)
                else:
                    self.assertEqual(values["21"], "none")
                    setting = ["--preset", preset]
                want = self.vornel_run(setting)
                self.assertIsNone(first_difference(want, self.melt(project)))

        # Each look chosen in the saved project, at the controls' values the panel stored for a
        # new filter, against vornel run with those controls.
        for look in sorted({c["look"] for c in look_controls()}):
            with self.subTest(look=look):
                tree = ET.parse(shotcut.project)
                for p in filters(tree)[0].iter("property"):
                    if p.get("name") == "21":
                        p.text = look
                project = os.path.join(os.path.dirname(shotcut.project), "look.mlt")
                tree.write(project, encoding="utf-8", xml_declaration=True)
                want = self.vornel_run(vornel_run_setting(dict(saved, **{"21": look})))
                self.assertIsNone(first_difference(want, self.melt(project)))

    def test_a_project_written_by_hand_shows_the_filter_in_its_panel(self):
        handwritten = run([VORNEL, "handoff", "--preset", "trails", "--host", "mlt-xml", "--", self.clip, "out.mkv"],
                          text=True)
        self.assertIn('<property name="threads">1</property>', handwritten)
        handwritten = handwritten.replace('      <property name="threads">1</property>\n', "")
        shotcut = self.session("handwritten", handwritten)
        shotcut.save()
        shotcut.stop()
        self.assertEqual(shotcut.folder_warnings(), [])
        found = filters(ET.parse(shotcut.project))
        self.assertEqual(len(found), 1)
        saved = properties(found[0])
        self.assertEqual(saved.get("threads"), "1", "the panel did not run for the project's filter")
        # The panel changed nothing else: the plug-in's parameters are as written.
        written = properties(filters(ET.ElementTree(ET.fromstring(handwritten)))[0])
        self.assertEqual({k: v for k, v in saved.items() if k.isdigit()}, {k: v for k, v in written.items() if k.isdigit()})
        self.assertIsNone(first_difference(self.vornel_run(["--preset", "trails"]), self.melt(shotcut.project)))


if __name__ == "__main__":
    unittest.main()
