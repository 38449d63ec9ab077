/*
 * Computes the AES boxes and round tables at compile time, then runs key expansion, single blocks
 * and the ECB, CBC and CFB-1 modes on them. rijndael_makeKey fills a key instance with its
 * schedules and rijndael_cipherInit sets mode and IV; the block and pad calls need both done
 * first. Blocks go through one Cipher template, instantiated with either the forward or the
 * inverse tables. The cipher instance's IV is the state carried between calls: CBC decryption and
 * CFB-1 advance it, while CBC encryption chains on a local copy. Padding is left to
 * VUR_AESEncryption_Pad and VUR_AESEncryption_Depad.
 */
#include "Libs/Encryption/rijndael.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "Libs/Encryption/VUR_AESEncryption.h"

namespace {

// ---- Tables, computed at compile time from the field GF(2^8) mod x^8 + x^4 + x^3 + x + 1 ----

constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Shift-and-add product: a doubles each turn and is added when b's low bit is set. gmul(0x63, 3)
// is 0x63 ^ 0xc6 = 0xa5.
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
        // p times 3, as p ^ 2p with the reduction folded in.
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        // These four steps divide q by 3, which is multiplying by 0xf6. From q = 1 they give 0x03,
        // 0x0f, 0xff and, after the reduction, 0xf6.
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) q = static_cast<uint8_t>(q ^ 0x09);
        s[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and p never reaches it, so its entry is set by hand to the constant that
    // the affine step gives for 0.
    s[0] = 0x63;
    return s;
}

constexpr std::array<uint8_t, 256> kS = MakeSbox();

constexpr std::array<uint8_t, 256> MakeInvSbox() {
    std::array<uint8_t, 256> si{};
    // kS is a permutation, so this fills every entry exactly once.
    for (int x = 0; x < 256; ++x) si[kS[x]] = static_cast<uint8_t>(x);
    return si;
}

constexpr std::array<uint8_t, 256> kSi = MakeInvSbox();
static_assert(kS[0x00] == 0x63 && kS[0x53] == 0xed && kSi[0x63] == 0x00);

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}

// s must be 1 to 31: with 0 the left shift would be by 32, which is undefined. MakeRound therefore
// skips the call for rot 0.
constexpr uint32_t rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

using Table = std::array<uint32_t, 256>;

// A round table: the box value of x times the column of (Inv)MixColumns, rotated right by rot bits.
constexpr Table MakeRound(const std::array<uint8_t, 256>& box, const std::array<uint8_t, 4>& column, int rot) {
    Table t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = box[x];
        // For x = 0 and kMix, s is 0x63 and w is 0xc66363a5; rotated by 8 it becomes Te1[0] =
        // 0xa5c66363.
        uint32_t w = word(gmul(s, column[0]), gmul(s, column[1]), gmul(s, column[2]), gmul(s, column[3]));
        t[x] = rot ? rotr(w, rot) : w;
    }
    return t;
}

constexpr std::array<uint8_t, 4> kMix = {2, 1, 1, 3};
constexpr std::array<uint8_t, 4> kInvMix = {0x0e, 0x09, 0x0d, 0x0b};

// The box value sits in all four bytes, so BoxWord can mask it out at any position without
// shifting.
constexpr Table MakeRepeated(const std::array<uint8_t, 256>& box) {
    Table t{};
    for (int x = 0; x < 256; ++x) t[x] = word(box[x], box[x], box[x], box[x]);
    return t;
}

constexpr Table Te0 = MakeRound(kS, kMix, 0), Te1 = MakeRound(kS, kMix, 8), Te2 = MakeRound(kS, kMix, 16),
                Te3 = MakeRound(kS, kMix, 24);
constexpr Table Te4 = MakeRepeated(kS);
constexpr Table Td0 = MakeRound(kSi, kInvMix, 0), Td1 = MakeRound(kSi, kInvMix, 8), Td2 = MakeRound(kSi, kInvMix, 16),
                Td3 = MakeRound(kSi, kInvMix, 24);
constexpr Table Td4 = MakeRepeated(kSi);
static_assert(Te0[0] == 0xc66363a5u && Td0[0] == 0x51f4a750u && Te4[1] == 0x7c7c7c7cu);

