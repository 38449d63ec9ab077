#!/usr/bin/python3
"""HTTP(S) test peer for the controller's HTTP clients, on 127.0.0.1 only.

  http_peer.py --port N --root DIR --log FILE [--cert CRT --key KEY]

Routes (names are plain file names inside DIR):
  GET  /files/<name>     the file with a Content-Length
  GET  /chunked/<name>   the file in chunks of 1000 bytes (Transfer-Encoding: chunked)
  GET  /close/<name>     the file without a length; the connection ends the body
  GET  /status/<code>    that status with a short text body
  PUT  /store/<name>     stores the request body as <name>; answers 201 with {"stored": n}
  POST /store/<name>     the same
  POST /echo             answers the request body as application/json
Every request's method, target and headers are appended to the log file, one JSON object a line.
"""
import argparse
import json
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    root = os.path.abspath(args.root)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def record(self):
            with open(args.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")

        def name(self, prefix):
            n = self.path[len(prefix):]
            if not n or "/" in n or n.startswith("."):
                return None
            return os.path.join(root, n)

        def send_text(self, code, body, ctype="text/plain"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record()
            for prefix in ("/files/", "/chunked/", "/close/"):
                if self.path.startswith(prefix):
                    path = self.name(prefix)
                    if not path or not os.path.isfile(path):
                        return self.send_text(404, "no such file")
                    data = open(path, "rb").read()
                    if prefix == "/files/":
                        return self.send_text(200, data, "application/octet-stream")
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    if prefix == "/chunked/":
                        self.send_header("Transfer-Encoding", "chunked")
                        self.end_headers()
                        for i in range(0, len(data), 1000):
                            part = data[i:i + 1000]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        self.wfile.write(b"0\r\n\r\n")
                        return
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(data)
                    self.close_connection = True
                    return
            if self.path.startswith("/status/"):
                code = int(self.path[len("/status/"):])
                return self.send_text(code, "status %d" % code)
            self.send_text(404, "no such route")

        def body(self):
            n = int(self.headers.get("Content-Length", "0"))
            if self.headers.get("Expect", "").lower() == "100-continue":
                self.send_response_only(100)
                self.end_headers()
            return self.rfile.read(n) if n else b""

        def do_PUT(self):
            self.record()
            if self.path.startswith("/store/"):
                path = self.name("/store/")
                data = self.body()
                if not path:
                    return self.send_text(400, "bad name")
                with open(path, "wb") as f:
                    f.write(data)
                return self.send_text(201, json.dumps({"stored": len(data)}), "application/json")
            self.send_text(404, "no such route")

        def do_POST(self):
            if self.path == "/echo":
                self.record()
                return self.send_text(200, self.body(), "application/json")
            self.do_PUT()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
