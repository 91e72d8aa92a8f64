#!/usr/bin/env python3
"""Checks the release tooling: byte-for-byte repeatable output and the archive rules the
assistant and Docker rely on. Usage: release_test.py SOURCE_DIR [BUILD_DIR]"""

import gzip
import io
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = BUILD = None


def sha(data):
    return hashlib.sha256(data).hexdigest()


def build(folder):
    tool = os.path.join(SOURCE, "tools", "release.py")
    payload_dir = os.path.join(SOURCE, "payload")
    image = os.path.join(folder, "helper-images", "helper-linux-amd64.tar.gz")
    payload = os.path.join(folder, "release", "helper-payload.tar.gz")
    manifest = os.path.join(folder, "release", "image-manifest.json")
    run = lambda *a: subprocess.run([sys.executable, tool, *a], check=True)
    run("image", "--arch", "amd64", "--payload-dir", payload_dir, "--output", image)
    run("payload", "--payload-dir", payload_dir, "--image", "amd64=" + image, "--output", payload)
    run("manifest", "--payload", payload, "--image", "amd64=" + image, "--output", manifest)
    files = {}
    for name, path in (("image", image), ("payload", payload), ("manifest", manifest)):
        with open(path, "rb") as f:
            files[name] = f.read()
    return files


class ReleaseFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.first = build(os.path.join(cls.tmp.name, "a"))
        cls.second = build(os.path.join(cls.tmp.name, "b"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_repeatable_byte_for_byte(self):
        self.assertEqual(self.first, self.second)
        if BUILD:
            for name, rel in (("image", "helper-images/helper-linux-amd64.tar.gz"),
                              ("payload", "release/helper-payload.tar.gz"),
                              ("manifest", "release/image-manifest.json")):
                with open(os.path.join(BUILD, rel), "rb") as f:
                    self.assertEqual(f.read(), self.first[name], rel)

    def check_gzip_header(self, data):
        self.assertEqual(data[:3], b"\x1f\x8b\x08")
        self.assertEqual(data[3], 0, "no file name or other optional header fields")
        self.assertEqual(data[4:8], b"\0\0\0\0", "time 0")

    def test_payload_entries(self):
        data = self.first["payload"]
        self.check_gzip_header(data)
        raw = gzip.decompress(data)
        with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
            members = tar.getmembers()
            names = [m.name for m in members]
            for m in members:
                self.assertTrue(m.isreg(), m.name)
                self.assertEqual((m.uid, m.gid, m.uname, m.gname, m.mtime, m.mode),
                                 (0, 0, "", "", 0, 0o644), m.name)
                self.assertFalse(m.name.startswith("/") or ".." in m.name.split("/"))
                self.assertFalse(m.name == "data" or m.name.startswith("data/"))
            self.assertIn("Dockerfile", names)
            self.assertIn("package.json", names)
            self.assertEqual(names[-1], "image-manifest.json")
            with open(os.path.join(SOURCE, "payload", "package.json"), encoding="utf-8") as f:
                version = json.load(f)["version"]
            self.assertRegex(version, r"^\d+\.\d+\.\d+$")
            self.assertEqual(json.load(tar.extractfile("package.json"))["version"], version)
            listing = json.load(tar.extractfile("image-manifest.json"))
        self.assertEqual(raw[257:263], b"ustar\0")
        manifest = json.loads(self.first["manifest"])
        self.assertEqual(listing, {"schema": 1, "images": manifest["images"]})

    def test_manifest_format(self):
        text = self.first["manifest"].decode()
        manifest = json.loads(text)
        self.assertEqual(list(manifest), ["schema", "images", "helperPayloadSHA256"])
        self.assertEqual(list(manifest["images"][0]),
                         ["architecture", "bytes", "file", "imageID", "sha256"])
        self.assertEqual(text, json.dumps(manifest, indent=2) + "\n")
        self.assertEqual(manifest["helperPayloadSHA256"], sha(self.first["payload"]))
        rec = manifest["images"][0]
        self.assertEqual((rec["architecture"], rec["file"]), ("amd64", "helper-linux-amd64.tar.gz"))
        self.assertEqual(rec["bytes"], len(self.first["image"]))
        self.assertEqual(rec["sha256"], sha(self.first["image"]))

    def test_image_is_loadable_by_docker(self):
        data = self.first["image"]
        self.check_gzip_header(data)
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            (entry,) = json.load(tar.extractfile("manifest.json"))
            config_bytes = tar.extractfile(entry["Config"]).read()
            layers = [tar.extractfile(name).read() for name in entry["Layers"]]
        config = json.loads(config_bytes)
        manifest = json.loads(self.first["manifest"])
        self.assertEqual(manifest["images"][0]["imageID"], "sha256:" + sha(config_bytes))
        self.assertEqual((config["os"], config["architecture"]), ("linux", "amd64"))
        self.assertEqual(config["rootfs"]["diff_ids"], ["sha256:" + sha(l) for l in layers])
        with tarfile.open(fileobj=io.BytesIO(layers[0]), mode="r:") as layer:
            names = layer.getnames()
        self.assertIn("app/src/server.js", names)
        self.assertIn("app/package.json", names)
        self.assertNotIn("app/Dockerfile", names)


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    BUILD = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1], verbosity=1)
