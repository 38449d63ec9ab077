// The device endpoint on a transport: its own requests ("Discover", "Discover_old", "Sign"),
// what it sends whole and what it segments, how it hands messages to its sessions, and what
// becomes of its sessions and transfers when it is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSegmentReceiver.h"
#include "network/rozo/wComSession.h"
#include "tests/network/rozo/DeviceTestUtil.h"

using namespace vz::test;

namespace {

// kMe is the local device under test and kPeer the remote one that sends requests. kOther stands
// for a third party: a second local device, or the remote end of a session that kPeer must not
// see.
constexpr char kMe[] = "11111111-2222-4333-8444-555555555555";
constexpr char kPeer[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kOther[] = "99999999-8888-4777-8666-555555555555";
constexpr char kTypeA[] = "d811ca06-3763-471f-8145-76581cae2e25";
constexpr char kTypeB[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Encodes a value with the same Buffer_AddComValue the program offers, so the expected bodies
// built from it check which values are sent and in what order, not the encoding itself. The bytes
// are copied out before the buffer is freed.
Bytes Wire(const ComValue& v) {
    Buffer b;
    EXPECT_EQ(0, Buffer_Allocate(&b, 64, 1));
    EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
    Bytes out(b.m_Buffer, b.m_Buffer + b.m_DataSize);
    Buffer_Free(&b);
    return out;
}

Bytes TypeBytes(const char* text) {
    uuid id;
    EXPECT_EQ(0, uuid_Parse(&id, text));
    return Bytes(id.data, id.data + 16);
}

// The terminating zero is included, as texts in these bodies end with one: Text("REV04") is six
// bytes.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// One device on one transport, worked by hand. TearDown runs before the members are destroyed, so
// the listed sessions are disposed while the node and its device still exist. A test that ends a
// session itself has to take it out of the list, or it would be disposed twice.
struct DeviceFixture : ::testing::Test {
    TempWorkDir dir;
    TestClock clock;
    Node node;
    ComValue me = UUIDValue(kMe);
    ComValue peer = UUIDValue(kPeer);
    wComDevice* dev = nullptr;
    std::vector<wComSession*> sessions;

    void SetUp() override {
        CaptureStdout quiet;
        dev = node.Device(me);
    }
    void TearDown() override {
        CaptureStdout quiet;
        for (wComSession* s : sessions) wComSession_Dispose(s);
    }
    // The session is entered in the list that TearDown disposes, so callers need not end it. A
    // null remote leaves it open to everyone, while a given one binds it to that device.
    wComSession* Open(const char* type, const ComValue& id, const ComValue& instance, const ComValue* remote) {
        CaptureStdout quiet;
        wComSession* s = nullptr;
        EXPECT_EQ(0, wComDevice_CreateSession(dev, type, &id, &instance, remote, &s));
        // Keep-alives are a session matter; here they would only crowd the wire.
        s->m_KeepAliveTime = UINT64_MAX;
        sessions.push_back(s);
        return s;
    }
    // Receives one message and collects what the node sends in return at the same clock reading.
    // No time passes in between, so an answer has to be ready at once to be seen here.
    std::vector<Sent> Deliver(const Incoming& in) {
        CaptureStdout quiet;
        (void)node.Receive(in.header, in.body, clock.Monotonic());
        return node.Drain(clock.Monotonic());
    }
};

// ---- "Discover" and "Discover_old" ----

struct DiscoverCase {
    const char* name;
    const char* method;
    const char* config;  // NULL: no configuration loaded
    Bytes head;          // what comes before the session triples
};

class DeviceDiscover : public DeviceFixture, public ::testing::WithParamInterface<DiscoverCase> {};

TEST_P(DeviceDiscover, AnswersTheRequesterWithItsTextsAndTheSessionsOpenToIt) {
    const DiscoverCase& c = GetParam();
    std::unique_ptr<ScopedConfig> config;
    if (c.config) config = std::make_unique<ScopedConfig>(c.config);
    const ComValue services = V("STRING(Services)");
    const ComValue zero = V("UI8(0)");
    const ComValue app = UUIDValue(kTypeB);
    const ComValue other = UUIDValue(kOther);
    // Of the three sessions, the requester may see the unbound one and the one bound to it. They
    // are listed in the order they were opened, each as type, ID and instance.
    Open(kTypeA, services, zero, nullptr);
    Open(kTypeB, app, zero, &peer);
    Open(kTypeB, app, V("UI8(1)"), &other);  // bound to someone else: not listed

    const std::vector<Sent> out = Deliver(Incoming(2, c.method).From(peer));
    ASSERT_EQ(1u, out.size());
    const Sent& a = out[0];
    EXPECT_EQ(3u, a.header.type);
    EXPECT_TRUE(SameValue(peer, a.header.destination));
    EXPECT_TRUE(SameValue(me, a.header.source));
    EXPECT_TRUE(SameValue(V("UI16(7)"), a.header.messageID));
    const Bytes expected = Concat({c.head, TypeBytes(kTypeA), Wire(services), Wire(zero), TypeBytes(kTypeB), Wire(app),
                                   Wire(zero)});
    EXPECT_EQ(HexBytes(expected), HexBytes(a.body));
}

const Bytes kZeros16(16, 0);

// Without a configuration the name and the area each shrink to a single zero byte, which gives the
// {0x00, 0x00}. "Discover_old" sends just the name, with no version byte, zeros or area.
INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceDiscover,
    ::testing::Values(
        DiscoverCase{"Discover", "Discover", R"({"name":"Boiler room","area":"Basement"})",
                     Concat({{0x01}, kZeros16, Text("Boiler room"), Text("Basement")})},
        DiscoverCase{"DiscoverWithoutConfiguration", "Discover", nullptr, Concat({{0x01}, kZeros16, {0x00, 0x00}})},
        DiscoverCase{"DiscoverWithoutArea", "Discover", R"({"name":"REV04"})",
                     Concat({{0x01}, kZeros16, Text("REV04"), {0x00}})},
        DiscoverCase{"DiscoverOld", "Discover_old", R"({"name":"Boiler room","area":"Basement"})", Text("Boiler room")}),
    [](const ::testing::TestParamInfo<DiscoverCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, DiscoverToAllIsAnsweredByEveryDeviceOfTheTransport) {
    // The request names no destination, so both devices of the transport answer. Their answers
    // come out in the order the devices were created, and each carries its own source.
    const ComValue second = UUIDValue(kOther);
    {
        CaptureStdout quiet;
        (void)node.Device(second);
    }
    const std::vector<Sent> out = Deliver(Incoming(2, "Discover").From(peer));
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(SameValue(me, out[0].header.source));
    EXPECT_TRUE(SameValue(second, out[1].header.source));
    for (const Sent& s : out) EXPECT_TRUE(SameValue(peer, s.header.destination));
}

TEST_F(DeviceFixture, DiscoverAddressedToAnotherDeviceOrSentByItselfGetsNoAnswer) {
    // Silence has two causes here: the destination is a different device, or the source is the
    // device's own UUID, as when it hears its own request.
    EXPECT_TRUE(Deliver(Incoming(2, "Discover").From(peer).To(UUIDValue(kOther))).empty());
    EXPECT_TRUE(Deliver(Incoming(2, "Discover").From(me)).empty());
}

// ---- "Sign" ----

// The device's own key pair, stored where the device looks for it.
void StoreKeys(const char* uuidText) {
    // A failed ASSERT in here returns from this helper alone and not from the calling test, which
    // therefore checks for itself that the device has both keys.
    CaptureStdout quiet;
    // The path is relative, so the caller must already be in a fresh temporary directory; mkdir
    // fails if the directory exists, which limits this to one call for each directory.
    ASSERT_EQ(0, mkdir("certs", 0700));
    ComPrivateKey* priv = nullptr;
    // Any result from 0 up counts as success for the two InitializePtr calls, whereas the other
    // key functions must return exactly 0.
    ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, &priv), 0);
    ASSERT_EQ(0, ComPrivateKey_Generate(priv, 1, uuidText, nullptr));
    ComPublicKey* pub = nullptr;
    ASSERT_GE(ComPublicKey_InitializePtr(nullptr, &pub), 0);
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(priv, pub));
    pub->m_ID = priv->m_ID;
    ASSERT_EQ(0, ComPrivateKey_Save(priv));
    ASSERT_EQ(0, ComPublicKey_Save(pub));
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
}

