// The byte forms of session security on their own: the signature prefix, the key offer, the
// AES body, and the store of public keys.
#include "network/rozo/wComSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/WAllocator.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/VUR_RSA.h"
#include "tests/Libs/Encryption/KeyTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

TEST(wComSecurity, SignaturePrefixIsReadOnlyWhenWholeAndOf128Bytes) {
    // The layout is 16 signer bytes, one length byte, 128 signature bytes and 9 content bytes, 154
    // in all. The signature therefore starts at 17 and the content at 17 + 128 = 145.
    Bytes whole = Pattern(16);
    whole.push_back(128);
    const Bytes sig = Pattern(128, 2), content = Pattern(9, 3);
    whole.insert(whole.end(), sig.begin(), sig.end());
    whole.insert(whole.end(), content.begin(), content.end());

    wComSecurity_Signature s{};
    ASSERT_EQ(0, wComSecurity_ParseSignature(whole.data(), whole.size(), &s));
    EXPECT_EQ(0, std::memcmp(s.signer, whole.data(), 16));
    // Pointer equality, not a byte compare: the parsed signature points into the caller's buffer,
    // so it is usable only as long as that buffer lives.
    EXPECT_EQ(whole.data() + 17, s.signature);
    EXPECT_EQ(128u, s.signatureLength);
    EXPECT_EQ(145u, s.contentOffset);
    // Nothing after the signature is signed content too: an empty content is a content.
    ASSERT_EQ(0, wComSecurity_ParseSignature(whole.data(), 145, &s));
    EXPECT_EQ(145u, s.contentOffset);

    struct Case {
        const char* what;
        size_t n;
        uint8_t length;
        int result;
    };
    // Each row pins one check and the order between them: 15 bytes cannot hold the signer, 16
    // leave no length byte, and a length other than 128 is refused even when the buffer is whole.
    // At 144 bytes the length is right, but only 127 signature bytes remain.
    const Case cases[] = {
        {"empty", 0, 128, -1},
        {"signer cut short", 15, 128, -1},
        {"no length byte", 16, 128, -2},
        {"length 255", whole.size(), 255, -3},
        {"length 127", whole.size(), 127, -3},
        {"length 0", whole.size(), 0, -3},
        {"signature cut short", 144, 128, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = whole;
        b[16] = c.length;
        EXPECT_EQ(c.result, wComSecurity_ParseSignature(b.data(), c.n, &s));
    }
}

TEST(wComSecurity, AKeyOfferIsTakenOnlyInItsOneForm) {
    const Bytes key = Pattern(32, 7);
    uint8_t offer[35];
    wComSecurity_BuildOffer(key.data(), offer);
    // Three fixed bytes come before the key: version 01, key type 01 and key length 0x20, which is
    // 32. That makes 35 bytes.
    EXPECT_EQ("010120" + ToHex(key), ToHex(offer, 35));
    uint8_t got[32] = {};
    ASSERT_EQ(0, wComSecurity_ParseOffer(offer, 35, got));
    EXPECT_EQ(ToHex(key), ToHex(got, 32));

    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        size_t n;
    };
    // The last three rows write version 1 over version 1, so only the size passed in differs from
    // a good offer.
    const Case cases[] = {
        {"version 2", 0, 2, 35}, {"key type 0", 1, 0, 35}, {"key length 16", 2, 16, 35},
        {"key cut short", 0, 1, 34}, {"bytes after the key", 0, 1, 36}, {"nothing", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the offer, so the row of 36 bytes still lies inside the array.
        uint8_t b[40] = {};
        std::memcpy(b, offer, 35);
        b[c.at] = c.value;
        uint8_t out[32] = {0x5a};
        EXPECT_EQ(-1, wComSecurity_ParseOffer(b, c.n, out));
        EXPECT_EQ(0x5a, out[0]) << "a refused offer gave a key";
    }
}

TEST(wComSecurity, AESBodiesCarryAFreshIVAndComeBackWhole) {
    VUR_AESKeyBlock block{};
    s_read_VUR_ChosenRandomFunc(block.key, 32);
    block.keyLength = 32;
    for (size_t n : {0u, 1u, 15u, 16u, 100u}) {
        SCOPED_TRACE(n);
        const Bytes plain = Pattern(n, static_cast<uint8_t>(n));
        // The plain text is padded to whole blocks behind a 16 byte IV, and an empty one counts as
        // 15 bytes. So 0 and 15 give 32 bytes, 16 gives 48 because a full block gains a padding
        // block, and 100 gives 128. The 8 spare bytes make the returned length differ from the
        // room offered.
        Bytes body(16 + 16 * (std::max<size_t>(n, 15) / 16 + 1) + 8);
        size_t len = body.size();
        ASSERT_EQ(0, wComSecurity_EncryptBody(&block, plain.data(), n, body.data(), &len));
        EXPECT_EQ(16 + 16 * (std::max<size_t>(n, 15) / 16 + 1), len);
        EXPECT_EQ(0, std::memcmp(block.iv, body.data(), 16));

        // The same plain text twice never gives the same bytes.
        Bytes again(body.size());
        size_t len2 = again.size();
        ASSERT_EQ(0, wComSecurity_EncryptBody(&block, plain.data(), n, again.data(), &len2));
        EXPECT_NE(ToHex(body.data(), len), ToHex(again.data(), len2));

        Bytes back(len);
        size_t got = back.size();
        VUR_AESKeyBlock receiver = block;
        // With its own IV wiped, the receiver can only decrypt by taking the IV from the front of
        // the body.
        std::memset(receiver.iv, 0, 16);
        ASSERT_EQ(0, wComSecurity_DecryptBody(&receiver, body.data(), len, back.data(), &got));
        // An empty body arrives as 15 bytes.
        EXPECT_EQ(n == 0 ? 15u : n, got);
        if (n) {
            EXPECT_EQ(ToHex(plain), ToHex(back.data(), got));
        }
    }

    Bytes body(48);
    size_t len = body.size();
    // 20 bytes take 12 of padding to fill two blocks: IV in 0 to 15, cipher blocks in 16 to 31 and
    // 32 to 47.
    ASSERT_EQ(0, wComSecurity_EncryptBody(&block, Pattern(20).data(), 20, body.data(), &len));
    ASSERT_EQ(48u, len);
    Bytes out(64);
    struct Case {
        const char* what;
        size_t n;
        size_t room;
        int result;
    };
    // Behind the IV, 16 bytes leave no block and 47 leave 31, not a multiple of 16. Room of 31
    // would hold the 20 plain bytes but is refused too, so callers must offer room for the padded
    // 32.
    const Case cases[] = {
        {"IV only", 16, 64, -1},
        {"not whole blocks", 47, 64, -1},
        {"no room", 48, 31, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t got = c.room;
        EXPECT_EQ(c.result, wComSecurity_DecryptBody(&block, body.data(), c.n, out.data(), &got));
    }
    // A bit flipped in the block before the last one flips the same bit of the last padding byte
    // (12 padding bytes of 12 become ...13): the padding no longer holds.
    body[31] ^= 0x01;
    size_t got = out.size();
    EXPECT_EQ(-3, wComSecurity_DecryptBody(&block, body.data(), 48, out.data(), &got));
    // Too little room to encrypt into.
    size_t small = 31;
    // One byte pads to a block of 16, which with the IV needs 32 bytes: 31 is one short.
    EXPECT_EQ(-1, wComSecurity_EncryptBody(&block, Pattern(1).data(), 1, out.data(), &small));
}

TEST(wComSecurity, PublicKeysComeFromTheirFilesAndNothingIsKeptOfTheOnesAskedFor) {
    TempWorkDir dir;
    ASSERT_EQ(0, mkdir("certs", 0777));
    CaptureStdout quiet;
    KeyPair pair;
    ASSERT_EQ(0, ComPublicKey_Save(&pair.pub));
    ComPublicKey* key = nullptr;
    ASSERT_EQ(0, wComSecurity_FindPublicKey(pair.pub.m_ID.data, &key));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(ToHex(PublicForm(&pair.pub)), ToHex(PublicForm(key)));
    // The found key belongs to the caller, who has to dispose of it.
    ComPublicKey_DisposePtr(&key);

    const uint8_t unknown[16] = {1, 2, 3};
    // Allocations minus frees is the number of live blocks. Even a single entry remembered for the
    // unknown ID would make the two counts differ after the 50 lookups.
    const uint64_t before = WAllocator_GetStats().allocations - WAllocator_GetStats().frees;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(1, wComSecurity_FindPublicKey(unknown, &key));
        EXPECT_EQ(nullptr, key);
    }
    EXPECT_EQ(before, WAllocator_GetStats().allocations - WAllocator_GetStats().frees);

    // A damaged file is no key (and the loader keeps it aside to be fetched again).
    ASSERT_TRUE(WriteFile(ComPublicKey_GetPath(pair.pub.m_ID.text), "damaged"));
    // This ID was found a moment ago, so the miss also shows that the earlier result is not served
    // from memory: the file is read again.
    EXPECT_EQ(1, wComSecurity_FindPublicKey(pair.pub.m_ID.data, &key));
    EXPECT_EQ(nullptr, key);
}
