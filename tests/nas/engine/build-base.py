#!/usr/bin/env python3
"""The base image that the helper's Dockerfile starts from, for on-NAS builds in the simulated
NAS, made from this machine's own programs: a shell and Debian's package tool with the libraries
they link, set up for Debian's package mirror. The engine there has no internet, so a build from
it ends where the real one would: in the package tool's name resolution.

  build-base.py --output FILE    an archive for "docker load", tagged as the Dockerfile's FROM
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools"))
import release  # noqa: E402

PROGRAMS = ["/bin/sh", "/usr/bin/apt-get", "/usr/bin/dpkg", "/usr/lib/apt/methods/http"]
# The architecture tables that the package tool reads at start.
FILES = ["/usr/share/dpkg/cputable", "/usr/share/dpkg/ostable", "/usr/share/dpkg/tupletable"]
TEXTS = {
    "etc/apt/sources.list": b"deb http://deb.debian.org/debian bookworm main\n",
    "etc/passwd": b"root:x:0:0:root:/root:/bin/sh\n",
    "etc/group": b"root:x:0:\n",
    "var/lib/dpkg/status": b"",
}
FOLDERS = ["tmp/", "root/", "var/lib/apt/lists/partial/", "var/cache/apt/archives/partial/",
           "var/log/apt/", "etc/apt/apt.conf.d/", "etc/apt/preferences.d/",
           "etc/apt/sources.list.d/", "etc/apt/trusted.gpg.d/", "var/lib/dpkg/updates/"]


def base_tag(payload_dir):
    with open(os.path.join(payload_dir, "Dockerfile")) as f:
        match = re.search(r"^FROM\s+(\S+)", f.read(), re.MULTILINE)
    if not match:
        sys.exit("build-base.py: no FROM line in the Dockerfile")
    return match.group(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--payload-dir", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    entries = {n: (n, d, m) for n, d, m in release.host_files(PROGRAMS, FILES)}
    for name, text in TEXTS.items():
        entries[name] = (name, text, 0o644)
    for folder in release.folders_of(list(TEXTS)) + FOLDERS:
        entries.setdefault(folder, (folder, None, 0o755))
    entries["tmp/"] = ("tmp/", None, 0o1777)
    entries = [entries[n] for n in sorted(entries)]
    data, _ = release.image_archive("amd64", [release.tar_bytes(entries)], {
        "Cmd": ["/bin/sh"],
        "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],
        "history": ["shell and package tool from this machine"],
    }, [base_tag(args.payload_dir)])
    release.write_file(args.output, data)


if __name__ == "__main__":
    main()
