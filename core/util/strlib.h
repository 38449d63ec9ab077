#pragma once
// Helpers for plain NUL-terminated texts.
#include "core/util/LinkedList.h"

// ASCII lower case in place.
void strToLower(char* text);
// Case-insensitive comparison: the difference of the first differing lower-cased characters.
int strcmpi(const char* a, const char* b);
// Splits in place at every separator (written over with NUL); appends each part's start to the
// list (which does not own them). Answers the number of parts, or -1 when the list cannot grow.
int strspl(char* text, char separator, LinkedList* list);
// Removes repetitions of the pattern from the front (while more than the pattern remains) and
// from the end, moves the rest to the start and terminates it. Answers its length.
int strtrim(char* text, const char* pattern);
// Removes every occurrence of the pattern by compacting in place and terminates the result.
// Answers the number of characters kept.
int strtrim_all(char* text, const char* pattern);
// 1 when the text ends with the suffix.
int strEndsWith(const char* text, const char* suffix);
// A copy allocated through WAllocator_Alloc (free with WAllocator_Free), or NULL.
char* strdup_(const char* text);
