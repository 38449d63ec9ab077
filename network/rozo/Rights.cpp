#include "network/rozo/Rights.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kMaxIdText = 38;  // a uuid text with a two-character prefix
constexpr size_t kRights = 5;
constexpr char kLetters[] = "LRWCD";

struct Entry {
    char id[kMaxIdText + 1];
    size_t idLen;
    bool idTooLong;
    char rights[kRights];
    size_t nRights;
};

// Reads one entry from p. Answers the position after its terminator (";", the character after
// the five, or the end of the text), or null when the text ends before an entry's "#".
//
// A ";" inside the uuid part starts a new entry, so that a damaged entry takes nothing after it
// down with it; a uuid part that is too long is read to its end and then refused.
const char* ReadEntry(const char* p, Entry* e) {
    e->idLen = 0;
    e->idTooLong = false;
    for (;;) {
        char c = *p;
        if (!c) return nullptr;
        ++p;
        if (c == ';') {
            e->idLen = 0;
            e->idTooLong = false;
            continue;
        }
        if (c == '#') break;
        if (e->idLen < kMaxIdText) e->id[e->idLen++] = c;
        else e->idTooLong = true;
    }
    e->id[e->idLen] = '\0';
    e->nRights = 0;
    for (;;) {
        char c = *p;
        if (!c) break;
        ++p;
        if (c == ';' || e->nRights == kRights) break;
        e->rights[e->nRights++] = c;
    }
    return p;
}

bool ParseEntryId(const Entry& e, uuid* out) {
    if (e.idTooLong || e.nRights != kRights) return false;
    const char* text = e.id;
    if (e.idLen >= 2 && text[1] == '-' && std::strchr("AGNU", text[0])) text += 2;
    // The whole text must be one uuid: the parser alone accepts a text that only begins with one.
    if (!uuid_Validate(text)) return false;
    return uuid_Parse(out, text) == 0;
}

}  // namespace

const char* Rights_GetNext(const char* text, uuid* id, char letters[6]) {
    if (!text || !id || !letters) return nullptr;
    const char* p = text;
    Entry e;
    while ((p = ReadEntry(p, &e)) != nullptr) {
        uuid parsed;
        if (!ParseEntryId(e, &parsed)) continue;
        *id = parsed;
        std::memcpy(letters, e.rights, kRights);
        letters[kRights] = '\0';
        return p;
    }
    return nullptr;
}

int Rights_Match(const uint8_t* id, const char* text, int position) {
    if (!id || !text || position < 0 || position >= static_cast<int>(kRights)) return 1;
    int result = 1;
    uuid entry;
    char letters[6];
    for (const char* p = text; (p = Rights_GetNext(p, &entry, letters)) != nullptr;) {
        if (!uuid_IsEmpty(entry.data) && std::memcmp(entry.data, id, sizeof(entry.data)) != 0) continue;
        if (letters[position] == 'X') return 0;
        if (letters[position] == kLetters[position]) result = 2;
    }
    return result;
}
