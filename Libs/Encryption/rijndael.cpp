#include "Libs/Encryption/rijndael.h"

#include <array>
#include <cstring>

#include "Libs/Encryption/VUR_AESEncryption.h"

namespace {

// ---- Tables, computed at compile time from the field GF(2^8) mod x^8 + x^4 + x^3 + x + 1 ----

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

// Walks the field with p running through the powers of 3 and q through those of its inverse,
// so that q = 1/p at every step: 255 steps, cheap enough for any compiler's constexpr budget.
constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    uint8_t p = 1, q = 1;
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) q = static_cast<uint8_t>(q ^ 0x09);
        s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

constexpr std::array<uint8_t, 256> kS = MakeSbox();

constexpr std::array<uint8_t, 256> MakeInvSbox() {
    std::array<uint8_t, 256> si{};
    for (int x = 0; x < 256; ++x) si[kS[x]] = static_cast<uint8_t>(x);
    return si;
}

constexpr std::array<uint8_t, 256> kSi = MakeInvSbox();
static_assert(kS[0x00] == 0x63 && kS[0x53] == 0xed && kSi[0x63] == 0x00);

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}

constexpr uint32_t rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

using Table = std::array<uint32_t, 256>;

constexpr Table MakeTe(int rot) {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kS[x];
        uint32_t w = word(gmul(s, 2), s, s, gmul(s, 3));
        t[x] = rot ? rotr(w, rot) : w;
    }
    return t;
}

constexpr Table MakeTd(int rot) {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kSi[x];
        uint32_t w = word(gmul(s, 0x0e), gmul(s, 0x09), gmul(s, 0x0d), gmul(s, 0x0b));
        t[x] = rot ? rotr(w, rot) : w;
    }
    return t;
}

constexpr Table MakeRepeated(const std::array<uint8_t, 256>& box) {
    Table t{};
    for (int x = 0; x < 256; ++x) t[x] = word(box[x], box[x], box[x], box[x]);
    return t;
}

constexpr Table Te0 = MakeTe(0), Te1 = MakeTe(8), Te2 = MakeTe(16), Te3 = MakeTe(24);
constexpr Table Te4 = MakeRepeated(kS);
constexpr Table Td0 = MakeTd(0), Td1 = MakeTd(8), Td2 = MakeTd(16), Td3 = MakeTd(24);
constexpr Table Td4 = MakeRepeated(kSi);
static_assert(Te0[0] == 0xc66363a5u && Td0[0] == 0x51f4a750u && Te4[1] == 0x7c7c7c7cu);

constexpr std::array<uint32_t, 10> MakeRcon() {
    std::array<uint32_t, 10> r{};
    uint8_t v = 1;
    for (auto& e : r) {
        e = uint32_t{v} << 24;
        v = xtime(v);
    }
    return r;
}

constexpr std::array<uint32_t, 10> rcon = MakeRcon();
static_assert(rcon[9] == 0x36000000u);

inline uint32_t GetU32(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint8_t B(uint32_t v, int n) { return static_cast<uint8_t>(v >> (8 * n)); }

inline void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < RIJNDAEL_BLOCK_BYTES; ++i) dst[i] = a[i] ^ b[i];
}

int RoundsFor(int keyBits) {
    switch (keyBits) {
        case 128: return 10;
        case 192: return 12;
        case 256: return 14;
        default: return 0;
    }
}

}  // namespace

// ---- FIPS-197 core ----

int rijndaelKeySetupEnc(uint32_t rk[], const uint8_t cipherKey[], int keyBits) {
    const int Nr = RoundsFor(keyBits);
    if (!Nr) return 0;
    const int Nk = keyBits / 32;
    const int total = 4 * (Nr + 1);
    for (int i = 0; i < Nk; ++i) rk[i] = GetU32(cipherKey + 4 * i);
    for (int i = Nk; i < total; ++i) {
        uint32_t temp = rk[i - 1];
        if (i % Nk == 0) {
            // RotWord, SubWord and the round constant.
            temp = (Te4[B(temp, 2)] & 0xff000000u) ^ (Te4[B(temp, 1)] & 0x00ff0000u) ^
                   (Te4[B(temp, 0)] & 0x0000ff00u) ^ (Te4[B(temp, 3)] & 0x000000ffu) ^ rcon[i / Nk - 1];
        } else if (Nk > 6 && i % Nk == 4) {
            temp = (Te4[B(temp, 3)] & 0xff000000u) ^ (Te4[B(temp, 2)] & 0x00ff0000u) ^
                   (Te4[B(temp, 1)] & 0x0000ff00u) ^ (Te4[B(temp, 0)] & 0x000000ffu);
        }
        rk[i] = rk[i - Nk] ^ temp;
    }
    return Nr;
}

