// The bytes on an MS/TP line come from every station on it. Whatever they are, and however the
// stream cuts them into reads, the receiver hands up only frames that stand whole and correct in
// the stream (both CRCs good, at most 501 data bytes). The whole port, with an automatic address,
// then runs on the same bytes: whatever it hears, everything it sends is a well-formed frame from
// a master address.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "devices/mstp/MSTP.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint8_t HeaderCRC(const uint8_t* p, size_t n) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x81) : static_cast<uint8_t>(crc >> 1);
    }
    return static_cast<uint8_t>(~crc);
}

uint16_t DataCRC(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

// True when the stream holds this frame whole and correct at some offset.
bool InStream(const std::vector<uint8_t>& s, const MSTPFrame& f) {
    for (size_t i = 0; i + 8 <= s.size(); ++i) {
        const uint8_t* p = &s[i];
        if (p[0] != 0x55 || p[1] != 0xFF) continue;
        const bool typeMatches = f.type == 255 ? p[2] > 202 : p[2] == f.type;
        const unsigned len = (p[5] << 8) | p[6];
        if (!typeMatches || p[3] != f.destination || p[4] != f.source || len != f.length) continue;
        if (HeaderCRC(p + 2, 5) != p[7]) continue;
        if (len == 0) return true;
        if (i + 10 + len > s.size()) continue;
        const uint16_t crc = DataCRC(p + 8, len);
        if (p[8 + len] == (crc & 0xFF) && p[9 + len] == (crc >> 8) && std::memcmp(p + 8, f.data, len) == 0) return true;
    }
    return false;
}

struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    const uint8_t* cuts = nullptr;  // read sizes, taken in turn
    size_t cutCount = 0, cut = 0;
    std::vector<uint8_t> written;
};

int Read(void* s, uint8_t* buffer, uint32_t max) {
    auto* st = static_cast<Stream*>(s);
    if (st->at >= st->size) return 0;
    size_t n = st->cutCount ? st->cuts[st->cut++ % st->cutCount] : 64;
    if (n > max) n = max;
    if (n > st->size - st->at) n = st->size - st->at;
    std::memcpy(buffer, st->data + st->at, n);
    st->at += n;
    return static_cast<int>(n);
}

int Write(void* s, const uint8_t* bytes, uint32_t length) {
    auto* st = static_cast<Stream*>(s);
    st->written.insert(st->written.end(), bytes, bytes + length);
    return static_cast<int>(length);
}

int Open(void*) { return 0; }

int FrameReceived(MSTP*, MSTPFrame* frame, MSTPFrame* reply, void*) {
    VZ_FUZZ_CHECK(frame->length <= MSTP_MaxDataLength);
    if (reply && frame->length > 0) {
        MSTPFrame_SetData(reply, frame->data, frame->length);
        return MSTP_Reply;
    }
    return 1;
}

int NextFrame(MSTP*, MSTPFrame* frame, void*) {
    static const uint8_t payload[] = {1, 2, 3};
    MSTPFrame_SetType(frame, MSTPFrame_Type_Message);
    MSTPFrame_SetData(frame, payload, sizeof payload);
    return 1;
}

// Everything the port wrote parses as a sequence of good frames from master addresses.
void CheckWritten(const std::vector<uint8_t>& w) {
    size_t i = 0;
    while (i < w.size()) {
        VZ_FUZZ_CHECK(i + 8 <= w.size() && w[i] == 0x55 && w[i + 1] == 0xFF);
        VZ_FUZZ_CHECK(HeaderCRC(&w[i + 2], 5) == w[i + 7]);
        VZ_FUZZ_CHECK(w[i + 4] <= 127);
        const unsigned len = (w[i + 5] << 8) | w[i + 6];
        VZ_FUZZ_CHECK(len <= MSTP_MaxDataLength);
        i += 8;
        if (len) {
            VZ_FUZZ_CHECK(i + len + 2 <= w.size());
            const uint16_t crc = DataCRC(&w[i], len);
            VZ_FUZZ_CHECK(w[i + len] == (crc & 0xFF) && w[i + len + 1] == (crc >> 8));
            i += len + 2;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    FuzzClock clock;
    // The first bytes choose the read sizes (1 to 16 of them), the rest is the line.
    const size_t cutCount = size ? (data[0] % 16) + 1 : 0;
    if (size < 1 + cutCount) return 0;
    std::vector<uint8_t> cuts(data + 1, data + 1 + cutCount);
    for (auto& c : cuts) c = static_cast<uint8_t>(c % 64 + 1);
    const std::vector<uint8_t> line(data + 1 + cutCount, data + size);

    {
        Stream s{line.data(), line.size(), 0, cuts.data(), cuts.size(), 0, {}};
        MSTP port;
        (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
        MSTPFraming_Initialize(&port, &port.m_Framing);
        for (size_t guard = 0; guard < 4 * line.size() + 8; ++guard) {
            const int r = MSTPFraming_Receive(&port.m_Framing, Read, &s);
            VZ_FUZZ_CHECK(r >= MSTPFraming_Receive_None && r <= MSTPFraming_Receive_Error);
            VZ_FUZZ_CHECK(r != MSTPFraming_Receive_Waiting);
            VZ_FUZZ_CHECK(port.m_Framing.chunkLeft <= MSTPFraming_ChunkSize);
            if (r == MSTPFraming_Receive_Frame) {
                MSTPFrame* f = MSTP_GetRXFrame(&port);
                VZ_FUZZ_CHECK(f && f->length <= MSTP_MaxDataLength);
                VZ_FUZZ_CHECK(f->type <= 202 || f->type == 255);
                VZ_FUZZ_CHECK(InStream(line, *f));
                MSTP_ResetRXFrame(&port);
            } else if (r == MSTPFraming_Receive_None && s.at >= s.size && port.m_Framing.chunkLeft == 0) {
                break;
            }
            clock.now += 1;
        }
    }

    {
        Stream s{line.data(), line.size(), 0, cuts.data(), cuts.size(), 0, {}};
        MSTP port;
        (void)MSTP_Initialize(&port, MSTP_AutomaticAddress, 0, FrameReceived, NextFrame, nullptr);
        port.m_Master.maxMaster = static_cast<uint8_t>(data[0]);
        port.m_Context = &s;
        port.m_Open = Open;
        port.m_Read = Read;
        port.m_Write = Write;
        for (int step = 0; step < 3000; ++step) {
            MSTP_Work(&port, clock.now);
            VZ_FUZZ_CHECK(port.m_Master.TS <= 127 && port.m_Master.NS <= 127 && port.m_Master.PS <= 127);
            clock.now += (step % 7 == 0) ? 40 : 1;
        }
        CheckWritten(s.written);
    }
    return 0;
}
