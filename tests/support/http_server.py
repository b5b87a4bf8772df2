#!/usr/bin/env python3
"""Loopback HTTP(S) server for the download tests.

Prints "PORT <n>" once it listens, then serves until it is terminated.
Usage: http_server.py [--host H] [--cert FILE --key FILE]
"""

import argparse
import base64
import gzip
import http.server
import socket
import socketserver
import ssl
import sys
import time
import urllib.parse

# 2 blanks and 666 three-byte characters: byte 1024 falls inside a character.
BIG_ERROR_BODY = ("  " + "汉" * 666).encode()
# Only white space within the first 1024 bytes, text after them.
BLANK_ERROR_BODY = b" \n\t" * 342 + b"hidden tail"
CONFIG_BODY = b'serverAddr = "remote.example.com"\nserverPort = 7000\n'
HTML_BODY = b"<!DOCTYPE html>\n<html><body><p>not a config</p></body></html>\n"
# What a hostile error page would do to a terminal: set the window title, ring,
# clear the screen, show a green success, and a raw C1 CSI, a C1 CSI as UTF-8
# and DEL.
ESCAPES_BODY = (b"\x1b]0;owned\x07\x1b[2J\x1b[32m\xe9\x83\xa8\xe7\xbd\xb2\xe6\x88\x90\xe5\x8a\x9f\x1b[0m"
                b"\x9b31m\xc2\x9b32m\x7f end")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)

    def redirect(self, location, code=302):
        self.reply(code, b"moving\n", [("Location", location)])

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        user_agent = self.headers.get("User-Agent", "")
        if path == "/ok":
            self.reply(200, CONFIG_BODY)
        elif path == "/html":
            self.reply(200, HTML_BODY, [("Content-Type", "text/html")])
        elif path == "/empty":
            self.reply(200)
        elif path == "/nocontent":
            self.reply(204)
        elif path == "/notfound":
            self.reply(404)
        elif path == "/big-error":
            self.reply(500, BIG_ERROR_BODY)
        elif path == "/blank-error":
            self.reply(400, BLANK_ERROR_BODY)
        elif path == "/gzip":
            if "gzip" not in self.headers.get("Accept-Encoding", ""):
                self.reply(406, b"gzip not offered")
                return
            self.reply(200, gzip.compress(b"compressed = true\n" * 200), [("Content-Encoding", "gzip")])
        elif path.startswith("/redirect/"):
            # Each hop adds the User-Agent it saw; the last one reports them all.
            left = int(path.rsplit("/", 1)[1])
            seen = query.get("seen", [""])[0] + user_agent + "\n"
            if left == 0:
                self.reply(200, seen.encode())
            else:
                self.redirect(f"/redirect/{left - 1}?" + urllib.parse.urlencode({"seen": seen}))
        elif path.startswith("/slow-redirect/"):
            # Each hop takes 300 ms: only a limit on the whole chain ends it early.
            left = int(path.rsplit("/", 1)[1])
            time.sleep(0.3)
            if left == 0:
                self.reply(200, CONFIG_BODY)
            else:
                self.redirect(f"/slow-redirect/{left - 1}")
        elif path == "/to-notfound":
            self.redirect("/notfound", 301)
        elif path == "/choices":
            self.reply(300, HTML_BODY, [("Content-Type", "text/html")])
        elif path == "/to":
            self.redirect(query["url"][0])
        elif path == "/escapes":
            self.reply(500, ESCAPES_BODY)
        elif path == "/denied":
            # An error page that quotes the credentials it was sent.
            auth = self.headers.get("Authorization", "")
            user = base64.b64decode(auth[6:]).decode() if auth.startswith("Basic ") else ""
            host = self.headers.get("Host", "")
            self.reply(401, f"Authorization: {auth}\n{user}@{host} may not read {path}\n".encode())
        elif urllib.parse.unquote(path) == "/a config.toml":
            self.reply(200, CONFIG_BODY)
        elif path == "/wrong-secret":
            # An error page that repeats the secret it was sent, alone and percent-encoded.
            auth = self.headers.get("Authorization", "")
            user, _, password = (base64.b64decode(auth[6:]).decode() if auth.startswith("Basic ") else "").partition(":")
            secret = password or user
            self.reply(403, f"{secret} is wrong ({urllib.parse.quote(secret, safe='')})\n".encode())
        elif path == "/refuse-signed":
            # An error page that quotes the signed address it was asked for, and its token alone.
            host = self.headers.get("Host", "")
            token = query.get("token", [""])[0]
            self.reply(403, f"http://{host}{self.path}: signature expired for {token}\n".encode())
        elif path == "/stall":
            # Tells the test the request is here, then never answers.
            print(f"STALLING {path}", flush=True)
            time.sleep(60)
        elif path == "/no-location":
            self.reply(302, b"moved nowhere\n")
        elif path == "/to-ftp":
            self.redirect("ftp://127.0.0.1/x")
        elif path.startswith("/to-host/"):
            # /to-host/<host>/<path>: the same server under another host name.
            _, _, host, rest = path.split("/", 3)
            self.redirect(f"http://{host}:{self.server.server_address[1]}/{rest}")
        elif path == "/echo":
            lines = [f"{name}: {self.headers.get(name, '')}" for name in ("User-Agent", "Authorization", "Via")]
            self.reply(200, ("\n".join(lines) + "\n").encode())
        elif path == "/slow":
            # Headers at once, then a trickle far slower than any test allows.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"0123456789")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
        elif path == "/slow-headers":
            time.sleep(5)
            self.reply(200, CONFIG_BODY)
        elif path == "/big":
            size = int(query.get("size", ["1048576"])[0])
            self.reply(200, (b"# filler line of a large configuration\n" * (size // 39 + 1))[:size])
        else:
            self.reply(404, b"no such test page\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer names itself by socket.getfqdn, a reverse lookup that a
        # host missing from /etc/hosts (::1 on some machines) sends to DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if ":" in args.host:
        Server.address_family = socket.AF_INET6
    server = Server((args.host, 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
