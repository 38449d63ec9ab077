/*
 * Holds MD5, SHA-1 and the CRC functions to fixed answers, with no outside tool. The digest tests
 * walk a context through its order of calls, from init or reset through input to the result, and
 * check what state it is left in, including after misuse. The CRC test covers seeds, empty input,
 * chaining and a few table entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/util/MD5.h"
#include "core/util/SHA1.h"
#include "core/util/crc16.h"
#include "core/util/crc32.h"
#include "core/util/hex.h"

namespace {
std::string Hex(const void* p, size_t n) {
    char buf[128];
    return hex_toString(p, n, buf, sizeof(buf));
}
}  // namespace

TEST(MD5, KnownDigests) {
    // The test suite of RFC 1321.
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.digest, MD5_HashToString(c.text.data(), c.text.size())) << c.text;
        EXPECT_EQ(g_MD5_String, std::string(c.digest));
    }
}

TEST(MD5, FinalWipesTheContextAndBufferVariantChecksItsSize) {
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "abc", 3);
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(digest, 16));
    MD5Context zero;
    std::memset(&zero, 0, sizeof(zero));
    // The whole context must be zero bytes after MD5_Final, so it needs MD5_Init before it can
    // hash again.
    EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof(ctx)));

    char buf[40];
    std::memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(0, MD5_HashToStringBuffer("abc", 3, buf, sizeof(buf)));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", buf);
    // The 32 digits and the terminator take indexes 0 to 32. The rest held 'x' before the call and
    // must now be zero.
    for (size_t i = 33; i < sizeof(buf); ++i) EXPECT_EQ('\0', buf[i]) << "cleared first";

    char small[32];
    std::memset(small, 'x', sizeof(small));
    // 32 bytes have room for the digits but not for the terminator. The call must refuse and leave
    // the buffer as it was.
    EXPECT_EQ(-1, MD5_HashToStringBuffer("abc", 3, small, sizeof(small)));
    EXPECT_EQ(std::string(32, 'x'), std::string(small, 32));
}

TEST(SHA1, KnownDigestsAsWordsAndBytes) {
    struct Case {
        std::string text;
        uint32_t words[5];
    };
    // The second text is 56 bytes long, so its padding needs a second block. The million bytes are
    // exactly 15625 blocks, so there the padding gets a block of its own.
    const Case cases[] = {
        {"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
        {std::string(1000000, 'a'), {0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f}},
        {"", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
    };
    for (const Case& c : cases) {
        SHA1Context ctx;
        SHA1Reset(&ctx);
        SHA1Input(&ctx, c.text.data(), c.text.size());
        ASSERT_EQ(1, SHA1Result(&ctx));
        ASSERT_EQ(1, SHA1Result(&ctx)) << "a second call answers the same digest";
        for (int i = 0; i < 5; ++i) EXPECT_EQ(c.words[i], ctx.Message_Digest[i]) << c.text.size() << " word " << i;
        SHA1Reverse(ctx.Message_Digest);
        const auto* bytes = reinterpret_cast<const uint8_t*>(ctx.Message_Digest);
        // Works out byte i from the expected words, whatever the host's byte order: i = 5 takes
        // word 1, 0x4706816a, shifts it right by 16 and keeps 0x06.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(static_cast<uint8_t>(c.words[i / 4] >> (24 - 8 * (i % 4))), bytes[i]) << "byte " << i;
    }
}

TEST(SHA1, MisuseSetsTheCorruptedFlag) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, "abc", 3);
    ASSERT_EQ(1, SHA1Result(&ctx));
    SHA1Input(&ctx, nullptr, 0);  // nothing at all for no data
    EXPECT_EQ(0, ctx.Corrupted);
    SHA1Input(&ctx, "d", 1);  // input after the result
    EXPECT_EQ(1, ctx.Corrupted);
    EXPECT_EQ(0, SHA1Result(&ctx));

    // A message that reaches 2^64 bits.
    SHA1Reset(&ctx);
    // The two halves count bits and stand at 2^64 - 8 here, so the first byte of "ab" already
    // reaches the limit.
    ctx.Length_High = 0xFFFFFFFF;
    ctx.Length_Low = 0xFFFFFFF8;
    SHA1Input(&ctx, "ab", 2);
    EXPECT_EQ(1, ctx.Corrupted);
    EXPECT_EQ(0, SHA1Result(&ctx));
}

TEST(Crc, CheckValuesAndSeeds) {
    const char* nine = "123456789";
    struct Case {
        uint16_t seed;
        uint16_t expect;
    };
    const Case seeds[] = {{0xFFFF, 0x906E}, {0xAFAF, 0xA700}, {0xFAFA, 0x7012}, {1337, 0x0109}};
    for (const Case& c : seeds) {
        EXPECT_EQ(c.expect, crc16(c.seed, nine, 9)) << std::hex << c.seed;
        // The register still holds the seed, and its complement masked with the seed is 0.
        EXPECT_EQ(0, crc16(c.seed, nine, 0)) << "no data";
        EXPECT_EQ(0, crc16(c.seed, nullptr, 0));
    }
    EXPECT_EQ(CRC16_SEED_FRAME, 0xFFFF);
    EXPECT_EQ(CRC16_SEED_PUBLIC_KEY, 0xAFAF);
    EXPECT_EQ(CRC16_SEED_PRIVATE_KEY, 0xFAFA);
    EXPECT_EQ(CRC16_SEED_BOARD_STORAGE, 1337);
    EXPECT_EQ(0x29B1, crc16_no_table(0xFFFF, nine, 9));
    EXPECT_EQ(0x31C3, crc16_no_table(0, nine, 9));
    // Unlike crc16, this variant does not complement at the end, so no data gives the seed back.
    EXPECT_EQ(0x1234, crc16_no_table(0x1234, nine, 0));
    EXPECT_EQ(0xCBF43926u, crc32(0, nine, 9));
    EXPECT_EQ(0xCBF43926u, crc32(crc32(0, nine, 4), nine + 4, 5));
    EXPECT_EQ(0u, crc32(0, nullptr, 0));

    const uint16_t head16[] = {0x0000, 0x1189, 0x2312, 0x329B};
    const uint32_t head32[] = {0x00000000, 0x77073096, 0xEE0E612C};
    // Entry 1 is the value 1 after eight steps with 0x8408: 0x8408, 0x4204, 0x2102, 0x1081,
    // 0x8C48, 0x4624, 0x2312, 0x1189.
    for (size_t i = 0; i < std::size(head16); ++i) EXPECT_EQ(head16[i], crc16_table[i]);
    for (size_t i = 0; i < std::size(head32); ++i) EXPECT_EQ(head32[i], crc32_table[i]);
    EXPECT_EQ(0x2D02EF8Du, crc32_table[255]);
    EXPECT_EQ(0x0F78, crc16_table[255]);
}
