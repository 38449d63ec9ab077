// Segmentation: a large channel payload goes out as a "SEG" request and acknowledged segments,
// with retries and time-outs; a peer's segments are acknowledged and reassembled into one packet
// for the channel's handler; bad requests, overruns and unknown answers are refused or dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSegmentation.h"
#include "network/relay/wNetworkSubLayer.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

constexpr char kUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";
constexpr uint16_t kOwn = 12;   // the controller's device id in the network
constexpr uint16_t kPeer = 30;  // the other end

// Records what the sender's callback is told. What the second argument points to depends on the
// status, so the callback has to look at the status before it casts.
struct SenderLog {
    struct Report {
        int status;
        float progress;  // status 7
        int result;      // statuses 5 and 6
    };
    std::vector<Report> reports;
    static int Callback(wNetworkSubLayer*, void* second, int status, void* user) {
        auto* self = static_cast<SenderLog*>(user);
        // -1 marks a report without a result. It cannot be mistaken for a real one, since results
        // are read from a uint8_t and lie between 0 and 255.
        Report r{status, 0.0f, -1};
        // With a progress report the second argument is the transfer's entry. The value is copied
        // out at once because the entry is removed when the transfer ends, before the tests look
        // at the log.
        if (status == wNetworkSegmentation_Status_Progress)
            r.progress = static_cast<wNetworkSegmentation_Entry*>(second)->m_Progress;
        // With these two statuses the second argument points to a one-byte result code instead.
        if (status == wNetworkSegmentation_Status_Broken || status == wNetworkSegmentation_Status_NotStarted)
            r.result = *static_cast<uint8_t*>(second);
        self->reports.push_back(r);
        return 1;
    }
    std::vector<int> Statuses() const {
        std::vector<int> s;
        for (const Report& r : reports) s.push_back(r.status);
        return s;
    }
};

// Copies each packet the channel's handler gets, payload included, so the tests can examine it
// after the handler has returned.
struct Handled {
    std::vector<Packet> packets;
    static void Handler(wNetworkChannel* channel, DoradozPacket* p) {
        auto* self = static_cast<Handled*>(channel->m_Owner);
        Packet q;
        q.kind = p->m_Kind;
        q.id = p->m_PacketID;
        q.segment = p->m_SegmentValue;
        q.src = p->m_SrcDevice;
        q.method.assign(p->m_Method, p->m_MethodLength);
        q.payload.assign(p->m_Payload, p->m_Payload + p->m_PayloadLength);
        self->packets.push_back(q);
    }
};

// The i / 251 term keeps the segments different. i * 7 alone repeats every 256 bytes, and 9216 is
// 36 * 256, so every segment would begin alike. With the term, byte 0 is 0, byte 9216 is 36 and
// byte 18432 is 73, and a segment put in the wrong place shows.
Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

