// Session security between two transports under the test clock: the "Encrypt" exchange and the
// encrypted channel it makes, signed and encrypted requests and answers, the life of a channel,
// and every way a message that is not what it claims is turned away.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSecurity.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "tests/network/rozo/SecurityTestUtil.h"

using namespace vz::test;

namespace {

// A service behind a session: what its handlers saw, and what it answers.
struct Service {
    struct Seen {
        std::string method;
        std::string body;  // the request object, compact
        bool verified;
        std::string signer;
        bool decrypted;
    };
    std::vector<Seen> json;
    std::vector<Bytes> raw;
    const char* data = R"({"ok":"answer-words"})";

    static int Json(void* u, ComMessage* m, json_t* body, json_t** data, uint64_t) {
        auto* self = static_cast<Service*>(u);
        char* text = json_dumps(body, JSON_COMPACT);
        char signer[37];
        uuid_ToString(m->signer, signer);
        self->json.push_back({m->method.value.text, text ? text : "", m->isVerified == 1, signer,
                              m->isAESDecrypted == 1});
        free(text);
        if (self->data) *data = json_loads(self->data, 0, nullptr);
        return 0;
    }
    static int Raw(void* u, ComMessage* m, uint64_t) {
        static_cast<Service*>(u)->raw.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        return 1;
    }
    void Serve(wComSession* s) {
        s->m_Callbacks.user = this;
        s->m_Callbacks.json = Json;
        s->m_Callbacks.received = Raw;
    }
};

// A accepts nothing; B offers the service and takes encrypted channels; A asks B for one.
struct Channel : Duo, ::testing::Test {
    ComValue sid = V("STRING(Services)");
    ComValue inst = V("UI8(0)");
    wComSession* sA = nullptr;
    wComSession* sB = nullptr;
    Service service;
    SessionEvents eventsA, eventsB;

