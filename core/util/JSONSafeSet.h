#pragma once
// The bytes that the JSON-safe filters keep (wString_RemoveJSONUnsafe, String_ToJSONSafe), taken
// from this UTF-8 text: a byte passes when it occurs anywhere in it, so the lead and trail bytes
// of the degree sign and the Swedish letters pass one by one.
#include <array>

inline constexpr const char kJSONSafeText[] =
    " !$#%&'()*+'-,./\xC2\xB0"
    "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\x85\xC3\x84\xC3\x96"
    "[]_abcdefghijklmnopqrstuvwxyz\xC3\xA5\xC3\xA4\xC3\xB6{|}~";

inline constexpr std::array<bool, 256> kJSONSafe = [] {
    std::array<bool, 256> set{};
    for (const char* p = kJSONSafeText; *p; ++p) set[static_cast<unsigned char>(*p)] = true;
    return set;
}();