// A segment's payload is a 4-byte offset, a 2-byte length and then the data, so 20 bytes of data
// make 26. The length field limits the data to 65535 bytes.
Bytes SegmentPayload(uint32_t offset, const Bytes& data) {
    Bytes b;
    PutU32(b, offset);
    PutU16(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Starts each test with a registered channel 97 in network "abc", with Handled as its handler. The
// helpers play both ends: Send and Next drive the local sender, FromPeer and Receive play the
// other device.
class RelaySegmentation : public ::testing::Test {
protected:
    void SetUp() override {
        UseSampleHandshakeSettings();
        channel = s.ListenOnNetworkAbc(kUUID, 97, &network);
        ASSERT_NE(nullptr, channel);
        channel->m_Owner = &handled;
        channel->m_Handler = Handled::Handler;
        // Completes the registration, which gives the controller its device id. FromPeer addresses
        // its packets to that id.
        s.AnswerRegistration(kOwn, 97);
        ASSERT_EQ(wNetworkChannel_State_Registered, channel->m_State);
        // Throws away the registration traffic, so that the first packet a test sees is one it
        // caused.
        s.Sent();
    }
    void TearDown() override { Args_Dispose(); }

    // A data packet from the peer on channel 97.
    static Packet FromPeer(uint8_t kind, uint16_t id, const std::string& method, const Bytes& payload,
                           uint16_t segment = 0) {
        // The id ties a packet to its transfer: answers to something sent with Send must carry the
        // id Send returned.
        Packet p = ServerPacket(5, method, payload, kind, "abc", kOwn, 97);
        p.id = id;
        p.src = kPeer;
        p.segment = segment;
        p.header = 7;
        return p;
    }
    // Passes until the injected bytes have been taken, and gives up after 100 passes so that a
    // stuck stack fails the test and does not hang it. Finished transfers may need a further Pass
    // before their entry is gone.
    void Receive(const Packet& p) {
        s.Inject(p);
        for (int i = 0; i < 100 && !s.c.pair.a.inbound.empty(); ++i) s.Pass();
    }
    // Returns the packet id, which the test needs to answer as the peer. The time-out is in
    // seconds, and without a log no callback is registered.
    uint16_t Send(uint8_t kind, const Bytes& payload, SenderLog* log, uint32_t timeout = 10) {
        DoradozPacket p;
        EXPECT_EQ(0, wNetworkChannel_CreatePacket(channel, &p, kind, 7, kPeer, "PUT", 3,
                                                  static_cast<uint32_t>(payload.size())));
        const uint16_t id = p.m_PacketID;
        DoradozLayer_AddBuffer(&p, payload.data(), 0, static_cast<uint32_t>(payload.size()));
        EXPECT_EQ(0, wNetworkChannel_SendPacket(channel, &p, log ? SenderLog::Callback : nullptr, timeout, log));
        return id;
    }
    // Lets time pass while the server keeps the link alive with a ping.
    void Wait(uint64_t ms) {
        // 0x89 is a final WebSocket frame with the ping opcode. It is only queued here; the next
        // Pass reads it.
        clock.Advance(ms);
        s.c.pair.a.Inject(MakeFrame(0x89, {}));
    }
    // Passes until the sender has put something on the wire (or gives up), and what it sent.
    std::vector<Packet> Next() {
        // The clock stands still during these passes. An empty result therefore means that nothing
        // was due at the present time, not that too little time was given.
        for (int i = 0; i < 5; ++i) {
            s.Pass();
            std::vector<Packet> sent = s.Sent();
            if (!sent.empty()) return sent;
        }
        return {};
    }

    // Declared before the Stack, so it exists while the Stack is built and is destroyed after it.
    TestClock clock;
    Stack s;
    wNetworkSubLayer* network = nullptr;
    wNetworkChannel* channel = nullptr;
    Handled handled;
};

}  // namespace

TEST_F(RelaySegmentation, ALargePayloadGoesAsARequestThenAcknowledgedSegmentsOfAtMost9216Bytes) {
    // 20000 bytes make three segments: 9216, 9216 and 1568.
    const Bytes data = Pattern(20000);
    SenderLog log;
    const uint16_t id = Send(1, data, &log);

    std::vector<Packet> sent = Next();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(12, sent[0].kind);
    EXPECT_EQ(5, sent[0].type);
    EXPECT_EQ("SEG", sent[0].method);
    EXPECT_EQ(id, sent[0].id);
    EXPECT_EQ(7, sent[0].header) << "the large packet's header byte";
    EXPECT_EQ(kPeer, sent[0].dst);
    EXPECT_EQ(0, sent[0].segment);
    EXPECT_EQ((Bytes{2, 0, 0, 0x4E, 0x20, 1}), sent[0].payload) << "version 2, total 20000, kind 1";

    // The answer is version 1 and result 0, which lets the transfer start. No data has gone out
    // before it.
    Receive(FromPeer(13, id, "SEG", {1, 0}));
    struct Expected {
        uint8_t kind;
        uint16_t segment;
        uint32_t offset;
        uint32_t length;
    };
    // The segment value counts down to 1, so it tells how many are still to come, this one
    // included. Kind 14 marks a segment with more behind it; the last one carries the large
    // packet's own kind, here 1.
    const Expected expected[] = {{14, 3, 0, 9216}, {14, 2, 9216, 9216}, {1, 1, 18432, 1568}};
    Bytes reassembled;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.offset);
        sent = Next();
        ASSERT_EQ(1u, sent.size());
        const Packet& seg = sent[0];
        EXPECT_EQ(e.kind, seg.kind);
        EXPECT_EQ(e.segment, seg.segment);
        EXPECT_EQ(id, seg.id);
        EXPECT_EQ("PUT", seg.method);
        // Six bytes of offset and length stand before the data.
        ASSERT_EQ(6 + e.length, seg.payload.size());
        EXPECT_EQ(e.offset, GetU32(&seg.payload[0]));
        EXPECT_EQ(e.length, GetU16(&seg.payload[4]));
        reassembled.insert(reassembled.end(), seg.payload.begin() + 6, seg.payload.end());
        EXPECT_TRUE(Next().empty()) << "the next segment waits for the acknowledgement";
        // An acknowledgement is version 1, result 0 and the length taken, 9216 being 24 00. It
        // names no offset, so it does not say which segment it is for.
        Bytes ack{1, 0};
        PutU16(ack, static_cast<uint16_t>(e.length));
        Receive(FromPeer(15, id, "SEG", ack));
    }
    EXPECT_EQ(data, reassembled);
    s.Pass();
    ASSERT_EQ((std::vector<int>{7, 7, 7, 1}), log.Statuses());
    // Progress is the acknowledged share of the total: 9216 / 20000 is 46.08 %, 18432 / 20000 is
    // 92.16 %.
    EXPECT_NEAR(46.08f, log.reports[0].progress, 0.01f);
    EXPECT_NEAR(92.16f, log.reports[1].progress, 0.01f);
    EXPECT_FLOAT_EQ(100.0f, log.reports[2].progress);
    EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count) << "a one-way transfer is over once sent";
    EXPECT_TRUE(Next().empty());
}

