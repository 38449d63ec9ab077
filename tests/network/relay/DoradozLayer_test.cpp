// Relay packets: their size and bytes on the wire for each header form, the payload writers'
// limits, and the receiving parser, which hands up well-formed packets and drops every message
// that is not one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/util/CircularBuffer.h"
#include "network/relay/DoradozLayer.h"
#include "tests/network/relay/RelayPacketTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// The layer's m_User points at this sink, and Callback turns a handed-up DoradozPacket into the
// test codec's Packet, so that received and encoded packets share one form. The fields are copied
// because the bytes given to Deliver live only as long as that call. The three vectors grow
// together: index i means the same packet in packets, names and times.
struct Received {
    std::vector<Packet> packets;
    std::vector<std::string> names;
    std::vector<uint32_t> times;
    static void Callback(DoradozLayer* layer, DoradozPacket* p) {
        auto* self = static_cast<Received*>(layer->m_User);
        Packet q;
        q.version = p->m_Version;
        q.kind = p->m_Kind;
        q.type = p->m_ProtocolMessageType;
        q.segment = p->m_SegmentValue;
        q.header = p->m_HeaderByte;
        q.id = p->m_PacketID;
        q.encryption = p->m_Encryption;
        q.auth = p->m_AuthenticationType;
        q.network.assign(p->m_Network, p->m_NetworkLength);
        q.channel = p->m_ChannelID;
        q.src = p->m_SrcDevice;
        q.dst = p->m_DestDevice;
        q.method.assign(p->m_Method, p->m_MethodLength);
        EXPECT_EQ('\0', p->m_Method[p->m_MethodLength]) << "the method reads as a terminated text";
        q.payload.assign(p->m_Payload, p->m_Payload + p->m_PayloadLength);
        // Type 1 has its two 16-byte values joined again into the 32 bytes that stand on the wire.
        // A type 2 packet leaves authData empty and is checked through names.
        if (p->m_AuthenticationType == 1) {
            q.authData.assign(p->m_AuthValue1, p->m_AuthValue1 + 16);
            q.authData.insert(q.authData.end(), p->m_AuthValue2, p->m_AuthValue2 + 16);
        }
        // A std::string must not be built from a null pointer, so a packet without a name is
        // recorded with an empty one, which also keeps the indexes in step.
        self->names.emplace_back(p->m_AuthName.text ? p->m_AuthName.text : "");
        self->times.push_back(p->m_ReceiveTime);
        self->packets.push_back(q);
    }
};

// Outgoing packets run through the link and come back as a frame's payload, which needs
// c.Connect() first. Incoming ones enter through Deliver, which bypasses the link and needs no
// connection.
class RelayPackets : public ::testing::Test {
protected:
    // The settings must be in place before Connect, whose prepared answer carries the accept value
    // that belongs to the sample key.
    void SetUp() override {
        UseSampleHandshakeSettings();
        DoradozLayer_Initialize(&layer, &c.link, Received::Callback, &got);
    }
    void TearDown() override { Args_Dispose(); }

    // The payload of the one frame the link writes next.
    Bytes SendAndTakeWire(DoradozPacket* packet) {
        DoradozLayer_EnqueuePacket(&layer, packet, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, c.Work());
        // Written empties the stream and leaves pings out, so a second packet sent in the same
        // test is again the only frame here. Its payload is already unmasked.
        std::vector<Frame> frames = c.Written();
        EXPECT_EQ(1u, frames.size());
        return frames.empty() ? Bytes{} : frames[0].payload;
    }
    // Taken by value, so the layer works on a copy and the caller's bytes stay as they were.
    void Deliver(Bytes message) {
        wLinkLayer_Message m{};
        m.m_Start = message.data();
        m.m_Remaining = message.size();
        m.m_Received = 1;
        DoradozLayer_MessageReceived(&layer, &m);
    }

    // Declared first, so it is built before the link and destroyed after it.
    TestClock clock;
    ClientLink c;
    DoradozLayer layer{};
    Received got;
};

}  // namespace

