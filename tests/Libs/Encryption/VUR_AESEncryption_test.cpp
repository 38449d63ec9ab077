/*
 * Checks AES-CBC encryption with padding, and the making of a key from a passphrase, against
 * published vectors and by round trips. Two local helpers wrap the one-shot calls, size the output
 * and turn a failure into an empty result. The streaming test does the same work by hand: set up a
 * state, feed pieces, finish, dispose, with the state pointer passed by address. When encrypting
 * or decrypting, a length goes in as room and comes back as bytes written, so it is set again
 * before the next call.
 */
#include "Libs/Encryption/VUR_AESEncryption.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt).
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Also compared as text with ToHex output, so it must stay lower case and without spaces.
const char* kIv = "000102030405060708090a0b0c0d0e0f";
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b";

// keyLength counts bytes, so 64 hex digits give 32. The decoded key and IV must fit the arrays of
// the key block.
VUR_AESKeyBlock Block(const std::string& keyHex, const std::string& ivHex) {
    VUR_AESKeyBlock b{};
    Bytes k = FromHex(keyHex), iv = FromHex(ivHex);
    std::memcpy(b.key, k.data(), k.size());
    b.keyLength = static_cast<uint32_t>(k.size());
    std::memcpy(b.iv, iv.data(), iv.size());
    return b;
}

// Room of 32 bytes beyond the input covers the padding, which is 16 at most. On failure the result
// is empty; pass rc to see the code.
Bytes Encrypt(const VUR_AESKeyBlock& b, const Bytes& in, int* rc = nullptr) {
    Bytes out(in.size() + 32);
    size_t n = out.size();
    int r = VUR_AESEncryption_QuickEncrypt(&b, in.data(), in.size(), out.data(), &n);
    if (rc) *rc = r;
    out.resize(r == 0 ? n : 0);
    return out;
}

Bytes Decrypt(const VUR_AESKeyBlock& b, const Bytes& in, int* rc = nullptr) {
    Bytes out(in.size() + 16);
    size_t n = out.size();
    int r = VUR_AESEncryption_QuickDecrypt(&b, in.data(), in.size(), out.data(), &n);
    if (rc) *rc = r;
    out.resize(r == 0 ? n : 0);
    return out;
}

}  // namespace

TEST(VUR_AESEncryption, MatchesTheStandardCbcVectorAndAddsOnePaddingBlock) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    Bytes plain = FromHex(kPlain);
    int rc = 1;
    Bytes c = Encrypt(b, plain, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(c.size(), 80u);
    EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 64)), ToHex(FromHex(kCipher)));
    EXPECT_EQ(Decrypt(b, c, &rc), plain);
    EXPECT_EQ(rc, 0);
    // The key block is the caller's: neither its key nor its IV moves.
    EXPECT_EQ(ToHex(b.iv, 16), kIv);
}

TEST(VUR_AESEncryption, CiphertextLengthIsAlwaysOneBlockMoreThanTheWholeBlocks) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    // The result is (in / 16 + 1) * 16: 100 bytes hold 6 whole blocks and give 112, and 16 bytes
    // give 32, not 16.
    struct Case {
        size_t in, out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {100, 112}, {1224, 1232}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes plain = Pattern(c.in, static_cast<uint8_t>(c.in));
        int rc = 1;
        Bytes enc = Encrypt(b, plain, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(enc.size(), c.out);
        EXPECT_EQ(Decrypt(b, enc, &rc), plain);
        EXPECT_EQ(rc, 0);
    }
}

TEST(VUR_AESEncryption, EmptyInputEncryptsToSixteenSixteensUnderTheKey) {
    // Decrypting with the raw block cipher shows the padding block itself.
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    Bytes enc = Encrypt(b, {});
    ASSERT_EQ(enc.size(), 16u);
    Bytes sixteen(16, 16);
    // Sixteen bytes of 16 followed by padding encrypt to a first block equal to the empty input's.
    Bytes full = Encrypt(b, sixteen);
    ASSERT_EQ(full.size(), 32u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 16), enc);
}