    void SetUp() override {
        CaptureStdout quiet;
        // The key directory that verifies signatures runs as a task.
        ASSERT_LE(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, wComDevice_CreateSession(devB, kServiceType, &sid, &inst, nullptr, &sB));
        service.Serve(sB);
        eventsB.On(sB);
        ASSERT_EQ(0, wComDevice_CreateSession(devA, kServiceType, &sid, &inst, &idB, &sA));
        eventsA.On(sA);
    }
    void TearDown() override {
        CaptureStdout quiet;
        wComSession_Dispose(sA);
        wComSession_Dispose(sB);
        // Verifying signatures registers the signers with the key directory.
        Auth_Client_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    // Asks for the channel and runs until it stands (at most 5 s); answers what was printed.
    std::string Establish() {
        EXPECT_EQ(0, wComSession_Encrypt(sA));
        std::string printed;
        for (int i = 0; i < 50 && sA->m_EncryptionState != wComSession_Encryption_Established; ++i) printed += RunFor(100);
        EXPECT_EQ(wComSession_Encryption_Established, sA->m_EncryptionState) << printed;
        return printed;
    }
    wComSession* Spawned() const {
        return sB->m_Spawned.count == 1 ? static_cast<wComSession*>(sB->m_Spawned.first->item) : nullptr;
    }
    // Sends a JSON request from A on its session, signed or not.
    void Request(const char* method, const char* json, bool sign, EventLog* log) {
        CaptureStdout quiet;
        json_t* object = json_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        ASSERT_EQ(0, wComSession_CreateJSONMessage(sA, nullptr, 8, method, object, &m));
        json_decref(object);
        const int r = sign ? wComSession_SendSignedMessage(sA, devA->m_PrivateKey, m, 2000, 1, EventLog::Callback, log)
                           : wComSession_SendMessage(sA, m, 2000, 1, EventLog::Callback, log);
        ASSERT_EQ(0, r);
    }
};

}  // namespace

TEST_F(Channel, EncryptMakesOneChannelWhoseRequestsAndAnswersTravelEncryptedAndSigned) {
    const std::string printed = Establish();

    // One "Encrypt": signed by A (the sender), RSA-encrypted for B: prefix 145 + RSA block 128.
    const std::vector<Sent> offers = Of(wireAB, 2, "Encrypt");
    ASSERT_EQ(1u, offers.size());
    const Sent& offer = offers[0];
    EXPECT_EQ(1, offer.header.isSigned);
    EXPECT_EQ(1, offer.header.isRSA);
    ASSERT_EQ(273u, offer.body.size());
    EXPECT_EQ(0, std::memcmp(offer.body.data(), idA.value.uuid, 16));
    EXPECT_EQ(128, offer.body[16]);

    // B spawned one session for A, whose key is the one A made; its id came back in the answer.
    wComSession* spawned = Spawned();
    ASSERT_NE(nullptr, spawned) << printed;
    wComSession* sub = sA->m_EncryptedSession;
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(wComSession_Encryption_Encrypted, spawned->m_EncryptionState);
    EXPECT_EQ(wComSession_Encryption_Encrypted, sub->m_EncryptionState);
    EXPECT_EQ(0, std::memcmp(spawned->m_SessionKey.key, sub->m_SessionKey.key, 32));
    EXPECT_EQ(32u, sub->m_SessionKey.keyLength);
    EXPECT_TRUE(SameValue(spawned->m_SessionID, sub->m_SessionID));
    EXPECT_EQ(ComValue_Type_UUID, spawned->m_SessionID.type);
    EXPECT_TRUE(SameValue(idA, spawned->m_RemoteID));
    EXPECT_TRUE(SameValue(idB, sub->m_RemoteID));
    EXPECT_EQ(0, std::memcmp(spawned->m_Signer, idA.value.uuid, 16));
    EXPECT_EQ(1, sB->m_Authenticated);
    const std::vector<Sent> answers = Of(wireBA, 3, "Encrypt");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0, answers[0].body[0]);
    ASSERT_EQ(18u, answers[0].body.size());  // status, UUID type byte, 16 bytes
    EXPECT_EQ(0, std::memcmp(answers[0].body.data() + 2, spawned->m_SessionID.value.uuid, 16));
    EXPECT_EQ(1, eventsA.Count(wComSession_Event_Encrypted));
    EXPECT_EQ(sub, eventsA.data.back());
    EXPECT_EQ(1, eventsB.Count(wComSession_Event_NewEncryptSpawn));
    EXPECT_NE(std::string::npos, printed.find("Establishing encrypted session to UUID(" + std::string(kDevB)));
    EXPECT_NE(std::string::npos, printed.find("Encrypted session spawned to UUID(" + std::string(kDevB)));

    // A signed request on the channel: B's service sees it decrypted and its signer proven; the
    // answer comes back decrypted. Neither shows on the wire.
    EventLog log;
    const size_t before = wireAB.size();
    Request("list", R"({"x":"secret-words"})", true, &log);
    RunFor(300);
    ASSERT_EQ(1u, service.json.size());
    EXPECT_EQ("list", service.json[0].method);
    EXPECT_EQ(R"({"x":"secret-words"})", service.json[0].body);
    EXPECT_TRUE(service.json[0].verified);
    EXPECT_EQ(kDevA, service.json[0].signer);
    EXPECT_TRUE(service.json[0].decrypted);
    const std::vector<Sent> requests = Of(std::vector<Sent>(wireAB.begin() + before, wireAB.end()), 8, "list");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(1, requests[0].header.isAES);
    EXPECT_EQ(1, requests[0].header.isSigned);
    EXPECT_TRUE(SameValue(sub->m_SessionID, requests[0].header.sessionID));
    EXPECT_FALSE(Contains(requests[0].body, "secret-words"));
    const std::vector<Sent> replies = Of(wireBA, 9, nullptr);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(1, replies[0].header.isAES);
    EXPECT_FALSE(Contains(replies[0].body, "answer-words"));

    ASSERT_EQ(1u, log.entries.size() - std::count_if(log.entries.begin(), log.entries.end(),
                                                      [](const EventLog::Entry& e) { return e.event != 6; }));
    const auto answer = std::find_if(log.entries.begin(), log.entries.end(),
                                     [](const EventLog::Entry& e) { return e.event == 6; });
    EXPECT_EQ(std::string(R"({"code":0,"data":{"ok":"answer-words"}})") + '\0', BodyText(answer->replyBody));
    EXPECT_EQ(1, answer->reply.isAESDecrypted);
}

