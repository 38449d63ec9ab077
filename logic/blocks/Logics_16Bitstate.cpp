// Sixteen BOOL inputs "Bit1" .. "Bit16" shown as one text: "Output" holds sixteen digits, "1"
// for an input that is wired and on and "0" otherwise, Bit1 first, separated by commas. The
// text is rebuilt only when the word of bits changes, inside an area made large enough at
// creation, so a pass never allocates.
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/BitHelper.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

namespace {

constexpr int kBits = 16;
constexpr size_t kTextLength = 2 * kBits - 1;  // 16 digits and 15 commas

}  // namespace

struct Logics_16Bitstate {
    LogicsBlock* block;
    std::array<LogicsInput, kBits> Bit;  // Bit[0] is the input "Bit1"
    wString Output;
    uint16_t word;  // the word the output shows
};

int Logics_16Bitstate_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{{LogicsPort_STRING, "Output", offsetof(Logics_16Bitstate, Output)}}};

// The bit number of an input name, as "Bit%u" reads it: "Bit", optional white space and "+",
// then digits (leading zeros allowed, anything after them ignored). 0 when the name does not
// read as a number from 1 to 16.
unsigned BitNumber(const char* name) {
    if (std::strncmp(name, "Bit", 3) != 0) return 0;
    const char* p = name + 3;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    unsigned n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > kBits) return 0;  // stop before it could overflow: too large anyway
    }
    return n;
}

// The text of a word into out (kTextLength characters and a NUL).
void FormatWord(uint16_t word, char (&out)[kTextLength + 1]) {
    for (int i = 0; i < kBits; ++i) {
        out[2 * i] = BitHelper_GetBit16(word, i) ? '1' : '0';
        if (i + 1 < kBits) out[2 * i + 1] = ',';
    }
    out[kTextLength] = '\0';
}

}  // namespace

int Logics_16Bitstate_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_16Bitstate_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    if (!instance || !type || !name || !slot || std::strcmp(type, LogicsPort_BOOL) != 0) return 0;
    const unsigned n = BitNumber(name);
    if (n < 1 || n > kBits) return 0;
    *slot = &static_cast<Logics_16Bitstate*>(instance)->Bit[n - 1].source;
    return 1;
}

void Logics_16Bitstate_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_16Bitstate*>(instance);
    uint16_t word = 0;
    for (int i = 0; i < kBits; ++i) BitHelper_SetBit16(&word, i, LogicsInput_IsOn(b->Bit[i], false) ? 1 : 0);
    if (word == b->word) return;
    b->word = word;
    char text[kTextLength + 1];
    FormatWord(word, text);
    // The area holds the whole text since creation: setting it never allocates.
    (void)wString_Set(&b->Output, text);
}

void Logics_16Bitstate_Dispose(void* instance) {
    auto* b = static_cast<Logics_16Bitstate*>(instance);
    wString_Dispose(&b->Output);
    WAllocator_Free(b);
}

int Logics_16Bitstate_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_16Bitstate*>(WAllocator_Calloc(1, sizeof(Logics_16Bitstate)));
    if (!b) return -1;
    b->block = base;
    char text[kTextLength + 1];
    FormatWord(0, text);
    // Room for the text and the terminator wString keeps spare, so no rebuild has to grow it.
    if (wString_Initialize(&b->Output, kTextLength + 2) != 0 || wString_Set(&b->Output, text) != 0) {
        Logics_16Bitstate_Dispose(b);
        return -1;
    }
    base->GetOutputPtr = Logics_16Bitstate_GetOutputPtr;
    base->GetInputPtr = Logics_16Bitstate_GetInputPtr;
    base->Work = Logics_16Bitstate_Work;
    base->Dispose = Logics_16Bitstate_Dispose;
    *instance = b;
    return 0;
}