// The expected status is the first byte of the answer read as a signed number, so -5 arrives as
// 0xFB. The value -100 is never on the wire; it marks the cases where the device must stay silent.
struct SignCase {
    const char* name;
    bool verifier;           // a signature verifier is installed
    bool prove;              // it proves the signer
    bool signedBody;         // the request carries a signature prefix
    const char* signer;      // whose signature (the source is kPeer)
    const char* rights;      // NULL: the default rights
    Bytes content;           // what follows the prefix
    int status;              // -100: no answer at all
};

const Bytes kChallenge = Pattern(16, 3);
// A version byte of 1 and a length byte of 16 precede the challenge, which makes 18 bytes.
const Bytes kSignRequest = Concat({{0x01, 16}, kChallenge});

class DeviceSign : public ::testing::TestWithParam<SignCase> {};

// A request passes through the verifier, if there is one, and then to the device, which checks the
// form and length of the challenge before it signs. The session opened along the way is a trap:
// its counter must stay at zero in every case.
TEST_P(DeviceSign, SignsASixteenByteChallengeForAnyoneAndNothingElse) {
    const SignCase& c = GetParam();
    TempWorkDir dir;
    TestClock clock;
    // The keys must be on disk before node.Device creates the device, as that is when it loads
    // them; the checks on m_PrivateKey and m_PublicKey below depend on this order.
    StoreKeys(kMe);
    std::unique_ptr<ScopedConfig> config;
    if (c.rights) config = std::make_unique<ScopedConfig>((std::string(R"({"rights":")") + c.rights + "\"}").c_str());
    // The verifier is held by pointer so that a case can do without one: constructing it is what
    // installs it, and it then stays in place until the test ends.
    std::unique_ptr<FakeVerifier> verifier;
    if (c.verifier) {
        verifier = std::make_unique<FakeVerifier>();
        verifier->prove = c.prove;
    }
    Node node;
    const ComValue me = UUIDValue(kMe), peer = UUIDValue(kPeer);
    wComDevice* dev = nullptr;
    {
        CaptureStdout quiet;
        dev = node.Device(me);
    }
    ASSERT_NE(nullptr, dev->m_PrivateKey);
    ASSERT_NE(nullptr, dev->m_PublicKey);
    // A session on the request's identifiers must never see a "Sign".
    int sessionCalls = 0;
    wComSession* s = nullptr;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(dev, kTypeA, &me, &me, nullptr, &s));
    }
    s->m_KeepAliveTime = UINT64_MAX;
    s->m_Callbacks.user = &sessionCalls;
    s->m_Callbacks.received = [](void* u, ComMessage*, uint64_t) { return ++*static_cast<int*>(u), 1; };

    Incoming in(2, "Sign");
    in.From(peer).To(me).Session(me, me);
    // The flag and the prefix go together: a signed body starts with the signature prefix and the
    // challenge follows it, while an unsigned body starts directly with the version byte.
    in.header.isSigned = c.signedBody ? 1 : 0;
    in.Body(c.signedBody ? Concat({FakeVerifier::Prefix(UUIDValue(c.signer)), c.content}) : c.content);
    CaptureStdout out;
    (void)node.Receive(in.header, in.body, clock.Monotonic());
    const std::vector<Sent> wire = node.Drain(clock.Monotonic());
    const std::string printed = out.Stop();
    EXPECT_EQ(0, sessionCalls);

    if (c.status == -100) {
        EXPECT_TRUE(wire.empty());
    } else {
        ASSERT_EQ(1u, wire.size()) << printed;
        const Bytes& body = wire[0].body;
        EXPECT_EQ(3u, wire[0].header.type);
        EXPECT_TRUE(SameValue(peer, wire[0].header.destination));
        ASSERT_GE(body.size(), 1u);
        // The cast restores the sign of the status, since the body holds unsigned bytes.
        EXPECT_EQ(c.status, static_cast<int8_t>(body[0])) << printed;
        if (c.status == 0) {
            // A success is the status byte, a length byte of 128 and a signature of that length,
            // 130 bytes in all. A refusal is the status byte alone.
            ASSERT_EQ(2u + 128u, body.size());
            EXPECT_EQ(128, body[1]);
            // RSA PKCS#1 v1.5 over the SHA-256 of the challenge itself, as any peer checks it.
            ComKey* key = ComPublicKey_GetKey(dev->m_PublicKey);
            EXPECT_EQ(0, ComKey_VerifySignature(key, kChallenge.data(), kChallenge.size(), &body[2], 128));
        } else {
            EXPECT_EQ(1u, body.size());
        }
    }
    CaptureStdout quiet;
    wComSession_Dispose(s);
}

