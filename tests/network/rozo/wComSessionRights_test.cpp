// Who may do what, end to end: requests to the App registry arrive at its session on the
// device, signed or not, encrypted or not, and the one access check decides, under the
// configuration's rights text, whether they change anything.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "network/apps/Apps.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "tests/network/rozo/SecurityTestUtil.h"

using namespace vz::test;

namespace {

// Serves twice: as the id the app is registered under, and, through AppSession(), as the id of the
// app's own session on B. The disable requests name it in their JSON body instead.
constexpr char kApp[] = "5eed5eed-0000-4000-8000-00000000a991";

// Duo supplies the two devices, their key pairs, the wires and the clock; this fixture adds the
// registry with one app and opens its sessions on device B. `sid` and `inst` address the
// registry's own session, while AppSession() addresses the session of the one app.
struct Registry : Duo, ::testing::Test {
    ComValue sid = V("STRING(Services)");
    ComValue inst = V("UI8(0)");
    App* app = nullptr;

    // The order matters: the worker comes first because the key directory that checks signatures
    // runs as a task, and the app is registered before the sessions are opened on B.
    void SetUp() override {
        CaptureStdout quiet;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, Apps_Register(kApp, "Probe", "1", 1, &app));
        ASSERT_EQ(0, Apps_OpenSessions(devB));
    }
    // Undoes SetUp backwards, with the worker last, so that the registry and the key directory are
    // gone before what runs their tasks.
    void TearDown() override {
        CaptureStdout quiet;
        Apps_DisposeGlobal();
        // Verifying a signature registers its signer with the key directory.
        Auth_Client_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    // A request from `source` to a session of B, with a JSON body, signed or not.
    void Send(const char* method, const ComValue& session, const Bytes& body, const char* source, bool isSigned) {
        // 8 is the type of a request; its answer comes back as type 9. `isSigned` sets the header
        // flag and nothing else, so a caller passing true must hand over a body that already
        // starts with the signer's prefix.
        Incoming in(8, method);
        in.From(UUIDValue(source)).To(idB).Session(session, inst);
        in.header.contentType = ComMessage_ContentType_JSON;
        in.header.isSigned = isSigned ? 1 : 0;
        in.body = body;
        CaptureStdout quiet;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
    }
    ComValue AppSession() const { return UUIDValue(kApp); }
    // The closing zero byte belongs to the body: JSON bodies travel with their terminator, which
    // is why the expected answers below end in '\0' too.
    static Bytes DisableBody() {
        const std::string text = std::string(R"({"id":")") + kApp + "\"}" + '\0';
        return Bytes(text.begin(), text.end());
    }
    // The answer B sent last, as text.
    std::string LastAnswer() const {
        // With no answer on the wire this gives an empty string, so a comparison with an expected
        // answer fails instead of reading past the end.
        const std::vector<Sent> answers = Of(wireBA, 9, nullptr);
        return answers.empty() ? "" : BodyText(answers.back().body);
    }
};

}  // namespace

