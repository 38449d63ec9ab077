// A datagram comes from anyone on the network. Whatever its bytes, both links answer one of their
// check results, and a datagram goes up exactly when it is one whole, correct data frame: then its
// payload, and nothing else, reaches the layer above. The link's socket read hands over at most
// 508 bytes with the datagram's true length; reading stays within what it was given. On the
// broadcast link a network layer takes what goes up, as in the controller.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComNetwork.h"
#include "network/stream/UDPBroadcast.h"
#include "network/stream/UDPMulticast.h"

namespace {

UDPMulticast g_multicast;
UDPBroadcast g_broadcast;
wComNetwork g_network;

struct Seen {
    int count = 0;
    std::vector<uint8_t> payload;
} g_seen;

int Record(void*, ComMessage* message, uint64_t) {
    ++g_seen.count;
    g_seen.payload.assign(message->buffer.m_ReadPtr, message->buffer.m_ReadPtr + message->buffer.m_BytesLeft);
    return 0;
}

int Above(void*, ComMessage* message, uint64_t) {
    VZ_FUZZ_CHECK(message->buffer.m_BytesLeft <= message->buffer.m_DataSize);
    return 0;
}

// CRC-16/X-25 bit by bit, apart from the table the links use.
uint16_t X25(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

bool WholeFrame(const uint8_t* d, size_t n) {
    if (n < 5 || d[0] != 0xFF || X25(d, 3) != ((d[3] << 8) | d[4])) return false;
    const size_t len = (d[1] << 8) | d[2];
    if (len > 500) return false;
    if (len == 0) return n == 5;
    return n == len + 7 && X25(d + 5, len) == ((d[5 + len] << 8) | d[6 + len]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    // The links are never stepped: no socket is opened, only the receive path runs.
    if (StateMachineWorker_Initialize() != 0 || UDPMulticast_Initialize(&g_multicast, "239.255.0.1", 47241) != 0 ||
        UDPBroadcast_Initialize(&g_broadcast, "", 47241) != 0 || wComNetwork_Initialize(&g_network, nullptr, nullptr) != 0)
        std::abort();
    g_multicast.m_FuncOut = {0, nullptr, nullptr, Record, 0};
    g_broadcast.m_FuncOut = {0, &g_network, wComNetwork_NextMessage, wComNetwork_MessageReceived, 0};
    g_network.m_FuncLower = {0, &g_broadcast, UDPBroadcast_GetMaxSize};
    g_network.m_FuncOut = {0, nullptr, nullptr, Above, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    const bool whole = WholeFrame(data, size);

    g_seen = Seen{};
    const int r = UDPMulticast_ReceiveDatagram(&g_multicast, data, n, 1);
    VZ_FUZZ_CHECK(r <= 0 && r >= UDPLink_Datagram_BodyCRC);
    VZ_FUZZ_CHECK((r == UDPLink_Datagram_Delivered) == whole);
    VZ_FUZZ_CHECK(g_seen.count == (whole ? 1 : 0));
    if (whole) {
        const size_t len = (data[1] << 8) | data[2];
        VZ_FUZZ_CHECK(g_seen.payload.size() == len && (len == 0 || std::memcmp(g_seen.payload.data(), data + 5, len) == 0));
    }

    // As the socket read gives it: no more than 508 bytes, with the true length.
    std::vector<uint8_t> read(data, data + (size < 508 ? size : 508));
    g_seen = Seen{};
    VZ_FUZZ_CHECK(UDPMulticast_ReceiveDatagram(&g_multicast, read.data(), n, 1) == r);
    VZ_FUZZ_CHECK(g_seen.count == (whole ? 1 : 0));

    const int b = UDPBroadcast_ReceiveDatagram(&g_broadcast, read.data(), n, 1);
    VZ_FUZZ_CHECK(b == (size == 0 ? UDPLink_Datagram_Empty : r));
    return 0;
}
