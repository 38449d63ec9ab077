/*
 * Tests a network layer record from both of its sides, with no real link or application around it.
 * Messages built by the layer are compared byte for byte with expected wire data, and hand-written
 * payloads are fed in to check the decoded fields, the return codes and the printed lines. A fake
 * upper layer, hooked into the record's outgoing callbacks, queues messages to send and keeps
 * copies of what arrives. The fixture starts each test with the record still requesting its
 * network ID, so a test that wants ordinary traffic has to end that phase first. Time moves only
 * when a test advances the clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/types/ComID.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "network/rozo/wComNetwork.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Turns a text such as UI16(2) into a value. A parse result of zero or less marks the test as
// failed but does not stop it, because the fatal gtest macros cannot be used in a function that
// returns a value.
ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) <= 0) ADD_FAILURE() << "bad value text " << text;
    return v;
}

const char* kOwnID = "a3d1e733-0000-0000-0000-001122aabbcc";
// The same 16 bytes as the text above, in reading order. A version 2 service answer carries them
// bare; a version 1 answer puts the type byte 0x0E in front.
const Bytes kOwnIDPacked{0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};

ComID OwnID() {
    ComID id;
    ComID_Clear(&id);
    EXPECT_EQ(1, ComID_Parse(kOwnID, &id));
    return id;
}

// A message as the link hands it down: a cleared record whose body is a fixed 500-byte area.
struct WireMessage {
    // The size matters to the tests: the expected maximum sizes and the body that just fits are
    // worked out from 500.
    uint8_t area[500];
    ComMessage m;
    WireMessage() {
        ComMessage_Clear(&m);
        (void)Buffer_Set(&m.buffer, area, sizeof(area));
    }
    // Returns a copy of the bytes written so far, so the result outlives the local record in
    // Encode and Next.
    Bytes Data() const { return Bytes(m.buffer.m_Buffer, m.buffer.m_Buffer + m.buffer.m_DataSize); }
};

// A message as the link hands it up: the payload bytes, nothing else.
struct ReceivedMessage {
    // An own copy of the payload, so the bytes behind m.buffer last as long as this record.
    Bytes bytes;
    ComMessage m;
    explicit ReceivedMessage(const Bytes& b) : bytes(b) {
        ComMessage_Clear(&m);
        m.transportState = 8;
        (void)Buffer_Set(&m.buffer, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Setting the buffer only describes the area; moving the write position counts the payload
        // as data that is there to be read.
        if (!bytes.empty()) (void)Buffer_ForwardWrite(&m.buffer, static_cast<uint32_t>(bytes.size()));
        if (bytes.empty()) {  // a zero-length frame still comes with a buffer record, just an empty one
            // An empty vector may give a null data pointer, so the buffer is set again with a real
            // address and size 0. The layer then sees a frame with no bytes rather than a buffer
            // with no memory.
            static uint8_t nothing[1];
            (void)Buffer_Set(&m.buffer, nothing, 0);
        }
    }
};

// The layer above the network layer: records what comes up, hands down what a test queued.
struct Upper {
    struct Got {
        // A plain struct copy: its buffer still refers to the received frame, which is gone once
        // Decode returns. Tests read the payload from body instead.
        ComMessage header;
        Bytes body;
    };
    std::vector<Got> got;
    std::vector<ComMessage> toSend;  // header fields; body from toSendBodies
    // Runs in step with toSend. Next takes the front of both, so each queued header needs an entry
    // here, even an empty one.
    std::vector<Bytes> toSendBodies;
    // What Received returns to the network layer; 1 means the message was accepted.
    int answer = 1;
    int nextCalls = 0;
    // Any value other than 1 is returned at once by Next, with the queue left alone, to play an
    // upper layer that has nothing or fails.
    int nextAnswer = 1;

    // Hands out the front of the queue: 1 when a message was filled in, 0 when the queue is empty
    // or the body does not fit. The entry is removed before its body is added, so a message that
    // does not fit is dropped and not offered again. The call is counted whatever the outcome.
    static int Next(void* user, ComMessage* out, uint64_t) {
        auto* u = static_cast<Upper*>(user);
        ++u->nextCalls;
        if (u->nextAnswer != 1) return u->nextAnswer;
        if (u->toSend.empty()) return 0;
        ComMessage_Set(out, &u->toSend.front());
        const Bytes body = u->toSendBodies.front();
        u->toSend.erase(u->toSend.begin());
        u->toSendBodies.erase(u->toSendBodies.begin());
        if (!body.empty() && Buffer_AddBuffer(&out->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0) return 0;
        return 1;
    }
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* u = static_cast<Upper*>(user);
        Got g;
        g.header = *m;
        // Copies from the read position on, so only what the network layer left unread after its
        // header lands in body.
        g.body.assign(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        u->got.push_back(g);
        return u->answer;
    }
};

class NetworkTest : public ::testing::Test {
protected:
    TestClock clock;
    wComNetwork net{};
    Upper upper;

    // Initialising without IDs leaves the record requesting, with an all-zero device ID. One test
    // calls this again by hand to get back to that state. The capture keeps the line printed by
    // the initialiser out of the test output.
    void SetUp() override {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComNetwork_Initialize(&net, nullptr, nullptr));
        net.m_FuncOut.user = &upper;
        net.m_FuncOut.next = Upper::Next;
        net.m_FuncOut.received = Upper::Received;
    }
    // Puts the record in the state it also reaches after answering a peer's request, so a test
    // need not step through six seconds of start-up before the upper layer is asked.
    void StopRequesting() { net.m_ServiceState = wComNetwork_Service_Idle; }

    // Builds straight from the given message, past the service state and the upper layer's queue.
    // Without a result pointer a nonzero code fails the test; with one the code is passed on
    // unjudged, and the bytes returned are whatever was written before the failure.
    Bytes Encode(const ComMessage& in, int* result = nullptr) {
        WireMessage out;
        const int r = wComNetwork_BuildMessage(&net, &out.m, &in);
        if (result) *result = r;
        else EXPECT_EQ(0, r);
        return out.Data();
    }
    // Feeds one whole payload in as a single frame at the current clock time and returns the
    // layer's own code: 1 when accepted, 0 or negative otherwise.
    int Decode(const Bytes& payload) {
        ReceivedMessage rm(payload);
        return wComNetwork_MessageReceived(&net, &rm.m, clock.Monotonic());
    }
    // One NextMessage call: the payload produced, or nothing.
    Bytes Next(int* result = nullptr) {
        WireMessage out;
        const int r = wComNetwork_NextMessage(&net, &out.m, clock.Monotonic());
        if (result) *result = r;
        // Only 1 means a message is ready. For other codes the area is discarded, so a caller that
        // must tell "nothing to send" from an error passes a result pointer.
        return r == 1 ? out.Data() : Bytes{};
    }
};

ComMessage Message(uint32_t type) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = type;
    return m;
}

// The first eight bytes are the header: version 1, two flag bytes, hop 1, type 1, no
// acknowledgement, content type 0 and an empty sequence. Then come service version 2 and command
// 1, the request; command 2 is the answer.
const Bytes kRequestV2{0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01};

TEST(wComNetworkRecord, InitializeCopiesTheIdsAndAllocatedRecordsAreFreed) {
    const ComValue network = V("STRING(net-7)");
    const ComID id = OwnID();
    char initLine[64], disposeLine[64];
    CaptureStdout out;
    // Taken before the record is allocated, so an equal live count after disposal shows that
    // nothing was left behind.
    const auto before = WAllocator_GetStats();
    wComNetwork* net = nullptr;
    ASSERT_EQ(0, wComNetwork_InitializePtr(&network, &id, &net));
    EXPECT_EQ(0, ComValue_Compare(&network, &net->m_NetworkID));
    EXPECT_EQ(0, ComID_Compare(&id, &net->m_DeviceID));
    EXPECT_EQ(wComNetwork_Service_Requesting, net->m_ServiceState);
    // Both expected lines contain the record's address, so they are built before disposal, which
    // sets the pointer to null.
    std::snprintf(initLine, sizeof initLine, "wComNetwork_Initialize: %p\r\n", static_cast<void*>(net));
    std::snprintf(disposeLine, sizeof disposeLine, "wComNetwork_Dispose: %p\r\n", static_cast<void*>(net));
    wComNetwork_DisposePtr(&net);
    EXPECT_EQ(nullptr, net);
    EXPECT_EQ(before.live, WAllocator_GetStats().live);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find(initLine));
    EXPECT_NE(std::string::npos, text.find(disposeLine));
    // Makes the allocation inside the initialiser fail, which has to come back as -1. The later
    // call with 0 switches this off again, so other tests can allocate.
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, wComNetwork_InitializePtr(nullptr, nullptr, &net));
    WAllocator_FailAfter(0);
}

TEST_F(NetworkTest, StartsWithSixNetworkIdRequestsASecondApartAndOnlyThenOtherTraffic) {
    // Queued from the start, so silence from the upper layer means it was not asked, not that it
    // had nothing. The steps from 6100 to 8000 make exactly 20 calls, one for each message.
    for (int i = 0; i < 20; ++i) {
        upper.toSend.push_back(Message(5));
        upper.toSendBodies.push_back({0x55});
    }
    std::vector<uint64_t> requestsAt;
    // Zero stands for "not seen yet", which works because the call at time 0 has to produce a
    // request.
    uint64_t firstOther = 0;
    CaptureStdout out;
    for (uint64_t t = 0; t <= 8000; t += 100) {
        const Bytes p = Next();
        if (p == kRequestV2) requestsAt.push_back(t);
        else if (!p.empty() && firstOther == 0) firstOther = t;
        if (t < 6000) {
            EXPECT_EQ(0, upper.nextCalls) << "the layer above was asked at " << t;
        }
        clock.Advance(100);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000}), requestsAt);
    // The sixth request goes out at 5000. The call at 6000 gives up requesting and sends nothing,
    // so the first ordinary message comes one 100 ms step later.
    EXPECT_EQ(6100u, firstOther);
    const std::string text = out.Stop();
    size_t n = 0;
    // Counts the matches; moving one character past each hit keeps the search from finding the
    // same one again.
    for (size_t at = 0; (at = text.find("wComNetwork_NextMessage: Requesting network ID from service.\r\n", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(6u, n);
    EXPECT_NE(std::string::npos,
              text.find("wComNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n"));
}

TEST_F(NetworkTest, PeersAnswerEndsTheRequestsAndStoresItsIds) {
    struct Case {
        uint8_t version;
        Bytes deviceForm;
    };
    Bytes v1Form{0x0E};
    v1Form.insert(v1Form.end(), kOwnIDPacked.begin(), kOwnIDPacked.end());
    const Case cases[] = {{1, v1Form}, {2, kOwnIDPacked}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Both cases share one record, so the upper layer and the start-up state are renewed.
        // Otherwise the second case would find the IDs of the first already stored and no request
        // going out.
        upper = Upper{};
        SetUp();
        EXPECT_EQ(kRequestV2, Next());
        // An eight-byte header, the service version, command 2, the network ID as a
        // zero-terminated string value, and the device ID in the form of that version. The record
        // asked in version 2, yet a version 1 answer is accepted too.
        const Bytes answer = Concat({{0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, c.version, 0x02},
                                     {0x0C, 'n', 'e', 't', '-', '7', 0x00},
                                     c.deviceForm});
        CaptureStdout out;
        EXPECT_EQ(1, Decode(answer));
        const std::string text = out.Stop();
        EXPECT_NE(std::string::npos, text.find("wComNetwork_MessageReceived: DeviceID changed from: "
                                               "00000000-0000-0000-0000-000000000000 to: " +
                                               std::string(kOwnID) + "\r\n"))
            << text;
        EXPECT_NE(std::string::npos, text.find("wComNetwork_MessageReceived: Network ID set to: STRING(net-7)\r\n"));
        const ComValue net7 = V("STRING(net-7)");
        const ComID own = OwnID();
        EXPECT_EQ(0, ComValue_Compare(&net7, &net.m_NetworkID));
        EXPECT_EQ(0, ComID_Compare(&own, &net.m_DeviceID));
        EXPECT_TRUE(upper.got.empty());  // service messages stay in this layer

        // From now on the layer above is asked at once.
        upper.toSend = {Message(5)};
        upper.toSendBodies = {{0x01}};
        // Far less than the second between two requests, so a message going out now shows that the
        // answer ended the start-up phase, not that time ran out.
        clock.Advance(10);
        EXPECT_FALSE(Next().empty());
        EXPECT_EQ(1, upper.nextCalls);
    }
}

TEST_F(NetworkTest, PeersRequestIsAnsweredInTheVersionItAskedIn) {
    // 258 is 0x0102, so the value travels as type byte 0x03 followed by 00 00 01 02.
    net.m_NetworkID = V("UI32(258)");
    net.m_DeviceID = OwnID();
    Bytes v1Answer = {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01, 0x02, 0x0E};
    v1Answer.insert(v1Answer.end(), kOwnIDPacked.begin(), kOwnIDPacked.end());
    Bytes v2Answer = {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x03, 0x00, 0x00, 0x01, 0x02};
    v2Answer.insert(v2Answer.end(), kOwnIDPacked.begin(), kOwnIDPacked.end());
    for (const auto& [version, expected] : {std::pair<uint8_t, Bytes>{1, v1Answer}, {2, v2Answer}}) {
        SCOPED_TRACE(version);
        // Receiving the request sends nothing by itself; the answer comes out of the next
        // NextMessage call. In the first round the record is still requesting, so this also shows
        // that the answer goes ahead of its own request.
        EXPECT_EQ(1, Decode({0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, version, 0x01}));
        CaptureStdout out;
        EXPECT_EQ(HexBytes(expected), HexBytes(Next()));
        EXPECT_NE(std::string::npos, out.Stop().find("wComNetwork_NextMessage: Sending network ID: UI32(258)\r\n"));
        EXPECT_EQ(wComNetwork_Service_Idle, net.m_ServiceState);  // answering ended our own requests too
    }
}

// A message with every header field present and a three-byte body.
struct FullMessage {
    uint8_t body[3] = {0xB0, 0xB1, 0xB2};
    ComMessage m = Message(8);
    FullMessage() {
        m.ackRequested = 1;
        m.contentType = 2;
        // 4660 is 0x1234, which makes the byte order visible on the wire.
        m.messageID = V("UI16(4660)");
        m.sequence = V("UI64(5)");
        m.network = V("UI8(3)");
        m.source = V("UI8(1)");
        m.destination = V("UI8(2)");
        m.sessionID = V("UI8(9)");
        m.sessionInstance = V("UI8(10)");
        EXPECT_EQ(0, ComMessage_SetMethodString(&m, "ab"));
        m.segmentID = V("UI16(7)");
        m.address = 0x01020304;
        m.segmentSize = 0x00000200;
        m.isSigned = 1;
        m.isAES = 1;
        (void)Buffer_Set(&m.buffer, body, sizeof body);
        (void)Buffer_ForwardWrite(&m.buffer, sizeof body);
    }
    // m.buffer is set to this object's own body array, so a copy would carry a buffer that refers
    // to another object's bytes.
    FullMessage(const FullMessage&) = delete;
    FullMessage& operator=(const FullMessage&) = delete;
};

TEST_F(NetworkTest, HeaderFieldsGoInTheirOrderAndComeBackUnchanged) {
    const FullMessage fullMessage;
    const ComMessage& full = fullMessage.m;

    // All eight optional fields of the first flag byte are present, hence 0xFF; 0x05 in the second
    // is 0x01 for the segment block plus 0x04 for cryptography. Values start with a type byte, but
    // segment address and size are bare four-byte numbers, high byte first: size 0x200 becomes 00
    // 00 02 00.
    const Bytes expected = {0x01, 0xFF, 0x05, 0x01, 0x08, 0x01, 0x02,   // version, flags, hop+1, type, ack, content
                            0x02, 0x12, 0x34,                           // messageID
                            0x04, 0, 0, 0, 0, 0, 0, 0, 0x05,            // sequence
                            0x01, 0x03, 0x01, 0x01, 0x01, 0x02,         // network, source, destination
                            0x01, 0x09, 0x01, 0x0A,                     // sessionID, session instance
                            0x0C, 'a', 'b', 0x00,                       // method
                            0x02, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02, 0x00,  // segment block
                            0x01, 0x05,                                 // cryptography: version, signed + AES
                            0xB0, 0xB1, 0xB2};
    const Bytes wire = Encode(full);
    EXPECT_EQ(HexBytes(expected), HexBytes(wire));
    // The header size leaves out the three body bytes: 49 on the wire, 46 of them header.
    EXPECT_EQ(static_cast<int>(expected.size() - 3), wComNetwork_GetHeaderSize(&full));

    StopRequesting();
    ASSERT_EQ(1, Decode(wire));
    ASSERT_EQ(1u, upper.got.size());
    const ComMessage& g = upper.got[0].header;
    EXPECT_EQ(8u, g.type);
    EXPECT_EQ(1u, g.hop);
    EXPECT_EQ(1u, g.ackRequested);
    EXPECT_EQ(2u, g.contentType);
    for (auto field : {&ComMessage::messageID, &ComMessage::sequence, &ComMessage::network, &ComMessage::source,
                       &ComMessage::destination, &ComMessage::sessionID, &ComMessage::sessionInstance,
                       &ComMessage::method, &ComMessage::segmentID})
        EXPECT_EQ(0, ComValue_Compare(&(full.*field), &(g.*field))) << ComValue_ToString(&(g.*field));
    EXPECT_EQ(full.address, g.address);
    EXPECT_EQ(full.segmentSize, g.segmentSize);
    EXPECT_EQ(1, g.isSigned);
    EXPECT_EQ(0, g.isRSA);
    EXPECT_EQ(1, g.isAES);
    // The send time is not on the wire; the receiving layer fills in the time it was given.
    EXPECT_EQ(clock.Monotonic(), g.sendTime);
    EXPECT_EQ((Bytes{0xB0, 0xB1, 0xB2}), upper.got[0].body);
}

// The position in this list is the mask bit that switches the field on. The sequence is left out
// because the field-mix test sets it in every message.
constexpr std::array<ComValue ComMessage::*, 8> kFields{&ComMessage::messageID,   &ComMessage::network,
                                                       &ComMessage::source,      &ComMessage::destination,
                                                       &ComMessage::sessionID,   &ComMessage::sessionInstance,
                                                       &ComMessage::method,      &ComMessage::segmentID};

TEST_F(NetworkTest, HeaderSizeMatchesTheBytesWrittenForEveryFieldMix) {
    StopRequesting();
    const char* values[] = {"UI8(1)", "UI16(2)", "UI32(3)", "UI64(4)", "STRING(session)", "UUID(a3d1e733-0000-0000-0000-001122aabbcc)", "MAC(001122aabbcc)", "BOOL(true)", "DOUBLE(2.5)", "IP(10.0.0.1)"};
    int checked = 0;
    // Steps of 7 give 74 masks from 0 to 511. Bits 0 to 7 choose the fields and bit 8 sets isRSA.
    // The value index moves with mask and field, so types change places: mask 7 puts a BOOL in
    // messageID, a DOUBLE in network and an IP in source.
    for (unsigned mask = 0; mask < 512; mask += 7) {
        ComMessage m = Message(2);
        // A UI64 sequence fills the nine bytes that sizing counts for it; with a missing one the
        // size would exceed the bytes written.
        m.sequence = V("UI64(99)");
        for (int f = 0; f < 8; ++f)
            if (mask & (1u << f)) m.*kFields[f] = V(values[(mask + f) % std::size(values)]);
        m.isRSA = (mask & 256) ? 1 : 0;
        const Bytes wire = Encode(m);
        EXPECT_EQ(static_cast<int>(wire.size()), wComNetwork_GetHeaderSize(&m)) << mask;
        upper.got.clear();
        ASSERT_EQ(1, Decode(wire)) << mask;
        for (int f = 0; f < 8; ++f) {
            const ComValue& mine = m.*kFields[f];
            const ComValue& theirs = upper.got[0].header.*kFields[f];
            EXPECT_EQ(mine.type, theirs.type) << mask << " field " << f;
            // An IP value travels as its type byte alone.
            if (mine.type != ComValue_Type_IP) {
                EXPECT_EQ(0, ComValue_Compare(&mine, &theirs)) << mask << " field " << f;
            }
        }
        EXPECT_EQ(m.isRSA, upper.got[0].header.isRSA);
        ++checked;
    }
    EXPECT_GT(checked, 70);
}

TEST_F(NetworkTest, MessageWithoutSequenceGoesOutWithOneNoneByteEvenAfterSizing) {
    ComMessage m = Message(5);
    const ComMessage before = m;
    // Sizing counts room for a UI64 sequence the message may still get, and changes nothing.
    EXPECT_EQ(16, wComNetwork_GetHeaderSize(&m));
    EXPECT_EQ(500 - 16, wComNetwork_GetMaxSize(&net, &m));
    EXPECT_EQ(0, std::memcmp(&before, &m, sizeof m));
    EXPECT_EQ(HexBytes({0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}), HexBytes(Encode(m)));

    m.sequence = V("UI32(1)");
    CaptureStdout out;
    // A sequence that is already set is counted as it is: 7 + 1 + 4 = 12. The printed 4 is its
    // value size without the type byte.
    EXPECT_EQ(12, wComNetwork_GetHeaderSize(&m));
    EXPECT_NE(std::string::npos, out.Stop().find("wComNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (4)\r\n"));
}

TEST_F(NetworkTest, HopCountGrowsByOneAtEveryNetworkLayer) {
    StopRequesting();
    ComMessage m = Message(5);
    for (uint8_t expected = 1; expected <= 4; ++expected) {
        const Bytes wire = Encode(m);
        upper.got.clear();
        ASSERT_EQ(1, Decode(wire));
        EXPECT_EQ(expected, upper.got[0].header.hop);
        m = Message(5);
        // Only the hop count is carried over, as a forwarding node would do. Building writes hop +
        // 1 and receiving reports the wire value, so each round adds exactly one.
        m.hop = upper.got[0].header.hop;  // passed on by this hop
    }
}

TEST_F(NetworkTest, MaxBodyIsTheSizeBelowMinusTheHeaderAndNeverNegative) {
    ComMessage m = Message(8);
    m.sequence = V("UI64(1)");
    m.method = V("STRING(list)");
    const int header = wComNetwork_GetHeaderSize(&m);
    // The first 16 are the fixed bytes and the sequence. The method adds a type byte, the four
    // letters of "list" and a closing zero, for 22 in all.
    EXPECT_EQ(8 + 8 + 1 + 5, header);
    EXPECT_EQ(500 - header, wComNetwork_GetMaxSize(&net, &m));
    struct Below {
        static int Size(void* user, ComMessage*) { return *static_cast<int*>(user); }
    };
    // With a 22-byte header these leave 478, 78, 0, 0 and 0: a lower layer with less room than the
    // header must give zero, not a negative size.
    for (int below : {500, 100, header, 10, 0}) {
        net.m_FuncLower.user = &below;
        net.m_FuncLower.getMaxSize = Below::Size;
        EXPECT_EQ(std::max(0, below - header), wComNetwork_GetMaxSize(&net, &m)) << below;
    }
}

TEST_F(NetworkTest, BodyThatDoesNotFitIsRefusedWithItsCodeAndNothingIsSent) {
    StopRequesting();
    ComMessage m = Message(5);
    // With an eight-byte header 492 bytes are left, so 495 cannot fit. The header is written
    // first, which is why the printed data size is 8 when the body is refused.
    Bytes body(495, 0x11);
    (void)Buffer_Set(&m.buffer, body.data(), static_cast<uint32_t>(body.size()));
    (void)Buffer_ForwardWrite(&m.buffer, static_cast<uint32_t>(body.size()));
    int r = 0;
    CaptureStdout out;
    (void)Encode(m, &r);
    EXPECT_EQ(-14, r);
    std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("_Dst->buffer.m_DataSize: 8\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: -1\r\n"));

    upper.toSend = {m};
    upper.toSendBodies = {Bytes(492, 0x22)};  // 8 + 492 = 500: fits exactly
    EXPECT_EQ(500u, Next().size());
    upper.toSend = {m};
    upper.toSendBodies = {Bytes(493, 0x22)};  // one byte more than header and body can take
    CaptureStdout out2;
    int result = -1;
    EXPECT_TRUE(Next(&result).empty());
    // A message that is too long counts as nothing to send here, and the upper layer has already
    // taken it off its queue.
    EXPECT_EQ(0, result);

    upper.nextAnswer = -5;
    EXPECT_TRUE(Next(&result).empty());
    EXPECT_NE(std::string::npos, out2.Stop().find("wComNetwork_NextMessage.m_FuncOut.next: -5\r\n"));
}

// Each step of writing the header fails with its own code: the message is written into areas
// one byte too short for each field in turn.
TEST_F(NetworkTest, EveryStepOfABuildThatDoesNotFitAnswersItsOwnCode) {
    const FullMessage full;
    // Rows follow the order on the wire, but the codes do not: both session fields answer -4 and
    // -5 although they come after source and destination. The sizes must match the bytes
    // FullMessage produces, so a field added there needs a row here.
    const struct {
        const char* field;
        uint32_t size;  // bytes on the wire
        int code;
        const char* printed;  // NULL: the step prints nothing
    } steps[] = {
        {"fixed bytes", 7, -1, nullptr},
        {"messageID", 3, -1, "wComNetwork_BuildMessage.ComMessage_WriteValue.id: "},
        {"sequence", 9, -2, nullptr},
        {"network", 2, -3, nullptr},
        {"source", 2, -6, nullptr},
        {"destination", 2, -7, nullptr},
        {"sessionID", 2, -4, nullptr},
        {"session instance", 2, -5, nullptr},
        {"method", 4, -8, nullptr},
        {"segment ID", 3, -9, "wComNetwork_BuildMessage.ComMessage_WriteValue.segment.id: "},
        {"segment address", 4, -10, "wComNetwork_BuildMessage.ComMessage_WriteValue.segment.address: "},
        {"segment size", 4, -11, "wComNetwork_BuildMessage.ComMessage_WriteValue.segment.size: "},
        {"cryptography version", 1, -12, "wComNetwork_BuildMessage.ComMessage_WriteValue.cryptography.version: "},
        {"cryptography bits", 1, -13, "wComNetwork_BuildMessage.ComMessage_WriteValue.cryptographyBits: "},
        {"body", 3, -14, "wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: "},
    };
    // Bytes used by the steps before the current one. For messageID it is 7, so areas of 7, 8 and
    // 9 bytes must fail there; with 10 the field fits and the sequence fails instead.
    uint32_t start = 0;
    for (const auto& step : steps) {
        for (uint32_t room = start; room < start + step.size; ++room) {
            SCOPED_TRACE(std::string(step.field) + " in " + std::to_string(room) + " bytes");
            // One spare byte gives the area a real address even when the room is 0; the buffer is
            // told only about room.
            Bytes area(room + 1);
            ComMessage out;
            ComMessage_Clear(&out);
            (void)Buffer_Set(&out.buffer, area.data(), room);
            CaptureStdout printed;
            const int result = wComNetwork_BuildMessage(&net, &out, &full.m);
            const std::string text = printed.Stop();
            EXPECT_EQ(step.code, result);
            if (step.printed) {
                EXPECT_NE(std::string::npos, text.find(step.printed)) << text;
            }
        }
        start += step.size;
    }
    WireMessage whole;
    EXPECT_EQ(0, wComNetwork_BuildMessage(&net, &whole.m, &full.m));
    // After the loop start is the sum of all sizes, 49, so this also checks that the table leaves
    // no byte out.
    EXPECT_EQ(start, whole.m.buffer.m_DataSize);
}

TEST_F(NetworkTest, EveryMalformedHeaderAnswersItsOwnCode) {
    StopRequesting();
    struct Case {
        const char* name;
        Bytes payload;
        int code;
        const char* printed;
    };
    // Codes fall in the order the header is read, so each payload must be valid up to the part it
    // breaks. In "source cut" the flags 0x0A announce sequence and source; the sequence is the
    // empty byte, and type 0x03 then needs four bytes where none are left, giving -7. Version 0 is
    // the exception, answered with 0 as a message to ignore.
    const Case cases[] = {
        {"empty payload", {}, -1, nullptr},
        {"version 0", {0x00, 0x02, 0x00}, 0, "Unknown message version received: 0\r\n"},
        {"no flags", {0x01}, -1, nullptr},
        {"one flag byte", {0x01, 0x02}, -1, nullptr},
        {"no fixed bytes", {0x01, 0x02, 0x00}, -2, nullptr},
        {"three fixed bytes", {0x01, 0x02, 0x00, 0x01, 0x05, 0x00}, -2, nullptr},
        {"content type 3", {0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x03, 0x00}, -3, nullptr},
        {"messageID cut", {0x01, 0x03, 0x00, 0x01, 0x05, 0x00, 0x00, 0x02, 0x12}, -4, nullptr},
        {"messageID of unknown type", {0x01, 0x03, 0x00, 0x01, 0x05, 0x00, 0x00, 0x33, 0x12}, -4, nullptr},
        {"sequence missing", {0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00}, -5, nullptr},
        {"network cut", {0x01, 0x06, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x02, 0x01}, -6, nullptr},
        {"source cut", {0x01, 0x0A, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x03}, -7, nullptr},
        {"destination cut", {0x01, 0x12, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x0E, 0x01}, -8, nullptr},
        {"sessionID cut", {0x01, 0x22, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}, -9, nullptr},
        {"session instance cut", {0x01, 0x42, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00}, -10, nullptr},
        {"method without NUL", {0x01, 0x82, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x0C, 'a', 'b'}, -11, nullptr},
        {"segment ID missing", {0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00}, -12, nullptr},
        {"segment address cut", {0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x01}, -13, nullptr},
        {"segment size cut", {0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x07, 0, 0, 0, 1, 0, 0}, -14, nullptr},
        {"cryptography version missing", {0x01, 0x02, 0x04, 0x01, 0x05, 0x00, 0x00, 0x00}, -15, nullptr},
        {"cryptography version 2", {0x01, 0x02, 0x04, 0x01, 0x05, 0x00, 0x00, 0x00, 0x02, 0x01}, -16, nullptr},
        {"cryptography bits missing", {0x01, 0x02, 0x04, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01}, -17, nullptr},
        {"cryptography bit 3", {0x01, 0x02, 0x04, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0x08}, -18, "cryptographyBits error!\r"},
        {"service without version", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}, -19,
         "wComNetwork_MessageReceived: Failed to read version from service message!\r\n"},
        {"service version 3", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01}, -20,
         "wComNetwork_MessageReceived: Unknown service message version: 3\r\n"},
        {"service without command", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02}, -21,
         "wComNetwork_MessageReceived: Failed to read command from service message!\r\n"},
        {"service answer without network", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02}, -22,
         "wComNetwork_MessageReceived: Failed to read networkID from service message!\r\n"},
        {"service answer v2 with a short device ID", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x07, 0xa3, 0xd1}, -23,
         "wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n"},
        {"service answer v1 with a non-uuid device ID", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x07, 0x01, 0x07}, -23,
         "wComNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n"},
        {"service command 5", {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x05}, -24,
         "wComNetwork_MessageReceived: Unknown command in service message: 5\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One record serves all the cases, so the comparison is with its state just before this
        // payload.
        const ComValue netBefore = net.m_NetworkID;
        CaptureStdout out;
        EXPECT_EQ(c.code, Decode(c.payload));
        const std::string text = out.Stop();
        if (c.printed) {
            EXPECT_NE(std::string::npos, text.find(c.printed)) << text;
        }
        EXPECT_TRUE(upper.got.empty());
        // This matters most for the -23 cases: their network ID has already been read when the
        // device ID fails, and it still must not be kept.
        EXPECT_EQ(0, ComValue_Compare(&netBefore, &net.m_NetworkID));  // a refused answer stores nothing
    }
}

// A peer that sends 10,000 refused headers and service answers in 5 s gets each line printed
// at most once a second; what is left out is counted.
TEST_F(NetworkTest, AFloodOfRefusedHeadersPrintsEachLineAtMostOnceASecond) {
    StopRequesting();
    const Bytes refused[] = {
        {0x00, 0x02, 0x00},
        {0x01, 0x02, 0x04, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0x08},
        {0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x05},
    };
    CaptureStdout out;
    for (int i = 0; i < 10000; ++i) {
        (void)Decode(refused[i % 3]);
        // Two messages per millisecond, so 10,000 of them span 5 seconds and each of the three
        // lines falls due more than 3,000 times.
        if (i % 2) clock.Advance(1);
    }
    const std::string text = out.Stop();
    size_t printed = 0, counted = 0, pending = 0;
    for (const char* line : {"Unknown message version received: 0\r\n", "cryptographyBits error!\r",
                             "wComNetwork_MessageReceived: Unknown command in service message: 5\r\n"}) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        EXPECT_GE(n, 1u) << line;
        EXPECT_LE(n, 5u) << line << ": at most once in each of the 5 seconds";
        printed += n;
    }
    // Adds up the numbers in the notices about lines left out; the offset 5 skips the characters
    // "... (" to reach the digits.
    for (size_t at = text.find("... ("); at != std::string::npos; at = text.find("... (", at + 1))
        counted += std::strtoul(text.c_str() + at + 5, nullptr, 10);
    for (const LogLimit& l : net.m_ReceiveLog) pending += l.held;
    // Every refusal must be accounted for once: printed, counted in a notice, or still held in the
    // record because no later line has reported it yet.
    EXPECT_EQ(10000u, printed + counted + pending);
}

TEST_F(NetworkTest, ReceivedMessagesGoUpAndTheUpperAnswerDecides) {
    StopRequesting();
    ComMessage m = Message(6);
    m.sequence = V("UI64(1)");
    const Bytes wire = Encode(m);
    // Only an answer of exactly 1 is passed on as 1; 0, a larger number and a negative one all
    // become 0.
    for (const auto& [answer, result] : {std::pair{1, 1}, {0, 0}, {5, 0}, {-3, 0}}) {
        upper.answer = answer;
        EXPECT_EQ(result, Decode(wire)) << answer;
    }
    // The message went up in all four rounds; the answer changes the result, not the delivery.
    EXPECT_EQ(4u, upper.got.size());
    // With no receiver hooked in, a valid message is answered like a refused one.
    net.m_FuncOut.received = nullptr;
    EXPECT_EQ(0, Decode(wire));

    net.m_Debug = 1;
    CaptureStdout out;
    (void)Decode(wire);
    (void)Decode(kRequestV2);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("BODY(0b): "));
    // The first and last match are the same, so the line was printed once: for the type 6 message
    // and not for the service request.
    EXPECT_EQ(text.find("BODY("), text.rfind("BODY("));  // type 1 stays quiet at level 1
}

}  // namespace
