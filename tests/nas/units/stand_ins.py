#!/usr/bin/env python3
"""Stand-ins inside the simulated units' namespaces:
  banner PORT        answers every connection with an SSH banner
  silent PORT        accepts connections and never says anything
  heartbeat PORT     the UGREEN heartbeat answer over HTTP
  bad ADDRESS        an mDNS responder that answers every query with malformed, oversized and
                     flooding replies, and records outside the home network; it prints one line
                     per query it gets ("query from ADDRESS"), so tests can count the searches
"""
import random
import socket
import struct
import sys
import threading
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
    else:
        sys.exit("unknown stand-in " + what)


if __name__ == "__main__":
    main()
