#!/usr/bin/python3
"""Program download server for the self-updater's tests, on 127.0.0.1 only.

  update_peer.py --port N --root DIR --log FILE [--cert CRT --key KEY]

GET <path>             the file DIR/<path> with a Content-Length
GET <folder>/?json=true  the file DIR/<folder>/index.json as application/json
A file <name> beside which a file <name>.cut exists is answered with its full Content-Length
but only its first half, and the connection is closed: a body cut off on the way.
Every request target is appended to the log file, one a line.
"""
import argparse
import os
import ssl
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    root = os.path.realpath(args.root)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def send_bytes(self, code, data, ctype, length=None):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data) if length is None else length))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            with open(args.log, "a") as f:
                f.write(self.path + "\n")
            parts = urllib.parse.urlsplit(self.path)
            path = os.path.realpath(os.path.join(root, urllib.parse.unquote(parts.path).lstrip("/")))
            if path != root and not path.startswith(root + os.sep):
                return self.send_bytes(400, b"bad path", "text/plain")
            if parts.query == "json=true":
                path = os.path.join(path, "index.json")
                ctype = "application/json"
            else:
                ctype = "application/octet-stream"
            if not os.path.isfile(path):
                return self.send_bytes(404, b"no such file", "text/plain")
            data = open(path, "rb").read()
            if os.path.exists(path + ".cut"):
                self.send_bytes(200, data[: len(data) // 2], ctype, len(data))
                self.close_connection = True
                return
            self.send_bytes(200, data, ctype)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