TEST_F(Channel, AnEmptyBodyArrivesAsFifteenBytesAndAnUnsignedRequestIsNotVerified) {
    Establish();
    CaptureStdout quiet;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(sA, nullptr, 5, "raw", -1, &m));
    ASSERT_EQ(0, wComSession_SendMessage(sA, m, 1000, 0, nullptr, nullptr));
    EventLog log;
    Request("list", R"({"y":2})", false, &log);
    RunFor(300);
    ASSERT_EQ(1u, service.raw.size());
    EXPECT_EQ(15u, service.raw[0].size());
    ASSERT_EQ(1u, service.json.size());
    EXPECT_FALSE(service.json[0].verified);
    EXPECT_TRUE(service.json[0].decrypted);
}

TEST_F(Channel, APlaintextAnswerOnTheChannelIsDroppedAndTheRealOneStillCounts) {
    Establish();
    EventLog log;
    bToA = false;  // B's encrypted answer is held back for now
    Request("list", R"({"z":3})", false, &log);
    RunFor(100);
    const std::vector<Sent> replies = Of(wireBA, 9, nullptr);
    ASSERT_EQ(1u, replies.size());

    // A forged answer in plaintext, with everything else of the real one.
    Sent forged = replies[0];
    forged.header.isAES = 0;
    const std::string text = std::string(R"({"code":0,"data":"forged"})") + '\0';
    forged.body.assign(text.begin(), text.end());
    std::string printed;
    {
        CaptureStdout out;
        (void)a.Receive(forged.header, forged.body, clock.Monotonic());
        printed = out.Stop();
    }
    EXPECT_TRUE(std::none_of(log.entries.begin(), log.entries.end(), [](const EventLog::Entry& e) { return e.event == 6; }));
    EXPECT_NE(std::string::npos, printed.find("Plaintext answer dropped on encrypted session")) << printed;

    // The real answer comes after it and is taken.
    {
        CaptureStdout quiet;
        (void)a.Receive(replies[0].header, replies[0].body, clock.Monotonic());
    }
    const auto answer = std::find_if(log.entries.begin(), log.entries.end(),
                                     [](const EventLog::Entry& e) { return e.event == 6; });
    ASSERT_NE(log.entries.end(), answer);
    EXPECT_EQ(std::string(R"({"code":0,"data":{"ok":"answer-words"}})") + '\0', BodyText(answer->replyBody));

    // A plaintext request on the encrypted channel reaches no handler either.
    Incoming in(8, "list");
    ASSERT_NE(nullptr, Spawned());
    in.From(idA).To(idB).Session(Spawned()->m_SessionID, inst).Json(R"({"plain":1})");
    {
        CaptureStdout quiet;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
    }
    EXPECT_EQ(1u, service.json.size());
    RunFor(100);  // the finished request leaves the queue while its log is alive
}