// A well-formed request with the wrong challenge length is answered with -5, even when a verified
// signer sends it. A malformed one gets no answer: version 2, a stated length of 20 with 16 bytes
// present, or no length byte at all. Missing rights and an unproven signature do not prevent
// signing, but a signed request with no verifier installed is dropped.
INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceSign,
    ::testing::Values(
        SignCase{"VerifiedSignerWithDefaultRights", true, true, true, kPeer, nullptr, kSignRequest, 0},
        SignCase{"Unsigned", true, true, false, kPeer, nullptr, kSignRequest, 0},
        SignCase{"UnsignedWithoutAVerifier", false, false, false, kPeer, nullptr, kSignRequest, 0},
        SignCase{"SignedWithoutAVerifier", false, false, true, kPeer, nullptr, kSignRequest, -100},
        SignCase{"SignatureNotProven", true, false, true, kPeer, nullptr, kSignRequest, 0},
        SignCase{"NoRightsForAnyone", true, true, false, kPeer, "00000000-0000-0000-0000-000000000000#XXXXX;",
                 kSignRequest, 0},
        SignCase{"FifteenBytes", true, true, false, kPeer, nullptr, Concat({{0x01, 15}, Pattern(15, 3)}), -5},
        SignCase{"SeventeenBytes", true, true, false, kPeer, nullptr, Concat({{0x01, 17}, Pattern(17, 3)}), -5},
        SignCase{"NoBytes", true, true, false, kPeer, nullptr, {0x01, 0}, -5},
        SignCase{"ThirtyTwoBytesFromASignerGrantedEverything", true, true, true, kPeer, nullptr,
                 Concat({{0x01, 32}, Pattern(32, 3)}), -5},
        SignCase{"VersionTwo", true, true, true, kPeer, nullptr, Concat({{0x02, 16}, kChallenge}), -100},
        SignCase{"FewerBytesThanStated", true, true, true, kPeer, nullptr, Concat({{0x01, 20}, kChallenge}), -100},
        SignCase{"NoLengthByte", true, true, true, kPeer, nullptr, {0x01}, -100}),
    [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, SignWithoutAKeyAnswersMinusOne) {
    FakeVerifier verifier;
    // The fixture's fresh directory holds no stored keys, so the device exists without one. The
    // request itself is valid, which leaves the missing key as the reason for the refusal.
    ASSERT_EQ(nullptr, dev->m_PrivateKey);
    Incoming in(2, "Sign");
    in.From(peer).To(me);
    in.header.isSigned = 1;
    in.Body(Concat({FakeVerifier::Prefix(peer), kSignRequest}));
    const std::vector<Sent> out = Deliver(in);
    ASSERT_EQ(1u, out.size());
    // 0xFF is the status -1 as one byte, with no length or signature after it.
    EXPECT_EQ((Bytes{0xFF}), out[0].body);
}

