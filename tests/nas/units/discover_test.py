#!/usr/bin/env python3
"""The network search of the assistant against simulated units (see simunits). Runs INSIDE a
desk namespace: it refuses to run anywhere else, so that no query can reach a real network.
  discover_test.py ASSISTANT desk|empty [WORK]
WORK: the bed's work folder, whose log of the broken responder counts the queries of each search.
"""
import concurrent.futures
import hashlib
import hmac
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PREFIX = "qvfind-"


def refuse_outside_own_namespace():
    own = os.readlink("/proc/self/ns/net")
    try:
        machine = os.readlink("/proc/1/ns/net")
    except OSError:
        machine = None  # not readable here; the namespace name below decides
    if own == machine:
        sys.exit("refused: this test runs only inside its own desk namespace, not the machine's")
    names = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True,
                           text=True).stdout.split()
    if not names or not all(n.startswith(PREFIX) for n in names):
        sys.exit("refused: not inside a namespace of the simulated units")
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    for line in links.splitlines():
        name = line.split(":")[1].strip().split("@")[0]
        if name not in ("lo", "lan0", "lan1", "docker0", "cport"):
            sys.exit("refused: unexpected link %s in the desk namespace" % name)


class Assistant:
    def __init__(self, program):
        self.work = tempfile.mkdtemp(prefix="qvfind-")
        os.chmod(self.work, 0o700)
        opener = os.path.join(self.work, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\numask 077\nprintf '%%s\\n' \"$1\" >%s/url.tmp && mv %s/url.tmp %s/url\n"
                    % (self.work, self.work, self.work))
        os.chmod(opener, 0o700)
        env = {"PATH": self.work + ":/usr/bin:/bin", "HOME": self.work}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL)
        url_file = os.path.join(self.work, "url")
        for _ in range(300):
            if os.path.exists(url_file):
                break
            if self.proc.poll() is not None:
                sys.exit("the assistant ended at start")
            time.sleep(0.1)
        url = open(url_file).read().strip()
        # The opener gets the launch page; the page's own address with the token stands inside it.
        if url.startswith("file://"):
            found = re.search(r"http://127\.0\.0\.1:\d+/#[0-9a-f]{64}", open(url[len("file://"):]).read())
            url = found.group(0) if found else url
        m = re.match(r"^http://(127\.0\.0\.1:\d+)/#([0-9a-f]{64})$", url)
        if not m:
            self.proc.kill()
            sys.exit("unexpected page address form")
        self.origin = "http://" + m.group(1)
        # What the page sends as its bearer value: derived from the token, never the token itself.
        self.bearer = hmac.new(m.group(2).encode(), b"quorvia-bearer", hashlib.sha256).hexdigest()

    def get(self, route, timeout=30):
        req = urllib.request.Request(self.origin + "/api/" + route,
                                     headers={"Authorization": "Bearer " + self.bearer})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def close(self):
        try:
            req = urllib.request.Request(self.origin + "/api/quit", data=b"{}", method="POST",
                                         headers={"Authorization": "Bearer " + self.bearer,
                                                  "Origin": self.origin,
                                                  "Content-Type": "application/json"})
            urllib.request.urlopen(req, timeout=10).read()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        status = self.proc.returncode
        shutil.rmtree(self.work, ignore_errors=True)
        return status


