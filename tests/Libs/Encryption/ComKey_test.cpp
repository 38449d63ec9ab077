/*
 * Takes the RSA key object through whole round trips (generate, export as DER, import, sign and
 * verify, encrypt and decrypt) and follows them with refused variants and their return codes.
 * Three tests get their keys from Pair, which generates a private key and feeds its exported
 * public half into a second object; the other two drive a ComKey directly, from initializing to
 * disposing. The length pointer of signing, encrypting and decrypting carries the buffer's
 * capacity in and the bytes written out, so it is set again before a buffer is reused. Standard
 * output is captured where the library's own error text is expected.
 */
#include "Libs/Encryption/ComKey.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/WAllocator.h"
#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// A key object holding a fresh 1024-bit pair, disposed at the end of the test.
struct Pair {
    ComKey* priv = nullptr;
    ComKey* pub = nullptr;
    // An ASSERT returns from its function in a way that a constructor does not allow, so EXPECT is
    // used. The public object is filled from exported DER and therefore holds no private half.
    Pair() {
        EXPECT_EQ(ComKey_InitializePtr(&priv), 0);
        EXPECT_EQ(ComKey_Generate(priv, 1), 0);
        uint8_t der[600];
        size_t len = 0;
        EXPECT_EQ(ComKey_ToBytes(priv, ComKey_Kind_Public, der, sizeof(der), &len), 0);
        EXPECT_EQ(ComKey_InitializePtr(&pub), 0);
        EXPECT_EQ(ComKey_FromBytes(pub, der, len), 0);
    }
    ~Pair() {
        ComKey_DisposePtr(&priv);
        ComKey_DisposePtr(&pub);
    }
};

}  // namespace

TEST(ComKey, SignaturesVerifyOnlyForTheSignedBytesAndTheRightKey) {
    Pair a, b;
    ASSERT_EQ(a.pub->key.type, ComKey_Type_Public);
    ASSERT_EQ(a.priv->key.type, ComKey_Type_Private);
    Bytes data = AsBytes("the bytes a device signs");
    uint8_t sig[256];
    size_t siglen = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(a.priv, data.data(), data.size(), sig, &siglen), 0);
    EXPECT_EQ(siglen, 128u);
    EXPECT_EQ(ComKey_VerifySignature(a.pub, data.data(), data.size(), sig, siglen), 0);

    Bytes other = data;
    other.back() ^= 1;
    Bytes badSig(sig, sig + siglen);
    badSig[64] ^= 0x80;
    struct Case {
        const char* name;
        ComKey* key;
        const Bytes* bytes;
        const uint8_t* sig;
        size_t siglen;
        // -6 stands for a signature that does not match, -1 for a key object of the wrong type.
        int rc;
    } cases[] = {
        {"other data", a.pub, &other, sig, siglen, -6},
        {"other key", b.pub, &data, sig, siglen, -6},
        {"signature changed", a.pub, &data, badSig.data(), badSig.size(), -6},
        {"signature cut short", a.pub, &data, sig, siglen - 1, -6},
        {"private key cannot verify", a.priv, &data, sig, siglen, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout cap;
        EXPECT_EQ(ComKey_VerifySignature(c.key, c.bytes->data(), c.bytes->size(), c.sig, c.siglen), c.rc);
    }
    // Signing needs the private key; an empty signature buffer is refused.
    siglen = sizeof(sig);
    EXPECT_EQ(ComKey_CreateSignature(a.pub, data.data(), data.size(), sig, &siglen), -1);
    // 100 bytes cannot hold the 128 of a signature: this gives -5, and the output names the
    // library call that failed.
    siglen = 100;
    CaptureStdout cap;
    EXPECT_EQ(ComKey_CreateSignature(a.priv, data.data(), data.size(), sig, &siglen), -5);
    EXPECT_NE(cap.Stop().find("rsa_sign_hash_ex: "), std::string::npos);
}

