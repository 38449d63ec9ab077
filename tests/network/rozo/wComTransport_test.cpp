/*
 * Drives a transport by hand, with no network layer under it, and checks when messages are handed
 * down, how replies find their request and which events reach the callbacks. A test creates and
 * submits messages, then runs passes in which the transport works first and the fixture then
 * collects what it hands down, with time and body. Replies are injected as if they had come up
 * from below. Time moves only when a test moves the clock, so times are compared exactly.
 * Finishing a message and freeing it are separate steps, which is why many tests run one more pass
 * before they expect event 12.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Memory.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// One transport with the test as the layer below (calling next and received) and as the raw
// owner above (answering received messages).
class TransportTest : public ::testing::Test {
protected:
    TestClock clock{0};
    wComTransport t{};
    std::vector<Sent> sent;
    // What the owner's callback returns for a received message: 1 means handled, and the
    // acknowledgement test shows that 0 and 2 do not count as handled.
    int rawAnswer = 1;
    std::vector<ComMessage> rawGot;

    void SetUp() override {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComTransport_Initialize(&t));
        // The callback below captures nothing, so that it converts to a plain function pointer; it
        // finds the fixture through this pointer.
        t.m_FuncOut.user = this;
        t.m_FuncOut.received = [](void* user, ComMessage* m, uint64_t) {
            auto* self = static_cast<TransportTest*>(user);
            self->rawGot.push_back(*m);
            return self->rawAnswer;
        };
    }
    // Disposing reports event 12 to the callbacks of messages still queued. Logs local to a test
    // body are gone by then, so a message with such a log has to be released before the body ends.
    void TearDown() override {
        CaptureStdout quiet;
        wComTransport_Dispose(&t);
    }

    uint64_t Now() const { return clock.Monotonic(); }
    // What the layer below takes in one of its passes: everything the transport hands down.
    void Drain() {
        // Asks until the result is no longer 1, so several messages due in the same pass are all
        // collected with the same time.
        for (;;) {
            uint8_t area[500];
            ComMessage out;
            ComMessage_Clear(&out);
            (void)Buffer_Set(&out.buffer, area, sizeof area);
            if (wComTransport_NextMessage(&t, &out, Now()) != 1) return;
            // The body is copied because the buffer of out lies on area, which ends with this turn
            // of the loop. Tests therefore read the body member and not the buffer of the stored
            // header.
            sent.push_back({out, Bytes(area, area + out.buffer.m_DataSize), Now()});
        }
    }
    // One pass of the owner's task: the transport's work, then the layer below.
    void Pass() {
        // The work comes first, so a message that reaches its time-out in this pass is ended
        // before the layer below can ask for it again.
        wComTransport_Work(&t, Now());
        Drain();
    }
    void RunUntil(uint64_t until, uint64_t step = 1) {
        // The end is included and the clock stops one step beyond it: after RunUntil(500) the time
        // is 501, and the next pass happens then.
        while (Now() <= until) {
            Pass();
            clock.Advance(step);
        }
    }
    ComMessage* Create(uint32_t type, EventLog* log = nullptr, const Bytes& body = {}) {
        ComMessage* m = nullptr;
        // A failed creation is recorded but does not stop the test; the caller gets null.
        EXPECT_EQ(0, wComTransport_CreateMessage(&t, type, 0, &m));
        if (!m) return nullptr;
        m->source = V("UI8(1)");
        m->destination = V("UI8(2)");
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        if (log) {
            EXPECT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, log));
        }
        return m;
    }
    // A reply as it would come up from the network layer.
    static ComMessage Reply(const ComMessage& to, uint32_t type, uint8_t ack = 0) {
        ComMessage r;
        ComMessage_Clear(&r);
        r.type = type;
        r.transportState = wComTransport_State_Received;
        r.ackRequested = ack;
        r.messageID = to.messageID;
        r.sequence = to.sequence;
        r.sessionID = to.sessionID;
        // A request to all has no destination to answer from, so device 7 stands in as the one
        // that replies.
        r.source = SameValue(to.destination, None()) ? V("UI8(7)") : to.destination;
        r.destination = to.source;
        return r;
    }
    // Taken by value, so changes the transport makes to the header stay out of the caller's
    // message and the same reply can be injected twice.
    int Receive(ComMessage r) { return wComTransport_MessageReceived(&t, &r, Now()); }
    std::vector<uint64_t> SentTimes(uint32_t type) const {
        std::vector<uint64_t> out;
        for (const Sent& s : sent)
            if (s.header.type == type) out.push_back(s.at);
        return out;
    }
};

TEST_F(TransportTest, RepetitionsSpreadOverTheTimeOutAndTheEndIsReportedAtTheTimeOut) {
    struct Case {
        uint32_t type;
        int retries;
        uint64_t timeout;
        std::vector<uint64_t> handedDown;
        int lastEvent;  // 10 time-out, 9 repetitions done, 0 none (finished when sent)
        uint64_t endsAt;
    };
    // Hand-downs are time-out divided by retries apart, rounded down: 1000 / 3 gives 333, hence 0,
    // 333 and 666. Types 2, 6 and 8 wait for a reply and so end with a time-out. Type 5 expects
    // none: with repetitions it ends with 9, without them it is finished once handed down.
    const Case cases[] = {
        {2, 4, 4000, {0, 1000, 2000, 3000}, 10, 4000},
        {8, 3, 1000, {0, 333, 666}, 10, 1000},  // the third retry time (999) must not end it early
        {8, 1, 1000, {0}, 10, 1000},            // retries below 2 count as none
        {2, 0, 50, {0}, 10, 100},               // time-outs below 100 ms are raised to 100
        {5, 3, 900, {0, 300, 600}, 9, 900},
        {6, 2, 2000, {0, 1000}, 10, 2000},
        {5, 0, 1000, {0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " retries " << c.retries << " time-out " << c.timeout);
        // Back to zero for each case, so that the expected times can be written as absolute
        // values. The queue is empty at this point, which the end of the previous case has
        // checked.
        clock.SetMonotonic(0);
        sent.clear();
        EventLog log;
        ComMessage* m = Create(c.type, &log, {0xC0, 0xDE});
        ASSERT_EQ(0, wComTransport_SendMessage(&t, m, c.timeout, c.retries));
        EXPECT_EQ(1, wComTransport_SendMessage(&t, m, c.timeout, c.retries));  // submitted once only
        // The limit is at least 100, because the transport raises the time-out of 50 to that. The
        // 10 ms on top cover the pass that frees the message.
        RunUntil(std::max<uint64_t>(c.timeout, 100) + 10);

        EXPECT_EQ(c.handedDown, SentTimes(c.type));
        std::set<uint16_t> ids;
        for (const Sent& s : sent) {
            ids.insert(s.header.messageID.value.ui16);
            EXPECT_EQ((Bytes{0xC0, 0xDE}), s.body);
        }
        EXPECT_EQ(1u, ids.size());  // every repetition carries the same message ID

        // The first hand-down is reported as 1 and each later one as 2, so three hand-downs give
        // 1, 2, 2 before the closing events.
        std::vector<int> expected{1};
        for (size_t i = 1; i < c.handedDown.size(); ++i) expected.push_back(2);
        if (c.lastEvent) expected.push_back(c.lastEvent);
        expected.push_back(12);
        EXPECT_EQ(expected, log.Events());
        if (c.lastEvent) {
            EXPECT_EQ(c.endsAt, log.TimeOf(c.lastEvent));
            EXPECT_EQ(c.endsAt + 1, log.TimeOf(12));  // freed one pass later
        } else {
            // Finished in the pass at 0 and freed by the work of the next one, at 1.
            EXPECT_EQ(1u, log.TimeOf(12));
        }
        EXPECT_EQ(0u, t.m_Queue.count);
    }
}

TEST_F(TransportTest, AnswersAreMatchedToTheirRequestAndTheCallbackSteersWhatFollows) {
    // Finished stops the request at once. KeepsRepeating leaves the schedule as it was.
    // WaitsQuietly stops the repetitions but leaves the request open until its time-out.
    enum Outcome { Finished, KeepsRepeating, WaitsQuietly };
    struct Case {
        const char* name;
        bool toAll;
        int answer;
        Outcome outcome;
    };
    // The same return value has another effect when the request went to all: 0 keeps it repeating,
    // since other devices may still answer, and 3 does not silence it. Returning 1 ends both
    // kinds.
    const Case cases[] = {
        {"addressed, answer 0", false, 0, Finished},
        {"addressed, answer 1", false, 1, Finished},
        {"addressed, answer 2", false, 2, KeepsRepeating},
        {"addressed, answer 3", false, 3, WaitsQuietly},
        {"to all, answer 0", true, 0, KeepsRepeating},
        {"to all, answer 1", true, 1, Finished},
        {"to all, answer 3", true, 3, KeepsRepeating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.SetMonotonic(0);
        sent.clear();
        EventLog log;
        log.answerToAnswer = c.answer;
        ComMessage* m = Create(8, &log);
        if (c.toAll) m->destination = None();
        ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 4000, 4));
        // Stops between the first hand-down at 0 and the second, due at 1000, so any later
        // repetition must have survived the answer.
        RunUntil(500);
        ComMessage answer = Reply(*m, 9);
        uint8_t body[2] = {0x0A, 0x0B};
        (void)Buffer_Set(&answer.buffer, body, 2);
        (void)Buffer_ForwardWrite(&answer.buffer, 2);
        EXPECT_EQ(1, Receive(answer));
        ASSERT_EQ(1, log.Count(6));
        EXPECT_EQ(9u, log.entries.back().replyType);
        EXPECT_EQ((Bytes{0x0A, 0x0B}), log.entries.back().replyBody);
        RunUntil(4100);
        switch (c.outcome) {
            case Finished:
                EXPECT_EQ((std::vector<uint64_t>{0}), SentTimes(8));
                EXPECT_EQ((std::vector<int>{1, 6, 12}), log.Events());
                // The answer came in with the clock at 501, and the very next pass frees the
                // request.
                EXPECT_EQ(501u, log.TimeOf(12));
                break;
            case KeepsRepeating:
                EXPECT_EQ((std::vector<uint64_t>{0, 1000, 2000, 3000}), SentTimes(8));
                // An answer does not extend the wait: the time-out still counts from the
                // submission at 0.
                EXPECT_EQ(4000u, log.TimeOf(10));
                break;
            case WaitsQuietly:
                EXPECT_EQ((std::vector<uint64_t>{0}), SentTimes(8));
                EXPECT_EQ((std::vector<int>{1, 6, 10, 12}), log.Events());
                EXPECT_EQ(4000u, log.TimeOf(10));
                break;
        }
        EXPECT_EQ(0u, t.m_Queue.count);
    }
}

TEST_F(TransportTest, RepliesThatDoNotFitTheRequestAreDropped) {
    struct Case {
        const char* name;
        void (*change)(ComMessage& reply);
        uint32_t requestType;
        uint32_t replyType;
    };
    // Each row starts from a reply that fits and spoils one thing, through the change function or
    // through the reply type, so a refusal can be traced to that one condition.
    const Case cases[] = {
        {"other message ID", [](ComMessage& r) { r.messageID.value.ui16 ^= 1; }, 8, 9},
        {"answer type of another request", [](ComMessage&) {}, 8, 3},
        {"acknowledgement of another type", [](ComMessage&) {}, 6, 10},
        {"to another source", [](ComMessage& r) { r.destination = V("UI8(9)"); }, 8, 9},
        {"from someone not asked", [](ComMessage& r) { r.source = V("UI8(9)"); }, 8, 9},
        {"request type as reply", [](ComMessage&) {}, 8, 8},
        {"segment answer without segment ID", [](ComMessage& r) { r.segmentID = None(); }, 11, 12},
        {"segment answer of another segment", [](ComMessage& r) { r.segmentID = V("UI16(99)"); }, 11, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        ComMessage* m = Create(c.requestType, &log);
        m->segmentID = V("UI16(5)");
        ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 4000, 0));
        Pass();
        ComMessage r = Reply(*m, c.replyType);
        // Set before the change is applied, so that the two segment rows can remove or replace it.
        r.segmentID = m->segmentID;
        c.change(r);
        const int got = Receive(r);
        if (c.replyType == 8) {
            // The 1 comes from the owner's callback, which received it as a new request. The event
            // check below shows that the open request was left alone.
            EXPECT_EQ(1, got);  // a request is dispatched, not matched
        } else {
            EXPECT_EQ(0, got);
        }
        EXPECT_EQ(0, log.Count(6) + log.Count(8));
        // The right reply still matches.
        ComMessage right = Reply(*m, c.requestType == 6 ? 7 : c.requestType + 1);
        right.segmentID = m->segmentID;
        EXPECT_EQ(1, Receive(right));
        // Once finished, a late duplicate matches nothing.
        EXPECT_EQ(0, Receive(right));
        // The answered request stays queued until this pass, so the duplicate above was refused by
        // the request's state and not because the request was gone.
        Pass();
        EXPECT_EQ(1, log.Count(12));
    }
}

TEST_F(TransportTest, AnswerAskingForAnAckGetsOneAndTheAckFinishesTheAnswer) {
    EventLog log;
    ComMessage* m = Create(8, &log);
    m->sequence = V("UI64(77)");
    m->sessionID = V("STRING(s1)");
    m->network = V("UI8(3)");
    ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 4000, 0));
    Pass();
    const ComMessage request0 = *m;  // header only: the queue frees the message once answered
    ComMessage answer = Reply(request0, 9, 1);
    answer.network = V("UI8(3)");
    answer.sessionInstance = V("UI8(4)");
    answer.segmentID = V("UI16(6)");
    answer.address = 12;
    answer.segmentSize = 34;
    EXPECT_EQ(1, Receive(answer));
    Pass();
    // Entry 0 is the request itself and entry 1 the acknowledgement that the transport queued on
    // its own.
    ASSERT_EQ(2u, sent.size());
    const ComMessage& ack = sent[1].header;
    EXPECT_EQ(10u, ack.type);
    for (auto f : {&ComMessage::messageID, &ComMessage::sequence, &ComMessage::network, &ComMessage::sessionID,
                   &ComMessage::sessionInstance, &ComMessage::segmentID})
        EXPECT_TRUE(SameValue(answer.*f, ack.*f)) << ComValue_ToString(&(ack.*f));
    EXPECT_EQ(12u, ack.address);
    EXPECT_EQ(34u, ack.segmentSize);
    EXPECT_TRUE(SameValue(answer.destination, ack.source));
    EXPECT_TRUE(SameValue(answer.source, ack.destination));
    EXPECT_EQ(1000u, ack.timeout);

    // Without the flag nothing is acknowledged.
    ComMessage* m2 = Create(8);
    ASSERT_EQ(0, wComTransport_SendMessage(&t, m2, 4000, 0));
    Pass();
    // The answer below differs from the first mainly in its flag, so an unchanged count shows that
    // the flag is what triggers an acknowledgement.
    const size_t before = sent.size();
    EXPECT_EQ(1, Receive(Reply(*m2, 9, 0)));
    Pass();
    EXPECT_EQ(before, sent.size());

    // On the answering side, the acknowledgement finishes the sent answer at once.
    ComMessage request = Reply(request0, 8);  // stands for the peer's request
    // Reply swapped the two addresses, so they are set back to a request going from device 2 to
    // device 1.
    request.source = V("UI8(2)");
    request.destination = V("UI8(1)");
    EventLog answerLog;
    ComMessage* mine = nullptr;
    ASSERT_EQ(0, wComTransport_CreateReponseMessage(&t, 0, &request, &mine));
    ASSERT_EQ(0, ComMessage_SetCallback(mine, EventLog::Callback, &answerLog));
    ASSERT_EQ(0, wComTransport_SendMessage(&t, mine, 5000, 0));
    Pass();
    // The answer has 5000 ms left, so its end in the next pass can only come from this
    // acknowledgement. The reply is built while the answer is still queued, as it is freed right
    // after.
    EXPECT_EQ(1, Receive(Reply(*mine, 10)));
    Pass();
    EXPECT_EQ((std::vector<int>{1, 8, 12}), answerLog.Events());
}

TEST_F(TransportTest, HandledMessageToBeAcknowledgedGetsTypeSevenBack) {
    ComMessage in;
    ComMessage_Clear(&in);
    in.type = 6;
    in.messageID = V("UI16(300)");
    in.sequence = V("UI64(9)");
    in.network = V("UI8(3)");
    in.sessionID = V("UI8(5)");
    in.sessionInstance = V("UI8(6)");
    in.source = V("UI8(2)");
    in.destination = V("UI8(1)");
    struct Case {
        bool raw;
        int rawAnswer;
        int result;
        bool acked;
    };
    // Only a callback result of 1 brings an acknowledgement. Any other result, or no callback at
    // all, gives -3 and sends nothing, so the sender learns that nobody took the message.
    for (const Case& c : {Case{true, 1, 1, true}, Case{true, 0, -3, false}, Case{true, 2, -3, false}, Case{false, 0, -3, false}}) {
        SCOPED_TRACE(testing::Message() << c.raw << " " << c.rawAnswer);
        sent.clear();
        rawAnswer = c.rawAnswer;
        auto saved = t.m_FuncOut.received;
        if (!c.raw) t.m_FuncOut.received = nullptr;
        EXPECT_EQ(c.result, Receive(in));
        // Put back at once, because the cases share one transport and a later one would otherwise
        // run without its callback.
        t.m_FuncOut.received = saved;
        Pass();
        ASSERT_EQ(c.acked ? 1u : 0u, sent.size());
        if (!c.acked) continue;
        const ComMessage& ack = sent[0].header;
        EXPECT_EQ(7u, ack.type);
        for (auto f : {&ComMessage::messageID, &ComMessage::sequence, &ComMessage::network, &ComMessage::sessionID,
                       &ComMessage::sessionInstance})
            EXPECT_TRUE(SameValue(in.*f, ack.*f));
        EXPECT_TRUE(SameValue(in.source, ack.destination));
        EXPECT_TRUE(SameValue(in.destination, ack.source));
    }
}

TEST_F(TransportTest, ResponseCarriesTheRequestsFieldsWithSourceAndDestinationSwapped) {
    ComMessage req;
    ComMessage_Clear(&req);
    req.messageID = V("UI16(4242)");
    req.sequence = V("UI64(8)");
    req.network = V("UI8(3)");
    req.sessionID = V("STRING(sess)");
    req.sessionInstance = V("UI8(2)");
    ASSERT_EQ(0, ComMessage_SetMethodString(&req, "list"));
    req.segmentID = V("UI16(11)");
    req.address = 100;
    req.segmentSize = 200;
    req.source = V("UI8(2)");
    req.destination = V("UI8(1)");
    // Set on the request to show that this field is not carried over: the response must come out
    // with 0.
    req.ackRequested = 1;
    for (uint32_t type = 0; type <= 14; ++type) {
        SCOPED_TRACE(type);
        req.type = type;
        ComMessage* a = nullptr;
        const int r = wComTransport_CreateReponseMessage(&t, 16, &req, &a);
        // Types 2, 8 and 11 have a response, numbered one higher; the rest are refused with -2.
        // That includes type 6, whose acknowledgement is made when the message is received and not
        // through this function.
        const uint32_t want = type == 2 ? 3 : type == 8 ? 9 : type == 11 ? 12 : 0;
        if (!want) {
            EXPECT_EQ(-2, r);
            continue;
        }
        ASSERT_EQ(0, r);
        EXPECT_EQ(want, a->type);
        EXPECT_EQ(0u, a->ackRequested);
        EXPECT_EQ(wComTransport_State_Created, a->transportState);
        for (auto f : {&ComMessage::messageID, &ComMessage::sequence, &ComMessage::network, &ComMessage::sessionID,
                       &ComMessage::sessionInstance, &ComMessage::method, &ComMessage::segmentID})
            EXPECT_TRUE(SameValue(req.*f, a->*f));
        EXPECT_EQ(100u, a->address);
        EXPECT_EQ(200u, a->segmentSize);
        EXPECT_TRUE(SameValue(req.source, a->destination));
        EXPECT_TRUE(SameValue(req.destination, a->source));
        wComTransport_DestroyMessage(&t, a);
    }
}

TEST_F(TransportTest, EndOfLifeEventsReachEveryCallbackOthersStopAtTheFirstAnswer) {
    EventLog first, second;
    // Callbacks are asked from the last one added to the first, and a result other than 0 ends the
    // round for ordinary events. So second sees event 1 and first does not, while 10 and 12 reach
    // both.
    first.answerToOthers = 1;
    second.answerToOthers = 1;  // an answering later callback hides ordinary events from earlier ones
    ComMessage* m = Create(2, &first);
    ASSERT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, &second));
    ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 200, 0));
    RunUntil(300);
    EXPECT_EQ((std::vector<int>{1, 10, 12}), second.Events());
    EXPECT_EQ((std::vector<int>{10, 12}), first.Events());

    EventLog a, b;
    a.answerToOthers = b.answerToOthers = 1;
    ComMessage* never = Create(5, &a);
    ASSERT_EQ(0, ComMessage_SetCallback(never, EventLog::Callback, &b));
    // Moves the unsent message exactly to its lifetime. The first pass then reports 11 and the
    // second frees it with 12.
    clock.Advance(wComTransport_UnsentLifetimeMS);
    Pass();
    Pass();
    EXPECT_EQ((std::vector<int>{11, 12}), a.Events());
    EXPECT_EQ((std::vector<int>{11, 12}), b.Events());
}

TEST_F(TransportTest, MessageCreatedButNeverSentLeavesTheQueueAfterItsLifetime) {
    EventLog log;
    Create(8, &log);
    const uint64_t created = Now();
    // One millisecond short of the lifetime, the message must still be there and silent; the next
    // millisecond ends it.
    clock.SetMonotonic(created + wComTransport_UnsentLifetimeMS - 1);
    Pass();
    EXPECT_EQ(1u, t.m_Queue.count);
    EXPECT_TRUE(log.entries.empty());
    clock.Advance(1);
    Pass();
    Pass();
    EXPECT_EQ((std::vector<int>{11, 12}), log.Events());
    EXPECT_EQ(0u, t.m_Queue.count);
    EXPECT_TRUE(sent.empty());

    // Destroying one by hand frees it on the next pass.
    EventLog log2;
    ComMessage* m = Create(8, &log2);
    // This marks the message and leaves the freeing to the next pass. Event 11 is not reported, as
    // nothing expired.
    wComTransport_DestroyMessage(&t, m);
    Pass();
    EXPECT_EQ((std::vector<int>{12}), log2.Events());
    EXPECT_EQ(0u, t.m_Queue.count);
}

TEST_F(TransportTest, MessageIdsStartAtRandomAndCountUp) {
    std::set<uint16_t> firsts;
    CaptureStdout quiet;
    for (int i = 0; i < 16; ++i) {
        wComTransport other{};
        ASSERT_EQ(0, wComTransport_Initialize(&other));
        firsts.insert(wComTransport_GetNextMessageID(&other));
        wComTransport_Dispose(&other);
    }
    // Sixteen random 16-bit values almost never repeat, so asking for more than 8 different ones
    // tolerates chance but still catches a fixed start.
    EXPECT_GT(firsts.size(), 8u);

    // Starts two below the wrap, to show that the counter runs through 0xFFFF to 0 and that 0 is
    // used as an ID like the others.
    t.m_MessageID = 0xFFFE;
    ComMessage* a = Create(5);
    ComMessage* b = Create(5);
    ComMessage* c = Create(5);
    EXPECT_EQ(ComValue_Type_UI16, a->messageID.type);
    EXPECT_EQ(0xFFFE, a->messageID.value.ui16);
    EXPECT_EQ(0xFFFF, b->messageID.value.ui16);
    EXPECT_EQ(0x0000, c->messageID.value.ui16);

    // Segment IDs have a counter of their own that starts at 1, untouched by the three messages
    // created above.
    ComValue seg;
    wComTransport_GetNextSegmentID(&t, &seg);
    EXPECT_TRUE(SameValue(V("UI16(1)"), seg));
    wComTransport_GetNextSegmentID(&t, &seg);
    EXPECT_TRUE(SameValue(V("UI16(2)"), seg));
}

TEST_F(TransportTest, QueueHoldsAtMost256Messages) {
    // Nothing is submitted and no pass runs, so no message can leave the queue while it fills up.
    for (int i = 0; i < 256; ++i) ASSERT_NE(nullptr, Create(5)) << i;
    ComMessage* m = nullptr;
    CaptureStdout out;
    EXPECT_EQ(1, wComTransport_CreateMessage(&t, 5, 0, &m));
    ComMessage req;
    ComMessage_Clear(&req);
    req.type = 8;
    EXPECT_EQ(1, wComTransport_CreateReponseMessage(&t, 0, &req, &m));
    // Neither refused call has written to the output pointer, so a caller that starts with null
    // still holds null.
    EXPECT_EQ(nullptr, m);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("Transport queue is full!"));
    EXPECT_EQ(256u, t.m_Queue.count);

    // A failed allocation is refused cleanly as well.
    LinkedList_Foreach(&t.m_Queue, node) wComTransport_DestroyMessage(&t, static_cast<ComMessage*>(node->item));
    // The loop above only marks messages. Their nodes stay linked until this pass, which is why
    // the queue can be walked while its messages are being destroyed.
    Pass();
    WAllocator_FailAfter(1);
    // A failed allocation gives -1, distinct from the 1 of a full queue, and leaves no half-made
    // entry behind.
    EXPECT_EQ(-1, wComTransport_CreateMessage(&t, 5, 0, &m));
    WAllocator_FailAfter(0);
    EXPECT_EQ(0u, t.m_Queue.count);
}

TEST_F(TransportTest, MessageTooLargeForTheLayerBelowIsReportedAndNeverCalledSent) {
    struct Below {
        static int Size(void*, ComMessage*) { return 20; }
    };
    // With this function set, the body limit is 20 bytes: 21 are refused and 20 go through.
    t.m_FuncLower.getMaxSize = Below::Size;
    EXPECT_EQ(20, wComTransport_GetMaxSize(&t, nullptr));
    EventLog big, fits;
    ComMessage* m = Create(6, &big, Bytes(21, 0x33));
    ComMessage* n = Create(6, &fits, Bytes(20, 0x44));
    ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 1000, 0));
    ASSERT_EQ(0, wComTransport_SendMessage(&t, n, 1000, 0));
    Pass();
    // The first pass reports the oversized message with 11, the second frees it. It was queued
    // ahead of the fitting one and must not block it.
    Pass();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(Bytes(20, 0x44), sent[0].body);
    EXPECT_EQ((std::vector<int>{11, 12}), big.Events());
    EXPECT_EQ((std::vector<int>{1}), fits.Events());
    RunUntil(1100);
    EXPECT_EQ((std::vector<int>{1, 10, 12}), fits.Events());
}

TEST_F(TransportTest, TimeMessageIsStoredAndStillDispatched) {
    ComMessage utc;
    ComMessage_Clear(&utc);
    utc.type = 1;
    ASSERT_EQ(0, ComMessage_SetMethodString(&utc, "UTC"));
    uint8_t body[9] = {1};
    // The fraction shows that the value is kept as a double and not cut to whole seconds; a
    // quarter is exact in binary.
    const double when = 1704067200.25;
    Memory_Double64ToBuffer(body + 1, when);
    (void)Buffer_Set(&utc.buffer, body, sizeof body);
    (void)Buffer_ForwardWrite(&utc.buffer, sizeof body);
    EXPECT_EQ(1, Receive(utc));
    EXPECT_DOUBLE_EQ(when, t.m_UTC);
    ASSERT_EQ(1u, rawGot.size());
    // The transport has read the time out of the body by now, so all 9 bytes being left means that
    // it put the read position back before calling the owner.
    EXPECT_EQ(9u, rawGot[0].buffer.m_BytesLeft);  // the owner reads the body from its start

    utc.source = V("UI8(1)");  // from a device: not the time service
    // A clearly different value, so that storing it by mistake would show in the comparison below.
    Memory_Double64ToBuffer(body + 1, 5.0);
    (void)Buffer_ResetRead(&utc.buffer);
    (void)Receive(utc);
    EXPECT_DOUBLE_EQ(when, t.m_UTC);
}

TEST_F(TransportTest, RemovedCallbacksHearNothingMore) {
    EventLog stays, goes;
    ComMessage* m = Create(2, &stays);
    ASSERT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, &goes));
    ASSERT_EQ(0, wComTransport_SendMessage(&t, m, 100, 0));
    Pass();
    CaptureStdout quiet;
    // Callbacks are removed by their user pointer, which tells the two apart although they share
    // one function. The removed one does not even get the release event.
    wComTransport_RemoveCallbacks(&t, &goes);
    quiet.Stop();
    RunUntil(200);
    EXPECT_EQ((std::vector<int>{1}), goes.Events());
    EXPECT_EQ((std::vector<int>{1, 10, 12}), stays.Events());
}

TEST_F(TransportTest, CopyMessageQueuesAnIndependentCopy) {
    ComMessage* m = Create(8, nullptr, {1, 2, 3});
    m->sessionID = V("UI8(4)");
    ComMessage* c = nullptr;
    ASSERT_EQ(0, wComTransport_CopyMessage(&t, m, &c));
    ASSERT_NE(m, c);
    EXPECT_EQ(8u, c->type);
    EXPECT_TRUE(SameValue(m->sessionID, c->sessionID));
    // The copy keeps the message ID of the original and takes no new one.
    EXPECT_TRUE(SameValue(m->messageID, c->messageID));
    ASSERT_EQ(3u, c->buffer.m_DataSize);
    // Separate storage, so that freeing or changing one body leaves the other intact.
    EXPECT_NE(m->buffer.m_Buffer, c->buffer.m_Buffer);
    EXPECT_EQ(0, std::memcmp(m->buffer.m_Buffer, c->buffer.m_Buffer, 3));
    EXPECT_EQ(2u, t.m_Queue.count);
}

TEST(wComTransportRecord, DisposeTellsEveryHolderAndFreesEverything) {
    TestClock clock;
    // Taken before the transport exists, so the comparison at the end covers the record, its
    // messages, their bodies and their callbacks.
    const auto before = WAllocator_GetStats();
    wComTransport* t = nullptr;
    char line[64];
    {
        CaptureStdout out;
        ASSERT_EQ(0, wComTransport_InitializePtr(&t));
        // The text is prepared now because disposing sets t to null, and the address could not be
        // formatted afterwards.
        std::snprintf(line, sizeof line, "wComTransport_Dispose: %p\r\n", static_cast<void*>(t));
        EventLog logs[3];
        for (EventLog& log : logs) {
            ComMessage* m = nullptr;
            ASSERT_EQ(0, wComTransport_CreateMessage(t, 8, 32, &m));
            ASSERT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, &log));
        }
        // One message is submitted and two are merely created. No pass runs, so none has been
        // reported as sent, and disposal must treat both states alike, with a single event 12
        // each.
        ASSERT_EQ(0, wComTransport_SendMessage(t, static_cast<ComMessage*>(LinkedList_GetFirst(&t->m_Queue)), 1000, 2));
        wComTransport_DisposePtr(&t);
        EXPECT_EQ(nullptr, t);
        for (EventLog& log : logs) EXPECT_EQ((std::vector<int>{12}), log.Events());
        EXPECT_NE(std::string::npos, out.Stop().find(line));
    }
    EXPECT_EQ(before.live, WAllocator_GetStats().live);
}

}  // namespace