TEST_F(RelaySegmentation, ASegmentAcknowledgedTwiceMovesTheCursorOnce) {
    const Bytes data = Pattern(20000);
    const uint16_t id = Send(1, data, nullptr);
    ASSERT_EQ(1u, Next().size());
    Receive(FromPeer(13, id, "SEG", {1, 0}));
    std::vector<Packet> sent = Next();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0u, GetU32(&sent[0].payload[0]));
    // The first segment goes twice (its acknowledgement comes late); both copies are acknowledged.
    Wait(10000);
    sent = Next();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0u, GetU32(&sent[0].payload[0]));
    Bytes ack{1, 0};
    PutU16(ack, 9216);
    // The two acknowledgements are identical, and the second would fit the next segment just as
    // well, since that is 9216 bytes long too. The sender has to remember that it sent two copies
    // and let one answer pass; otherwise it would skip the segment at 9216.
    Receive(FromPeer(15, id, "SEG", ack));
    Receive(FromPeer(15, id, "SEG", ack));
    s.Pass();
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(9216u, GetU32(&sent[0].payload[0])) << "the second segment follows the first";
    EXPECT_EQ(Bytes(data.begin() + 9216, data.begin() + 18432), Bytes(sent[0].payload.begin() + 6, sent[0].payload.end()));
    // Its own acknowledgement moves on to the last one.
    Receive(FromPeer(15, id, "SEG", ack));
    sent = Next();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(18432u, GetU32(&sent[0].payload[0]));
    // The last segment is shorter, 20000 - 18432 = 1568 bytes, and its acknowledgement has to name
    // that length.
    Bytes last{1, 0};
    PutU16(last, 1568);
    Receive(FromPeer(15, id, "SEG", last));
    s.Pass();
    ASSERT_EQ(0u, channel->m_Segmentation->m_Entries.count);

    // A copy whose answer never comes: the answer let pass for it was the next segment's, and
    // that segment's time-out takes it rather than sending the segment again.
    const uint16_t other = Send(1, data, nullptr);
    ASSERT_EQ(1u, Next().size());
    Receive(FromPeer(13, other, "SEG", {1, 0}));
    ASSERT_EQ(1u, Next().size());
    Wait(10000);
    ASSERT_EQ(1u, Next().size());
    // One answer for two copies: the cursor moves to 9216, and the sender still expects an answer
    // for the second copy.
    Receive(FromPeer(15, other, "SEG", ack));
    ASSERT_EQ(1u, Next().size());
    // This one is meant for the segment at 9216, but it is taken for the missing answer to the
    // copy, so nothing moves yet.
    Receive(FromPeer(15, other, "SEG", ack));
    EXPECT_TRUE(Next().empty());
    Wait(10000);
    sent = Next();
    ASSERT_EQ(1u, sent.size());
    // The time-out counted the answer let pass as this segment's own, so the sender goes on at
    // 18432 and does not repeat 9216.
    EXPECT_EQ(18432u, GetU32(&sent[0].payload[0]));
}

