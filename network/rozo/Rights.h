#pragma once
// The "rights" text of the configuration: who may do what with the controller.
//
// A sequence of entries "<uuid>#<five characters>;", the uuid optionally prefixed by "A-", "G-",
// "N-" or "U-". The five positions are the rights L list, R read, W write, C create, D delete in
// that order: the right's own letter grants it, "X" denies it, anything else leaves it open. The
// all-zero uuid stands for everyone. Entries that are malformed (not five characters, not a uuid)
// are skipped; the entries after them still count.
#include "core/types/uuid.h"

inline constexpr int Rights_List = 0;
inline constexpr int Rights_Read = 1;
inline constexpr int Rights_Write = 2;
inline constexpr int Rights_Create = 3;
inline constexpr int Rights_Delete = 4;

// The next valid entry from the start of text: its uuid (bytes and canonical text) and its five
// characters followed by a NUL. Answers the position right after the entry, to be passed to the
// next call, or null when no valid entry is left.
const char* Rights_GetNext(const char* text, uuid* id, char letters[6]);

// Whether the uuid (16 bytes) holds the right at position 0..4, looking at its own entries and
// those of the all-zero uuid (uuids compared as parsed, so the case of the hex digits does not
// matter): 0 when any of them denies it with "X", else 2 when any grants it, else 1.
[[nodiscard]] int Rights_Match(const uint8_t* id, const char* text, int position);