int rijndaelKeySetupDec(uint32_t rk[], const uint8_t cipherKey[], int keyBits) {
    const int Nr = rijndaelKeySetupEnc(rk, cipherKey, keyBits);
    if (!Nr) return 0;
    // The equivalent inverse cipher: round keys in reverse order ...
    for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
    // ... and InvMixColumns on all but the first and the last.
    for (int i = 4; i < 4 * Nr; ++i) {
        uint32_t w = rk[i];
        rk[i] = Td0[Te4[B(w, 3)] & 0xff] ^ Td1[Te4[B(w, 2)] & 0xff] ^ Td2[Te4[B(w, 1)] & 0xff] ^
                Td3[Te4[B(w, 0)] & 0xff];
    }
    return Nr;
}

void rijndaelEncrypt(const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]) {
    uint32_t s0 = GetU32(pt) ^ rk[0];
    uint32_t s1 = GetU32(pt + 4) ^ rk[1];
    uint32_t s2 = GetU32(pt + 8) ^ rk[2];
    uint32_t s3 = GetU32(pt + 12) ^ rk[3];
    for (int r = 1; r < Nr; ++r) {
        rk += 4;
        uint32_t t0 = Te0[B(s0, 3)] ^ Te1[B(s1, 2)] ^ Te2[B(s2, 1)] ^ Te3[B(s3, 0)] ^ rk[0];
        uint32_t t1 = Te0[B(s1, 3)] ^ Te1[B(s2, 2)] ^ Te2[B(s3, 1)] ^ Te3[B(s0, 0)] ^ rk[1];
        uint32_t t2 = Te0[B(s2, 3)] ^ Te1[B(s3, 2)] ^ Te2[B(s0, 1)] ^ Te3[B(s1, 0)] ^ rk[2];
        uint32_t t3 = Te0[B(s3, 3)] ^ Te1[B(s0, 2)] ^ Te2[B(s1, 1)] ^ Te3[B(s2, 0)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (Te4[B(a, 3)] & 0xff000000u) ^ (Te4[B(b, 2)] & 0x00ff0000u) ^ (Te4[B(c, 1)] & 0x0000ff00u) ^
               (Te4[B(d, 0)] & 0x000000ffu) ^ k;
    };
    PutU32(ct, last(s0, s1, s2, s3, rk[0]));
    PutU32(ct + 4, last(s1, s2, s3, s0, rk[1]));
    PutU32(ct + 8, last(s2, s3, s0, s1, rk[2]));
    PutU32(ct + 12, last(s3, s0, s1, s2, rk[3]));
}

void rijndaelDecrypt(const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]) {
    uint32_t s0 = GetU32(ct) ^ rk[0];
    uint32_t s1 = GetU32(ct + 4) ^ rk[1];
    uint32_t s2 = GetU32(ct + 8) ^ rk[2];
    uint32_t s3 = GetU32(ct + 12) ^ rk[3];
    for (int r = 1; r < Nr; ++r) {
        rk += 4;
        uint32_t t0 = Td0[B(s0, 3)] ^ Td1[B(s3, 2)] ^ Td2[B(s2, 1)] ^ Td3[B(s1, 0)] ^ rk[0];
        uint32_t t1 = Td0[B(s1, 3)] ^ Td1[B(s0, 2)] ^ Td2[B(s3, 1)] ^ Td3[B(s2, 0)] ^ rk[1];
        uint32_t t2 = Td0[B(s2, 3)] ^ Td1[B(s1, 2)] ^ Td2[B(s0, 1)] ^ Td3[B(s3, 0)] ^ rk[2];
        uint32_t t3 = Td0[B(s3, 3)] ^ Td1[B(s2, 2)] ^ Td2[B(s1, 1)] ^ Td3[B(s0, 0)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (Td4[B(a, 3)] & 0xff000000u) ^ (Td4[B(b, 2)] & 0x00ff0000u) ^ (Td4[B(c, 1)] & 0x0000ff00u) ^
               (Td4[B(d, 0)] & 0x000000ffu) ^ k;
    };
    PutU32(pt, last(s0, s3, s2, s1, rk[0]));
    PutU32(pt + 4, last(s1, s0, s3, s2, rk[1]));
    PutU32(pt + 8, last(s2, s1, s0, s3, rk[2]));
    PutU32(pt + 12, last(s3, s2, s1, s0, rk[3]));
}

// ---- Block-cipher interface ----

int rijndael_makeKey(rijndael_keyInstance* key, uint8_t direction, int keyLen, const uint8_t* keyMaterial) {
    if (!key) return RIJNDAEL_BAD_KEY_INSTANCE;
    if (direction != RIJNDAEL_DIR_ENCRYPT && direction != RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_KEY_DIR;
    if (!RoundsFor(keyLen)) return RIJNDAEL_BAD_KEY_MAT;
    key->direction = direction;
    key->keyLen = keyLen;
    if (keyMaterial) std::memcpy(key->keyMaterial, keyMaterial, static_cast<size_t>(keyLen / 8));
    key->Nr = direction == RIJNDAEL_DIR_ENCRYPT ? rijndaelKeySetupEnc(key->rk, key->keyMaterial, keyLen)
                                                : rijndaelKeySetupDec(key->rk, key->keyMaterial, keyLen);
    rijndaelKeySetupEnc(key->ek, key->keyMaterial, keyLen);
    return RIJNDAEL_TRUE;
}

int rijndael_cipherInit(rijndael_cipherInstance* cipher, uint8_t mode, const uint8_t* IV) {
    if (!cipher) return RIJNDAEL_BAD_CIPHER_STATE;
    if (mode != RIJNDAEL_MODE_ECB && mode != RIJNDAEL_MODE_CBC && mode != RIJNDAEL_MODE_CFB1)
        return RIJNDAEL_BAD_CIPHER_MODE;
    cipher->mode = mode;
    if (IV) std::memcpy(cipher->IV, IV, RIJNDAEL_BLOCK_BYTES);
    else std::memset(cipher->IV, 0, RIJNDAEL_BLOCK_BYTES);
    return RIJNDAEL_TRUE;
}

namespace {

// One CFB-1 block: 128 steps of one bit each, the shift register being the cipher's IV.
void Cfb1Block(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
               uint8_t* out, bool decrypt) {
    uint8_t* iv = cipher->IV;
    uint8_t block[RIJNDAEL_BLOCK_BYTES];
    uint8_t in[RIJNDAEL_BLOCK_BYTES];
    std::memcpy(in, input, sizeof(in));
    std::memcpy(out, in, sizeof(in));
    for (int k = 0; k < 128; ++k) {
        rijndaelEncrypt(key->ek, key->Nr, iv, block);
        out[k >> 3] ^= static_cast<uint8_t>((block[0] & 0x80u) >> (k & 7));
        // The ciphertext bit enters the register: the output's when encrypting, the input's when decrypting.
        const uint8_t* c = decrypt ? in : out;
        for (int t = 0; t < 15; ++t) iv[t] = static_cast<uint8_t>((iv[t] << 1) | (iv[t + 1] >> 7));
        iv[15] = static_cast<uint8_t>((iv[15] << 1) | ((c[k >> 3] >> (7 - (k & 7))) & 1));
    }
}

}  // namespace

int rijndael_blockEncrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer) {
    if (!cipher || !key || key->direction == RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0) return 0;
    const int numBlocks = inputLen / 128;
    switch (cipher->mode) {
        case RIJNDAEL_MODE_ECB:
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16)
                rijndaelEncrypt(key->rk, key->Nr, input, outBuffer);
            break;
        case RIJNDAEL_MODE_CBC: {
            uint8_t chain[16];
            std::memcpy(chain, cipher->IV, sizeof(chain));
            uint8_t block[16];
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) {
                XorBlock(block, input, chain);
                rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
                std::memcpy(chain, outBuffer, sizeof(chain));
            }
            break;
        }
        case RIJNDAEL_MODE_CFB1:
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16)
                Cfb1Block(cipher, key, input, outBuffer, false);
            break;
        default:
            return RIJNDAEL_BAD_CIPHER_STATE;
    }
    return 128 * numBlocks;
}

