// The RSA key object against the openssl command line.
#include <gtest/gtest.h>

#include "Libs/Encryption/ComKey.h"
#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Returns what the tool prints on standard output. Its errors go to openssl.err in the current
// folder, which each call overwrites, so an assertion message must read that file before the next
// call.
std::string Openssl(const std::string& args, int* status) {
    return RunCommand("openssl " + args + " 2>openssl.err", status);
}

Bytes Export(ComKey* key, int kind) {
    Bytes der(1224);
    size_t len = 0;
    EXPECT_EQ(ComKey_ToBytes(key, kind, der.data(), der.size(), &len), 0);
    // Cuts the buffer to the bytes written, so that the files made from it hold the DER and no
    // trailing zeros.
    der.resize(len);
    return der;
}

// The digest comes from the tool and not from the key object under test, which makes it an
// independent value. It writes sha.in into the current folder, so the caller needs its TempWorkDir
// first.
Bytes Sha256(const Bytes& data) {
    WriteFile("sha.in", AsString(data));
    int st = -1;
    std::string out = RunCommand("openssl dgst -sha256 -binary sha.in", &st);
    EXPECT_EQ(st, 0);
    return AsBytes(out);
}

}  // namespace

TEST(ComKeyPeer, OpensslReadsTheExportedKeysAndVerifiesTheRawDigestSignature) {
    TempWorkDir dir;
    ComKey key{};
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    // Size index 1 means 1024 bits, which openssl confirms below.
    ASSERT_EQ(ComKey_Generate(&key, 1), 0);
    WriteFile("pub.der", AsString(Export(&key, ComKey_Kind_Public)));
    WriteFile("priv.der", AsString(Export(&key, ComKey_Kind_Private)));

    int st = -1;
    std::string text = Openssl("rsa -pubin -inform DER -in pub.der -noout -text", &st);
    ASSERT_EQ(st, 0) << ReadFile("openssl.err");
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    text = Openssl("rsa -inform DER -in priv.der -check -noout", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
    // Both files describe one key: the modulus openssl prints is the same.
    std::string m1 = Openssl("rsa -pubin -inform DER -in pub.der -noout -modulus", &st);
    std::string m2 = Openssl("rsa -inform DER -in priv.der -noout -modulus", &st);
    EXPECT_EQ(m1, m2);
    // Two calls that printed nothing would compare equal too, so the prefix makes sure that a
    // modulus was there.
    EXPECT_EQ(m1.rfind("Modulus=", 0), 0u);

    Bytes data = Pattern(300, 4);
    WriteFile("data.bin", AsString(data));
    uint8_t sig[128];
    // Capacity on the way in, length on the way out; a 1024-bit key gives 128 bytes.
    size_t siglen = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&key, data.data(), data.size(), sig, &siglen), 0);
    WriteFile("sig.bin", std::string(reinterpret_cast<char*>(sig), siglen));
    // The signature block holds exactly the 32-byte digest ...
    std::string recovered = Openssl("pkeyutl -verifyrecover -pubin -keyform DER -inkey pub.der -in sig.bin", &st);
    ASSERT_EQ(st, 0) << ReadFile("openssl.err");
    // -verifyrecover takes the padding off with the public key and returns the signed content
    // itself, which is compared with the digest computed separately.
    EXPECT_EQ(ToHex(AsBytes(recovered)), ToHex(Sha256(data)));
    // ... and no DigestInfo, so a standard SHA-256 signature check refuses it.
    Openssl("dgst -sha256 -keyform DER -verify pub.der -signature sig.bin data.bin", &st);
    EXPECT_NE(st, 0);
    ComKey_Dispose(&key);
}