TEST(VUR_AESEncryption, QuickDecryptRefusesBadInput) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    Bytes good = Encrypt(b, Pattern(40));
    ASSERT_EQ(good.size(), 48u);
    VUR_AESKeyBlock wrongKey = b;
    // One changed key bit garbles all the plaintext. Some wrong keys would by chance give a valid
    // final pad byte, but key, IV and data are fixed here, so the outcome repeats.
    wrongKey.key[0] ^= 1;
    Bytes flippedLast = good;
    flippedLast[47] ^= 0x5a;  // garbles the last plaintext block, padding included

    // The code tells the stage that refused: -2 comes from taking in the bytes, -3 from the
    // finish. 20 bytes are refused only at the finish, since the streaming part accepts pieces of
    // uneven length and can't know that no more will come.
    struct Case {
        const char* name;
        Bytes in;
        const VUR_AESKeyBlock* key;
        int rc;
        const char* printed;
    } cases[] = {
        {"empty", {}, &b, -2, "VUR_AESEncrypt_DecryptBytes: 1"},
        {"not whole blocks", Pattern(20), &b, -3, "VUR_AESEncrypt_FinishDecryption: 1"},
        {"wrong key", good, &wrongKey, -3, "VUR_AESEncrypt_FinishDecryption: 2"},
        {"last block changed", flippedLast, &b, -3, "VUR_AESEncrypt_FinishDecryption: 2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout cap;
        int rc = 0;
        Bytes out = Decrypt(*c.key, c.in, &rc);
        std::string text = cap.Stop();
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
    }
}

TEST(VUR_AESEncryption, QuickFormsReportTooLittleRoom) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    Bytes plain = Pattern(16);
    Bytes out(64);
    // No room even for the first block, then room for the data but not for the padding block.
    size_t n = 0;
    EXPECT_EQ(VUR_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &n), -2);
    // The first block fits, but the padding block finds no room, so the error comes from the
    // finish.
    n = 16;
    {
        CaptureStdout cap;
        EXPECT_EQ(VUR_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &n), -3);
        EXPECT_NE(cap.Stop().find("VUR_AESEncrypt_FinishEncryption: 3"), std::string::npos);
    }
    n = 32;
    ASSERT_EQ(VUR_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), out.data(), &n), 0);
    ASSERT_EQ(n, 32u);
    // 20 plaintext bytes: one whole block comes out of the streaming part, four of the finish.
    Bytes twenty = Pattern(20);
    Bytes enc = Encrypt(b, twenty);
    ASSERT_EQ(enc.size(), 32u);
    // With 15 the first block doesn't fit. With 19 it does, but only 3 bytes are left for the
    // finish, which needs 4. 20 is exact, so padding needs no room in the output.
    struct Case {
        size_t room;
        int rc;
    } cases[] = {{15, -2}, {19, -3}, {20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        // The fill differs from the plaintext, so a match after a failure would mean decrypted
        // bytes were left there.
        Bytes dec(64, 0xcc);
        size_t m = c.room;
        int rc;
        {
            CaptureStdout cap;
            rc = VUR_AESEncryption_QuickDecrypt(&b, enc.data(), enc.size(), dec.data(), &m);
        }
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(m, 20u);
            EXPECT_EQ(Bytes(dec.begin(), dec.begin() + 20), twenty);
        } else {
            // Nothing half-decrypted is left behind.
            EXPECT_EQ(m, 0u);
            EXPECT_NE(Bytes(dec.begin(), dec.begin() + 16), Bytes(twenty.begin(), twenty.begin() + 16));
        }
    }
}