TEST_F(RelaySegmentation, AnUnacknowledgedSegmentIsSentThreeTimesAndTheTransferEnds30SecondsAfterItFirstWent) {
    SenderLog log;
    // 10000 bytes need two segments, 9216 and 784, but the second is not reached in this test.
    const uint16_t id = Send(1, Pattern(10000), &log);
    ASSERT_EQ(1u, Next().size());
    Receive(FromPeer(13, id, "SEG", {1, 0}));
    std::vector<Packet> sent = Next();
    ASSERT_EQ(1u, sent.size());
    const Bytes first = sent[0].payload;

    CaptureStdout out;
    // The two repeats go out 10 s and 20 s after the first sending. The third wait of 10 s, after
    // the loop, ends the transfer.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Wait(9000);
        EXPECT_TRUE(Next().empty()) << "not before 10 s";
        Wait(1000);
        sent = Next();
        ASSERT_EQ(1u, sent.size()) << attempt;
        EXPECT_EQ(first, sent[0].payload) << "the same segment again";
    }
    Wait(10000);
    s.Pass();
    s.Pass();
    const std::string printed = out.Stop();
    EXPECT_EQ(
        "Failed to send segment, trying again...\r\nFailed to send segment, trying again...\r\n"
        "Failed to send segment, does not try again!\r\n",
        printed);
    // There is no progress report, although the segment went out three times: progress is told
    // when a segment is acknowledged, not when it is sent.
    ASSERT_EQ(1u, log.reports.size());
    EXPECT_EQ(5, log.reports[0].status);
    EXPECT_EQ(2, log.reports[0].result);
    EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);
    EXPECT_TRUE(Next().empty());
}

TEST_F(RelaySegmentation, ATransferThatCannotStartReportsWhy) {
    struct Case {
        Bytes answer;  // empty: no answer at all
        int result;
        std::string line;
    };
    // Three ways to fail before any data goes: silence gives result 2, a refusal hands on the
    // peer's own code, here 13, and an answer in a version other than 1 gives result 1. Silence
    // prints nothing.
    const Case cases[] = {
        {{}, 2, ""},
        {{1, 13}, 13, "Failed to send segmented packet, receiver responded with: 13\r\n"},
        {{2, 0}, 1, "Received unknown segment response verison!\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.result);
        SenderLog log;
        const uint16_t id = Send(1, Pattern(9300), &log);
        ASSERT_EQ(1u, Next().size());
        CaptureStdout out;
        if (k.answer.empty()) {
            clock.Advance(9000);
            s.Pass();
            EXPECT_TRUE(log.reports.empty()) << "not before 10 s";
            clock.Advance(1000);
        } else {
            Receive(FromPeer(13, id, "SEG", k.answer));
        }
        s.Pass();
        s.Pass();
        EXPECT_EQ(k.line, out.Stop());
        ASSERT_EQ(1u, log.reports.size());
        // Status 6 tells that the transfer did not start; one that breaks off later reports status
        // 5.
        EXPECT_EQ(6, log.reports[0].status);
        EXPECT_EQ(k.result, log.reports[0].result);
        EXPECT_TRUE(Next().empty()) << "no segment goes out";
        EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);
    }
}