TEST(ComKeyPeer, SignaturesOfAnOpensslKeyVerifyHere) {
    TempWorkDir dir;
    int st = -1;
    Openssl("genrsa -out k.pem 1024", &st);
    ASSERT_EQ(st, 0) << ReadFile("openssl.err");
    // -traditional writes the plain RSAPrivateKey instead of a PKCS#8 wrapper, and
    // -RSAPublicKey_out below writes the plain RSAPublicKey instead of a SubjectPublicKeyInfo.
    // ComKey_FromBytes gets both as they are.
    Openssl("rsa -in k.pem -outform DER -traditional -out priv.der", &st);
    ASSERT_EQ(st, 0);
    Openssl("rsa -in k.pem -pubout -RSAPublicKey_out -outform DER -out pub.der", &st);
    ASSERT_EQ(st, 0);

    Bytes data = AsBytes("signed by openssl");
    WriteFile("digest.bin", AsString(Sha256(data)));
    // pkcs1 padding over the bare digest, no DigestInfo: what this system signs.
    Openssl("pkeyutl -sign -inkey k.pem -in digest.bin -out sig.bin", &st);
    ASSERT_EQ(st, 0) << ReadFile("openssl.err");
    Bytes sig = AsBytes(ReadFile("sig.bin"));

    ComKey pub{}, priv{};
    ASSERT_EQ(ComKey_Initialize(&pub), 0);
    ASSERT_EQ(ComKey_Initialize(&priv), 0);
    Bytes pubDer = AsBytes(ReadFile("pub.der")), privDer = AsBytes(ReadFile("priv.der"));
    ASSERT_EQ(ComKey_FromBytes(&pub, pubDer.data(), pubDer.size()), 0);
    ASSERT_EQ(ComKey_FromBytes(&priv, privDer.data(), privDer.size()), 0);
    // The key object gets the data and hashes it itself, while openssl was given the finished
    // digest.
    EXPECT_EQ(ComKey_VerifySignature(&pub, data.data(), data.size(), sig.data(), sig.size()), 0);
    data.push_back('!');
    // One more byte changes the digest, which gives -6. The pop_back below restores the data for
    // the comparison of the two signatures.
    EXPECT_EQ(ComKey_VerifySignature(&pub, data.data(), data.size(), sig.data(), sig.size()), -6);
    // Signatures are deterministic in PKCS#1 v1.5: ours over the same digest are openssl's bytes.
    data.pop_back();
    uint8_t mine[128];
    size_t n = sizeof(mine);
    ASSERT_EQ(ComKey_CreateSignature(&priv, data.data(), data.size(), mine, &n), 0);
    EXPECT_EQ(ToHex(mine, n), ToHex(sig));
    ComKey_Dispose(&pub);
    ComKey_Dispose(&priv);
}

// The random padding makes ciphertexts differ from call to call, so they cannot be compared. Each
// direction encrypts on one side, decrypts on the other and compares the plaintext.
TEST(ComKeyPeer, EncryptionInteroperatesInBothDirections) {
    TempWorkDir dir;
    ComKey key{};
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    ASSERT_EQ(ComKey_Generate(&key, 1), 0);
    WriteFile("pub.der", AsString(Export(&key, ComKey_Kind_Public)));
    WriteFile("priv.der", AsString(Export(&key, ComKey_Kind_Private)));

    // 117 is the most a 128-byte block carries, as PKCS#1 v1.5 padding takes at least 11 bytes; 1
    // and 35 leave room for longer padding.
    for (size_t len : {1u, 35u, 117u}) {
        SCOPED_TRACE(len);
        Bytes plain = Pattern(len, static_cast<uint8_t>(len));
        WriteFile("plain.bin", AsString(plain));
        int st = -1;
        // openssl encrypts with the public key, this side decrypts.
        Openssl("pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -pkeyopt rsa_padding_mode:pkcs1 -in plain.bin "
                "-out ct.bin",
                &st);
        ASSERT_EQ(st, 0) << ReadFile("openssl.err");
        Bytes ct = AsBytes(ReadFile("ct.bin"));
        uint8_t out[128];
        size_t outlen = sizeof(out);
        ASSERT_EQ(ComKey_Decrypt(&key, ct.data(), ct.size(), out, &outlen), 0);
        EXPECT_EQ(Bytes(out, out + outlen), plain);

        // This side encrypts, openssl decrypts with the private key.
        uint8_t mine[128];
        size_t minelen = sizeof(mine);
        ASSERT_EQ(ComKey_Encrypt(&key, plain.data(), plain.size(), mine, &minelen), 0);
        WriteFile("mine.bin", std::string(reinterpret_cast<char*>(mine), minelen));
        std::string dec = Openssl("pkeyutl -decrypt -keyform DER -inkey priv.der -pkeyopt rsa_padding_mode:pkcs1 "
                                  "-in mine.bin",
                                  &st);
        ASSERT_EQ(st, 0) << ReadFile("openssl.err");
        EXPECT_EQ(AsBytes(dec), plain);
    }
    ComKey_Dispose(&key);
}
