#!/usr/bin/python3
"""Spot-price web service stand-in for the controller's spot-price tests, on 127.0.0.1 only.

  spot_peer.py --port N --root DIR --log FILE --cert CRT --key KEY

GET /api/v1/prices/<Y>/<MM>-<DD>_SE<n>.json answers the file DIR/<Y>_<MM>-<DD>_SE<n>.json
(status 200), or when DIR/<same name>.cut exists, that file's bytes under a Content-Length twice
their size before the connection is closed (a cut-off answer); anything else is 404. Every
request target is appended to the log file, one a line.
"""
import argparse
import os
import re
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTE = re.compile(r"^/api/v1/prices/(\d{4})/(\d\d-\d\d)_SE([1-4])\.json$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    root = os.path.abspath(args.root)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def reply(self, code, data, length=None):
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) if length is None else length))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            with open(args.log, "a") as f:
                f.write(self.path + "\n")
            m = ROUTE.match(self.path)
            if not m:
                return self.reply(404, b"[]")
            name = os.path.join(root, "%s_%s_SE%s.json" % m.groups())
            if os.path.isfile(name + ".cut"):
                data = open(name + ".cut", "rb").read()
                self.reply(200, data, 2 * len(data))
                self.close_connection = True
                return
            if not os.path.isfile(name):
                return self.reply(404, b"not found")
            self.reply(200, open(name, "rb").read())

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
