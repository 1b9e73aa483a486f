#!/usr/bin/env python3
"""Turns the usage example at the top of each header into a translation unit.

The example is the first run of lines indented by three blanks or more ("//   ") in
the comment that opens the header. `#include` lines in it go to the top of the unit; the
rest becomes the body of a function in the header's namespace (or, for an example that
starts with a declaration such as a template specialisation, stands in the namespace
itself), which the build then compiles: an example that no longer matches its header
breaks the build.

  extract_examples.py OUT_DIR HEADER...   # writes OUT_DIR/<path_with_underscores>.cpp

A unit is rewritten only when its text changes, so an unchanged example is not
compiled again.
"""
import pathlib
import re
import sys

NAMESPACE = re.compile(r"^namespace\s+(mossgate(?:::\w+)*)\s*\{")
NAMESPACE_SCOPE = re.compile(r"^(template|extern)\b")


def example_of(lines):
    """The include lines and the code lines of the opening comment's example."""
    includes, code = [], []
    for line in lines:
        if not line.startswith("//"):
            break
        if not line.startswith("//   "):
            if code or includes:
                break  # the example is the first indented run; prose may follow it
            continue
        text = line[len("//   "):]
        (includes if text.lstrip().startswith("#include") else code).append(text)
    return includes, code


def unit_for(root, header):
    lines = header.read_text(encoding="utf-8").splitlines()
    includes, code = example_of(lines)
    if not code:
        return None
    namespace = next((m.group(1) for m in map(NAMESPACE.match, lines) if m), "mossgate")
    relative = header.relative_to(root).as_posix()
    head = (
        f"// The usage example at the top of {relative}, which must compile.\n"
        f'#include "{relative}"\n'
        + "".join(line.strip() + "\n" for line in includes)
        + '#include "header_examples/given.h"\n\n'
        f"namespace {namespace} {{\n\n"
        "using namespace mossgate::core;\n"
        "using namespace std::chrono_literals;\n"
        "using mossgate::examples::ExampleReturn;\n"
        "using mossgate::examples::given;\n"
        "using mossgate::examples::use;\n\n"
    )
    place = f'#line 1 "{relative} (usage example)"\n'
    if any(NAMESPACE_SCOPE.match(line) for line in code):
        # Declarations (a specialisation, an exported function) stand in the namespace.
        return head + place + "\n".join(code) + f"\n\n}}  // namespace {namespace}\n"
    # Statements: the body of a function, which may return whatever they return.
    return (
        head + "[[maybe_unused]] static ExampleReturn example() {\n" + place
        + "\n".join(code) + "\n  return {};\n}\n\n"
        f"}}  // namespace {namespace}\n"
    )


def main(argv):
    out = pathlib.Path(argv[1])
    root = pathlib.Path(argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name in argv[3:]:
        header = root / name
        unit = unit_for(root, header)
        target = out / (name.replace("/", "_").removesuffix(".h") + "_example.cpp")
        if unit is None:
            # Every header opens with a short usage example: one without fails the build.
            unit = f'#error "{name} has no usage example at its top"\n'
        if not target.exists() or target.read_text(encoding="utf-8") != unit:
            target.write_text(unit, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
