#!/usr/bin/python3
"""Reads and writes board-store images ("hardware.dat") from the documented layout alone.

  hwfs_decode.py decode IMAGE        prints the image as JSON (blocks, CRC checks, table, files)
  hwfs_decode.py build IMAGE PLAN    writes an image from a JSON plan of directories and files

Layout: 64-byte blocks: "VC", flags (0x40 formatted, 0x20 in use, 0x10 bad), 59 payload bytes,
CRC-16 big-endian over bytes 0..61. The CRC is the reflected polynomial 0x1021 with the register
starting at the seed 1337 and the result (~register) & seed. Block 0: version 1, "VORE". Blocks
1..42: three 17-byte entries (type, parent u16, start block u16, name 8 bytes, size u32). Other
blocks: type 3, next u16, 56 data bytes.
"""
import json
import struct
import sys

BLOCK = 64
SEED = 1337


def crc16(data, seed=SEED):
    reg = seed
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ 0x8408 if reg & 1 else reg >> 1
    return (~reg) & seed


def block_ok(b):
    return struct.unpack(">H", b[62:64])[0] == crc16(b[:62])


def decode(path):
    data = open(path, "rb").read()
    count = len(data) // BLOCK
    blocks = [data[i * BLOCK:(i + 1) * BLOCK] for i in range(count)]
    out = {"size": len(data), "blocks": count}
    out["bad_crc"] = [n for n, b in enumerate(blocks) if not block_ok(b)]
    b0 = blocks[0]
    out["start"] = {"hex": b0[:8].hex(), "magic": b0[0:2].decode("latin-1"), "flags": b0[2],
                    "version": b0[3], "sanity": b0[4:8].decode("latin-1"), "crc_ok": block_ok(b0)}
    out["table_ok"] = sum(1 for n in range(1, 43) if block_ok(blocks[n]) and blocks[n][0:2] == b"VC"
                          and blocks[n][2] == 0x60)
    entries = {}
    for i in range(126):
        b = blocks[i // 3 + 1]
        e = b[3 + (i % 3) * 17: 3 + (i % 3) * 17 + 17]
        etype, parent, start = e[0], struct.unpack(">H", e[1:3])[0], struct.unpack(">H", e[3:5])[0]
        name = e[5:13].split(b"\0")[0].decode("latin-1")
        size = struct.unpack(">I", e[13:17])[0]
        if etype:
            entries[i] = {"type": etype, "parent": parent, "start": start, "name": name, "size": size}

    def path_of(i):
        parts = []
        while i != 0:
            parts.append(entries[i]["name"])
            i = entries[i]["parent"]
        return "/" + "/".join(reversed(parts))

    files, chains = {}, {}
    for i, e in entries.items():
        e["path"] = path_of(i) if i else "/"
        if e["type"] != 2:
            continue
        content, chain, blk = b"", [], e["start"]
        while blk:
            b = blocks[blk]
            assert block_ok(b) and b[2] == 0x60 and b[3] == 3, "block %d of %s" % (blk, e["path"])
            chain.append(blk)
            content += b[6:62]
            blk = struct.unpack(">H", b[4:6])[0]
        files[e["path"]] = content[:e["size"]].hex()
        chains[e["path"]] = chain
    out["entries"] = {str(k): v for k, v in sorted(entries.items())}
    out["files"] = files
    out["chains"] = chains
    out["free"] = sum(1 for n in range(1, count) if not (blocks[n][2] & 0x30))
    return out


def make_block(flags, payload):
    b = b"VC" + bytes([flags]) + payload.ljust(59, b"\0")
    return b + struct.pack(">H", crc16(b))


def build(path, plan):
    """plan: {"dirs": [[index, parent, name]], "files": [[index, parent, name, hex, [blocks]]],
    "size": bytes, "blank": unused blocks left as zeros}"""
    count = plan.get("size", 32768) // BLOCK
    # "blank": unused blocks stay never written (zeros) rather than cleared.
    unused = bytes(BLOCK) if plan.get("blank") else make_block(0x40, b"")
    blocks = [unused for _ in range(count)]
    blocks[0] = make_block(0x60, b"\x01VORE")
    table = {0: (1, 0, 0, "/", 0)}
    for index, parent, name in plan.get("dirs", []):
        table[index] = (1, parent, 0, name, 0)
    for index, parent, name, hexdata, chain in plan.get("files", []):
        content = bytes.fromhex(hexdata)
        table[index] = (2, parent, chain[0] if chain else 0, name, len(content))
        for k, blk in enumerate(chain):
            nxt = chain[k + 1] if k + 1 < len(chain) else 0
            piece = content[k * 56:(k + 1) * 56]
            blocks[blk] = make_block(0x60, bytes([3]) + struct.pack(">H", nxt) + piece)
    for tb in range(1, 43):
        payload = b""
        for j in range(3):
            etype, parent, start, name, size = table.get((tb - 1) * 3 + j, (0, 0, 0, "", 0))
            payload += bytes([etype]) + struct.pack(">HH", parent, start) + \
                name.encode("latin-1").ljust(8, b"\0") + struct.pack(">I", size)
        blocks[tb] = make_block(0x60, payload)
    open(path, "wb").write(b"".join(blocks))


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        print(json.dumps(decode(sys.argv[2]), sort_keys=True))
    elif sys.argv[1] == "build":
        build(sys.argv[2], json.loads(sys.argv[3]))
    else:
        sys.exit("usage: hwfs_decode.py decode IMAGE | build IMAGE PLAN")
