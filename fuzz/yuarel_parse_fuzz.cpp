// Fuzz target of the URL splitter. Every text the record holds must lie inside its own copy and
// be terminated there, the port must be a port, and path and query must split within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/yuarel.h"

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}

void Inside(const char* p, const char* start, size_t len) {
    if (!p) return;
    Check(p >= start && p <= start + len);
    Check(std::memchr(p, '\0', static_cast<size_t>(start + len + 1 - p)) != nullptr);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    yuarel u;
    const int r = yuarel_init(&u, text.c_str());
    Check(r <= 0 && r >= -4);
    if (r != 0) {
        Check(u.copy == nullptr);
        return 0;
    }
    const size_t len = std::strlen(text.c_str());
    for (const char* p : {u.scheme, u.username, u.password, u.host, u.path, u.query, u.fragment}) Inside(p, u.copy, len);
    Check(u.port >= 0 && u.port <= 65535);
    if (u.path) {
        char* parts[8];
        const int n = yuarel_split_path(u.path, parts, 8);
        Check(n >= -1 && n <= 8);
        for (int i = 0; i < n; ++i) Inside(parts[i], u.copy, len);
    }
    if (u.query) {
        yuarel_param params[8];
        const int n = yuarel_parse_query(u.query, '&', params, 8);
        Check(n >= -1 && n <= 8);
        for (int i = 0; i < n; ++i) {
            Inside(params[i].key, u.copy, len);
            Inside(params[i].val, u.copy, len);
        }
    }
    yuarel_dispose(&u);
    return 0;
}
