// The ComValue wire reader over a stream of outside bytes: every value it accepts is written
// again and reads back equal, in the wire form and in the raw form, and its texts stay bounded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types/ComValue.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // A heap copy of exactly the input's size, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    Buffer in;
    if (Buffer_Set(&in, bytes.empty() ? reinterpret_cast<uint8_t*>(&in) : bytes.data(), static_cast<uint32_t>(size)) != 0)
        return 0;
    VZ_FUZZ_CHECK(Buffer_ForwardWrite(&in, static_cast<uint32_t>(size)) == 0);

    Buffer out;
    VZ_FUZZ_CHECK(Buffer_Allocate(&out, 16, 1) == 0);
    for (;;) {
        const uint32_t before = in.m_BytesLeft;
        ComValue v;
        const int r = Buffer_ReadComValue(&in, &v);
        if (r != 0) {
            VZ_FUZZ_CHECK(r < 0);
            VZ_FUZZ_CHECK(in.m_BytesLeft == before);  // a refused value consumes nothing
            break;
        }
        VZ_FUZZ_CHECK(in.m_BytesLeft < before);
        VZ_FUZZ_CHECK(std::strlen(ComValue_ToString(&v)) < 1024);
        VZ_FUZZ_CHECK(std::strlen(ComValue_ToString_ex(&v)) < 1024);

        Buffer_Reset(&out);
        VZ_FUZZ_CHECK(Buffer_AddComValue(&out, &v) == 0);
        ComValue again;
        VZ_FUZZ_CHECK(Buffer_ReadComValue(&out, &again) == 0);
        VZ_FUZZ_CHECK(out.m_BytesLeft == 0);
        VZ_FUZZ_CHECK(again.type == v.type);
        if (v.type != ComValue_Type_IP) VZ_FUZZ_CHECK(ComValue_Compare(&v, &again) == 0);

        uint8_t raw[ComValue_AreaSize];
        const int n = ComValue_WriteToBuffer(&v, raw, sizeof raw);
        VZ_FUZZ_CHECK(n >= 0);
        ComValue back;
        ComValue_Clear(&back);
        back.type = v.type;
        back.length = v.length;
        VZ_FUZZ_CHECK(ComValue_ReadFromBuffer(&back, raw, static_cast<uint32_t>(n)) == n);
        VZ_FUZZ_CHECK(ComValue_Compare(&v, &back) == 0);
    }
    Buffer_Free(&out);
    return 0;
}
