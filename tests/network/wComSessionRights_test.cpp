// Who may do what, end to end: requests to the App registry arrive at its session on the
// device, signed or not, encrypted or not, and the one access check decides, under the
// configuration's rights text, whether they change anything.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "network/Apps.h"
#include "network/wComAccess.h"
#include "network/wComSession.h"
#include "tests/network/SecurityTestUtil.h"

using namespace vz::test;

namespace {

// The id is also the name of the app's directory under "apps/", which the first test reads back.
constexpr char kApp[] = "5eed5eed-0000-4000-8000-00000000a991";

// The registry opens its sessions on device B, so A (or C) is the asking side and B the one that
// decides. `sid` and `inst` address that session, both in the hand-built requests and in the
// session A opens itself.
struct Registry : Duo, ::testing::Test {
    ComValue sid = V("STRING(Services)");
    ComValue inst = V("UI8(0)");
    App* app = nullptr;

    // Each step builds on the one before, and ASSERT_EQ leaves SetUp at the first failure, so no
    // session is opened over a registry that did not start. TearDown undoes the registry before
    // the worker.
    void SetUp() override {
        CaptureStdout quiet;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, Apps_Register(kApp, "Probe", "1", 1, &app));
        ASSERT_EQ(0, Apps_OpenSessions(devB));
    }
    void TearDown() override {
        CaptureStdout quiet;
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    static Bytes DisableBody() {
        // The closing zero is part of the body and so of what gets signed: 7 characters, the 36 of
        // the id, 2 more and the zero make 46 bytes.
        const std::string text = std::string(R"({"id":")") + kApp + "\"}" + '\0';
        return Bytes(text.begin(), text.end());
    }
    // The answer B sent last, as text.
    std::string LastAnswer() const {
        // With no type 9 message on the wire the text is empty, so a missing answer fails the
        // caller's comparison instead of reading from an empty vector.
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
    // The cast matters because toupper is undefined for negative char values.
    for (char& ch : upperC) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::string rights;
        const char* source;  // the sender
        StoredPair* signer;  // NULL: unsigned
        bool disables;
    };
    // A rights entry is an id, a '#', five flag places and a ';'. The third place decides here:
    // "#--W--" alone is enough and "#LR---" is not, while an X there overrides what the all-zero
    // id, standing for everyone, was granted.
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
            // A granted case leaves the app disabled, so it is enabled again each round; otherwise
            // a refused request after it would look as if it had worked.
            ASSERT_EQ(0, App_Enable(app));
        }
        // The message is built by hand and given straight to B, so that its source and its signer
        // can differ, as in the row signed by C but sent by A.
        Incoming in(8, "disable");
        in.From(UUIDValue(k.source)).To(idB).Session(sid, inst);
        in.header.contentType = ComMessage_ContentType_JSON;
        in.body = k.signer ? k.signer->Signed(DisableBody()) : DisableBody();
        in.header.isSigned = k.signer ? 1 : 0;
        {
            CaptureStdout quiet;
            (void)b.Receive(in.header, in.body, clock.Monotonic());
        }
        RunFor(20);
        EXPECT_EQ(k.disables ? 0 : 1, app->enabled);
        // The zero is appended as a character because the answer's body includes it and a plain
        // literal would end before it.
        EXPECT_EQ(k.disables ? std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","enabled":false}})" + '\0'
                             : std::string(R"({"code":-4})") + '\0',
                  LastAnswer());
        // The stored configuration must agree with the state in memory: a refusal leaves it
        // enabled, a granted disable reaches the file.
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
    // Waits for the key exchange for at most 30 steps of 100 ms, 3 seconds of test time, and stops
    // as soon as the channel stands.
    for (int i = 0; i < 30 && !sA->m_EncryptedSession; ++i) RunFor(100);
    ASSERT_NE(nullptr, sA->m_EncryptedSession);

    // Unsigned goes first: it must find the app enabled and leave it so. After the signed round
    // the app is disabled and the expected 1 could not hold.
    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        EventLog log;
        {
            CaptureStdout quiet;
            json_t* body = json_pack("{s:s}", "id", kApp);
            ComMessage* m = nullptr;
            ASSERT_EQ(0, wComSession_CreateJSONMessage(sA, nullptr, 8, "disable", body, &m));
            json_decref(body);
            // Both rounds use the same channel and the same body; only the signature differs, so
            // encryption by itself is shown to grant nothing.
            ASSERT_EQ(0, sign ? wComSession_SendSignedMessage(sA, devA->m_PrivateKey, m, 2000, 1, EventLog::Callback, &log)
                              : wComSession_SendMessage(sA, m, 2000, 1, EventLog::Callback, &log));
        }
        RunFor(300);
        EXPECT_EQ(sign ? 0 : 1, app->enabled);
        const auto answer = std::find_if(log.entries.begin(), log.entries.end(),
                                         [](const EventLog::Entry& e) { return e.event == 6; });
        ASSERT_NE(log.entries.end(), answer);
        EXPECT_EQ(sign ? std::string(R"({"code":0,"data":{"id":")") + kApp + R"(","enabled":false}})" + '\0'
                       : std::string(R"({"code":-4})") + '\0',
                  BodyText(answer->replyBody));
        // Both went encrypted: the request's id is not on the wire.
        const std::vector<Sent> requests = Of(wireAB, 8, "disable");
        // The capture is not cleared between rounds, so the last request is the one of this round.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(1, requests.back().header.isAES);
        EXPECT_FALSE(Contains(requests.back().body, kApp));
    }
    CaptureStdout quiet;
    wComSession_Dispose(sA);
}
