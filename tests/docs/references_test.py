# SPDX-License-Identifier: MIT
"""The documents name only what exists: every repository file, every subcommand of the vornel
command and every option of it that README.md, docs/*.md, the man page sources and the
generated man pages name must be there, and every relative link and every anchor must lead
somewhere.

What is checked is code: `inline spans` and code blocks (fenced or indented) in Markdown (prose is not read), and
the man pages' text. A path counts as the repository's when its first folder is one of the
tree's top-level folders (build/ and out/ are build products); a bare file name with a source
file's extension must be a file somewhere in the tree. `vornel SUB` must be a subcommand (or
`vornel help`), and the options after it, up to the end of that command, must be SUB's, read
from the generated completion (which is made from `vornel SUB --help`). An inline span that
starts with an option names an option of some subcommand, unless it is one of the other
programs' options listed below.

Run by ctest: references_test.py, with VORNEL_CLI, DOCS_DIR and SOURCE_DIR set.
"""
import glob
import os
import re
import subprocess
import unittest

VORNEL = os.environ["VORNEL_CLI"]
DOCS = os.environ["DOCS_DIR"]
SOURCE = os.environ["SOURCE_DIR"]

# Options of other programs that the documents name in spans of their own, with the program.
FOREIGN_OPTIONS = {
    "--use-fake-device-for-media-stream": "Chromium's fake camera",
    "--disable-gpu": "Chromium",
    "--benchmark_filter": "Google Benchmark",
    "--benchmark_repetitions": "Google Benchmark",
    "--benchmark_min_time": "Google Benchmark",
}
# Bare file names of other projects that the documents name.
FOREIGN_FILES = {
    "frei0r.h": "the frei0r SDK's header (frei0r-plugins-dev)",
}
SOURCE_EXTENSIONS = (".c", ".cpp", ".h", ".hpp", ".inc", ".py", ".pyi", ".sh", ".cmake", ".js", ".html",
                     ".css", ".qml", ".xml", ".ini", ".map", ".symbols", ".sbatch", ".in", ".md", ".json")
# Where a command ends in a line of shell.
COMMAND_END = re.compile(r"\|\||&&|[|;)`]|\s--\s|\s--$")
VORNEL_AT = re.compile(r"(?<![\w./+-])(?:\./)?(?:build/)?vornel[ \t]+(--?[a-z][\w-]*|[a-z][a-z0-9-]*)")


