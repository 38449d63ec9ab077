/*
 * Reads typed values out of jansson trees, merges trees, and loads and stores them as text. Path
 * getters go through Lookup and answer a default plus an error code; key getters go through
 * KeyGetter and answer a code plus an out value, which is written only on success. Text leaves
 * through DumpTo, which feeds a file or a growing memory text and turns jansson's blanks into TABs
 * on the way. Strings, arrays and nodes handed out by the getters are borrowed from the tree, so
 * they last only as long as it does.
 */
#include "core/util/jansson_extend.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/Saturate.h"
#include "core/wrintf.h"

const char g_jansson_EmptyString[1] = "";

namespace {

// Truncation toward zero that stays defined for every double: out of range saturates, NaN is 0.
template <typename T>
T TruncateDouble(double d) {
    return Saturate_FromDouble<T>(d);
}

// Keeps the low 32 bits and reads them as signed: 3000000000 becomes -1294967296, 4294967296
// becomes 0.
inline int32_t Low32Signed(json_int_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline uint32_t Low32(json_int_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// atoi without its undefined overflow: the leading number, clamped to int.
int ReadInt(const char* text) {
    // strtoll itself stops at the ends of long long, so an overlong number still clamps here. Text
    // without a leading number gives 0, which JSON_getInt answers as a found value, not as its
    // default.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// The value a path getter works on, with its error code.
json_t* Lookup(json_t* value, const char* path, int* error) {
    json_t* found = JSON_getObject(value, path);
    // Written on success too. A typed getter later replaces the 0 with -2 when the value is there
    // but has a type it does not take.
    if (error) *error = found ? 0 : -1;
    return found;
}

void SetError(int* error, int code) {
    if (error) *error = code;
}

// ---- TAB indentation ----
// jansson indents with blanks; stored files use one TAB per level. Its text never holds a raw
// line break inside a string, so the blanks after a line break are exactly the indentation.
struct TabWriter {
    size_t indent;  // blanks per level
    // State kept between callbacks, because jansson hands the text over in pieces that may end in
    // the middle of an indentation.
    bool lineStart;
    size_t blanks;
    json_dump_callback_t sink;
    void* data;
};

int TabCallback(const char* buffer, size_t size, void* user) {
    auto* w = static_cast<TabWriter*>(user);
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        char c = buffer[i];
        if (w->lineStart) {
            if (c == ' ') {
                // Only a full level becomes a TAB. With an indent of 2, four blanks after a line
                // break give two TABs, even when they arrive split over two calls.
                if (++w->blanks == w->indent) {
                    if (w->sink("\t", 1, w->data) != 0) return -1;
                    w->blanks = 0;
                }
                from = i + 1;
                continue;
            }
            w->lineStart = false;
            from = i;
        }
        if (c == '\n') {
            if (w->sink(buffer + from, i + 1 - from, w->data) != 0) return -1;
            w->lineStart = true;
            w->blanks = 0;
            from = i + 1;
        }
    }
    // Sends the rest of this piece. Inside an indentation nothing is pending: the blanks counted
    // so far wait in w->blanks for the next call.
    if (!w->lineStart && from < size && w->sink(buffer + from, size - from, w->data) != 0) return -1;
    return 0;
}

// A growable text on the program's allocator. jansson calls back from C code, so nothing here
// may throw: a failed allocation answers -1, which ends the dump.
struct TextSink {
    // Owned here until Release hands it out; the destructor then gets null instead of the text.
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    ~TextSink() { WAllocator_Free(data); }
    char* Release() {
        char* d = data;
        data = nullptr;
        return d;
    }
};

int AppendToSink(const char* buffer, size_t size, void* user) {
    auto* t = static_cast<TextSink*>(user);
    // The extra byte is for the NUL. Capacity doubles from 256, so a first piece of 300 bytes gets
    // 512.
    if (t->length + size + 1 > t->capacity) {
        size_t capacity = t->capacity ? t->capacity : 256;
        while (capacity < t->length + size + 1) capacity *= 2;
        void* block = t->data;
        if (WAllocator_Realloc(&block, t->length, capacity) != 0) return -1;
        t->data = static_cast<char*>(block);
        t->capacity = capacity;
    }
    std::memcpy(t->data + t->length, buffer, size);
    t->length += size;
    t->data[t->length] = '\0';
    return 0;
}

// Dumps with the TAB form when the flags ask for an indent.
int DumpTo(const json_t* value, size_t flags, json_dump_callback_t sink, void* data) {
    if (!value) return -1;
    size_t indent = flags & JSON_MAX_INDENT;
    // Without an indent there are no TABs to make, so the sink gets jansson's output directly.
    if (indent == 0) return json_dump_callback(value, sink, data, flags);
    TabWriter w{indent, false, 0, sink, data};
    return json_dump_callback(value, TabCallback, &w, flags);
}

template <typename Out, typename Convert>
int KeyGetter(json_t* node, const char* key, Out* out, Convert convert, int nullNodeCode) {
    json_t* v;
    // With a key, node must be an object that holds it, otherwise the answer is -2; without one,
    // node itself is the value. convert then judges the type and writes the result, so a refused
    // value leaves *out as it was.
    if (key) {
        v = node ? json_object_get(node, key) : nullptr;
        if (!v) return -2;
    } else {
        v = node;
        if (!v) return nullNodeCode;
    }
    return convert(v, out);
}

template <typename Out, typename Getter>
int Twin(json_t** nodes, size_t count, const char* key, Out* out, Getter getter) {
    // Stays -1 when there is no node to ask. Otherwise the first node that answers 0 wins, and if
    // all fail, the code of the last non-null node is answered: -2 followed by -3 gives -3. A
    // value of the wrong type in one node does not stop the search in the next.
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

// ---- path getters ----

json_t* JSON_getObject(json_t* value, const char* path) {
    // Walks object keys separated by "/"; arrays are not entered. One leading "/" makes no
    // difference, so "/a/b" and "a/b" find the same value.
    if (!value || !path) return nullptr;
    // The segments are looked up by length in the path itself: nothing is copied, so a path
    // that lives in a shared text buffer stays intact while it is walked.
    const char* rest = path;
    json_t* current = value;
    for (;;) {
        // Skips the one slash the last pass stopped at. In "a//b" the second slash then gives a
        // segment of length 0, which ends the walk with null.
        if (*rest == '/') ++rest;
        const char* slash = std::strchr(rest, '/');
        if (!slash) return json_is_object(current) ? json_object_get(current, rest) : nullptr;
        size_t length = static_cast<size_t>(slash - rest);
        if (length < 1 || length > 1023) return nullptr;
        current = json_is_object(current) ? json_object_getn(current, rest, length) : nullptr;
        if (!current) return nullptr;
        rest = slash;
    }
}

const char* JSON_getString(json_t* value, const char* path, const char* def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    // The text belongs to the JSON value: copy it if the tree may be freed or changed first.
    if (json_is_string(v)) return json_string_value(v);
    SetError(error, -2);
    return def;
}

int JSON_getInt(json_t* value, const char* path, int def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    if (json_is_integer(v)) return Low32Signed(json_integer_value(v));
    if (json_is_real(v)) return TruncateDouble<int32_t>(json_real_value(v));
    if (json_is_string(v)) return ReadInt(json_string_value(v));
    SetError(error, -2);
    return def;
}

double JSON_getDouble(json_t* value, const char* path, double def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    if (json_is_real(v)) return json_real_value(v);
    if (json_is_integer(v)) return static_cast<double>(json_integer_value(v));
    if (json_is_string(v)) {
        // "inf", "nan" and numbers beyond a double are no value to keep.
        const double d = std::atof(json_string_value(v));
        // Text with no leading number reads as 0.0 and passes as a value, whereas "1e999" becomes
        // infinite, falls through and gives the default with -2.
        if (std::isfinite(d)) return d;
    }
    SetError(error, -2);
    return def;
}

int JSON_getBool(json_t* value, const char* path, int def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    // Only true and false count. A stored 1 gives the default with -2, unlike
    // jansson_extend_getBoolValueByName, which reads numbers too.
    if (json_is_true(v)) return 1;
    if (json_is_false(v)) return 0;
    SetError(error, -2);
    return def;
}

json_t* JSON_getArray(json_t* value, const char* path, json_t* def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    if (json_is_array(v)) return v;
    SetError(error, -2);
    return def;
}

uint8_t JSON_getUInt8(json_t* value, const char* path, uint8_t def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    // Keeps the low 8 bits: 300 becomes 44. Reals and texts are refused.
    if (json_is_integer(v)) return static_cast<uint8_t>(static_cast<uint64_t>(json_integer_value(v)));
    SetError(error, -2);
    return def;
}

uint32_t JSON_getUInt32(json_t* value, const char* path, uint32_t def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    if (json_is_integer(v)) return Low32(json_integer_value(v));
    SetError(error, -2);
    return def;
}

uint64_t JSON_getUInt64(json_t* value, const char* path, uint64_t def, int* error) {
    json_t* v = Lookup(value, path, error);
    if (!v) return def;
    if (json_is_integer(v)) return static_cast<uint64_t>(json_integer_value(v));
    SetError(error, -2);
    return def;
}

void JSON_Printf(const json_t* value) {
    if (!value) {
        std::printf("JSON_Printf: JSON is NULL\r\n");
        return;
    }
    char* text = jansson_dumps(value, JSON_INDENT(1));
    if (!text) {
        std::printf("JSON_Printf: failed to dump JSON\r\n");
        return;
    }
    std::printf("%s\r\n", text);
    // The text was allocated through TextSink on the program's allocator, so it must go back
    // through WAllocator_Free and not free.
    WAllocator_Free(text);
}

int JSON_update(json_t* src, json_t* dst) { return jansson_update(src, dst); }

const char* jansson_loadString(json_t* value, const char* path, const char* def) {
    return JSON_getString(value, path, def, nullptr);
}
int jansson_loadInt(json_t* value, const char* path, int def) { return JSON_getInt(value, path, def, nullptr); }
int jansson_loadUInt(json_t* value, const char* path, int def) { return JSON_getInt(value, path, def, nullptr); }
int jansson_loadBool(json_t* value, const char* path, int def) { return JSON_getBool(value, path, def, nullptr); }
json_t* jansson_loadArray(json_t* value, const char* path, json_t* def) {
    return JSON_getArray(value, path, def, nullptr);
}
json_t* jansson_loadObject(json_t* value, const char* path, json_t* def) {
    json_t* v = JSON_getObject(value, path);
    return v ? v : def;
}
float jansson_loadFloat(json_t* value, const char* path, float def) {
    return static_cast<float>(JSON_getDouble(value, path, static_cast<double>(def), nullptr));
}

// ---- key getters ----

int jansson_extend_getNodeByName(json_t* node, const char* key, json_t** out) {
    // The key getters share their codes: -2 for a missing key, -3 for a value of another type or
    // for a null node without a key. The string getter answers -1 in place of -3, and the double
    // getter adds -4 for text that is not a finite number.
    return KeyGetter(node, key, out, [](json_t* v, json_t** o) {
        if (!json_is_object(v)) return -3;
        if (o) *o = v;
        return 0;
    }, -3);
}

int jansson_extend_getIntValueByName(json_t* node, const char* key, int32_t* out) {
    return KeyGetter(node, key, out, [](json_t* v, int32_t* o) {
        int32_t r;
        if (json_is_integer(v)) r = Low32Signed(json_integer_value(v));
        else if (json_is_real(v)) r = TruncateDouble<int32_t>(json_real_value(v));
        else return -3;
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getUIntValueByName(json_t* node, const char* key, uint32_t* out) {
    return KeyGetter(node, key, out, [](json_t* v, uint32_t* o) {
        uint32_t r;
        if (json_is_integer(v)) r = Low32(json_integer_value(v));
        else if (json_is_real(v)) r = TruncateDouble<uint32_t>(json_real_value(v));
        else return -3;
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getUInt64ValueByName(json_t* node, const char* key, uint64_t* out) {
    return KeyGetter(node, key, out, [](json_t* v, uint64_t* o) {
        uint64_t r;
        if (json_is_integer(v)) r = static_cast<uint64_t>(json_integer_value(v));
        else if (json_is_real(v)) r = TruncateDouble<uint64_t>(json_real_value(v));
        else return -3;
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getDblValueByName(json_t* node, const char* key, double* out) {
    return KeyGetter(node, key, out, [](json_t* v, double* o) {
        double r;
        if (json_is_integer(v)) {
            r = static_cast<double>(json_integer_value(v));
        } else if (json_is_real(v)) {
            r = json_real_value(v);
        } else if (json_is_string(v)) {
            const char* text = json_string_value(v);
            char* end = nullptr;
            r = std::strtod(text, &end);
            // The whole text must be the number, so "12abc" is refused, while JSON_getDouble takes
            // its 12. The finite test also refuses "inf", "nan" and "1e999".
            if (*end != '\0' || !std::isfinite(r)) return -4;
        } else {
            return -3;
        }
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getFloatValueByName(json_t* node, const char* key, float* out) {
    return KeyGetter(node, key, out, [](json_t* v, float* o) {
        float r;
        if (json_is_integer(v)) r = static_cast<float>(json_integer_value(v));
        else if (json_is_real(v)) r = static_cast<float>(json_real_value(v));
        else return -3;
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getLngValueByName(json_t* node, const char* key, long* out) {
    // Goes through the 32-bit getter, so the result range is the same where long has 64 bits:
    // larger integers are cut to 32 bits first.
    int32_t v = 0;
    int rc = jansson_extend_getIntValueByName(node, key, &v);
    if (rc == 0 && out) *out = v;
    return rc;
}

int jansson_extend_getULngValueByName(json_t* node, const char* key, unsigned long* out) {
    uint32_t v = 0;
    int rc = jansson_extend_getUIntValueByName(node, key, &v);
    if (rc == 0 && out) *out = v;
    return rc;
}

int jansson_extend_getBoolValueByName(json_t* node, const char* key, int* out) {
    return KeyGetter(node, key, out, [](json_t* v, int* o) {
        int r;
        // A number counts as true only above zero: 0.5 gives 1, while 0 and -1 give 0.
        if (json_is_true(v)) r = 1;
        else if (json_is_false(v)) r = 0;
        else if (json_is_integer(v)) r = json_integer_value(v) > 0 ? 1 : 0;
        else if (json_is_real(v)) r = json_real_value(v) > 0.0 ? 1 : 0;
        else return -3;
        if (o) *o = r;
        return 0;
    }, -3);
}

int jansson_extend_getStringValueByName(json_t* node, const char* key, const char** out) {
    return KeyGetter(node, key, out, [](json_t* v, const char** o) {
        if (!json_is_string(v)) return -1;
        if (o) *o = json_string_value(v);
        return 0;
    }, -1);
}

int jansson_extend_getArrayByName(json_t* node, const char* key, json_t** out) {
    // Another type is reported, not answered as found with nothing handed out.
    return KeyGetter(node, key, out, [](json_t* v, json_t** o) {
        if (!json_is_array(v)) return -3;
        if (o) *o = v;
        return 0;
    }, -3);
}

int jansson_extend_getNodeByName_(json_t** nodes, size_t count, const char* key, json_t** out) {
    // In this and the following forms the order of nodes is the order of preference: list
    // overriding nodes first and fallbacks after them.
    return Twin(nodes, count, key, out, jansson_extend_getNodeByName);
}
int jansson_extend_getIntValueByName_(json_t** nodes, size_t count, const char* key, int32_t* out) {
    return Twin(nodes, count, key, out, jansson_extend_getIntValueByName);
}
int jansson_extend_getUIntValueByName_(json_t** nodes, size_t count, const char* key, uint32_t* out) {
    return Twin(nodes, count, key, out, jansson_extend_getUIntValueByName);
}
int jansson_extend_getUInt64ValueByName_(json_t** nodes, size_t count, const char* key, uint64_t* out) {
    return Twin(nodes, count, key, out, jansson_extend_getUInt64ValueByName);
}
int jansson_extend_getDblValueByName_(json_t** nodes, size_t count, const char* key, double* out) {
    return Twin(nodes, count, key, out, jansson_extend_getDblValueByName);
}
int jansson_extend_getFloatValueByName_(json_t** nodes, size_t count, const char* key, float* out) {
    return Twin(nodes, count, key, out, jansson_extend_getFloatValueByName);
}
int jansson_extend_getLngValueByName_(json_t** nodes, size_t count, const char* key, long* out) {
    return Twin(nodes, count, key, out, jansson_extend_getLngValueByName);
}
int jansson_extend_getULngValueByName_(json_t** nodes, size_t count, const char* key, unsigned long* out) {
    return Twin(nodes, count, key, out, jansson_extend_getULngValueByName);
}
int jansson_extend_getBoolValueByName_(json_t** nodes, size_t count, const char* key, int* out) {
    return Twin(nodes, count, key, out, jansson_extend_getBoolValueByName);
}
int jansson_extend_getStringValueByName_(json_t** nodes, size_t count, const char* key, const char** out) {
    return Twin(nodes, count, key, out, jansson_extend_getStringValueByName);
}
int jansson_extend_getArrayByName_(json_t** nodes, size_t count, const char* key, json_t** out) {
    return Twin(nodes, count, key, out, jansson_extend_getArrayByName);
}

int jansson_extend_check(json_t* node, const char* key, json_type type) {
    json_t* v = key ? (node ? json_object_get(node, key) : nullptr) : node;
    // A missing value and one of another type both give -2. jansson has separate types for true
    // and false, so testing for a boolean takes one call for each.
    return v && json_typeof(v) == type ? 0 : -2;
}

// ---- small helpers ----

json_t* jansson_parse(const char* text) {
    if (!text) return nullptr;
    json_error_t error;
    // The caller owns the new value and releases it with jansson_free; the parse details in error
    // are dropped.
    return json_loads(text, 0, &error);
}

json_t* jansson_parse_packet(const void* data, size_t length) {
    if (!data) return nullptr;
    json_error_t error;
    // The flag makes jansson stop after the first complete value, so padding or further data
    // behind it does not make the parse fail.
    return json_loadb(static_cast<const char*>(data), length, JSON_DISABLE_EOF_CHECK, &error);
}

void jansson_free(json_t* value) {
    // json_decref leaves the shared true, false and null values alone.
    if (value) json_decref(value);
}

const char* jansson_readString(json_t* node, const char* key) {
    const char* s = js_getString(node, key);
    return s ? s : g_jansson_EmptyString;
}

const char* js_getString(json_t* node, const char* key) {
    if (!node || !key) return nullptr;
    return json_string_value(json_object_get(node, key));
}

int jansson_printf(const json_t* value) {
    char* text = jansson_dumps(value, JSON_INDENT(1));
    if (!text) return -1;
    WAllocator_Free(text);
    return 0;
}

json_t* jansson_getPath(json_t* value, const char* path) {
    if (!value || !path) return nullptr;
    // An empty path means the value itself. Otherwise segments are separated by "." and may enter
    // arrays: "list.2.name" takes the key list, its third element, then that element's name.
    if (*path == '\0') return value;
    json_t* current = value;
    const char* segment = path;
    for (;;) {
        const char* dot = std::strchr(segment, '.');
        size_t length = dot ? static_cast<size_t>(dot - segment) : std::strlen(segment);
        if (json_is_object(current)) {
            current = json_object_getn(current, segment, length);
        } else if (json_is_array(current)) {
            // A decimal index, digits only, inside the array.
            if (length == 0 || length > 19) return nullptr;
            // At most 19 digits get here, and 9999999999999999999 still fits an unsigned 64-bit
            // number, so the sum cannot wrap in 64 bits.
            size_t index = 0;
            for (size_t i = 0; i < length; ++i) {
                if (segment[i] < '0' || segment[i] > '9') return nullptr;
                index = index * 10 + static_cast<size_t>(segment[i] - '0');
            }
            current = index < json_array_size(current) ? json_array_get(current, index) : nullptr;
        } else {
            return nullptr;
        }
        if (!current) return nullptr;
        if (!dot) return current;
        segment = dot + 1;
    }
}

// Merges src into dst in place: where both sides hold an object they are merged key by key, other
// values from src replace those in dst, and keys found only in dst stay. With dst
// {"a":{"x":1},"b":2} and src {"a":{"y":3},"b":4}, dst becomes {"a":{"x":1,"y":3},"b":4}.
int jansson_update(json_t* src, json_t* dst) {
    if (!json_is_object(src) || !json_is_object(dst)) return -1;
    const char* key;
    json_t* value;
    json_object_foreach(src, key, value) {
        json_t* target = json_object_get(dst, key);
        if (json_is_object(value) && json_is_object(target)) {
            // Both trees can already share one object after an earlier json_object_set; merging it
            // into itself would change nothing, so it is left out.
            if (value != target) jansson_update(value, target);
        } else {
            // json_object_set adds a reference, not a copy: afterwards src and dst share the
            // value, and a later change inside it shows in both.
            json_object_set(dst, key, value);
        }
    }
    return 0;
}

// ---- files ----

namespace {
int WriteToFile(const char* buffer, size_t size, void* data) {
    return std::fwrite(buffer, 1, size, static_cast<FILE*>(data)) == size ? 0 : -1;
}
}  // namespace

json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error) {
    std::printf("Loading JSON file: %s\n", path ? path : "");
    FILE* f = std::fopen(Folder_GetFullPath(path), "rb");
    if (!f) {
        if (error) {
            // jansson has not seen a file at this point, so the error is filled in by hand, with
            // -1 for a position that does not exist. A parse failure further down is reported by
            // json_loadf itself.
            std::memset(error, 0, sizeof(*error));
            error->line = error->column = -1;
            std::snprintf(error->source, sizeof(error->source), "%s", path ? path : "");
            std::snprintf(error->text, sizeof(error->text), "unable to open %s: %s", path ? path : "",
                          std::strerror(errno));
        }
        return nullptr;
    }
    json_t* value = json_loadf(f, flags, error);
    std::fclose(f);
    return value;
}

int jansson_dump_file(const json_t* value, const char* path, size_t flags) {
    if (!value) return -1;
    FileReplace r;
    // Once begun, the replacement must be ended by one abort or one commit, as both ways out below
    // do. A failure up to the end of the dump answers -1, a failed commit -2.
    if (File_ReplaceBegin(&r, path, 0666) != 0) return -1;
    if (DumpTo(value, flags, WriteToFile, r.file) != 0) {
        File_ReplaceAbort(&r);
        return -1;
    }
    return File_ReplaceCommit(&r) == 0 ? 0 : -2;
}

// ---- text forms ----

char* jansson_dumps(const json_t* value, size_t flags) {
    TextSink text;
    if (DumpTo(value, flags, AppendToSink, &text) != 0) return nullptr;
    // An empty dump still answers a text.
    if (!text.data && AppendToSink("", 0, &text) != 0) return nullptr;
    // Hands the text to the caller, who frees it with WAllocator_Free. On the failure returns
    // above, TextSink's destructor frees what was collected.
    return text.Release();
}

int jansson_store_config(json_t** slot, json_t* config, const char* path) {
    if (config) {
        // The new reference is taken before the old one is dropped, so passing the object already
        // in the slot does not free it in between. The caller keeps its own reference to config.
        json_incref(config);
        jansson_free(*slot);
        *slot = config;
    } else if (!*slot) {
        *slot = json_pack("{s:i}", "version", 1);
    }
    // Null here means the default could not be built. From this point on, -2 tells that the slot
    // holds a config that was not stored, so memory and file may differ.
    if (!*slot) return -1;
    if (!path) return -2;
    const int r = jansson_dump_file(*slot, path, JSON_INDENT(1));
    if (r != 0) {
        wrintf("jansson_dump_file: %i\r\n", r);
        return -2;
    }
    return 0;
}

json_t* jansson_merged_copy(const json_t* current, json_t* update) {
    if (!json_is_object(update)) return nullptr;
    json_t* copy = current ? json_deep_copy(current) : json_object();
    // update is copied too, because jansson_update puts references into its target; without the
    // copy the result would share nested values with update.
    json_t* changes = json_deep_copy(update);
    const bool merged = copy && changes && jansson_update(changes, copy) == 0;
    // Right on success and failure alike: values that copy took over carry their own reference,
    // and jansson_free accepts the null of a failed deep copy.
    jansson_free(changes);
    if (!merged) {
        jansson_free(copy);
        return nullptr;
    }
    return copy;
}
