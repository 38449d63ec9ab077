// The ComValue text parser over outside texts: what it accepts it accepted whole up to a ")",
// prints again in a form it accepts, and (except for the rounded FLOAT and DOUBLE texts) parses
// back to the same value.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/types/ComValue.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
    ComValue v;
    ComValue_SetUInt8(&v, 0xa5);
    const ComValue before = v;
    const int r = ComValue_Parse(text.c_str(), &v);
    if (r <= 0) {
        VZ_FUZZ_CHECK(r >= -36 && r <= -1);
        VZ_FUZZ_CHECK(std::memcmp(&before, &v, sizeof v) == 0);  // a failure leaves the output alone
        return 0;
    }
    VZ_FUZZ_CHECK(static_cast<size_t>(r) <= std::strlen(text.c_str()));
    VZ_FUZZ_CHECK(text[static_cast<size_t>(r) - 1] == ')');
    VZ_FUZZ_CHECK(ComValue_Parse(text.c_str(), nullptr) == r);

    const std::string printed = ComValue_ToString(&v);
    ComValue again;
    const int r2 = ComValue_Parse(printed.c_str(), &again);
    VZ_FUZZ_CHECK(r2 == static_cast<int>(printed.size()));
    VZ_FUZZ_CHECK(again.type == v.type);
    if (v.type != ComValue_Type_FLOAT && v.type != ComValue_Type_DOUBLE) {
        VZ_FUZZ_CHECK(ComValue_Compare(&v, &again) == 0);
        VZ_FUZZ_CHECK(printed == ComValue_ToString(&again));
    }
    return 0;
}
