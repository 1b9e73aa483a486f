#!/usr/bin/env python3
"""Cases for tools/check-docs.py: each a small checkout (README.md and docs/), and the
problems the check must report for it (none, or words each reported line must hold)."""
import importlib.util
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "tools" / "check-docs.py"
spec = importlib.util.spec_from_file_location("check_docs", CHECKER)
check_docs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_docs)

FENCE = "```"
GUIDE = "# Guide\n\n## Install on Windows\n\n## Install on Windows\n\n## `run` mode\n"

# (name, README.md, docs/guide.md, what each reported problem holds, in order)
CASES = [
    ("a command the tests run", f"{FENCE}sh\nbash tools/test.sh\n{FENCE}\n", GUIDE, []),
    ("an example and output", f"{FENCE}sh example\nrm -rf /tmp/x\n{FENCE}\n{FENCE}text\nok\n{FENCE}\n",
     GUIDE, []),
    ("a diagram", f"{FENCE}mermaid\nflowchart LR\n  a --> b\n{FENCE}\n", GUIDE, []),
    ("a tilde fence", "~~~sh example\nmake\n~~~\n", GUIDE, []),
    ("a command no test runs", f"{FENCE}sh\nbash tools/test.sh\nmake install\n{FENCE}\n", GUIDE,
     ["README.md:3:", "make install"]),
    ("example only as the language", f"{FENCE}example\nmake install\n{FENCE}\n", GUIDE,
     ["make install"]),
    ("no info string", f"{FENCE}\nbash tools/test.sh\n{FENCE}\n", GUIDE, ["README.md:1:", "info string"]),
    ("a fence inside a longer fence", f"{FENCE}`text\n{FENCE}\nmake\n{FENCE}\n{FENCE}`\n", GUIDE, []),
    ("links that resolve",
     "[g](docs/guide.md) [w](docs/guide.md#install-on-windows) [w2](docs/guide.md#install-on-windows-1) "
     "[r](docs/guide.md#run-mode) [web](https://example.com/x) `[not](a link)`\n", GUIDE, []),
    ("a missing file", "see [g](docs/gone.md)\n", GUIDE, ["README.md:1:", "no such file"]),
    ("a missing heading", "see [g](docs/guide.md#install-on-linux)\n", GUIDE, ["#install-on-linux"]),
    ("a link out of the checkout", "see [x](../elsewhere.md)\n", GUIDE, ["out of the checkout"]),
    ("a bad link in a guide", "", GUIDE + "\n[back](../README.md#nothing)\n", ["guide.md:", "#nothing"]),
    ("a link inside a code block is not a link", f"{FENCE}text\n[x](gone.md)\n{FENCE}\n", GUIDE, []),
]


class CheckDocs(unittest.TestCase):
    def test_cases(self):
        for name, readme, guide, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = Path(folder)
                (root / "docs").mkdir()
                (root / "README.md").write_text(readme, encoding="utf-8")
                (root / "docs" / "guide.md").write_text(guide, encoding="utf-8")
                problems = [f"{path.relative_to(root)}:{line}: {text}"
                            for path, line, text in check_docs.check(root)]
                if not expected:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    for words in expected:
                        self.assertIn(words, problems[0])


if __name__ == "__main__":
    unittest.main()
