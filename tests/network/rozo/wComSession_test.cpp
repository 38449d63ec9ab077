// The session: what reaches its handlers and what goes back, the keep-alive schedule, the gates a
// message passes before a handler sees it (remote, signature, encryption), and the session's own
// messages.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "tests/network/rozo/DeviceTestUtil.h"

using namespace vz::test;

namespace {

// Four fixed UUID texts: the device under test, the remote it talks to, a third identity that is
// neither, and the type passed to wComDevice_CreateSession.
constexpr char kMe[] = "11111111-2222-4333-8444-555555555555";
constexpr char kPeer[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kOther[] = "99999999-8888-4777-8666-555555555555";
constexpr char kType[] = "d811ca06-3763-471f-8145-76581cae2e25";

// What the handlers of a session saw.
struct Handlers {
    // Returned by Json. Together with data it decides whether a request of type 8 gets an answer,
    // so a test sets both before it delivers.
    int code = 0;
    const char* data = nullptr;  // JSON text of the data to give, or none
    std::vector<std::string> jsonBodies;  // compact texts of the request objects
    std::vector<std::string> jsonMethods;
    std::vector<Bytes> raw;
    // Returned by Raw. Unlike a 1 from the JSON handler, which goes back as {"code":1}, a 1 from
    // here puts nothing on the wire.
    int rawAnswer = 1;

    // The session calls back through plain function pointers, so the handler is static and finds
    // its recorder through the user pointer that SetUp stores.
    static int Json(void* u, ComMessage* m, json_t* body, json_t** data, uint64_t) {
        auto* h = static_cast<Handlers*>(u);
        // json_dumps allocates the text and leaves it to the caller to free. It gives NULL on
        // failure, which is recorded as an empty string because a std::string cannot be built from
        // a null pointer.
        char* text = json_dumps(body, JSON_COMPACT);
        h->jsonBodies.emplace_back(text ? text : "");
        free(text);
        h->jsonMethods.emplace_back(m->method.type == ComValue_Type_STRING ? m->method.value.text : "");
        // JSON_DECODE_ANY also accepts bare values such as a number or a string. The new reference
        // goes out through *data and is not released here; without data the out parameter stays
        // untouched.
        if (h->data) *data = json_loads(h->data, JSON_DECODE_ANY, nullptr);
        return h->code;
    }
    static int Raw(void* u, ComMessage* m, uint64_t) {
        auto* h = static_cast<Handlers*>(u);
        // Copies from the read position, not from the start of the buffer, so whatever an earlier
        // step has already consumed, such as a signature prefix, does not show up in the record.
        h->raw.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        return h->rawAnswer;
    }
};

// One node with one device and one session that is bound to no remote. The test clock moves only
// when a test advances it, so deadlines can be compared exactly.
struct SessionFixture : ::testing::Test {
    TempWorkDir dir;
    TestClock clock;
    Node node;
    ComValue me = UUIDValue(kMe);
    ComValue peer = UUIDValue(kPeer);
    ComValue sid = V("STRING(Services)");
    ComValue inst = V("UI8(0)");
    wComDevice* dev = nullptr;
    wComSession* s = nullptr;
    Handlers h;

    void SetUp() override {
        CaptureStdout quiet;
        dev = node.Device(me);
        ASSERT_EQ(0, wComDevice_CreateSession(dev, kType, &sid, &inst, nullptr, &s));
        // Pushes the keep-alive out of reach. Otherwise a CF message could turn up among the
        // messages Deliver collects and upset the tests that count them.
        s->m_KeepAliveTime = UINT64_MAX;
        // The session keeps a pointer to h, which is a member of the fixture and therefore
        // outlives the session that TearDown disposes.
        s->m_Callbacks.user = &h;
        s->m_Callbacks.json = Handlers::Json;
        s->m_Callbacks.received = Handlers::Raw;
    }
    void TearDown() override {
        CaptureStdout quiet;
        // A test that ends the session itself must set s to null, or it would be disposed a second
        // time here.
        if (s) wComSession_Dispose(s);
    }
    // Builds a message that passes the addressing checks: it comes from the peer, goes to this
    // device and names this session. Tests then alter the one property they are about.
    Incoming Request(uint32_t type, const char* method) {
        Incoming in(type, method);
        in.From(peer).To(me).Session(sid, inst);
        return in;
    }
    // Delivers a message and answers what the transport hands down afterwards, with the output.
    std::vector<Sent> Deliver(const Incoming& in, std::string* printed = nullptr) {
        // The capture starts before the message is received and stops after the drain, so the text
        // holds what both steps print.
        CaptureStdout out;
        (void)node.Receive(in.header, in.body, clock.Monotonic());
        std::vector<Sent> wire = node.Drain(clock.Monotonic());
        const std::string text = out.Stop();
        if (printed) *printed = text;
        return wire;
    }
};

// ---- the JSON answer ----

struct AnswerCase {
    const char* name;
    uint32_t type;
    int code;
    const char* data;
    const char* answer;  // NULL: nothing goes back
};

class SessionAnswer : public SessionFixture, public ::testing::WithParamInterface<AnswerCase> {};

// A request of type 8 is answered when the code is not zero or when there is data. Code -3 with
// {"why":"x"} gives {"code":-3,"data":{"why":"x"}}, code 0 without data gives nothing, and types 5
// and 6 stay silent even with data or a failure.
TEST_P(SessionAnswer, ARequestOfTypeEightIsAnsweredWithCodeAndDataUnlessThereIsNothingToSay) {
    const AnswerCase& c = GetParam();
    h.code = c.code;
    h.data = c.data;
    std::vector<Sent> wire = Deliver(Request(c.type, "list").Json(R"({"id":"x","n":[1,2]})"));
    // A handled message to be acknowledged gets its acknowledgement from the transport: not an answer.
    std::erase_if(wire, [](const Sent& m) { return m.header.type == 7; });
    // The request text is already compact, so dumping the parsed object gives the same characters
    // and the two can be compared directly.
    ASSERT_EQ(1u, h.jsonBodies.size());
    EXPECT_EQ(R"({"id":"x","n":[1,2]})", h.jsonBodies[0]);
    EXPECT_EQ("list", h.jsonMethods[0]);
    EXPECT_TRUE(h.raw.empty());
    if (!c.answer) {
        EXPECT_TRUE(wire.empty());
        return;
    }
    ASSERT_EQ(1u, wire.size());
    const Sent& a = wire[0];
    EXPECT_EQ(9u, a.header.type);
    EXPECT_EQ(2u, a.header.contentType);
    EXPECT_EQ(0u, a.header.ackRequested);
    // The answer repeats the message ID of the request and swaps source and destination, which is
    // how the requester can match it to what it asked.
    EXPECT_TRUE(SameValue(V("UI16(7)"), a.header.messageID));
    EXPECT_TRUE(SameValue(peer, a.header.destination));
    EXPECT_TRUE(SameValue(me, a.header.source));
    EXPECT_TRUE(SameValue(sid, a.header.sessionID));
    EXPECT_TRUE(SameValue(inst, a.header.sessionInstance));
    // The body on the wire includes the terminating zero. It has to be appended as a character,
    // since building a std::string from a C string stops at the first zero.
    const std::string expected = std::string(c.answer) + '\0';
    EXPECT_EQ(expected, BodyText(a.body));
}

INSTANTIATE_TEST_SUITE_P(
    Results, SessionAnswer,
    ::testing::Values(AnswerCase{"ZeroWithoutData", 8, 0, nullptr, nullptr},
                      AnswerCase{"ZeroWithData", 8, 0, R"([1,"a"])", R"({"code":0,"data":[1,"a"]})"},
                      AnswerCase{"FailureWithoutData", 8, -2, nullptr, R"({"code":-2})"},
                      AnswerCase{"FailureWithData", 8, -3, R"({"why":"x"})", R"({"code":-3,"data":{"why":"x"}})"},
                      AnswerCase{"PositiveWithoutData", 8, 1, nullptr, R"({"code":1})"},
                      AnswerCase{"TypeFiveWithData", 5, 0, R"({"x":1})", nullptr},
                      AnswerCase{"TypeSixFailing", 6, -1, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- what goes to the raw handler ----

struct RawCase {
    const char* name;
    bool jsonHandler;
    uint32_t contentType;
    const char* body;
    const char* printed;  // a line the session prints on the way, or NULL
};

class SessionRaw : public SessionFixture, public ::testing::WithParamInterface<RawCase> {};

TEST_P(SessionRaw, BodiesTheJsonHandlerCannotTakeGoToTheRawHandler) {
    const RawCase& c = GetParam();
    // With no JSON handler even a well-formed JSON object falls through to the raw handler.
    if (!c.jsonHandler) s->m_Callbacks.json = nullptr;
    Incoming in = Request(8, "put");
    // The content type decides, not the look of the body: {"a":1} marked 0 goes to the raw handler
    // without any attempt to parse it being reported, while 2 makes the session try JSON first.
    in.header.contentType = c.contentType;
    // The extra byte is the terminating zero, so {"a":1} is sent as 8 bytes.
    in.Body(Bytes(c.body, c.body + std::strlen(c.body) + 1));
    std::string printed;
    const std::vector<Sent> wire = Deliver(in, &printed);
    EXPECT_TRUE(h.jsonBodies.empty());
    ASSERT_EQ(1u, h.raw.size()) << printed;
    // The raw handler must get the whole body, so a failed attempt to read JSON has to leave the
    // read position where it was.
    EXPECT_EQ(in.body, h.raw[0]);
    EXPECT_TRUE(wire.empty());  // the raw handler answers for itself
    if (c.printed) {
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SessionRaw,
    ::testing::Values(RawCase{"NotJson", true, 0, R"({"a":1})", nullptr},
                      RawCase{"JsonThatDoesNotParse", true, 2, "{nope", "Failed to read JSON from message!"},
                      RawCase{"JsonThatIsNoObject", true, 2, "[1,2]", "Failed to read JSON from message!"},
                      RawCase{"JsonWithoutJsonHandler", false, 2, R"({"a":1})",
                              "No JSON function set for session STRING(Services)\r\n"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// The handlers' records add up over the four deliveries, so checking once after the loop covers
// all of these types. Type 1 is sent here with a method other than CF and is still kept from the
// handlers.
TEST_F(SessionFixture, SessionRequestsAndLinkLocalMessagesNeverReachTheHandlers) {
    for (uint32_t type : {1u, 2u, 3u, 4u}) {
        const std::vector<Sent> wire = Deliver(Request(type, "list").Json("{}"));
        EXPECT_TRUE(wire.empty()) << type;
    }
    EXPECT_TRUE(h.jsonBodies.empty());
    EXPECT_TRUE(h.raw.empty());
}

// ---- keep-alive ----

struct KeepAliveCase {
    const char* name;
    bool bound;
    // Written straight into m_EncryptionState, without any key exchange. State 4 shortens the
    // later interval from 10000 to 2000 milliseconds.
    int encryption;
    uint64_t laterEvery;
};

// Creates its own session instead of using SessionFixture, whose SetUp silences the keep-alive and
// leaves the session without a remote.
class SessionKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(SessionKeepAlive, SendsCfAtOnceThenEverySecondForTenSecondsThenLessOften) {
    const KeepAliveCase& c = GetParam();
    TempWorkDir dir;
    TestClock clock;
    Node node;
    const ComValue me = UUIDValue(kMe), peer = UUIDValue(kPeer);
    const ComValue sid = V("STRING(Services)"), inst = V("UI8(0)");
    wComSession* s = nullptr;
    std::vector<uint64_t> at;
    std::vector<Sent> cf;
    {
        CaptureStdout quiet;
        wComDevice* dev = node.Device(me);
        ASSERT_EQ(0, wComDevice_CreateSession(dev, kType, &sid, &inst, c.bound ? &peer : nullptr, &s));
        s->m_EncryptionState = c.encryption;
        const uint64_t start = clock.Monotonic();
        // Steps of 10 milliseconds divide every expected send time, so the recorded times can
        // match exactly. Work and Drain come before Advance, which lets the first CF be recorded
        // at 0.
        for (uint64_t t = 0; t <= 41000; t += 10) {
            node.Work(clock.Monotonic());
            for (const Sent& m : node.Drain(clock.Monotonic())) {
                at.push_back(clock.Monotonic() - start);
                cf.push_back(m);
            }
            clock.Advance(10);
        }
        // The session is disposed while node is still alive, and inside the capture so that its
        // output stays out of the test log.
        wComSession_Dispose(s);
    }
    std::vector<uint64_t> expected;
    // The first phase gives 11 sends, from 0 to 10000 inclusive. With an interval of 10000 three
    // more follow, at 20000, 30000 and 40000, making 14; with 2000 there are fifteen more, from
    // 12000 to 40000, making 26. Comparing whole vectors also catches a send too many.
    for (uint64_t t = 0; t <= 10000; t += 1000) expected.push_back(t);
    for (uint64_t t = 10000 + c.laterEvery; t <= 41000; t += c.laterEvery) expected.push_back(t);
    EXPECT_EQ(expected, at);
    for (const Sent& m : cf) {
        EXPECT_EQ(1u, m.header.type);
        EXPECT_STREQ("CF", m.header.method.value.text);
        EXPECT_TRUE(m.body.empty());
        EXPECT_TRUE(SameValue(sid, m.header.sessionID));
        EXPECT_TRUE(SameValue(inst, m.header.sessionInstance));
        EXPECT_TRUE(SameValue(me, m.header.source));
        // A session without a remote sends its keep-alive with an empty destination.
        EXPECT_TRUE(SameValue(c.bound ? peer : None(), m.header.destination));
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, SessionKeepAlive,
                         ::testing::Values(KeepAliveCase{"OpenToAll", false, 0, 10000},
                                           KeepAliveCase{"BoundToItsRemote", true, 0, 10000},
                                           KeepAliveCase{"EncryptedChannel", true, 4, 2000}),
                         [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, AFailedKeepAliveIsTriedAgainATenthOfASecondLater) {
    node.maxSize = 0;  // nothing can be sent below
    // Zero makes the keep-alive due at once, undoing what SetUp did.
    s->m_KeepAliveTime = 0;
    CaptureStdout quiet;
    wComSession_Work(s, clock.Monotonic());
    // The clock has not moved since the call, so the difference is exactly the retry delay, a
    // tenth of the usual first interval of 1000.
    EXPECT_EQ(clock.Monotonic() + 100, s->m_KeepAliveTime);
}

// ---- the gates before the handlers ----

TEST_F(SessionFixture, ABoundSessionHearsOnlyItsRemoteAndSpendsNoSignatureWorkOnOthers) {
    // Its mere existence lets signed messages be verified: it is passed to nobody, and it stays in
    // force until the end of the test. Its counter shows whether a signature was looked at.
    FakeVerifier verifier;
    wComSession* bound = nullptr;
    const ComValue bsid = V("STRING(bound)");
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(dev, kType, &bsid, &inst, &peer, &bound));
    }
    bound->m_KeepAliveTime = UINT64_MAX;
    Handlers bh;
    bound->m_Callbacks.user = &bh;
    // A recorder of its own keeps apart what this second session hears and what the fixture's
    // session hears.
    bound->m_Callbacks.received = Handlers::Raw;

    Incoming fromOther(5, "x");
    fromOther.From(UUIDValue(kOther)).To(me).Session(bsid, inst);
    fromOther.header.isSigned = 1;
    // The prefix matches the sender, so the message cannot be dropped for a mismatched signature.
    // Only the wrong remote is left as the reason, and the zero call count shows that the remote
    // is checked first.
    fromOther.Body(Concat({FakeVerifier::Prefix(UUIDValue(kOther)), {0x42}}));
    (void)Deliver(fromOther);
    EXPECT_TRUE(bh.raw.empty());
    EXPECT_EQ(0, verifier.calls);

    // The copy keeps the type, method, session and signed flag. Sender and body change together,
    // because the prefix has to name the new sender.
    Incoming fromPeer = fromOther;
    fromPeer.From(peer);
    fromPeer.Body(Concat({FakeVerifier::Prefix(peer), {0x42}}));
    (void)Deliver(fromPeer);
    ASSERT_EQ(1u, bh.raw.size());
    EXPECT_EQ((Bytes{0x42}), bh.raw[0]);  // the handler sees the signed content only
    EXPECT_EQ(1, verifier.calls);
    CaptureStdout quiet;
    // TearDown disposes only s. This session also points to bh, a local, so it must end before the
    // test returns.
    wComSession_Dispose(bound);
}

TEST_F(SessionFixture, ASignedRequestIsRefusedWhileNothingCanVerifyItAndTakenOnceSomethingCan) {
    h.data = R"({"ok":true})";
    Incoming in = Request(8, "list");
    in.header.isSigned = 1;
    in.header.contentType = 2;
    const std::string json = R"({"a":1})";
    // The signed body is the prefix, then the JSON text, then its terminating zero. The handler
    // later sees only the JSON.
    in.Body(Concat({FakeVerifier::Prefix(peer), Bytes(json.begin(), json.end()), {0}}));
    std::string printed;
    EXPECT_TRUE(Deliver(in, &printed).empty());
    EXPECT_TRUE(h.jsonBodies.empty());
    EXPECT_TRUE(h.raw.empty());
    EXPECT_NE(std::string::npos, printed.find("Signed message refused")) << printed;

    // From here on verification is possible. The very same message is delivered again, so the
    // earlier refusal must not cause it to be passed over as already seen.
    FakeVerifier verifier;
    const std::vector<Sent> wire = Deliver(in);
    ASSERT_EQ(1u, h.jsonBodies.size());
    EXPECT_EQ(json, h.jsonBodies[0]);
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(std::string(R"({"code":0,"data":{"ok":true}})") + '\0', BodyText(wire[0].body));
}

struct CipherCase {
    const char* name;
    bool rsa;
    bool aes;
    const char* printed;
};

class SessionCipher : public SessionFixture, public ::testing::WithParamInterface<CipherCase> {};

// An RSA body is taken only in "Encrypt", and an AES body only on a session that holds a key.
TEST_P(SessionCipher, AnEncryptedMessageTheSessionCannotReadIsDropped) {
    // The body is really readable JSON with only the cipher flag set. If the session ignored the
    // flag, the handler would run and the test would notice.
    Incoming in = Request(8, "list").Json("{}");
    in.header.isRSA = GetParam().rsa;
    in.header.isAES = GetParam().aes;
    std::string printed;
    EXPECT_TRUE(Deliver(in, &printed).empty());
    EXPECT_TRUE(h.jsonBodies.empty());
    EXPECT_TRUE(h.raw.empty());
    EXPECT_NE(std::string::npos, printed.find(GetParam().printed)) << printed;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SessionCipher,
                         ::testing::Values(CipherCase{"RSA", true, false, "Warning! RSA-encrypted message refused: list"},
                                           CipherCase{"AES", false, true, "wComSession_DecryptMessage: -4\r\n"}),
                         [](const ::testing::TestParamInfo<CipherCase>& info) { return std::string(info.param.name); });

TEST_F(SessionFixture, AnEncryptedChannelTakesNoPlaintextButItsKeepAlive) {
    s->m_EncryptionState = wComSession_Encryption_Encrypted;
    // A deadline 100 ahead is still in the future after the step of 50 below, so the session is
    // alive when the CF arrives and moves the deadline to 10000 after that moment.
    s->m_LifeDeadline = clock.Monotonic() + 100;
    std::string printed;
    EXPECT_TRUE(Deliver(Request(8, "list").Json("{}"), &printed).empty());
    EXPECT_TRUE(h.jsonBodies.empty());
    EXPECT_TRUE(h.raw.empty());
    EXPECT_NE(std::string::npos, printed.find("Plaintext message refused")) << printed;

    clock.Advance(50);
    (void)Deliver(Request(1, "CF"));
    EXPECT_EQ(clock.Monotonic() + 10000, s->m_LifeDeadline);

    // And it sends nothing in plaintext either: without a usable key the send is refused and
    // leaves no callback behind.
    EventLog log;
    ComMessage* m = nullptr;
    CaptureStdout quiet;
    // Creating the message succeeds even without a key; the refusal comes only from sending it.
    ASSERT_EQ(0, wComSession_CreateMessage(s, &peer, 8, "list", -1, &m));
    ASSERT_EQ(0, Buffer_AddString(&m->buffer, "plain"));
    EXPECT_EQ(-6, wComSession_SendMessage(s, m, 1000, 0, EventLog::Callback, &log));
    ComMessage_CallbackSlot* slot = nullptr;
    // Callbacks are looked up by their user pointer. A result other than zero means none was
    // found, neither the caller's under the log nor one under the session.
    EXPECT_NE(0, ComMessage_GetCallback(m, &log, &slot));
    EXPECT_NE(0, ComMessage_GetCallback(m, s, &slot));
    // After a refused send the message still belongs to the caller, who has to destroy it.
    wComSession_DestroyMessage(s, m);
    EXPECT_TRUE(node.Drain(clock.Monotonic()).empty());
}

TEST_F(SessionFixture, CfMovesTheLifeDeadlineOnlyOfASessionThatHasOne) {
    (void)Deliver(Request(1, "CF"));
    // Zero stands for having no deadline, and a CF must not turn that into a real one. Any other
    // value, such as the 1 below, is replaced by the current time plus 10000.
    EXPECT_EQ(0u, s->m_LifeDeadline);
    s->m_LifeDeadline = 1;
    (void)Deliver(Request(1, "CF"));
    EXPECT_EQ(clock.Monotonic() + 10000, s->m_LifeDeadline);
}

// ---- the session's own messages ----

TEST_F(SessionFixture, MessagesCarryTheSessionsIdentifiersAndTheirDestination) {
    struct Case {
        const ComValue* remote;
        const ComValue* destination;
        ComValue expected;
    };
    const ComValue other = UUIDValue(kOther);
    // An explicit destination wins over the session's remote, the remote serves when none is
    // given, and with neither the destination is empty. The result of setting the remote is
    // ignored because the third round sets the same peer again, which returns 1 rather than 0.
    for (const Case& c : {Case{nullptr, nullptr, None()}, Case{&peer, nullptr, peer}, Case{&peer, &other, other}}) {
        CaptureStdout quiet;
        (void)wComSession_SetRemoteID(s, c.remote);
        ComMessage* m = nullptr;
        ASSERT_EQ(0, wComSession_CreateMessage(s, c.destination, 8, "get", -1, &m));
        EXPECT_EQ(1u, m->ackRequested);
        EXPECT_TRUE(SameValue(c.expected, m->destination));
        EXPECT_TRUE(SameValue(sid, m->sessionID));
        EXPECT_TRUE(SameValue(inst, m->sessionInstance));
        EXPECT_TRUE(SameValue(me, m->source));
        EXPECT_STREQ("get", m->method.value.text);
        wComSession_DestroyMessage(s, m);
    }
}

TEST_F(SessionFixture, AMethodLongerThan128CharactersIsRefusedAndTheMessageDestroyed) {
    ComMessage* m = nullptr;
    // The two lengths sit on either side of the limit: 128 is still accepted, 129 is not.
    const std::string ok(128, 'm'), tooLong(129, 'm');
    CaptureStdout quiet;
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, 5, ok.c_str(), -1, &m));
    wComSession_DestroyMessage(s, m);
    // The caller has nothing to destroy after this failure. The empty transport queue after the
    // next work step shows that the half-made message did not stay behind.
    EXPECT_EQ(-3, wComSession_CreateMessage(s, nullptr, 5, tooLong.c_str(), -1, &m));
    node.Work(clock.Monotonic());
    EXPECT_EQ(0u, node.t.m_Queue.count);
}

TEST_F(SessionFixture, WithAnEncryptedSubSessionMessagesAreMadeThere) {
    wComSession* sub = nullptr;
    const ComValue subID = V("STRING(sub)");
    CaptureStdout quiet;
    ASSERT_EQ(0, wComSession_Spawn(s, nullptr, &subID, nullptr, &peer, &sub));
    // From now on a message requested from the parent is made by the sub-session. The destination
    // confirms it, since the parent has no remote and only the sub-session is bound to the peer.
    s->m_EncryptedSession = sub;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(s, nullptr, 8, "get", -1, &m));
    EXPECT_TRUE(SameValue(subID, m->sessionID));
    EXPECT_TRUE(SameValue(peer, m->destination));
    wComSession_DestroyMessage(s, m);
    quiet.Stop();
    // The parent ends its sub-session with itself.
    EXPECT_EQ(2u, dev->m_Sessions.count);
    {
        CaptureStdout q;
        wComSession_Dispose(s);
    }
    // Both sessions are gone now, so TearDown must not touch s, and sub must not be used or
    // disposed either.
    s = nullptr;
    EXPECT_EQ(0u, dev->m_Sessions.count);
}

TEST_F(SessionFixture, AJsonMessageIsLoggedAsMethodAndLengthNeverItsBody) {
    json_t* o = json_pack("{s:s}", "password", "hunter2");
    ComMessage* m = nullptr;
    CaptureStdout out;
    ASSERT_EQ(0, wComSession_CreateJSONMessage(s, &peer, 8, "write_config", o, &m));
    const std::string printed = out.Stop();
    // Only the test's own reference is released. The message already holds the JSON as text, so
    // its buffer can still be checked afterwards.
    json_decref(o);
    const std::string text = R"({"password":"hunter2"})";
    EXPECT_EQ(Bytes(text.c_str(), text.c_str() + text.size() + 1), Bytes(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize));
    EXPECT_EQ(2u, m->contentType);
    // The number in brackets is the body length with its terminating zero: {"password":"hunter2"}
    // has 22 characters, which makes 23.
    EXPECT_NE(std::string::npos, printed.find("wComSession_CreateJSONMessage(23): write_config\r\n")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("hunter2"));
    wComSession_DestroyMessage(s, m);
}

TEST_F(SessionFixture, ASendThatFailsLeavesNoCallbackBehind) {
    node.maxSize = 0;
    ComMessage* m = nullptr;
    EventLog log;
    CaptureStdout quiet;
    ASSERT_EQ(0, wComSession_CreateMessage(s, &peer, 8, "get", -1, &m));
    EXPECT_EQ(-7, wComSession_SendMessage(s, m, 1000, 0, EventLog::Callback, &log));
    wComSession_DestroyMessage(s, m);
    // Destroying the message and running a work step give a leftover callback its chance to fire.
    // The log must stay empty all the same, because the caller has already learned of the failure
    // from the return value.
    node.Work(clock.Monotonic());
    EXPECT_TRUE(log.entries.empty());
}

// ---- identity changes and the end ----

int CountEvent(EventHooks*, int32_t event, EventHook* hook, void* data) {
    // The context is the vector handed over when the hook was set, so it has to live as long as
    // the hook can fire.
    auto* seen = static_cast<std::vector<std::pair<int, void*>>*>(hook->context);
    seen->push_back({event, data});
    return 0;
}

TEST_F(SessionFixture, ReconfiguringFiresItsEventAndMakesTheKeepAliveDue) {
    std::vector<std::pair<int, void*>> seen;
    EventHook* hook = EventHooks_Hook(&s->m_Hooks, &seen, CountEvent);
    ASSERT_NE(nullptr, hook);
    // Setting the values the session already has succeeds but fires no event.
    EXPECT_EQ(0, wComSession_Set(s, &sid, &inst));  // nothing changed
    EXPECT_TRUE(seen.empty());
    const ComValue next = V("UI8(3)");
    // A null session ID leaves the current one alone, so only the instance changes, from 0 to 3.
    EXPECT_EQ(0, wComSession_Set(s, nullptr, &next));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(wComSession_Event_Reconfigured, seen[0].first);
    EXPECT_EQ(s, seen[0].second);
    // SetUp had put this at UINT64_MAX. Zero makes the next work step send a keep-alive, which
    // then carries the new identifiers.
    EXPECT_EQ(0u, s->m_KeepAliveTime);
    EXPECT_TRUE(SameValue(next, s->m_SessionInstance));
    // The return value tells a change from a repeat: 0 when the remote was changed, 1 when it was
    // already the same.
    EXPECT_EQ(0, wComSession_SetRemoteID(s, &peer));
    EXPECT_EQ(1, wComSession_SetRemoteID(s, &peer));
    // The hook must go before the test returns. TearDown disposes the session, which fires another
    // event, and by then the vector it would be written to no longer exists.
    EXPECT_EQ(0, EventHooks_Unhook(&s->m_Hooks, hook));
}

TEST_F(SessionFixture, DisposeAnnouncesItselfAndLeavesTheDevice) {
    std::vector<std::pair<int, void*>> seen;
    ASSERT_NE(nullptr, EventHooks_HookEvent(&s->m_Hooks, wComSession_Event_Disposed, &seen, CountEvent));
    CaptureStdout out;
    // The pointer is kept only to be compared with the event's data. It is not followed after the
    // disposal.
    wComSession* gone = s;
    s = nullptr;
    wComSession_Dispose(gone);
    const std::string printed = out.Stop();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(gone, seen[0].second);
    EXPECT_EQ(0u, dev->m_Sessions.count);
    EXPECT_NE(std::string::npos, printed.find("): STRING(Services)\r\n")) << printed;
}

TEST_F(SessionFixture, ASessionMarkedForDisposalEndsOnItsNextWorkStep) {
    s->m_DisposePending = 1;
    CaptureStdout quiet;
    node.Work(clock.Monotonic());
    // The work step has already disposed the session, so the pointer is dropped to keep TearDown
    // from doing it again.
    s = nullptr;
    EXPECT_EQ(0u, dev->m_Sessions.count);
}

}  // namespace
