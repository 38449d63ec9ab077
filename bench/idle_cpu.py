#!/usr/bin/python3
"""Idle CPU share of the real controller once its worker throttle has settled.

Starts the program on a pseudo-terminal in an empty working folder (with an "eth0" made in a private
network namespace when this machine has none), switches the statistics display on ("s") and reads
the cycles per second from it until the throttle holds 100 cycles per second (within 5), which it
reports as the settling time. Then it switches the display off and measures the process CPU time
(user + system, from /proc) over the measuring window, as a share of one core. The baseline, in the
same run, is the CPU share over the first seconds after start, while the throttle still sleeps its
initial 100 us per pass.

The floor, measured in the same run, is what the throttle's sleeping alone costs on this machine:
a minimal C loop (compiled here with cc) that sleeps the settled sleep per pass as often as the
controller passed per second when it settled, with nothing else to do. The controller can come no
lower than that while its throttle sleeps after every pass.

usage: bench/idle_cpu.py PROGRAM [--measure 30] [--baseline 10] [--settle-timeout 1800]
"""
import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def command_for(program):
    def has(name):
        return subprocess.run(["ip", "link", "show", name], capture_output=True).returncode == 0

    if has("eth0") or has("enp3s0"):
        return [program]
    return ["unshare", "-rn", "sh", "-c",
            "ip link add eth0 type bridge && ip link set eth0 address 02:11:22:33:44:55 && exec \"$0\"", program]


class Program:
    def __init__(self, program, workdir):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(command_for(program), stdin=slave, stdout=slave, stderr=slave, cwd=workdir,
                                     start_new_session=True)
        os.close(slave)
        self.output = ""

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    return
                self.output += data.decode("utf-8", "replace")

    def wait_for(self, text, seconds):
        end = time.monotonic() + seconds
        while text not in self.output and time.monotonic() < end:
            self.pump(0.2)
        return text in self.output

    def type(self, keys):
        os.write(self.master, keys.encode())


FLOOR_C = r"""
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
/* Sleeps argv[1] us, argv[2] times a second at most: the sleeping of a throttled loop alone. */
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const long us = atol(argv[1]), rate = atol(argv[2]);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long n = 0;; ++n) {
        usleep((useconds_t)us);
        if (n % rate == 0) {
            /* Hold the rate: passes that slept less than 1/rate s wait out the rest. */
            clock_gettime(CLOCK_MONOTONIC, &now);
            double ahead = (double)n / rate - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
            if (ahead > 0) usleep((useconds_t)(ahead * 1e6));
        }
    }
}
"""


def floor_share(workdir, sleep_us, rate, seconds):
    src, exe = os.path.join(workdir, "floor.c"), os.path.join(workdir, "floor")
    with open(src, "w") as f:
        f.write(FLOOR_C)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    p = subprocess.Popen([exe, str(sleep_us), str(rate)])
    try:
        time.sleep(1.0)
        c0, t0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        return (cpu_seconds(p.pid) - c0) / (time.monotonic() - t0)
    finally:
        p.kill()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--measure", type=float, default=30.0)
    ap.add_argument("--baseline", type=float, default=10.0)
    ap.add_argument("--settle-timeout", type=float, default=1800.0)
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="vz-idle-")
    p = Program(os.path.abspath(args.program), workdir)
    try:
        start = time.monotonic()
        if not p.wait_for("VivaZudizovaza_Init", 20):
            sys.exit("the program did not start:\n" + p.output)
        pid = p.proc.pid

        # Baseline: the throttle still at its first sleep of 100 us per pass.
        c0, t0 = cpu_seconds(pid), time.monotonic()
        p.pump(args.baseline)
        baseline = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)

        # Settling: the statistics display shows the cycles per second once a second.
        p.type("s")
        cycles_re = re.compile(r"Tasks \((\d+)/s\)")
        passes_re = re.compile(r"Main: (\d+)/s")
        passes = None
        sleep_re = re.compile(r"Throttling: 100 \(([\d.]+)ms\)")
        pending = ""
        in_band = 0
        settled_at = None
        sleep_ms = None
        while time.monotonic() - start < args.settle_timeout:
            p.pump(1.0)
            complete, _, pending = (pending + p.output).rpartition("\n")
            p.output = ""
            for value in cycles_re.findall(complete):
                cps = int(value)
                in_band = in_band + 1 if abs(cps - 100) <= 5 else 0
                if in_band == 3 and settled_at is None:
                    settled_at = time.monotonic() - start - 2.0  # the first of the three seconds
            found = passes_re.findall(complete)
            if found:
                passes = int(found[-1])
            sleeps = sleep_re.findall(complete)
            if sleeps:
                sleep_ms = float(sleeps[-1])
            if settled_at is not None:
                break
        if settled_at is None:
            sys.exit(f"the throttle did not settle within {args.settle_timeout:.0f} s (sleep {sleep_ms} ms)")
        p.type("s")  # display off: measure the controller alone
        p.pump(2.0)

        c1, t1 = cpu_seconds(pid), time.monotonic()
        p.pump(args.measure)
        c2, t2 = cpu_seconds(pid), time.monotonic()
        idle = (c2 - c1) / (t2 - t1)

        p.type("q")
        code = p.proc.wait(timeout=20)
        floor = floor_share(workdir, int(round(sleep_ms * 1000)), passes, args.measure) if passes else float("nan")
        print(f"settling time to 100 cycles/s: {settled_at:.0f} s (sleep per pass then {sleep_ms} ms)")
        print(f"baseline, first {args.baseline:.0f} s (sleep 0.1 ms per pass): {baseline * 100:.2f}% of one core")
        print(f"idle after settling, {t2 - t1:.1f} s: {c2 - c1:.2f} s CPU = {idle * 100:.3f}% of one core")
        print(f"ratio idle / baseline: {idle / baseline if baseline else float('nan'):.4f}")
        print(f"floor, a bare loop sleeping {sleep_ms} ms {passes} times a second: {floor * 100:.3f}% of one core;"
              f" ratio idle / floor: {idle / floor if floor else float('nan'):.2f}")
        print(f"exit code after q: {code}")
    finally:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