TEST_F(RelaySegmentation, ASegmentedRequestWaitsForItsResponseOrItsTimeOut) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        SenderLog log;
        // Kind 2 expects a response, and the 4 s time-out is for that response. 9300 bytes make
        // segments of 9216 and 84.
        const uint16_t id = Send(2, Pattern(9300), &log, 4);
        ASSERT_EQ(1u, Next().size());
        Receive(FromPeer(13, id, "SEG", {1, 0}));
        for (uint32_t length : {9216u, 84u}) {
            std::vector<Packet> sent = Next();
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(length == 84 ? 2 : 14, sent[0].kind) << "the last segment carries the request's kind";
            Bytes ack{1, 0};
            PutU16(ack, static_cast<uint16_t>(length));
            Receive(FromPeer(15, id, "SEG", ack));
        }
        s.Pass();
        // Status 1 ends the sending, but a request keeps its entry until the response or the
        // time-out.
        ASSERT_EQ((std::vector<int>{7, 7, 1}), log.Statuses());
        if (answered) {
            // The answer to a segmented request is marked as the last segment of its transfer.
            Receive(FromPeer(3, id, "PUT", SegmentPayload(0, {0x55}), 1));
            EXPECT_EQ((std::vector<int>{7, 7, 1, 3}), log.Statuses());
            EXPECT_TRUE(handled.packets.empty()) << "the response is the sender's, not the handler's";
        } else {
            // 3 s is inside the 4 s time-out, and the further 2 s make 5 s, which is past it.
            clock.Advance(3000);
            s.Pass();
            EXPECT_EQ(3u, log.reports.size()) << "not before the time-out";
            clock.Advance(2000);
            s.Pass();
            s.Pass();
            ASSERT_EQ((std::vector<int>{7, 7, 1, 5}), log.Statuses());
            // Result 3 is a missing response; a segment that was not acknowledged ends with result
            // 2.
            EXPECT_EQ(3, log.reports[3].result);
        }
        s.Pass();
        EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);
    }
}

TEST_F(RelaySegmentation, APeersSegmentsAreAcknowledgedAndReassembledForTheHandler) {
    // 10216 bytes come as segments of 9216 and 1000. The request announces the total as 00 00 27
    // E8.
    const Bytes data = Pattern(10216);
    Bytes request{2};
    PutU32(request, static_cast<uint32_t>(data.size()));
    request.push_back(2);  // a request: the reassembled packet is acknowledged like any other
    Receive(FromPeer(12, 900, "SEG", request));
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(13, sent[0].kind);
    EXPECT_EQ(900, sent[0].id);
    EXPECT_EQ(kPeer, sent[0].dst);
    EXPECT_EQ(7, sent[0].header);
    EXPECT_EQ((Bytes{1, 0}), sent[0].payload);

    Receive(FromPeer(14, 900, "PUT", SegmentPayload(0, Bytes(data.begin(), data.begin() + 9216)), 2));
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(15, sent[0].kind);
    EXPECT_EQ((Bytes{1, 0, 0x24, 0x00}), sent[0].payload);
    EXPECT_TRUE(handled.packets.empty());

    // The last segment comes with kind 2, as announced, and segment value 1. The handler must then
    // see one kind 2 packet under the transfer's id, with the 6-byte segment headers removed.
    Receive(FromPeer(2, 900, "PUT", SegmentPayload(9216, Bytes(data.begin() + 9216, data.end())), 1));
    ASSERT_EQ(1u, handled.packets.size());
    EXPECT_EQ(2, handled.packets[0].kind);
    EXPECT_EQ("PUT", handled.packets[0].method);
    EXPECT_EQ(900, handled.packets[0].id);
    EXPECT_EQ(data, handled.packets[0].payload);
    // The order matters: first the acknowledgement of the last segment, 03 E8 being 1000 bytes,
    // then that of the whole request.
    sent = s.Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(15, sent[0].kind);
    EXPECT_EQ((Bytes{1, 0, 0x03, 0xE8}), sent[0].payload);
    EXPECT_EQ(3, sent[1].kind) << "the reassembled request is acknowledged";
    EXPECT_TRUE(sent[1].payload.empty());
    s.Pass();
    EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);

    // A kind-14 packet with segment value 1 is no segment: it goes to the handler as it came.
    Receive(FromPeer(14, 901, "PUT", {9, 9}, 1));
    ASSERT_EQ(2u, handled.packets.size());
    EXPECT_EQ(14, handled.packets[1].kind);
    EXPECT_EQ((Bytes{9, 9}), handled.packets[1].payload);
}