TEST(ComKey, EncryptionRoundTripsAndRefusesForeignCiphertext) {
    Pair a, b;
    Bytes secret = Pattern(35, 9);  // the size of an "Encrypt" proposal
    // A private key object carries the public numbers as well, so it can encrypt too; only a.priv
    // can decrypt the result.
    for (ComKey* encKey : {a.pub, a.priv}) {
        uint8_t ct[291];
        size_t ctlen = sizeof(ct);
        ASSERT_EQ(ComKey_Encrypt(encKey, secret.data(), secret.size(), ct, &ctlen), 0);
        EXPECT_EQ(ctlen, 128u);
        uint8_t pt[128];
        size_t ptlen = sizeof(pt);
        ASSERT_EQ(ComKey_Decrypt(a.priv, ct, ctlen, pt, &ptlen), 0);
        EXPECT_EQ(Bytes(pt, pt + ptlen), secret);
        // The other pair's private key refuses it as invalid, also when the number is not below
        // its modulus.
        ptlen = sizeof(pt);
        int rc;
        {
            CaptureStdout cap;
            rc = ComKey_Decrypt(b.priv, ct, ctlen, pt, &ptlen);
        }
        EXPECT_EQ(rc, -3);
    }
    // A block of zeros is below every modulus and decrypts to zeros: invalid padding.
    uint8_t zeros[128] = {};
    uint8_t pt0[128];
    size_t pt0len = sizeof(pt0);
    int zeroRc;
    {
        CaptureStdout cap;
        zeroRc = ComKey_Decrypt(a.priv, zeros, sizeof(zeros), pt0, &pt0len);
    }
    EXPECT_EQ(zeroRc, -3);
    // Padding is random: the same plaintext never gives the same ciphertext twice.
    uint8_t c1[128], c2[128];
    size_t n1 = sizeof(c1), n2 = sizeof(c2);
    ASSERT_EQ(ComKey_Encrypt(a.pub, secret.data(), secret.size(), c1, &n1), 0);
    ASSERT_EQ(ComKey_Encrypt(a.pub, secret.data(), secret.size(), c2, &n2), 0);
    EXPECT_NE(ToHex(c1, n1), ToHex(c2, n2));

    uint8_t pt[128];
    size_t ptlen = sizeof(pt);
    // Decrypting needs the private half, so a public key object is refused with -1, the code
    // signing gives for it too.
    EXPECT_EQ(ComKey_Decrypt(a.pub, c1, n1, pt, &ptlen), -1);
    // More than a 1024-bit block can carry (117 bytes) fails.
    Bytes tooLong = Pattern(118);
    uint8_t ct[256];
    size_t ctlen = sizeof(ct);
    CaptureStdout cap;
    // 118 + 11 bytes of padding make 129, one more than the block has.
    EXPECT_EQ(ComKey_Encrypt(a.pub, tooLong.data(), tooLong.size(), ct, &ctlen), -2);
    EXPECT_NE(cap.Stop().find("rsa_encrypt_key_ex: "), std::string::npos);
}

TEST(ComKey, DerExportImportKeepsTheKey) {
    Pair a;
    uint8_t pubDer[600], privDer[1224];
    size_t pubLen = 0, privLen = 0;
    ASSERT_EQ(ComKey_ToBytes(a.priv, ComKey_Kind_Public, pubDer, sizeof(pubDer), &pubLen), 0);
    ASSERT_EQ(ComKey_ToBytes(a.priv, ComKey_Kind_Private, privDer, sizeof(privDer), &privLen), 0);
    // A 1024-bit RSAPublicKey is SEQUENCE { INTEGER n (129 bytes), INTEGER 65537 }: 140 bytes.
    EXPECT_EQ(pubLen, 140u);
    EXPECT_EQ(ToHex(pubDer + pubLen - 5, 5), "0203010001");
    // The length is only bounded, as it varies a little with the key: each INTEGER is stored in as
    // few bytes as its value allows.
    EXPECT_GT(privLen, 600u);
    EXPECT_LT(privLen, 1224u);

    ComKey copy{};
    ASSERT_EQ(ComKey_Initialize(&copy), 0);
    ASSERT_EQ(ComKey_FromBytes(&copy, privDer, privLen), 0);
    EXPECT_EQ(copy.key.type, ComKey_Type_Private);
    uint8_t again[1224];
    size_t againLen = 0;
    ASSERT_EQ(ComKey_ToBytes(&copy, ComKey_Kind_Private, again, sizeof(again), &againLen), 0);
    EXPECT_EQ(ToHex(again, againLen), ToHex(privDer, privLen));
    // The re-imported private key signs for the original public key.
    uint8_t sig[128];
    size_t siglen = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&copy, pubDer, pubLen, sig, &siglen), 0);
    EXPECT_EQ(ComKey_VerifySignature(a.pub, pubDer, pubLen, sig, siglen), 0);

    CaptureStdout cap;
    size_t len = 0;
    // Three refusals: a public object has no private half (-3), kind 3 does not exist (-1), and
    // 100 bytes are too few for a DER of more than 600 (-3).
    EXPECT_EQ(ComKey_ToBytes(a.pub, ComKey_Kind_Private, again, sizeof(again), &len), -3);
    EXPECT_EQ(ComKey_ToBytes(a.pub, 3, again, sizeof(again), &len), -1);
    EXPECT_EQ(ComKey_ToBytes(a.priv, ComKey_Kind_Private, again, 100, &len), -3);
    // Damaged DER is refused and leaves the object empty.
    pubDer[1] ^= 0x40;
    // The flipped byte is the length form of the SEQUENCE: 0x81 becomes 0xC1, which announces 65
    // length bytes instead of one. The private key that copy held until here is gone afterwards.
    EXPECT_EQ(ComKey_FromBytes(&copy, pubDer, pubLen), -1);
    EXPECT_EQ(copy.key.type, ComKey_Type_Empty);
    EXPECT_EQ(ComKey_ToBytes(&copy, ComKey_Kind_Public, again, sizeof(again), &len), -2);
    EXPECT_NE(cap.Stop().find("rsa_import: "), std::string::npos);
    ComKey_Dispose(&copy);
    ComKey_Dispose(&copy);  // twice is harmless
}

