#!/usr/bin/python3
"""Pass times of the real controller: the longest pass and the 99.9th percentile per task name.

Runs the program in a private network namespace (an "eth0" bridge for its MAC address, loopback
up) with the setting pass_times=FILE, for the given seconds from start, then types "q" and reads
the report the task worker writes at shut-down (one line per task name: calls, longest pass and
99.9th percentile in microseconds of wall time, and the longest pass in processor time, which a
busy machine's preemption does not stretch; priority tasks as "prio/<id>", the whole pass without the
throttle's sleep as "(pass)").

  offline: nothing answers. The DNS resolver of the default settings cannot be reached, so every
           name lookup fails and every peer is unreachable.
  online:  the project's test peers answer inside the namespace: dnsmasq for the names, the
           central server (bench/central_peer_server, tests/peers/central), the relay server
           (tests/peers/relay, restarted whenever it ends), an SNTP server (tests/peers/ntpcraft)
           and an https server (tests/peers/httppeer) for the updater, the spot-price service and
           the authentication key download, with a certificate of a CA of its own appended to
           the system CA bundle (so the controller still parses the whole bundle).

Unless --fresh, the measured start is the second one in its folder: a first start of --warmup
seconds makes the key pair and the stored files, as the installation does once.

usage: bench/pass_times.py PROGRAM [--seconds 120] [--mode offline|online|both] [--runs 1]
                           [--central PATH_TO_central_peer_server] [--fresh] [--warmup 15] [--keep DIR]
Each run prints its table; with several runs a summary gives, per task name, the minimum and the
median over the runs of the longest pass and of the 99.9th percentile.
"""
import argparse
import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"
NETWORK = "5e7c0a11-1111-4222-8333-444455556666"
PORTS = dict(dns=5353, central=8080, relay=8000, ntp=1230, ntp_foreign=1231, https=8443)
CERTS = r"""
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
key ca
openssl req -x509 -new -key ca.key -out ca.crt -days 30 -subj "/CN=VZ Bench CA" 2>/dev/null
key server
openssl req -new -key server.key -out server.csr -subj "/CN=download.test" 2>/dev/null
printf "subjectAltName=DNS:download.test,DNS:spot.test,DNS:auth.test,DNS:localhost\n" > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
  -out server.crt 2>/dev/null
"""


def settings(mode, workdir):
    s = [f"pass_times={workdir}/passes.txt", "shelly_address=127.0.0.1"]
    if mode == "online":
        s += [f"dns_server=127.0.0.1", f"dns_port={PORTS['dns']}",
              "cloud_host=central.test", f"cloud_port={PORTS['central']}",
              "relay_host=relay.test", f"relay_port={PORTS['relay']}", f"relay_ws_host=relay.test:{PORTS['relay']}",
              "ntp_server=time.test", f"ntp_port={PORTS['ntp']}",
              f"update_host=download.test:{PORTS['https']}", f"spotprice_host=spot.test:{PORTS['https']}",
              f"auth_download_host=auth.test:{PORTS['https']}", f"ca_bundle={workdir}/bundle.crt"]
    return s


