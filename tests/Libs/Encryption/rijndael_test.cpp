/*
 * Tests the AES block cipher at three levels: raw round keys with single blocks, key and cipher
 * instances that process runs of whole blocks, and the padded calls. A key instance holds the
 * schedule for one direction, while a cipher instance holds the mode and IV. Block decryption in
 * CBC moves that IV along, so a new message needs the cipher set up again. Block calls count in
 * bits and padded calls in bytes, both in their arguments and their results. Expected values come
 * from published examples and from libtomcrypt's own AES.
 */
#include "Libs/Encryption/rijndael.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstring>

#include "tests/Libs/Encryption/CryptoTestUtil.h"

using namespace vz::test;

namespace {

const char* kIv = "000102030405060708090a0b0c0d0e0f";
// NIST SP 800-38A, key and plaintext of the AES-128 examples.
const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// EXPECT is used because gtest's ASSERT macros return without a value and can't stand in a
// function that returns one. The key length is passed in bits: 32 hex digits are 16 bytes, or 128.
rijndael_keyInstance Key(uint8_t dir, const std::string& hex) {
    rijndael_keyInstance k{};
    Bytes m = FromHex(hex);
    EXPECT_EQ(rijndael_makeKey(&k, dir, static_cast<int>(m.size() * 8), m.data()), RIJNDAEL_TRUE);
    return k;
}

rijndael_cipherInstance Cipher(uint8_t mode, const char* ivHex = kIv) {
    rijndael_cipherInstance c{};
    Bytes iv = FromHex(ivHex);
    EXPECT_EQ(rijndael_cipherInit(&c, mode, iv.data()), RIJNDAEL_TRUE);
    return c;
}

}  // namespace

TEST(rijndael, SingleBlockMatchesTheFips197Examples) {
    struct Case {
        const char* key;
        const char* cipher;
        int rounds;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 14},
    };
    Bytes pt = FromHex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Bytes key = FromHex(c.key);
        // Each round key has 4 words and there is one more of them than rounds, so 14 rounds need
        // 60 words; shorter keys leave the end unused.
        uint32_t rk[4 * (RIJNDAEL_MAXNR + 1)];
        ASSERT_EQ(rijndaelKeySetupEnc(rk, key.data(), static_cast<int>(key.size() * 8)), c.rounds);
        uint8_t out[16];
        rijndaelEncrypt(rk, c.rounds, pt.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.cipher);
        // Decryption has its own schedule and overwrites the one in rk, so the encryption must be
        // done by now.
        ASSERT_EQ(rijndaelKeySetupDec(rk, key.data(), static_cast<int>(key.size() * 8)), c.rounds);
        uint8_t back[16];
        rijndaelDecrypt(rk, c.rounds, out, back);
        EXPECT_EQ(ToHex(back, 16), ToHex(pt));
    }
    uint32_t rk[4 * (RIJNDAEL_MAXNR + 1)];
    EXPECT_EQ(rijndaelKeySetupEnc(rk, pt.data(), 160), 0);
}

TEST(rijndael, AgreesWithLibtomcryptsAesOnManyKeysAndBlocks) {
    for (int bits : {128, 192, 256}) {
        for (uint8_t seed = 1; seed <= 20; ++seed) {
            // The seed wraps in a byte, so each key size gets other seeds: for seed 1, 128 bits
            // give 129, 192 give 193 and 256 give 1.
            Bytes key = Pattern(static_cast<size_t>(bits / 8), static_cast<uint8_t>(seed + bits));
            Bytes pt = Pattern(16, seed);
            symmetric_key sk;
            // This call and the next two are libtomcrypt's and supply the expected block. It takes
            // the key length in bytes, 0 picks the usual number of rounds, and rijndael_done ends
            // the use of sk.
            ASSERT_EQ(rijndael_setup(key.data(), bits / 8, 0, &sk), CRYPT_OK);
            uint8_t want[16];
            ASSERT_EQ(rijndael_ecb_encrypt(pt.data(), want, &sk), CRYPT_OK);
            rijndael_done(&sk);

            rijndael_keyInstance enc = Key(RIJNDAEL_DIR_ENCRYPT, ToHex(key));
            rijndael_keyInstance dec = Key(RIJNDAEL_DIR_DECRYPT, ToHex(key));
            rijndael_cipherInstance ecb = Cipher(RIJNDAEL_MODE_ECB);
            uint8_t got[16], back[16];
            ASSERT_EQ(rijndael_blockEncrypt(&ecb, &enc, pt.data(), 128, got), 128);
            EXPECT_EQ(ToHex(got, 16), ToHex(want, 16)) << bits << " " << int(seed);
            ASSERT_EQ(rijndael_blockDecrypt(&ecb, &dec, got, 128, back), 128);
            EXPECT_EQ(ToHex(back, 16), ToHex(pt));
        }
    }
}