TEST_F(RelaySegmentation, APayloadIsDeliveredOnlyWhenEveryByteArrived) {
    const Bytes data = Pattern(20000);
    Bytes request{2};
    PutU32(request, static_cast<uint32_t>(data.size()));
    request.push_back(1);
    Receive(FromPeer(12, 940, "SEG", request));
    s.Sent();
    // Cuts the bytes from a up to but not including z and puts a in front as the offset.
    auto part = [&](uint32_t a, uint32_t z) { return SegmentPayload(a, Bytes(data.begin() + a, data.begin() + z)); };
    Receive(FromPeer(14, 940, "PUT", part(0, 9216), 3));
    ASSERT_EQ(1u, s.Sent().size());
    // The middle segment is lost: what comes after it is not taken, not acknowledged, not delivered.
    CaptureStdout out;
    // The receiver takes a new segment only where its data so far ends. It has 9216 bytes, so
    // offset 18432 leaves a gap, even though segment value 1 marks the end of the transfer.
    Receive(FromPeer(1, 940, "PUT", part(18432, 20000), 1));
    EXPECT_EQ("Segment at 18432 dropped: 9216 bytes received so far\r\n", out.Stop());
    EXPECT_TRUE(handled.packets.empty());
    EXPECT_TRUE(s.Sent().empty());
    // The first segment again (its acknowledgement was lost) is acknowledged again, then the rest follows.
    Receive(FromPeer(14, 940, "PUT", part(0, 9216), 3));
    // The repeat is acknowledged but not counted again: the segment at 9216 is accepted next, so
    // the receiver's count is still 9216.
    EXPECT_EQ(1u, s.Sent().size());
    Receive(FromPeer(14, 940, "PUT", part(9216, 18432), 2));
    EXPECT_EQ(1u, s.Sent().size());
    EXPECT_TRUE(handled.packets.empty());
    Receive(FromPeer(1, 940, "PUT", part(18432, 20000), 1));
    ASSERT_EQ(1u, handled.packets.size());
    EXPECT_EQ(data, handled.packets[0].payload);
}

TEST_F(RelaySegmentation, BadRequestsAreRefusedWithTheirCodes) {
    struct Case {
        Bytes request;
        uint8_t code;
        std::string line;
    };
    // An empty total gives 12, an unknown version 11, and a total of 0x40000000 bytes 13. The code
    // is the second byte of the answer, where an accepted request has 0.
    const Case cases[] = {
        {{2, 0, 0, 0, 0, 1}, 12, ""},
        {{3, 0, 0, 0x10, 0, 1}, 11, "Received unknown segment request verison!\r\n"},
        {{2, 0x40, 0, 0, 0, 1}, 13, ""},  // 1 GiB: more than a transfer may announce
    };
    uint16_t id = 910;
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.code));
        CaptureStdout out;
        Receive(FromPeer(12, ++id, "SEG", k.request));
        EXPECT_EQ(k.line, out.Stop());
        std::vector<Packet> sent = s.Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(13, sent[0].kind);
        EXPECT_EQ((Bytes{1, k.code}), sent[0].payload);
        // A refused request leaves no entry behind, so nothing has to time out.
        EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);
    }
}

