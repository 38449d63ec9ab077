// Segmented transfers between two devices: the messages on the wire, what the receiver accepts,
// refuses and delivers, the limits on what a peer may announce, and how the sender reacts to its
// receiver's answers.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSegmentReceiver.h"
#include "network/rozo/wComSegmentSender.h"
#include "network/rozo/wComSession.h"
#include "tests/network/rozo/DeviceTestUtil.h"

using namespace vz::test;

namespace {

constexpr char kA[] = "11111111-2222-4333-8444-555555555555";
constexpr char kB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// What the layer above device B got.
struct Delivered {
    std::vector<ComMessage> headers;
    std::vector<Bytes> bodies;
    // Header and bytes are pushed together, so the same index in both lists belongs to one
    // message. The bytes are copied out because the tests look at them after the message has
    // ended.
    static int Raw(void* u, ComMessage* m, uint64_t) {
        auto* d = static_cast<Delivered*>(u);
        d->headers.push_back(*m);
        d->bodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        return 1;
    }
};

struct Pair : ::testing::Test {
    TempWorkDir dir;
    TestClock clock;
    EventLog log;  // of the message A sends; outlives the transports, which report to it to the end
    // Members are destroyed in reverse order, so standing below the log makes the nodes go first,
    // while their transports can still report to it.
    Node na, nb;
    ComValue a = UUIDValue(kA);
    ComValue b = UUIDValue(kB);
    wComDevice* da = nullptr;
    wComDevice* db = nullptr;
    Delivered got;

    void SetUp() override {
        CaptureStdout quiet;
        // The limit covers the body with its leading version byte, which leaves 399 bytes of
        // payload for each full piece.
        na.maxSize = nb.maxSize = 400;
        da = na.Device(a);
        db = nb.Device(b);
        db->m_FuncOut.user = &got;
        db->m_FuncOut.received = Delivered::Raw;
    }
    // Both sides work and their messages cross, `ms` of time in 10 ms passes; what A put on the
    // wire is collected.
    void Run(uint64_t ms, std::vector<Sent>* fromA = nullptr, std::vector<Sent>* fromB = nullptr) {
        CaptureStdout quiet;
        // The order lets a message from A reach B within the same 10 ms step, and B's answer reach
        // A before the clock moves. A acts on it in its next round of work, one step later.
        for (uint64_t t = 0; t < ms; t += 10) {
            na.Work(clock.Monotonic());
            Pump(na, nb, clock.Monotonic(), fromA);
            nb.Work(clock.Monotonic());
            Pump(nb, na, clock.Monotonic(), fromB);
            clock.Advance(10);
        }
    }
    // The returned message stays with the device and is freed when it ends, so callers must read
    // what they need, such as its ID, before running the clock. The callback is set before sending
    // so that the log sees the first event too.
    ComMessage* Send(uint32_t type, const Bytes& body, EventLog* log, uint64_t timeout = 2000) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(da, type, -1, &m));
        m->destination = b;
        m->sessionID = V("STRING(s)");
        m->sessionInstance = V("UI8(0)");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, "put"));
        EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())));
        if (log) {
            EXPECT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, log));
        }
        CaptureStdout quiet;
        EXPECT_EQ(0, wComDevice_SendMessage(da, m, timeout, 0));
        return m;
    }
    uint64_t allocations = 0;  // made by B while it took the last segment message
    // A segment message to B as a peer would send it; answers what B handed back.
    std::vector<Sent> ToB(uint16_t segment, uint32_t address, uint32_t size, const Bytes& body) {
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, 11, -1));
        m.source = a;
        m.destination = b;
        m.sessionID = V("STRING(s)");
        m.sessionInstance = V("UI8(0)");
        // Deliberately unlike the default ID 9 in the request body: a delivered message must carry
        // the ID announced there, not the one of the segment message that brought it.
        m.messageID = V("UI16(77)");
        EXPECT_EQ(0, ComMessage_SetMethodString(&m, "put"));
        m.segmentID = V(("UI16(" + std::to_string(segment) + ")").c_str());
        m.address = address;
        m.segmentSize = size;
        // The message is handed straight to the transport without crossing a wire, so its state
        // has to be set by hand.
        m.transportState = wComTransport_State_Received;
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        CaptureStdout quiet;
        // Counted from after the message is built until before it is disposed of, so the test's
        // own allocations stay out of the number.
        const uint64_t before = WAllocator_GetStats().allocations;
        (void)wComTransport_MessageReceived(&nb.t, &m, clock.Monotonic());
        allocations = WAllocator_GetStats().allocations - before;
        ComMessage_Dispose(&m);
        return nb.Drain(clock.Monotonic());
    }
    // The body of B's one answer to a segment message (empty when there was none).
    Bytes AnswerOfB(uint16_t segment, uint32_t address, uint32_t size, const Bytes& body) {
        const std::vector<Sent> out = ToB(segment, address, size, body);
        for (const Sent& s : out)
            if (s.header.type == 12) return s.body;
        // An answer with an empty body would look the same as no answer; callers that expect
        // silence rely on B's answers having at least a status byte.
        return {};
    }
};