def vornel(*args):
    return subprocess.run([VORNEL, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


def known_options():
    """Each subcommand's options, from the completion made from its help; '' for the command alone."""
    with open(os.path.join(DOCS, "completion", "vornel")) as f:
        text = f.read()
    options = {m.group(1): set(m.group(2).split())
               for m in re.finditer(r"^    ([a-z]+)\) opts=\"([^\"]*)\"", text, re.M)}
    options[""] = {"--help", "--version", "--commands"}
    return options


def markdown_code(text):
    """(line number, code, whether inline) for each line of a block and each inline span, in order."""
    out = []
    fenced = indented = False
    previous = ""
    for n, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif fenced:
            out.append((n, line, False))
        elif line.startswith("    ") and (indented or not previous.strip()):
            indented = True  # an indented block: four spaces after a blank line
            out.append((n, line, False))
        else:
            indented = indented and not line.strip()
            out += [(n, m.group(1), True) for m in re.finditer(r"`([^`]+)`", line)]
        previous = line
    return out


def slug(heading):
    """The anchor GitHub gives a heading."""
    s = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return s.replace(" ", "-")


class Checker:
    def __init__(self, top, commands, options):
        self.top = top
        self.commands = set(commands)
        self.options = options
        self.all_options = set().union(*options.values())
        self.top_dirs = {e for e in os.listdir(top) if os.path.isdir(os.path.join(top, e))
                         and not e.startswith(".") and not e.startswith("build") and e != "out"}
        self.names = set()
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "out"
                       and d != "node_modules"]
            self.names.update(files)

    def path_exists(self, path):
        full = os.path.join(self.top, path)
        return bool(os.path.exists(full) or glob.glob(full) or glob.glob(full + ".*"))

    def name_exists(self, name):
        pattern = re.compile("^" + re.escape(name).replace(r"\*", ".*") + "$")
        return any(pattern.match(n) for n in self.names)

    def files(self, code, bare_names=True):
        """What a piece of code names as a repository file and is not there; a bare name counts
        only where asked (in an inline span: a block's bare names are the user's own files)."""
        bad = []
        code = re.sub(r"#\s*include\s*<[^>]*>", "", code)  # the system's headers
        for token in re.split(r"[\s,;()'\"<>=:]+", code):
            token = token.strip(".`").removeprefix("./")
            if not token or token.startswith(("/", "~", "$", "-", "http")) or "%" in token:
                continue
            if "/" in token:
                if token.split("/")[0] in self.top_dirs and not self.path_exists(token.rstrip("/")):
                    bad.append(token)
            elif bare_names and token.endswith(SOURCE_EXTENSIONS) and re.fullmatch(r"[\w.*+-]+", token):
                if token not in FOREIGN_FILES and not self.name_exists(token):
                    bad.append(token)
        return bad

    def commands_and_options(self, code, inline):
        """The subcommands and options a piece of code names that the command does not have."""
        bad = []
        for m in VORNEL_AT.finditer(code):
            word = m.group(1)
            if word.startswith("-"):
                sub, rest = "", code[m.start(1):]
            else:
                if word not in self.commands and word != "help":
                    bad.append(f"vornel {word}")
                    continue
                sub, rest = word, code[m.end(1):]
            if sub == "help":
                continue
            end = COMMAND_END.search(rest)
            for opt in re.findall(r"(?:^|\s)(--?[a-z][\w-]*)", rest[:end.start()] if end else rest):
                if opt not in self.options.get(sub, set()):
                    bad.append(f"vornel {sub} {opt}".replace("  ", " "))
        if inline and not VORNEL_AT.search(code):
            first = re.match(r"(--[a-z][\w-]*)", code)
            if first and first.group(1) not in self.all_options and first.group(1) not in FOREIGN_OPTIONS:
                bad.append(first.group(1))
        return bad

    def markdown(self, path, text):
        problems = []
        here = os.path.dirname(path)
        for n, code, inline in markdown_code(text):
            if not inline:
                code = re.sub(r"(^|\s)#.*", "", code)  # a shell comment
            for f in self.files(code, inline):
                problems.append(f"{path}:{n}: names {f}, which is not in the repository")
            for c in self.commands_and_options(code, inline):
                problems.append(f"{path}:{n}: names `{c}`, which the command does not have")
        anchors = {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, re.M)}
        prose = re.sub(r"```.*?```", "", text, flags=re.S)
        for m in re.finditer(r"\]\(([^)\s]+)\)", prose):
            target = m.group(1)
            if target.startswith(("http://", "https://", "mailto:")):
                continue
            n = text[:text.find(m.group(0))].count("\n") + 1
            if target.startswith("#"):
                if target[1:] not in anchors:
                    problems.append(f"{path}:{n}: links to {target}, which is no heading of it")
            elif not os.path.exists(os.path.join(self.top, here, target.split("#")[0])):
                problems.append(f"{path}:{n}: links to {target}, which is not there")
        return problems

    def man(self, path, text):
        """A man page or its source: the pages it refers to, and its code: what is in bold and the
        lines of .nf blocks (examples), as in Markdown only code is read."""
        problems = []
        plain = re.sub(r"\\fI.*?\\f[RP]", "ARG", text)  # a placeholder in italics
        plain = plain.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
        for m in re.finditer(r"\.BR vornel-([a-z][a-z0-9-]*) \(1\)", plain):
            if m.group(1) not in self.commands:
                problems.append(f"{path}: refers to vornel-{m.group(1)}(1), which is no subcommand")
        code = re.findall(r"\\fB(.*?)\\f[RP]", plain) + re.findall(r"^\.B (.*)$", plain, re.M)
        block = False
        for line in plain.split("\n"):
            if line.startswith(".nf"):
                block = True
            elif line.startswith(".fi"):
                block = False
            elif block and not line.startswith("."):
                code.append(re.sub(r"\\f[BIRP]", "", re.sub(r"(^|\s)#.*", "", line)))
        for c in code:
            for bad in self.commands_and_options(c, False):
                problems.append(f"{path}: names `{bad}`, which the command does not have")
            for f in self.files(c, False):
                problems.append(f"{path}: names {f}, which is not in the repository")
        return problems


