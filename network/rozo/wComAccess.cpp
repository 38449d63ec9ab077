/*
 * Decides whether a request may be carried out, from its signature and the configured rights text.
 * wComAccess_Check turns the letter into a position, settles who is asking through
 * wComAccess_VerifiedSigner, and leaves the reading of the entries to Rights_Match. The rights
 * text is fetched anew for each check, so a changed configuration counts from the next request on.
 */
#include "network/rozo/wComAccess.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/types/ComMessage.h"
#include "network/rozo/Rights.h"

namespace {

constexpr char kLetters[] = "LRWCD";

// The text is borrowed from the JSON value, or is the built-in default; callers must not free it
// or keep it beyond the life of the configuration.
const char* RightsText() {
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, "rights") : nullptr;
    const char* text = json_is_string(v) ? json_string_value(v) : nullptr;
    return text ? text : RoreRava_DefaultRights;
}

const char* MethodText(const ComMessage* m) {
    return m->method.type == ComValue_Type_STRING ? m->method.value.text : "?";
}

}  // namespace

const char* wComAccess_Method(const ComMessage* m) {
    return m && m->method.type == ComValue_Type_STRING ? m->method.value.text : nullptr;
}

int wComAccess_VerifiedSigner(const ComMessage* m, uint8_t out[16]) {
    if (!m->isSigned || !m->isVerified) return 0;
    // A signature proves who signed; it speaks for the sender only when the two are the same.
    if (m->source.type != ComValue_Type_UUID || std::memcmp(m->source.value.uuid, m->signer, 16) != 0) return 0;
    std::memcpy(out, m->signer, 16);
    return 1;
}

int wComAccess_Check(const ComMessage* m, char letter) {
    // The test for a zero letter is needed because strchr would find the closing NUL and give
    // position 5.
    const char* at = letter ? std::strchr(kLetters, letter) : nullptr;
    if (!m || !at) return -1;
    const int position = static_cast<int>(at - kLetters);
    // L and R are positions 0 and 1; W, C and D are 2 to 4.
    const bool changesState = position >= 2;
    // The zeros matter: wComAccess_VerifiedSigner leaves the array untouched when it answers 0.
    uint8_t who[16] = {};
    const bool signer = wComAccess_VerifiedSigner(m, who) == 1;
    if (changesState && !signer) {
        std::printf("Access refused: \"%s\" needs %c and a verified signer\r\n", MethodText(m), letter);
        return -1;
    }
    // Without a signer only the entry for everyone counts: the all-zero uuid.
    if (Rights_Match(who, RightsText(), position) == 2) return 0;
    // A denied right and one left open both end here; only an explicit grant passes.
    std::printf("Access refused: \"%s\" needs %c\r\n", MethodText(m), letter);
    return -1;
}