TEST_F(Channel, AChannelLivesOnItsKeepAlivesAndIsAskedForAgainWhenItsPeerFallsSilent) {
    Establish();
    wComSession* sub = sA->m_EncryptedSession;
    ASSERT_NE(nullptr, Spawned());
    // With keep-alives both ways the channel outlives its first ten seconds many times over.
    RunFor(35000);
    EXPECT_EQ(sub, sA->m_EncryptedSession);
    EXPECT_NE(nullptr, Spawned());
    EXPECT_GE(Of(wireBA, 1, "CF").size(), 10u);

    // B falls silent towards A: A's side ends within 10 s and asks anew 1 s later; B's spawned
    // session, still hearing A, lives on meanwhile.
    const std::string subID = ComValue_ToString(&sub->m_SessionID);
    bToA = false;
    std::string printed;
    const uint64_t cut = clock.Monotonic();
    while (sA->m_EncryptedSession && clock.Monotonic() - cut < 11000) printed += RunFor(10);
    EXPECT_EQ(nullptr, sA->m_EncryptedSession);
    EXPECT_LE(clock.Monotonic() - cut, 10010u);
    EXPECT_GE(clock.Monotonic() - cut, 8000u);
    EXPECT_NE(std::string::npos, printed.find("EncryptedSession " + subID + " timeout\r\n")) << printed;
    EXPECT_EQ(1, eventsA.Count(wComSession_Event_Uncrypted));
    bToA = true;
    const size_t offers = Of(wireAB, 2, "Encrypt").size();
    printed += RunFor(1500);
    EXPECT_EQ(offers + 1, Of(wireAB, 2, "Encrypt").size()) << printed;
    EXPECT_EQ(wComSession_Encryption_Established, sA->m_EncryptionState);
    EXPECT_EQ(2u, sB->m_Spawned.count);

    // Now A falls silent: B's spawned sessions end 10 s after the last "CF" they heard.
    aToB = false;
    printed = RunFor(10200);
    EXPECT_EQ(0u, sB->m_Spawned.count);
    EXPECT_EQ(2, eventsB.Count(wComSession_Event_EncryptUnSpawned));
    EXPECT_NE(std::string::npos, printed.find(" timeout\r\n"));
}

TEST_F(Channel, WithoutTheRemotesKeyNothingIsSentAndTheWaitIsSaidEveryFiveSeconds) {
    ASSERT_EQ(0, std::remove((std::string("certs/") + kDevB + ".public").c_str()));
    EXPECT_EQ(0, wComSession_Encrypt(sA));
    EXPECT_EQ(1, wComSession_Encrypt(sA));
    const std::string printed = RunFor(10200);
    EXPECT_TRUE(Of(wireAB, 2, "Encrypt").empty());
    size_t n = 0;
    for (size_t p = printed.find("Waiting for remote key to be set before establishing encrypted session to");
         p != std::string::npos; p = printed.find("Waiting for remote key", p + 1))
        ++n;
    EXPECT_EQ(3u, n) << printed;  // at once, then 5 and 10 s later
}

