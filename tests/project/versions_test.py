#!/usr/bin/env python3
"""The two versions each stand in one place and every copy agrees with it.

  versions_test.py SOURCE_DIR BUILD_DIR ASSISTANT_VERSION HELPER_VERSION

The assistant's version is project()'s in CMakeLists.txt; CMake writes it into the settings
header, the Debian package, its changelog and manual page, and the page shows what the settings
header says. The helper's version is its payload/package.json's; CMake and the release tooling
read it from there. Files that cannot read either (the npm manifests, the README) are compared
here, and no other file that ships or builds the product may write either version out.
"""

import json
import os
import re
import subprocess
import sys
import tarfile
import unittest

SOURCE, BUILD, ASSISTANT, HELPER = sys.argv[1:5]
del sys.argv[1:5]

# The only files of the product (everything but tests/) that may hold a version literally.
OWNERS = {
    "CMakeLists.txt": ASSISTANT,
    "package.json": ASSISTANT,
    "package-lock.json": ASSISTANT,
    "README.md": ASSISTANT,
    "payload/package.json": HELPER,
}


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


def tracked_files():
    out = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True,
                         capture_output=True).stdout
    return [n for n in out.decode().split("\0") if n]


class Versions(unittest.TestCase):
    def test_cmake_states_the_assistant_version(self):
        self.assertRegex(read(SOURCE, "CMakeLists.txt"),
                         r"\bproject\([^)]*\bVERSION " + re.escape(ASSISTANT) + r"\b")

    def test_npm_manifests_agree(self):
        self.assertEqual(json.loads(read(SOURCE, "package.json"))["version"], ASSISTANT)
        lock = json.loads(read(SOURCE, "package-lock.json"))
        self.assertEqual(lock["version"], ASSISTANT)
        self.assertEqual(lock["packages"][""]["version"], ASSISTANT)
        self.assertEqual(json.loads(read(SOURCE, "payload", "package.json"))["version"], HELPER)

    def test_readme_names_the_assistant_version(self):
        readme = read(SOURCE, "README.md")
        self.assertEqual(readme.splitlines()[0], "# Quorvia Helper setup assistant " + ASSISTANT)
        packages = re.findall(r"quorvia-helper-setup_([^_\s]+)_amd64\.deb", readme)
        self.assertTrue(packages)
        self.assertEqual(set(packages), {ASSISTANT})

    def test_build_carries_both_versions(self):
        settings = read(BUILD, "generated", "core", "settings.hpp")
        self.assertIn(f'version = "{ASSISTANT}";', settings)
        self.assertIn(f'helperVersion = "{HELPER}";', settings)
        self.assertTrue(read(BUILD, "packaging", "changelog.Debian").startswith(
            f"quorvia-helper-setup ({ASSISTANT}) "))
        self.assertIn(f'"quorvia-helper-setup {ASSISTANT}"',
                      read(BUILD, "packaging", "quorvia-helper-setup.1").splitlines()[0])
        self.assertIn(f"CPACK_PACKAGE_VERSION \"{ASSISTANT}\"", read(BUILD, "CPackConfig.cmake"))
        with tarfile.open(os.path.join(BUILD, "helper-images", "helper-linux-amd64.tar.gz")) as t:
            manifest = json.load(t.extractfile("manifest.json"))
        self.assertEqual(manifest[0]["RepoTags"], ["quorvia-helper:" + HELPER])

    def test_no_other_product_file_writes_a_version(self):
        pattern = re.compile(r"(?<![\d.])(" + re.escape(ASSISTANT) + "|" + re.escape(HELPER) +
                             r")(?![\d])")
        stray = []
        for name in tracked_files():
            if name.startswith("tests/") or name in OWNERS:
                continue
            try:
                text = read(SOURCE, name)
            except (UnicodeDecodeError, IsADirectoryError, FileNotFoundError):
                continue
            for number, line in enumerate(text.splitlines(), 1):
                if pattern.search(line):
                    stray.append(f"{name}:{number}: {line.strip()}")
        self.assertEqual(stray, [], "versions written outside their one place")


if __name__ == "__main__":
    unittest.main(verbosity=2)
