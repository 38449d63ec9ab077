/*
 * Looks up an object member by name in a parsed JSON tree and converts its value to the C type the
 * caller asks for. A typed getter passes a small conversion function to Get, which finds the
 * member through Member, converts into a local and copies to the caller only on success. The long
 * and float getters build on the int, unsigned and double ones, and the underscore twins run a
 * getter over several nodes through Twin. Nothing here copies strings or nodes, so pointers handed
 * out last only as long as the tree. The packet parse at the end produces such a tree.
 */
#include "core/util/json_extend.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/util/Saturate.h"
#include "core/wrintf.h"

namespace {

// A plain cast of a double outside the range of T is undefined in C++, so the integer getters
// convert their double members through this one call.
template <typename T>
T TruncateDouble(double d) {
    return Saturate_FromDouble<T>(d);
}

// The member of node named key (the first one). 0 and the value, or the lookup's failure code.
int Member(json_value* node, const char* key, json_value** value) {
    // The order of the checks decides the code: a node that is no object answers -1 even when key
    // is null as well.
    if (!node) return -3;
    if (node->type != json_type_object) return -1;
    if (!key) return -2;
    const size_t length = std::strlen(key);
    for (unsigned i = 0; i < node->u.object.length; ++i) {
        const json_object_entry& e = node->u.object.values[i];
        // Comparing lengths first keeps memcmp inside the name and stops prefixes from matching:
        // key "id" has length 2, so "idx" with length 3 is passed over.
        if (e.name_length == length && std::memcmp(e.name, key, length) == 0) {
            *value = e.value;
            return 0;
        }
    }
    return -2;
}

// Decimal texts: the whole text must be the number. The 32-bit readers saturate at their range,
// as the controller's 32-bit strtol/strtoul do; the 64-bit reader keeps all 64 bits.
int ReadSigned32(const char* text, int32_t* out) {
    // strtoll itself stops at the 64-bit limits, so the clamps below also hold for longer texts.
    // "3000000000" becomes 2147483647, while "12x" leaves end at the x and answers -4.
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (*end != '\0') return -4;
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    *out = static_cast<int32_t>(v);
    return 0;
}

int ReadUnsigned64(const char* text, uint64_t* out) {
    char* end = nullptr;
    // A number too large for 64 bits is not an error here: strtoull answers its maximum,
    // 18446744073709551615, and end still reaches the terminator.
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0') return -4;
    *out = v;
    return 0;
}

// Reads with 64 bits first so that an excess can be seen and clamped: "5000000000" gives
// 4294967295 instead of its low 32 bits.
int ReadUnsigned32(const char* text, uint32_t* out) {
    uint64_t v = 0;
    if (ReadUnsigned64(text, &v) != 0) return -4;
    *out = v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
    return 0;
}

int ReadDouble(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan" and turns "1e999" into infinity; the finite test refuses
    // them all with -4.
    if (*end != '\0' || !std::isfinite(v)) return -4;
    *out = v;
    return 0;
}

// Shared body of the typed getters. convert receives the found member and a local result, so it
// can write without checking for null, and a failed conversion can't leave a partial value with
// the caller. A null out is allowed and turns the call into a test that the member exists and
// converts.
template <typename Out, typename Convert>
int Get(json_value* node, const char* key, Out* out, Convert convert) {
    json_value* v = nullptr;
    int rc = Member(node, key, &v);
    if (rc != 0) return rc;
    Out r{};
    rc = convert(v, &r);
    if (rc == 0 && out) *out = r;
    return rc;
}

// The result keeps the answer of the latest node tried, so an earlier -2 is replaced by a later
// -3. For example, with a null node, an object lacking the key and an object holding it, the first
// is skipped, the second gives -2 and the third ends the loop with 0.
template <typename Out, typename Getter>
int Twin(json_value** nodes, size_t count, const char* key, Out* out, Getter getter) {
    int result = -1;
    if (!nodes) return result;
    for (size_t i = 0; i < count; ++i) {
        if (!nodes[i]) continue;
        result = getter(nodes[i], key, out);
        if (result == 0) break;
    }
    return result;
}

}  // namespace