// Nine bytes: version, type of the message carried, type of its ID, the ID in two bytes and the
// idle time in milliseconds in four, high byte first. ID 9 with 6000 ms ends in 00 09 00 00 17 70.
Bytes RequestBody(uint8_t type, uint16_t messageID = 9, uint32_t idle = 6000) {
    return {0x01, type, ComValue_Type_UI16, static_cast<uint8_t>(messageID >> 8), static_cast<uint8_t>(messageID),
            static_cast<uint8_t>(idle >> 24), static_cast<uint8_t>(idle >> 16), static_cast<uint8_t>(idle >> 8),
            static_cast<uint8_t>(idle)};
}

// The version byte comes before the payload, so the result is n + 1 bytes long. The caller sends
// it with address from + 1, since address 0 is kept for the request; from + n must not pass the
// end of the source.
Bytes Piece(const Bytes& all, size_t from, size_t n) {
    Bytes out{0x01};
    out.insert(out.end(), all.begin() + static_cast<std::ptrdiff_t>(from),
               all.begin() + static_cast<std::ptrdiff_t>(from + n));
    return out;
}

// Status 0 and then the byte count, high byte first: 399 becomes 00 00 00 01 8F. The count is that
// of the one piece answered, not the running total.
Bytes Written(uint32_t n) {
    return {0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// The first byte is the status of the request, the second the decision. A denial has 1 in second
// place and a reason in a third byte.
const Bytes kAccepted{0x00, 0x00};

// ---- the whole road ----

TEST_F(Pair, AThousandBytesUnderFourHundredGoAsRequestThreePiecesAndConfirmationAndArriveOnce) {
    // B answers the request with a small answer of its own.
    db->m_FuncOut.received = [](void* u, ComMessage* m, uint64_t now) {
        (void)Delivered::Raw(u, m, now);
        return 1;
    };
    const Bytes body = Pattern(1000, 5);
    const ComValue id = Send(6, body, &log)->messageID;  // the message is freed once it ends
    std::vector<Sent> wire;
    Run(500, &wire);

    struct Expect {
        uint32_t address, size;
        Bytes body;
    };
    // Address and size together tell the kinds apart. Address 0 with a size is the request, an
    // address with size 0 is a piece, and address 1 with the total is the confirmation. 1000 bytes
    // split into 399, 399 and 202, so the pieces start at offsets 0, 399 and 798 and carry
    // addresses 1, 400 and 799. The announced idle time is twice the sum of the 2000 ms timeout
    // and 1000 ms, so 6000 ms.
    const std::vector<Expect> expected{
        {0, 1000, RequestBody(6, id.value.ui16, 2 * (2000 + 1000))},
        {1, 0, Piece(body, 0, 399)},
        {400, 0, Piece(body, 399, 399)},
        {799, 0, Piece(body, 798, 202)},
        {1, 1000, {0x01}},
    };
    // The exact count also rules out repeats: a segment sent twice would make a sixth entry.
    ASSERT_EQ(expected.size(), wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
        const ComMessage& h = wire[i].header;
        EXPECT_EQ(11u, h.type) << i;
        EXPECT_EQ(expected[i].address, h.address) << i;
        EXPECT_EQ(expected[i].size, h.segmentSize) << i;
        EXPECT_EQ(HexBytes(expected[i].body), HexBytes(wire[i].body)) << i;
        EXPECT_TRUE(SameValue(V("UI16(1)"), h.segmentID)) << i;
        EXPECT_TRUE(SameValue(b, h.destination)) << i;
        EXPECT_TRUE(SameValue(a, h.source)) << i;
        EXPECT_TRUE(SameValue(V("STRING(s)"), h.sessionID)) << i;
        EXPECT_STREQ("put", h.method.value.text) << i;
    }
    ASSERT_EQ(1u, got.bodies.size());
    EXPECT_EQ(body, got.bodies[0]);
    // The receiver rebuilds the original header: type 6 and the original message ID, where the
    // segment messages on the wire were of type 11.
    EXPECT_EQ(6u, got.headers[0].type);
    EXPECT_TRUE(SameValue(id, got.headers[0].messageID));
    EXPECT_TRUE(SameValue(a, got.headers[0].source));
    // Started, request sent, four segments sent, done; then B's acknowledgement of the type 6.
    EXPECT_EQ((std::vector<int>{3, 4, 5, 5, 5, 5, 8, 8, 12}), log.Events());
    EXPECT_EQ(0u, db->m_SegmentBytes);
    // The announced bytes are given back on delivery, but the receiver may stay to answer repeated
    // confirmations. 7000 ms outlasts its 6000 ms idle time, after which nothing may be left on
    // either side.
    Run(7000);
    EXPECT_EQ(0u, db->m_SegmentReceivers.count);
    EXPECT_EQ(0u, da->m_SegmentSenders.count);
    EXPECT_EQ(0u, na.t.m_Queue.count);
}

TEST_F(Pair, ASegmentedAnswerReachesTheWaitingRequestWhole) {
    // A session on A answers "list" with more than a frame holds.
    wComSession* s = nullptr;
    const ComValue sid = V("STRING(Services)"), inst = V("UI8(0)");
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(da, nullptr, &sid, &inst, nullptr, &s));
    }
    s->m_KeepAliveTime = UINT64_MAX;
    s->m_Callbacks.json = [](void*, ComMessage*, json_t*, json_t** data, uint64_t) {
        json_t* list = json_array();
        // Each entry takes at least 22 characters as JSON, so 200 of them make over 4400 bytes,
        // more than ten times the frame limit.
        for (int i = 0; i < 200; ++i) json_array_append_new(list, json_pack("{s:i,s:s}", "id", i, "name", "pump"));
        *data = list;
        return 0;
    };
    ComMessage* request = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(db, 8, -1, &request));
    request->destination = a;
    request->sessionID = sid;
    request->sessionInstance = inst;
    request->contentType = 2;
    ASSERT_EQ(0, ComMessage_SetMethodString(request, "list"));
    // Three bytes for two characters: the terminating zero travels with the text, as it does in
    // the answer checked below.
    ASSERT_EQ(0, Buffer_AddBuffer(&request->buffer, "{}", 3));
    ASSERT_EQ(0, ComMessage_SetCallback(request, EventLog::Callback, &log));
    log.answerToAnswer = 1;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_SendMessage(db, request, 3000, 0));
    }
    Run(1500);
    // Has to be an assertion that stops the test: the search below indexes the entries with its
    // result, which would lie past the end if no event 6 were there.
    ASSERT_EQ(1, log.Count(6)) << testing::PrintToString(log.Events());
    EXPECT_GE(log.Count(7), 2);  // progress while the answer was assembled
    const EventLog::Entry& answer = log.entries[static_cast<size_t>(
        std::find_if(log.entries.begin(), log.entries.end(), [](const EventLog::Entry& e) { return e.event == 6; }) -
        log.entries.begin())];
    EXPECT_EQ(9u, answer.replyType);
    const std::string text = BodyText(answer.replyBody);
    ASSERT_GT(text.size(), 400u);
    EXPECT_EQ('\0', text.back());
    // Parsing stops at the zero that ends the body. Only the root is released afterwards, because
    // the lookups in it lend their references.
    json_t* parsed = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, parsed);
    EXPECT_EQ(0, json_integer_value(json_object_get(parsed, "code")));
    EXPECT_EQ(200u, json_array_size(json_object_get(parsed, "data")));
    json_decref(parsed);
    CaptureStdout quiet;
    wComSession_Dispose(s);
}

