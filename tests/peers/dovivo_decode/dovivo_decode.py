#!/usr/bin/python3
"""Reads and writes time-series store files (".cdb") from the documented layout alone.

  dovivo_decode.py decode FILE                      the file as JSON (header, CRC check, slots)
  dovivo_decode.py build FILE PLAN                  writes a file from a JSON plan
  dovivo_decode.py export FILE START END INTERVAL   the slots an export of the range must give

Layout (big-endian): u8 version, 16 uuid bytes, u64 start ms, u64 end ms, u64 interval ms,
u8 value type, 8 unit bytes (NUL-padded), u16 CRC over bytes 1..49, then groups of eight slots:
eight value fields of B/8 bytes (BOOL: one byte, bit k for slot k), a filled byte (bit k: slot k
holds a value) and a second flag byte. B is the type's size in bits. The CRC is the reflected
polynomial 0x1021 with the register starting at 0xFFFF and the result (~register) & 0xFFFF.

Values in JSON: integers as numbers, BOOL as true/false, FLOAT and DOUBLE as numbers, STRING as
text, IP as dotted text, BUFFER, UUID, E48ID and MAC as lower-case hex.
"""
import json
import struct
import sys

HEADER = 52
SEED = 0xFFFF
NAMES = ["NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64", "BOOL", "FLOAT",
         "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"]
BITS = [0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32]
INTS = {"UI8": ">B", "UI16": ">H", "UI32": ">I", "UI64": ">Q",
        "I8": ">b", "I16": ">h", "I32": ">i", "I64": ">q"}


def crc16(data, seed=SEED):
    reg = seed
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return (~reg) & seed


def field_size(type_name):
    return 1 if type_name == "BOOL" else BITS[NAMES.index(type_name)] // 8


def group_size(type_code):
    return BITS[type_code] + 2 if type_code < len(BITS) else 2


def decode_value(type_name, raw):
    if type_name in INTS:
        return struct.unpack(INTS[type_name], raw)[0]
    if type_name == "FLOAT":
        return struct.unpack(">f", raw)[0]
    if type_name == "DOUBLE":
        return struct.unpack(">d", raw)[0]
    if type_name == "STRING":
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    if type_name == "IP":
        return ".".join(str(b) for b in raw)
    if type_name == "NONE":
        return None
    return raw.hex()


def encode_value(type_name, value):
    if type_name in INTS:
        return struct.pack(INTS[type_name], value)
    if type_name == "FLOAT":
        return struct.pack(">f", value)
    if type_name == "DOUBLE":
        return struct.pack(">d", value)
    size = field_size(type_name)
    if type_name == "STRING":
        raw = value.encode("utf-8")[:size]
    elif type_name == "IP":
        raw = bytes(int(x) for x in value.split("."))
    elif type_name == "NONE":
        raw = b""
    else:
        raw = bytes.fromhex(value)[:size]
    return raw + b"\0" * (size - len(raw))


def read_header(data):
    if len(data) < HEADER:
        return None
    version, = struct.unpack(">B", data[0:1])
    start, end, interval = struct.unpack(">QQQ", data[17:41])
    type_code = data[41]
    crc, = struct.unpack(">H", data[50:52])
    return {
        "size": len(data),
        "version": version,
        "uuid": data[1:17].hex(),
        "start": start,
        "end": end,
        "interval": interval,
        "type": NAMES[type_code] if type_code < len(NAMES) else "UNKNOWN",
        "type_code": type_code,
        "unit": data[42:50].split(b"\0", 1)[0].hex(),
        "crc": crc,
        "crc_ok": crc == crc16(data[1:50]),
    }