TEST_F(Channel, AListenerDecidesWhetherAChannelIsTaken) {
    struct Case {
        const char* what;
        bool hooked;
        int answer;
        std::string status;  // the answer's body in hex
        bool callbacks;      // the spawned session serves like its parent
    };
    const Case cases[] = {
        {"taken with the service", true, 1, "00", true},
        {"taken without it", true, 0, "00", false},
        {"refused", true, -2, "fcfe", false},
        {"nobody listens: served as the session itself", false, 0, "00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout quiet;
        wComSession_Dispose(sB);
        ASSERT_EQ(0, wComDevice_CreateSession(devB, kServiceType, &sid, &inst, nullptr, &sB));
        service.Serve(sB);
        SessionEvents events;
        events.answer = c.answer;
        if (c.hooked) events.On(sB);
        sA->m_EncryptionState = 0;
        wComSession_Dispose(sA->m_EncryptedSession);
        sA->m_EncryptedSession = nullptr;
        const size_t from = wireBA.size();
        ASSERT_EQ(0, wComSession_Encrypt(sA));
        RunFor(300);
        const std::vector<Sent> answers = Of(std::vector<Sent>(wireBA.begin() + from, wireBA.end()), 3, "Encrypt");
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(c.status, HexOf(answers[0].body).substr(0, c.status.size()));
        if (c.status == "00") {
            ASSERT_NE(nullptr, Spawned());
            EXPECT_EQ(c.callbacks, Spawned()->m_Callbacks.json == Service::Json);
        } else {
            EXPECT_EQ(0u, sB->m_Spawned.count);
            EXPECT_NE(wComSession_Encryption_Established, sA->m_EncryptionState);
        }
        if (events.hook) (void)EventHooks_Unhook(&sB->m_Hooks, events.hook);
    }
}

// Every "Encrypt" that B cannot take, each sent as A would send it.
TEST_F(Channel, EveryFaultyEncryptIsRefusedAloneByItsSignatureOrAllAlike) {
    StoredPair keyC(kDevC);
    const Bytes key = Pattern(32, 9);
    uint8_t good[35];
    wComSecurity_BuildOffer(key.data(), good);
    const Bytes offer(good, good + 35);
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = offer;
        b[at] = v;
        return b;
    };
    const Bytes random = Pattern(128, 3);
    struct Case {
        const char* what;
        Bytes body;
        bool signedBy;  // signed by A (the sender) or, with signerC, by C
        bool signerC;
        bool rsa;
        const char* answer;  // hex of the answer body; NULL: no answer
    };
    const Case cases[] = {
        {"unsigned", keyB.EncryptedFor(offer), false, false, true, "01"},
        {"signed by another than the sender", keyC.Signed(keyB.EncryptedFor(offer)), false, true, true, "01"},
        {"not RSA-encrypted", keyA.Signed(offer), true, false, false, nullptr},
        {"a block that is no RSA block for B", keyA.Signed(random), true, false, true, "ff"},
        {"version 2", keyA.Signed(keyB.EncryptedFor(with(0, 2))), true, false, true, "ff"},
        {"key type 2", keyA.Signed(keyB.EncryptedFor(with(1, 2))), true, false, true, "ff"},
        {"key length 16", keyA.Signed(keyB.EncryptedFor(with(2, 16))), true, false, true, "ff"},
        {"a key cut short", keyA.Signed(keyB.EncryptedFor(Bytes(offer.begin(), offer.end() - 1))), true, false, true,
         "ff"},
        {"bytes after the key", keyA.Signed(keyB.EncryptedFor(Concat({offer, {7}}))), true, false, true, "ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Incoming in(2, "Encrypt");
        in.From(idA).To(idB).Session(sid, inst).Body(c.body);
        in.header.isSigned = c.signedBy || c.signerC;
        in.header.isRSA = c.rsa;
        const size_t from = wireBA.size();
        {
            CaptureStdout quiet;
            (void)b.Receive(in.header, in.body, clock.Monotonic());
        }
        RunFor(20);
        const std::vector<Sent> answers = Of(std::vector<Sent>(wireBA.begin() + from, wireBA.end()), 3, "Encrypt");
        if (!c.answer) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(1u, answers.size());
            EXPECT_EQ(c.answer, HexOf(answers[0].body));
        }
        EXPECT_EQ(0u, sB->m_Spawned.count);
    }
    // The one good form, for contrast.
    Incoming in(2, "Encrypt");
    in.From(idA).To(idB).Session(sid, inst).Body(keyA.Signed(keyB.EncryptedFor(offer)));
    in.header.isSigned = in.header.isRSA = 1;
    {
        CaptureStdout quiet;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
    }
    ASSERT_EQ(1u, sB->m_Spawned.count);
    EXPECT_EQ(0, std::memcmp(Spawned()->m_SessionKey.key, key.data(), 32));
}

