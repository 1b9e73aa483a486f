#!/usr/bin/env python3
"""Checks that the README shows only commands that work, and that the documents' links lead
somewhere.

  python3 tools/check-docs.py                # README.md and docs/*.md of this checkout
  python3 tools/check-docs.py --root DIR     # of another checkout

Every fenced block of README.md says in its info string what it is:
  ```text, ```mermaid     output or a diagram: no commands;
  ```sh example           (any language, then the word "example") a command shown as an
                          example, which no test runs;
  ```sh                   (anything else) commands, every line of which must be one that
                          the test command or its tests run (RUN_BY_TESTS below).
Every relative link and image in README.md and docs/*.md must name a file of the checkout,
and an anchor ("#...") a heading of the Markdown file it names.

Prints each problem as FILE:LINE: text and exits 1 when there is one.
"""
import argparse
import re
import sys
from pathlib import Path

# The commands a README block may show unmarked, each with what runs it.
RUN_BY_TESTS = {
    "bash tools/test.sh": "the test command itself, which .ci/run runs",
    "bash tools/demo.sh": "the demo test, which runs it with its output piped and interrupts it",
}
NOT_COMMANDS = {"text", "mermaid"}
EXAMPLE_MARK = "example"

FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).+?\1")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def blocks_and_prose(text):
    """Splits Markdown into fenced blocks (line, info, body lines) and prose (line, text)."""
    blocks, prose = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened or (opened.group(2)[0] == "`" and "`" in opened.group(3)):
            prose.append((i + 1, lines[i]))
            i += 1
            continue
        fence, info, start = opened.group(2), opened.group(3).strip(), i + 1
        body = []
        i += 1
        while i < len(lines):
            closed = FENCE.match(lines[i])
            if closed and closed.group(2)[0] == fence[0] and len(closed.group(2)) >= len(fence) \
                    and not closed.group(3).strip():
                break
            body.append(lines[i])
            i += 1
        blocks.append((start, info, body))
        i += 1  # the closing fence (or the end of the file: an unclosed block runs to it)
    return blocks, prose


def readme_block_problems(text):
    problems = []
    for line, info, body in blocks_and_prose(text)[0]:
        words = info.split()
        if not words:
            problems.append((line, "fenced block without an info string: say `text`, "
                                   "`sh example`, or show only commands the tests run"))
            continue
        if words[0] in NOT_COMMANDS or EXAMPLE_MARK in words[1:]:
            continue
        for offset, command in enumerate(body, start=1):
            if command.strip() and command.strip() not in RUN_BY_TESTS:
                problems.append((line + offset, f"`{command.strip()}` is run by no test: "
                                                f"mark the block `{words[0]} {EXAMPLE_MARK}`"))
    return problems


def slug(heading):
    """The anchor a forge gives a heading (GitHub's rule)."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link counts by its text
    text = text.replace("`", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    found, seen = set(), {}
    for _, line in blocks_and_prose(text)[1]:
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def link_problems(root, path):
    problems = []
    text = path.read_text(encoding="utf-8")
    for line, prose in blocks_and_prose(text)[1]:
        for target in LINK.findall(CODE_SPAN.sub("", prose)):
            if SCHEME.match(target):
                continue
            name, _, anchor = target.partition("#")
            linked = (path.parent / name).resolve() if name else path.resolve()
            if root.resolve() not in linked.parents and linked != root.resolve():
                problems.append((line, f"link {target} leads out of the checkout"))
            elif not linked.exists():
                problems.append((line, f"link {target}: no such file"))
            elif anchor and linked.suffix == ".md" and anchor not in anchors(
                    linked.read_text(encoding="utf-8")):
                problems.append((line, f"link {target}: no heading for #{anchor}"))
    return problems


def check(root):
    """Every problem of the checkout at `root`, as (file, line, text)."""
    problems = []
    readme = root / "README.md"
    for line, text in readme_block_problems(readme.read_text(encoding="utf-8")):
        problems.append((readme, line, text))
    for path in [readme, *sorted((root / "docs").glob("*.md"))]:
        for line, text in link_problems(root, path):
            problems.append((path, line, text))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root)
    for path, line, text in problems:
        print(f"{path.relative_to(args.root)}:{line}: {text}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