TEST_F(RelayPackets, EachHeaderFormHasItsSizeAndItsBytesOnTheWire) {
    c.Connect();
    const uint8_t v1[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t v2[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    struct Case {
        const char* name;
        uint8_t version;
        uint16_t segment;
        uint8_t auth;
        const uint8_t* value1;
        const uint8_t* value2;
        const char* authName;
        size_t size;
        // The type expected in the packet: 0 where the requested type lacks a value it needs.
        // Version 1 does not write it at all.
        uint8_t authOnWire;
    };
    // The plain size is 9 bytes up to the authentication type, 1+3+1 for "abc", 1+2+2 for channel
    // and devices, 1+3+1 for "GET", 2 for the payload length and 10 of payload: 36. Two values add
    // 32 (68), uuid and name add 16+1+3+1 (57), and version 1 lacks two bytes (34).
    const Case cases[] = {
        {"plain", 2, 0, 0, nullptr, nullptr, nullptr, 36, 0},
        {"a segment carries four zero bytes more", 2, 1, 0, nullptr, nullptr, nullptr, 40, 0},
        {"two 16-byte values", 2, 0, 1, v1, v2, nullptr, 68, 1},
        {"a uuid and a name", 2, 0, 2, v1, nullptr, "abc", 57, 2},
        {"type 1 without its second value goes as type 0", 2, 0, 1, v1, nullptr, nullptr, 36, 0},
        {"type 2 without a name goes as type 0", 2, 0, 2, v1, nullptr, nullptr, 36, 0},
        {"version 1 has neither encryption nor authentication", 1, 0, 1, v1, v2, nullptr, 34, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The header version is taken from the layer, not from an argument, so it has to be set
        // before the packet is created.
        layer.m_Version = k.version;
        DoradozPacket p;
        const uint8_t payload[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(0, DoradozLayer_CreateAuthenticatedPacket(&layer, &p, 0x1234, 2, 5, 0, k.segment, 7, "abc", 3, 115,
                                                            12, 0xFFFF, "GET", 3, 10, k.auth, k.value1, k.value2,
                                                            k.authName, k.authName ? 3 : 0));
        // The payload size is declared at creation, so the message has its full size before
        // AddBuffer writes a byte.
        EXPECT_EQ(k.size, p.m_Message->m_Remaining);
        EXPECT_EQ(wLinkLayer_ClassData, p.m_Message->m_Class);
        EXPECT_EQ(10, DoradozLayer_AddBuffer(&p, payload, 0, 10));
        const Bytes wire = SendAndTakeWire(&p);
        ASSERT_EQ(k.size, wire.size());
        Packet expected;
        expected.version = k.version;
        expected.kind = 2;
        expected.type = 5;
        expected.segment = k.segment;
        expected.header = 7;
        expected.id = 0x1234;
        expected.auth = k.authOnWire;
        if (k.authOnWire == 1) {
            expected.authData.assign(v1, v1 + 16);
            expected.authData.insert(expected.authData.end(), v2, v2 + 16);
        } else if (k.authOnWire == 2) {
            expected.authData.assign(v1, v1 + 16);
            expected.authData.push_back(3);
            expected.authData.insert(expected.authData.end(), {'a', 'b', 'c', 0});
        }
        expected.network = "abc";
        expected.channel = 115;
        expected.src = 12;
        expected.dst = 0xFFFF;
        expected.method = "GET";
        expected.payload.assign(payload, payload + 10);
        EXPECT_EQ(HexBytes(EncodePacket(expected)), HexBytes(wire));
    }
    // A control packet may take the three slots that data packets may not.
    layer.m_Version = 2;
    // These messages are created but never queued, so they keep their slots and leave none for a
    // packet of kind 1. That call returns 1, while kind 0 still gets a slot.
    for (int i = 0; i < wLinkLayer_OrdinarySlots; ++i) ASSERT_NE(nullptr, wLinkLayer_CreateMessage(&c.link, 1, 2));
    DoradozPacket data, control;
    EXPECT_EQ(1, DoradozLayer_CreatePacket(&layer, &data, 1, 1, 5, 0, 0, 1, "", 0, 0, 0, 0, "M", 1, 0));
    ASSERT_EQ(0, DoradozLayer_CreatePacket(&layer, &control, 1, 0, 2, 0, 0, 1, "", 0, 0, 0, 0, "RV_REQ", 6, 2));
    EXPECT_EQ(wLinkLayer_ClassControl, control.m_Message->m_Class);
    DoradozLayer_DisposePacket(&layer, &control);
    EXPECT_EQ(nullptr, control.m_Message);
}

TEST_F(RelayPackets, AHeaderThatCannotBeWrittenIsRefusedWithoutTakingASlot) {
    DoradozPacket p;
    const std::string network(65, 'n');
    EXPECT_EQ(2, DoradozLayer_CreatePacket(&layer, &p, 1, 1, 5, 0, 0, 1, network.c_str(), 65, 0, 0, 0, "M", 1, 0));
    EXPECT_EQ(2, DoradozLayer_CreatePacket(&layer, &p, 1, 1, 5, 0, 0, 1, "n", 1, 0, 0, 0, "M", 1, 65536));
    // The limits themselves pass: 64 bytes of network name, and 65535 of payload, the most that
    // the two-byte length can hold.
    EXPECT_EQ(0, DoradozLayer_CreatePacket(&layer, &p, 1, 1, 5, 0, 0, 1, network.c_str(), 64, 0, 0, 0, "M", 1, 65535));
    // The one slot belongs to the accepted packet, which shows that the two refused calls took
    // none.
    EXPECT_EQ(1, c.link.m_SlotsInUse);
}

TEST_F(RelayPackets, PayloadWritersAddWhatFitsAndNumbersAllOrNothing) {
    c.Connect();
    DoradozPacket p;
    // The numbers below take 1+1+2+2+4+4+8 = 22 bytes, so a payload of 23 leaves one byte for the
    // refusals and the clipped string.
    ASSERT_EQ(0, DoradozLayer_CreatePacket(&layer, &p, 1, 1, 5, 0, 0, 1, "", 0, 0, 0, 0, "M", 1, 23));
    EXPECT_EQ(1, DoradozLayer_AddUInt8(&p, 0xA1));
    EXPECT_EQ(1, DoradozLayer_AddInt8(&p, -2));
    EXPECT_EQ(2, DoradozLayer_AddUInt16(&p, 0xB2C3));
    EXPECT_EQ(2, DoradozLayer_AddInt16(&p, -3));
    EXPECT_EQ(4, DoradozLayer_AddUInt32(&p, 0x01020304));
    EXPECT_EQ(4, DoradozLayer_AddInt32(&p, -4));
    EXPECT_EQ(8, DoradozLayer_AddUInt64(&p, 0x1122334455667788ull));
    EXPECT_EQ(0, DoradozLayer_AddUInt16(&p, 0xDDDD)) << "one byte left";
    EXPECT_EQ(0, DoradozLayer_AddInt64(&p, -1));
    // Only "x" (0x78) fits, and it becomes the last payload byte. The refused numbers before it
    // wrote nothing, or the count of 23 would not come out.
    EXPECT_EQ(1, DoradozLayer_AddString(&p, "xyz", 3)) << "clipped to the room left";
    EXPECT_EQ(0, DoradozLayer_AddUInt8(&p, 1));
    EXPECT_EQ(23u, DoradozLayer_PayloadWritten(&p));
    const Bytes wire = SendAndTakeWire(&p);
    Packet q;
    ASSERT_TRUE(DecodePacket(wire, &q));
    EXPECT_EQ("A1 FE B2 C3 FF FD 01 02 03 04 FF FF FF FC 11 22 33 44 55 66 77 88 78", HexBytes(q.payload));

    CircularBuffer ring;
    ASSERT_EQ(0, CircularBuffer_Initialize(&ring, 16));
    const uint8_t bytes[5] = {9, 8, 7, 6, 5};
    ASSERT_EQ(5u, CircularBuffer_Write(&ring, bytes, 5));
    ASSERT_EQ(0, DoradozLayer_CreatePacket(&layer, &p, 2, 1, 5, 0, 0, 1, "", 0, 0, 0, 0, "M", 1, 4));
    EXPECT_EQ(0, DoradozLayer_AddCircularBuffer(&p, &ring, 5, 1)) << "five bytes do not fit";
    // With a last argument of 1 the bytes stay in the ring, with 0 they are consumed. The peek has
    // to come first for both calls to yield 9 and 8; afterwards 7, 6 and 5 are left.
    EXPECT_EQ(2, DoradozLayer_AddCircularBuffer(&p, &ring, 2, 1));
    EXPECT_EQ(2, DoradozLayer_AddCircularBuffer(&p, &ring, 2, 0));
    uint8_t left[8];
    EXPECT_EQ(3u, CircularBuffer_Peek(&ring, left, sizeof(left)));
    EXPECT_EQ(7, left[0]);
    const Bytes wire2 = SendAndTakeWire(&p);
    ASSERT_TRUE(DecodePacket(wire2, &q));
    EXPECT_EQ("09 08 09 08", HexBytes(q.payload)) << "a peek leaves the bytes for the next read";
    CircularBuffer_Dispose(&ring);
}

TEST_F(RelayPackets, WellFormedMessagesAreHandedUpAndEveryOtherOneIsDropped) {
    Packet v2;
    v2.kind = 2;
    v2.type = 5;
    v2.id = 77;
    v2.network = "abc";
    v2.channel = 97;
    v2.src = 3;
    v2.dst = 4;
    v2.method = "GET";
    v2.payload = {1, 2, 3};
    Packet v1 = v2;
    v1.version = 1;
    Packet auth1 = v2;
    auth1.auth = 1;
    auth1.authData = Bytes(32, 0xAB);
    Packet segment = v2;
    segment.segment = 3;

    Deliver(EncodePacket(v2));
    Deliver(EncodePacket(v1));
    Deliver(EncodePacket(auth1));
    Deliver(EncodePacket(segment));
    // Starts as a packet of type 0, then byte 8 is patched to type 2 and 16+1+4+1 = 22 bytes are
    // put in at index 9, right behind it.
    Bytes auth2 = EncodePacket(v2);
    {
        // Authentication type 2: uuid, name length, name, one byte that is passed over.
        Bytes data(16, 0x5A);
        data.push_back(4);
        // The last byte is deliberately not 0: unlike the one after the network or method, its
        // value does not matter, and it must not show up in the name.
        data.insert(data.end(), {'n', 'a', 'm', 'e', 0x77});
        auth2[8] = 2;
        auth2.insert(auth2.begin() + 9, data.begin(), data.end());
    }
    Deliver(auth2);
    // Stops the test here if a packet is missing, since the checks below index up to 4.
    ASSERT_EQ(5u, got.packets.size());
    for (size_t i = 0; i < got.packets.size(); ++i) {
        const Packet& p = got.packets[i];
        EXPECT_EQ("abc", p.network);
        EXPECT_EQ("GET", p.method);
        EXPECT_EQ((Bytes{1, 2, 3}), p.payload);
        EXPECT_EQ(77, p.id);
        EXPECT_EQ(97, p.channel);
        EXPECT_EQ(clock.Monotonic() / 1000, got.times[i]);
    }
    EXPECT_EQ(1, got.packets[1].version);
    EXPECT_EQ(0, got.packets[1].encryption);
    EXPECT_EQ(Bytes(32, 0xAB), got.packets[2].authData);
    EXPECT_EQ(3, got.packets[3].segment);
    EXPECT_EQ(2, got.packets[4].auth);
    EXPECT_EQ("name", got.names[4]);
    // Emptied in place, so the layer's user pointer stays valid and the cases below start with no
    // packets.
    got = Received{};

    const Bytes good = EncodePacket(v2);
    std::vector<std::pair<Bytes, std::string>> bad;
    // The good packet has 29 bytes, so this makes the cuts 0 to 28. Even the longest one fails,
    // because the payload length still says 3.
    for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(Bytes(good.begin(), good.begin() + n), "cut to " + std::to_string(n));
    Bytes b = good;
    b[0] = 3;
    bad.emplace_back(b, "version 3");
    b = good;
    b[9 + 1 + 3] = 1;  // the byte after the network text
    bad.emplace_back(b, "no 0 after the network");
    b = good;
    b[9 + 1 + 3 + 1 + 5 + 1 + 3] = 'x';  // the byte after the method text
    bad.emplace_back(b, "no 0 after the method");
    b = good;
    // The low byte of the payload length, at index 25, just before the three payload bytes.
    b[good.size() - 4] = 4;  // payload length 4 with 3 bytes present
    bad.emplace_back(b, "a payload past the end");
    b = good;
    b[8] = 3;
    bad.emplace_back(b, "an authentication type of unknown length");
    Bytes shortAuth = good;
    // Type 1 calls for 32 bytes from index 9 on, but only 20 follow.
    shortAuth[8] = 1;
    bad.emplace_back(shortAuth, "authentication data past the end");
    // Packets are not cleared between cases, so one message wrongly handed up also fails the cases
    // after it; the first trace names the cause.
    for (auto& [message, why] : bad) {
        SCOPED_TRACE(why);
        Deliver(message);
        EXPECT_TRUE(got.packets.empty());
    }
}