int rijndael_blockDecrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer) {
    if (!cipher || !key) return RIJNDAEL_BAD_CIPHER_STATE;
    if (cipher->mode != RIJNDAEL_MODE_CFB1 && key->direction == RIJNDAEL_DIR_ENCRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0) return 0;
    const int numBlocks = inputLen / 128;
    switch (cipher->mode) {
        case RIJNDAEL_MODE_ECB:
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16)
                rijndaelDecrypt(key->rk, key->Nr, input, outBuffer);
            break;
        case RIJNDAEL_MODE_CBC: {
            uint8_t block[16];
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) {
                rijndaelDecrypt(key->rk, key->Nr, input, block);
                XorBlock(block, block, cipher->IV);
                std::memcpy(cipher->IV, input, 16);
                std::memcpy(outBuffer, block, 16);
            }
            break;
        }
        case RIJNDAEL_MODE_CFB1:
            for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16)
                Cfb1Block(cipher, key, input, outBuffer, true);
            break;
        default:
            return RIJNDAEL_BAD_CIPHER_STATE;
    }
    return 128 * numBlocks;
}

int rijndael_padEncrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                        int inputOctets, uint8_t* outBuffer) {
    if (!cipher || !key || key->direction == RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputOctets <= 0) return 0;
    if (cipher->mode != RIJNDAEL_MODE_ECB && cipher->mode != RIJNDAEL_MODE_CBC) return RIJNDAEL_BAD_CIPHER_STATE;
    const int numBlocks = inputOctets / 16;
    const bool cbc = cipher->mode == RIJNDAEL_MODE_CBC;
    uint8_t chain[16];
    std::memcpy(chain, cipher->IV, sizeof(chain));
    uint8_t block[16];
    for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) {
        if (cbc) XorBlock(block, input, chain);
        else std::memcpy(block, input, 16);
        rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
        std::memcpy(chain, outBuffer, sizeof(chain));
    }
    const size_t rest = static_cast<size_t>(inputOctets - 16 * numBlocks);
    std::memcpy(block, input, rest);
    (void)VUR_AESEncryption_Pad(block, rest);
    if (cbc) XorBlock(block, block, chain);
    rijndaelEncrypt(key->rk, key->Nr, block, outBuffer);
    return 16 * (numBlocks + 1);
}