TEST_F(Channel, SignedMessagesLookUpOnlyTheirOwnSignerInABoundedDirectoryAndStoreNothing) {
    // From senders nobody knows, each signing as itself, and from A signing as strangers. Each
    // sender that signs as itself is registered with the authentication client (so that its key
    // can be fetched), but never more records than the directory holds, and no file is written.
    int delivered = 0;
    sB->m_Callbacks.user = &delivered;
    sB->m_Callbacks.received = [](void* u, ComMessage*, uint64_t) { return ++*static_cast<int*>(u), 1; };
    const auto send = [&](int i, bool asItself) {
        uuid stranger;
        uuid_Generate(&stranger);
        ComValue from = UUIDValue(stranger.text);
        Bytes body(stranger.data, stranger.data + 16);
        body.push_back(128);
        const Bytes filler = Pattern(128 + 8, static_cast<uint8_t>(i));
        body.insert(body.end(), filler.begin(), filler.end());
        Incoming in(5, "anything");
        in.From(asItself ? from : idA).To(idB).Session(sid, inst).Body(body);
        in.header.isSigned = 1;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
    };
    CaptureStdout out;
    for (int i = 0; i < 40; ++i) send(i, i % 2 == 1);
    const std::string printed = out.Stop();
    // Only the 20 that came from their own signer were looked up, and none had a key.
    const auto count = [](const std::string& text, const char* what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(20u, count(printed, "Failed to get rsaKey from ComPublicKey!")) << printed;
    EXPECT_EQ(20u, count(printed, "does not come from its sender")) << printed;
    ASSERT_NE(nullptr, g_AuthClient);
    EXPECT_EQ(20u, g_AuthClient->m_Keys.count);
    EXPECT_EQ(40, delivered);  // delivered, unproven

    // A flood of made-up signers fills the directory to its bound and no further: the keyless
    // records give way to each other, and none is refused.
    CaptureStdout flood;
    for (uint32_t i = 0; i < Auth_Client_MaxKeys; ++i) send(static_cast<int>(i), true);
    const std::string flooded = flood.Stop();
    EXPECT_EQ(Auth_Client_MaxKeys, g_AuthClient->m_Keys.count);
    EXPECT_EQ(0u, count(flooded, "keys held already"));
    EXPECT_EQ(static_cast<int>(40 + Auth_Client_MaxKeys), delivered);
    // Nothing was stored for them: the folder holds the two pairs' files and nothing more.
    EXPECT_EQ("4\n", RunCommand("ls certs | wc -l"));
    // Without a key and without a server to ask, their records go once their time is up.
    {
        CaptureStdout quiet;
        clock.Advance(Auth_ClientKey_KeylessLifeMS);
        Auth_Client_Work(g_AuthClient, clock.Monotonic());
    }
    EXPECT_EQ(0u, g_AuthClient->m_Keys.count);
    Auth_Client_DisposeGlobal();
}

TEST_F(Channel, SignaturesAreCheckedBeforeAnythingIsDecrypted) {
    Establish();
    wComSession* spawned = Spawned();
    ASSERT_NE(nullptr, spawned);
    struct Case {
        const char* what;
        size_t cut;  // bytes kept of the prefix (0: whole)
        uint8_t length;
        const char* printed;
    };
    const Case cases[] = {
        {"signer cut short", 10, 128, "Failed to read signature id data from message!"},
        {"no length", 16, 128, "Failed to read signature size from message!"},
        {"length 64", 0, 64, "Invalid signature size: 64"},
        {"signature cut short", 100, 128, "Failed to read signature from message!"},
    };
    // An encrypted body that would decrypt, behind a prefix that does not hold.
    VUR_AESKeyBlock block = spawned->m_SessionKey;
    uint8_t enc[64];
    size_t len = sizeof enc;
    const Bytes plain = Pattern(20);
    ASSERT_EQ(0, wComSecurity_EncryptBody(&block, plain.data(), plain.size(), enc, &len));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes body = keyA.Signed(Bytes(enc, enc + len));
        body[16] = c.length;
        if (c.cut) body.resize(c.cut);
        Incoming in(5, "raw");
        in.From(idA).To(idB).Session(spawned->m_SessionID, inst).Body(body);
        in.header.isSigned = in.header.isAES = 1;
        CaptureStdout out;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
        const std::string printed = out.Stop();
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    }
    // Dropped before the body was decrypted: nothing reached the service.
    EXPECT_TRUE(service.raw.empty());

    // A signature that does not match leaves the message unproven, and it is still read.
    Incoming in(8, "list");
    const std::string json = std::string(R"({"tampered":1})") + '\0';
    uint8_t enc2[64];
    size_t len2 = sizeof enc2;
    ASSERT_EQ(0, wComSecurity_EncryptBody(&block, reinterpret_cast<const uint8_t*>(json.data()), json.size(), enc2,
                                          &len2));
    Bytes body = keyA.Signed(Bytes(enc2, enc2 + len2));
    body[40] ^= 1;  // inside the signature
    in.From(idA).To(idB).Session(spawned->m_SessionID, inst).Body(body);
    in.header.contentType = ComMessage_ContentType_JSON;
    in.header.isSigned = in.header.isAES = 1;
    CaptureStdout quiet;
    (void)b.Receive(in.header, in.body, clock.Monotonic());
    ASSERT_EQ(1u, service.json.size());
    EXPECT_FALSE(service.json[0].verified);
    EXPECT_EQ(R"({"tampered":1})", service.json[0].body);
}

