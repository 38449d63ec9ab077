/*
 * Converts signature prefixes, session-key offers and message bodies between raw bytes and usable
 * form, and fetches a device's public key by its id. Encrypting and decrypting share the key block
 * passed in: a call overwrites its IV, so one block must not serve two calls at once. The RSA step
 * around an offer and the verification of a signature are left to the caller.
 */
#include "network/rozo/wComSecurity.h"

#include <cstring>

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/VUR_RSA.h"
#include "core/types/uuid.h"

int wComSecurity_ParseSignature(const uint8_t* body, size_t n, wComSecurity_Signature* out) {
    if (!body || n < 16) return -1;
    std::memcpy(out->signer, body, 16);
    if (n < 17) return -2;
    const size_t length = body[16];
    if (length != wComSecurity_SignatureLength) return -3;
    // n is at least 17 here, so the subtraction cannot wrap. A body of exactly 145 bytes passes
    // with contentOffset 145, that is, with empty signed content.
    if (n - 17 < length) return -4;
    out->signature = body + 17;
    out->signatureLength = length;
    out->contentOffset = 17 + length;
    return 0;
}

void wComSecurity_BuildOffer(const uint8_t key[32], uint8_t out[35]) {
    out[0] = wComSecurity_OfferVersion;
    out[1] = wComSecurity_OfferKeyType;
    out[2] = static_cast<uint8_t>(wComSecurity_KeyLength);
    std::memcpy(out + 3, key, wComSecurity_KeyLength);
}

int wComSecurity_ParseOffer(const uint8_t* plain, size_t n, uint8_t key[32]) {
    // One test of the whole form; no part of it is answered apart from the others.
    const bool ok = plain && n == wComSecurity_OfferLength && plain[0] == wComSecurity_OfferVersion &&
                    plain[1] == wComSecurity_OfferKeyType && plain[2] == wComSecurity_KeyLength;
    if (!ok) return -1;
    std::memcpy(key, plain + 3, wComSecurity_KeyLength);
    return 0;
}

int wComSecurity_EncryptBody(VUR_AESKeyBlock* block, const uint8_t* plain, size_t n, uint8_t* out, size_t* outlen) {
    uint8_t filler[wComSecurity_EmptyBodyLength];
    if (n == 0) {
        // Nothing is sent as nothing: the receiver gets 15 bytes that say nothing.
        s_read_VUR_ChosenRandomFunc(filler, sizeof filler);
        plain = filler;
        n = sizeof filler;
    }
    // Padding adds 1 to 16 bytes: 16 plain bytes need 16 + 16 * 2 = 48, and an empty body, by now
    // 15 bytes, needs 32.
    const size_t need = wComSecurity_IVLength + 16 * (n / 16 + 1);
    if (!out || !outlen || *outlen < need) return -1;
    s_read_VUR_ChosenRandomFunc(block->iv, sizeof block->iv);
    std::memcpy(out, block->iv, wComSecurity_IVLength);
    size_t room = *outlen - wComSecurity_IVLength;
    const int r = VUR_AESEncryption_QuickEncrypt(block, plain, n, out + wComSecurity_IVLength, &room);
    if (r != 0) return -2;
    *outlen = wComSecurity_IVLength + room;
    return 0;
}

int wComSecurity_DecryptBody(VUR_AESKeyBlock* block, const uint8_t* body, size_t n, uint8_t* out, size_t* outlen) {
    // The shortest accepted body is 32 bytes; 40 is refused, since the 24 bytes after the IV are
    // not whole blocks.
    if (!body || n < wComSecurity_IVLength + 16 || (n - wComSecurity_IVLength) % 16 != 0) return -1;
    if (!out || !outlen || *outlen < n - wComSecurity_IVLength) return -2;
    std::memcpy(block->iv, body, wComSecurity_IVLength);
    size_t room = *outlen;
    const int r =
        VUR_AESEncryption_QuickDecrypt(block, body + wComSecurity_IVLength, n - wComSecurity_IVLength, out, &room);
    if (r != 0) return -3;
    *outlen = room;
    return 0;
}

int wComSecurity_FindPublicKey(const uint8_t id[16], ComPublicKey** out) {
    *out = nullptr;
    uuid u;
    uuid_Set(&u, id);
    ComPublicKey* key = nullptr;
    const int r = ComPublicKey_InitializePtr(u.text, &key);
    if (r == -1) return -1;
    // An object without a valid key is disposed here, so the caller owns one only when 0 is
    // returned.
    if (r != 1 || !ComPublicKey_IsValid(key)) {
        ComPublicKey_DisposePtr(&key);
        return 1;
    }
    *out = key;
    return 0;
}
