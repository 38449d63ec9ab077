/*
 * Checks the text and number helpers: base64, hex, bit access, random values and URL splitting.
 * Most tests run a table of inputs against exact results and fill the output with a known byte
 * first, so a stray write or a missing terminator becomes visible. Printing helpers are checked
 * through captured standard output. Random tests pin the clock and replay the same rand()
 * sequence, which makes the results predictable; they depend on the global seed number being
 * cleared before the first draw.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/util/BitHelper.h"
#include "core/util/Random.h"
#include "core/util/base64.h"
#include "core/util/hex.h"
#include "core/util/yuarel.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;

TEST(Base64, EncodeSizesAndPadding) {
    struct Case {
        std::string in;
        const char* out;
    };
    // The padding follows the input length modulo 3. For "AB" the 16 bits split into 16, 20 and 8
    // after two zero bits are added, giving "QUI" and one "=". The last row has bytes above 0x7f,
    // which must not be sign-extended.
    const Case cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, 'x', sizeof(buf));
        // The returned length leaves out the terminating NUL, as does base64_length. The buffer
        // was filled with 'x', so the string comparison passes only if the encoder wrote the NUL.
        EXPECT_EQ(static_cast<int>(std::strlen(c.out)), base64_encode_w(c.in.data(), c.in.size(), buf));
        EXPECT_STREQ(c.out, buf);
        EXPECT_EQ(std::strlen(c.out), base64_length(c.in.size()));
    }
    // Three bytes need four characters and the NUL.
    char out[8];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(-1, base64_encode_s("abc", 3, out, 4));
    EXPECT_EQ(std::string(8, 'x'), std::string(out, 8)) << "nothing written";
    EXPECT_EQ(4, base64_encode_s("abc", 3, out, 5));
    EXPECT_STREQ("YWJj", out);
    // An outsize of 0 switches the check off, so the caller then answers for the room.
    EXPECT_EQ(4, base64_encode_s("abc", 3, out, 0)) << "no size given: no check";
}

TEST(Base64, DecodeStopsAtPaddingForeignCharactersAndLength) {
    struct Case {
        std::string text;
        size_t textlen;
        std::string bytes;
    };
    const Case cases[] = {
        {"QQ==", 4, "A"},
        {"QUI=", 4, "AB"},
        {"QUJD", 4, "ABC"},
        {"QUJD\nQUJD", 9, "ABC"},    // a line break ends the text
        {"QUJDQ", 5, "ABC"},         // a single leftover character gives nothing
        {"QUJDQUI", 7, "ABCAB"},     // three leftover characters give two bytes
        {"QUJDQUJD", 4, "ABC"},      // the length given ends it
        {"QU=JD", 5, "A"},           // the "=" ends it after two characters: one byte
        {"", 0, ""},
        {"!QUJD", 5, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, 0, sizeof(out));
        const int n = base64_decode_w(c.text.data(), c.textlen, out);
        // The length has to be right before the bytes are compared, because n is used to build the
        // string; a negative n would be turned into a huge size.
        ASSERT_EQ(static_cast<int>(c.bytes.size()), n) << c.text;
        EXPECT_EQ(c.bytes, std::string(out, n)) << c.text;
    }
    // The size check: nothing is written past outsize.
    char out[4];
    std::memset(out, 'x', sizeof(out));
    // Eight characters decode to six bytes. With room for four the call refuses as a whole and
    // does not deliver a part; exactly six is enough, since no NUL is added.
    EXPECT_EQ(-1, base64_decode_s("QUJDQUJD", 8, out, 4));
    EXPECT_EQ(std::string(4, 'x'), std::string(out, 4));
    char six[6];
    EXPECT_EQ(6, base64_decode_s("QUJDQUJD", 8, six, 6));
    EXPECT_EQ("ABCABC", std::string(six, 6));

    EXPECT_EQ(1, base64_is_base64('+'));
    EXPECT_EQ(1, base64_is_base64('z'));
    EXPECT_EQ(0, base64_is_base64('='));
    EXPECT_EQ(0, base64_is_base64('-'));
    EXPECT_EQ(63, base64_findChar('/'));
    EXPECT_EQ(52, base64_findChar('0'));
    // A foreign character also gives 0, the index of 'A' in the standard alphabet. Only
    // base64_is_base64 can tell the two apart.
    EXPECT_EQ(0, base64_findChar('#'));
    EXPECT_EQ('/', global_base64_chars[63]);
}

TEST(Hex, ToStringChecksRoom) {
    const uint8_t bytes[16] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x99};
    char buf[40];
    std::memset(buf, 'x', sizeof(buf));
    // Sixteen bytes make 32 digits and need 33 places with the NUL. One place short returns null
    // and leaves the buffer untouched.
    EXPECT_EQ(nullptr, hex_toString(bytes, 16, buf, 32));
    EXPECT_EQ(std::string(40, 'x'), std::string(buf, 40));
    EXPECT_EQ(buf, hex_toString(bytes, 16, buf, 33));
    EXPECT_STREQ("00017f80ffabcdef1020304050607099", buf);
    EXPECT_STREQ("0001", hex_toString(bytes, 2, nullptr, 0));
    // Without a buffer the text goes into the shared g_StringBuffer, so a later call of this kind
    // overwrites an earlier result.
    EXPECT_EQ(g_StringBuffer, hex_toString(bytes, 2, nullptr, 0));
    std::vector<uint8_t> big(512, 0xAA);
    EXPECT_NE(nullptr, hex_toString(big.data(), 511, nullptr, 0));
    EXPECT_EQ(nullptr, hex_toString(big.data(), 512, nullptr, 0)) << "1025 bytes do not fit the scratch text";
    EXPECT_STREQ("0123456789abcdef", hexValues);
}

TEST(Hex, ParseTable) {
    // The field dashes picks hex_parse_ex, which also accepts "-" between pairs, instead of
    // hex_parse. The field bytes lists what must be in the output, even in a row that fails.
    struct Case {
        const char* text;
        size_t textlen;
        size_t outsize;
        bool dashes;
        int result;
        std::vector<uint8_t> bytes;
    };
    // Rows with "+f" and " f" matter because strtol-style parsing would accept a sign or a blank.
    // "0a-0b" without dashes fails with -1, yet 0x0A is already written, so output is not rolled
    // back on error. The long row has 32 digits and 4 dashes and fills all 16 bytes.
    const Case cases[] = {
        {"0a:ff:10", 8, 16, false, 3, {0x0A, 0xFF, 0x10}},
        {"aa:bb:cc:dd:ee:ff", 17, 16, false, 6, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"0A0b", 4, 16, false, 2, {0x0A, 0x0B}},
        {"0a0b0", 5, 16, false, 2, {0x0A, 0x0B}},   // a lone digit is left
        {"0a0b0c", 4, 16, false, 2, {0x0A, 0x0B}},  // the length ends it
        {"0a0b0c", 6, 2, false, 2, {0x0A, 0x0B}},   // the room ends it
        {"0a0b", 100, 16, false, 2, {0x0A, 0x0B}},  // a NUL ends it
        {"0g", 2, 16, false, -1, {}},
        {"+f", 2, 16, false, -1, {}},
        {" f", 2, 16, false, -1, {}},
        {"0a-0b", 5, 16, false, -1, {0x0A}},
        {"0a-0b", 5, 16, true, 2, {0x0A, 0x0B}},
        {"d1cf51a8-2fe9-4b7c-9a3a-1b2c3d4e5f60", 36, 16, true, 16,
         {0xd1, 0xcf, 0x51, 0xa8, 0x2f, 0xe9, 0x4b, 0x7c, 0x9a, 0x3a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60}},
        {"f", 1, 16, false, 0, {}},
        {"", 0, 16, false, 0, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        std::memset(out, 0, sizeof(out));
        const int r = c.dashes ? hex_parse_ex(c.text, c.textlen, out, c.outsize) : hex_parse(c.text, c.textlen, out, c.outsize);
        EXPECT_EQ(c.result, r) << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(c.bytes[i], out[i]) << c.text << " byte " << i;
    }
    uint8_t out[8];
    size_t consumed = 0;
    EXPECT_EQ(3, hex_parse_string("01:02:03z", out, sizeof(out), &consumed));
    // Three pairs and two colons make 8 characters.
    EXPECT_EQ(8u, consumed) << "the lone z is left";
    EXPECT_EQ(2, hex_parse_string("0102", out, sizeof(out), &consumed));
    EXPECT_EQ(4u, consumed);
    EXPECT_EQ(-1, hex_parse_string("01zz", out, sizeof(out), &consumed));
    // On failure consumed still tells how far parsing got: past "01", at the start of the bad
    // pair.
    EXPECT_EQ(2u, consumed);
}

TEST(Hex, PrintersSeparateAndCut) {
    const uint8_t three[] = {0x0a, 0xff, 0x10};
    {
        CaptureStdout out;
        hex_printf(three, 3);
        hex_printf_ex(three, 3);
        hex_printf2("key", three, 3);
        // The three printers write one after another: with colons, without separators, and with a
        // label, the byte count and a line end. Only the last one ends its line.
        EXPECT_EQ("0a:ff:100aff10key(3): 0a:ff:10\r\n", out.Stop());
    }
    std::vector<uint8_t> big(3000, 0x5a);
    {
        CaptureStdout out;
        hex_printf(big.data(), big.size());
        const std::string t = out.Stop();
        // 1363 pairs with their colons reach 4089 characters; then the cut.
        ASSERT_EQ(4089u + 3u, t.size());
        EXPECT_EQ("5a:5a:", t.substr(0, 6));
        // The cut falls after a complete pair and its colon, so the dots follow a colon and no
        // pair is split.
        EXPECT_EQ(":...", t.substr(t.size() - 4));
    }
    {
        CaptureStdout out;
        hex_printf_ex(big.data(), big.size());
        const std::string t = out.Stop();
        // Without colons each byte takes two characters, so 1018 characters are 509 whole bytes
        // before the dots.
        ASSERT_EQ(1018u + 3u, t.size());
        EXPECT_EQ("5a...", t.substr(t.size() - 5));
    }
    {
        CaptureStdout out;
        hex_printf2("big", big.data(), big.size());
        const std::string t = out.Stop();
        EXPECT_EQ("big(3000): 5a:5a", t.substr(0, 16));
        // 339 pairs with their colons reach 1017 characters; then the cut and the line end.
        EXPECT_EQ(std::string("big(3000): ").size() + 1017u + 3u + 2u, t.size());
        EXPECT_EQ(":...\r\n", t.substr(t.size() - 6));
    }
}

TEST(BitHelper, GetAndSetBits) {
    EXPECT_EQ(1, BitHelper_GetBit(0x80000000u, 31));
    EXPECT_EQ(0, BitHelper_GetBit(0x7FFFFFFFu, 31));
    EXPECT_EQ(1, BitHelper_GetBit(0x5u, 2));
    // A position beyond the type's width answers 0 even with all bits set. In C++ a shift by 32 on
    // a 32-bit value is undefined, so this case needs its own check.
    EXPECT_EQ(0, BitHelper_GetBit(0xFFFFFFFFu, 32)) << "outside the value";
    EXPECT_EQ(1, BitHelper_GetBit16(0x8000, 15));
    EXPECT_EQ(0, BitHelper_GetBit16(0x8000, 14));

    uint16_t v = 0;
    BitHelper_SetBit16(&v, 9, 1);
    EXPECT_EQ(0x0200, v);
    BitHelper_SetBit16(&v, 15, 1);
    EXPECT_EQ(0x8200, v);
    BitHelper_SetBit16(&v, 9, 2);  // anything but 1 clears
    EXPECT_EQ(0x8000, v);
    // Bit 16 does not exist in a 16-bit value, so the call changes nothing.
    BitHelper_SetBit16(&v, 16, 1);
    EXPECT_EQ(0x8000, v);

    uint8_t b = 0xF0;
    BitHelper_SetBit(&b, 0, 1);
    BitHelper_SetBit(&b, 7, 0);
    BitHelper_SetBit(&b, 8, 1);
    // From 0xF0, setting bit 0 gives 0xF1 and clearing bit 7 gives 0x71. Position 8 is ignored.
    EXPECT_EQ(0x71, b);

    uint32_t probe = 1;
    uint8_t first;
    // Finds the byte order independently: the lowest address of the value 1 holds 1 on a
    // little-endian machine.
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first == 1 ? 1 : 0, isLittleEndian());
}

TEST(BitHelper, PrintsLeastSignificantBitFirstOneLineEach) {
    // Fixes the wall clock, in milliseconds since the Unix epoch, because each printed line starts
    // with the time.
    vz::test::TestClock clock(1000, 1704067200000ull);
    const uint8_t bytes[] = {0x01, 0x80};
    CaptureStdout out;
    BitHelper_printfBits(bytes, 2);
    std::string expect;
    // 0x01 prints its set bit first and 0x80 prints it last, so the ones are the outermost of the
    // 16 lines.
    for (const char* bit : {"1", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "1"})
        expect += std::string("2024-01-01 00:00:00: ") + bit + "\r\n";
    EXPECT_EQ(expect, out.Stop());
}

TEST(Random, SeedsOnceFromTheMonotonicClockAndReachesBothEnds) {
    vz::test::TestClock clock(0x123456789ull);
    // Zero means not seeded yet, so the next draw takes its seed from the clock.
    g_LastRandomSeedNumber = 0;
    const uint8_t first = getRandomUInt8(0, 255);
    EXPECT_EQ(0x123456789ull, g_LastRandomSeedNumber);
    // Seeding with 0x23456789, the part of the clock value that fits 32 bits, and drawing once
    // repeats what the helper did.
    std::srand(0x23456789u);
    EXPECT_EQ(static_cast<uint8_t>(std::rand() % 256), first) << "seeded with the low 32 bits";

    // Moves the clock so that a second seeding would show up as a changed seed number.
    clock.SetMonotonic(42);
    std::set<unsigned> seen8, seen16;
    for (int i = 0; i < 2000; ++i) {
        const uint8_t a = getRandomUInt8(10, 13);
        const uint16_t c = getRandomUInt16(65533, 65535);
        ASSERT_GE(a, 10);
        ASSERT_LE(a, 13);
        ASSERT_GE(c, 65533);
        seen8.insert(a);
        seen16.insert(c);
    }
    EXPECT_EQ(0x123456789ull, g_LastRandomSeedNumber) << "seeded only once";
    EXPECT_EQ((std::set<unsigned>{10, 11, 12, 13}), seen8);
    EXPECT_EQ((std::set<unsigned>{65533, 65534, 65535}), seen16);
    EXPECT_EQ(5, getRandomUInt16(5, 5));
    EXPECT_EQ(7, getRandomUInt8(7, 3)) << "an empty range answers min";

    std::set<unsigned> full;
    // The range 0 to 255 has 256 values, a width that no longer fits in 8 bits. With 20000 draws
    // each value is expected about 78 times, so a gap points to the range and not to chance.
    for (int i = 0; i < 20000; ++i) full.insert(getRandomUInt8(0, 255));
    EXPECT_EQ(256u, full.size()) << "0 and 255 included";
}

TEST(Random, FloatsBuffersAndUniqueIds) {
    EXPECT_EQ(2.5, getRandomFloat(2.5, 2.5));
    // Reversed bounds answer 0.0, unlike the integer version, which answers min.
    EXPECT_EQ(0.0, getRandomFloat(3.0, 1.0));
    for (int i = 0; i < 1000; ++i) {
        const double f = getRandomFloat(-1.0, 1.0);
        ASSERT_GE(f, -1.0);
        ASSERT_LT(f, 1.0);
    }

    std::srand(99);
    uint8_t buf[5];
    EXPECT_EQ(0, Random_Buffer(buf, sizeof(buf)));
    // The same seed replays the same sequence, which shows that each buffer byte takes one rand()
    // call and keeps its low 8 bits.
    std::srand(99);
    for (uint8_t b : buf) EXPECT_EQ(static_cast<uint8_t>(std::rand() & 0xFF), b);

    // 40 bytes from three uuids: each 15-byte piece carries its uuid's version and variant bits.
    uint8_t r1[40], r2[40];
    generateRandom(r1, sizeof(r1));
    generateRandom(r2, sizeof(r2));
    EXPECT_NE(0, std::memcmp(r1, r2, sizeof(r1)));
    for (size_t piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(0x40, r1[piece * 15 + 6] & 0xF0) << piece;
        // Pieces start at 0, 15 and 30, so the variant bytes are at 8, 23 and 38. The third piece
        // is only 10 bytes long, and this guard keeps the index inside the array.
        if (piece * 15 + 8 < sizeof(r1)) {
            EXPECT_EQ(0x80, r1[piece * 15 + 8] & 0xC0) << piece;
        }
    }

    vz::test::TestClock clock(0xA1B2C3D4E5ull);
    g_LastRandomSeedNumber = 0;
    uint8_t id[8];
    GenerateUniqueID(id);
    std::srand(0xB2C3D4E5u);
    // The two draws must stay in this order; declarators are initialized from left to right, so v1
    // gets the first number.
    const unsigned v1 = static_cast<unsigned>(std::rand()) % 65536, v2 = static_cast<unsigned>(std::rand()) % 65536;
    uint8_t e[8] = {0xB2, 0xC3, 0xD4, 0xE5, static_cast<uint8_t>(v1 >> 8), static_cast<uint8_t>(v1),
                    static_cast<uint8_t>(v2 >> 8), static_cast<uint8_t>(v2)};
    // Works in place, so the order counts. The first four bytes are multiplied by untouched
    // partners, the last four by partners already changed: byte 7 is multiplied by the new byte 0.
    for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(e[i] * e[7 - i]);
    EXPECT_EQ(0, std::memcmp(e, id, 8));
}

TEST(UrlSplitter, ResultCodesAndParts) {
    yuarel u;
    EXPECT_EQ(-1, yuarel_init(&u, nullptr));
    EXPECT_EQ(-2, yuarel_init(&u, "http://a"));  // 8 characters
    // A failed init leaves no copy behind, so there is nothing to dispose.
    EXPECT_EQ(nullptr, u.copy);
    // Each text breaks one rule, among them a missing slash or colon, an empty scheme, user name,
    // host or port, a port with a letter, and a port above 65535.
    const char* bad[] = {"http:/x.com/a", "://host.example/", "http//host.example/", "http:///path/x", "http://@host/x",
                         "http://user@host/", "http://host:/x", "http://host:12a/x", "http://host:70000/", "http://u:p@/x"};
    for (const char* text : bad) {
        EXPECT_EQ(-4, yuarel_init(&u, text)) << text;
        EXPECT_EQ(nullptr, u.copy) << text;
    }

    ASSERT_EQ(0, yuarel_init(&u, "https://h/a/b?x=1#f"));
    EXPECT_STREQ("https", u.scheme);
    EXPECT_STREQ("h", u.host);
    // No port is given, so it follows from the scheme. The path is stored without its leading
    // slash, and parts that are absent stay null.
    EXPECT_EQ(443, u.port);
    EXPECT_STREQ("a/b", u.path);
    EXPECT_STREQ("x=1", u.query);
    EXPECT_STREQ("f", u.fragment);
    EXPECT_EQ(nullptr, u.username);
    yuarel_dispose(&u);
    // A second dispose is harmless, so cleanup code may run twice.
    yuarel_dispose(&u);

    ASSERT_EQ(0, yuarel_init(&u, "HTTPS://u:p@h:8080"));
    EXPECT_STREQ("u", u.username);
    EXPECT_STREQ("p", u.password);
    EXPECT_STREQ("h", u.host);
    EXPECT_EQ(8080, u.port);
    EXPECT_EQ(nullptr, u.path);
    yuarel_dispose(&u);
    ASSERT_EQ(0, yuarel_init(&u, "HTTPS://host.example/"));
    EXPECT_EQ(80, u.port) << "the scheme is compared exactly";
    yuarel_dispose(&u);

    // A writable array and not a literal, because yuarel_parse cuts the text in place. A text that
    // starts with a slash has no host.
    char relative[] = "/api/v1/x?a=1#top";
    yuarel r{};
    ASSERT_EQ(0, yuarel_parse(&r, relative));
    EXPECT_STREQ("api/v1/x", r.path);
    EXPECT_STREQ("a=1", r.query);
    EXPECT_STREQ("top", r.fragment);
    EXPECT_EQ(nullptr, r.host);
}

TEST(UrlSplitter, PathsAndQueries) {
    char path[] = "//a//b/c/";
    char* parts[4];
    // Repeated, leading and trailing slashes produce no empty parts.
    ASSERT_EQ(3, yuarel_split_path(path, parts, 4));
    EXPECT_STREQ("a", parts[0]);
    EXPECT_STREQ("b", parts[1]);
    EXPECT_STREQ("c", parts[2]);
    char path2[] = "a/b/c";
    // Stops when the array is full, so a result equal to the limit may mean that more parts were
    // there.
    EXPECT_EQ(2, yuarel_split_path(path2, parts, 2));
    char empty[] = "";
    EXPECT_EQ(-1, yuarel_split_path(empty, parts, 4));
    EXPECT_EQ(-1, yuarel_split_path(nullptr, parts, 4));

    char query[] = "a=1&flag&b=x=y&c=";
    yuarel_param p[8];
    // Each pair is split at its first "=", so b keeps "x=y". A key without "=" has a null value,
    // while "c=" has an empty one, and callers must check for both.
    ASSERT_EQ(4, yuarel_parse_query(query, '&', p, 8));
    EXPECT_STREQ("a", p[0].key);
    EXPECT_STREQ("1", p[0].val);
    EXPECT_STREQ("flag", p[1].key);
    EXPECT_EQ(nullptr, p[1].val);
    EXPECT_STREQ("b", p[2].key);
    EXPECT_STREQ("x=y", p[2].val);
    EXPECT_STREQ("c", p[3].key);
    EXPECT_STREQ("", p[3].val);
    char query2[] = "a=1;b=2;c=3";
    EXPECT_EQ(2, yuarel_parse_query(query2, ';', p, 2));
    EXPECT_EQ(-1, yuarel_parse_query(empty, '&', p, 8));
}
