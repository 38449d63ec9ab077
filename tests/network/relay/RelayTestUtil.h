#pragma once
// Helpers of the relay link tests: a WebSocket frame codec written from the wire format on its
// own (not with the code under test), and a client link over an in-memory stream whose handshake
// is answered by the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/SystemClock.h"
#include "network/relay/wLinkLayer.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

namespace vz::test::relay {

// The sample key of RFC 6455 and its accept value.
inline constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
inline constexpr char kHostValue[] = "relay.test:8080";

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Frame {
    uint8_t first = 0;  // FIN, reserved bits, opcode
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {};
    size_t headerSize = 0;
    Bytes payload;  // unmasked
};

// Frames from a byte stream, front to back; stops at an incomplete one (*consumed tells where).
inline std::vector<Frame> ParseFrames(const Bytes& bytes, size_t* consumed = nullptr) {
    std::vector<Frame> frames;
    size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 2) break;
        Frame f;
        f.first = bytes[at];
        f.opcode = f.first & 0x0F;
        f.masked = (bytes[at + 1] & 0x80) != 0;
        uint64_t length = bytes[at + 1] & 0x7F;
        size_t h = 2;
        if (length == 126) {
            if (bytes.size() - at < 4) break;
            length = (uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
            h = 4;
        } else if (length == 127) {
            if (bytes.size() - at < 10) break;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[at + 2 + i];
            h = 10;
        }
        if (f.masked) {
            if (bytes.size() - at < h + 4) break;
            std::memcpy(f.mask, &bytes[at + h], 4);
            h += 4;
        }
        if (bytes.size() - at - h < length) break;
        f.headerSize = h;
        f.payload.assign(bytes.begin() + static_cast<long>(at + h), bytes.begin() + static_cast<long>(at + h + length));
        if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i % 4];
        frames.push_back(f);
        at += h + length;
    }
    if (consumed) *consumed = at;
    return frames;
}

// A frame as a server writes it (unmasked unless a mask is given).
inline Bytes MakeFrame(uint8_t first, const Bytes& payload, const uint8_t* mask = nullptr) {
    Bytes out{first};
    const uint8_t maskBit = mask ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(maskBit | n));
    } else if (n <= 65535) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(maskBit | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    if (mask) out.insert(out.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) out.push_back(mask ? static_cast<uint8_t>(payload[i] ^ mask[i % 4]) : payload[i]);
    return out;
}
inline Bytes BinaryFrame(const Bytes& payload) { return MakeFrame(0x82, payload); }

inline std::string AnswerText(const std::string& accept, const std::string& status = "HTTP/1.1 101 Switching Protocols") {
    std::string s = status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (!accept.empty()) s += "Sec-WebSocket-Accept: " + accept + "\r\n";
    return s + "\r\n";
}

// The handshake settings of the tests: the sample key and a Host value.
inline void UseSampleHandshakeSettings() {
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("relay_ws_host", kHostValue));
    ASSERT_EQ(0, Args_Add("relay_ws_key", kSampleKey));
}

// A client link over one end of an in-memory stream; the test plays the server on the other.
struct ClientLink {
    MemoryStreamPair pair;
    wPhysicalLayer physical{};
    wLinkLayer link{};
    std::vector<Bytes> received;  // payloads of the delivered messages
    std::vector<int> textFlags;

    static void OnMessage(void* user, wLinkLayer_Message* m) {
        auto* self = static_cast<ClientLink*>(user);
        self->received.emplace_back(m->m_Start, m->m_Start + m->m_Remaining);
        self->textFlags.push_back(m->m_Text);
    }

    ClientLink() {
        wPhysicalLayer_Initialize(&physical);
        wPhysicalLayer_Setup(&physical, &pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read, MemoryStreamEnd::Write,
                             MemoryStreamEnd::Disconnect);
        EXPECT_EQ(0, wLinkLayer_Initialize(&link, &physical, wLinkLayer_Role_Client, OnMessage, this));
    }
    ~ClientLink() { wLinkLayer_Dispose(&link); }
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    int Work() { return wLinkLayer_Work(&link); }
    // Writes the request, answers it with the sample accept value and reads the answer.
    void Connect() {
        ASSERT_EQ(0, Work());  // request written
        ASSERT_EQ(wLinkLayer_State_ReadHandshake, link.m_State);
        pair.b.inbound.clear();
        pair.a.TakeWritten();
        pair.a.Inject(ToBytes(AnswerText(kSampleAccept)));
        for (int i = 0; i < 10 && link.m_State != wLinkLayer_State_Connected; ++i) ASSERT_EQ(0, Work());
        ASSERT_EQ(wLinkLayer_State_Connected, link.m_State);
    }
    // Queues a binary message with the payload.
    wLinkLayer_Message* Queue(const Bytes& payload, wLinkLayer_StatusCallback cb = nullptr, void* user = nullptr,
                              uint32_t cls = wLinkLayer_ClassData) {
        wLinkLayer_Message* slot = wLinkLayer_CreateMessage(&link, payload.size(), cls);
        if (!slot) return nullptr;
        if (!payload.empty()) std::memcpy(slot->m_Cursor, payload.data(), payload.size());
        wLinkLayer_EnqueueMessage(&link, slot, cb, user);
        return slot;
    }
    // Frames the link wrote since the last call, pings left out unless asked for.
    std::vector<Frame> Written(bool withPings = false) {
        Bytes bytes = pair.a.TakeWritten();
        std::vector<Frame> all = ParseFrames(bytes);
        if (withPings) return all;
        std::vector<Frame> out;
        for (auto& f : all)
            if (f.opcode != 0x9) out.push_back(f);
        return out;
    }
};

}  // namespace vz::test::relay
