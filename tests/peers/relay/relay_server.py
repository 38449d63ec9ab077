#!/usr/bin/python3
"""A relay server for the relay client's peer tests, on python3-websockets.

    relay_server.py PORT HOST_VALUE NETWORK_ID READY_FILE LOG_FILE

Listens on 127.0.0.1:PORT for one WebSocket client on the path "/Doradoz" whose upgrade request
carries "Host: HOST_VALUE", and plays the relay server towards it with relay packets in binary
frames: the registration (RV_REQ with vendor id 1, a challenge that must come back unchanged in
CHA_REQ, CHA_RESP 1), the virtual network NETWORK_ID (VNW_REQ answered with device id 42) and
LISTEN for every channel. Once channel 97 is listened on it sends a request (kind 2, method
"Echo", "hello relay") from device 7 and expects the handler's answer (the text reversed)
followed by the channel's empty acknowledgement. The websockets library refuses unmasked client
frames, so the whole exchange also shows that every frame the client sends is masked.

Writes READY_FILE once it listens; every finding goes to LOG_FILE as a line, and the last line
is "OK" when the exchange went as it must or "FAIL <why>".
"""
import asyncio
import struct
import sys

import websockets

PORT, HOST_VALUE, NETWORK, READY, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4], sys.argv[5]
CHALLENGE = bytes([0x10, 0x20, 0x30, 0x40, 0x55])
DEVICE = 42


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


def encode(kind, ptype, method, payload=b"", network=b"", channel=0, src=0, dst=0, pid=1, header=1):
    b = bytes([2, (ptype << 4) | kind]) + struct.pack(">HBH", 0, header, pid) + b"\x00\x00"
    b += bytes([len(network)]) + network + b"\x00" + bytes([channel]) + struct.pack(">HH", src, dst)
    b += bytes([len(method)]) + method + b"\x00" + struct.pack(">H", len(payload)) + payload
    return b


def decode(b):
    version, kt = b[0], b[1]
    if version != 2:
        raise ValueError("version %d" % version)
    segment, header, pid = struct.unpack(">HBH", b[2:7])
    encryption, auth = b[7], b[8]
    if auth != 0:
        raise ValueError("authentication type %d" % auth)
    at = 9
    n = b[at]
    network = b[at + 1:at + 1 + n]
    at += 1 + n
    if b[at] != 0:
        raise ValueError("no 0 after the network")
    channel = b[at + 1]
    src, dst = struct.unpack(">HH", b[at + 2:at + 6])
    at += 6
    m = b[at]
    method = b[at + 1:at + 1 + m]
    at += 1 + m
    if b[at] != 0:
        raise ValueError("no 0 after the method")
    (length,) = struct.unpack(">H", b[at + 1:at + 3])
    payload = b[at + 3:at + 3 + length]
    if len(payload) != length or len(b) != at + 3 + length + (4 if segment else 0):
        raise ValueError("length")
    return dict(kind=kt & 15, type=kt >> 4, segment=segment, header=header, id=pid, encryption=encryption,
                network=network, channel=channel, src=src, dst=dst, method=method, payload=payload)


async def serve(ws, path):
    if path != "/Doradoz":
        log("FAIL path %s" % path)
        return
    if ws.request_headers.get("Host") != HOST_VALUE:
        log("FAIL host %s" % ws.request_headers.get("Host"))
        return
    log("upgrade")
    answers = []
    async for message in ws:
        if not isinstance(message, bytes):
            log("FAIL text frame")
            return
        try:
            p = decode(message)
        except (ValueError, IndexError) as e:
            log("FAIL undecodable packet: %s %s" % (e, message.hex()))
            return
        t, method = p["type"], p["method"]
        if t == 2 and method == b"RV_REQ":
            if p["payload"] != b"\x00\x01" or p["kind"] != 0:
                log("FAIL RV_REQ %s" % p)
                return
            log("RV_REQ")
            await ws.send(encode(0, 2, b"RV_RESP", CHALLENGE))
        elif t == 2 and method == b"CHA_REQ":
            if p["payload"] != CHALLENGE:
                log("FAIL challenge %s" % p["payload"].hex())
                return
            log("CHA_REQ")
            await ws.send(encode(0, 2, b"CHA_RESP", b"\x01"))
        elif t == 3 and method == b"VNW_REQ":
            expected = bytes([len(NETWORK)]) + NETWORK + b"\x00\xff\xff"
            if p["payload"] != expected:
                log("FAIL VNW_REQ %s" % p["payload"].hex())
                return
            log("VNW_REQ")
            await ws.send(encode(0, 3, b"VNW_RESP", struct.pack(">BH", 0, DEVICE), NETWORK, 0, 0, 0xFFFF))
        elif t == 4 and method == b"LISTEN":
            if p["network"] != NETWORK or p["src"] != DEVICE:
                log("FAIL LISTEN %s" % p)
                return
            log("LISTEN %d" % p["channel"])
            await ws.send(encode(0, 4, b"LISTEN", b"\x00", NETWORK, p["channel"], 0, DEVICE))
            if p["channel"] == 97:
                await ws.send(encode(2, 5, b"Echo", b"hello relay", NETWORK, 97, 7, DEVICE, pid=77, header=5))
        elif t == 5:
            answers.append(p)
            if len(answers) == 2:
                first, second = answers
                for a in answers:
                    if (a["kind"], a["id"], a["header"], a["channel"], a["src"], a["dst"], a["method"]) != \
                            (3, 77, 5, 97, DEVICE, 7, b"Echo"):
                        log("FAIL answer %s" % a)
                        return
                if first["payload"] != b"yaler olleh" or second["payload"] != b"":
                    log("FAIL answer payloads %r %r" % (first["payload"], second["payload"]))
                    return
                log("OK")
        else:
            log("other %d %s" % (t, method))


async def main():
    async with websockets.serve(serve, "127.0.0.1", PORT, ping_interval=None):
        with open(READY, "w") as f:
            f.write("ready\n")
        await asyncio.sleep(60)


asyncio.run(main())
