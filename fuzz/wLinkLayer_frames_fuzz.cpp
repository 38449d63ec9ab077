// The relay link's frame reader over arbitrary byte streams from the server. Whatever the bytes
// and however they are cut into reads: the reader never stores a payload above its limit, never
// allocates for a length it did not check, delivers the same messages whether the stream comes
// in one piece or in reads of any size, and ends a stream only on a close frame.
//
// Input: u8 read size (1..64), then the bytes the server sends after the handshake.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/relay/wLinkLayer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {

struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    size_t chunk = 1;
    static int Connect(void*, uint64_t) { return 0; }
    static int Read(void* s, uint8_t* buffer, uint32_t max) {
        auto* st = static_cast<Stream*>(s);
        size_t n = st->size - st->at;
        if (n > st->chunk) n = st->chunk;
        if (n > max) n = max;
        std::memcpy(buffer, st->data + st->at, n);
        st->at += n;
        return static_cast<int>(n);
    }
    static int Write(void*, const uint8_t*, uint32_t length) { return static_cast<int>(length); }
    static int Disconnect(void*) { return 1; }
};

struct Run {
    Stream stream;
    wPhysicalLayer physical{};
    wLinkLayer link{};
    std::vector<std::vector<uint8_t>> messages;
    int closedAt = -1;

    static void OnMessage(void* user, wLinkLayer_Message* m) {
        VZ_FUZZ_CHECK(m->m_Remaining <= wLinkLayer_MaxReceivePayload);
        VZ_FUZZ_CHECK(m->m_Remaining == 0 || m->m_Start != nullptr);
        auto* run = static_cast<Run*>(user);
        run->messages.emplace_back(m->m_Start, m->m_Start + m->m_Remaining);
    }

    Run(const uint8_t* data, size_t size, size_t chunk) {
        stream.data = data;
        stream.size = size;
        stream.chunk = chunk;
        wPhysicalLayer_Setup(&physical, &stream, Stream::Connect, Stream::Read, Stream::Write, Stream::Disconnect);
        VZ_FUZZ_CHECK(wLinkLayer_Initialize(&link, &physical, wLinkLayer_Role_Client, OnMessage, this) == 0);
        // Straight to the frames: the handshake has its own tests.
        wLinkLayer_DisposeRequest(&link);
        link.m_State = wLinkLayer_State_Connected;
    }
    ~Run() { wLinkLayer_Dispose(&link); }

    void Drain() {
        for (int pass = 0; stream.at < stream.size; ++pass) {
            const int r = wLinkLayer_Connected_Read_Work(&link);
            VZ_FUZZ_CHECK(r == 0 || r == wLinkLayer_Error_Closed);
            VZ_FUZZ_CHECK(link.m_Reader.m_State <= wLinkLayer_Read_Skip);
            VZ_FUZZ_CHECK(link.m_Reader.m_Message.m_Position <= link.m_Reader.m_Message.m_Remaining ||
                          link.m_Reader.m_Message.m_Remaining == 0);
            if (link.m_Reader.m_State == wLinkLayer_Read_Skip) VZ_FUZZ_CHECK(link.m_Reader.m_Message.m_Start == nullptr);
            if (r == wLinkLayer_Error_Closed) {
                closedAt = static_cast<int>(messages.size());
                return;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    FuzzClock clock;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    Run whole(data, size, wLinkLayer_FrameReadChunk), pieces(data, size, chunk);
    whole.Drain();
    pieces.Drain();
    // A read stops at a close frame, so what came before it is the same for both.
    VZ_FUZZ_CHECK(whole.closedAt == pieces.closedAt);
    VZ_FUZZ_CHECK(whole.messages == pieces.messages);
    return 0;
}
