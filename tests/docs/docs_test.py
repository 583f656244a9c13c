# SPDX-License-Identifier: MIT
"""The man pages and the shell completion made from the command's own help: every option they
name is one the command takes, `vornel help CMD` is `vornel CMD --help`, each page renders
without a warning, and bash completes commands and options from the generated file.

Run by ctest: docs_test.py, with VORNEL_CLI and DOCS_DIR set.
"""
import glob
import os
import re
import shutil
import subprocess
import unittest

VORNEL = os.environ["VORNEL_CLI"]
DOCS = os.environ["DOCS_DIR"]


def vornel(*args):
    return subprocess.run([VORNEL, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


def commands():
    return vornel("--commands").stdout.split()


def plain(page):
    """A page's text without troff's escapes for hyphens and fonts."""
    return re.sub(r"\\f[BIRP]", "", page).replace("\\-", "-").replace("\\e", "\\")


def pages():
    return sorted(os.path.join(d, f) for d in glob.glob(os.path.join(DOCS, "man[1-9]")) for f in os.listdir(d))


def sections(page):
    return [s.strip('"') for s in re.findall(r"^\.SH (.*)$", page, re.M)]


def completion_options():
    """The options the bash completion offers, by command."""
    text = open(os.path.join(DOCS, "completion", "vornel")).read()
    return {m.group(1): m.group(2).split() for m in re.finditer(r"^    ([a-z]+)\) opts=\"([^\"]*)\"", text, re.M)}


class Docs(unittest.TestCase):
    def test_every_command_has_a_page_and_help_is_its_help(self):
        self.assertIn("run", commands())
        self.assertTrue(os.path.exists(os.path.join(DOCS, "man1", "vornel.1")))
        for cmd in commands():
            with self.subTest(cmd=cmd):
                page = open(os.path.join(DOCS, "man1", f"vornel-{cmd}.1")).read()
                direct, via_help = vornel(cmd, "--help"), vornel("help", cmd)
                self.assertEqual(direct.returncode, 0, direct.stderr)
                self.assertEqual(via_help.returncode, 0)
                self.assertEqual(via_help.stdout, direct.stdout)
                first = direct.stdout.splitlines()[0].removeprefix("usage: ")
                self.assertIn(" ".join(first.split()), " ".join(plain(page).split()), "the synopsis is the help's")
                options = {o for o in completion_options()[cmd]}
                table = page.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
                listed = {o.replace("\\-", "-") for o in re.findall(r"\\fB(\\-[^\\ ]*(?:\\-[^\\ ]*)*)\\fR", table)}
                for o in options:
                    self.assertIn(o, listed, f"{o} has its entry in OPTIONS")
        self.assertNotEqual(vornel("help", "nope").returncode, 0)

    def test_every_option_the_pages_name_is_taken_by_the_command(self):
        options = completion_options()
        self.assertEqual(sorted(options), sorted(commands()))
        for cmd, opts in options.items():
            self.assertIn("--help", opts)
            for opt in opts:
                with self.subTest(cmd=cmd, opt=opt):
                    # A value after it, so an option that takes one is not refused for lacking it.
                    r = vornel(cmd, opt, "1", "--help")
                    self.assertNotIn("unknown option", r.stderr)
        self.assertIn("unknown option", vornel("run", "--no-such-option", "a", "b").stderr, "the check can fail")

    def test_each_page_has_the_sections_and_the_title_debian_users_expect(self):
        found = {os.path.basename(p) for p in pages()}
        want = {"vornel.1", "vornel-frei0r.7", "vornel-obs.7", "libvornel-core.3"} | {f"vornel-{c}.1" for c in commands()}
        self.assertEqual(found, want)
        order = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PARAMETERS", "PROPERTIES", "FUNCTIONS", "RETURN VALUE",
                 "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"]
        for path in pages():
            name, section = os.path.basename(path).rsplit(".", 1)
            with self.subTest(page=name), open(path) as f:
                page = f.read()
                title = re.search(r"^\.TH (\S+) (\d)", page, re.M)
                self.assertEqual((title.group(1).replace("\\-", "-"), title.group(2)), (name.upper(), section))
                got = sections(page)
                self.assertEqual(got, [s for s in order if s in got], "in Debian's order")
                need = {"NAME", "DESCRIPTION", "SEE ALSO"}
                if section == "1":
                    need |= {"SYNOPSIS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}
                if section == "3":
                    need |= {"SYNOPSIS", "FUNCTIONS", "RETURN VALUE", "FILES", "EXAMPLES"}
                if section == "7":
                    need |= {"FILES"}
                self.assertLessEqual(need, set(got))
                self.assertRegex(page, r"\.SH NAME\n" + re.escape(name.replace("-", "\\-")) + r" \\- \S")

    def test_the_plugin_pages_carry_the_parameter_table(self):
        """The plug-in's parameters by index and the OBS properties, with every preset: made from
        the table, so a parameter added there appears here."""
        with open(os.path.join(DOCS, "man7", "vornel-frei0r.7")) as f:
            frei0r = plain(f.read())
        with open(os.path.join(DOCS, "man7", "vornel-obs.7")) as f:
            obs = plain(f.read())
        for index, name in [(0, "record"), (1, "a0"), (9, "coefficients"), (12, "alpha"), (20, "b3_real"),
                            (21, "look"), (22, "trail half-life"), (27, "motion sensitivity")]:
            self.assertRegex(frei0r, rf"\.TP\n{index}  {name}\n")
        for preset in vornel("presets").stdout.split("\n"):
            if preset.strip() and not preset.startswith(" "):
                word = preset.split()[0]
                self.assertRegex(frei0r, rf"\.TP\n{word}(:CUTOFF)?\n")
                self.assertRegex(obs, rf"\.TP\n{word}(:CUTOFF)?\n")
        self.assertIn("Warm start", obs)
        self.assertIn("vornel run --trail 2.409421 --strength 1", frei0r, "the hand-off commands are vornel handoff's")
        self.assertIn("Trail half-life (frames) (trail)", obs)

    @unittest.skipIf(shutil.which("groff") is None, "groff is not installed")
    def test_the_pages_render_without_warnings(self):
        for path in pages():
            with self.subTest(page=os.path.basename(path)):
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, "")

    def test_bash_completes_commands_and_options(self):
        script = os.path.join(DOCS, "completion", "vornel")
        cases = [(["vornel", "ha"], 1, ["handoff"]),
                 (["vornel", "run", "--cold"], 2, ["--cold-start"]),
                 (["vornel", "handoff", "--w"], 2, ["--width"]),
                 (["vornel", "help", "st"], 2, ["studio"])]
        for words, cword, want in cases:
            with self.subTest(words=words):
                line = " ".join(words)
                r = subprocess.run(["bash", "-c", f'source "{script}"; COMP_WORDS=({line}); COMP_CWORD={cword}; '
                                    '_vornel; printf "%s\\n" "${COMPREPLY[@]}"'], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.split(), want)

    @unittest.skipIf(shutil.which("zsh") is None, "zsh is not installed")
    def test_the_zsh_completion_parses(self):
        r = subprocess.run(["zsh", "-n", os.path.join(DOCS, "completion", "_vornel")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