// ---- what the receiver takes ----

struct AnnounceCase {
    // Becomes part of the test's name, where the framework takes only letters, digits and
    // underscores, and must be unique within the suite.
    const char* name;
    uint32_t total;
    Bytes answer;
};

class Announce : public Pair, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(Announce, ATotalBeyondTheLimitIsDeniedBeforeAnythingIsHeldForIt) {
    const AnnounceCase& c = GetParam();
    EXPECT_EQ(HexBytes(c.answer), HexBytes(AnswerOfB(1, 0, c.total, RequestBody(6))));
    const bool accepted = c.answer == kAccepted;
    // The whole total is charged when the request is accepted, before a single piece has come.
    // That is what lets the limit hold against peers that announce much and send little.
    EXPECT_EQ(accepted ? c.total : 0u, db->m_SegmentBytes);
    EXPECT_EQ(accepted ? 1u : 0u, db->m_SegmentReceivers.count);
    if (!accepted) {
        // The answer, its body and its queue place: no receiver, no room for the announced bytes.
        EXPECT_EQ(3u, allocations);
    }
}

// The two neighbours of the limit fix the comparison to the byte: the limit itself passes and one
// more is denied with reason 2. The largest 32 bit total catches arithmetic that wraps, since
// adding 1 to it gives 0.
INSTANTIATE_TEST_SUITE_P(
    Totals, Announce,
    ::testing::Values(AnnounceCase{"AllOfTheAddressSpace", 0xFFFFFFFFu, {0x00, 0x01, 0x02}},
                      AnnounceCase{"OneByteTooMany", wComSegment_MaxTransferSize + 1, {0x00, 0x01, 0x02}},
                      AnnounceCase{"TheLimit", wComSegment_MaxTransferSize, kAccepted},
                      AnnounceCase{"OneByte", 1, kAccepted}),
    [](const ::testing::TestParamInfo<AnnounceCase>& info) { return std::string(info.param.name); });

