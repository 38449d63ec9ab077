#pragma once
// Getters over the second JSON reader's tree (json_value), and the parse of a relay packet's
// body. Keys are compared exactly with the members in order; the first match wins.
//
// Results of every getter: 0 found and converted; -3 a null node; -1 the node is not an object;
// -2 no member has the key; -3 the member's type is not accepted; -4 a string that is not
// entirely a number (or, for the boolean getter, not one of true, True, false, False).
// json_extend_getNodeByName and json_extend_getStringValueByName set out to null first (a null
// node excepted); the others change out only when they answer 0.
// Each has a twin with a trailing underscore over an array of nodes: it tries the non-null nodes
// in order and stops at the first answer 0; -1 when no node was tried, else the last answer.
#include <cstddef>
#include <cstdint>

#include "core/util/json.h"

// Any type: the member's value.
int json_extend_getNodeByName(json_value* node, const char* key, json_value** out);
// integer: low 32 bits signed; double: truncated toward zero; string: a decimal number.
int json_extend_getIntValueByName(json_value* node, const char* key, int32_t* out);
// integer: low 32 bits; double: converted to unsigned; string: a decimal number.
int json_extend_getUIntValueByName(json_value* node, const char* key, uint32_t* out);
// integer: 64 bits; double: converted to unsigned 64-bit; string: a decimal number.
int json_extend_getUInt64ValueByName(json_value* node, const char* key, uint64_t* out);
// integer converted; double; string read with strtod.
int json_extend_getDblValueByName(json_value* node, const char* key, double* out);
// integer, double or string (strtod), converted to float.
int json_extend_getFloatValueByName(json_value* node, const char* key, float* out);
// As the int and unsigned getters.
int json_extend_getLngValueByName(json_value* node, const char* key, long* out);
int json_extend_getULngValueByName(json_value* node, const char* key, unsigned long* out);
// boolean; integer 1 when above 0; double 1 when above 0.0; string true/True 1, false/False 0.
int json_extend_getBoolValueByName(json_value* node, const char* key, int* out);
// string only: a pointer into the tree.
int json_extend_getStringValueByName(json_value* node, const char* key, const char** out);
// array only: the member's node.
int json_extend_getArrayByName(json_value* node, const char* key, json_value** out);

int json_extend_getNodeByName_(json_value** nodes, size_t count, const char* key, json_value** out);
int json_extend_getIntValueByName_(json_value** nodes, size_t count, const char* key, int32_t* out);
int json_extend_getUIntValueByName_(json_value** nodes, size_t count, const char* key, uint32_t* out);
int json_extend_getUInt64ValueByName_(json_value** nodes, size_t count, const char* key, uint64_t* out);
int json_extend_getDblValueByName_(json_value** nodes, size_t count, const char* key, double* out);
int json_extend_getFloatValueByName_(json_value** nodes, size_t count, const char* key, float* out);
int json_extend_getLngValueByName_(json_value** nodes, size_t count, const char* key, long* out);
int json_extend_getULngValueByName_(json_value** nodes, size_t count, const char* key, unsigned long* out);
int json_extend_getBoolValueByName_(json_value** nodes, size_t count, const char* key, int* out);
int json_extend_getStringValueByName_(json_value** nodes, size_t count, const char* key, const char** out);
int json_extend_getArrayByName_(json_value** nodes, size_t count, const char* key, json_value** out);

// Parses a relay packet's body (bytes and length) with the second reader, under the packet
// memory cap. On failure prints "Doradoz JSON error: <reader's text>" and answers null. The
// caller frees the tree with json_value_free.
json_value* json_parse_packet(const void* data, size_t length);
