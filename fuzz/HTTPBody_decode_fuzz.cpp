// A response body comes from the network in pieces of any size. Whatever its bytes and however
// they are cut, the decoder hands on the same body and takes the same bytes, never more body than
// its limit, and a body it finished stays finished.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "network/http/HTTPBody.h"

namespace {

int Append(void* user, const uint8_t* bytes, uint32_t n) {
    static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), n);
    return 0;
}

struct Run {
    std::string body;
    size_t taken = 0;
    int error = 0;
    int done = 0;
};

Run Decode(int mode, uint64_t length, uint64_t limit, const uint8_t* data, size_t size, size_t step) {
    Run run;
    HTTPBody b;
    const int init = HTTPBody_Initialize(&b, mode, length, limit);
    if (init != 0) {
        VZ_FUZZ_CHECK(init == HTTPBody_Error_Limit && mode == HTTPBody_Mode_Length && length > limit);
        run.error = init;
        return run;
    }
    for (size_t at = 0; at < size && run.error == 0; at += step) {
        const size_t n = size - at < step ? size - at : step;
        const int wasDone = HTTPBody_IsDone(&b);
        const int r = HTTPBody_Feed(&b, data + at, static_cast<uint32_t>(n), Append, &run.body);
        if (wasDone) VZ_FUZZ_CHECK(r == 0);
        if (r < 0) {
            VZ_FUZZ_CHECK(r == HTTPBody_Error_Framing || r == HTTPBody_Error_Limit);
            run.error = r;
            break;
        }
        VZ_FUZZ_CHECK(static_cast<size_t>(r) <= n);
        // A piece is taken whole unless the body ended inside it.
        if (static_cast<size_t>(r) < n) VZ_FUZZ_CHECK(HTTPBody_IsDone(&b));
        run.taken += static_cast<size_t>(r);
        VZ_FUZZ_CHECK(b.received == run.body.size() && b.received <= limit);
    }
    run.done = HTTPBody_IsDone(&b);
    if (mode == HTTPBody_Mode_Length && run.done) VZ_FUZZ_CHECK(run.body.size() == length);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 65536) return 0;
    const int mode = data[0] % 4;
    const uint64_t limit = data[1] < 200 ? data[1] * 64u : UINT64_MAX;
    const uint64_t length = static_cast<uint64_t>(data[2]) * 3;
    const size_t step = 1 + data[2] % 13;
    data += 3;
    size -= 3;
    const Run whole = Decode(mode, length, limit, data, size, size ? size : 1);
    const Run pieces = Decode(mode, length, limit, data, size, step);
    VZ_FUZZ_CHECK(whole.error == pieces.error);
    VZ_FUZZ_CHECK(whole.done == pieces.done);
    if (whole.error == 0) {
        VZ_FUZZ_CHECK(whole.body == pieces.body);
        VZ_FUZZ_CHECK(whole.taken == pieces.taken);
    }
    return 0;
}