def slots_of(data, head):
    """Every filled slot of the whole groups: (n, time, value, second flag bit)."""
    type_name = head["type"]
    if type_name == "UNKNOWN":
        return []
    bits = BITS[NAMES.index(type_name)]
    size = bits + 2
    groups = (len(data) - HEADER) // size
    out = []
    for g in range(groups):
        at = HEADER + g * size
        filled = data[at + bits]
        second = data[at + bits + 1]
        for k in range(8):
            if not filled & (1 << k):
                continue
            n = g * 8 + k
            if type_name == "BOOL":
                value = bool(data[at] & (1 << k))
            else:
                width = bits // 8
                value = decode_value(type_name, data[at + k * width:at + (k + 1) * width])
            out.append({"n": n, "time": head["start"] + n * head["interval"], "value": value,
                        "flag2": bool(second & (1 << k))})
    return out


def decode(path):
    data = open(path, "rb").read()
    head = read_header(data)
    if head is None:
        return {"size": len(data), "short": True}
    head["groups"] = (len(data) - HEADER) // group_size(head["type_code"])
    head["end_from_size"] = head["start"] + 8 * head["interval"] * head["groups"]
    head["slots"] = slots_of(data, head)
    return head


def build(path, plan):
    """plan: uuid (hex), start, interval, type, unit (text), version (2), slots [{n, value}],
    flag2 (the second flag byte of every group, default 0), groups (at least), bad_crc."""
    type_name = plan["type"]
    type_code = NAMES.index(type_name)
    bits = BITS[type_code]
    size = bits + 2
    slots = plan.get("slots", [])
    groups = max([s["n"] // 8 + 1 for s in slots] + [plan.get("groups", 0)])
    body = bytearray(groups * size)
    for g in range(groups):
        body[g * size + bits + 1] = plan.get("flag2", 0)
    for s in slots:
        g, k = divmod(s["n"], 8)
        at = g * size
        if type_name == "BOOL":
            if s["value"]:
                body[at] |= 1 << k
        else:
            width = bits // 8
            body[at + k * width:at + (k + 1) * width] = encode_value(type_name, s["value"])
        body[at + bits] |= 1 << k
    unit = plan.get("unit", "").encode("utf-8")[:8]
    start, interval = plan["start"], plan["interval"]
    end = start + 8 * interval * groups
    head = struct.pack(">B", plan.get("version", 2)) + bytes.fromhex(plan["uuid"])
    head += struct.pack(">QQQB", start, end, interval, type_code) + unit + b"\0" * (8 - len(unit))
    crc = crc16(head[1:50])
    if plan.get("bad_crc"):
        crc ^= 0x0100
    with open(path, "wb") as f:
        f.write(head + struct.pack(">H", crc) + bytes(body))


def export(path, start, end, interval):
    """The export as described: the range cut to the source, the destination's start on both
    grids, one lookup per export step (stepping back past the file), each found value stored at
    the time it was found."""
    data = open(path, "rb").read()
    head = read_header(data)
    src_interval = head["interval"]
    bits = BITS[head["type_code"]]
    groups = (len(data) - HEADER) // (bits + 2)
    src_end = head["start"] + 8 * src_interval * groups
    start = max(start, head["start"])
    end = min(end, src_end)
    if start >= end:
        return {"result": -1}
    first = start - start % src_interval
    dest_start = first - first % interval
    filled = {s["n"]: s["value"] for s in slots_of(data, head)}
    dest = {}
    t = first
    while t < end:
        n = (t - head["start"]) // src_interval
        if n in filled:
            found = head["start"] + n * src_interval
            dest[(found - dest_start) // interval] = filled[n]
        t += interval
    return {"result": 0, "start": dest_start, "interval": interval,
            "slots": [{"n": n, "value": v} for n, v in sorted(dest.items())]}


def main(argv):
    if len(argv) >= 3 and argv[1] == "decode":
        print(json.dumps(decode(argv[2])))
    elif len(argv) >= 4 and argv[1] == "build":
        build(argv[2], json.loads(open(argv[3]).read()))
    elif len(argv) >= 6 and argv[1] == "export":
        print(json.dumps(export(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