// ---- sending whole or segmented ----

struct SendCase {
    const char* name;
    int maxSize;        // below the transport
    uint32_t type;
    uint32_t bodySize;
    bool destination;
    int result;
    uint32_t firstType;  // the type of the first message handed down; 0 for none
    uint32_t heldType;   // the message's own type once sent
};

class DeviceSend : public DeviceFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(DeviceSend, ABodyThatDoesNotFitGoesSegmentedOrIsRefusedNeverWhole) {
    const SendCase& c = GetParam();
    // The limit is set before the send because the device decides there between sending whole,
    // segmenting and refusing.
    node.maxSize = c.maxSize;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(dev, c.type, -1, &m));
    if (c.destination) m->destination = peer;
    const Bytes body = Pattern(c.bodySize);
    ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), c.bodySize));
    CaptureStdout out;
    EXPECT_EQ(c.result, wComDevice_SendMessage(dev, m, 2000, 0));
    EXPECT_EQ(c.heldType, m->type);
    node.Work(clock.Monotonic());  // a transfer starts
    node.Work(clock.Monotonic());  // and sends its request
    const std::vector<Sent> wire = node.Drain(clock.Monotonic());
    const std::string printed = out.Stop();
    if (c.firstType == 0) {
        EXPECT_TRUE(wire.empty());
        EXPECT_EQ(wComTransport_State_Created, m->transportState);
        // A refused message stays in the created state and still belongs to the caller, so the
        // test destroys it. An accepted one is left to the device and must not be destroyed here.
        wComDevice_DestroyMessage(dev, m);
    } else {
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(c.firstType, wire[0].header.type);
        if (c.firstType == 11) {
            // The original is held back while the transfer runs. The transfer's request starts at
            // address 0 and states the whole body's length in segmentSize, 389 in the case just
            // over the limit, not the size of one piece.
            EXPECT_EQ(wComTransport_State_Held, m->transportState);
            EXPECT_EQ(0u, wire[0].header.address);
            EXPECT_EQ(c.bodySize, wire[0].header.segmentSize);
        } else {
            EXPECT_EQ(body, wire[0].body);
        }
    }
    // Result 3 marks a body too large for one message with no destination to run a transfer with;
    // the reason is printed as well as returned.
    if (c.result == 3) {
        EXPECT_NE(std::string::npos, printed.find("No segmented broadcast!\r\n"));
    }
}

