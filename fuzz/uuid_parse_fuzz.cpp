// uuid parsing of outside texts: an accepted text leaves only the canonical lower-case text in the
// record (whatever followed the uuid never reaches it), a refused one leaves the record alone,
// and no parser reads past the stated length.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/uuid.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {
void CheckCanonical(const uuid& id) {
    VZ_FUZZ_CHECK(std::strlen(id.text) == uuid_TextLength);
    VZ_FUZZ_CHECK(uuid_Validate(id.text) == 1);
    for (int i = 0; i < uuid_TextLength; ++i) {
        const char c = id.text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        VZ_FUZZ_CHECK(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')));
    }
    char again[uuid_TextLength + 1];
    uuid_ToString(id.data, again);
    VZ_FUZZ_CHECK(std::strcmp(again, id.text) == 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    // Not NUL-terminated: uuid_Parse_ must stop at the length it is given.
    std::vector<char> raw(data, data + size);
    uuid id;
    uuid_Clear(&id);
    const uuid cleared = id;
    const int consumed = uuid_Parse_(&id, raw.empty() ? nullptr : raw.data(), static_cast<uint32_t>(size));
    VZ_FUZZ_CHECK(consumed <= static_cast<int>(size));
    VZ_FUZZ_CHECK(consumed >= -3);
    CheckCanonical(id);

    const std::string text(raw.begin(), raw.end());
    uuid parsed;
    uuid_Clear(&parsed);
    if (uuid_Parse(&parsed, text.c_str()) == 0) {
        CheckCanonical(parsed);
        VZ_FUZZ_CHECK(uuid_tryParse(&id, text.c_str()) == 1);
        VZ_FUZZ_CHECK(uuid_Compare(id.data, parsed.data) == 0);
        // The canonical text is the input's first 36 characters, lower-cased.
        for (int i = 0; i < uuid_TextLength; ++i)
            VZ_FUZZ_CHECK(parsed.text[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        VZ_FUZZ_CHECK(uuid_Validate(text.c_str()) == (std::strlen(text.c_str()) == uuid_TextLength ? 1 : 0));
    } else {
        VZ_FUZZ_CHECK(std::memcmp(&cleared, &parsed, sizeof parsed) == 0);
        VZ_FUZZ_CHECK(uuid_Validate(text.c_str()) == 0);
    }
    return 0;
}
