// The relay packet parser over arbitrary messages. Whatever the bytes: every field it hands up
// lies inside the message, the texts are followed by their 0 byte, and a packet it accepts is
// written back by the sending side with the very header bytes it was read from.
//
// Input: the message as the link would deliver it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/relay/DoradozLayer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {

bool Inside(const void* p, size_t n, const uint8_t* start, size_t size) {
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= start && q <= start + size && static_cast<size_t>(start + size - q) >= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    FuzzClock clock;
    // A heap copy of exactly the message, so that any read past it is caught.
    std::vector<uint8_t> message(data, data + size);
    uint8_t* start = message.empty() ? nullptr : message.data();
    DoradozPacket p;
    const int r = DoradozLayer_ParsePacket(start, static_cast<uint32_t>(size), &p);
    if (r != 0) {
        wString_Dispose(&p.m_AuthName);
        return 0;
    }
    VZ_FUZZ_CHECK(p.m_Version == 1 || p.m_Version == 2);
    VZ_FUZZ_CHECK(Inside(p.m_Network, p.m_NetworkLength + 1u, start, size));
    VZ_FUZZ_CHECK(p.m_Network[p.m_NetworkLength] == 0);
    VZ_FUZZ_CHECK(Inside(p.m_Method, p.m_MethodLength + 1u, start, size));
    VZ_FUZZ_CHECK(p.m_Method[p.m_MethodLength] == 0);
    VZ_FUZZ_CHECK(Inside(p.m_Payload, p.m_PayloadLength, start, size));
    if (p.m_AuthenticationType == 1) {
        VZ_FUZZ_CHECK(Inside(p.m_AuthValue1, 16, start, size));
        VZ_FUZZ_CHECK(Inside(p.m_AuthValue2, 16, start, size));
    }
    if (p.m_AuthenticationType == 2) {
        VZ_FUZZ_CHECK(Inside(p.m_AuthUUID, 16, start, size));
        VZ_FUZZ_CHECK(p.m_AuthName.length == p.m_AuthNameLength);
    }

    // Written back by the sending side (its network text is at most 64 bytes; it sends a type-2
    // authentication only with a name).
    if (p.m_NetworkLength <= DoradozLayer_MaxNetworkLength && !(p.m_AuthenticationType == 2 && p.m_AuthNameLength == 0)) {
        wPhysicalLayer physical{};
        wLinkLayer link{};
        VZ_FUZZ_CHECK(wLinkLayer_Initialize(&link, &physical, wLinkLayer_Role_Client, nullptr, nullptr) == 0);
        DoradozLayer layer{};
        DoradozLayer_Initialize(&layer, &link, nullptr, nullptr);
        layer.m_Version = p.m_Version;
        DoradozPacket out;
        const uint8_t* v1 = p.m_AuthenticationType == 2 ? p.m_AuthUUID : p.m_AuthValue1;
        const int c = DoradozLayer_CreateAuthenticatedPacket(
            &layer, &out, p.m_PacketID, p.m_Kind, p.m_ProtocolMessageType, p.m_Encryption, p.m_SegmentValue,
            p.m_HeaderByte, p.m_Network, p.m_NetworkLength, p.m_ChannelID, p.m_SrcDevice, p.m_DestDevice, p.m_Method,
            p.m_MethodLength, p.m_PayloadLength, p.m_AuthenticationType, v1, p.m_AuthValue2, p.m_AuthName.text,
            p.m_AuthNameLength);
        VZ_FUZZ_CHECK(c == 0);
        DoradozLayer_AddBuffer(&out, p.m_Payload, 0, p.m_PayloadLength);
        const size_t header = static_cast<size_t>(p.m_Payload - start);
        const uint8_t* written = out.m_Message->m_Cursor;
        // A type-2 name is followed by one byte the reader passes over and the writer sets to 0.
        bool same = std::memcmp(written, start, header) == 0;
        if (!same && p.m_AuthenticationType == 2) {
            const size_t skipped = 9 + 16 + 1 + p.m_AuthNameLength;
            same = std::memcmp(written, start, skipped) == 0 &&
                   std::memcmp(written + skipped + 1, start + skipped + 1, header - skipped - 1) == 0;
        }
        VZ_FUZZ_CHECK(same);
        VZ_FUZZ_CHECK(std::memcmp(written + header, p.m_Payload, p.m_PayloadLength) == 0);
        DoradozLayer_DisposePacket(&layer, &out);
        wLinkLayer_Dispose(&link);
    }
    wString_Dispose(&p.m_AuthName);
    return 0;
}
