#!/usr/bin/env python3
"""The network search of the assistant against a hostile device on the home network: the bed's
rogue (see simunits and stand_ins.py) acts out one case during one search, and the list that
/api/discover answers must still show the NAS (the unit "syn", DiskStation at 10.78.1.11) as
it announced itself. Runs INSIDE the desk namespace, as discover_test.py does.
  hostile_test.py ASSISTANT WORK CASE
CASE: address-first, same-instance, forged-flood, crowd, off-link-flood, on-link-flood or
known-make.
"""
import json
import os
import sys
import time

from discover_test import Assistant, finish, refuse_outside_own_namespace

NAS = "10.78.1.11"
ROGUE = "10.78.1.66"
TWIN = "10.78.2.11"
CROWD = {"10.78.1.%d" % (101 + d) for d in range(20)}
MAX_UNITS = 32
MAX_PER_SENDER = 16
# A host key on record for the NAS's address, as a sign-in before left it (known-make only).
NAS_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z"


def the_nas(units):
    """The entries of the NAS's name whose first address is the NAS's."""
    return [u for u in units if u["name"] == "DiskStation" and u["addresses"][:1] == [NAS]]


def nas_as_announced(units):
    """What must hold of the NAS's entry whatever the rogue does: one entry, with the make and
    model of its own TXT record, its own SRV target, only addresses it announced itself, and the
    SSH probe sent to it."""
    nas = the_nas(units)
    if len(nas) != 1:
        return ["the NAS has %d entries, not 1" % len(nas)]
    u = nas[0]
    failures = []
    want = {"name": "DiskStation", "platform": "synology", "model": "DS920+",
            "host": "diskstation.local", "ssh": True}
    for key, value in want.items():
        if u.get(key) != value:
            failures.append("the NAS's %s is %r, not %r" % (key, u.get(key), value))
    foreign = [a for a in u["addresses"] if a != NAS and not a.startswith("fe80:")]
    if foreign:
        failures.append("the NAS's entry has addresses it never announced: %r" % foreign)
    return failures


def address_first(units, found):
    failures = nas_as_announced(units)
    if any(ROGUE in u["addresses"] for u in units):
        failures.append("the rogue's address is offered for a unit")
    return failures


def same_instance(units, found):
    failures = nas_as_announced(units)
    rogue = [u for u in units if u["addresses"] == [ROGUE]]
    if len(rogue) != 1 or rogue[0]["name"] != "DiskStation" or rogue[0].get("host") != "evil.local":
        failures.append("the rogue's announcement of the same name is not an entry of its own "
                        "(evil.local at %s): %r" % (ROGUE, rogue))
    return failures


def forged_flood(units, found):
    failures = nas_as_announced(units)
    forged = [u for u in units if u["name"].startswith("Forged-")]
    if not 0 < len(forged) < MAX_PER_SENDER:
        failures.append("%d forged units listed; the forged packet's names are listed up to the "
                        "NAS's share only, less what the NAS said itself" % len(forged))
    return failures


def crowd(units, found):
    failures = nas_as_announced(units)
    if len(units) > MAX_UNITS:
        failures.append("%d units listed, more than %d" % (len(units), MAX_UNITS))
    if not any(u["addresses"][:1] and u["addresses"][0] in CROWD for u in units):
        failures.append("no unit of the crowd listed: the crowd did not reach the search")
    # Every Synology of the bed answers on SSH; all of them go into the list before the crowd.
    for name, first in (("DiskStation", TWIN), ("Nur-IPv6", "fe80:")):
        if not any(u["name"] == name and u["addresses"] and u["addresses"][0].startswith(first)
                   for u in units):
            failures.append("%s (%s) buried by the crowd" % (name, first))
    return failures


def reverse_path_filtered():
    """True when the desk's kernel drops packets whose source it has no route back to: the
    off-link flood would then never reach the search, and its check would prove nothing."""
    modes = []
    for conf in ("all", "lan0"):
        with open("/proc/sys/net/ipv4/conf/%s/rp_filter" % conf, encoding="ascii") as f:
            modes.append(int(f.read()))
    return max(modes) != 0