TEST(VUR_AESEncryption, KeyLengthsOtherThanAesSizesAreRefused) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    for (uint32_t len : {0u, 8u, 31u, 33u}) {
        b.keyLength = len;
        Bytes out(32);
        size_t n = out.size();
        EXPECT_EQ(VUR_AESEncryption_QuickEncrypt(&b, out.data(), 4, out.data(), &n), -1) << len;
    }
    EXPECT_EQ(VUR_AESEncryption_QuickEncrypt(nullptr, nullptr, 0, nullptr, nullptr), -1);
}

TEST(VUR_AESEncryption, StreamingInPiecesEqualsOneCall) {
    VUR_AESKeyBlock b = Block(kKey256, kIv);
    // 203 is 12 blocks and 11 bytes, so the padding is five bytes of 5 and the total 13 blocks, or
    // 208.
    Bytes plain = Pattern(203, 7);
    Bytes whole = Encrypt(b, plain);
    ASSERT_EQ(whole.size(), 208u);

    // Pieces below, at and above the block size. With 17 the remainder grows by one at each call,
    // so the offset inside the block keeps changing.
    for (size_t piece : {1u, 5u, 15u, 16u, 17u, 64u}) {
        SCOPED_TRACE(piece);
        VUR_AESEncryptState* st = nullptr;
        ASSERT_EQ(VUR_AESEncrypt_Initialize(&st, &b), 0);
        Bytes enc;
        for (size_t pos = 0; pos < plain.size(); pos += piece) {
            size_t take = std::min(piece, plain.size() - pos);
            // The largest piece is 64; with a held block of 16 in front, decryption can give at
            // most 80 bytes.
            uint8_t out[96];
            size_t n = sizeof(out);
            ASSERT_EQ(VUR_AESEncrypt_EncryptBytes(&st, plain.data() + pos, take, out, &n), 0);
            // Full blocks come out at once; nothing is held back.
            EXPECT_EQ((enc.size() + n), (pos + take) / 16 * 16);
            enc.insert(enc.end(), out, out + n);
        }
        uint8_t last[16];
        size_t n = sizeof(last);
        ASSERT_EQ(VUR_AESEncrypt_FinishEncryption(&st, last, &n), 0);
        ASSERT_EQ(n, 16u);
        enc.insert(enc.end(), last, last + 16);
        EXPECT_EQ(VUR_AESEncrypt_Dispose(&st), 0);
        EXPECT_EQ(st, nullptr);
        EXPECT_EQ(enc, whole);

        ASSERT_EQ(VUR_AESEncrypt_Initialize(&st, &b), 0);
        Bytes dec;
        for (size_t pos = 0; pos < enc.size(); pos += piece) {
            size_t take = std::min(piece, enc.size() - pos);
            uint8_t out[96];
            size_t m = sizeof(out);
            ASSERT_EQ(VUR_AESEncrypt_DecryptBytes(&st, enc.data() + pos, take, out, &m), 0);
            dec.insert(dec.end(), out, out + m);
        }
        // The last block is always kept for the finish.
        EXPECT_EQ(dec.size(), enc.size() - 16);
        // A full block can't be released until more bytes arrive, as it may hold the padding. Here
        // the finish yields 11 bytes, after 192 from the pieces.
        uint8_t tail[16];
        size_t m = sizeof(tail);
        ASSERT_EQ(VUR_AESEncrypt_FinishDecryption(&st, tail, &m), 0);
        dec.insert(dec.end(), tail, tail + m);
        EXPECT_EQ(VUR_AESEncrypt_Dispose(&st), 0);
        EXPECT_EQ(dec, plain);
    }
    VUR_AESEncryptState* none = nullptr;
    EXPECT_EQ(VUR_AESEncrypt_Dispose(&none), 1);
}

