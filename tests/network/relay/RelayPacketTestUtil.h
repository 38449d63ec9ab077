/*
 * Turns a Packet into wire bytes and back, so tests can check the relay layer's output and feed it
 * input without relying on its own code. EncodePacket writes the fields in wire order and
 * DecodePacket reads them in the same order, both with the high byte of a number first. A change
 * of the format therefore has to be made in both functions. The encoder does not validate, which
 * lets tests build odd packets, while the decoder reports a malformed one by returning false.
 */
#pragma once
// Helpers of the relay packet tests: a relay packet codec written from the wire format on its
// own (not with the code under test).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/relay/DoradozLayer.h"
#include "tests/network/relay/RelayTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test::relay {

// One relay packet, field by field as on the wire.
struct Packet {
    // The defaults give a version 2 packet without encryption, authentication or segment, so a
    // test sets only what it is about.
    uint8_t version = 2;
    uint8_t kind = 1;
    uint8_t type = 5;
    uint16_t segment = 0;
    uint8_t header = 1;
    uint16_t id = 0;
    uint8_t encryption = 0;
    uint8_t auth = 0;
    Bytes authData;  // as it stands on the wire after the authentication type
    std::string network;
    uint8_t channel = 0;
    uint16_t src = 0;
    uint16_t dst = 0;
    std::string method;
    Bytes payload;
};

inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline Bytes EncodePacket(const Packet& p) {
    // Two nibbles share this byte: type 5 and kind 2 give 0x52. A type above 15 would lose its
    // upper bits.
    Bytes b{p.version, static_cast<uint8_t>((p.type << 4) | (p.kind & 0x0F))};
    PutU16(b, p.segment);
    b.push_back(p.header);
    PutU16(b, p.id);
    // Version 1 has no place for these fields, so they are left out even when set.
    if (p.version == 2) {
        b.push_back(p.encryption);
        b.push_back(p.auth);
        b.insert(b.end(), p.authData.begin(), p.authData.end());
    }
    // The length is a single byte, so the text may have at most 255 bytes; the same holds for the
    // method.
    b.push_back(static_cast<uint8_t>(p.network.size()));
    b.insert(b.end(), p.network.begin(), p.network.end());
    b.push_back(0);
    b.push_back(p.channel);
    PutU16(b, p.src);
    PutU16(b, p.dst);
    b.push_back(static_cast<uint8_t>(p.method.size()));
    b.insert(b.end(), p.method.begin(), p.method.end());
    b.push_back(0);
    PutU16(b, static_cast<uint16_t>(p.payload.size()));
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    // These bytes follow the payload and are not counted in its length.
    if (p.segment) b.insert(b.end(), 4, 0);
    return b;
}

// Decodes a packet without authentication data of type 2 (the controller never sends one).
inline bool DecodePacket(const Bytes& b, Packet* p) {
    size_t at = 0;
    auto need = [&](size_t n) { return b.size() - at >= n; };
    if (!need(6)) return false;
    p->version = b[0];
    p->kind = b[1] & 0x0F;
    p->type = b[1] >> 4;
    p->segment = GetU16(&b[2]);
    p->header = b[4];
    p->id = GetU16(&b[5]);
    at = 7;
    // For version 1, *p keeps the encryption, auth and authData it came in with.
    if (p->version == 2) {
        if (!need(2)) return false;
        p->encryption = b[at++];
        p->auth = b[at++];
        const size_t authSize = p->auth == 1 ? 32 : 0;
        if (!need(authSize)) return false;
        p->authData.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + authSize));
        at += authSize;
    }
    if (!need(1)) return false;
    const size_t n = b[at++];
    // One check covers the reads up to the method length: text, its 0, channel, two device ids and
    // that length byte.
    if (!need(n + 1 + 1 + 4 + 1)) return false;
    p->network.assign(reinterpret_cast<const char*>(&b[at]), n);
    at += n;
    if (b[at++] != 0) return false;
    p->channel = b[at++];
    p->src = GetU16(&b[at]);
    p->dst = GetU16(&b[at + 2]);
    at += 4;
    const size_t m = b[at++];
    // Covers the method text, its 0 and the two-byte payload length.
    if (!need(m + 1 + 2)) return false;
    p->method.assign(reinterpret_cast<const char*>(&b[at]), m);
    at += m;
    if (b[at++] != 0) return false;
    const size_t len = GetU16(&b[at]);
    at += 2;
    if (!need(len)) return false;
    p->payload.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    at += len;
    // The encoder's counterpart: a segment packet must end in four zero bytes.
    if (p->segment) {
        if (!need(4)) return false;
        for (int i = 0; i < 4; ++i)
            if (b[at + i] != 0) return false;
    }
    return true;
}

}  // namespace vz::test::relay
