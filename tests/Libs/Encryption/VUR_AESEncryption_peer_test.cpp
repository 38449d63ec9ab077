// AES-CBC and PBKDF2-MD5 against openssl enc / openssl kdf and Python's hashlib.
#include <gtest/gtest.h>

#include <cstring>

#include "Libs/Encryption/VUR_AESEncryption.h"
#include "Libs/Encryption/VUR_RSA.h"
#include "Libs/Encryption/rijndael.h"
#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Takes fresh bytes from the library's own random source, so keys, salts and plaintexts differ on
// each run. Unlike with Pattern, a failing case can't be repeated from its size alone.
Bytes Random(size_t n) {
    Bytes b(n);
    s_read_VUR_ChosenRandomFunc(b.data(), n);
    return b;
}

// Runs openssl on a file in the current directory and hands back its standard output, which is the
// raw result. -K and -iv pass the key and IV directly as hex, so no passphrase derivation or salt
// header comes into it, and openssl adds or removes PKCS#7 padding by default. Error text goes to
// enc.err, where it can't mix with the result; callers print that file when *st isn't 0.
std::string OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool decrypt,
                       int* st) {
    WriteFile("enc.in", AsString(in));
    return RunCommand("openssl enc -" + cipher + (decrypt ? " -d" : "") + " -K " + ToHex(key) + " -iv " + ToHex(iv) +
                          " -in enc.in 2>enc.err",
                      st);
}

}  // namespace

TEST(VUR_AESEncryptionPeer, CbcEqualsOpensslEncBothWays) {
    TempWorkDir dir;
    // The sizes sit around the block edge: 0 gives a lone padding block, 15 needs one pad byte, 16
    // gains a full extra block, and 1224 ends in half a block (76 * 16 + 8).
    for (size_t n : {0u, 15u, 16u, 100u, 1224u}) {
        SCOPED_TRACE(n);
        VUR_AESKeyBlock b{};
        Bytes key = Random(32), iv = Random(16), plain = Random(n);
        std::memcpy(b.key, key.data(), 32);
        b.keyLength = 32;
        std::memcpy(b.iv, iv.data(), 16);

        // Padding adds 1 to 16 bytes, so n + 16 is always enough. len goes in as the room and
        // comes back as the bytes written.
        Bytes mine(n + 16);
        size_t len = mine.size();
        ASSERT_EQ(VUR_AESEncryption_QuickEncrypt(&b, plain.data(), plain.size(), mine.data(), &len), 0);
        mine.resize(len);
        int st = -1;
        std::string theirs = OpensslEnc("aes-256-cbc", key, iv, plain, false, &st);
        ASSERT_EQ(st, 0) << ReadFile("enc.err");
        EXPECT_EQ(ToHex(mine), ToHex(AsBytes(theirs)));

        std::string back = OpensslEnc("aes-256-cbc", key, iv, mine, true, &st);
        ASSERT_EQ(st, 0) << ReadFile("enc.err");
        EXPECT_EQ(AsBytes(back), plain);

        // The plaintext is shorter than its padded ciphertext, so the ciphertext size is room
        // enough.
        Bytes out(theirs.size());
        size_t outlen = out.size();
        Bytes tb = AsBytes(theirs);
        ASSERT_EQ(VUR_AESEncryption_QuickDecrypt(&b, tb.data(), tb.size(), out.data(), &outlen), 0);
        out.resize(outlen);
        EXPECT_EQ(out, plain);
    }
}