int rijndael_padDecrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                        int inputOctets, uint8_t* outBuffer) {
    if (!cipher || !key || key->direction == RIJNDAEL_DIR_ENCRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputOctets <= 0) return 0;
    if (inputOctets % 16 != 0) return RIJNDAEL_BAD_DATA;
    if (cipher->mode != RIJNDAEL_MODE_ECB && cipher->mode != RIJNDAEL_MODE_CBC) return RIJNDAEL_BAD_CIPHER_STATE;
    const int numBlocks = inputOctets / 16;
    const bool cbc = cipher->mode == RIJNDAEL_MODE_CBC;
    uint8_t block[16];
    for (int i = 0; i < numBlocks - 1; ++i, input += 16, outBuffer += 16) {
        rijndaelDecrypt(key->rk, key->Nr, input, block);
        if (cbc) {
            XorBlock(block, block, cipher->IV);
            std::memcpy(cipher->IV, input, 16);
        }
        std::memcpy(outBuffer, block, 16);
    }
    rijndaelDecrypt(key->rk, key->Nr, input, block);
    if (cbc) {
        XorBlock(block, block, cipher->IV);
        std::memcpy(cipher->IV, input, 16);
    }
    size_t dataLen = 0;
    if (VUR_AESEncryption_Depad(block, &dataLen) != 0) {
        std::memset(block, 0, sizeof(block));
        return RIJNDAEL_BAD_DATA;
    }
    std::memcpy(outBuffer, block, dataLen);
    std::memset(block, 0, sizeof(block));
    return 16 * (numBlocks - 1) + static_cast<int>(dataLen);
}