TEST(rijndael, BlockModesMatchTheSp80038aExamples) {
    rijndael_keyInstance enc = Key(RIJNDAEL_DIR_ENCRYPT, kKey128);
    rijndael_keyInstance dec = Key(RIJNDAEL_DIR_DECRYPT, kKey128);
    Bytes pt = FromHex(kPlain);
    Bytes out(64);

    rijndael_cipherInstance ecb = Cipher(RIJNDAEL_MODE_ECB);
    ASSERT_EQ(rijndael_blockEncrypt(&ecb, &enc, pt.data(), 512, out.data()), 512);
    EXPECT_EQ(ToHex(out), ToHex(FromHex("3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
                                        "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4")));

    const std::string cbcWant = ToHex(FromHex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                                              "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"));
    rijndael_cipherInstance cbc = Cipher(RIJNDAEL_MODE_CBC);
    ASSERT_EQ(rijndael_blockEncrypt(&cbc, &enc, pt.data(), 512, out.data()), 512);
    EXPECT_EQ(ToHex(out), cbcWant);
    EXPECT_EQ(ToHex(cbc.IV, 16), kIv);  // encryption chains without moving the IV
    // Decryption in two calls continues the chain through the cipher's IV.
    Bytes back(64);
    ASSERT_EQ(rijndael_blockDecrypt(&cbc, &dec, out.data(), 256, back.data()), 256);
    // After two blocks the IV holds the second ciphertext block, which is what the third plaintext
    // block must be XORed with.
    EXPECT_EQ(ToHex(cbc.IV, 16), ToHex(Bytes(out.begin() + 16, out.begin() + 32)));
    ASSERT_EQ(rijndael_blockDecrypt(&cbc, &dec, out.data() + 32, 256, back.data() + 32), 256);
    EXPECT_EQ(back, pt);

    // CFB-1: the example's 16 bits 0110101111000001 encrypt to 0110100010110011.
    rijndael_cipherInstance cfb = Cipher(RIJNDAEL_MODE_CFB1);
    uint8_t c1[16];
    // CFB-1 runs the block cipher once for each bit. The published example covers the first 16
    // bits, the round trip below the rest.
    ASSERT_EQ(rijndael_blockEncrypt(&cfb, &enc, pt.data(), 128, c1), 128);
    EXPECT_EQ(c1[0], 0x68);
    EXPECT_EQ(c1[1], 0xb3);
    // It decrypts with the encryption key as well as with the decryption key.
    for (const rijndael_keyInstance* k : {&enc, &dec}) {
        rijndael_cipherInstance cfbd = Cipher(RIJNDAEL_MODE_CFB1);
        uint8_t p1[16];
        ASSERT_EQ(rijndael_blockDecrypt(&cfbd, k, c1, 128, p1), 128);
        EXPECT_EQ(ToHex(p1, 16), ToHex(Bytes(pt.begin(), pt.begin() + 16)));
    }
    // Partial blocks are not processed; no input does nothing.
    EXPECT_EQ(rijndael_blockEncrypt(&ecb, &enc, pt.data(), 200, out.data()), 128);
    // The 200 bits above hold one whole block and 72 bits that are left out. A null input gives 0
    // even with a length of 128.
    EXPECT_EQ(rijndael_blockEncrypt(&ecb, &enc, nullptr, 128, out.data()), 0);
}