TEST(VUR_AESEncryptionPeer, PassphraseKeyEqualsOpensslKdfAndPython) {
    TempWorkDir dir;
    struct Case {
        Bytes pass;
        Bytes salt;
        int iterations;
    } cases[] = {
        {AsBytes("password"), AsBytes("salt"), 1024},
        {Random(64), Random(64), 1024},  // a device passphrase and a lock salt
        {AsBytes("x"), Random(7), 1},
        {Random(200), Random(16), 3},  // longer than the HMAC block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToHex(c.pass));
        VUR_AESKeyBlock b{};
        ASSERT_EQ(VUR_AESKeyGenerateFromPassphrase(c.pass.data(), c.pass.size(), c.salt.data(), c.salt.size(),
                                                   c.iterations, &b),
                  0);
        int st = -1;
        // Hex options let random bytes, NULs and quotes included, pass through the shell
        // unchanged.
        std::string kdf = RunCommand("openssl kdf -keylen 32 -kdfopt digest:MD5 -kdfopt hexpass:" + ToHex(c.pass) +
                                         " -kdfopt hexsalt:" + ToHex(c.salt) + " -kdfopt iter:" +
                                         std::to_string(c.iterations) + " PBKDF2 2>kdf.err",
                                     &st);
        ASSERT_EQ(st, 0) << ReadFile("kdf.err");
        // openssl prints the key as hex pairs with colons between them; FromHex skips the colons
        // and the line end.
        EXPECT_EQ(ToHex(FromHex(kdf)), ToHex(b.key, 32));

        std::string py = RunCommand("/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.pbkdf2_hmac('md5', "
                                    "bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3]), "
                                    "32).hex())\" " +
                                        ToHex(c.pass) + " " + ToHex(c.salt) + " " + std::to_string(c.iterations),
                                    &st);
        ASSERT_EQ(st, 0);
        // Python's print adds the line end.
        EXPECT_EQ(py, ToHex(b.key, 32) + "\n");
    }
}

TEST(rijndaelPeer, PaddedCbcEqualsOpensslEnc) {
    TempWorkDir dir;
    struct Case {
        int bits;
        const char* cipher;
    } cases[] = {{128, "aes-128-cbc"}, {192, "aes-192-cbc"}, {256, "aes-256-cbc"}};
    for (const auto& c : cases) {
        for (int n : {1, 16, 33, 100}) {
            SCOPED_TRACE(std::string(c.cipher) + "/" + std::to_string(n));
            Bytes key = Random(static_cast<size_t>(c.bits / 8)), iv = Random(16), plain = Random(static_cast<size_t>(n));
            // A key instance serves one direction, so each key is set up twice.
            rijndael_keyInstance enc{}, dec{};
            ASSERT_EQ(rijndael_makeKey(&enc, RIJNDAEL_DIR_ENCRYPT, c.bits, key.data()), RIJNDAEL_TRUE);
            ASSERT_EQ(rijndael_makeKey(&dec, RIJNDAEL_DIR_DECRYPT, c.bits, key.data()), RIJNDAEL_TRUE);
            rijndael_cipherInstance ci{};
            ASSERT_EQ(rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, iv.data()), RIJNDAEL_TRUE);
            Bytes mine(static_cast<size_t>(n) + 16);
            int len = rijndael_padEncrypt(&ci, &enc, plain.data(), n, mine.data());
            ASSERT_GT(len, 0);
            mine.resize(static_cast<size_t>(len));
            int st = -1;
            std::string theirs = OpensslEnc(c.cipher, key, iv, plain, false, &st);
            ASSERT_EQ(st, 0) << ReadFile("enc.err");
            EXPECT_EQ(ToHex(mine), ToHex(AsBytes(theirs)));

            Bytes tb = AsBytes(theirs), back(tb.size());
            // Decryption must start from the original IV, so the cipher is set up again before it.
            ASSERT_EQ(rijndael_cipherInit(&ci, RIJNDAEL_MODE_CBC, iv.data()), RIJNDAEL_TRUE);
            // Lengths are in bytes here, and the result is the length without padding, for example
            // 33 from 48 bytes.
            ASSERT_EQ(rijndael_padDecrypt(&ci, &dec, tb.data(), static_cast<int>(tb.size()), back.data()), n);
            back.resize(static_cast<size_t>(n));
            EXPECT_EQ(back, plain);
        }
    }
}
