// Fuzz target of the base64 decoder. The first byte picks the room given to the decoder (0 means
// unchecked, with room for the largest answer); the rest is the text. The decoder must never
// write past the room, must answer within it, and what it decodes must encode back to the text
// it consumed (canonical texts) or at least to as many characters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/util/base64.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int room = data[0] % 64;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    // Exactly the room on the heap, so that a write past it is seen.
    const size_t cap = room > 0 ? static_cast<size_t>(room) : len / 4 * 3 + 3;
    std::vector<uint8_t> out(cap ? cap : 1);
    const int n = base64_decode_s(text, len, out.data(), room);
    VZ_FUZZ_CHECK(n >= -1);
    if (n < 0) {
        VZ_FUZZ_CHECK(room > 0);
        return 0;
    }
    VZ_FUZZ_CHECK(static_cast<size_t>(n) <= cap);
    size_t used = 0;
    while (used < len && base64_is_base64(text[used])) ++used;
    VZ_FUZZ_CHECK(static_cast<size_t>(n) == used / 4 * 3 + (used % 4 >= 2 ? used % 4 - 1 : 0));
    std::vector<char> again(base64_length(static_cast<size_t>(n)) + 1);
    const int m = base64_encode_s(out.data(), static_cast<size_t>(n), again.data(), static_cast<int>(again.size()));
    VZ_FUZZ_CHECK(m == static_cast<int>(base64_length(static_cast<size_t>(n))));
    // Whole groups come back exactly.
    VZ_FUZZ_CHECK(std::memcmp(again.data(), text, used / 4 * 4) == 0);
    return 0;
}
