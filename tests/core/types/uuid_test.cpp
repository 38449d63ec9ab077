/*
 * Checks the uuid record, which keeps 16 bytes in data and their canonical lower-case form in
 * text. A test sets the bytes through a call, or by hand followed by uuid_Update, and then
 * compares text, bytes or order. Parsing is driven by one table that puts the same inputs to entry
 * points of different strictness. kText and kBytes spell the same id, so a change to one needs the
 * same change to the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/types/uuid.h"

namespace {
const char* kText = "a3d1e733-06cb-4741-8570-15393e262402";
const uint8_t kBytes[16] = {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41,
                            0x85, 0x70, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02};

uuid Known() {
    uuid id;
    uuid_Set(&id, kBytes);
    return id;
}
}  // namespace

TEST(uuid, TextFollowsTheBytes) {
    uuid id;
    uuid_Clear(&id);
    EXPECT_STREQ("00000000-0000-0000-0000-000000000000", id.text);
    EXPECT_EQ(1, uuid_IsEmpty(id.data));
    uuid_Set(&id, kBytes);
    EXPECT_STREQ(kText, id.text);
    EXPECT_EQ(0, uuid_IsEmpty(id.data));
    char ex[33];
    EXPECT_EQ(0, uuid_ToStringEx(kBytes, ex));
    EXPECT_STREQ("a3d1e73306cb4741857015393e262402", ex);

    const uint8_t two[2] = {0xff, 0xee};
    // Only the first two bytes are replaced; the other 14 keep their earlier values, and the text
    // is rebuilt from all 16.
    uuid_SetData(&id, two, 2);
    EXPECT_STREQ("ffeee733-06cb-4741-8570-15393e262402", id.text);
    uint8_t many[20];
    std::memset(many, 0x11, sizeof many);
    uuid_SetData(&id, many, 20);  // at most 16 bytes are taken
    EXPECT_STREQ("11111111-1111-1111-1111-111111111111", id.text);
    uint8_t out[16];
    uuid_Export(out, &id);
    EXPECT_EQ(0, std::memcmp(out, many, 16));
    EXPECT_EQ(id.data, uuid_GetData(&id));
    id.data[15] = 0xab;
    // Writing to data directly bypasses the setters, so the text has to be rebuilt before it is
    // compared.
    uuid_Update(&id);
    EXPECT_STREQ("11111111-1111-1111-1111-1111111111ab", id.text);
    uuid copy;
    uuid_Copy(&copy, id.data);
    EXPECT_EQ(0, uuid_Compare(copy.data, id.data));
    EXPECT_STREQ(id.text, copy.text);
}

TEST(uuid, CompareOrdersByBytes) {
    uuid a = Known(), b = Known();
    EXPECT_EQ(0, uuid_Compare(a.data, b.data));
    b.data[15] = 0x03;
    EXPECT_LT(uuid_Compare(a.data, b.data), 0);
    EXPECT_GT(uuid_Compare(b.data, a.data), 0);
    a.data[0] = 0x00;
    EXPECT_LT(uuid_Compare(a.data, b.data), 0);
    EXPECT_EQ(1, uuid_ValidateData(kBytes, 16));
    EXPECT_EQ(0, uuid_ValidateData(kBytes, 15));
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, uuid_ValidateData(zero, 16));
}

TEST(uuid, Parse) {
    struct Case {
        const char* text;
        // 36 means the walk covered a full uuid text, yet that alone is not success: the row with
        // extra dashes gives 36 and uuid_Parse still refuses it.
        int inner;  // uuid_ParseL
        int parse;  // uuid_Parse
        int valid;  // uuid_Validate
    };
    const Case cases[] = {
        {"a3d1e733-06cb-4741-8570-15393e262402", 36, 0, 1},
        {"A3D1E733-06CB-4741-8570-15393E262402", 36, 0, 1},
        {"a3d1e733x06cb-4741-8570-15393e262402", -2, 1, 0},
        {"a3d1e733-06cb-4741-8570-15393e26240", -1, 1, 0},
        {"", -1, 1, 0},
        // Blanks and signs are not hex digits, even where "%02x" would take them.
        {"a3d1e733-06cb-4741-8570-15393e2624 2", -3, 1, 0},
        {"a3d1e733-06cb-4741-8570-15393e26+402", -3, 1, 0},
        {"a3d1e733-06cb-4741-8570-15393e-62402", 35, 1, 0},  // the walk ends one short
        {"g3d1e733-06cb-4741-8570-15393e262402", -3, 1, 0},
        // Dashes in further places leave fewer than 16 bytes: not a uuid.
        {"a3d1e733-06cb-4741-8570-1539--3e2624", 36, 1, 0},
        // A longer text is read up to its uuid; it is never a uuid as a whole.
        {"a3d1e733-06cb-4741-8570-15393e262402.value", 36, 0, 0},
        {"a3d1e733-06cb-4741-8570-15393e262402/../../etc", 36, 0, 0},
    };
    for (const Case& c : cases) {
        uuid id = Known();
        // The changed first byte makes the starting record differ from kBytes, so a successful
        // parse must visibly replace it and a failed one must visibly leave it.
        id.data[0] = 0x99;
        uuid_Update(&id);
        const uuid before = id;
        EXPECT_EQ(c.inner, uuid_ParseL(&id, c.text)) << c.text;
        // Restoring the record keeps the result of uuid_ParseL from passing for that of
        // uuid_Parse.
        id = before;
        EXPECT_EQ(c.parse, uuid_Parse(&id, c.text)) << c.text;
        EXPECT_EQ(c.parse == 0 ? 1 : 0, uuid_tryParse(&id, c.text)) << c.text;
        EXPECT_EQ(c.valid, uuid_Validate(c.text)) << c.text;
        if (c.parse == 0) {
            // Whatever followed the uuid, the record holds only the canonical text.
            EXPECT_STREQ(kText, id.text) << c.text;
            EXPECT_EQ(0, std::memcmp(id.data, kBytes, 16)) << c.text;
        } else {
            EXPECT_EQ(0, std::memcmp(&before, &id, sizeof id)) << c.text;  // unchanged
        }
    }
    uuid id;
    EXPECT_EQ(1, uuid_Parse(&id, nullptr));
    EXPECT_EQ(0, uuid_Validate(nullptr));
    // The stated length is never read past the text's end.
    EXPECT_EQ(-1, uuid_Parse_(&id, "a3d1e733", 36));
    // A stated length of 35 is refused although the text holds 36 characters, while 37 is accepted
    // because the uuid is complete before that limit.
    EXPECT_EQ(-1, uuid_Parse_(&id, kText, 35));
    EXPECT_EQ(36, uuid_Parse_(&id, kText, 37));
}

TEST(uuid, GenerateIsRandomVersion4) {
    uuid a, b;
    uuid_Generate(&a);
    uuid_Generate(&b);
    EXPECT_NE(0, uuid_Compare(a.data, b.data));
    // The high half of byte 6 holds the version, and the top two bits of byte 8 must be binary 10;
    // the remaining bits may vary.
    EXPECT_EQ(4, a.data[6] >> 4);
    EXPECT_EQ(0x80, a.data[8] & 0xc0);
    EXPECT_EQ(1, uuid_Validate(a.text));
    uuid back;
    ASSERT_EQ(0, uuid_Parse(&back, a.text));
    EXPECT_EQ(0, uuid_Compare(a.data, back.data));
}

TEST(uuid, GenerateHashIsTheMd5OfTheText) {
    uuid a, b, c;
    uuid_GenerateHash(&a, "Services");
    uuid_GenerateHash(&b, "Services");
    // The hash is case-sensitive: one letter in another case must give different bytes, while
    // equal text repeats the same id.
    uuid_GenerateHash(&c, "services");
    EXPECT_STREQ(a.text, b.text);
    EXPECT_NE(0, uuid_Compare(a.data, c.data));
    uuid_GenerateHash(&a, "");
    EXPECT_STREQ("d41d8cd9-8f00-b204-e980-0998ecf8427e", a.text);  // no version bits are set
}
