#pragma once
// Helpers over jansson values (json_t): getters with defaults and result codes, the merge of two
// objects and the TAB-indented text form of stored files.
//
// Two getter families, with distinct result codes that their callers rely on:
//  - JSON_get*(value, "/"-separated path, default, error): the value or the default; the error
//    (when given) is 0 found, -1 missing, -2 present with a type that cannot be used.
//  - jansson_extend_get*ByName(node, key, out): 0 found (out written), -2 missing, -3 a type that
//    cannot be used or a null node without key; the string getter answers -1 for those.
//    A null key means the node itself is the value; a null node with a key counts as missing.
//    Each has a twin with a trailing underscore over an array of nodes (first one answering 0).
// Strings handed out point into the value and live as long as it does. Values obtained from
// getters are borrowed: only what the caller created or parsed is released (jansson_free).
#include <jansson.h>

#include <cstddef>
#include <cstdint>

// ---- path getters ----
// The value at the path, any type; null when it is not there. a/b/c and /a/b/c are the same;
// an empty segment (a//b) or one of 1024 characters or more finds nothing.
json_t* JSON_getObject(json_t* value, const char* path);
const char* JSON_getString(json_t* value, const char* path, const char* def, int* error);
// integer: low 32 bits, signed; real: truncated toward zero; string: read as by atoi.
int JSON_getInt(json_t* value, const char* path, int def, int* error);
// real; integer converted; string read as by atof.
double JSON_getDouble(json_t* value, const char* path, double def, int* error);
// true 1, false 0; nothing else.
int JSON_getBool(json_t* value, const char* path, int def, int* error);
json_t* JSON_getArray(json_t* value, const char* path, json_t* def, int* error);
// Integers only: the low 8, low 32 or all 64 bits.
uint8_t JSON_getUInt8(json_t* value, const char* path, uint8_t def, int* error);
uint32_t JSON_getUInt32(json_t* value, const char* path, uint32_t def, int* error);
uint64_t JSON_getUInt64(json_t* value, const char* path, uint64_t def, int* error);
// Prints the value in the TAB-indented form and "\r\n".
void JSON_Printf(const json_t* value);
// Merges src into dst (see jansson_update).
int JSON_update(json_t* src, json_t* dst);

// Forwarders without error out-parameter.
const char* jansson_loadString(json_t* value, const char* path, const char* def);
int jansson_loadInt(json_t* value, const char* path, int def);
int jansson_loadUInt(json_t* value, const char* path, int def);
int jansson_loadBool(json_t* value, const char* path, int def);
json_t* jansson_loadArray(json_t* value, const char* path, json_t* def);
json_t* jansson_loadObject(json_t* value, const char* path, json_t* def);
float jansson_loadFloat(json_t* value, const char* path, float def);

// ---- key getters ----
// object only (the node is handed out).
int jansson_extend_getNodeByName(json_t* node, const char* key, json_t** out);
// integer: low 32 bits signed; real: truncated toward zero.
int jansson_extend_getIntValueByName(json_t* node, const char* key, int32_t* out);
// integer: low 32 bits; real: converted to unsigned 32-bit (saturating).
int jansson_extend_getUIntValueByName(json_t* node, const char* key, uint32_t* out);
// integer: 64 bits; real: converted to unsigned 64-bit (saturating).
int jansson_extend_getUInt64ValueByName(json_t* node, const char* key, uint64_t* out);
// integer converted; real; a string read with strtod: -4 (out unchanged) when anything follows
// the number.
int jansson_extend_getDblValueByName(json_t* node, const char* key, double* out);
// integer or real, converted to float.
int jansson_extend_getFloatValueByName(json_t* node, const char* key, float* out);
// As the int and unsigned getters (32-bit values).
int jansson_extend_getLngValueByName(json_t* node, const char* key, long* out);
int jansson_extend_getULngValueByName(json_t* node, const char* key, unsigned long* out);
// true 1, false 0; integer 1 when above 0; real 1 when above 0.0; null and strings -3.
int jansson_extend_getBoolValueByName(json_t* node, const char* key, int* out);
// string: a pointer into the value; -1 for another type or a null node without key.
int jansson_extend_getStringValueByName(json_t* node, const char* key, const char** out);
// array (the node is handed out); -3 and out unchanged for another type.
int jansson_extend_getArrayByName(json_t* node, const char* key, json_t** out);

