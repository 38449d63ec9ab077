// The key files against the openssl command line: what the files hold can be taken apart with
// standard tools from the passphrase file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/util/Memory.h"
#include "tests/Libs/Encryption/KeyTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

TEST(ComPrivateKeyPeer, LockedKeyFileOpensWithOpensslFromThePassphraseFile) {
    TempWorkDir dir;
    ASSERT_EQ(mkdir("certs", 0777), 0);
    // 64 characters and the terminating zero. The zero ends the string below, so the passphrase
    // file holds the characters alone.
    char pass[65] = {};
    ComPrivateKey_GeneratePassphrase(pass, 64);
    ASSERT_TRUE(WriteFile(std::string(kKeyId) + ".pwd", pass));

    {
        CaptureStdout quiet;
        ComPrivateKey priv{};
        ComPublicKey pub{};
        ASSERT_EQ(ComPrivateKey_Initialize(&priv, nullptr), 0);
        ASSERT_EQ(ComPublicKey_Initialize(&pub, nullptr), 0);
        ASSERT_EQ(ComPrivateKey_Generate(&priv, 1, kKeyId, pass), 0);
        ASSERT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
        // Locking comes before saving, so that the file holds the key data encrypted under the
        // passphrase.
        ComPrivateKey_SoftLock(&priv);
        ASSERT_EQ(ComPrivateKey_Save(&priv), 0);
        ASSERT_EQ(ComPublicKey_Save(&pub), 0);
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
    }

    // Take the private key file apart: header, uuid, empty mail, lock 1, size, data, IV, salt, CRC.
    Bytes file = AsBytes(ReadFile(std::string("certs/") + kKeyId + ".private"));
    // 5 is 3 header bytes in front and 2 of CRC at the end; 22 is uuid 16, mail 1, lock 1, bits 2
    // and data length 2; 80 is IV 16 and salt 64. The data therefore starts at 25. The check
    // stands first because the fixed offsets below index into the file.
    ASSERT_GT(file.size(), 5u + 22 + 80);
    EXPECT_EQ(file[0], 2);
    EXPECT_EQ(ToHex(Bytes(file.begin() + 3, file.begin() + 19)), "a3d1e73306cb4741857015393e262402");
    EXPECT_EQ(file[19], 0);  // no mail
    EXPECT_EQ(file[20], 1);  // AES_256_CBC
    uint16_t bits = 0, dataLen = 0;
    Memory_ParseUInt16(file.data() + 21, &bits);
    Memory_ParseUInt16(file.data() + 23, &dataLen);
    EXPECT_EQ(bits, 1024);
    ASSERT_EQ(file.size(), 5u + 22 + dataLen + 80);
    Bytes cipher(file.begin() + 25, file.begin() + 25 + dataLen);
    Bytes iv(file.begin() + 25 + dataLen, file.begin() + 25 + dataLen + 16);
    Bytes salt(file.begin() + 25 + dataLen + 16, file.begin() + 25 + dataLen + 80);

    int st = -1;
    // PBKDF2 with MD5 and 1024 rounds yields the 32 bytes that AES-256 needs. The passphrase goes
    // in as hex, so its characters mean nothing to the shell.
    std::string key = RunCommand("openssl kdf -keylen 32 -kdfopt digest:MD5 -kdfopt hexpass:" +
                                     ToHex(AsBytes(ReadFile(std::string(kKeyId) + ".pwd"))) + " -kdfopt hexsalt:" +
                                     ToHex(salt) + " -kdfopt iter:1024 PBKDF2 2>kdf.err",
                                 &st);
    ASSERT_EQ(st, 0) << ReadFile("kdf.err");
    WriteFile("key.enc", AsString(cipher));
    // The tool prints the key as hex pairs with colons; FromHex and ToHex turn that into the bare
    // digits -K takes. A wrong key would nearly always fail the padding check and so the status.
    RunCommand("openssl enc -d -aes-256-cbc -K " + ToHex(FromHex(key)) + " -iv " + ToHex(iv) +
                   " -in key.enc -out key.der 2>enc.err",
               &st);
    ASSERT_EQ(st, 0) << ReadFile("enc.err");
    std::string check = RunCommand("openssl rsa -inform DER -in key.der -check -noout 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;

    // The public key file carries the public half of that very key.
    Bytes pubFile = AsBytes(ReadFile(std::string("certs/") + kKeyId + ".public"));
    ASSERT_EQ(pubFile.size(), 176u);
    uint16_t derLen = 0;
    // 3 + 16 + 1 + 8 + 2 = 30 is where the two-byte length lies, so the DER starts at 32.
    Memory_ParseUInt16(pubFile.data() + 3 + 16 + 1 + 8 + 2, &derLen);
    ASSERT_EQ(derLen, 140);
    WriteFile("pub.der", AsString(Bytes(pubFile.begin() + 32, pubFile.begin() + 32 + derLen)));
    std::string m1 = RunCommand("openssl rsa -pubin -inform DER -in pub.der -noout -modulus 2>&1", &st);
    ASSERT_EQ(st, 0) << m1;
    std::string m2 = RunCommand("openssl rsa -inform DER -in key.der -noout -modulus 2>&1", &st);
    EXPECT_EQ(m1, m2);
    // The commands send their errors into the same output, so equal error texts would match as
    // well; the prefix rules that out.
    EXPECT_EQ(m1.rfind("Modulus=", 0), 0u);
}
