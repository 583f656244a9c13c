# SPDX-License-Identifier: MIT
"""The licence check in a tree without .git: every file under the top but what .gitignore leaves
out is checked, as git's list would have it; and the project's own files pass from an archive
of the committed tree, which has no .git.

Run by ctest: spdx_test.py SOURCE_DIR.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SPDX = os.path.join(SOURCE, "scripts", "spdx.py")
LINE = "SPDX-License-Identifier: MIT"


def check(top):
    return subprocess.run([sys.executable, SPDX], cwd=top, capture_output=True, text=True, timeout=120)


def reported(run):
    """The files the check names as lacking the line."""
    return sorted(l.strip() for l in run.stdout.split("\n")[1:] if l.strip())


class TreeWithoutGit(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="vornel-spdx-")
        self.addCleanup(shutil.rmtree, self.top)

    def write(self, path, text):
        full = os.path.join(self.top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def test_walks_the_tree_with_the_exclusions_of_gitignore(self):
        self.write(".gitignore", "# build trees\n/build*/\n/out/\n*.swp\n")
        # (file, carries the line, left out by .gitignore)
        cases = [
            ("engine/with.cpp", True, False),
            ("engine/without.cpp", False, False),
            ("scripts/tool.py", False, False),
            (".ci/run", False, False),  # a hidden folder is part of the tree
            ("build/CMakeFiles/gen.cpp", False, True),
            ("build-x/y.h", False, True),
            ("out/z.sh", False, True),
            ("tests/build/kept.cpp", False, False),  # /build*/ is anchored at the top
            ("tests/out", False, False),  # /out/ names a folder, this is a file: no comment form, not checked
            ("web/page.js.swp", False, True),
            ("README.md", False, False),  # no comment form: not checked
        ]
        for path, carries, _ in cases:
            self.write(path, ("// " + LINE + "\n" if carries else "") + "text\n")
        run = check(self.top)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(reported(run), [".ci/run", "engine/without.cpp", "scripts/tool.py", "tests/build/kept.cpp"])

        # With the lines written in by --add, the same tree passes, and what is left out is left alone.
        add = subprocess.run([sys.executable, SPDX, "--add"], cwd=self.top, capture_output=True, text=True, timeout=120)
        self.assertEqual(add.returncode, 0, add.stdout + add.stderr)
        run = check(self.top)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for path, carries, left_out in cases:
            with open(os.path.join(self.top, path), encoding="utf-8") as f:
                if left_out:
                    self.assertNotIn(LINE, f.read(), path)

    def test_a_tree_without_gitignore_checks_every_file_but_git(self):
        self.write("a.cpp", "text\n")
        self.write("build/b.cpp", "text\n")
        self.write("vendor/.git/c.sh", "text\n")  # a nested repository's own files
        run = check(self.top)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(reported(run), ["a.cpp", "build/b.cpp"])

    @unittest.skipUnless(os.path.isdir(os.path.join(SOURCE, ".git")) and shutil.which("git"),
                         "not a git checkout: the tree itself is the archive")
    def test_the_committed_tree_passes_from_an_archive(self):
        archive = subprocess.run(["git", "-C", SOURCE, "archive", "--format=tar", "HEAD"], capture_output=True,
                                 check=True, timeout=120).stdout
        subprocess.run(["tar", "-x", "-C", self.top], input=archive, check=True, timeout=120)
        self.assertFalse(os.path.exists(os.path.join(self.top, ".git")))
        # A build folder in the unpacked tree, as a packager makes one, holds files without the line.
        self.write("build/CMakeFiles/generated.cpp", "text\n")
        run = check(self.top)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