TEST_F(RelaySegmentation, ASegmentPastTheAnnouncedTotalIsRefusedAndEndsTheTransfer) {
    Receive(FromPeer(12, 920, "SEG", {2, 0, 0, 0, 100, 1}));
    s.Sent();
    CaptureStdout out;
    // 90 + 20 is 110, past the announced 100. The offset also leaves a gap, as nothing has arrived
    // yet, but the overrun is the one reported, and it ends the transfer where a gap just drops
    // the segment.
    Receive(FromPeer(14, 920, "PUT", SegmentPayload(90, Bytes(20, 0xEE)), 2));
    EXPECT_EQ("Segment buffer overrun detected and avoided!\r\n", out.Stop());
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(15, sent[0].kind);
    // Version 1 and result 2; a refusal carries no length.
    EXPECT_EQ((Bytes{1, 2}), sent[0].payload);
    s.Pass();
    EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);

    // What follows of that transfer is no longer reassembled.
    handled.packets.clear();
    Receive(FromPeer(1, 920, "PUT", SegmentPayload(0, Bytes(100, 0x11)), 1));
    ASSERT_EQ(1u, handled.packets.size());
    // With the transfer gone, the packet is delivered as it came, its 6-byte segment header in
    // front of the 100 bytes of data.
    EXPECT_EQ(106u, handled.packets[0].payload.size());
    EXPECT_TRUE(s.Sent().empty());
}

TEST_F(RelaySegmentation, AReceiverThatHearsNothingFor10SecondsDropsItsTransfer) {
    // Announces 0x3000 = 12288 bytes and sends none of them.
    Receive(FromPeer(12, 930, "SEG", {2, 0, 0, 0x30, 0, 1}));
    s.Sent();
    clock.Advance(9000);
    s.Pass();
    EXPECT_EQ(1u, channel->m_Segmentation->m_Entries.count);
    // Brings the silence to 10 s exactly, which is enough.
    clock.Advance(1000);
    s.Pass();
    s.Pass();
    EXPECT_EQ(0u, channel->m_Segmentation->m_Entries.count);
}

TEST_F(RelaySegmentation, AnswersAndAcknowledgementsOfUnknownTransfersArePrintedAndDropped) {
    CaptureStdout out;
    // The first line printed here also starts the second against which the flood below is
    // measured.
    Receive(FromPeer(13, 5555, "SEG", {1, 0}));
    Receive(FromPeer(15, 5556, "SEG", {1, 0, 0, 1}));
    EXPECT_EQ("Received unknown segment response ID!\r\nReceived unknown segment safe response ID (5556)!\r\n",
              out.Stop());
    EXPECT_TRUE(handled.packets.empty());
    EXPECT_TRUE(s.Sent().empty());

    // A peer that repeats them without end gets a line a second, with the count left out.
    CaptureStdout flood;
    // Calls 0 to 999 fall within a second of the line printed above and are held back. Call 1000
    // prints "1000 more" and the line, calls 1001 to 1999 are held back, and call 2000 prints "999
    // more" and the line. The last 999 are still uncounted when the loop ends. The ids differ, but
    // this line does not contain the id, so the repeats count as the same line.
    for (int i = 0; i < 3000; ++i) {
        Receive(FromPeer(13, static_cast<uint16_t>(6000 + i), "SEG", {1, 0}));
        clock.Advance(1);
    }
    EXPECT_EQ("... (1000 more)\r\nReceived unknown segment response ID!\r\n... (999 more)\r\n"
              "Received unknown segment response ID!\r\n",
              flood.Stop())
        << "3000 in 3 s, the first second's line printed just before";
}