TEST_F(Registry, ADisableChangesTheAppOnlyFromAProvenSignerThatTheRightsGrantW) {
    StoredPair keyC(kDevC);
    const std::string a = kDevA, c = kDevC;
    const std::string everyone = "00000000-0000-0000-0000-000000000000";
    std::string upperC = c;
    for (char& ch : upperC) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::string rights;
        const char* source;  // the sender
        StoredPair* signer;  // NULL: unsigned
        bool disables;
    };
    // The letters stand in fixed places, L R W C D: "#--W--;" grants writing alone, and an X in a
    // place denies it. A denial wins over a grant: with everyone at "#LRWCD;" and A at "#XXXXX;",
    // A's signed disable is answered with code -4 and the app stays enabled.
    const Case cases[] = {
        {"signed by A, A may write", a + "#LRWCD;", kDevA, &keyA, true},
        {"signed by A, everyone may write", everyone + "#LRWCD;", kDevA, &keyA, true},
        {"signed by C, granted in upper case", upperC + "#--W--;", kDevC, &keyC, true},
        {"unsigned, everyone may write", everyone + "#LRWCD;", kDevA, nullptr, false},
        {"signed by A, A may only read", a + "#LR---;", kDevA, &keyA, false},
        {"signed by A, A denied though everyone may", everyone + "#LRWCD;" + a + "#XXXXX;", kDevA, &keyA, false},
        {"signed by A, denied in upper case", everyone + "#LRWCD;" + upperC + "#--X--;", kDevC, &keyC, false},
        {"signed by C but sent by A", everyone + "#LRWCD;", kDevA, &keyC, false},
        {"signed by A, a damaged entry before the grant", "zz#LRWCD;" + a + "#--W--;", kDevA, &keyA, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScopedConfig config((R"({"rights":")" + k.rights + "\"}").c_str());
        {
            CaptureStdout quiet;
            // An earlier case may have disabled the app, so each case starts by enabling it;
            // otherwise a refusal could not be told from a disable that had already happened.
            ASSERT_EQ(0, App_Enable(app));
        }
        Incoming in(8, "disable");
        in.From(UUIDValue(k.source)).To(idB).Session(sid, inst);
        in.header.contentType = ComMessage_ContentType_JSON;
        // The signer's prefix and the header flag have to agree, so both follow from `signer`.
        // Where C signs but A is the source, the prefix names C and the header names A, and that
        // mismatch alone leaves the request unproven.
        in.body = k.signer ? k.signer->Signed(DisableBody()) : DisableBody();
        in.header.isSigned = k.signer ? 1 : 0;
        {
            CaptureStdout quiet;
            (void)b.Receive(in.header, in.body, clock.Monotonic());
        }
        RunFor(20);
        EXPECT_EQ(k.disables ? 0 : 1, app->enabled);
        EXPECT_EQ(k.disables ? std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","enabled":false}})" + '\0'
                             : std::string(R"({"code":-4})") + '\0',
                  LastAnswer());
        // The stored state must match the one in memory: a refused request may not reach the app's
        // file either.
        EXPECT_NE(std::string::npos, ReadFile(std::string("apps/") + kApp + "/config.json")
                                         .find(k.disables ? "\"enabled\": false" : "\"enabled\": true"));
    }
}

TEST_F(Registry, OverAnEncryptedChannelTheSignedDisableIsTakenAndTheUnsignedOneIsNot) {
    ScopedConfig config((std::string(R"({"rights":")") + kDevA + "#LRWCD;\"}").c_str());
    wComSession* sA = nullptr;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(devA, Apps_SessionType, &sid, &inst, &idB, &sA));
        ASSERT_EQ(0, wComSession_Encrypt(sA));
    }
    // Waits up to 30 steps of 100 ms, 3 s of test time, and stops as soon as A's side holds the
    // encrypted session.
    for (int i = 0; i < 30 && !sA->m_EncryptedSession; ++i) RunFor(100);
    ASSERT_NE(nullptr, sA->m_EncryptedSession);

    // Unsigned goes first on purpose: it must leave the app enabled, and the signed request then
    // disables it. In the other order the unsigned one would find the app already disabled.
    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        EventLog log;
        {
            CaptureStdout quiet;
            json_t* body = json_pack("{s:s}", "id", kApp);
            ComMessage* m = nullptr;
            ASSERT_EQ(0, wComSession_CreateJSONMessage(sA, nullptr, 8, "disable", body, &m));
            json_decref(body);
            ASSERT_EQ(0, sign ? wComSession_SendSignedMessage(sA, devA->m_PrivateKey, m, 2000, 1, EventLog::Callback, &log)
                              : wComSession_SendMessage(sA, m, 2000, 1, EventLog::Callback, &log));
        }
        RunFor(300);
        EXPECT_EQ(sign ? 0 : 1, app->enabled);
        // The log also records other events of the request; event 6 is the one that carries the
        // answer.
        const auto answer = std::find_if(log.entries.begin(), log.entries.end(),
                                         [](const EventLog::Entry& e) { return e.event == 6; });
        ASSERT_NE(log.entries.end(), answer);
        EXPECT_EQ(sign ? std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","enabled":false}})" + '\0'
                       : std::string(R"({"code":-4})") + '\0',
                  BodyText(answer->replyBody));
        // Both went encrypted: the request's id is not on the wire.
        const std::vector<Sent> requests = Of(wireAB, 8, "disable");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(1, requests.back().header.isAES);
        EXPECT_FALSE(Contains(requests.back().body, kApp));
    }
    CaptureStdout quiet;
    wComSession_Dispose(sA);
}