TEST(rijndael, PaddedModesRoundTripWithOneExtraBlock) {
    Bytes key = FromHex(kKey128);
    rijndael_keyInstance enc = Key(RIJNDAEL_DIR_ENCRYPT, kKey128);
    rijndael_keyInstance dec = Key(RIJNDAEL_DIR_DECRYPT, kKey128);
    for (uint8_t mode : {RIJNDAEL_MODE_ECB, RIJNDAEL_MODE_CBC}) {
        for (int n : {1, 15, 16, 17, 32, 100}) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(n));
            Bytes pt = Pattern(static_cast<size_t>(n), static_cast<uint8_t>(n));
            Bytes out(static_cast<size_t>(n) + 16);
            rijndael_cipherInstance c = Cipher(mode);
            // Lengths are in bytes here. The result is the next multiple of 16 above n: 15 gives
            // 16, 16 gives 32 and 100 gives 112.
            int len = rijndael_padEncrypt(&c, &enc, pt.data(), n, out.data());
            ASSERT_EQ(len, 16 * (n / 16 + 1));
            // The whole blocks are the plain block cipher's; padding only adds the final block.
            Bytes blocks(out.size());
            rijndael_cipherInstance c2 = Cipher(mode);
            // n / 16 * 128 is the whole blocks in bits, 768 for 100 bytes; for n below 16 it is 0
            // and the call must return 0.
            ASSERT_EQ(rijndael_blockEncrypt(&c2, &enc, pt.data(), n / 16 * 128, blocks.data()), n / 16 * 128);
            EXPECT_EQ(ToHex(out.data(), static_cast<size_t>(n / 16 * 16)),
                      ToHex(blocks.data(), static_cast<size_t>(n / 16 * 16)));
            Bytes back(out.size());
            rijndael_cipherInstance d = Cipher(mode);
            ASSERT_EQ(rijndael_padDecrypt(&d, &dec, out.data(), len, back.data()), n);
            back.resize(static_cast<size_t>(n));
            EXPECT_EQ(back, pt);
        }
    }
    rijndael_cipherInstance c = Cipher(RIJNDAEL_MODE_CBC);
    uint8_t buf[32] = {};
    // Empty input gives no output at all, not a lone padding block as
    // VUR_AESEncryption_QuickEncrypt does. Empty ciphertext likewise gives 0.
    EXPECT_EQ(rijndael_padEncrypt(&c, &enc, buf, 0, buf), 0);
    EXPECT_EQ(rijndael_padDecrypt(&c, &dec, buf, 0, buf), 0);
}