// Twins: try the non-null nodes in order, stop at the first answer 0. -1 when no node was
// tried, else the last node's answer.
int jansson_extend_getNodeByName_(json_t** nodes, size_t count, const char* key, json_t** out);
int jansson_extend_getIntValueByName_(json_t** nodes, size_t count, const char* key, int32_t* out);
int jansson_extend_getUIntValueByName_(json_t** nodes, size_t count, const char* key, uint32_t* out);
int jansson_extend_getUInt64ValueByName_(json_t** nodes, size_t count, const char* key, uint64_t* out);
int jansson_extend_getDblValueByName_(json_t** nodes, size_t count, const char* key, double* out);
int jansson_extend_getFloatValueByName_(json_t** nodes, size_t count, const char* key, float* out);
int jansson_extend_getLngValueByName_(json_t** nodes, size_t count, const char* key, long* out);
int jansson_extend_getULngValueByName_(json_t** nodes, size_t count, const char* key, unsigned long* out);
int jansson_extend_getBoolValueByName_(json_t** nodes, size_t count, const char* key, int* out);
int jansson_extend_getStringValueByName_(json_t** nodes, size_t count, const char* key, const char** out);
int jansson_extend_getArrayByName_(json_t** nodes, size_t count, const char* key, json_t** out);

// 0 when the key holds a value of the given type, -2 when it is missing or of another type.
int jansson_extend_check(json_t* node, const char* key, json_type type);

// ---- small helpers ----
// Parses a NUL-terminated text; null on failure.
json_t* jansson_parse(const char* text);
// Parses a relay packet's payload (bytes and length); parsing stops after the first complete
// value. Null on failure.
json_t* jansson_parse_packet(const void* data, size_t length);
// Drops one reference (nothing for null) and deletes the value when none is left.
void jansson_free(json_t* value);
// The shared empty text jansson_readString answers when nothing is found.
extern const char g_jansson_EmptyString[1];
// The string at key, or g_jansson_EmptyString.
const char* jansson_readString(json_t* node, const char* key);
// The string at key, or null.
const char* js_getString(json_t* node, const char* key);
// Formats the value in the indented form and releases the text without printing it.
// 0, or -1 when it cannot be formatted.
int jansson_printf(const json_t* value);
// Walks a "."-separated path: objects by key, arrays by a decimal index in 0 .. size - 1. An
// empty path answers the value itself; null value or path, a failed lookup or an index out of
// range answers null.
json_t* jansson_getPath(json_t* value, const char* path);
// Merges src into dst: both must be objects (else -1). Members of src, in order: when both
// sides hold objects they are merged recursively, otherwise dst's key is set to src's value
// (shared, not copied). Keys only in dst stay. 0.
int jansson_update(json_t* src, json_t* dst);

// ---- files ----
// Reads a JSON file (opened "rb"); prints "Loading JSON file: <path>\n" for every call. When the
// file cannot be opened the error text (when given) is "unable to open <path>: <reason>" and the
// answer null.
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);
// Writes the value to path with jansson's flags (an indent gives the TAB form). The file is
// replaced atomically: written beside the old one, flushed, synced and renamed over it, so that
// a crash leaves the old or the new file, never a torn one. 0; -1 the file cannot be created or
// the value cannot be written; -2 finishing the file (flush, sync, rename) failed.
int jansson_dump_file(const json_t* value, const char* path, size_t flags);
// The configuration record of a module kept in *slot and its file: takes config (a new
// reference) into *slot, or makes {"version": 1} when neither exists, then writes *slot to path
// in the TAB form. 0; -1 nothing to keep (no memory); -2 no path (null) or not written, which
// prints "jansson_dump_file: %i".
int jansson_store_config(json_t** slot, json_t* config, const char* path);
// A deep copy of current (an empty object when null) with update merged into it (jansson_update),
// owned by the caller; null when update is not an object or memory runs out.
json_t* jansson_merged_copy(const json_t* current, json_t* update);

// ---- text forms ----
// The value as text with jansson's flags; with an indent (JSON_INDENT(n)) every nesting level is
// indented by one TAB character. Allocated with WAllocator_Alloc (freed with WAllocator_Free);
// null when the value cannot be formatted.
char* jansson_dumps(const json_t* value, size_t flags);