// The room for a body is maxSize less 12. At 400 that is 388, so 389 bytes is the first size to be
// segmented; at 12 it is 0, so even a single byte is refused, as no piece of it could be sent
// either. The last two cases sit on either side of wComSegment_MaxTransferSize, which is itself
// still accepted.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DeviceSend,
    ::testing::Values(
        // 400 below leaves 388 bytes of body for one message.
        SendCase{"ExactlyRoomGoesWhole", 400, 8, 388, true, 0, 8, 8},
        SendCase{"OneMoreIsSegmented", 400, 8, 389, true, 0, 11, 8},
        SendCase{"SegmentedMessageWithoutReplyBecomesOneToAcknowledge", 400, 5, 389, true, 0, 11, 6},
        SendCase{"NoSegmentedBroadcast", 400, 8, 389, false, 3, 0, 8},
        SendCase{"NoRoomBelowIsRefused", 12, 5, 1, true, -4, 0, 5},
        SendCase{"BeyondWhatATransferCarriesIsRefused", 400, 8, wComSegment_MaxTransferSize + 1, true, -4, 0, 8},
        SendCase{"AtWhatATransferCarries", 400, 8, wComSegment_MaxTransferSize, true, 0, 11, 8}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// ---- sessions on the device ----

TEST_F(DeviceFixture, MessagesGoToTheSessionsOfTheirIdentifiersAndTheRestToTheRawHandler) {
    struct Seen {
        std::vector<std::string> who;
    } seen;
    auto open = [&](const char* name, const ComValue& id, const ComValue& inst) {
        wComSession* s = Open(kTypeA, id, inst, nullptr);
        // Each session needs the shared record and its own name, but the handler captures nothing
        // and gets one pointer, so both go into a heap pair. The loop at the end of the test frees
        // these pairs, and no message may be delivered after that.
        s->m_Callbacks.user = new std::pair<Seen*, std::string>(&seen, name);
        s->m_Callbacks.received = [](void* u, ComMessage*, uint64_t) {
            auto* p = static_cast<std::pair<Seen*, std::string>*>(u);
            p->first->who.push_back(p->second);
            return 1;
        };
        return s;
    };
    // Sessions a and c share both identifiers, while b differs in the instance alone. A message
    // for instance 0 must reach a and c in that order and pass b by, and the 1 that a's handler
    // returns does not keep it from c.
    wComSession* a = open("a", V("STRING(x)"), V("UI8(0)"));
    wComSession* b = open("b", V("STRING(x)"), V("UI8(1)"));
    wComSession* c = open("c", V("STRING(x)"), V("UI8(0)"));
    // The raw handler records into the same list, so the comparisons also prove that it stays out
    // when a session has taken the message.
    dev->m_FuncOut.user = &seen;
    dev->m_FuncOut.received = [](void* u, ComMessage*, uint64_t) {
        static_cast<Seen*>(u)->who.push_back("raw");
        return 1;
    };

    (void)Deliver(Incoming(5, "m").From(peer).Session(V("STRING(x)"), V("UI8(0)")).Body({1, 2, 3}));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), seen.who);
    seen.who.clear();
    (void)Deliver(Incoming(5, "m").From(peer).Session(V("STRING(y)"), V("UI8(0)")).Body({1}));
    EXPECT_EQ((std::vector<std::string>{"raw"}), seen.who);
    seen.who.clear();
    // Link-local and request types 1 to 4 that no session takes are not the raw handler's.
    (void)Deliver(Incoming(1, "m").From(peer).Session(V("STRING(y)"), V("UI8(0)")));
    EXPECT_TRUE(seen.who.empty());
    for (wComSession* s : {a, b, c}) delete static_cast<std::pair<Seen*, std::string>*>(s->m_Callbacks.user);
}