// Successive doublings of 1 in the top byte; after 0x80 the reduction gives 0x1b and then 0x36.
// Ten entries suffice: a 128-bit key uses them all, longer keys fewer.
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

// Big-endian whatever the host's byte order, and without any alignment demand on p.
inline uint32_t GetU32(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint8_t B(uint32_t v, int n) { return static_cast<uint8_t>(v >> (8 * n)); }

// Four bytes through a box (a table of the box value repeated), back into one word.
inline uint32_t BoxWord(const Table& box, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (box[a] & 0xff000000u) ^ (box[b] & 0x00ff0000u) ^ (box[c] & 0x0000ff00u) ^ (box[d] & 0x000000ffu);
}

inline void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < RIJNDAEL_BLOCK_BYTES; ++i) dst[i] = a[i] ^ b[i];
}

// One block through the rounds, forward or inverse: the same steps over the other tables, with
// the state words taken in the other order (ShiftRows turns left, InvShiftRows right).
template <const Table& T0, const Table& T1, const Table& T2, const Table& T3, const Table& T4, size_t Shift>
struct Cipher {
    // The column that row k of output column i comes from. For i = 0 and k = 0 to 3, Shift 1 gives
    // 0, 1, 2, 3 and Shift 3 gives 0, 3, 2, 1.
    static constexpr size_t Col(size_t i, size_t k) { return (i + k * Shift) & 3; }

    template <size_t... I>
    static void Block(const uint32_t rk[], int Nr, const uint8_t in[16], uint8_t out[16], std::index_sequence<I...>) {
        // The whole input is loaded before anything is written, so out may be the same buffer as
        // in.
        uint32_t s[4] = {(GetU32(in + 4 * I) ^ rk[I])...};
        for (int r = 1; r < Nr; ++r) {
            rk += 4;
            // All of t comes from the old s before s is replaced, because each new column reads
            // all four old ones.
            const uint32_t t[4] = {(T0[B(s[I], 3)] ^ T1[B(s[Col(I, 1)], 2)] ^ T2[B(s[Col(I, 2)], 1)] ^
                                    T3[B(s[Col(I, 3)], 0)] ^ rk[I])...};
            ((s[I] = t[I]), ...);
        }
        // The last round has no column mixing, hence the plain box table T4; rk now points at word
        // 4 * Nr.
        rk += 4;
        (PutU32(out + 4 * I,
                BoxWord(T4, B(s[I], 3), B(s[Col(I, 1)], 2), B(s[Col(I, 2)], 1), B(s[Col(I, 3)], 0)) ^ rk[I]),
         ...);
    }
    static void Block(const uint32_t rk[], int Nr, const uint8_t in[16], uint8_t out[16]) {
        Block(rk, Nr, in, out, std::make_index_sequence<4>{});
    }
};

// The 0 for any other size doubles as the error mark that the callers test.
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
    // One round key of four words more than there are rounds: 44 words for 128 bits, 60 for 256.
    const int total = 4 * (Nr + 1);
    for (int i = 0; i < Nk; ++i) rk[i] = GetU32(cipherKey + 4 * i);
    for (int i = Nk; i < total; ++i) {
        uint32_t temp = rk[i - 1];
        if (i % Nk == 0) {
            // RotWord, SubWord and the round constant.
            temp = BoxWord(Te4, B(temp, 2), B(temp, 1), B(temp, 0), B(temp, 3)) ^ rcon[i / Nk - 1];
        } else if (Nk > 6 && i % Nk == 4) {
            // Only 256-bit keys get here: an extra box step halfway through each group of eight
            // words, without rotation or constant.
            temp = BoxWord(Te4, B(temp, 3), B(temp, 2), B(temp, 1), B(temp, 0));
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
        // With Nr = 10, words 0-3 swap with 40-43 and so on; the middle group 20-23 stays put.
        for (int k = 0; k < 4; ++k) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
    // ... and InvMixColumns on all but the first and the last.
    for (int i = 4; i < 4 * Nr; ++i) {
        uint32_t w = rk[i];
        // Te4 applies the box and the Td tables its inverse, so the two cancel and only
        // InvMixColumns remains. The round keys need it because the Td lookups mix the state
        // before the key is added.
        rk[i] = Td0[Te4[B(w, 3)] & 0xff] ^ Td1[Te4[B(w, 2)] & 0xff] ^ Td2[Te4[B(w, 1)] & 0xff] ^
                Td3[Te4[B(w, 0)] & 0xff];
    }
    return Nr;
}

void rijndaelEncrypt(const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]) {
    Cipher<Te0, Te1, Te2, Te3, Te4, 1>::Block(rk, Nr, pt, ct);
}

