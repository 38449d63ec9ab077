// Fuzz target of the hex parsers. The first byte picks the room and the parser; the rest is the
// text. No parser writes past the room or answers more than it; bytes printed back with
// hex_toString parse to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/hex.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t room = data[0] % 40;
    const int which = data[0] / 40 % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated copy
    std::vector<uint8_t> out(room ? room : 1);
    int n;
    size_t consumed = 0;
    if (which == 0) n = hex_parse(text.c_str(), text.size(), out.data(), room);
    else if (which == 1) n = hex_parse_ex(text.c_str(), text.size(), out.data(), room);
    else n = hex_parse_string(text.c_str(), out.data(), room, &consumed);
    VZ_FUZZ_CHECK(n >= -1 && (n < 0 || static_cast<size_t>(n) <= room));
    if (which == 2) VZ_FUZZ_CHECK(consumed <= text.size());
    if (n > 0) {
        std::vector<char> printed(2 * static_cast<size_t>(n) + 1);
        VZ_FUZZ_CHECK(hex_toString(out.data(), static_cast<size_t>(n), printed.data(), printed.size()) == printed.data());
        std::vector<uint8_t> back(static_cast<size_t>(n));
        VZ_FUZZ_CHECK(hex_parse(printed.data(), printed.size() - 1, back.data(), back.size()) == n);
        VZ_FUZZ_CHECK(std::memcmp(back.data(), out.data(), back.size()) == 0);
    }
    return 0;
}