int json_extend_getNodeByName(json_value* node, const char* key, json_value** out) {
    // Get leaves out alone on failure, so the pointer has to be cleared here for a missing key to
    // read as null.
    if (node && out) *out = nullptr;
    return Get(node, key, out, [](json_value* v, json_value** o) {
        *o = v;
        return 0;
    });
}

int json_extend_getIntValueByName(json_value* node, const char* key, int32_t* out) {
    return Get(node, key, out, [](json_value* v, int32_t* o) {
        switch (v->type) {
        // Integers wrap where strings saturate: the member 3000000000 gives -1294967296, but the
        // string "3000000000" gives 2147483647.
        case json_type_integer: *o = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v->u.integer))); return 0;
        case json_type_double: *o = TruncateDouble<int32_t>(v->u.dbl); return 0;
        case json_type_string: return ReadSigned32(v->u.string.ptr, o);
        default: return -3;
        }
    });
}

int json_extend_getUIntValueByName(json_value* node, const char* key, uint32_t* out) {
    return Get(node, key, out, [](json_value* v, uint32_t* o) {
        switch (v->type) {
        // Keeps the low 32 bits, so -1 becomes 4294967295 and 4294967296 becomes 0.
        case json_type_integer: *o = static_cast<uint32_t>(static_cast<uint64_t>(v->u.integer)); return 0;
        case json_type_double: *o = TruncateDouble<uint32_t>(v->u.dbl); return 0;
        case json_type_string: return ReadUnsigned32(v->u.string.ptr, o);
        default: return -3;
        }
    });
}

int json_extend_getUInt64ValueByName(json_value* node, const char* key, uint64_t* out) {
    return Get(node, key, out, [](json_value* v, uint64_t* o) {
        switch (v->type) {
        case json_type_integer: *o = static_cast<uint64_t>(v->u.integer); return 0;
        case json_type_double: *o = TruncateDouble<uint64_t>(v->u.dbl); return 0;
        case json_type_string: return ReadUnsigned64(v->u.string.ptr, o);
        default: return -3;
        }
    });
}

int json_extend_getDblValueByName(json_value* node, const char* key, double* out) {
    return Get(node, key, out, [](json_value* v, double* o) {
        switch (v->type) {
        // Integers beyond 2^53 may be rounded, as a double can't hold each of them:
        // 9007199254740993 becomes 9007199254740992.
        case json_type_integer: *o = static_cast<double>(v->u.integer); return 0;
        // A number beyond a double (20e333) is read as infinity: no value, and written again
        // it would be no JSON.
        case json_type_double:
            if (!std::isfinite(v->u.dbl)) return -3;
            *o = v->u.dbl;
            return 0;
        case json_type_string: return ReadDouble(v->u.string.ptr, o);
        default: return -3;
        }
    });
}

int json_extend_getFloatValueByName(json_value* node, const char* key, float* out) {
    double d = 0;
    int rc = json_extend_getDblValueByName(node, key, &d);
    if (rc == 0 && out) *out = static_cast<float>(d);
    return rc;
}

// The value passes through 32 bits even where long has 64, so the integer member 5000000000 gives
// 705032704 on every platform.
int json_extend_getLngValueByName(json_value* node, const char* key, long* out) {
    int32_t v = 0;
    int rc = json_extend_getIntValueByName(node, key, &v);
    if (rc == 0 && out) *out = v;
    return rc;
}

int json_extend_getULngValueByName(json_value* node, const char* key, unsigned long* out) {
    uint32_t v = 0;
    int rc = json_extend_getUIntValueByName(node, key, &v);
    if (rc == 0 && out) *out = v;
    return rc;
}

