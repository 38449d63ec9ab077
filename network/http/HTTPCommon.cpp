#include "network/http/HTTPCommon.h"

#include <cstdio>
#include <cstring>

namespace {
bool IsTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
}  // namespace

int HTTPCommon_IsSafeURL(const char* url) {
    if (!url) return 0;
    size_t n = 0;
    for (; url[n]; ++n) {
        const auto c = static_cast<unsigned char>(url[n]);
        if (c <= 0x20 || c == 0x7F) return 0;
        if (n >= 1023) return 0;
    }
    return n > 0 ? 1 : 0;
}

int HTTPCommon_IsSafeHeaderName(const char* name) {
    if (!name) return 0;
    size_t n = 0;
    for (; name[n]; ++n) {
        if (!IsTokenChar(static_cast<unsigned char>(name[n])) || n >= 255) return 0;
    }
    return n > 0 ? 1 : 0;
}

int HTTPCommon_IsSafeHeaderValue(const char* value) {
    if (!value) return 0;
    for (const char* p = value; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;
    }
    return 1;
}

const char* HTTPCommon_DisplayURL(const char* url, char* out, size_t size) {
    if (!out || size == 0) return out;
    out[0] = '\0';
    if (!url) return out;
    // The user part sits between "://" and the last "@" before the path.
    const char* start = std::strstr(url, "://");
    if (start) {
        start += 3;
        const char* end = start + std::strcspn(start, "/?#");
        const char* at = nullptr;
        for (const char* p = start; p < end; ++p)
            if (*p == '@') at = p;
        if (at) {
            std::snprintf(out, size, "%.*s***%s", static_cast<int>(start - url), url, at);
            return out;
        }
    }
    std::snprintf(out, size, "%s", url);
    return out;
}