TEST_F(Pair, OpenTransfersAreLimitedInNumberAndBytesUntilTheyEnd) {
    for (uint16_t i = 1; i <= wComSegment_MaxReceivers; ++i)
        ASSERT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(i, 0, 1000, RequestBody(6)))) << i;
    // Reason 1, unlike reason 2 for a total that is too large, can pass: a sender that gets it
    // asks again later.
    const Bytes outOfMemory{0x00, 0x01, 0x01};
    EXPECT_EQ(HexBytes(outOfMemory), HexBytes(AnswerOfB(100, 0, 1000, RequestBody(6))));
    EXPECT_EQ(wComSegment_MaxReceivers, db->m_SegmentReceivers.count);

    // They time out, are discarded and make room again.
    Run(6000 + 200);
    EXPECT_EQ(0u, db->m_SegmentReceivers.count);
    EXPECT_EQ(0u, db->m_SegmentBytes);
    // Two transfers of the largest size use up the byte limit. The third is refused for a single
    // byte with only two receivers open, so here it is the sum and not the number that decides.
    EXPECT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(101, 0, wComSegment_MaxTransferSize, RequestBody(6))));
    EXPECT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(102, 0, wComSegment_MaxTransferSize, RequestBody(6))));
    EXPECT_EQ(HexBytes(outOfMemory), HexBytes(AnswerOfB(103, 0, 1, RequestBody(6))));
}

// A scripted exchange with one receiver: each step is what a peer sends and what B answers.
struct Step {
    const char* what;
    uint32_t address, size;
    Bytes body;
    Bytes answer;   // empty: no answer
    size_t delivered;  // messages B has delivered after the step
};