TEST_F(DeviceFixture, ASessionEndedByAHandlerDuringDispatchIsSkippedSafely) {
    // Both sessions have the same identifiers and would both receive the message. The first one's
    // handler destroys the second while the device is still going through its sessions, so the
    // device must not touch the freed one afterwards.
    wComSession* first = Open(kTypeA, V("STRING(x)"), V("UI8(0)"), nullptr);
    wComSession* second = Open(kTypeA, V("STRING(x)"), V("UI8(0)"), nullptr);
    // Emptying the list keeps TearDown from disposing sessions that this test ends itself.
    sessions.clear();  // the handler ends both
    struct Ctx {
        wComDevice* dev;
        wComSession* other;
        int calls = 0;
    } ctx{dev, second};
    first->m_Callbacks.user = &ctx;
    first->m_Callbacks.received = [](void* u, ComMessage*, uint64_t) {
        auto* c = static_cast<Ctx*>(u);
        ++c->calls;
        wComDevice_DestroySession(c->dev, c->other);
        return 1;
    };
    second->m_Callbacks.user = &ctx;
    second->m_Callbacks.received = [](void* u, ComMessage*, uint64_t) { return ++static_cast<Ctx*>(u)->calls, 1; };
    (void)Deliver(Incoming(5, "m").From(peer).Session(V("STRING(x)"), V("UI8(0)")).Body({1}));
    // One call means the second session's handler did not run, as both handlers count in the same
    // place.
    EXPECT_EQ(1, ctx.calls);
    CaptureStdout quiet;
    // The handler destroyed just the second session; the first is ended here, once its own handler
    // has returned.
    wComDevice_DestroySession(dev, first);
}

