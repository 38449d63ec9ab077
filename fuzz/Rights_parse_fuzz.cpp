// The rights text is configuration that can be written remotely. Whatever it holds: the walk
// hands out canonical uuids with five characters and always moves forward inside the text, a
// match answers 0, 1 or 2, and nothing written before an entry can hide it: a deny entry put
// after any text denies every right.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "network/rozo/Rights.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text;
    for (size_t i = 0; i < size; ++i) text += data[i] ? static_cast<char>(data[i]) : ' ';

    const char* begin = text.c_str();
    const char* end = begin + text.size();
    uuid id;
    char letters[6];
    uuid last;
    uuid_Clear(&last);
    for (const char* p = begin; (p = Rights_GetNext(p, &id, letters)) != nullptr;) {
        VZ_FUZZ_CHECK(p > begin && p <= end);
        VZ_FUZZ_CHECK(std::strlen(letters) == 5);
        VZ_FUZZ_CHECK(uuid_Validate(id.text) == 1);
        last = id;
    }
    for (int pos = 0; pos < 5; ++pos) {
        const int r = Rights_Match(last.data, begin, pos);
        VZ_FUZZ_CHECK(r >= 0 && r <= 2);
    }

    uuid who;
    VZ_FUZZ_CHECK(uuid_Parse(&who, "a3d1e733-06cb-4741-8570-15393e262402") == 0);
    const std::string denied = text + ";U-A3D1E733-06CB-4741-8570-15393E262402#XXXXX;";
    for (int pos = 0; pos < 5; ++pos) VZ_FUZZ_CHECK(Rights_Match(who.data, denied.c_str(), pos) == 0);
    const char* p = denied.c_str();
    const char* after = nullptr;
    while ((p = Rights_GetNext(p, &id, letters)) != nullptr) after = p;
    VZ_FUZZ_CHECK(after == denied.c_str() + denied.size());
    VZ_FUZZ_CHECK(uuid_Compare(id.data, who.data) == 0 && std::strcmp(letters, "XXXXX") == 0);
    return 0;
}