// rk must come from rijndaelKeySetupDec; the encryption schedule has the wrong order and unmixed
// words.
void rijndaelDecrypt(const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]) {
    Cipher<Td0, Td1, Td2, Td3, Td4, 3>::Block(rk, Nr, ct, pt);
}

// ---- Block-cipher interface ----

int rijndael_makeKey(rijndael_keyInstance* key, uint8_t direction, int keyLen, const uint8_t* keyMaterial) {
    if (!key) return RIJNDAEL_BAD_KEY_INSTANCE;
    if (direction != RIJNDAEL_DIR_ENCRYPT && direction != RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_KEY_DIR;
    // All checks come before the first write, so a refused call leaves the instance as it was.
    if (!RoundsFor(keyLen)) return RIJNDAEL_BAD_KEY_MAT;
    key->direction = direction;
    key->keyLen = keyLen;
    // Passing null reuses the stored bytes, for instance to rebuild the schedules for the other
    // direction.
    if (keyMaterial) std::memcpy(key->keyMaterial, keyMaterial, static_cast<size_t>(keyLen / 8));
    key->Nr = direction == RIJNDAEL_DIR_ENCRYPT ? rijndaelKeySetupEnc(key->rk, key->keyMaterial, keyLen)
                                                : rijndaelKeySetupDec(key->rk, key->keyMaterial, keyLen);
    // CFB-1 runs the forward cipher both ways, so this schedule is built even for a decryption
    // key.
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

// One ECB or CBC block; CBC chains from `chain`, the ciphertext before (the IV first).
void EncryptBlock(const rijndael_keyInstance* key, bool cbc, uint8_t chain[16], const uint8_t* in, uint8_t* out) {
    uint8_t block[16];
    if (cbc) XorBlock(block, in, chain);
    else std::memcpy(block, in, 16);
    rijndaelEncrypt(key->rk, key->Nr, block, out);
    // ECB updates the chain too, but never reads it.
    std::memcpy(chain, out, 16);
}

// One ECB or CBC block into out (which may be the input); CBC chains through the cipher's IV.
void DecryptBlock(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, bool cbc, const uint8_t* in,
                  uint8_t* out) {
    uint8_t block[16];
    rijndaelDecrypt(key->rk, key->Nr, in, block);
    if (cbc) {
        // XOR with the previous ciphertext comes first, then the current one is saved. Since out
        // may be in, out is written only after that save.
        XorBlock(block, block, cipher->IV);
        std::memcpy(cipher->IV, in, 16);
    }
    std::memcpy(out, block, 16);
}

// One CFB-1 block: 128 steps of one bit each, the shift register being the cipher's IV.
void Cfb1Block(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
               uint8_t* out, bool decrypt) {
    uint8_t* iv = cipher->IV;
    uint8_t block[RIJNDAEL_BLOCK_BYTES];
    uint8_t in[RIJNDAEL_BLOCK_BYTES];
    // A copy, because out may be the input and decryption still needs the ciphertext bits after
    // out has changed.
    std::memcpy(in, input, sizeof(in));
    std::memcpy(out, in, sizeof(in));
    for (int k = 0; k < 128; ++k) {
        rijndaelEncrypt(key->ek, key->Nr, iv, block);
        // Only the top bit of the encrypted register is used per step. Bits run from the high end:
        // k = 10 flips mask 0x20 in byte 1. When encrypting, this must precede the shift below,
        // which feeds the finished output bit back.
        out[k >> 3] ^= static_cast<uint8_t>((block[0] & 0x80u) >> (k & 7));
        // The ciphertext bit enters the register: the output's when encrypting, the input's when decrypting.
        const uint8_t* c = decrypt ? in : out;
        // Moves the 16-byte register left by one bit; the next line puts the ciphertext bit in at
        // the bottom.
        for (int t = 0; t < 15; ++t) iv[t] = static_cast<uint8_t>((iv[t] << 1) | (iv[t + 1] >> 7));
        iv[15] = static_cast<uint8_t>((iv[15] << 1) | ((c[k >> 3] >> (7 - (k & 7))) & 1));
    }
}

}  // namespace

int rijndael_blockEncrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer) {
    // A bad instance or key direction is reported even when the input is empty.
    if (!cipher || !key || key->direction == RIJNDAEL_DIR_DECRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0) return 0;
    const uint8_t mode = cipher->mode;
    if (mode != RIJNDAEL_MODE_ECB && mode != RIJNDAEL_MODE_CBC && mode != RIJNDAEL_MODE_CFB1)
        return RIJNDAEL_BAD_CIPHER_STATE;
    // Bits beyond the last whole block are ignored: 300 bits process 2 blocks and the answer is
    // 256.
    const int numBlocks = inputLen / 128;
    uint8_t chain[16];
    // Because CBC chains on this copy, a second call starts again from the same IV instead of
    // continuing the message. CFB-1 uses cipher->IV directly and does continue.
    std::memcpy(chain, cipher->IV, sizeof(chain));
    for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) {
        if (mode == RIJNDAEL_MODE_CFB1) Cfb1Block(cipher, key, input, outBuffer, false);
        else EncryptBlock(key, mode == RIJNDAEL_MODE_CBC, chain, input, outBuffer);
    }
    return 128 * numBlocks;
}

