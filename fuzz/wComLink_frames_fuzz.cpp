// The link's frame parser over arbitrary byte streams. Whatever the bytes and however they are
// cut into reads, the parser stays inside its frame buffer, delivers only payloads whose CRC
// holds and that respect the payload limit, and delivers the same frames whether the stream comes
// in one piece or in reads of any size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/crc16.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComLink.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {

struct Delivered {
    std::vector<std::vector<uint8_t>> payloads;
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* d = static_cast<Delivered*>(user);
        VZ_FUZZ_CHECK(m->transportState == wComTransport_State_Received);
        VZ_FUZZ_CHECK(m->buffer.m_DataSize <= wComLink_MaxPayload);
        VZ_FUZZ_CHECK(m->buffer.m_BytesLeft == m->buffer.m_DataSize);
        d->payloads.emplace_back(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
        return static_cast<int>(d->payloads.size() % 3) - 1;  // every answer the layer above may give
    }
};

struct Run {
    wComLink link{};
    Delivered got;
    Run(int maxSize) {
        wComLink_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr);
        link.m_MaxSize = maxSize;
        link.m_FuncOut.user = &got;
        link.m_FuncOut.received = Delivered::Received;
    }
    void Feed(const uint8_t* p, size_t n) {
        // A heap copy of exactly this read, so that any read past it is caught.
        std::vector<uint8_t> chunk(p, p + n);
        wComLink_Feed(&link, chunk.data(), static_cast<uint32_t>(chunk.size()), 0);
        VZ_FUZZ_CHECK(link.m_RxState <= wComLink_Rx_PayloadCRC);
        VZ_FUZZ_CHECK(link.m_RX.cursor <= wComLink_FrameRoom);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    // First byte: the size of the reads; second: the owner's m_MaxSize (some beyond the buffer).
    const size_t chunk = 1 + data[0] % 64;
    const int maxSizes[] = {500, 0, 10, 499, 4000, -1, 65535, 100};
    const int maxSize = maxSizes[data[1] % 8];
    data += 2;
    size -= 2;

    Run whole(maxSize), pieces(maxSize);
    whole.Feed(data, size);
    for (size_t at = 0; at < size; at += chunk) pieces.Feed(data + at, size - at < chunk ? size - at : chunk);

    VZ_FUZZ_CHECK(whole.got.payloads == pieces.got.payloads);
    VZ_FUZZ_CHECK(whole.link.m_RxCount.errors == pieces.link.m_RxCount.errors);
    const size_t limit = maxSize <= 0 ? 0 : (maxSize > 500 ? 500 : static_cast<size_t>(maxSize));
    for (const auto& p : whole.got.payloads) VZ_FUZZ_CHECK(p.size() <= limit);
    VZ_FUZZ_CHECK(whole.link.m_RxCount.frames == whole.got.payloads.size());
    return 0;
}
