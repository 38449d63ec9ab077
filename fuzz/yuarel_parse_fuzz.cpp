// Fuzz target of the URL splitter. Every text the record holds must lie inside its own copy and
// be terminated there, the port must be a port, and path and query must split within bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/util/yuarel.h"
#include "fuzz/FuzzSupport.h"

namespace {

void Inside(const char* p, const char* start, size_t len) {
    if (!p) return;
    VZ_FUZZ_CHECK(p >= start && p <= start + len);
    VZ_FUZZ_CHECK(std::memchr(p, '\0', static_cast<size_t>(start + len + 1 - p)) != nullptr);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    yuarel u;
    const int r = yuarel_init(&u, text.c_str());
    VZ_FUZZ_CHECK(r <= 0 && r >= -4);
    if (r != 0) {
        VZ_FUZZ_CHECK(u.copy == nullptr);
        return 0;
    }
    const size_t len = std::strlen(text.c_str());
    for (const char* p : {u.scheme, u.username, u.password, u.host, u.path, u.query, u.fragment}) Inside(p, u.copy, len);
    VZ_FUZZ_CHECK(u.port >= 0 && u.port <= 65535);
    if (u.path) {
        char* parts[8];
        const int n = yuarel_split_path(u.path, parts, 8);
        VZ_FUZZ_CHECK(n >= -1 && n <= 8);
        for (int i = 0; i < n; ++i) Inside(parts[i], u.copy, len);
    }
    if (u.query) {
        yuarel_param params[8];
        const int n = yuarel_parse_query(u.query, '&', params, 8);
        VZ_FUZZ_CHECK(n >= -1 && n <= 8);
        for (int i = 0; i < n; ++i) {
            Inside(params[i].key, u.copy, len);
            Inside(params[i].val, u.copy, len);
        }
    }
    yuarel_dispose(&u);
    return 0;
}