int json_extend_getBoolValueByName(json_value* node, const char* key, int* out) {
    return Get(node, key, out, [](json_value* v, int* o) {
        switch (v->type) {
        case json_type_boolean: *o = v->u.boolean ? 1 : 0; return 0;
        // Negative numbers count as false, unlike in a C condition: -1 gives 0.
        case json_type_integer: *o = v->u.integer > 0 ? 1 : 0; return 0;
        case json_type_double: *o = v->u.dbl > 0.0 ? 1 : 0; return 0;
        case json_type_string: {
            const char* s = v->u.string.ptr;
            // The match is exact, so "TRUE" and "1" answer -4 although the integer 1 is accepted.
            if (std::strcmp(s, "true") == 0 || std::strcmp(s, "True") == 0) *o = 1;
            else if (std::strcmp(s, "false") == 0 || std::strcmp(s, "False") == 0) *o = 0;
            else return -4;
            return 0;
        }
        default: return -3;
        }
    });
}

int json_extend_getStringValueByName(json_value* node, const char* key, const char** out) {
    if (node && out) *out = nullptr;
    return Get(node, key, out, [](json_value* v, const char** o) {
        // Numbers are not turned into text; they answer -3 and out stays null from the line above.
        if (v->type != json_type_string) return -3;
        *o = v->u.string.ptr;
        return 0;
    });
}

// Unlike the node and string getters, this one does not clear out first, so on failure the
// caller's old pointer remains and the return code must be checked.
int json_extend_getArrayByName(json_value* node, const char* key, json_value** out) {
    return Get(node, key, out, [](json_value* v, json_value** o) {
        if (v->type != json_type_array) return -3;
        *o = v;
        return 0;
    });
}

// Twin skips null nodes, so a -3 from any of these twins means a refused member type. When no node
// is tried, the getter never runs and out is not even cleared.
int json_extend_getNodeByName_(json_value** nodes, size_t count, const char* key, json_value** out) {
    return Twin(nodes, count, key, out, json_extend_getNodeByName);
}
int json_extend_getIntValueByName_(json_value** nodes, size_t count, const char* key, int32_t* out) {
    return Twin(nodes, count, key, out, json_extend_getIntValueByName);
}
int json_extend_getUIntValueByName_(json_value** nodes, size_t count, const char* key, uint32_t* out) {
    return Twin(nodes, count, key, out, json_extend_getUIntValueByName);
}
int json_extend_getUInt64ValueByName_(json_value** nodes, size_t count, const char* key, uint64_t* out) {
    return Twin(nodes, count, key, out, json_extend_getUInt64ValueByName);
}
int json_extend_getDblValueByName_(json_value** nodes, size_t count, const char* key, double* out) {
    return Twin(nodes, count, key, out, json_extend_getDblValueByName);
}
int json_extend_getFloatValueByName_(json_value** nodes, size_t count, const char* key, float* out) {
    return Twin(nodes, count, key, out, json_extend_getFloatValueByName);
}
int json_extend_getLngValueByName_(json_value** nodes, size_t count, const char* key, long* out) {
    return Twin(nodes, count, key, out, json_extend_getLngValueByName);
}
int json_extend_getULngValueByName_(json_value** nodes, size_t count, const char* key, unsigned long* out) {
    return Twin(nodes, count, key, out, json_extend_getULngValueByName);
}
int json_extend_getBoolValueByName_(json_value** nodes, size_t count, const char* key, int* out) {
    return Twin(nodes, count, key, out, json_extend_getBoolValueByName);
}
int json_extend_getStringValueByName_(json_value** nodes, size_t count, const char* key, const char** out) {
    return Twin(nodes, count, key, out, json_extend_getStringValueByName);
}
int json_extend_getArrayByName_(json_value** nodes, size_t count, const char* key, json_value** out) {
    return Twin(nodes, count, key, out, json_extend_getArrayByName);
}

json_value* json_parse_packet(const void* data, size_t length) {
    // A packet is outside input: its tree may not grow past the packet cap.
    json_settings settings{};
    // The allocator fields stay null, which selects the system allocator; json_value_free relies
    // on that when the caller releases the tree.
    settings.max_memory = JSON_PACKET_MAX_MEMORY;
    char error[json_error_max];
    // Null data is passed with length 0, whatever length the caller gave. The error buffer is not
    // initialised, so it may be read only after a null root.
    json_value* root = json_parse_ex(&settings, static_cast<const char*>(data), data ? length : 0, error);
    if (!root) wrintf("Doradoz JSON error: %s\r\n", error);
    return root;
}