int rijndael_blockDecrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer) {
    if (!cipher || !key) return RIJNDAEL_BAD_CIPHER_STATE;
    // CFB-1 takes a key of either direction, since it uses only ek.
    if (cipher->mode != RIJNDAEL_MODE_CFB1 && key->direction == RIJNDAEL_DIR_ENCRYPT) return RIJNDAEL_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0) return 0;
    const uint8_t mode = cipher->mode;
    if (mode != RIJNDAEL_MODE_ECB && mode != RIJNDAEL_MODE_CBC && mode != RIJNDAEL_MODE_CFB1)
        return RIJNDAEL_BAD_CIPHER_STATE;
    const int numBlocks = inputLen / 128;
    for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) {
        // Both CFB-1 and CBC leave the IV at the last ciphertext, so the next call continues the
        // same stream.
        if (mode == RIJNDAEL_MODE_CFB1) Cfb1Block(cipher, key, input, outBuffer, true);
        else DecryptBlock(cipher, key, mode == RIJNDAEL_MODE_CBC, input, outBuffer);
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
    for (int i = 0; i < numBlocks; ++i, input += 16, outBuffer += 16) EncryptBlock(key, cbc, chain, input, outBuffer);
    uint8_t last[16];
    // Always 0 to 15, as the padding call requires. 20 bytes leave 4 and produce 32; 32 bytes
    // leave 0 and produce 48, the last block being all padding.
    const size_t rest = static_cast<size_t>(inputOctets - 16 * numBlocks);
    std::memcpy(last, input, rest);
    (void)VUR_AESEncryption_Pad(last, rest);
    EncryptBlock(key, cbc, chain, last, outBuffer);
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
    // The length is a positive multiple of 16 here, so there is at least one block left for the
    // step after the loop.
    for (int i = 0; i < numBlocks - 1; ++i, input += 16, outBuffer += 16)
        DecryptBlock(cipher, key, cbc, input, outBuffer);
    // The last block is opened apart: only its data bytes go out, after the padding checks.
    uint8_t block[16];
    DecryptBlock(cipher, key, cbc, input, block);
    size_t dataLen = 0;
    // If the padding is refused, outBuffer already holds the earlier blocks and in CBC the IV has
    // moved, so a caller must go by the result.
    if (VUR_AESEncryption_Depad(block, &dataLen) != 0) {
        std::memset(block, 0, sizeof(block));
        return RIJNDAEL_BAD_DATA;
    }
    std::memcpy(outBuffer, block, dataLen);
    std::memset(block, 0, sizeof(block));
    // Three blocks whose last holds 5 data bytes answer 32 + 5 = 37.
    return 16 * (numBlocks - 1) + static_cast<int>(dataLen);
}