def off_link_flood(units, found):
    failures = nas_as_announced(units)
    if reverse_path_filtered():
        failures.append("the desk filters by reverse path: the flood cannot reach the search")
    flood = [u for u in units if u["name"].startswith("Fremd-")]
    if flood:
        failures.append("%d units from senders off the link listed" % len(flood))
    return failures


def listed_and_counted(units, found):
    """More units than the list holds: the answer says how many were found."""
    if len(units) > MAX_UNITS:
        return ["%d units listed, more than %d" % (len(units), MAX_UNITS)]
    if not isinstance(found, int) or found <= len(units):
        return ["the answer does not say that more units were found (found: %r)" % (found,)]
    return []


def on_link_flood(units, found):
    failures = nas_as_announced(units) + listed_and_counted(units, found)
    if not any(u["name"].startswith("Fremd-") and u["addresses"][:1] != [] and
               u["addresses"][0].startswith("10.78.1.") for u in units):
        failures.append("no unit of the flood listed: the flood did not reach the search")
    return failures


def known_make(units, found):
    failures = nas_as_announced(units) + listed_and_counted(units, found)
    nas = the_nas(units)
    if nas and nas[0].get("known") is not True:
        failures.append("the NAS is not marked as known")
    if not any(u["name"].startswith("Aaa-") and u["ssh"] is True for u in units):
        failures.append("no forged unit with SSH listed: the forgery did not reach the search")
    return failures


def write_known_host(home, address):
    folder = os.path.join(home, ".config", "Quorvia Helper")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "known_hosts"), "w", encoding="utf-8") as f:
        f.write("%s %s\n" % (address, NAS_KEY))


CASES = {
    "address-first": ("an address record for the NAS's host name from another device first",
                      address_first),
    "same-instance": ("the NAS's instance again from another device, with its own SRV target",
                      same_instance),
    "forged-flood": ("one packet forged with the NAS's own source address listing 16 names",
                     forged_flood),
    "crowd": ("140 made-up units from 20 devices, all sorted before the NAS", crowd),
    "off-link-flood": ("64 forged senders off the link with 16 names each, before the NAS",
                       off_link_flood),
    "on-link-flood": ("64 forged senders on the link with 16 names each, before the NAS",
                      on_link_flood),
    "known-make": ("40 senders of a known make with SSH, sorted before the NAS signed in to "
                   "before", known_make),
}


def rogue_sent(work, case):
    """The replies the rogue has sent for the case so far (its log under WORK)."""
    with open(os.path.join(work, "log", "rogue.log"), encoding="utf-8") as f:
        return sum(1 for line in f if line.startswith(case + " sent "))


def set_case(case_file, case):
    """Names the rogue's case, whole at once, and waits until the rogue has read it (it reads
    the file every 20 ms)."""
    with open(case_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(case + "\n")
    os.replace(case_file + ".tmp", case_file)
    time.sleep(0.2)


def short(u):
    return "%s %s %s %s host=%s ssh=%s" % (u["name"], u["platform"] or "-", u["model"] or "-",
                                           u["addresses"], u.get("host"), u["ssh"])


def main():
    refuse_outside_own_namespace()
    program, work, case = sys.argv[1], sys.argv[2], sys.argv[3]
    text, check = CASES[case]
    case_file = os.path.join(work, "rogue-case")
    a = Assistant(program)
    failures = []
    try:
        if case == "known-make":
            write_known_host(a.work, NAS)
        before = rogue_sent(work, case)
        set_case(case_file, case)
        answer = a.get("discover")
        units = answer["units"]
        # The rogue's late replies are written to its log a moment after they are sent.
        time.sleep(0.5)
        sent = rogue_sent(work, case) - before
        print("the search list (%d units):" % len(units))
        for u in units:
            print("  " + short(u))
        print("as /api/discover answers it:", json.dumps(answer, ensure_ascii=False))
        if sent == 0:
            failures.append("the rogue sent nothing during the search")
        failures += check(units, answer.get("found"))
        print("%-80s %s (%d replies from the rogue)" % (text, "FAILED" if failures else "ok", sent))
    finally:
        set_case(case_file, "none")
        status = a.close()
    finish(status, failures)


if __name__ == "__main__":
    main()