TEST_F(Pair, PiecesMustLieInsideTheTotalWithoutGapsAndOnlyAWholeMessageIsDeliveredOnce) {
    const Bytes all = Pattern(100, 9);
    // The steps share one receiver, so their order matters. After the first half 50 bytes are
    // held: address 61 is offset 60 and leaves a gap, while 70 bytes from offset 40 would end at
    // 110 of 100. Address 0xFFFFFFFF plus one byte wraps to 0 in 32 bits. Bytes 40 to 49 again are
    // accepted, since they overlap without a gap. Confirmation needs all 100 bytes and the same
    // total. Once delivered, a repeated confirmation is still answered with 0, but does not
    // deliver again.
    const std::vector<Step> steps{
        {"request", 0, 100, RequestBody(5), kAccepted, 0},
        {"first half", 1, 0, Piece(all, 0, 50), Written(50), 0},
        {"confirmation too early", 1, 100, {0x01}, {0x03}, 0},
        {"a gap", 61, 0, Piece(all, 60, 10), {0x03}, 0},
        {"reaching beyond the total", 41, 0, Bytes(71, 0x01), {0x03}, 0},
        {"offset at the end of the address space", 0xFFFFFFFF, 0, {0x01, 0x00}, {0x03}, 0},
        {"no bytes", 51, 0, {0x01}, {0x03}, 0},
        {"no version", 51, 0, {}, {0x01}, 0},
        {"another version", 51, 0, {0x02, 0x00}, {0x02}, 0},
        {"rest of the first half again", 41, 0, Piece(all, 40, 10), Written(10), 0},
        {"second half", 51, 0, Piece(all, 50, 50), Written(50), 0},
        {"confirmation of another total", 1, 99, {0x01}, {0x03}, 0},
        {"confirmation", 1, 100, {0x01}, {0x00}, 1},
        {"confirmation again", 1, 100, {0x01}, {0x00}, 1},
        {"a late piece", 1, 0, Piece(all, 0, 10), {}, 1},
        {"the request again", 0, 100, RequestBody(5), {0x01}, 1},
    };
    for (const Step& s : steps) {
        // The clock stands still between steps, so the idle time cannot end the receiver in the
        // middle of the script.
        EXPECT_EQ(HexBytes(s.answer), HexBytes(AnswerOfB(4, s.address, s.size, s.body))) << s.what;
        EXPECT_EQ(s.delivered, got.bodies.size()) << s.what;
    }
    ASSERT_EQ(1u, got.bodies.size());
    EXPECT_EQ(all, got.bodies[0]);
    EXPECT_EQ(5u, got.headers[0].type);
    EXPECT_TRUE(SameValue(V("UI16(9)"), got.headers[0].messageID));
}

TEST_F(Pair, ARepeatedRequestIsAcceptedAgainAndTheAssemblyStartsOver) {
    const Bytes all = Pattern(20, 1);
    EXPECT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(4, 0, 20, RequestBody(5))));
    EXPECT_EQ(HexBytes(Written(10)), HexBytes(AnswerOfB(4, 1, 0, Piece(all, 0, 10))));
    EXPECT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(4, 0, 20, RequestBody(5))));
    // Offset 10 followed directly on the 10 bytes held before the repeated request. It is refused
    // because the repeat set the count of held bytes back to 0.
    EXPECT_EQ(HexBytes(Bytes{0x03}), HexBytes(AnswerOfB(4, 11, 0, Piece(all, 10, 10))));  // a gap now
    // Another transfer under the same segment ID is not.
    EXPECT_EQ(HexBytes(Bytes{0x01}), HexBytes(AnswerOfB(4, 0, 21, RequestBody(5))));
}

struct BadRequestCase {
    const char* name;
    Bytes body;
    Bytes answer;
};

class BadRequest : public Pair, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequest, IsAnsweredWithItsStatusAndHoldsNothing) {
    EXPECT_EQ(HexBytes(GetParam().answer), HexBytes(AnswerOfB(3, 0, 50, GetParam().body)));
    EXPECT_EQ(0u, db->m_SegmentBytes);
    // The bytes must be free at once, but the receiver is only checked after B has had some rounds
    // of work.
    Run(100);
    EXPECT_EQ(0u, db->m_SegmentReceivers.count);
}

