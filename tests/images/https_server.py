#!/usr/bin/env python3
"""Local HTTPS server that stands in for the download host in tests and benchmarks.

  https_server.py --certs DIR --files DIR [--name download.quorvia.example] [--stall-downloads]

Listens on 127.0.0.1 only, on a port the system picks, and prints "PORT <n>" once it accepts
connections. It also runs an HTTP proxy on another loopback port ("PROXY <n>", printed first)
that tunnels every CONNECT to this server whatever host it names, and appends each CONNECT
target to DIR/proxy.log. On first use it makes a throwaway certificate authority (DIR/ca.pem) and a server
certificate for --name, localhost and 127.0.0.1 with the openssl command; clients trust it only
when told to. Paths select how a file from --files is answered:

  /downloads/helper-images/<version>/<name>  the file, with its length, honouring Range (as
                           /slow/ with --stall-downloads: a download that stays under way); a
                           line "<kind> [<n>]" in --files/mode answers it as /<kind>/[<n>/]
                           does, read at every request
  /range/<name>            the file, honouring "Range: bytes=N-" with 206 and Content-Range
  /cut/<pct>/<name>        as /range/, but a request without Range gets pct % and a hang-up
  /cutchanged/<pct>/<name> as /cut/, with every byte of that first part changed
  /stallat/<n>/<name>      as /range/, but a request without Range stalls after n bytes
  /pace/<rate>/<name>      as /range/, sent at rate bytes per second
  /wrongrange/<name>       answers a Range with 206 and the whole file ("bytes 0-…")
  /sized/<name>            the file, with its length
  /chunked/<name>          the file, chunked, without a length
  /length/<delta>/<name>   the file, declaring its length plus delta (e.g. -1, 1)
  /truncated/<name>        declares the full length, sends half, then closes
  /overlong/<name>         chunked, the file followed by one more byte
  /changed/<name>          the file with its middle byte changed, with its length
  /slow/<name>             declares the full length, sends 64 KiB, then stalls
  /stall                   reads the request and never answers
  /status/<code>           an empty answer with that status
  /redirect?to=URL[&code=N]  a redirect (302 by default) to URL; without "to", no Location

Every answer to a file path appends "<path> <Range or -> <status> <bytes sent>" to
--files/requests.log.
"""

import argparse
import http.server
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PIECE = 1 << 20


