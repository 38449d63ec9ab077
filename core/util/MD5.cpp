/*
 * Computes MD5 digests as defined in RFC 1321, of memory directly and of files through File_Hash,
 * and returns, formats or compares them. A context runs through MD5_Init, any number of MD5_Update
 * calls and one MD5_Final; Update hands whole 64-byte blocks to Body and keeps the rest in the
 * context's buffer, which Final pads and hashes. The text functions turn the 16 bytes into 32
 * lowercase hex digits. Those that return a pointer write to a shared global buffer, so the text
 * must be copied before the next call that uses the same buffer.
 */
#include "core/util/MD5.h"

#include <cstring>

#include "core/util/File.h"
#include "core/util/hex.h"

// 32 hex digits and the terminator.
char g_MD5_String[33];

namespace {

// The round functions of RFC 1321; F and G in the forms with one operation less.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Picks bits: where z has a 1 the result takes x, elsewhere y. F does the same with x choosing
// between y and z.
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// s must lie between 1 and 31, because a shift by 32 is undefined; the steps below use 4 to 23.
constexpr uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

uint32_t LoadLE32(const uint8_t* p) {
    // Lowest byte first: 01 02 03 04 gives 0x04030201. The casts come before the shifts so that a
    // high byte is not shifted into the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Processes whole 64-byte blocks. The words are decoded byte by byte, so the data may sit at
// any address and the result is the same on the big-endian board.
const uint8_t* Body(MD5Context* ctx, const uint8_t* p, size_t size) {
    // size must be a nonzero multiple of 64: the loop subtracts before it tests, so 0 or a
    // remainder would wrap and run far past the data. The result points just behind the last block
    // read.
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    uint32_t* x = ctx->block;
    do {
        for (int i = 0; i < 16; ++i) x[i] = LoadLE32(p + 4 * i);
        // The state before the block is added back after the 64 steps, so each block builds on the
        // one before it.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

// One step changes only its first register and reads the other three. The calls rotate the
// register names instead of moving values, so each step depends on the previous one and their
// order is fixed. The word index k runs in order in the first round, then advances by 5, 3 and 7
// modulo 16 in the later ones.
#define VZ_MD5_STEP(f, a, b, c, d, k, t, s) \
    a += f(b, c, d) + x[k] + (t);           \
    a = Rotl(a, s) + b;

        VZ_MD5_STEP(F, a, b, c, d, 0, 0xd76aa478, 7)
        VZ_MD5_STEP(F, d, a, b, c, 1, 0xe8c7b756, 12)
        VZ_MD5_STEP(F, c, d, a, b, 2, 0x242070db, 17)
        VZ_MD5_STEP(F, b, c, d, a, 3, 0xc1bdceee, 22)
        VZ_MD5_STEP(F, a, b, c, d, 4, 0xf57c0faf, 7)
        VZ_MD5_STEP(F, d, a, b, c, 5, 0x4787c62a, 12)
        VZ_MD5_STEP(F, c, d, a, b, 6, 0xa8304613, 17)
        VZ_MD5_STEP(F, b, c, d, a, 7, 0xfd469501, 22)
        VZ_MD5_STEP(F, a, b, c, d, 8, 0x698098d8, 7)
        VZ_MD5_STEP(F, d, a, b, c, 9, 0x8b44f7af, 12)
        VZ_MD5_STEP(F, c, d, a, b, 10, 0xffff5bb1, 17)
        VZ_MD5_STEP(F, b, c, d, a, 11, 0x895cd7be, 22)
        VZ_MD5_STEP(F, a, b, c, d, 12, 0x6b901122, 7)
        VZ_MD5_STEP(F, d, a, b, c, 13, 0xfd987193, 12)
        VZ_MD5_STEP(F, c, d, a, b, 14, 0xa679438e, 17)
        VZ_MD5_STEP(F, b, c, d, a, 15, 0x49b40821, 22)

        VZ_MD5_STEP(G, a, b, c, d, 1, 0xf61e2562, 5)
        VZ_MD5_STEP(G, d, a, b, c, 6, 0xc040b340, 9)
        VZ_MD5_STEP(G, c, d, a, b, 11, 0x265e5a51, 14)
        VZ_MD5_STEP(G, b, c, d, a, 0, 0xe9b6c7aa, 20)
        VZ_MD5_STEP(G, a, b, c, d, 5, 0xd62f105d, 5)
        VZ_MD5_STEP(G, d, a, b, c, 10, 0x02441453, 9)
        VZ_MD5_STEP(G, c, d, a, b, 15, 0xd8a1e681, 14)
        VZ_MD5_STEP(G, b, c, d, a, 4, 0xe7d3fbc8, 20)
        VZ_MD5_STEP(G, a, b, c, d, 9, 0x21e1cde6, 5)
        VZ_MD5_STEP(G, d, a, b, c, 14, 0xc33707d6, 9)
        VZ_MD5_STEP(G, c, d, a, b, 3, 0xf4d50d87, 14)
        VZ_MD5_STEP(G, b, c, d, a, 8, 0x455a14ed, 20)
        VZ_MD5_STEP(G, a, b, c, d, 13, 0xa9e3e905, 5)
        VZ_MD5_STEP(G, d, a, b, c, 2, 0xfcefa3f8, 9)
        VZ_MD5_STEP(G, c, d, a, b, 7, 0x676f02d9, 14)
        VZ_MD5_STEP(G, b, c, d, a, 12, 0x8d2a4c8a, 20)

        VZ_MD5_STEP(H, a, b, c, d, 5, 0xfffa3942, 4)
        VZ_MD5_STEP(H, d, a, b, c, 8, 0x8771f681, 11)
        VZ_MD5_STEP(H, c, d, a, b, 11, 0x6d9d6122, 16)
        VZ_MD5_STEP(H, b, c, d, a, 14, 0xfde5380c, 23)
        VZ_MD5_STEP(H, a, b, c, d, 1, 0xa4beea44, 4)
        VZ_MD5_STEP(H, d, a, b, c, 4, 0x4bdecfa9, 11)
        VZ_MD5_STEP(H, c, d, a, b, 7, 0xf6bb4b60, 16)
        VZ_MD5_STEP(H, b, c, d, a, 10, 0xbebfbc70, 23)
        VZ_MD5_STEP(H, a, b, c, d, 13, 0x289b7ec6, 4)
        VZ_MD5_STEP(H, d, a, b, c, 0, 0xeaa127fa, 11)
        VZ_MD5_STEP(H, c, d, a, b, 3, 0xd4ef3085, 16)
        VZ_MD5_STEP(H, b, c, d, a, 6, 0x04881d05, 23)
        VZ_MD5_STEP(H, a, b, c, d, 9, 0xd9d4d039, 4)
        VZ_MD5_STEP(H, d, a, b, c, 12, 0xe6db99e5, 11)
        VZ_MD5_STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16)
        VZ_MD5_STEP(H, b, c, d, a, 2, 0xc4ac5665, 23)

        VZ_MD5_STEP(I, a, b, c, d, 0, 0xf4292244, 6)
        VZ_MD5_STEP(I, d, a, b, c, 7, 0x432aff97, 10)
        VZ_MD5_STEP(I, c, d, a, b, 14, 0xab9423a7, 15)
        VZ_MD5_STEP(I, b, c, d, a, 5, 0xfc93a039, 21)
        VZ_MD5_STEP(I, a, b, c, d, 12, 0x655b59c3, 6)
        VZ_MD5_STEP(I, d, a, b, c, 3, 0x8f0ccc92, 10)
        VZ_MD5_STEP(I, c, d, a, b, 10, 0xffeff47d, 15)
        VZ_MD5_STEP(I, b, c, d, a, 1, 0x85845dd1, 21)
        VZ_MD5_STEP(I, a, b, c, d, 8, 0x6fa87e4f, 6)
        VZ_MD5_STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10)
        VZ_MD5_STEP(I, c, d, a, b, 6, 0xa3014314, 15)
        VZ_MD5_STEP(I, b, c, d, a, 13, 0x4e0811a1, 21)
        VZ_MD5_STEP(I, a, b, c, d, 4, 0xf7537e82, 6)
        VZ_MD5_STEP(I, d, a, b, c, 11, 0xbd3af235, 10)
        VZ_MD5_STEP(I, c, d, a, b, 2, 0x2ad7d2bb, 15)
        VZ_MD5_STEP(I, b, c, d, a, 9, 0xeb86d391, 21)
#undef VZ_MD5_STEP

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        p += 64;
    } while (size -= 64);
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    return p;
}

