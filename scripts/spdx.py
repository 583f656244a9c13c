#!/usr/bin/env python3
"""Checks, or with --add writes, the licence line of every source file the repository tracks:
`SPDX-License-Identifier: MIT` in the file's own comment form, within its first three lines.

    scripts/spdx.py [--add] [PATH ...]    (default: every tracked file)
"""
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


def main():
    args = sys.argv[1:]
    add = "--add" in args
    paths = [a for a in args if a != "--add"] or subprocess.run(
        ["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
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