TEST(VUR_AESEncryption, PaddingChecksEveryPadByte) {
    uint8_t block[16];
    for (size_t used = 0; used < 16; ++used) {
        // Pad fills bytes used to 15 with their count: used 13 gives three bytes of 3, used 0 a
        // whole block of 16.
        std::memset(block, 0xee, sizeof(block));
        ASSERT_EQ(VUR_AESEncryption_Pad(block, used), 0);
        for (size_t i = used; i < 16; ++i) ASSERT_EQ(block[i], 16 - used);
        size_t len = 99;
        ASSERT_EQ(VUR_AESEncryption_Depad(block, &len), 0);
        EXPECT_EQ(len, used);
    }
    // A full block has no room for padding, and a pad of 0 doesn't exist; the padding then needs a
    // new block.
    EXPECT_EQ(VUR_AESEncryption_Pad(block, 16), -1);

    // Each row fills the block with last and then changes at most one byte. In the fourth row the
    // 4 at the end claims bytes 12 to 15, and byte 12 is made a 3, so the claim fails.
    struct Case {
        const char* name;
        int index;  // byte changed (-1: none)
        uint8_t value;
        uint8_t last;
    } bad[] = {
        {"pad value 0", -1, 0, 0},
        {"pad value 17", -1, 0, 17},
        {"pad value 255", -1, 0, 255},
        {"first pad byte differs", 12, 3, 4},
        {"middle pad byte differs", 5, 9, 11},
        {"sixteen with one stray byte", 0, 15, 16},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        std::memset(block, c.last, sizeof(block));
        if (c.index >= 0) block[c.index] = c.value;
        // A refusal must leave len alone; 77 can't be a real length.
        size_t len = 77;
        EXPECT_EQ(VUR_AESEncryption_Depad(block, &len), -1);
        EXPECT_EQ(len, 77u);
    }
}

// MD5 gives 16 bytes and the key needs 32, so two PBKDF2 blocks are joined, and the reference
// values cover both.
TEST(VUR_AESEncryption, PassphraseKeyIsPbkdf2WithHmacMd5) {
    // Reference values from Python's hashlib.pbkdf2_hmac("md5", ...), dkLen 32.
    struct Case {
        std::string pass;
        Bytes salt;
        int iterations;
        const char* key;
    } cases[] = {
        {"password", AsBytes("salt"), 1, "f310b561dae603805d56f33f5d6a367bbc1bf27df89ca16e68f3ce08b97ae7ce"},
        {"password", AsBytes("salt"), 1024, "25b119cfd7780a3a95a334da27e77ee04cfcad87f5204e50ba12b99ec8aad7df"},
        {std::string("pass\0word", 9), Pattern(0), 0, nullptr},  // no iterations: refused
    };
    Bytes salt64(64);
    for (size_t i = 0; i < 64; ++i) salt64[i] = static_cast<uint8_t>(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iterations);
        VUR_AESKeyBlock b = Block(std::string(64, '0'), "ffeeddccbbaa99887766554433221100");
        // Starts at 16 to show that the call sets it to 32; the IV set above is checked to be left
        // alone.
        b.keyLength = 16;
        CaptureStdout cap;
        int rc = VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>(c.pass.data()), c.pass.size(),
                                                  c.salt.data(), c.salt.size(), c.iterations, &b);
        std::string text = cap.Stop();
        if (!c.key) {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(text.find("Could not derive key/iv from passphrase!\r\n"), std::string::npos);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ToHex(b.key, 32), c.key);
        EXPECT_EQ(b.keyLength, 32u);
        EXPECT_EQ(ToHex(b.iv, 16), "ffeeddccbbaa99887766554433221100");
    }
    // A NUL inside the passphrase is part of it (64-byte salt as the private key lock uses).
    VUR_AESKeyBlock b{};
    // The length is given because a constructor from plain text would stop at the NUL.
    std::string pass("pass\0word", 9);
    ASSERT_EQ(VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(),
                                               salt64.data(), salt64.size(), 1024, &b),
              0);
    EXPECT_EQ(ToHex(b.key, 32), "933770996e33f1ec5029bc452a9a5f96c15589ae91781bc2ea84ebc9f5f6e07e");
    EXPECT_EQ(VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>("x"), 1, salt64.data(), 64, 1, nullptr),
              1);
}
