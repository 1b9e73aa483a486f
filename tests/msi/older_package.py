#!/usr/bin/env python3
"""Makes the package of an older version for the upgrade tests: the Windows build's
mossgate-client.exe with its version resource and its manifest rewritten to the same
version with the major number one lower, packed by tools/build-msi.sh with that version.
(The version the program logs is compiled into its code and stays.)

    python3 tests/msi/older_package.py BUILD_DIR OUTPUT_DIR    # prints the package's path
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)


def older(version):
    major, rest = version.split(".", 1)
    if not major.isdigit() or len(major) != 1 or major == "0":
        sys.exit(f"older_package: cannot make an older version of the same length from {version}")
    return f"{int(major) - 1}.{rest}"


def replace_exactly(data, old, new, count, what):
    found = data.count(old)
    if found != count:
        sys.exit(f"older_package: {what} found {found} times, not {count}")
    return data.replace(old, new)


def restamp(data, version, to):
    numbers = [int(n) for n in to.split(".")] + [0]
    at = data.find(FIXED_FILE_INFO)
    if at < 0:
        sys.exit("older_package: no version resource")
    packed = struct.pack("<IIII", numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3],
                         numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3])
    data = data[:at + 8] + packed + data[at + 24:]
    # FileVersion and ProductVersion, UTF-16 with their terminating NUL.
    data = replace_exactly(data, (version + "\0").encode("utf-16-le"), (to + "\0").encode("utf-16-le"), 2,
                           "the version texts")
    return replace_exactly(data, f'version="{version}.0"'.encode(), f'version="{to}.0"'.encode(), 1,
                           "the manifest's version")


def main():
    build, output = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)
    to = older(version)
    with open(os.path.join(build, "src/client/mossgate-client.exe"), "rb") as f:
        data = restamp(f.read(), version, to)
    with tempfile.TemporaryDirectory() as work:
        exe = os.path.join(work, "mossgate-client.exe")
        with open(exe, "wb") as f:
            f.write(data)
        subprocess.run(["bash", os.path.join(root, "tools/build-msi.sh"), "--build", build, "--exe", exe,
                        "--version", to, "--output", output], check=True)


if __name__ == "__main__":
    main()
