#!/usr/bin/python3
"""A simulated Shelly Plug S on 127.0.0.1 for the Shelly device tests.

It answers the device's HTTP API as far as the controller uses it:
  GET /relay/0?turn=on|off|toggle   switches the relay, answers the relay's state
  GET /relay/0                       the relay's state
  GET /status                        the device status with "relays" and "meters"
  GET /?key=value                    {"ok": true} (what an input device's request gets)
The meter shows --load watts while the relay is on and 0 while it is off.

Every request line is appended to --log (one line each, flushed), so that a test sees exactly
what the controller asked for. --status picks how /status answers: "normal", "nometers" (no
"meters" key), "garbage" (not JSON) or "slow" (normal, after --delay seconds).
"""
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Relay:
    def __init__(self, load, on):
        self.lock = threading.Lock()
        self.on = on
        self.load = load

    def state(self):
        return {"ison": self.on, "has_timer": False, "timer_started": 0, "timer_duration": 0,
                "timer_remaining": 0, "overpower": False, "source": "http"}

    def status(self):
        power = self.load if self.on else 0.0
        return {"wifi_sta": {"connected": True, "ssid": "sim", "ip": "127.0.0.1", "rssi": -50},
                "relays": [self.state()],
                "meters": [{"power": power, "overpower": 0.0, "is_valid": True,
                            "timestamp": int(time.time()), "counters": [0.0, 0.0, 0.0], "total": 0}],
                "temperature": 30.1, "overtemperature": False, "uptime": 100}


def make_handler(relay, args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def log_request_line(self):
            with relay.lock, open(args.log, "a") as f:
                f.write(self.requestline + "\n")
                f.flush()

        def answer(self, code, body, ctype="application/json"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.log_request_line()
            url = urlsplit(self.path)
            query = parse_qs(url.query)
            if url.path == "/relay/0":
                turn = query.get("turn", [None])[0]
                with relay.lock:
                    if turn == "on":
                        relay.on = True
                    elif turn == "off":
                        relay.on = False
                    elif turn == "toggle":
                        relay.on = not relay.on
                    elif turn is not None:
                        self.answer(400, "Bad turn!", "text/plain")
                        return
                    state = relay.state()
                self.answer(200, json.dumps(state))
            elif url.path == "/status":
                if args.status == "slow":
                    time.sleep(args.delay)
                with relay.lock:
                    status = relay.status()
                if args.status == "nometers":
                    del status["meters"]
                if args.status == "garbage":
                    self.answer(200, "<html>not json</html>", "text/html")
                else:
                    self.answer(200, json.dumps(status))
            elif url.path == "/":
                self.answer(200, json.dumps({"ok": True}))
            else:
                self.answer(404, "Not Found", "text/plain")

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--load", type=float, default=12.5)
    p.add_argument("--on", action="store_true")
    p.add_argument("--status", default="normal", choices=["normal", "nometers", "garbage", "slow"])
    p.add_argument("--delay", type=float, default=0.5)
    p.add_argument("--lifetime", type=float, default=120.0)
    args = p.parse_args()
    open(args.log, "a").close()
    relay = Relay(args.load, args.on)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(relay, args))
    server.daemon_threads = True
    # Never outlives a test that forgot it.
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
