/*
 * Checks the identifier's forms against one another: the struct in memory, 16 packed bytes, long
 * and short text, a uuid, a ComValue and an entry in a byte Buffer. OwnId builds an ID with
 * nothing but device type and device ID set, Point fills in the other fields, and kPoint spells
 * out that point's packed bytes by hand as the reference for the tests. Reading is expected to be
 * all or nothing: a refused packet or text leaves the target byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/types/ComID.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "tests/support/TestSupport.h"

namespace {
using Bytes = std::vector<uint8_t>;

// The controller's own ID: the product uuid's first four bytes and the MAC address.
ComID OwnId() {
    uuid product;
    EXPECT_EQ(0, uuid_Parse(&product, "a3d1e733-06cb-4741-8570-15393e262402"));
    ComID id;
    ComID_Clear(&id);
    std::memcpy(id.deviceType, product.data, 4);
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    std::memcpy(id.deviceID, mac, 6);
    return id;
}

// Gives the fields that OwnId leaves cleared distinct non-zero values, so that a lost or swapped
// one shows in the packed bytes.
ComID Point() {
    ComID id = OwnId();
    id.index = 0x1234;
    id.type = 3;
    id.valueType = ComValue_Type_FLOAT;
    id.S1 = ComID_S1_Writable | ComID_S1_EventMode;
    id.S2 = 0x55;
    return id;
}

// Bytes 0 to 3 are the device type, 4 and 5 the index with its high byte first, 6 the type, 7 the
// value type, 8 reserved, 9 the flags and 10 to 15 the device ID. The flags are the top three bits
// of S1 moved down by five: 0xa0 becomes 0x05.
const Bytes kPoint = {0xa3, 0xd1, 0xe7, 0x33, 0x12, 0x34, 3, 10, 0, 0x05, 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
}  // namespace

TEST(ComID, ControllerIdText) {
    const ComID own = OwnId();
    EXPECT_STREQ("a3d1e733-0000-0000-0000-001122aabbcc", ComID_ToString(&own));
    EXPECT_STREQ("a3d1e733-001122aabbcc", ComID_ToShortString(&own));
    ComID back;
    ComID_Clear(&back);
    EXPECT_EQ(1, ComID_Parse("a3d1e733-0000-0000-0000-001122aabbcc", &back));
    EXPECT_EQ(0, ComID_Compare(&own, &back));
    // Comparing whole structs works because both were cleared first; fields that the text does not
    // carry, such as S2, are zero on both sides.
    EXPECT_EQ(0, std::memcmp(&own, &back, sizeof own));
}

TEST(ComID, PackedForm) {
    const ComID p = Point();
    uint8_t packed[16];
    ComID_Pack(&p, packed);
    EXPECT_EQ(kPoint, Bytes(packed, packed + 16));
    EXPECT_STREQ("a3d1e733-1234-030a-0005-001122aabbcc", ComID_ToString(&p));

    ComID q;
    ComID_Clear(&q);
    q.S2 = 0x77;
    ASSERT_EQ(1, ComID_Unpack(packed, &q));
    EXPECT_EQ(0x77, q.S2);  // never packed: the target keeps its own
    EXPECT_EQ(0x1234, q.index);
    EXPECT_EQ(3u, q.type);
    EXPECT_EQ(10u, q.valueType);
    EXPECT_EQ(ComID_S1_Writable | ComID_S1_EventMode, q.S1);
    // Equal although S2 is 0x55 in p and 0x77 in q: the comparison passes over what the packet
    // does not carry.
    EXPECT_EQ(0, ComID_Compare(&p, &q));

    ComID r = p;
    r.S1 |= 0x1f;  // bits 0..4 of S1 are not packed either
    EXPECT_EQ(0, ComID_Compare(&p, &r));
    r = p;
    r.index = 0x1235;
    // The result says different, not greater or smaller, so callers cannot sort by it.
    EXPECT_EQ(1, ComID_Compare(&p, &r));
    r = p;
    r.S1 = ComID_S1_Readable;
    EXPECT_EQ(1, ComID_Compare(&p, &r));

    uuid u;
    ComID_ToUUID(&p, &u);
    EXPECT_EQ(0, std::memcmp(u.data, packed, 16));
    EXPECT_STREQ(ComID_ToString(&p), u.text);
}

TEST(ComID, RefusedPacketsChangeNothing) {
    struct Case {
        const char* name;
        int byte;
        uint8_t value;
    };
    // Each case spoils one byte of the valid kPoint, so a refusal can only come from that byte.
    const Case cases[] = {
        {"type 10", 6, 10},
        {"value type 18", 7, 18},
        {"reserved byte", 8, 1},
        {"flag bit 3", 9, 0x08},
        {"flag bit 7", 9, 0x80},
    };
    for (const Case& c : cases) {
        Bytes packed = kPoint;
        packed[c.byte] = c.value;
        ComID id = OwnId();
        // A non-zero S2 lets the memcmp notice a target that was cleared before the packet was
        // refused.
        id.S2 = 9;
        const ComID before = id;
        EXPECT_EQ(0, ComID_Unpack(packed.data(), &id)) << c.name;
        EXPECT_EQ(0, std::memcmp(&before, &id, sizeof id)) << c.name;
    }
    Bytes noType = kPoint;
    noType[6] = 0;  // a value type needs a type
    ComID id = OwnId();
    EXPECT_EQ(0, ComID_Unpack(noType.data(), &id));
    // With the value type gone as well, the same packet is accepted: type 0 goes with value type
    // 0.
    noType[7] = 0;
    EXPECT_EQ(1, ComID_Unpack(noType.data(), &id));
    EXPECT_EQ(0, ComID_Unpack(nullptr, &id));
    EXPECT_EQ(0, ComID_Unpack(noType.data(), nullptr));

    struct Text {
        const char* text;
        int ok;
    };
    // After the index group come type and value type, then the reserved byte and the flags: 030a
    // is type 3 with value type 10, and 0005 is reserved 0 with flags 5. Flags up to 7 pass, as
    // three bits are defined. Upper-case digits are accepted; a wrong length, separator or digit
    // is not.
    const Text texts[] = {
        {"a3d1e733-1234-030a-0005-001122aabbcc", 1},
        {"A3D1E733-1234-030A-0005-001122AABBCC", 1},
        {"a3d1e733-0000-0000-0100-001122aabbcc", 0},  // reserved byte set
        {"a3d1e733-0000-0001-0000-001122aabbcc", 0},  // a value type without a type
        {"a3d1e733-0000-0000-0008-001122aabbcc", 0},  // unknown flag
        {"a3d1e733-0000-0000-0007-001122aabbcc", 1},
        {"a3d1e733-0000-0a00-0000-001122aabbcc", 0},  // type 10
        {"a3d1e733-0000-0000-0000-001122aabbc", 0},
        {"a3d1e733-0000-0000-0000-001122aabbccd", 0},
        {"a3d1e733-0000-0000-0000-001122aabb c", 0},
        {"a3d1e733x0000-0000-0000-001122aabbcc", 0},
    };
    for (const Text& t : texts) {
        ComID target = OwnId();
        target.index = 99;
        const ComID before = target;
        EXPECT_EQ(t.ok, ComID_Parse(t.text, &target)) << t.text;
        if (!t.ok) {
            EXPECT_EQ(0, std::memcmp(&before, &target, sizeof target)) << t.text;
        }
    }
    EXPECT_EQ(0, ComID_Parse(nullptr, &id));
    EXPECT_EQ(0, ComID_Parse("a3d1e733-0000-0000-0000-001122aabbcc", nullptr));
}

TEST(ComID, CopiesAndNullArguments) {
    const ComID p = Point();
    ComID a;
    ComID_Clear(&a);
    ComID_Set(&a, &p);
    EXPECT_EQ(0, ComID_Compare(&a, &p));
    EXPECT_EQ(0x55, a.S2);  // S2 included
    // A null source or target has to be tolerated; reaching the next statement is the check.
    ComID_Set(&a, nullptr);
    ComID_Set(nullptr, &p);
    ComID b;
    ComID_Clear(&b);
    EXPECT_EQ(&b, ComID_Copy(&p, &b));
    EXPECT_EQ(0x55, b.S2);
    EXPECT_EQ(nullptr, ComID_Copy(&p, nullptr));
    // The 7 is a marker: packing a null ID must not write to the output.
    uint8_t packed[16] = {7};
    ComID_Pack(nullptr, packed);
    EXPECT_EQ(7, packed[0]);
}

TEST(ComID, AsComValue) {
    const ComID p = Point();
    ComValue v;
    // The conversion prints while it works, so the capture has to start before the call. The
    // printed 4 is the length of "UUID".
    vz::test::CaptureStdout out;
    EXPECT_EQ(42, ComID_ToComValue(&p, &v));  // "UUID(" + 36 + ")"
    EXPECT_EQ("TypeLength: 4\r\nTypeStr: \"UUID\"\r\n", out.Stop());
    EXPECT_EQ(ComValue_Type_UUID, v.type);
    EXPECT_EQ(kPoint, Bytes(v.value.uuid, v.value.uuid + 16));
    EXPECT_STREQ("UUID(a3d1e733-1234-030a-0005-001122aabbcc)", ComValue_ToString(&v));
}

TEST(ComID, Printf) {
    // The index is printed in decimal, 4660 for 0x1234, but S1 and S2 in hexadecimal.
    const ComID p = Point();
    vz::test::CaptureStdout out;
    ComID_Printf("own", &p);
    ComID_Printf("none", nullptr);
    EXPECT_EQ(
        "-----------ComID(own)-----------\r\n"
        "Full: a3d1e733-1234-030a-0005-001122aabbcc\r\n"
        "Short: a3d1e733-001122aabbcc\r\n"
        "deviceType: a3d1e733\r\n"
        "Index: 4660\r\n"
        "Type: 3\r\n"
        "ValueType: 10\r\n"
        "S2: 55\r\n"
        "S1: a0 (writable=1, readable=0, eventMode=1)\r\n"
        "DeviceID: 001122aabbcc\r\n"
        "-------------------------------\r\n"
        "-----------ComID(none)-----------\r\n"
        "NULL\r\n"
        "-------------------------------\r\n",
        out.Stop());
}

TEST(ComID, InByteBuffers) {
    const ComID p = Point();
    // Room for a good ID, a spoiled one and four more bytes, 36 in all.
    uint8_t mem[40];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    ASSERT_EQ(0, Buffer_AddComID(&b, &p));
    EXPECT_EQ(kPoint, Bytes(mem, mem + 16));
    Bytes bad = kPoint;
    bad[8] = 1;
    ASSERT_EQ(0, Buffer_AddBuffer(&b, bad.data(), 16));
    ASSERT_EQ(0, Buffer_AddUInt32(&b, 0));

    ComID got;
    ComID_Clear(&got);
    EXPECT_EQ(0, Buffer_ReadComID(&b, &got));
    EXPECT_EQ(0, ComID_Compare(&p, &got));
    const ComID before = got;
    vz::test::CaptureStdout out;
    EXPECT_EQ(-3, Buffer_ReadComID(&b, &got));
    EXPECT_EQ("Buffer_ReadComID: Failed to unpack ComID from buffer!\r\n", out.Stop());
    EXPECT_EQ(0, std::memcmp(&before, &got, sizeof got));
    EXPECT_EQ(20u, b.m_BytesLeft);  // the refused packet stays unread
    // A refused ID does not move the read position, so the caller has to step over its 16 bytes.
    // Four bytes then remain, too few for an ID, which gives -1 instead of -3.
    ASSERT_EQ(0, Buffer_ForwardRead(&b, 16));
    EXPECT_EQ(-1, Buffer_ReadComID(&b, &got));
    EXPECT_EQ(4u, b.m_BytesLeft);

    // One byte short of a packed ID: the write has to fail as a whole, with no partial data
    // counted.
    uint8_t small[15];
    Buffer s;
    ASSERT_EQ(0, Buffer_Set(&s, small, sizeof small));
    vz::test::CaptureStdout quiet;
    EXPECT_NE(0, Buffer_AddComID(&s, &p));
    EXPECT_EQ(0u, s.m_DataSize);
}
