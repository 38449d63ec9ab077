/*
 * Computes a SHA-1 digest incrementally in a context owned by the caller. The order is reset, any
 * number of inputs, then result: input gathers bytes into a 64-byte block and folds each full
 * block into the five digest words, and the result step pads and folds the tail. The block index
 * is below 64 between calls, which is what lets both input and padding store a byte before testing
 * for a full block. The digest words are numbers until they are rewritten as bytes.
 */
#include "core/util/SHA1.h"

#include <cstring>

namespace {
// s must be from 1 to 31; a shift by 32 would be undefined.
constexpr uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }
}  // namespace

void SHA1Reset(SHA1Context* ctx) {
    ctx->Length_Low = 0;
    ctx->Length_High = 0;
    ctx->Message_Block_Index = 0;
    // These start values are fixed by the standard; changing one changes every digest.
    ctx->Message_Digest[0] = 0x67452301;
    ctx->Message_Digest[1] = 0xEFCDAB89;
    ctx->Message_Digest[2] = 0x98BADCFE;
    ctx->Message_Digest[3] = 0x10325476;
    ctx->Message_Digest[4] = 0xC3D2E1F0;
    ctx->Computed = 0;
    ctx->Corrupted = 0;
}

void SHA1Input(SHA1Context* ctx, const void* data, size_t len) {
    if (len == 0) return;
    if (ctx->Computed || ctx->Corrupted) {
        ctx->Corrupted = 1;
        return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (len-- && !ctx->Corrupted) {
        ctx->Message_Block[ctx->Message_Block_Index++] = *p++;
        ctx->Length_Low += 8;
        // The low word grows in steps of 8, so it lands exactly on 0 when it wraps, after 2^29
        // bytes, and the carry cannot be missed.
        if (ctx->Length_Low == 0) {
            ctx->Length_High++;
            if (ctx->Length_High == 0) ctx->Corrupted = 1;  // 2^64 bits
        }
        if (ctx->Message_Block_Index == 64) SHA1ProcessMessageBlock(ctx);
    }
}

void SHA1ProcessMessageBlock(SHA1Context* ctx) {
    static constexpr uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        const uint8_t* b = ctx->Message_Block + 4 * t;
        w[t] = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
               b[3];
    }
    // Each further word depends on words 3, 8, 14 and 16 places back, so the first 16 must be
    // filled before this loop.
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = ctx->Message_Digest[0], b = ctx->Message_Digest[1], c = ctx->Message_Digest[2],
             d = ctx->Message_Digest[3], e = ctx->Message_Digest[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20) f = (b & c) | (~b & d);
        else if (t < 40) f = b ^ c ^ d;
        else if (t < 60) f = (b & c) | (b & d) | (c & d);
        else f = b ^ c ^ d;
        // temp is taken before the shuffle below overwrites its inputs; t / 20 picks one constant
        // for each group of 20 rounds.
        const uint32_t temp = Rotl(a, 5) + f + e + w[t] + K[t / 20];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    // The block's outcome is added to the previous digest, not stored over it, so each block
    // depends on all those before it.
    ctx->Message_Digest[0] += a;
    ctx->Message_Digest[1] += b;
    ctx->Message_Digest[2] += c;
    ctx->Message_Digest[3] += d;
    ctx->Message_Digest[4] += e;
    ctx->Message_Block_Index = 0;
}

void SHA1PadMessage(SHA1Context* ctx) {
    // 0x80, zeros, then the 64-bit bit length; a block without room for the length is
    // processed first and the length goes into the next one.
    ctx->Message_Block[ctx->Message_Block_Index++] = 0x80;
    // With 55 bytes pending the index is now 56 and one block is enough; with 56 pending it is 57
    // and a second block is needed.
    if (ctx->Message_Block_Index > 56) {
        while (ctx->Message_Block_Index < 64) ctx->Message_Block[ctx->Message_Block_Index++] = 0;
        SHA1ProcessMessageBlock(ctx);
    }
    while (ctx->Message_Block_Index < 56) ctx->Message_Block[ctx->Message_Block_Index++] = 0;
    const uint32_t hi = ctx->Length_High, lo = ctx->Length_Low;
    uint8_t* m = ctx->Message_Block;
    m[56] = static_cast<uint8_t>(hi >> 24);
    m[57] = static_cast<uint8_t>(hi >> 16);
    m[58] = static_cast<uint8_t>(hi >> 8);
    m[59] = static_cast<uint8_t>(hi);
    m[60] = static_cast<uint8_t>(lo >> 24);
    m[61] = static_cast<uint8_t>(lo >> 16);
    m[62] = static_cast<uint8_t>(lo >> 8);
    m[63] = static_cast<uint8_t>(lo);
    SHA1ProcessMessageBlock(ctx);
}

int SHA1Result(SHA1Context* ctx) {
    if (ctx->Corrupted) return 0;
    // Padding changes the digest, so the flag makes a repeated call answer 1 without padding
    // again.
    if (!ctx->Computed) {
        SHA1PadMessage(ctx);
        ctx->Computed = 1;
    }
    return 1;
}

void SHA1Reverse(uint32_t words[5]) {
    for (int i = 0; i < 5; ++i) {
        const uint32_t w = words[i];
        const uint8_t bytes[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                                  static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
        // On a little-endian machine a second call would swap the bytes back, so this is done once
        // per digest.
        std::memcpy(&words[i], bytes, 4);
    }
}