TEST(SessionSecurity, EncryptAndSetEncryptionKeyKeepToTheirStates) {
    TempWorkDir dir;
    TestClock clock;
    Node node;
    CaptureStdout out;
    wComDevice* d = node.Device(UUIDValue(kDevA));
    const ComValue sid = V("STRING(x)"), text = V("STRING(not-a-uuid)"), peer = UUIDValue(kDevB);
    wComSession* s = nullptr;
    ASSERT_EQ(0, wComDevice_CreateSession(d, nullptr, &sid, nullptr, &text, &s));
    EXPECT_EQ(-3, wComSession_Encrypt(s));
    EXPECT_EQ(wComSession_Encryption_None, s->m_EncryptionState);
    ASSERT_EQ(0, wComSession_SetRemoteID(s, &peer));
    EXPECT_EQ(0, wComSession_Encrypt(s));
    EXPECT_EQ(1, wComSession_Encrypt(s));
    const uint8_t key[32] = {1, 2, 3};
    EXPECT_EQ(-1, wComSession_SetEncryptionKey(s, key));
    s->m_EncryptionState = wComSession_Encryption_None;
    SessionEvents events;
    events.On(s);
    s->m_KeepAliveTime = 12345;
    EXPECT_EQ(0, wComSession_SetEncryptionKey(s, key));
    EXPECT_EQ(wComSession_Encryption_Encrypted, s->m_EncryptionState);
    EXPECT_EQ(0u, s->m_KeepAliveTime);
    EXPECT_EQ(std::vector<int>{wComSession_Event_Encrypted}, events.seen);
    wComSession_Dispose(s);
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Cannot create encryped session! RemoteID is not a UUID: STRING(not-a-uuid)"));
    // The key is never printed, in any form.
    EXPECT_EQ(std::string::npos, printed.find(HexOf(key, 32)));
}

TEST_F(Channel, ARemoteProvesItsKeyBySigningTheChallengeForAnyone) {
    // B's rights grant nobody anything: a proof of key ownership needs none.
    ScopedConfig config(R"({"rights":"00000000-0000-0000-0000-000000000000#XXXXX;"})");
    EXPECT_EQ(wComSession_Validation_Validating, wComSession_ValidateRemote(sA, 0, 500));
    EXPECT_EQ(wComSession_Validation_Validating, wComSession_ValidateRemote(sA, 1, 500));
    std::string printed = RunFor(300);
    EXPECT_EQ(wComSession_Validation_Validated, sA->m_ValidationState) << printed;
    EXPECT_NE(std::string::npos, printed.find("REMOTE IS VERIFIED!"));
    EXPECT_EQ(1, eventsA.Count(wComSession_Event_RemoteValidated));
    EXPECT_EQ(wComSession_Validation_Validated, wComSession_ValidateRemote(sA, 0, 500));

    // A remote whose stored key file holds another's key is not checked with it at all.
    {
        StoredPair other(kDevC);
        CaptureStdout quiet;
        ASSERT_EQ(0, std::rename((std::string("certs/") + kDevC + ".public").c_str(),
                                 (std::string("certs/") + kDevB + ".public").c_str()));
    }
    EXPECT_EQ(wComSession_Validation_Validating, wComSession_ValidateRemote(sA, 1, 500));
    printed = RunFor(300);
    EXPECT_EQ(wComSession_Validation_Error, sA->m_ValidationState) << printed;
    EXPECT_NE(std::string::npos, printed.find(std::string(kDevB) + " holds the key of " + kDevC + ": not used"))
        << printed;
    EXPECT_EQ(std::string::npos, printed.find("REMOTE IS VERIFIED!"));

    // The request itself carries nothing but the challenge: unsigned, u8 1, u8 16, 16 bytes.
    const std::vector<Sent> asked = Of(wireAB, 2, "Sign");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(0, asked.back().header.isSigned);
    EXPECT_EQ(18u, asked.back().body.size());
    EXPECT_EQ(HexOf(sA->m_ValidationChallenge, 16), HexOf(Bytes(asked.back().body.begin() + 2, asked.back().body.end())));
}
