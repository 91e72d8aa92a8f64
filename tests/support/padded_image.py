#!/usr/bin/env python3
"""Writes a copy of a helper image archive with one more layer of random bytes, so that a valid
image is large enough to be cut in the middle of its transfer.

    padded_image.py IN OUT BYTES    prints "<sha256 of OUT> <size of OUT> <image ID>"
"""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile


def add(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 0
    tar.addfile(info, io.BytesIO(data))


def main():
    source, target, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tarfile.open(source, "r:gz") as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    manifest = json.loads(files["manifest.json"])
    config = json.loads(files[manifest[0]["Config"]])

    layer = io.BytesIO()
    with tarfile.open(fileobj=layer, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        add(tar, "app/padding.bin", os.urandom(size))
    layer = layer.getvalue()
    digest = hashlib.sha256(layer).hexdigest()
    config["rootfs"]["diff_ids"].append("sha256:" + digest)
    config_data = json.dumps(config, separators=(",", ":")).encode()
    image_id = hashlib.sha256(config_data).hexdigest()

    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        manifest[0]["Config"] = image_id + ".json"
        manifest[0]["Layers"].append(digest + "/layer.tar")
        add(tar, "manifest.json", json.dumps(manifest, separators=(",", ":")).encode())
        add(tar, image_id + ".json", config_data)
        for name in manifest[0]["Layers"][:-1]:
            add(tar, name, files[name])
        add(tar, digest + "/layer.tar", layer)
    packed = gzip.compress(out.getvalue(), compresslevel=1, mtime=0)
    with open(target, "wb") as f:
        f.write(packed)
    print(hashlib.sha256(packed).hexdigest(), len(packed), "sha256:" + image_id)


if __name__ == "__main__":
    main()