def assistant_version():
    """The assistant's version as the repository's package.json states it."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "..", "package.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def queries_seen(work):
    """The number of mDNS queries the broken responder has got so far (its log under WORK)."""
    with open(os.path.join(work, "log", "bad.log"), encoding="utf-8") as f:
        return sum(1 for line in f if line.startswith("query from "))


def summary(u):
    return (u["name"], u["platform"], u["model"], u["addresses"][0] if u["addresses"] else "",
            u["ssh"])


# name, make, model, first address (None: an IPv6 link-local one), SSH
DESK_EXPECTED = [
    ("Ablage", "", "", "10.78.1.15", False),
    ("Buero-NAS", "qnap", "TS-464C", "10.78.1.12", False),
    ("DiskStation", "synology", "DS920+", "10.78.1.11", True),
    ("DiskStation", "synology", "DS920+", "10.78.2.11", True),
    ("Nur-IPv6", "synology", "DS224+", None, True),
    ("UGREEN-Wohnzimmer", "ugreen", "DXP4800", "10.78.1.13", None),
]
CASES = [
    ("Synology found with make and model, SSH on (banner)", lambda us: ("DiskStation", "synology", "DS920+", "10.78.1.11", True) in us),
    ("QNAP found with displayModel, SSH off (refused)", lambda us: ("Buero-NAS", "qnap", "TS-464C", "10.78.1.12", False) in us),
    ("UGREEN found through the heartbeat, model from _device-info, SSH silent (null)", lambda us: ("UGREEN-Wohnzimmer", "ugreen", "DXP4800", "10.78.1.13", None) in us),
    ("plain SMB box listed without make", lambda us: ("Ablage", "", "", "10.78.1.15", False) in us),
    ("printer left out", lambda us: all(u[0] != "Drucker Flur" for u in us)),
    ("two units of the same name both listed", lambda us: [u[3] for u in us if u[0] == "DiskStation"] == ["10.78.1.11", "10.78.2.11"]),
    ("IPv6-only unit with its link-local address", lambda us: any(u[0] == "Nur-IPv6" and u[3].startswith("fe80:") for u in us)),
    ("unit behind the container bridge ignored", lambda us: all(u[0] != "Versteckt" for u in us)),
    ("malformed and oversized replies ignored", lambda us: all(not u[0].startswith("Riesig") for u in us)),
    # The flooding sender keeps its first share (16 instances and host names), nothing beyond.
    ("a flooding sender listed only up to its share", lambda us: len([u for u in us if u[0].startswith(("Flut", "Oeff"))]) <= 16),
    ("no address outside the home network offered", lambda us: all(u[3] != "203.0.113.7" for u in us)),
]
FLOODING = ("Flut", "Oeff")


def check_desk(units):
    got = [summary(u) for u in units]
    failures = []
    for text, test in CASES:
        ok = test(got)
        print("%-80s %s" % (text, "ok" if ok else "FAILED"))
        if not ok:
            failures.append(text)
    shaped = [(n, p, m, None if a.startswith("fe80:") else a, s) for n, p, m, a, s in got
              if not n.startswith(FLOODING)]
    if shaped != DESK_EXPECTED:
        failures.append("the whole list: %r" % got)
    for u in units:
        if not all(re.match(r"^(10\.|fe80:)", a) for a in u["addresses"]):
            failures.append("address outside the simulated networks: %r" % u)
        if u["addresses"] and ":" in u["addresses"][0] and any("." in a for a in u["addresses"]):
            failures.append("IPv4 not first: %r" % u)
    return failures


def main():
    refuse_outside_own_namespace()
    program, where = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else None
    a = Assistant(program)
    failures = []
    try:
        if where == "empty":
            units = a.get("discover")["units"]
            print("%-80s %s" % ("nothing found: empty list", "ok" if units == [] else "FAILED"))
            if units != []:
                failures.append("units where none are: %r" % units)
        else:
            times = []
            for _ in range(5):
                before = queries_seen(work) if work else 0
                start = time.monotonic()
                units = a.get("discover")["units"]
                times.append(time.monotonic() - start)
                one_search = (queries_seen(work) if work else 0) - before
                failures += check_desk(units)
            print("time until the list is complete: median %.2f s of %s" %
                  (statistics.median(times), ", ".join("%.2f" % t for t in times)))
            # Two requests at once share one search: the units see the queries of one search, and
            # both requests get its list.
            before = queries_seen(work) if work else 0
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                start = time.monotonic()
                both = list(pool.map(lambda _: a.get("discover")["units"], range(2)))
                took = time.monotonic() - start
            both_requests = (queries_seen(work) if work else 0) - before
            joined = both[0] == both[1]
            print("%-80s %s (%.2f s)" % ("two requests at once get one search's list", "ok" if joined else "FAILED", took))
            if not joined:
                failures.append("concurrent requests differ")
            if work:
                one = one_search > 0 and both_requests == one_search
                print("%-80s %s (%d queries, one search %d)" % ("two requests at once make one search",
                      "ok" if one else "FAILED", both_requests, one_search))
                if not one:
                    failures.append("two requests at once sent %d queries, one search sends %d"
                                    % (both_requests, one_search))
            meta = a.get("meta")
            alive = meta.get("version") == assistant_version()
            print("%-80s %s" % ("assistant unharmed (answers /api/meta)", "ok" if alive else "FAILED"))
            if not alive:
                failures.append("assistant harmed")
    finally:
        status = a.close()
    finish(status, failures)


def finish(status, failures):
    """Ends the test: failed when the assistant did not end cleanly or any check failed."""
    if status != 0:
        failures.append("assistant exit status %s" % status)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