TEST(rijndael, PadDecryptRefusesBadPaddingAndPartialBlocks) {
    rijndael_keyInstance enc = Key(RIJNDAEL_DIR_ENCRYPT, kKey128);
    rijndael_keyInstance dec = Key(RIJNDAEL_DIR_DECRYPT, kKey128);
    // A final block whose plaintext ends in the given bytes, made with the unpadded cipher.
    auto finalBlockEndingIn = [&](std::initializer_list<uint8_t> tail) {
        // Two blocks, so that the padding check falls on a chained block. The tail overwrites the
        // end: three bytes go to 29, 30 and 31. The block call adds no padding, so the chosen tail
        // is what the padding check sees.
        Bytes block = Pattern(32, 3);
        size_t i = 32 - tail.size();
        for (uint8_t t : tail) block[i++] = t;
        rijndael_cipherInstance c = Cipher(RIJNDAEL_MODE_CBC);
        Bytes out(32);
        EXPECT_EQ(rijndael_blockEncrypt(&c, &enc, block.data(), 256, out.data()), 256);
        return out;
    };
    // In the valid rows rc is the plaintext length: 32 - 1 = 31 and 32 - 16 = 16. In {2, 3, 3} the
    // last byte claims three pad bytes of 3, but the first of them is 2. 20 bytes are refused for
    // not being whole blocks.
    struct Case {
        const char* name;
        Bytes in;
        int rc;
    } cases[] = {
        {"final byte 0", finalBlockEndingIn({0}), RIJNDAEL_BAD_DATA},
        {"final byte 17", finalBlockEndingIn({17}), RIJNDAEL_BAD_DATA},
        {"pad bytes disagree", finalBlockEndingIn({2, 3, 3}), RIJNDAEL_BAD_DATA},
        {"20 bytes", Pattern(20), RIJNDAEL_BAD_DATA},
        {"final byte 1 is valid", finalBlockEndingIn({1}), 31},
        {"sixteen 16s are valid", finalBlockEndingIn({16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}),
         16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        rijndael_cipherInstance d = Cipher(RIJNDAEL_MODE_CBC);
        Bytes out(32);
        EXPECT_EQ(rijndael_padDecrypt(&d, &dec, c.in.data(), static_cast<int>(c.in.size()), out.data()), c.rc);
    }
}

TEST(rijndael, KeyAndCipherSetUpAndDirectionAreChecked) {
    rijndael_keyInstance k{};
    Bytes m = Pattern(32);
    EXPECT_EQ(rijndael_makeKey(&k, RIJNDAEL_DIR_ENCRYPT, 160, m.data()), RIJNDAEL_BAD_KEY_MAT);
    EXPECT_EQ(rijndael_makeKey(&k, 2, 128, m.data()), RIJNDAEL_BAD_KEY_DIR);
    EXPECT_EQ(rijndael_makeKey(nullptr, RIJNDAEL_DIR_ENCRYPT, 128, m.data()), RIJNDAEL_BAD_KEY_INSTANCE);
    ASSERT_EQ(rijndael_makeKey(&k, RIJNDAEL_DIR_ENCRYPT, 256, m.data()), RIJNDAEL_TRUE);
    EXPECT_EQ(k.Nr, 14);
    // Without material the key already held is used again (here for the other direction).
    rijndael_keyInstance d = k;
    ASSERT_EQ(rijndael_makeKey(&d, RIJNDAEL_DIR_DECRYPT, 256, nullptr), RIJNDAEL_TRUE);

    rijndael_cipherInstance c{};
    EXPECT_EQ(rijndael_cipherInit(&c, 4, nullptr), RIJNDAEL_BAD_CIPHER_MODE);
    EXPECT_EQ(rijndael_cipherInit(&c, 0, nullptr), RIJNDAEL_BAD_CIPHER_MODE);
    ASSERT_EQ(rijndael_cipherInit(&c, RIJNDAEL_MODE_CBC, nullptr), RIJNDAEL_TRUE);
    EXPECT_EQ(ToHex(c.IV, 16), std::string(32, '0'));

    Bytes pt = Pattern(16), ct(32), back(32);
    ASSERT_EQ(rijndael_padEncrypt(&c, &k, pt.data(), 16, ct.data()), 32);
    // c serves both calls without a new set-up because encryption leaves its IV alone. d was made
    // from the key held in k, so success shows the two belong together.
    ASSERT_EQ(rijndael_padDecrypt(&c, &d, ct.data(), 32, back.data()), 16);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), pt);

    // A key of the wrong direction, or no instance, is a bad cipher state.
    rijndael_cipherInstance cbc = Cipher(RIJNDAEL_MODE_CBC);
    // d is the decryption key and k the encryption key, so the next four calls each get the wrong
    // one. Both have the same type, so the compiler can't tell them apart.
    EXPECT_EQ(rijndael_blockEncrypt(&cbc, &d, pt.data(), 128, ct.data()), RIJNDAEL_BAD_CIPHER_STATE);
    EXPECT_EQ(rijndael_blockDecrypt(&cbc, &k, ct.data(), 128, back.data()), RIJNDAEL_BAD_CIPHER_STATE);
    EXPECT_EQ(rijndael_padEncrypt(&cbc, &d, pt.data(), 16, ct.data()), RIJNDAEL_BAD_CIPHER_STATE);
    EXPECT_EQ(rijndael_padDecrypt(&cbc, &k, ct.data(), 32, back.data()), RIJNDAEL_BAD_CIPHER_STATE);
    EXPECT_EQ(rijndael_blockEncrypt(nullptr, &k, pt.data(), 128, ct.data()), RIJNDAEL_BAD_CIPHER_STATE);
    rijndael_cipherInstance cfb = Cipher(RIJNDAEL_MODE_CFB1);
    // The key fits here; it is the mode that is refused, since the padded calls take ECB and CBC
    // but not CFB1.
    EXPECT_EQ(rijndael_padEncrypt(&cfb, &k, pt.data(), 16, ct.data()), RIJNDAEL_BAD_CIPHER_STATE);
}
