#!/usr/bin/python3
"""A time server that answers SNTP requests the way a real server would not. Request number i
gets the i-th behaviour of the list (the last one repeats):

  silence   no answer
  zero      48 zero bytes
  mode      an otherwise true answer in client mode (3)
  foreign   a true answer, sent from another port
  unsync    a true answer with leap indicator 3 (clock not synchronised)
  kod       a true answer with stratum 0 (kiss-o'-death "RATE")
  stale     a true answer whose originate time is not the request's transmit time
  good      a true answer: transmit time 3913056000 s (2024-01-01 00:00:00 UTC), half a second
  mix       zero, mode, foreign and stale one after the other, then good

Every request is logged to the log file as one line: its length and its hex bytes.

Usage: ntpcraft.py PORT FOREIGN_PORT READY_FILE LOG_FILE BEHAVIOUR[,BEHAVIOUR...]
"""
import socket
import struct
import sys


def answer(request, first=0x1C, stratum=2, originate=None, seconds=3913056000):
    if originate is None:
        originate = request[40:48]
    refid = b"RATE" if stratum == 0 else b"\x7f\x7f\x01\x01"
    return (struct.pack(">BBbb", first, stratum, 6, -20) + struct.pack(">II", 0, 0) + refid +
            struct.pack(">II", seconds - 10, 0) + originate + struct.pack(">II", seconds, 0x10000000) +
            struct.pack(">II", seconds, 0x80000000))


def main():
    port, foreign_port, ready, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    plan = sys.argv[5].split(",")
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", port))
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind(("127.0.0.1", foreign_port))
    open(ready, "w").close()
    count = 0
    while True:
        request, peer = server.recvfrom(2048)
        with open(log, "a") as f:
            f.write("%d %s\n" % (len(request), request.hex()))
        behaviour = plan[min(count, len(plan) - 1)]
        count += 1
        steps = ["zero", "mode", "foreign", "stale", "good"] if behaviour == "mix" else [behaviour]
        for step in steps:
            if step == "silence":
                continue
            if step == "zero":
                server.sendto(bytes(48), peer)
            elif step == "mode":
                server.sendto(answer(request, first=0x1B), peer)
            elif step == "foreign":
                foreign.sendto(answer(request), peer)
            elif step == "unsync":
                server.sendto(answer(request, first=0xDC), peer)
            elif step == "kod":
                server.sendto(answer(request, stratum=0), peer)
            elif step == "stale":
                server.sendto(answer(request, originate=bytes(8)), peer)
            elif step == "good":
                server.sendto(answer(request), peer)


if __name__ == "__main__":
    main()
