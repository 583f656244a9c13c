# SPDX-License-Identifier: MIT
"""The man pages and the shell completion made from the command's own help: every option they
name is one the command takes, `vornel help CMD` is `vornel CMD --help`, each page renders
without a warning, and bash completes commands and options from the generated file.

Run by ctest: docs_test.py, with VORNEL_CLI and DOCS_DIR set.
"""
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
                first = direct.stdout.splitlines()[0].replace("-", "\\-")
                self.assertIn(first, page, "the page carries the help")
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

    @unittest.skipIf(shutil.which("groff") is None, "groff is not installed")
    def test_the_pages_render_without_warnings(self):
        for name in sorted(os.listdir(os.path.join(DOCS, "man1"))):
            with self.subTest(page=name):
                r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(DOCS, "man1", name)],
                                   capture_output=True, text=True)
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