TEST_F(DeviceFixture, NewNetworkIdMakesEverySessionSendItsKeepAliveOnTheNextStep) {
    wComSession* s = Open(kTypeA, V("STRING(x)"), V("UI8(0)"), nullptr);
    wComSession* t = Open(kTypeA, V("STRING(y)"), V("UI8(0)"), nullptr);
    CaptureStdout quiet;
    // Open set both keep-alive times to UINT64_MAX, so this step sends nothing. It shows that the
    // two messages below come from the change of network ID and not from the ordinary schedule.
    node.Work(clock.Monotonic());
    EXPECT_TRUE(node.Drain(clock.Monotonic()).empty());
    const ComValue net = V("STRING(site-7)");
    wComDevice_SetNetworkID(dev, &net);
    clock.Advance(100);
    node.Work(clock.Monotonic());
    const std::vector<Sent> wire = node.Drain(clock.Monotonic());
    ASSERT_EQ(2u, wire.size());
    for (const Sent& m : wire) {
        EXPECT_EQ(1u, m.header.type);
        EXPECT_STREQ("CF", m.header.method.value.text);
        // The keep-alives already carry the new network ID, so it is in place before they are
        // built.
        EXPECT_TRUE(SameValue(net, m.header.network));
    }
    EXPECT_TRUE(SameValue(V("STRING(x)"), wire[0].header.sessionID));
    EXPECT_TRUE(SameValue(V("STRING(y)"), wire[1].header.sessionID));
    // After sending, each session has its next keep-alive in the future, so it does not repeat on
    // every step.
    EXPECT_LT(clock.Monotonic(), s->m_KeepAliveTime);
    EXPECT_LT(clock.Monotonic(), t->m_KeepAliveTime);
}

// ---- what the devices and sessions have to send ----

int Produce(void* user, ComMessage* m, uint64_t) {
    // The user pointer is a tag that becomes the body, and the result 1 reports a message to send.
    // It produces one every time it is asked, so a source that is served unfairly shows up in the
    // counts. Source, network, session and destination are left for the device or session to fill
    // in.
    const char* tag = static_cast<const char*>(user);
    m->type = 5;
    return Buffer_AddBuffer(&m->buffer, tag, static_cast<uint32_t>(std::strlen(tag) + 1)) == 0 ? 1 : 0;
}

TEST_F(DeviceFixture, EveryDeviceAndSessionWithSomethingToSendIsServedInTurnAndStamped) {
    const ComValue second = UUIDValue(kOther);
    const ComValue net = V("STRING(site)");
    wComDevice* other = nullptr;
    {
        CaptureStdout quiet;
        // The second device has a network ID and the first has none, so the network field shows
        // which device stamped a message.
        other = node.Device(second, &net);
    }
    // The callback's user pointer is not const, so the tags are writable arrays rather than string
    // literals. Being static, they outlast the sessions and devices that point to them.
    static char rawTag[] = "raw", oneTag[] = "one", twoTag[] = "two";
    dev->m_FuncOut.user = rawTag;
    dev->m_FuncOut.next = Produce;
    wComSession* one = Open(kTypeA, V("STRING(one)"), V("UI8(1)"), &peer);
    one->m_Callbacks.user = oneTag;
    one->m_Callbacks.next = Produce;
    wComSession* two = nullptr;
    {
        CaptureStdout quiet;
        const ComValue id = V("STRING(two)"), inst = V("UI8(2)");
        ASSERT_EQ(0, wComDevice_CreateSession(other, kTypeA, &id, &inst, nullptr, &two));
    }
    two->m_KeepAliveTime = UINT64_MAX;
    two->m_Callbacks.user = twoTag;
    two->m_Callbacks.next = Produce;
    sessions.push_back(two);

    std::map<std::string, int> served;
    for (int i = 0; i < 12; ++i) {
        for (const Sent& m : node.Drain(clock.Monotonic(), 1)) {
            // The tag travels with its terminating zero; going through c_str() cuts the text
            // there, so that it compares equal to "one" or "two".
            const std::string tag = BodyText(m.body).c_str();
            ++served[tag];
            const bool onOther = tag == "two";
            EXPECT_TRUE(SameValue(onOther ? second : me, m.header.source)) << tag;
            EXPECT_TRUE(SameValue(onOther ? net : None(), m.header.network)) << tag;
            if (tag == "one") {
                EXPECT_TRUE(SameValue(V("STRING(one)"), m.header.sessionID));
                EXPECT_TRUE(SameValue(V("UI8(1)"), m.header.sessionInstance));
                // Session one is bound to the peer and its messages are addressed to it, while
                // session two is bound to no one and its messages go out without a destination.
                EXPECT_TRUE(SameValue(peer, m.header.destination));
            } else if (tag == "two") {
                EXPECT_TRUE(SameValue(V("STRING(two)"), m.header.sessionID));
                EXPECT_TRUE(SameValue(None(), m.header.destination));
            } else {
                EXPECT_EQ("raw", tag);
                EXPECT_TRUE(SameValue(None(), m.header.sessionID));
            }
        }
    }
    // A device whose round ends gives up that call: every producer is still served every few calls.
    EXPECT_GE(served["raw"], 2);
    EXPECT_GE(served["one"], 2);
    EXPECT_GE(served["two"], 2);
    // Twelve rounds have to bring at least eight messages, which leaves room for rounds that end
    // without one while still catching a turn order that wastes most of them.
    EXPECT_GE(served["raw"] + served["one"] + served["two"], 8);
}

