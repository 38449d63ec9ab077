#pragma once
// Shared by the rOzo layer tests: an independent frame encoder (bitwise CRC-16/X-25, not the
// table the link uses) and a stand-in for the layer above a link that records what arrives and
// hands down what a test queued.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"

namespace vz::test {

using Bytes = std::vector<uint8_t>;

// Reflected polynomial 0x1021 (0x8408), initial 0xFFFF, final complement: CRC-16/X-25.
inline uint16_t RefX25(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

inline Bytes Frame(uint8_t start, const Bytes& payload) {
    Bytes f{start, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    const uint16_t h = RefX25(f.data(), 3);
    f.push_back(static_cast<uint8_t>(h >> 8));
    f.push_back(static_cast<uint8_t>(h));
    if (!payload.empty()) {
        f.insert(f.end(), payload.begin(), payload.end());
        const uint16_t c = RefX25(payload.data(), payload.size());
        f.push_back(static_cast<uint8_t>(c >> 8));
        f.push_back(static_cast<uint8_t>(c));
    }
    return f;
}

inline Bytes DataFrame(const Bytes& payload) { return Frame(0xFF, payload); }
inline const Bytes kKeepAlive{0xAA, 0x00, 0x00, 0xBA, 0x61};

inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Counts how often `needle` occurs in `hay` (non-overlapping).
inline size_t CountOf(const Bytes& hay, const Bytes& needle) {
    size_t n = 0;
    for (size_t i = 0; needle.size() && i + needle.size() <= hay.size();) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) {
            ++n;
            i += needle.size();
        } else {
            ++i;
        }
    }
    return n;
}

// The layer above a link: records every received payload and offers queued payloads.
struct UpperLayer {
    std::vector<Bytes> received;
    std::vector<uint32_t> receivedStates;
    std::deque<Bytes> toSend;
    int receivedAnswer = 1;
    int nextCalls = 0;

    static int Next(void* user, ComMessage* m, uint64_t) {
        auto* u = static_cast<UpperLayer*>(user);
        ++u->nextCalls;
        if (u->toSend.empty()) return 0;
        const Bytes b = u->toSend.front();
        u->toSend.pop_front();
        if (!b.empty() && Buffer_AddBuffer(&m->buffer, b.data(), static_cast<uint32_t>(b.size())) != 0) return 0;
        return 1;
    }
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* u = static_cast<UpperLayer*>(user);
        u->received.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        u->receivedStates.push_back(m->transportState);
        return u->receivedAnswer;
    }
};

}  // namespace vz::test