def inner(args):
    """Inside the namespace: the interfaces, the peers (online), then the controller on our stdio."""
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True)

    sh("ip link set lo up && ip link add eth0 type bridge && ip link set eth0 address 02:11:22:33:44:55")
    workdir = os.getcwd()
    peers = []
    stop = threading.Event()
    if args.mode == "online":
        peerdir = os.path.join(workdir, "peers")
        os.makedirs(os.path.join(peerdir, "www"), exist_ok=True)
        log = open(os.path.join(peerdir, "peers.out"), "w")

        def start(cmd):
            peers.append(subprocess.Popen(cmd, cwd=peerdir, stdout=log, stderr=log, start_new_session=True))

        # -d keeps dnsmasq in the foreground as its own user: a user namespace cannot switch groups.
        records = " ".join(f"--host-record={n}.test,127.0.0.1" for n in ("central", "relay", "time", "download",
                                                                          "spot", "auth"))
        start(["sh", "-c", f"exec dnsmasq -d --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces "
                           f"--listen-address=127.0.0.1 --port={PORTS['dns']} --pid-file= "
                           f"{records}"])
        start([args.central, str(PORTS["central"]), os.path.join(peerdir, "central.ready")])
        start([PY, os.path.join(ROOT, "tests/peers/ntpcraft/ntpcraft.py"), str(PORTS["ntp"]), str(PORTS["ntp_foreign"]),
               os.path.join(peerdir, "ntp.ready"), os.path.join(peerdir, "ntp.log"), "good"])
        start([PY, os.path.join(ROOT, "tests/peers/httppeer/http_peer.py"), "--port", str(PORTS["https"]),
               "--root", os.path.join(peerdir, "www"), "--log", os.path.join(peerdir, "https.log"),
               "--cert", os.path.join(peerdir, "server.crt"), "--key", os.path.join(peerdir, "server.key")])

        def relay():
            # The relay peer plays one exchange and ends after a minute: start it again each time.
            while not stop.is_set():
                p = subprocess.Popen([PY, os.path.join(ROOT, "tests/peers/relay/relay_server.py"), str(PORTS["relay"]),
                                      f"relay.test:{PORTS['relay']}", NETWORK, os.path.join(peerdir, "relay.ready"),
                                      os.path.join(peerdir, "relay.log")], cwd=peerdir, stdout=log, stderr=log)
                peers.append(p)
                while p.poll() is None and not stop.is_set():
                    time.sleep(0.2)
                if p.poll() is None:
                    p.terminate()
                time.sleep(0.2)

        threading.Thread(target=relay, daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(
                os.path.exists(os.path.join(peerdir, f)) for f in ("central.ready", "ntp.ready", "relay.ready")):
            time.sleep(0.1)
        time.sleep(0.5)  # dnsmasq and the https server listen by then
    code = subprocess.call([args.program] + settings(args.mode, workdir))
    stop.set()
    for p in peers:
        if p.poll() is None:
            p.terminate()
    for p in peers:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    sys.exit(code)


def run(args, mode):
    workdir = tempfile.mkdtemp(prefix=f"vz-passes-{mode}-")
    try:
        # A configuration with a known network id: the relay peer checks the membership's id.
        with open(os.path.join(workdir, "config.json"), "w") as f:
            f.write('{"version": 1, "network": "UUID(%s)"}\n' % NETWORK)
        if mode == "online":
            peerdir = os.path.join(workdir, "peers")
            os.makedirs(peerdir)
            subprocess.run(["sh", "-c", CERTS], cwd=peerdir, check=True)
            with open("/etc/ssl/certs/ca-certificates.crt") as a, open(os.path.join(peerdir, "ca.crt")) as b, \
                    open(os.path.join(workdir, "bundle.crt"), "w") as out:
                out.write(a.read() + "\n" + b.read())
        if not args.fresh:
            # A controller in the field starts in its installed folder: the first start, which
            # makes the key pair and formats the board store, is left out of the measurement.
            once(args, mode, workdir, args.warmup)
            os.remove(os.path.join(workdir, "passes.txt"))
        rows = once(args, mode, workdir, args.seconds)
        if args.keep:
            shutil.copytree(workdir, os.path.join(args.keep, os.path.basename(workdir)), dirs_exist_ok=True)
        return rows
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def once(args, mode, workdir, seconds):
    """One start of the controller for `seconds`, then "q": the report's rows."""
    master, slave = pty.openpty()
    cmd = ["unshare", "-rn", PY, os.path.abspath(__file__), "--inner", "--mode", mode,
           "--central", args.central, os.path.abspath(args.program)]
    proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, cwd=workdir, start_new_session=True)
    os.close(slave)
    output = []

    def pump(seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            r, _, _ = select.select([master], [], [], left)
            if r:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    return
                output.append(data.decode("utf-8", "replace"))
                if len(output) > 2000:
                    del output[:1000]

    pump(seconds)
    os.write(master, b"q")
    end = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < end:
        pump(0.5)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    os.close(master)
    report = os.path.join(workdir, "passes.txt")
    if not os.path.exists(report):
        sys.exit(f"{mode}: no report written; the program said:\n" + "".join(output)[-5000:])
    rows = {}
    for line in open(report):
        name, calls, longest, p999, cpu = line.rstrip("\n").split("\t")
        rows[name] = (int(calls), int(longest), int(p999), int(cpu))
    return rows


def table(title, rows):
    print(f"== {title}: longest pass and 99.9th percentile per task name (us), over {len(rows)} names")
    print(f"{'task':40s} {'calls':>10s} {'longest':>9s} {'p99.9':>7s} {'cpu max':>8s}")
    for name, (calls, longest, p999, cpu) in sorted(rows.items(), key=lambda kv: -kv[1][1]):
        flag = "  > 1 ms" if longest > 1000 else ""
        print(f"{name[:40]:40s} {calls:10d} {longest:9d} {p999:7d} {cpu:8d}{flag}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--seconds", type=float, default=120.0)
    ap.add_argument("--mode", choices=["offline", "online", "both"], default="both")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--central", default=os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])) if len(sys.argv) > 1
                                                      else ".", "bench", "central_peer_server"))
    ap.add_argument("--keep")
    ap.add_argument("--fresh", action="store_true", help="measure the first start in an empty folder")
    ap.add_argument("--warmup", type=float, default=15.0, help="seconds of the unmeasured first start")
    ap.add_argument("--inner", action="store_true")
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    modes = ["offline", "online"] if args.mode == "both" else [args.mode]
    if "online" in modes and not os.access(args.central, os.X_OK):
        sys.exit(f"the central server program is missing: {args.central}")
    for mode in modes:
        runs = []
        for i in range(args.runs):
            rows = run(args, mode)
            runs.append(rows)
            table(f"{mode}, run {i + 1} of {args.runs}, {args.seconds:.0f} s", rows)
        if args.runs > 1:
            names = sorted(set().union(*runs))
            print(f"== {mode}: over {args.runs} runs, min / median (us)")
            print(f"{'task':40s} {'longest min':>12s} {'median':>8s} {'p99.9 min':>10s} {'median':>8s}"
                  f" {'cpu max min':>12s} {'median':>8s}")
            summary = []
            for n in names:
                col = [[r[n][k] for r in runs if n in r] for k in (1, 2, 3)]
                summary.append((n, *[f(c) for c in col for f in (min, statistics.median)]))
            for n, lmin, lmed, pmin, pmed, cmin, cmed in sorted(summary, key=lambda s: -s[2]):
                print(f"{n[:40]:40s} {lmin:12d} {lmed:8.0f} {pmin:10d} {pmed:8.0f} {cmin:12d} {cmed:8.0f}")


if __name__ == "__main__":
    main()