// ---- removal ----

TEST_F(DeviceFixture, RemovedDeviceLeavesItsSessionsWithoutDeviceAndCancelsWhatItHeld) {
    wComSession* s = Open(kTypeA, V("STRING(x)"), V("UI8(0)"), nullptr);
    // A limit of 100 leaves 88 bytes for a body, so the 300 bytes below need a transfer. The
    // device then holds the original message while it is being removed.
    node.maxSize = 100;
    ComMessage* big = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(dev, 8, -1, &big));
    big->destination = peer;
    const Bytes body = Pattern(300);
    ASSERT_EQ(0, Buffer_AddBuffer(&big->buffer, body.data(), 300));
    EventLog log;
    ASSERT_EQ(0, ComMessage_SetCallback(big, EventLog::Callback, &log));
    std::vector<Sent> wire;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_SendMessage(dev, big, 2000, 0));
        // The first step starts the transfer and the second sends its request, as in the tests of
        // segmented sending.
        node.Work(clock.Monotonic());
        node.Work(clock.Monotonic());
        wire = node.Drain(clock.Monotonic());
    }
    ASSERT_EQ(1u, wire.size());  // the transfer's request is out
    EXPECT_EQ(11u, wire[0].header.type);

    wComDevice* gone = dev;
    {
        CaptureStdout quiet;
        // Removal happens in two stages. This call clears the caller's pointer and marks the
        // device so that lookups fail at once; the next step of the node frees it. The fixture's
        // dev still holds the old address and must not be used from then on.
        wComTransport_RemoveDevice(&node.t, &gone);
    }
    EXPECT_EQ(nullptr, gone);
    EXPECT_EQ(1, wComTransport_GetDevice(&node.t, &me, nullptr, &gone));  // marked: no longer found
    {
        CaptureStdout quiet;
        node.Work(clock.Monotonic());  // cleaned up and freed
    }
    EXPECT_EQ(0u, node.t.m_Devices.count);
    // The session outlives its device: its link is cleared, so creating a message on it fails with
    // -2 instead of reaching freed memory, and TearDown can still dispose it.
    EXPECT_EQ(nullptr, s->m_Device);
    ComMessage* m = nullptr;
    EXPECT_EQ(-2, wComSession_CreateMessage(s, nullptr, 5, "x", -1, &m));
    {
        CaptureStdout quiet;
        node.Work(clock.Monotonic());
        node.Work(clock.Monotonic());
    }
    // The held message reports its end to its callback although the device is gone. Each event
    // must come exactly once, so removal and the later steps do not both report it.
    EXPECT_EQ(1, log.Count(11)) << testing::PrintToString(log.Events());
    EXPECT_EQ(1, log.Count(12));
    // The request of the transfer ends at its own time-out, without a sender to call back.
    EXPECT_EQ(1u, node.t.m_Queue.count);
    // Moving the clock by the 2000 ms given to the send lets the leftover request expire, and the
    // steps after it empty the queue.
    clock.Advance(2000);
    {
        CaptureStdout quiet;
        node.Work(clock.Monotonic());
        node.Work(clock.Monotonic());
    }
    EXPECT_EQ(0u, node.t.m_Queue.count);
}

}  // namespace
