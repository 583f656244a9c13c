#!/usr/bin/env python3
"""Checks, or with --add writes, the licence line of every source file the repository tracks:
`SPDX-License-Identifier: MIT` in the file's own comment form, within its first three lines.

    scripts/spdx.py [--add] [PATH ...]    (default: every tracked file)

Run from the top of the tree. In a git checkout the tracked files are git's list; in a tree
without .git (a source archive, a distribution's source package) they are every file under the
top except .git and what .gitignore leaves out, the same list git would give.
"""
import fnmatch
import os
import subprocess
import sys

LINE = "SPDX-License-Identifier: MIT"
COMMENT = {
    ".cpp": "// {}", ".h": "// {}", ".c": "// {}", ".inc": "// {}", ".js": "// {}",
    ".py": "# {}", ".sh": "# {}", ".cmake": "# {}", ".txt": "# {}", ".in": "# {}", ".sbatch": "# {}",
    ".css": "/* {} */", ".map": "/* {} */", ".html": "<!-- {} -->", ".xml": "<!-- {} -->",
}
NAMES = {"Makefile": "# {}", "run": "# {}"}  # .ci/run


def comment_for(path):
    name = path.rsplit("/", 1)[-1]
    if name in NAMES and (name != "run" or path.startswith(".ci/")):
        return NAMES[name]
    if name == "vornel.pc.in":
        return "# {}"
    for ext, form in COMMENT.items():
        if name.endswith(ext):
            return form
    return None


def ignore_rules(top):
    """.gitignore's patterns as (anchored, directories only, glob); lines that start with # or !
    and empty lines are not patterns."""
    rules = []
    try:
        with open(os.path.join(top, ".gitignore"), encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return rules
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#") or line.startswith("!"):
            continue
        directory = line.endswith("/")
        line = line.rstrip("/")
        anchored = "/" in line
        rules.append((anchored, directory, line.lstrip("/")))
    return rules


def ignored(rules, path, is_dir):
    """Whether .gitignore leaves out the file or folder at path (relative to the top, with /)."""
    name = path.rsplit("/", 1)[-1]
    for anchored, directory, glob in rules:
        if directory and not is_dir:
            continue
        if fnmatch.fnmatchcase(path if anchored else name, glob):
            return True
    return False


def tree_files(top="."):
    """Every file under top but .git and what .gitignore leaves out, relative to top, sorted."""
    rules = ignore_rules(top)
    found = []
    for folder, dirs, files in os.walk(top):
        rel = os.path.relpath(folder, top).replace(os.sep, "/")
        prefix = "" if rel == "." else rel + "/"
        dirs[:] = sorted(d for d in dirs if d != ".git" and not ignored(rules, prefix + d, True))
        found += [prefix + f for f in files if not ignored(rules, prefix + f, False)]
    return sorted(found)


def tracked_files():
    if not os.path.exists(".git"):
        return tree_files()
    listed = subprocess.run(["git", "ls-files", "-z"], capture_output=True, text=True, check=True).stdout
    return [p for p in listed.split("\0") if p]


def main():
    args = sys.argv[1:]
    add = "--add" in args
    paths = [a for a in args if a != "--add"] or tracked_files()
    missing = []
    for path in paths:
        form = comment_for(path)
        if form is None:
            continue
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        if any(LINE in l for l in lines[:3]):
            continue
        if not add:
            missing.append(path)
            continue
        at = 1 if lines and (lines[0].startswith("#!") or lines[0].startswith("<?xml")) else 0
        if path.endswith(".xml") and len(lines) > 1 and lines[1].startswith("<!DOCTYPE"):
            at = 2
        lines.insert(at, form.format(LINE))
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
    if missing:
        print("no licence line in:\n  " + "\n  ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
