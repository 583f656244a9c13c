# SPDX-License-Identifier: MIT
"""The same setting gives the same frames in every host. For a table of settings, at two
widths (one a multiple of 16, one not) and under both start policies, each host runs the
command `vornel handoff` writes for it, for real, on the built-in clip stored losslessly; its
RGB frames must equal vornel.so's own (the module through its entry points), or the test names
the host, the setting and the first frame that differs. Settings in the keep-levels form are
compared with the core's keep-levels state, linked into host_frames; settings with the motion
guard with either, guarded frame by frame by the guard's model.

The designer page is a host too: its WebAssembly core runs the built-in clip itself at the
same size, and the checksums it reports must be those of vornel.so's frames. So is the OBS
filter: obs_frames (beside host_frames, or OBS_FRAMES) runs the clip as BGRA frames through
the filter inside libobs under its own Xvfb, with the freeze hotkey pressed at the freeze frame.

Run by ctest: cross_host_test.py HOST, HOST one of vornel, ffmpeg, melt, mlt-project, gst,
page, obs, with VORNEL_CLI, HOST_FRAMES, FREI0R_DIR and WORK_DIR set.
"""
import os
import shlex
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

VORNEL = os.environ["VORNEL_CLI"]
HOST_FRAMES = os.environ["HOST_FRAMES"]
FREI0R_DIR = os.environ["FREI0R_DIR"]
WORK = os.environ["WORK_DIR"]
OBS_FRAMES = os.environ.get("OBS_FRAMES", os.path.join(os.path.dirname(HOST_FRAMES), "obs_frames"))
OBS_STUCK = 75  # obs_frames's exit status when its watchdog ends it