def documents():
    docs = [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    # The hand-written parts of the pages; generate.cmake itself is code, and what it makes is
    # checked as the pages.
    man_sources = sorted(p for p in glob.glob(os.path.join(SOURCE, "tools", "docs", "*"))
                         if re.search(r"\.(man|[1-9])(\.in)?$", p))
    man_pages = sorted(glob.glob(os.path.join(DOCS, "man*", "*.[1-9]")))
    return docs, man_sources, man_pages


class References(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        commands = vornel("--commands").stdout.split()
        assert "run" in commands, "vornel --commands lists run"
        cls.checker = Checker(SOURCE, commands, known_options())

    def test_the_documents_name_only_what_exists(self):
        docs, man_sources, man_pages = documents()
        self.assertGreater(len(docs), 1)
        self.assertTrue(man_pages, "the man pages are built")
        problems = []
        for path in docs:
            with open(path, encoding="utf-8") as f:
                problems += self.checker.markdown(os.path.relpath(path, SOURCE), f.read())
        for path in man_sources + man_pages:
            with open(path, encoding="utf-8") as f:
                problems += self.checker.man(os.path.relpath(path, SOURCE), f.read())
        self.assertEqual(problems, [], "\n".join(problems))

    def test_the_check_finds_what_does_not_exist(self):
        """A document that names a missing file, subcommand, option, link or anchor is caught, and
        one that names what exists is not."""
        cases = [
            ("`presets/vornel_params.h` and `tools/cli/run/plan.cpp`", 0),
            ("`presets/vornel_alpha` and `obs/vornel_obs_bands.*`", 0),
            ("`modules/src/vornel/vornel_kernel_sse2.cpp`", 1),
            ("`vornel_kernel_avx2.cpp`", 1),
            ("`vornel_kernel_integer.*` and `frei0r.h`", 0),
            ("`build/vornel.so`, `out/demo/sheet.png`, `~/.frei0r-1/lib`, `/usr/lib/frei0r-1`", 0),
            ("`vornel run --preset trails -y IN OUT`", 0),
            ("`vornel run --no-such-option IN OUT`", 1),
            ("`vornel frobnicate IN`", 1),
            ("`vornel help run` and `vornel --version`", 0),
            ("`vornel --no-such`", 1),
            ("```\nfind . -print0 | parallel -0 vornel run -n --quiet -- {1} {2}\n```", 0),
            ("```\nvornel handoff --host melt x.mp4 | grep -v --invert-match melt\n```", 0),
            ("```\nbuild/vornel response --lowpass 0.2 --crf 3\n```", 1),
            ("Run\n\n    sbatch --array=0-9 batch/vornel-array.sbatch clips.list out --preset trails\n", 0),
            ("Run\n\n    sbatch --array=0-9 batch/vornel-arra.sbatch clips.list out --preset trails\n", 1),
            ("Run\n\n    vornel run --no-such a b\n\n    vornel studio\n", 1),
            ("`--cold-start` and `--use-fake-device-for-media-stream=fps=60`", 0),
            ("`--made-up`", 1),
            ("[building](docs/building.md) and [the top](#a-heading)\n# A heading", 0),
            ("[gone](docs/gone.md)", 1),
            ("[gone](#no-such-heading)", 1),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(len(self.checker.markdown("README.md", text)), want,
                                 self.checker.markdown("README.md", text))
        man = ('.TH VORNEL-RUN 1 "" "vornel manual"\n.SH DESCRIPTION\nthe vornel temporal filter\n'
               '.SH SEE ALSO\n.BR vornel\\-run (1),\n.BR vornel\\-nope (1)\n'
               '.SH EXAMPLES\n\\fBvornel run \\-\\-preset trails in.mp4 out.mp4\\fR\n.nf\nvornel run \\-\\-nope a b\n'
               'vornel run \\-n \\-\\-quiet a b\n.fi\n\\fBvornel frobnicate\\fR\n')
        self.assertEqual(len(self.checker.man("x.1", man)), 3, self.checker.man("x.1", man))


if __name__ == "__main__":
    unittest.main(verbosity=2)