void ToHex(const uint8_t digest[16], char out[33]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first, so the byte 0xd4 becomes "d4".
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    out[32] = '\0';
}

void Digest(const void* data, size_t len, uint8_t digest[16]) {
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data, len);
    MD5_Final(digest, &ctx);
}

}  // namespace

void MD5_Init(MD5Context* ctx) {
    // The RFC's starting state. The buffer needs no clearing, because lo tells how many of its
    // bytes are valid.
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->lo = 0;
    ctx->hi = 0;
}

void MD5_Update(MD5Context* ctx, const void* data, size_t len) {
    // Returning here also means that data may be null when len is 0.
    if (len == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    const uint32_t savedLo = ctx->lo;
    // lo counts bytes modulo 2^29, and hi counts units of 2^29 bytes, which are 2^32 bits. A
    // smaller lo after the addition signals a carry: 0x1ffffff0 plus 0x20 leaves 0x10 and adds 1
    // to hi. Whole units within len itself are added separately.
    ctx->lo = (savedLo + static_cast<uint32_t>(len)) & 0x1fffffff;
    if (ctx->lo < savedLo) ctx->hi++;
    ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);

    // The count modulo 64 is the number of bytes waiting in the buffer; the 29-bit mask does not
    // disturb it, as 2^29 is a multiple of 64.
    const size_t used = savedLo & 0x3f;
    if (used) {
        // With 60 bytes waiting and 10 new ones, room is 4: four bytes complete the block, it is
        // hashed, and six remain. Three new bytes would just be stored.
        const size_t room = 64 - used;
        if (len < room) {
            std::memcpy(ctx->buffer + used, p, len);
            return;
        }
        std::memcpy(ctx->buffer + used, p, room);
        p += room;
        len -= room;
        Body(ctx, ctx->buffer, 64);
    }
    if (len >= 64) {
        // Whole blocks are hashed straight from the caller's memory without a copy: of 200 bytes,
        // 192 go to Body and 8 are kept.
        p = Body(ctx, p, len & ~static_cast<size_t>(0x3f));
        len &= 0x3f;
    }
    if (len) std::memcpy(ctx->buffer, p, len);
}

