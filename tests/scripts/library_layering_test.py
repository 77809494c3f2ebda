#!/usr/bin/env python3
"""The layering check on small source trees: which includes and links it
lets pass and which it names as faults."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "library_layering.py")

# base/ stands below top/; shared/ makes two libraries, one of which top links.
BASE_TREE = {
    "base/CMakeLists.txt": "drovik_library(base SOURCES base.cpp)\n",
    "base/base.h": "",
    "base/base.cpp": '#include "base/base.h"\n',
    "top/CMakeLists.txt": "drovik_library(top SOURCES top.cpp DEPS drovik_base drovik_one)\n",
    "top/top.h": "",
    "top/top.cpp": '#include "top/top.h"\n#include "base/base.h"\n',
    "top/only.h": "",
    "shared/CMakeLists.txt": ("drovik_library(one SOURCES one.cpp)\n"
                              "drovik_library(two SOURCES two.cpp)\n"),
    "shared/one.cpp": "",
    "shared/two.cpp": "",
    "shared/common.h": "",
}


def run_check(changes):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE_TREE)
        tree.update(changes)
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True,
                              check=False)
        return done.returncode, done.stdout.strip()


class LibraryLayering(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("layers as built", {}, 0, "library layering: ok"),
            ("a lower source includes a header with a source above", {
                "base/base.cpp": '#include "top/top.h"\n',
            }, 1, "drovik_base: base/base.cpp includes top/top.h of drovik_top, which "
             "drovik_base does not link"),
            ("a lower header includes a header of no source above", {
                "base/base.h": '#include "top/only.h"\n',
            }, 1, "drovik_base: base/base.h includes top/only.h of drovik_top, which "
             "drovik_base does not link"),
            ("a header of no source includes what its own library cannot", {
                "base/CMakeLists.txt": "drovik_library(base SOURCES base.cpp)\n",
                "base/helper.h": '#include "top/top.h"\n',
                "top/top.cpp": '#include "base/helper.h"\n',
            }, 1, "drovik_base: base/helper.h includes top/top.h of drovik_top, which "
             "drovik_base does not link"),
            ("a header of a folder of two libraries, from a library linking one", {
                "top/top.cpp": '#include "shared/common.h"\n',
            }, 0, "library layering: ok"),
            ("a header of a folder of two libraries, from a library linking neither", {
                "base/base.cpp": '#include "shared/common.h"\n',
            }, 1, "drovik_base: base/base.cpp includes shared/common.h of drovik_one or "
             "drovik_two, none of which drovik_base links"),
            ("libraries linking each other", {
                "base/CMakeLists.txt": "drovik_library(base SOURCES base.cpp DEPS drovik_top)\n",
            }, 1, "drovik_base links itself through drovik_top"),
        ]
        for name, changes, code, first_line in cases:
            with self.subTest(name):
                got_code, out = run_check(changes)
                self.assertEqual(code, got_code, out)
                self.assertEqual(first_line, out.splitlines()[0], out)


if __name__ == "__main__":
    unittest.main()
