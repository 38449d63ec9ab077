#pragma once
// The second JSON reader: read-only, one call turns a text of known length into a tree of
// json_value nodes, one call frees it. Used where relay packets and the files of the alarm and
// schedule services are read; queried through the json_extend_* getters.
//
// The tree, strings and member arrays included, is owned by the root and freed with it. Members
// of an object keep the order of the text and duplicate names are all kept.
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Settings of one parse (caller storage; all zero gives the defaults).
struct json_settings {
    unsigned long max_memory;  // 0 = no limit; the bytes of all allocations of one parse count
    int settings;              // flags: json_enable_comments
    void* (*mem_alloc)(size_t size, int zero, void* user_data);  // null = the system allocator
    void (*mem_free)(void* block, void* user_data);
    void* user_data;     // handed to mem_alloc and mem_free
    size_t value_extra;  // extra bytes allocated (zeroed) after each node
};

inline constexpr int json_enable_comments = 0x01;
// Size of the error text json_parse_ex writes.
inline constexpr size_t json_error_max = 128;

// Memory caps for callers that read outside input: a relay packet body, and a stored file.
inline constexpr unsigned long JSON_PACKET_MAX_MEMORY = 4ul * 1024 * 1024;
inline constexpr unsigned long JSON_FILE_MAX_MEMORY = 64ul * 1024 * 1024;

// Node types. The names differ from the public reader's so that this header and jansson's can be
// included together (jansson owns json_type, json_object(), json_string(), ...).
enum json_value_type : uint32_t {
    json_type_none = 0,
    json_type_object = 1,
    json_type_array = 2,
    json_type_integer = 3,
    json_type_double = 4,
    json_type_string = 5,
    json_type_boolean = 6,
    json_type_null = 7,
};

struct json_value;

struct json_object_entry {
    char* name;  // NUL-terminated
    unsigned int name_length;
    json_value* value;
};

struct json_value {
    json_value* parent;  // null for the root
    json_value_type type;
    union {
        int boolean;
        int64_t integer;
        double dbl;
        struct {
            unsigned int length;  // bytes, without the terminator
            char* ptr;            // NUL-terminated UTF-8
        } string;
        struct {
            unsigned int length;
            json_object_entry* values;
        } object;
        struct {
            unsigned int length;
            json_value** values;
        } array;
    } u;
    union {
        json_value* next_alloc;  // while parsing: the next node in allocation order
        void* object_mem;        // objects, afterwards: the memory that holds the member names
    } _reserved;
};
static_assert(std::is_trivially_copyable_v<json_value>);

// The error of the last json_parse.
extern char json_error_buffer[json_error_max];

// Parses with default settings; the error text goes to json_error_buffer. Root or null.
json_value* json_parse(const char* json, size_t length);
// Parses `length` bytes. On failure writes the message into `error` (json_error_max bytes) when
// it is not null, frees everything and answers null.
json_value* json_parse_ex(json_settings* settings, const char* json, size_t length, char* error);
// Frees a tree (null does nothing) with the system allocator, or with the settings' free.
void json_value_free(json_value* value);
void json_value_free_ex(json_settings* settings, json_value* value);

// The default allocation: the system allocator; a request of 0 bytes takes 16.
void* default_alloc(size_t size, int zero, void* user_data);
void default_free(void* block, void* user_data);
