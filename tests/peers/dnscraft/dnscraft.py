#!/usr/bin/python3
"""A resolver that answers A queries with crafted replies, by the name asked:

  far.test      the A record's owner is a compression pointer to an offset above 255
  loop.test     the A record's owner is a pointer to itself
  foreign.test  a first reply (6.6.6.6) from another port, then the true one (10.9.8.7)
  other names   10.0.0.1

Usage: dnscraft.py PORT FOREIGN_PORT READY_FILE
"""
import socket
import struct
import sys


def name_wire(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_query(data):
    qid, = struct.unpack(">H", data[:2])
    pos, labels = 12, []
    while data[pos]:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode())
        pos += 1 + n
    return qid, ".".join(labels), data[12:pos + 5]


def rr(owner, rtype, ttl, rdata):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def reply(qid, question, records):
    return struct.pack(">HHHHHH", qid, 0x8180, 1, len(records), 0, 0) + question + b"".join(records)


def main():
    port, foreign_port, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    main_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main_sock.bind(("127.0.0.1", port))
    foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    foreign.bind(("127.0.0.1", foreign_port))
    open(ready, "w").close()
    to_question = b"\xc0\x0c"
    while True:
        data, client = main_sock.recvfrom(2048)
        qid, name, question = parse_query(data)
        if name == "far.test":
            # 250 bytes of 0xFF first: a reader that keeps only the low byte of the offset lands
            # in them and cannot read a name there.
            filler = rr(to_question, 16, 60, b"\xff" * 250)
            alias_at = 12 + len(question) + len(filler) + 12  # the CNAME's data
            assert alias_at > 255
            cname = rr(to_question, 5, 60, b"\x05alias" + to_question)
            a = rr(struct.pack(">H", 0xC000 | alias_at), 1, 60, bytes([10, 0, 0, 42]))
            main_sock.sendto(reply(qid, question, [filler, cname, a]), client)
        elif name == "loop.test":
            owner_at = 12 + len(question)
            a = rr(struct.pack(">H", 0xC000 | owner_at), 1, 60, bytes([10, 0, 0, 66]))
            main_sock.sendto(reply(qid, question, [a]), client)
        elif name == "foreign.test":
            foreign.sendto(reply(qid, question, [rr(to_question, 1, 60, bytes([6, 6, 6, 6]))]), client)
            main_sock.sendto(reply(qid, question, [rr(to_question, 1, 60, bytes([10, 9, 8, 7]))]), client)
        else:
            main_sock.sendto(reply(qid, question, [rr(to_question, 1, 60, bytes([10, 0, 0, 1]))]), client)


main()
