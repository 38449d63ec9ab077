/*
 * Writes a JSON tree as one canonical string, so that two trees can be compared as text. The walk
 * keeps its own stack of open containers, each with the index of its next child, in place of
 * recursion. Each turn prints the current value, then takes the next child or closes containers
 * that have none left.
 */
#include "tests/support/JsonTreeDump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace vz::test {
namespace {
// The length and hex form keeps quotes, commas and zero bytes from being mistaken for structure:
// "ab" becomes 2:6162.
void PutBytes(std::string& out, const char* p, unsigned len) {
    static const char kHex[] = "0123456789abcdef";
    out += std::to_string(len);
    out += ':';
    for (unsigned i = 0; i < len; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}
}  // namespace

std::string DumpJsonTree(const json_value* root, bool* linksOk) {
    std::string out;
    if (linksOk) *linksOk = true;
    std::vector<std::pair<const json_value*, unsigned>> stack;
    const json_value* v = root;
    // A root must have no parent. A null root gives an empty string.
    if (v && v->parent != nullptr && linksOk) *linksOk = false;
    while (true) {
        if (v) {
            char b[40];
            switch (v->type) {
            case json_type_null: out += 'n'; break;
            case json_type_boolean: out += v->u.boolean ? "b1" : "b0"; break;
            case json_type_integer:
                std::snprintf(b, sizeof(b), "i%" PRId64, v->u.integer);
                out += b;
                break;
            case json_type_double: {
                uint64_t bits;
                // The bit pattern tells 0.0 from -0.0 and avoids decimal rounding; 1.0 becomes
                // d3ff0000000000000.
                std::memcpy(&bits, &v->u.dbl, sizeof(bits));
                std::snprintf(b, sizeof(b), "d%016" PRIx64, bits);
                out += b;
                break;
            }
            case json_type_string:
                out += 's';
                PutBytes(out, v->u.string.ptr, v->u.string.length);
                // Reads one byte past the length, since a string is expected to be zero-terminated
                // there.
                if (v->u.string.ptr[v->u.string.length] != '\0' && linksOk) *linksOk = false;
                break;
            case json_type_array:
            case json_type_object:
                out += v->type == json_type_array ? 'a' : 'o';
                // The array member's length is read for objects too, which relies on both union
                // members keeping it in the same place.
                out += std::to_string(v->u.array.length);
                out += v->type == json_type_array ? '[' : '{';
                stack.emplace_back(v, 0u);
                break;
            default: out += '?'; break;
            }
        }
        v = nullptr;
        while (!stack.empty()) {
            auto& [c, i] = stack.back();
            if (i < c->u.array.length) {
                if (i > 0) out += ',';
                if (c->type == json_type_array) {
                    v = c->u.array.values[i];
                } else {
                    const json_object_entry& e = c->u.object.values[i];
                    PutBytes(out, e.name, e.name_length);
                    out += '=';
                    v = e.value;
                }
                // Advanced before the child is visited, so the walk resumes at the following one.
                // [1,null] comes out as a2[i1,n].
                ++i;
                if (linksOk && (!v || v->parent != c)) *linksOk = false;
                break;
            }
            out += c->type == json_type_array ? ']' : '}';
            stack.pop_back();
        }
        if (!v) break;
    }
    return out;
}

}  // namespace vz::test