// The status numbers are those of a request and do not match the ones for pieces: an unknown
// version is 3 here but 2 for a piece. A body that ends after the type gets the same status as an
// empty one. Type 11 is refused like an unknown type, which keeps transfers from nesting, and type
// 9 is an answer that needs a waiting request on B.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadRequest,
    ::testing::Values(BadRequestCase{"Empty", {}, {0x02}}, BadRequestCase{"VersionTwo", {0x02, 0x05}, {0x03}},
                      BadRequestCase{"TypeAboveThirteen", {0x01, 14}, {0x04}},
                      BadRequestCase{"ASegmentInsideASegment", RequestBody(11), {0x04}},
                      BadRequestCase{"NoMessageID", {0x01, 0x05}, {0x02}},
                      BadRequestCase{"AnAnswerNobodyWaitsFor", RequestBody(9), {0x06}}),
    [](const ::testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

TEST_F(Pair, SegmentsOfNoKnownTransferAreRefusedAndNeverReachTheHandlers) {
    // Of the three only the piece is answered, with the status also used for a gap. The
    // confirmation and the request for a total of 0 are met with silence.
    EXPECT_EQ(HexBytes(Bytes{0x03}), HexBytes(AnswerOfB(8, 1, 0, {0x01, 0xAA})));
    EXPECT_TRUE(AnswerOfB(8, 1, 10, {0x01}).empty());
    EXPECT_TRUE(AnswerOfB(8, 0, 0, {0x01}).empty());
    EXPECT_TRUE(got.bodies.empty());
    EXPECT_EQ(0u, db->m_SegmentReceivers.count);
}

TEST_F(Pair, AReceiverThatHearsNothingForItsIdleTimeDiscardsThePartialMessage) {
    const Bytes all = Pattern(100, 2);
    EXPECT_EQ(HexBytes(kAccepted), HexBytes(AnswerOfB(5, 0, 100, RequestBody(5, 9, 3000))));
    // All 100 bytes are in place, but without a confirmation the message still counts as partial
    // and is dropped with the rest.
    EXPECT_EQ(HexBytes(Written(100)), HexBytes(AnswerOfB(5, 1, 0, Piece(all, 0, 100))));
    // No time has passed since the last piece, so 2900 ms stay below the announced 3000 and the
    // next 200 cross it.
    Run(2900);
    EXPECT_EQ(1u, db->m_SegmentReceivers.count);
    Run(200);
    EXPECT_EQ(0u, db->m_SegmentReceivers.count);
    EXPECT_EQ(0u, db->m_SegmentBytes);
    EXPECT_TRUE(AnswerOfB(5, 1, 100, {0x01}).empty());
    EXPECT_TRUE(got.bodies.empty());
}

// ---- how the sender reacts ----

// Device A sends; the test answers each of its segment messages itself.
struct Scripted : Pair {
    // A's next segment message, worked out of it.
    Sent Next() {
        CaptureStdout quiet;
        // Waits up to 300 steps of 10 ms, 3 seconds on the test clock. When a message comes, the
        // clock stays at the moment it was sent, so callers can measure delays. Further messages
        // drained in the same round are dropped.
        for (int i = 0; i < 300; ++i) {
            na.Work(clock.Monotonic());
            std::vector<Sent> out = na.Drain(clock.Monotonic());
            if (!out.empty()) return out[0];
            clock.Advance(10);
        }
        ADD_FAILURE() << "A sent nothing";
        return {};
    }
    void Answer(const Sent& to, const Bytes& body) {
        // Starting from the copied header keeps the segment and message IDs, by which A can match
        // the answer to what it sent. Only the direction and the type change.
        ComMessage h = to.header;
        h.type = 12;
        h.source = to.header.destination;
        h.destination = to.header.source;
        h.ackRequested = 0;
        CaptureStdout quiet;
        (void)na.Receive(h, body, clock.Monotonic());
    }
};

TEST_F(Scripted, AConfirmationRefusedStartsTheTransferAgainFromItsFirstByte) {
    // 500 bytes make two pieces, 399 and 101, the second at address 400.
    const Bytes body = Pattern(500, 4);
    (void)Send(8, body, &log);
    Sent m = Next();
    ASSERT_EQ(0u, m.header.address);
    Answer(m, kAccepted);
    m = Next();
    ASSERT_EQ(1u, m.header.address);
    Answer(m, Written(399));
    m = Next();
    ASSERT_EQ(400u, m.header.address);
    Answer(m, Written(101));
    m = Next();
    // Address 1 alone could also be the first piece; the size of 500 marks it as the confirmation.
    ASSERT_EQ(1u, m.header.address);
    ASSERT_EQ(500u, m.header.segmentSize);
    // The refusal does not end the transfer. A falls back to the request, and after it is accepted
    // the first 399 bytes go out again.
    Answer(m, {0x03});
    m = Next();
    EXPECT_EQ(0u, m.header.address);
    EXPECT_EQ(500u, m.header.segmentSize);
    Answer(m, kAccepted);
    m = Next();
    EXPECT_EQ(1u, m.header.address);
    EXPECT_EQ(HexBytes(Piece(body, 0, 399)), HexBytes(m.body));
}

struct DenialCase {
    const char* name;
    uint8_t reason;
    bool repeats;
};

class Denied : public Scripted, public ::testing::WithParamInterface<DenialCase> {};

TEST_P(Denied, APermanentDenialEndsTheTransferAndATransientOneIsAskedAgain) {
    ComMessage* held = Send(8, Pattern(500), &log);
    (void)held;
    const Sent m = Next();
    // Taken before the answer, with the clock standing still, so the difference below is the pause
    // A makes before it asks again: at least 1000 ms, so that a full receiver is not pressed at
    // once.
    const uint64_t deniedAt = clock.Monotonic();
    Answer(m, {0x00, 0x01, GetParam().reason});
    if (GetParam().repeats) {
        const Sent again = Next();
        EXPECT_EQ(0u, again.header.address);
        EXPECT_GE(clock.Monotonic() - deniedAt, 1000u);
        EXPECT_EQ(0, log.Count(11));
        return;
    }
    {
        CaptureStdout quiet;
        // 5 seconds of silence, longer than the 3 seconds in which a repeated request has to show
        // up in the other cases.
        for (int i = 0; i < 500; ++i) {
            na.Work(clock.Monotonic());
            EXPECT_TRUE(na.Drain(clock.Monotonic()).empty());
            clock.Advance(10);
        }
    }
    EXPECT_EQ(1, log.Count(11)) << testing::PrintToString(log.Events());
    // Event 12 also closes the log of a delivered transfer; seen exactly once here, it shows that
    // a denied one is brought to its end as well.
    EXPECT_EQ(1, log.Count(12));
    EXPECT_EQ(0u, da->m_SegmentSenders.count);
}

// Reasons 2 and 3 would hold for the same message next time too, so asking again is pointless.
// Lack of memory can pass, and a denial without a reason is treated the same way.
INSTANTIATE_TEST_SUITE_P(Reasons, Denied,
                         ::testing::Values(DenialCase{"TooLarge", 2, false}, DenialCase{"UnSupported", 3, false},
                                           DenialCase{"OutOfMemory", 1, true}, DenialCase{"NoReason", 0, true}),
                         [](const ::testing::TestParamInfo<DenialCase>& info) { return std::string(info.param.name); });

TEST_F(Scripted, AReceiverThatCountsMoreThanWasSentStopsTheTransfer) {
    (void)Send(8, Pattern(500), &log);
    Sent m = Next();
    Answer(m, kAccepted);
    m = Next();
    // The piece just sent held 399 bytes, so a count of 5000 cannot be true. Taking it over would
    // move the sender past the end of its 500 byte body.
    Answer(m, Written(5000));
    CaptureStdout quiet;
    for (int i = 0; i < 50; ++i) {
        na.Work(clock.Monotonic());
        clock.Advance(10);
    }
    // Capturing ends before the check, so that a failure message reaches the real output.
    // Elsewhere the end of a block does this.
    quiet.Stop();
    EXPECT_EQ(1, log.Count(11)) << testing::PrintToString(log.Events());
}

TEST_F(Scripted, AnUnansweredTransferTimesOutAndTheHeldMessageEnds) {
    (void)Send(8, Pattern(500), &log, 1000);
    {
        CaptureStdout quiet;
        // 6 seconds on the test clock against a timeout of 1000 ms. What A sends is drained and
        // thrown away, so from its side the receiver is silent.
        for (int i = 0; i < 600; ++i) {
            na.Work(clock.Monotonic());
            (void)na.Drain(clock.Monotonic());
            clock.Advance(10);
        }
    }
    EXPECT_EQ(1, log.Count(10)) << testing::PrintToString(log.Events());
    EXPECT_EQ(1, log.Count(12));
    // The sender must be gone as well as the message: one left behind would go on holding a
    // transfer that nobody waits for.
    EXPECT_EQ(0u, da->m_SegmentSenders.count);
}

}  // namespace
