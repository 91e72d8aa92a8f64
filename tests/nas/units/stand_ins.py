#!/usr/bin/env python3
"""Stand-ins inside the simulated units' namespaces:
  banner PORT        answers every connection with an SSH banner
  silent PORT        accepts connections and never says anything
  heartbeat PORT     the UGREEN heartbeat answer over HTTP
  bad ADDRESS        an mDNS responder that answers every query with malformed, oversized and
                     flooding replies, and records outside the home network; it prints one line
                     per query it gets ("query from ADDRESS"), so tests can count the searches
  rogue CASE_FILE    a hostile device with many addresses: answers each query as the case named in
                     CASE_FILE asks (nothing while it says "none"), sending from whichever
                     address the case needs, the NAS's own included; it prints one line per reply
                     it sends ("CASE sent N from ADDRESS to ADDRESS:PORT")
"""
import os
import random
import socket
import struct
import sys
import threading
import time
import http.server


def serve_tcp(port, handle):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(64)
    held = []
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, held), daemon=True).start()


def banner(c, held):
    try:
        c.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
        c.recv(256)
    except OSError:
        pass
    c.close()


def silent(c, held):
    held.append(c)  # kept open, never written to


class Heartbeat(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/ugreen/v1/verify/heartbeat":
            self.send_error(404)
            return
        body = b'{"code":200,"msg":"success","data":null}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def name(dotted):
    out = b""
    for label in dotted.split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def rr(owner, rtype, rdata):
    return name(owner) + struct.pack("!HHIH", rtype, 0x8001, 120, len(rdata)) + rdata


def reply(qid, answers, additional=()):
    head = struct.pack("!HHHHHH", qid, 0x8400, 0, len(answers), 0, len(additional))
    return head + b"".join(answers) + b"".join(additional)


def bad():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5353))
    own = socket.inet_aton(sys.argv[2])
    mreq = struct.pack("4s4s", socket.inet_aton("224.0.0.251"), own)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    while True:
        data, peer = s.recvfrom(9000)
        if len(data) < 12 or peer[1] == 5353:
            continue
        print("query from %s" % peer[0], flush=True)
        qid = struct.unpack("!H", data[:2])[0]
        out = []
        # Malformed: counts that lie, a name that points at itself, a cut-off record.
        out.append(struct.pack("!HHHHHH", qid, 0x8400, 0, 40, 0, 0) + b"\x05_http")
        out.append(struct.pack("!HHHHHH", qid, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c\x00\x01\x80\x01")
        out.append(bytes([random.randrange(256) for _ in range(300)]))
        # A record outside the home network, for a unit that would look like a Synology.
        out.append(reply(qid, [
            rr("_http._tcp.local", 12, name("Oeffentlich._http._tcp.local")),
            rr("Oeffentlich._http._tcp.local", 33, struct.pack("!HHH", 0, 0, 5000) + name("oeff.local")),
            rr("Oeffentlich._http._tcp.local", 16, b"\x0fvendor=Synology"),
        ], [rr("oeff.local", 1, socket.inet_aton("203.0.113.7"))]))
        # Oversized: larger than any reply the assistant reads.
        big = [rr("Riesig._smb._tcp.local", 16, (b"\xffk=" + b"v" * 252) * 1)] * 40
        out.append(reply(qid, big))
        # Flooding: many instances, each a would-be file server of its own.
        for i in range(600):
            inst = "Flut-%d._smb._tcp.local" % i
            host = "flut%d.local" % i
            out.append(reply(qid, [
                rr("_smb._tcp.local", 12, name(inst)),
                rr(inst, 33, struct.pack("!HHH", 0, 0, 445) + name(host)),
            ], [rr(host, 1, own)]))
        for p in out:
            try:
                s.sendto(p, peer)
            except OSError:
                pass


# The rogue's own address, the NAS it attacks (the unit "syn") and its crowd of made-up devices.
ROGUE = "10.78.1.66"
NAS = "10.78.1.11"
NAS_HOST = "diskstation.local"
CROWD = ["10.78.1.%d" % (101 + d) for d in range(20)]
FORGED = 16
CROWD_UNITS = 7
# Time after the query before the answers that must come after the NAS's own (a responder
# answers a query within a few milliseconds).
AFTER_NAS = 0.3
# Floods that fill the unit book before the NAS answers: source addresses written by the rogue,
# none of them a device's, each with FLOOD_NAMES names. Off the link: private addresses of
# other networks; on the link: free addresses of the NAS's own subnet.
FLOOD_SENDERS = 64
FLOOD_NAMES = 16
OFF_LINK = ["10.79.%d.1" % s for s in range(FLOOD_SENDERS)]
ON_LINK = ["10.78.1.%d" % (130 + s) for s in range(FLOOD_SENDERS)]
# Units of a known make, each from an address of its own on the link, all pointing at the
# rogue's address (where SSH answers) and sorted before the NAS.
KNOWN_MAKE = 40


def ip_udp(src, dst, dport, payload):
    """An IPv4 packet with a UDP datagram from src:5353, its header written here so that the
    source address can be any address at all."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    length = 8 + len(payload)

    def checksum(data):
        if len(data) % 2:
            data += b"\0"
        total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return ~total & 0xFFFF

    udp = struct.pack("!HHHH", 5353, dport, length, 0) + payload
    sum_udp = checksum(s + d + struct.pack("!BBH", 0, socket.IPPROTO_UDP, length) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", sum_udp) + udp[8:]
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, random.randrange(1, 0xFFFF), 0, 64,
                       socket.IPPROTO_UDP, 0, s, d)
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + udp


def rogue_replies(case, qid):
    """(delay, source address, reply) for each packet the case sends after one query."""
    if case == "address-first":
        # Another device names the NAS's host at its own address, before the NAS answers.
        return [(0, ROGUE, reply(qid, [rr(NAS_HOST, 1, socket.inet_aton(ROGUE))]))]
    if case == "same-instance":
        # The NAS's own instance name again, from another device and with its own SRV target.
        inst = "DiskStation._http._tcp.local"
        return [(AFTER_NAS, ROGUE, reply(qid, [
            rr("_http._tcp.local", 12, name(inst)),
            rr(inst, 33, struct.pack("!HHH", 0, 0, 5000) + name("evil.local")),
            rr(inst, 16, b"\x0fvendor=Synology\x0cmodel=DS920+"),
        ], [rr("evil.local", 1, socket.inet_aton(ROGUE))]))]
    if case == "forged-flood":
        # One packet with the NAS's own source address listing more names than a NAS has (SRV
        # and address records only, so that it fits in one frame unfragmented).
        answers, extra = [], []
        for i in range(FORGED):
            inst, host = "Forged-%d._smb._tcp.local" % i, "f%d.local" % i
            answers.append(rr(inst, 33, struct.pack("!HHH", 0, 0, 445) + name(host)))
            extra.append(rr(host, 1, socket.inet_aton("10.78.1.%d" % (130 + i))))
        return [(AFTER_NAS, NAS, reply(qid, answers, extra))]
    if case in ("off-link-flood", "on-link-flood"):
        # PTR records only, as many as a sender may give, from many senders at once.
        out = []
        for s, src in enumerate(OFF_LINK if case == "off-link-flood" else ON_LINK):
            answers = [rr("_smb._tcp.local", 12, name("Fremd-%d-%d._smb._tcp.local" % (s, k)))
                       for k in range(FLOOD_NAMES)]
            out.append((0, src, reply(qid, answers)))
        return out
    if case == "known-make":
        out = []
        for s in range(KNOWN_MAKE):
            n = "Aaa-%02d" % s
            inst, host = n + "._http._tcp.local", n.lower() + ".local"
            out.append((0, ON_LINK[s], reply(qid, [
                rr("_http._tcp.local", 12, name(inst)),
                rr(inst, 33, struct.pack("!HHH", 0, 0, 5000) + name(host)),
                rr(inst, 16, b"\x0fvendor=Synology\x0cmodel=DS920+"),
            ], [rr(host, 1, socket.inet_aton(ROGUE))])))
        return out
    if case == "crowd":
        # Made-up file servers from many devices, all answering before the NAS, all with names
        # that sort before it.
        out = []
        for d, src in enumerate(CROWD):
            answers, extra = [], []
            for k in range(CROWD_UNITS):
                n = "Ablage-%d" % ((d + 1) * 10 + k)
                inst, host = n + "._smb._tcp.local", n.lower() + ".local"
                answers.append(rr("_smb._tcp.local", 12, name(inst)))
                answers.append(rr(inst, 33, struct.pack("!HHH", 0, 0, 445) + name(host)))
                extra.append(rr(host, 1, socket.inet_aton(src)))
            out.append((0, src, reply(qid, answers, extra)))
        return out
    return []


def watch_case(case_file, current):
    """Keeps current["case"] to what CASE_FILE says, read away from the answering path so that
    an answer meant to come first is not late for the file's sake."""
    while True:
        try:
            with open(case_file, encoding="utf-8") as f:
                current["case"] = f.read().strip() or "none"
        except OSError:
            current["case"] = "none"
        time.sleep(0.02)


def rogue():
    current = {"case": "none"}
    threading.Thread(target=watch_case, args=(sys.argv[2], current), daemon=True).start()
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("0.0.0.0", 5353))
    mreq = struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(ROGUE))
    listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    pending = []  # (when, source, destination, reply, case)
    while True:
        wait = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        listen.settimeout(wait)
        try:
            data, peer = listen.recvfrom(9000)
        except socket.timeout:
            data = None
        if data and len(data) >= 12 and peer[1] != 5353:
            case = current["case"]
            qid = struct.unpack("!H", data[:2])[0]
            now = time.monotonic()
            for delay, src, packet in rogue_replies(case, qid):
                pending.append((now + delay, src, peer, packet, case))
            pending.sort(key=lambda p: p[0])
        while pending and pending[0][0] <= time.monotonic():
            _, src, peer, packet, case = pending.pop(0)
            try:
                send.sendto(ip_udp(src, peer[0], peer[1], packet), (peer[0], 0))
                print("%s sent %d from %s to %s:%d" % (case, len(packet), src, peer[0], peer[1]),
                      flush=True)
            except OSError as e:
                print("%s not sent from %s: %s" % (case, src, e), flush=True)


def main():
    what = sys.argv[1]
    if what == "banner":
        serve_tcp(int(sys.argv[2]), banner)
    elif what == "silent":
        serve_tcp(int(sys.argv[2]), silent)
    elif what == "heartbeat":
        DualStackServer(("::", int(sys.argv[2])), Heartbeat).serve_forever()
    elif what == "bad":
        bad()
    elif what == "rogue":
        rogue()
    else:
        sys.exit("unknown stand-in " + what)


if __name__ == "__main__":
    main()