def make_certs(folder, name):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    if os.path.exists(pem):
        return pem, key
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Quorvia test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, "server.csr")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name},DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem + ".tmp", "-days", "2", "-extfile", ext)
    os.replace(pem + ".tmp", pem)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = "."
    stall_downloads = False

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(self.files, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        return path

    def head(self, code, length=None, chunked=False, extra=()):
        self.send_response(code)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def send_file(self, path, limit=None):
        with open(path, "rb") as f:
            left = os.path.getsize(path) if limit is None else limit
            while left > 0:
                piece = f.read(min(PIECE, left))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)

    def send_chunked(self, path, extra=b""):
        with open(path, "rb") as f:
            while True:
                piece = f.read(PIECE)
                if not piece:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if extra:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(extra), extra))
        self.wfile.write(b"0\r\n\r\n")

    def hang_up(self):
        self.close_connection = True
        self.wfile.flush()
        self.connection.close()

    def log_request_sent(self, code, sent):
        with open(os.path.join(self.files, "requests.log"), "a") as f:
            f.write(f"{self.path} {self.headers.get('Range') or '-'} {code} {sent}\n")

    def asked_start(self):
        asked = self.headers.get("Range")
        if not asked or not asked.startswith("bytes=") or not asked.endswith("-"):
            return None
        try:
            return int(asked[len("bytes="):-1])
        except ValueError:
            return None

    def send_ranged(self, path, kind, arg):
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)
        start = self.asked_start()
        first, end, code = 0, size, 200
        if start is not None and kind == "wrongrange":
            code = 206
            self.head(206, size, extra=[("Content-Range", f"bytes 0-{size - 1}/{size}")])
        elif start is not None and 0 <= start < size:
            first, code = start, 206
            self.head(206, size - start,
                      extra=[("Content-Range", f"bytes {start}-{size - 1}/{size}")])
        else:
            self.head(200, size)
        if start is None and kind in ("cut", "cutchanged"):
            end = size * arg // 100
        if start is None and kind == "stallat":
            end = min(size - 1, arg)
        body = data[first:end]
        if kind == "cutchanged" and start is None:
            body = bytes(b ^ 0x5A for b in body)
        sent = 0
        began = time.monotonic()
        try:
            while sent < len(body):
                piece = body[sent:sent + (PIECE if kind != "pace" else max(1, arg // 20))]
                self.wfile.write(piece)
                sent += len(piece)
                if kind == "pace":
                    ahead = began + sent / arg - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
            self.wfile.flush()
        except OSError:
            pass
        self.log_request_sent(code, sent)
        if end < size:
            if kind == "stallat":
                time.sleep(30)
            self.hang_up()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        kind, name = parts[0], parts[-1]
        arg = None
        if kind == "downloads" and self.stall_downloads:
            kind = "slow"
        elif kind == "downloads":
            kind = "range"
            try:
                with open(os.path.join(self.files, "mode")) as f:
                    mode = f.read().split()
            except OSError:
                mode = []
            if mode:
                kind = mode[0]
                arg = int(mode[1]) if len(mode) > 1 else None
        elif kind in ("cut", "cutchanged", "stallat", "pace") and len(parts) > 2:
            arg = int(parts[1])
        if kind in ("range", "cut", "cutchanged", "stallat", "pace", "wrongrange"):
            path = self.read_file(name)
            if path is None:
                return self.head(404, 0)
            return self.send_ranged(path, kind, arg)
        if kind in ("sized", "chunked", "truncated", "overlong",
                                           "changed", "slow", "length"):
            path = self.read_file(name)
            if path is None:
                return self.head(404, 0)
            size = os.path.getsize(path)
            if kind == "sized":
                self.head(200, size)
                self.send_file(path)
                self.log_request_sent(200, size)
            elif kind == "chunked":
                self.head(200, chunked=True)
                self.send_chunked(path)
            elif kind == "overlong":
                self.head(200, chunked=True)
                self.send_chunked(path, extra=b"x")
            elif kind == "length":
                self.head(200, size + int(parts[1]))
                self.send_file(path, min(size, size + int(parts[1])))
            elif kind == "truncated":
                self.head(200, size)
                self.send_file(path, size // 2)
                self.hang_up()
            elif kind == "changed":
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                data[len(data) // 2] ^= 0x01
                self.head(200, size)
                self.wfile.write(bytes(data))
            elif kind == "slow":
                self.head(200, size)
                # Never the whole file, however small: the download must stay under way.
                self.send_file(path, max(1, min(size - 1, 65536)))
                self.wfile.flush()
                time.sleep(30)
                self.hang_up()
            return None
        if kind == "stall":
            time.sleep(30)
            return self.hang_up()
        if kind == "status":
            return self.head(int(parts[1]), 0)
        if kind == "redirect":
            query = urllib.parse.parse_qs(url.query)
            code = int(query.get("code", ["302"])[0])
            extra = [("Location", query["to"][0])] if "to" in query else []
            return self.head(code, 0, extra=extra)
        return self.head(404, 0)


class Proxy(socketserver.StreamRequestHandler):
    target_port = 0
    log = None

    def handle(self):
        request = self.rfile.readline().decode("latin-1").split()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        if len(request) < 2 or request[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        with open(self.log, "a") as f:
            f.write(request[1] + "\n")
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--name", default="download.quorvia.example")
    parser.add_argument("--stall-downloads", action="store_true")
    args = parser.parse_args()
    pem, key = make_certs(args.certs, args.name)
    Handler.files = args.files
    Handler.stall_downloads = args.stall_downloads
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Proxy.target_port = server.server_address[1]
    Proxy.log = os.path.join(args.certs, "proxy.log")
    proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Proxy)
    proxy.daemon_threads = True
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    print(f"PROXY {proxy.server_address[1]}", flush=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    # Ends with the test that started it: when its standard input closes.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
