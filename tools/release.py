#!/usr/bin/env python3
"""Release files of the helper, made byte for byte the same on every run.

  release.py image    --arch amd64 --payload-dir payload --output helper-linux-amd64.tar.gz
                      [--runtime /usr/bin/node]
  release.py payload  --payload-dir payload --image amd64=PATH... --output helper-payload.tar.gz
  release.py manifest --payload PATH --image amd64=PATH... --output image-manifest.json

The image is an archive in the form Docker's image load reads (manifest.json, config, one layer
with the helper's service files); its image ID is "sha256:" + the SHA-256 of the config. The
payload is the helper package as gzip'd USTAR with image-manifest.json as its last entry. The
manifest lists the images with the payload's digest. Only the standard library is used.

With --runtime the image also runs: a first layer holds the named programs of this machine
(Node.js) with every library they link, as ldd finds them, at the same paths. Normal builds leave
it out: the service files alone keep the archive small and the build fast, and nothing there
starts the container.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile

SCHEMA = 1
ARCHITECTURES = ("amd64", "arm64")
# The service's files inside the image; the Dockerfile describes the same layout.
IMAGE_APP_DIR = "app"


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def gzip_bytes(data):
    """gzip without a file name and with time 0, so equal input gives equal output."""
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
        gz.write(data)
    return out.getvalue()


def tar_bytes(entries):
    """USTAR archive of (name, data, mode) regular files, or (name, None, mode) folders; owner
    and group 0 without names, time 0."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            info.mode = mode
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.type = tarfile.REGTYPE
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def payload_files(payload_dir):
    """(relative name, bytes) of every file of the helper package, sorted by name."""
    files = []
    for dirpath, dirnames, filenames in os.walk(payload_dir):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "node_modules")
        for name in filenames:
            if name.startswith("."):
                continue
            full = os.path.join(dirpath, name)
            if os.path.islink(full) or not os.path.isfile(full):
                sys.exit(f"release.py: {full}: only regular files belong in the helper package")
            rel = os.path.relpath(full, payload_dir).replace(os.sep, "/")
            if rel == "image-manifest.json" or rel == "data" or rel.startswith("data/"):
                sys.exit(f"release.py: {rel}: name is reserved in the helper package")
            with open(full, "rb") as f:
                files.append((rel, f.read()))
    files.sort(key=lambda item: item[0])
    return files


def folders_of(names):
    """Every folder above the given archive names ("a/b/c" gives "a/" and "a/b/")."""
    return sorted({"/".join(n.split("/")[:i]) + "/" for n in names for i in range(1, n.count("/") + 1)})


def linked_libraries(program):
    """Absolute paths of the shared libraries and the loader a program links, as ldd lists them."""
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    paths = []
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].strip().split(" ")[0]
        else:
            target = line.split(" ")[0]
        if target.startswith("/"):
            paths.append(target)
    return paths


def host_files(programs, files=()):
    """(name, data, mode) entries of this machine's programs with the libraries they link and of
    further files, each at its own path (links followed), plus the folders above them."""
    wanted = {}
    for program in programs:
        wanted[program] = 0o755
        for lib in linked_libraries(program):
            wanted.setdefault(lib, 0o755)
    for path in files:
        wanted.setdefault(path, 0o644)
    entries = []
    for path, mode in sorted(wanted.items()):
        with open(os.path.realpath(path), "rb") as f:
            entries.append((path.lstrip("/"), f.read(), mode))
    return [(d, None, 0o755) for d in folders_of([n for n, _, _ in entries])] + entries


def image_archive(arch, layers, config, tags):
    """A Docker image archive (gzip'd) of the given layer archives and container config, and its
    image ID."""
    diff_ids = ["sha256:" + sha256_hex(layer) for layer in layers]
    epoch = "1970-01-01T00:00:00Z"
    history = config.pop("history")
    config_bytes = canonical_json({
        "architecture": arch,
        "os": "linux",
        "created": epoch,
        "config": config,
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
        "history": [{"created": epoch, "created_by": h} for h in history],
    })
    config_hex = sha256_hex(config_bytes)
    layer_paths = [d[len("sha256:"):] + "/layer.tar" for d in diff_ids]
    manifest = canonical_json([{
        "Config": config_hex + ".json",
        "RepoTags": tags,
        "Layers": layer_paths,
    }])
    archive = tar_bytes([("manifest.json", manifest, 0o644),
                         (config_hex + ".json", config_bytes, 0o644)] +
                        [(p, layer, 0o644) for p, layer in zip(layer_paths, layers)])
    return gzip_bytes(archive), "sha256:" + config_hex


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def helper_version(payload_dir):
    """The helper's version as its package.json states it (the one place it is written)."""
    with open(os.path.join(payload_dir, "package.json"), encoding="utf-8") as f:
        version = json.load(f).get("version")
    if not isinstance(version, str) or not version:
        sys.exit(f"release.py: {payload_dir}/package.json names no version")
    return version