void MD5_Final(uint8_t digest[16], MD5Context* ctx) {
    size_t used = ctx->lo & 0x3f;
    // There is always room for this byte, since at most 63 are waiting.
    ctx->buffer[used++] = 0x80;
    size_t room = 64 - used;
    // The last 8 bytes of the final block hold the length. With 55 bytes waiting, the marker
    // leaves exactly 8 and one block is enough; with 56 it leaves 7, so this block is zero-filled
    // and hashed and the length goes into another.
    if (room < 8) {
        std::memset(ctx->buffer + used, 0, room);
        Body(ctx, ctx->buffer, 64);
        used = 0;
        room = 64;
    }
    std::memset(ctx->buffer + used, 0, room - 8);
    // The bit count, low word then high word, least significant byte first: lo keeps 29 bits of
    // the byte count, so lo * 8 is the low word and hi is the high word.
    StoreLE32(ctx->buffer + 56, ctx->lo << 3);
    StoreLE32(ctx->buffer + 60, ctx->hi);
    Body(ctx, ctx->buffer, 64);
    StoreLE32(digest, ctx->a);
    StoreLE32(digest + 4, ctx->b);
    StoreLE32(digest + 8, ctx->c);
    StoreLE32(digest + 12, ctx->d);
    // The context is zeroed, starting state included, so it needs MD5_Init before it is used
    // again.
    std::memset(ctx, 0, sizeof(*ctx));
}

const char* MD5_HashToString(const void* data, size_t len) {
    uint8_t digest[16];
    Digest(data, len, digest);
    ToHex(digest, g_MD5_String);
    return g_MD5_String;
}

int MD5_HashToStringBuffer(const void* data, size_t len, char* buf, size_t buflen) {
    // The 33 bytes cover the digits and the terminator. On -1 buf is left untouched; otherwise all
    // of buflen is cleared, not just the part the text fills.
    if (!buf || buflen < 33) return -1;
    std::memset(buf, 0, buflen);
    uint8_t digest[16];
    Digest(data, len, digest);
    ToHex(digest, buf);
    return 0;
}

const char* MD5_HashFileToString(const char* path) {
    uint8_t digest[16];
    // A file that could not be hashed yields a text of 32 zeros instead of null. The text goes to
    // g_StringBuffer, so it does not overwrite a result of MD5_HashToString.
    if (File_Hash(nullptr, path, digest) != 0) std::memset(digest, 0, sizeof(digest));
    ToHex(digest, g_StringBuffer);
    return g_StringBuffer;
}

int MD5_CompareFiles(const char* path1, const char* path2) {
    uint8_t a[16], b[16];
    // The codes name the file that failed: -1 the first, in which case the second is not read, and
    // -2 the second. Equal digests give 0, different ones 1.
    if (File_Hash(nullptr, path1, a) != 0) return -1;
    if (File_Hash(nullptr, path2, b) != 0) return -2;
    return std::memcmp(a, b, sizeof(a)) == 0 ? 0 : 1;
}

int MD5_ValidateFile(const char* path, const uint8_t digest[16]) {
    uint8_t actual[16];
    // Here 1 means a match, the reverse of MD5_CompareFiles. As 255 is nonzero too, callers have
    // to compare with 1 instead of testing for nonzero.
    if (!digest || File_Hash(nullptr, path, actual) != 0) return 255;
    return std::memcmp(actual, digest, sizeof(actual)) == 0 ? 1 : 0;
}