TEST_F(Registry, MadeUpSignersNeverCrowdOutASignerWhoseKeyIsOnFile) {
    StoredPair keyC(kDevC);
    // 300 senders, each signing as itself with a signature nobody can check.
    for (int i = 0; i < 300; ++i) {
        uuid stranger;
        uuid_Generate(&stranger);
        // A signed body is laid out as 16 bytes of signer id, one length byte (128), 128 bytes of
        // signature and then the content, so the content starts at byte 145. Signer and source are
        // the same id here, so the request passes the sender check and gets as far as a key
        // lookup.
        Bytes body(stranger.data, stranger.data + 16);
        body.push_back(128);
        const Bytes garbage = Pattern(128, static_cast<uint8_t>(i));
        body.insert(body.end(), garbage.begin(), garbage.end());
        const Bytes content = DisableBody();
        body.insert(body.end(), content.begin(), content.end());
        Send("disable", sid, body, stranger.text, true);
    }
    RunFor(3000);  // their refusals drain
    EXPECT_EQ(1, app->enabled);
    ASSERT_NE(nullptr, g_AuthClient);
    EXPECT_LE(g_AuthClient->m_Keys.count, Auth_Client_MaxKeys);

    // A real signer is verified from its key file and its request carried out.
    Send("disable", sid, keyC.Signed(DisableBody()), kDevC, true);
    RunFor(100);
    EXPECT_EQ(0, app->enabled);
    EXPECT_EQ(std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","enabled":false}})" + '\0', LastAnswer());

    // The made-up ones hold nothing once their time is up; the real one keeps its key.
    {
        CaptureStdout quiet;
        // Moving the clock does not drop records by itself; the directory has to be worked once at
        // the new time.
        clock.Advance(Auth_ClientKey_KeylessLifeMS);
        Auth_Client_Work(g_AuthClient, clock.Monotonic());
    }
    ASSERT_EQ(1u, g_AuthClient->m_Keys.count);
    EXPECT_EQ(std::string(kDevC), static_cast<Auth_ClientKey*>(g_AuthClient->m_Keys.first->item)->m_ID.text);
}

TEST_F(Registry, ASignatureOverSixteenBytesNeverPassesForASignedRequest) {
    // Any device signs 16 bytes for anyone ("Sign"), so C's signature over these bytes may have
    // come from anyone who asked C. The shortest settings change fits in 16 bytes.
    StoredPair keyC(kDevC);
    // Accepts whatever settings arrive and hands them back with a reference of their own, so that
    // a refusal below cannot come from the app.
    app->Configure = [](void*, json_t* settings) { return json_incref(settings); };
    json_t* stored = json_pack("{s:i}", "k", 1);
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, App_SetConfig(app, stored));
    }
    json_decref(stored);
    // The JSON text has 13 characters, and trailing spaces, which JSON allows, bring it to exactly
    // 16 or 17. The 16-byte request runs first and must leave {"k":1} in place, one member; the
    // 17-byte one then replaces it with {}, none. One byte of length is all that separates code -5
    // from code 0.
    for (size_t length : {16u, 17u}) {
        SCOPED_TRACE(length);
        std::string text = R"({"config":{}})";
        text.resize(length, ' ');
        Send("write_config", AppSession(), keyC.Signed(Bytes(text.begin(), text.end())), kDevC, true);
        RunFor(20);
        json_t* now = App_GetConfig(app);
        EXPECT_EQ(length == 16 ? 1u : 0u, json_object_size(now));
        json_decref(now);
        EXPECT_EQ(length == 16 ? std::string(R"({"code":-5})") + '\0'
                               : std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","config":{}}})" + '\0',
                  LastAnswer());
    }
}