def make_image(arch, payload_dir, runtime=()):
    version = helper_version(payload_dir)
    service = [(n, d) for n, d in payload_files(payload_dir) if n != "Dockerfile"]
    folders = sorted({IMAGE_APP_DIR + "/"} | set(
        folders_of([IMAGE_APP_DIR + "/" + n for n, _ in service])))
    layer = tar_bytes([(f, None, 0o755) for f in folders] +
                      [(IMAGE_APP_DIR + "/" + n, d, 0o644) for n, d in service])
    env = ["NODE_ENV=production", "QV_PORT=9487", "QV_MEDIA_ROOT=/media", "QV_DATA_ROOT=/data"]
    layers, history = [layer], ["helper service files " + version]
    if runtime:
        # Docker's default search path, which the container's environment then names itself.
        env.insert(0, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        layers.insert(0, tar_bytes(host_files(runtime) + [("tmp/", None, 0o1777)]))
        history.insert(0, "runtime from this machine: " + " ".join(runtime))
    return image_archive(arch, layers, {
        "Cmd": ["node", "src/server.js"],
        "Env": env,
        "ExposedPorts": {"9487/tcp": {}},
        "WorkingDir": "/" + IMAGE_APP_DIR,
        "Labels": {"org.opencontainers.image.version": version},
        "history": history,
    }, ["quorvia-helper:" + version])


def image_id_of(path):
    """The image ID of a Docker image archive: "sha256:" + SHA-256 of the config it names."""
    with tarfile.open(path, mode="r:gz") as tar:
        manifest = json.load(tar.extractfile("manifest.json"))
        if len(manifest) != 1:
            sys.exit(f"release.py: {path}: expected exactly one image")
        config = tar.extractfile(manifest[0]["Config"]).read()
    return "sha256:" + sha256_hex(config)


def image_records(image_args):
    records, seen = [], set()
    for arg in image_args or []:
        arch, sep, path = arg.partition("=")
        if not sep or arch not in ARCHITECTURES or arch in seen:
            sys.exit(f"release.py: --image {arg}: expected one ARCH=PATH per architecture "
                     f"({', '.join(ARCHITECTURES)})")
        seen.add(arch)
        name = os.path.basename(path)
        if not name.endswith(".tar.gz"):
            sys.exit(f"release.py: {path}: image file names end with .tar.gz")
        records.append({
            "architecture": arch,
            "bytes": os.path.getsize(path),
            "file": name,
            "imageID": image_id_of(path),
            "sha256": file_sha256(path),
        })
    return records


def manifest_text(value):
    return (json.dumps(value, indent=2, ensure_ascii=False) + "\n").encode()


def write_file(path, data):
    """Replaces the file at once, so a failed run never leaves half a file for the build."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("image")
    p.add_argument("--arch", required=True, choices=ARCHITECTURES)
    p.add_argument("--payload-dir", required=True)
    p.add_argument("--runtime", action="append", default=[])
    p.add_argument("--output", required=True)
    p = sub.add_parser("payload")
    p.add_argument("--payload-dir", required=True)
    p.add_argument("--image", action="append")
    p.add_argument("--output", required=True)
    p = sub.add_parser("manifest")
    p.add_argument("--payload", required=True)
    p.add_argument("--image", action="append")
    p.add_argument("--output", required=True)
    args = parser.parse_args()

    if args.command == "image":
        data, _ = make_image(args.arch, args.payload_dir, args.runtime)
        write_file(args.output, data)
    elif args.command == "payload":
        listing = {"schema": SCHEMA, "images": image_records(args.image)}
        entries = [(n, d, 0o644) for n, d in payload_files(args.payload_dir)]
        entries.append(("image-manifest.json", manifest_text(listing), 0o644))
        write_file(args.output, gzip_bytes(tar_bytes(entries)))
    else:
        manifest = {
            "schema": SCHEMA,
            "images": image_records(args.image),
            "helperPayloadSHA256": file_sha256(args.payload),
        }
        write_file(args.output, manifest_text(manifest))


if __name__ == "__main__":
    main()