FRAMES = 16
SIZES = [(96, 54), (854, 64)]
POLICIES = ["warm", "cold"]
# (name, the options that give the setting to vornel handoff)
SETTINGS = [
    ("trails", ["--preset", "trails"]),
    ("smooth", ["--preset", "smooth"]),
    ("low-pass 0.2", ["--lowpass", "0.2"]),
    ("general, b0 1.2", ["--set", "a0=0.25", "--set", "a1=0.25", "--set", "a2=0.25", "--set", "a3=0.25",
                         "--set", "b0=1.2", "--set", "b1=-0.1", "--set", "b2=-0.05", "--set", "b3=0.02"]),
    ("trails, frozen from frame 10", ["--preset", "trails", "--set", "record=0@10"]),
    ("trails, keeping levels", ["--preset", "trails", "--keep-levels"]),
    ("low-pass 0.2, keeping levels", ["--lowpass", "0.2", "--keep-levels"]),
    ("general, b0 1.2, keeping levels, frozen from frame 10",
     ["--set", "a0=0.25", "--set", "a1=0.25", "--set", "a2=0.25", "--set", "a3=0.25", "--set", "b0=1.2",
      "--set", "b1=-0.1", "--set", "b2=-0.05", "--set", "b3=0.02", "--set", "record=0@10", "--set", "keep_levels=1"]),
    ("an echo by its look's options", ["--echo-delay", "2", "--echo-feedback", "0.6"]),
    ("smooth, guarded at 24", ["--preset", "smooth", "--motion-guard", "24"]),
    ("trails, keeping levels, guarded at 10, frozen from frame 10",
     ["--preset", "trails", "--keep-levels", "--set", "motion_guard=10", "--set", "record=0@10"]),
]
# Files as users have them, made by ffmpeg (H.264 without colour tags unless said): the name,
# the size ffmpeg makes and its options (the odd size, 161x121, is cut from a larger picture in
# 4:4:4), the hand-off's own options, and the --input-colour that vornel run's reading of the
# file must equal ("" where not checked). Where the hand-off asks for a reading, vornel run's
# frames must differ from its own reading's.
NAMES = ["a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"]  # the page's address names the coefficients
USERS_FILES = [
    ("untagged-320.mp4", "320x240", ["-pix_fmt", "yuv420p"], [], "bt601,tv"),
    ("untagged-720.mp4", "1280x720", ["-pix_fmt", "yuv420p"], [], "bt709,tv"),
    ("tagged-709.mp4", "640x360", ["-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                   "-color_trc", "bt709", "-color_range", "tv"], [], "bt709,tv"),
    ("full-709.mp4", "320x240", ["-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
                                 "-color_trc", "bt709", "-color_range", "pc"], [], "bt709,pc"),
    ("odd.mp4", "176x128", ["-vf", "format=yuv444p,crop=161:121", "-pix_fmt", "yuv444p"], [], ""),
    ("yuv444.mp4", "320x240", ["-pix_fmt", "yuv444p"], [], ""),
    ("ten-bit.mp4", "320x240", ["-pix_fmt", "yuv420p10le"], [], ""),
    ("-dash.mp4", "320x240", ["-pix_fmt", "yuv420p"], [], ""),
    ("asked-709-pc.mp4", "320x240", ["-pix_fmt", "yuv420p"], ["--input-colour", "bt709,pc"], ""),
]
USERS_FILE_HOSTS = ["ffmpeg", "melt", "mlt-project", "gst"]
# The encoders differ (x264's quality settings in each host: gst-launch's x264enc runs at a
# fixed bit rate, 31 to 38 dB here), so each output is within this RGB PSNR of vornel run's; a
# colour read with another matrix gives about 24 dB.
USERS_FILE_PSNR = 30.0
# Where a host's command is known not to give vornel run's frames, and why; the test requires
# these to fail still, so that a fix is seen (and the entry removed).
KNOWN_FAULTS = {}


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


# A host command takes a second or two here; past this it is taken to hang.
HOST_TIMEOUT = 120


def run_host(command, cwd, env, usable):
    """Runs a host's command through the shell and returns usable() of what it left. melt exits
    with status 0 whatever happened, and on a loaded machine it has been seen to leave an output
    it never wrote to, or to hang; a command that hangs (killed with every process it started) or
    leaves an output that usable() cannot read (a CalledProcessError) runs once more, with what
    the host said in the test's log. A status other than 0, or the same fault twice, fails."""
    said = []
    for attempt in range(2):
        p = subprocess.Popen(["/bin/sh", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            _, err = p.communicate(timeout=HOST_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            _, err = p.communicate()
            said.append(f"it ran past {HOST_TIMEOUT} s and was killed; it said: {err[-1500:]}")
        else:
            if p.returncode != 0:
                raise AssertionError(f"{command}\nexit status {p.returncode}\n{err[-2000:]}")
            try:
                return usable()
            except subprocess.CalledProcessError as e:
                said.append(f"status 0, an output that cannot be read; the host said: {err[-1500:]}\n"
                            f"ffmpeg said: {e.stderr.decode(errors='replace')[-500:]}")
        sys.stderr.write(f"run {attempt + 1} of: {command}\n{said[-1]}\n")
    raise AssertionError(f"{command}\ntwice:\n" + "\n".join(said))


def handoff(setting, policy, host, inp, out):
    args = [VORNEL, "handoff"] + setting + ["--lossless", "--host", host]
    if policy == "cold":
        args.append("--cold-start")
    return run(args + ["--", inp, out], text=True)


def coefficients_and_freeze(setting):
    """The exact coefficients, as the plug-in's setting text in melt's command carries them (a
    look's or all eight), and the freeze frame, as the vornel run command carries it."""
    words = shlex.split(handoff(setting, "warm", "vornel", "in", "out"))
    freeze = -1
    for i, w in enumerate(words):
        if w == "--set":
            name, value = words[i + 1].split("=", 1)
            if name == "record" and "@" in value:
                freeze = int(value.split("@")[1])
    text = [w[2:] for w in shlex.split(handoff(setting, "warm", "melt", "in", "out")) if w.startswith("9=")]
    return run([HOST_FRAMES, "coefficients", text[0]], text=True).split(), freeze


def keeps_levels(setting):
    """Whether the setting is in the keep-levels form, as its options to vornel handoff say."""
    return "--keep-levels" in setting or "keep_levels=1" in setting


def guard_of(setting):
    """The motion guard's threshold the setting's options to vornel handoff give (0: off)."""
    t = 0
    for i, w in enumerate(setting[:-1]):
        if w == "--motion-guard":
            t = int(setting[i + 1])
        elif w == "--set" and setting[i + 1].startswith("motion_guard="):
            t = int(setting[i + 1].split("=", 1)[1])
    return t


def forms(setting):
    """host_frames's and obs_frames's words for the setting's form and guard."""
    guard = guard_of(setting)
    return (["levels"] if keeps_levels(setting) else []) + (["guard", str(guard)] if guard else [])


def decoded(path, w, h, raw_rgba=False):
    """The frames of a file as bgr0 bytes, each frame once."""
    if raw_rgba:
        args = ["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{w}x{h}", "-i", path]
    else:
        args = ["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough"]
    return run(args + ["-f", "rawvideo", "-pix_fmt", "bgr0", "-"])


def rgb_psnr(a, b):
    """The average PSNR of two videos' frames in RGB, as ffmpeg's psnr filter measures it."""
    done = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", "file:" + a, "-i", "file:" + b, "-lavfi",
                           "[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr", "-f", "null", "-"],
                          capture_output=True, text=True, check=True)
    line = [l for l in done.stderr.splitlines() if "PSNR" in l and "average:" in l][-1]
    value = line.split("average:")[1].split()[0]
    return float("inf") if value == "inf" else float(value)


def first_difference(want, got, w, h):
    """None when the RGB bytes of every frame agree; else a description of the first that differs."""
    n = w * h * 4
    if len(want) != len(got):
        return f"{len(got) // n} frames where the module gives {len(want) // n}"
    for f in range(len(want) // n):
        a, b = want[f * n:(f + 1) * n], got[f * n:(f + 1) * n]
        if any(a[k::4] != b[k::4] for k in range(3)):
            for p in range(w * h):
                if a[4 * p:4 * p + 3] != b[4 * p:4 * p + 3]:
                    return (f"frame {f} differs first at pixel ({p % w}, {p // w}): "
                            f"module {a[4 * p + 2]},{a[4 * p + 1]},{a[4 * p]} vs {b[4 * p + 2]},{b[4 * p + 1]},{b[4 * p]}")
    return None


class CrossHost(unittest.TestCase):
    host = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=f"cross-{cls.host}-", dir=WORK)
        cls.env = dict(os.environ)
        cls.env["PATH"] = os.path.dirname(VORNEL) + os.pathsep + cls.env.get("PATH", "")
        cls.env["FREI0R_PATH"] = FREI0R_DIR
        cls.env["GST_REGISTRY"] = os.path.join(cls.dir, "registry.bin")
        cls.clips = {}
        for w, h in SIZES:
            raw = run([HOST_FRAMES, "clip", str(w), str(h), str(FRAMES)])
            inp = os.path.join(cls.dir, f"clip-{w}.mkv")
            run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr0", "-s", f"{w}x{h}", "-framerate",
                 "25", "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgr0", inp], input=raw)
            cls.clips[w] = (inp, raw)

        if cls.host == "page":
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
            from page_driver import Studio, chromium
            cls.studio = Studio(VORNEL)
            cls.driver = chromium(os.path.join(cls.dir, "chromium"))

    @classmethod
    def tearDownClass(cls):
        if cls.host == "page":
            cls.driver.quit()
            cls.studio.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def page_checksums(self, setting, policy, w, h):
        """The checksums the page reports for its own built-in clip with the setting in its address,
        record switched off by its button at the freeze frame."""
        from selenium.webdriver.common.by import By
        c, freeze = coefficients_and_freeze(setting)
        fragment = "#" + "&".join(f"{n}={v}" for n, v in zip(NAMES, c)) + f"&record=1&start={policy}&size={w}x{h}"
        if keeps_levels(setting):
            fragment += "&keep_levels=1"
        if guard_of(setting):
            fragment += f"&motion_guard={guard_of(setting)}"
        d = self.driver
        d.get("about:blank")
        d.get(self.studio.url + fragment)
        for _ in range(400):
            if d.execute_script("return !!(window.vornelDesigner && window.vornelDesigner.ready)"):
                break
            time.sleep(0.05)
        d.find_element(By.ID, "play").click()  # pause, then restart: frames from the first on, one a step
        d.execute_script("window.vornelDesigner.collectChecksums = true")
        d.find_element(By.ID, "restart").click()
        step = d.find_element(By.ID, "step")
        for n in range(FRAMES):
            if n == freeze:
                d.find_element(By.ID, "record").click()
            step.click()
        return d.execute_script("return window.vornelDesigner.checksums")

    def reference(self, setting, policy, w, h, guarded=True):
        c, freeze = coefficients_and_freeze(setting)
        form = forms(setting) if guarded else (["levels"] if keeps_levels(setting) else [])
        return run([HOST_FRAMES, "reference", str(w), str(h), policy, str(freeze)] + c + form, input=self.clips[w][1])

    def obs_frames(self, setting, policy, w, h):
        """The OBS filter's frames for the setting: the clip through libobs, the coefficients as the
        vornel run command carries them, the freeze by the filter's hotkey. Where libobs itself
        got stuck starting or stopping (obs_frames's watchdog names the phase, with every
        thread's stack), the run is made once more, and the stacks go to the test's log; stuck
        while the frames ran, or twice, is a failure."""
        c, freeze = coefficients_and_freeze(setting)
        for attempt in range(2):
            done = subprocess.run([OBS_FRAMES, str(w), str(h), policy, str(freeze)] + c + forms(setting),
                                  input=self.clips[w][1],
                                  capture_output=True, timeout=300)
            err = done.stderr.decode(errors="replace")
            if done.returncode == OBS_STUCK and attempt == 0 and (
                    "while starting libobs" in err or "while stopping libobs" in err):
                sys.stderr.write(f"obs_frames was stuck; once more. Its standard error:\n{err}\n")
                continue
            break
        self.assertEqual(done.returncode, 0, err[-4000:])
        return done.stdout

    def host_frames(self, setting, policy, w, h):
        """The host's frames for the setting, by its generated command run through the shell."""
        inp = self.clips[w][0]
        raw = self.host == "gst"
        out = os.path.join(self.dir, "out.rgba" if raw else "out.mkv")
        if os.path.exists(out):
            os.remove(out)
        host = "melt-project" if self.host == "mlt-project" else self.host
        if self.host == "mlt-project":
            project = handoff(setting, policy, "mlt-xml", inp, out)
            with open(os.path.join(self.dir, "project.mlt"), "w") as f:
                f.write(project)
        command = handoff(setting, policy, host, inp, out).strip()
        return run_host(command, self.dir, self.env, lambda: decoded(out, w, h, raw_rgba=raw))

    def test_every_setting_gives_the_modules_frames(self):
        failures = []
        cases = 0
        for name, setting in SETTINGS:
            if self.host == "gst" and any(a.startswith("record=0@") for a in setting):
                continue  # gst-launch cannot change a property at a frame: no command is written
            for w, h in SIZES:
                for policy in POLICIES:
                    cases += 1
                    want = self.reference(setting, policy, w, h)
                    if guard_of(setting):  # the guard shows on the clip, so the hosts must apply it
                        self.assertNotEqual(want, self.reference(setting, policy, w, h, guarded=False), name)
                    if self.host == "page":
                        sums = run([HOST_FRAMES, "checksums", str(w), str(h)], input=want, text=False).decode().split()
                        got = self.page_checksums(setting, policy, w, h)
                        diff = next((f"frame {f}: checksum {b} where the module's is {a}" for f, (a, b) in
                                     enumerate(zip(sums, got)) if a != b), None)
                        if diff is None and len(got) != len(sums):
                            diff = f"{len(got)} frames where the module gives {len(sums)}"
                    else:
                        got = (self.obs_frames if self.host == "obs" else self.host_frames)(setting, policy, w, h)
                        diff = first_difference(want, got, w, h)
                    if diff:
                        failures.append(f"{self.host}, {name}, {w}x{h}, {policy} start: {diff}")
        self.assertGreater(cases, 0)
        self.assertEqual(failures, [], "\n".join(failures))


    def test_users_files_give_vornel_runs_frames(self):
        """Each host's ordinary (encoded) command, as `vornel handoff IN OUT` writes it for a file a
        user has, against `vornel run` on the same file: within what the encoders allow (the RGB
        PSNR of the two outputs), at the file's own size and format, and with its colours."""
        if self.host not in USERS_FILE_HOSTS:
            self.skipTest("the host runs no command on a file")
        failures = []
        for name, size, options, asked, reading in USERS_FILES:
            inp = os.path.join(self.dir, name)
            run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25", "-frames:v",
                 str(FRAMES)] + options + ["-c:v", "libx264", "-crf", "12", "file:" + inp])
            outputs = {}
            for host in ["vornel", "melt-project" if self.host == "mlt-project" else self.host]:
                out = os.path.join(self.dir, f"{host}-{name}")
                if os.path.exists(out):
                    os.remove(out)
                if host == "melt-project":
                    args = [VORNEL, "handoff", "--preset", "trails"] + asked + ["--host", "mlt-xml", "--", name,
                                                                                os.path.basename(out)]
                    with open(os.path.join(self.dir, "project.mlt"), "w") as f:
                        f.write(run(args, text=True, cwd=self.dir))
                command = run([VORNEL, "handoff", "--preset", "trails"] + asked + ["--host", host, "--", name,
                              os.path.basename(out)], text=True, cwd=self.dir).strip()
                run_host(command, self.dir, self.env, lambda: run(["ffmpeg", "-v", "error", "-i", "file:" + out, "-f",
                                                                   "null", "-"]))
                outputs[host] = out
            if reading or asked:
                failures += self.reading_faults(name, outputs["vornel"], reading, asked)
            want, got = outputs.values()
            psnr = rgb_psnr(want, got)
            known = KNOWN_FAULTS.get((self.host, name))
            if known and psnr >= USERS_FILE_PSNR:
                failures.append(f"{self.host}, {name}: {psnr:.1f} dB, the known fault is gone ({known})")
            elif known:
                sys.stderr.write(f"known: {self.host}, {name}: {psnr:.1f} dB: {known}\n")
            elif psnr < USERS_FILE_PSNR:
                failures.append(f"{self.host}, {name}: {psnr:.1f} dB against vornel run (at least {USERS_FILE_PSNR})")
        self.assertEqual(failures, [], "\n".join(failures))

    def reading_faults(self, name, made, reading, asked):
        """What is wrong with vornel run's reading of a users' file: its frames must be those of
        --input-colour READING (and the output tagged with it), or, where the hand-off asked for a
        reading, not those of the run's own reading; the output is tagged with what it was read."""
        other = os.path.join(self.dir, f"reading-{name}")
        args = [VORNEL, "run", "--quiet", "-y", "--preset", "trails"]
        args += ["--input-colour", reading] if reading else []
        run(args + ["--", name, os.path.basename(other)], cwd=self.dir)
        same = decoded(made, 0, 0) == decoded(other, 0, 0)
        faults = []
        if reading and not same:
            faults.append(f"vornel run, {name}: not read as --input-colour {reading} reads it")
        if asked and same:
            faults.append(f"vornel run, {name}: {' '.join(asked)} changes nothing")
        matrix, full = (reading or asked[-1]).split(",")
        space = {"bt601": "smpte170m", "bt709": "bt709", "bt2020": "bt2020nc"}[matrix]
        tags = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=color_space,color_range",
                    "-of", "csv=p=0", "file:" + made], text=True).strip()
        if tags != f"{full},{space}":
            faults.append(f"vornel run, {name}: its output is tagged {tags}, where it was read as {matrix},{full}")
        return faults


if __name__ == "__main__":
    CrossHost.host = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