TEST(ComKey, EmptyKeysAndBadSizeIndexesAreRefused) {
    ComKey* k = nullptr;
    ASSERT_EQ(ComKey_InitializePtr(&k), 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->allocated, 1);
    // Index 0 has a code of its own, -2, apart from the -1 for 3 and -1. The indexes that generate
    // a key are 1 and 2.
    EXPECT_EQ(ComKey_Generate(k, 0), -2);
    EXPECT_EQ(ComKey_Generate(k, 3), -1);
    EXPECT_EQ(ComKey_Generate(k, -1), -1);
    uint8_t buf[256];
    size_t n = sizeof(buf);
    // The object is still empty after the three refused calls, so each of the four operations
    // returns -1. Exporting from an empty object gives -2 instead.
    EXPECT_EQ(ComKey_Encrypt(k, buf, 10, buf, &n), -1);
    EXPECT_EQ(ComKey_Decrypt(k, buf, 128, buf, &n), -1);
    EXPECT_EQ(ComKey_CreateSignature(k, buf, 10, buf, &n), -1);
    EXPECT_EQ(ComKey_VerifySignature(k, buf, 10, buf, 128), -1);
    ComKey_DisposePtr(&k);
    EXPECT_EQ(k, nullptr);
    ComKey_DisposePtr(&k);

    WAllocator_FailAfter(1);
    EXPECT_EQ(ComKey_InitializePtr(&k), -1);
    WAllocator_FailAfter(0);
    EXPECT_EQ(k, nullptr);
}

TEST(ComKey, GeneratesTwoThousandFortyEightBitKeys) {
    ComKey k{};
    ASSERT_EQ(ComKey_Initialize(&k), 0);
    ASSERT_EQ(ComKey_Generate(&k, 2), 0);
    uint8_t der[600];
    size_t len = 0;
    ASSERT_EQ(ComKey_ToBytes(&k, ComKey_Kind_Public, der, sizeof(der), &len), 0);
    // 4 + 4 + 257 + 5 bytes: lengths above 255 need two length bytes, so both headers take 4 bytes
    // instead of 3.
    EXPECT_EQ(len, 270u);  // SEQUENCE { INTEGER n (257 bytes), INTEGER 65537 }
    uint8_t sig[256];
    size_t siglen = sizeof(sig);
    ASSERT_EQ(ComKey_CreateSignature(&k, der, len, sig, &siglen), 0);
    EXPECT_EQ(siglen, 256u);
    // Generating again replaces the pair.
    uint8_t der2[600];
    size_t len2 = 0;
    ASSERT_EQ(ComKey_Generate(&k, 1), 0);
    ASSERT_EQ(ComKey_ToBytes(&k, ComKey_Kind_Public, der2, sizeof(der2), &len2), 0);
    EXPECT_EQ(len2, 140u);
    ComKey_Dispose(&k);
}
