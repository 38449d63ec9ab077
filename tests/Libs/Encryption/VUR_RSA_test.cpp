/*
 * Checks that the one-time set-up of the crypto library can be called again without effect and
 * that it leaves a working random generator, hash and AES behind. The set-up state is global to
 * the process, so the first test allows for the set-up having been done earlier. The second test
 * draws random bytes without a set-up call of its own.
 */
#include "Libs/Encryption/VUR_RSA.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Libs/Encryption/VUR_AESEncryption.h"
#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

TEST(VUR_RSA, SetsUpOnceAndLeavesAesUsable) {
    // Must be read before the first call, which sets the flag; if the set-up was already done, the
    // printed line isn't expected.
    const bool fresh = g_VUR_RSALib_Initialized == 0;
    std::string first, second;
    {
        CaptureStdout cap;
        ASSERT_EQ(VUR_RSA_InitializeLib(), 0);
        first = cap.Stop();
    }
    {
        CaptureStdout cap;
        ASSERT_EQ(VUR_RSA_InitializeLib(), 0);
        second = cap.Stop();
    }
    EXPECT_EQ(g_VUR_RSALib_Initialized, 1);
    // Printed on the set-up itself only.
    if (fresh) {
        EXPECT_NE(first.find("VUR_RSA_InitializeLib\r\n"), std::string::npos) << first;
    }
    EXPECT_EQ(second, "");
    // A failed registration would give -1, which can't index the descriptor tables below.
    EXPECT_GE(g_VUR_Internal.prngIndex, 0);
    EXPECT_GE(g_VUR_Internal.hashIndex, 0);
    EXPECT_STREQ(prng_descriptor[g_VUR_Internal.prngIndex].name, "yarrow");
    EXPECT_STREQ(hash_descriptor[g_VUR_Internal.hashIndex].name, "sha1");

    // Yarrow produces bytes.
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_EQ(yarrow_read(a, sizeof(a), &g_VUR_Internal.prng), sizeof(a));
    EXPECT_EQ(yarrow_read(b, sizeof(b), &g_VUR_Internal.prng), sizeof(b));
    EXPECT_NE(ToHex(a, 32), ToHex(b, 32));

    // Yarrow registered AES under its own name; the AES wrapper must still find it, both ways.
    VUR_AESKeyBlock block{};
    block.keyLength = 32;
    // 40 bytes pad to 48, which fills ct exactly.
    Bytes plain = Pattern(40);
    uint8_t ct[48], pt[48];
    size_t n = sizeof(ct), m = sizeof(pt);
    ASSERT_EQ(VUR_AESEncryption_QuickEncrypt(&block, plain.data(), plain.size(), ct, &n), 0);
    ASSERT_EQ(VUR_AESEncryption_QuickDecrypt(&block, ct, n, pt, &m), 0);
    EXPECT_EQ(Bytes(pt, pt + m), plain);
}

TEST(VUR_RSA, RandomSourceFillsEveryByteAndNeverRepeats) {
    // 64 bytes: the chance that a given byte stays at its fill value in all of 8 draws is 2^-64.
    uint8_t seen[64] = {};
    std::string previous;
    for (int round = 0; round < 8; ++round) {
        uint8_t buf[64];
        std::memset(buf, 0, sizeof(buf));
        EXPECT_EQ(s_read_VUR_ChosenRandomFunc(buf, sizeof(buf)), 0);
        // Bits only collect here, so a byte still 0 after 8 rounds was never given another value.
        for (size_t i = 0; i < sizeof(buf); ++i) seen[i] |= buf[i];
        std::string hex = ToHex(buf, sizeof(buf));
        EXPECT_NE(hex, previous);
        previous = hex;
    }
    for (size_t i = 0; i < sizeof(seen); ++i) EXPECT_NE(seen[i], 0) << i;
    EXPECT_EQ(s_read_VUR_ChosenRandomFunc(nullptr, 0), 0);
}
