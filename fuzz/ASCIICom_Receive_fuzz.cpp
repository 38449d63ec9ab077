// A text line brings whatever the device on it sends. However the bytes come and however the
// reads cut them (failed reads among them), the link keeps at most its 7 bytes, stays connected
// while the reads are good, and sends nothing but its announcement.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/WAllocator.h"
#include "devices/textline/ASCIICom.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    const uint8_t* cuts = nullptr;  // read sizes in turn; 255 a failed read
    size_t cutCount = 0, cut = 0;
    std::string written;
    int failures = 0;
};

int Open(void*) { return 0; }
int Close(void*) { return 1; }
int Read(void* c, uint8_t* buffer, uint32_t max) {
    auto* s = static_cast<Stream*>(c);
    const uint8_t cut = s->cutCount ? s->cuts[s->cut++ % s->cutCount] : 8;
    if (cut == 255) {
        ++s->failures;
        return -1;
    }
    size_t n = cut % 9;
    if (n > max) n = max;
    if (n > s->size - s->at) n = s->size - s->at;
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}
int Write(void* c, const uint8_t* bytes, uint32_t length) {
    static_cast<Stream*>(c)->written.append(reinterpret_cast<const char*>(bytes), length);
    return static_cast<int>(length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    FuzzClock clock;
    const size_t cutCount = (data[0] % 8) + 1;
    if (size < 1 + cutCount) return 0;
    Stream s{data + 1 + cutCount, size - 1 - cutCount, 0, data + 1, cutCount, 0, {}, 0};
    ASCIICom* link = nullptr;
    VZ_FUZZ_CHECK(ASCIICom_Initialize(" ", 7, &link) == 0);
    link->m_Context = &s;
    link->m_Open = Open;
    link->m_Read = Read;
    link->m_Write = Write;
    link->m_Close = Close;
    for (size_t step = 0; step < 2 * s.size + 20; ++step) {
        ASCIICom_Work(link, clock.now);
        VZ_FUZZ_CHECK(link->m_Position <= ASCIICom_BufferSize);
        VZ_FUZZ_CHECK(link->m_State <= ASCIICom_STATE_DISCONNECTED);
        clock.now += 1;
    }
    // The link sends its announcement on each connection and nothing else; with good reads it
    // connects once and stays.
    VZ_FUZZ_CHECK(s.written.find_first_not_of(' ') == std::string::npos);
    if (s.failures == 0) VZ_FUZZ_CHECK(s.written == " " && link->m_State == ASCIICom_STATE_RECEIVE);
    ASCIICom_Dispose(link);
    wFree(link);
    return 0;
}
