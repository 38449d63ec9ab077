// The authentication client's directory of keys and its reading of "GetKey" answers, driven
// directly: registration by parsed uuid, look-up by exact text, removal with the key files, the
// request states at the end of each request, and answers that are taken or refused before any
// file changes (the size bound, the channel, the version-1 form).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/StateMachineWorker.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/Auth_Client.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The two spellings differ only in the case of the hex digits, so they parse to the same sixteen
// bytes but compare unequal as text. That difference separates registration by value from look-up
// by text.
constexpr char kRemote[] = "7e7e7e7e-1111-4222-8333-444455556666";
constexpr char kRemoteUpper[] = "7E7E7E7E-1111-4222-8333-444455556666";

// SetUp starts only the state machine worker. The key directory itself comes into being on a
// test's first call into the client, so each test starts with an empty one. dir is declared first
// and therefore outlives the other members.
class AuthDirectory : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    void SetUp() override { ASSERT_EQ(0, StateMachineWorker_Initialize()); }
    // Tears down in the reverse of the order of use: the client first, then the HTTP clients, and
    // last the worker that SetUp started. The captured output is shown only when the test failed.
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
};

// A "GetKey" answer as it reaches the callback from the encrypted channel (or not).
struct Answer {
    ComMessage m{};
    // The source is given in the form "UUID(...)"; substr(5, 36) skips the five characters "UUID("
    // and takes the 36 of the id, leaving out the closing bracket. The 16 spare bytes keep the
    // requested buffer size above zero for an empty body. Failures are EXPECTs because ASSERT
    // macros cannot be used in a constructor.
    Answer(const Bytes& body, bool decrypted, const char* source = Auth_Client_ServerID) {
        EXPECT_EQ(0, ComMessage_Initialize(&m, 9, static_cast<int>(body.size()) + 16));
        EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        m.isAESDecrypted = decrypted ? 1 : 0;
        m.source = UUIDValue(std::string(source).substr(5, 36).c_str());
    }
    ~Answer() { ComMessage_Dispose(&m); }
};

// n goes in as the capacity of buf and comes back as the number of bytes written, which bounds the
// copy.
Bytes PublicBytes(ComPublicKey* key) {
    uint8_t buf[4096];
    int n = sizeof buf;
    EXPECT_GT(ComPublicKey_ToBytes(key, buf, &n), 0);
    return Bytes(buf, buf + n);
}

}  // namespace

TEST_F(AuthDirectory, IdsAreRegisteredByTheirParsedUuidAndLookedUpByExactText) {
    // Starts as a non-null dummy, so the null check below proves that a miss writes the output
    // pointer instead of leaving it alone.
    Auth_ClientKey* missing = reinterpret_cast<Auth_ClientKey*>(1);
    EXPECT_EQ(1, Auth_Client_GetKey(kRemote, &missing));
    EXPECT_EQ(nullptr, missing);
    ASSERT_NE(nullptr, g_AuthClient);  // made on the first look-up

    // The third id is a valid uuid with a path behind it: ids become file names under "certs/", so
    // a parser that stopped after the valid part would not do. The fourth is one digit short, 35
    // characters instead of 36.
    for (const char* bad : {"not-a-uuid", "", "7e7e7e7e-1111-4222-8333-444455556666/../x",
                            "7e7e7e7e-1111-4222-8333-44445555666"}) {
        SCOPED_TRACE(bad);
        Auth_ClientKey* k = nullptr;
        EXPECT_EQ(-2, Auth_Client_AddKey(bad, 1, &k));
        EXPECT_EQ(nullptr, k);
    }
    // A refused id leaves no half-made record behind, although the directory itself exists by now.
    EXPECT_EQ(0u, g_AuthClient->m_Keys.count);
    EXPECT_NE(std::string::npos, out.Text().find("Auth_ClientKey_InitializePtr: -2"));

    Auth_ClientKey* upper = nullptr;
    Auth_ClientKey* lower = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kRemoteUpper, 1, &upper));
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 0, &lower));
    EXPECT_EQ(upper, lower);  // one record, named by the canonical text
    EXPECT_EQ(1u, g_AuthClient->m_Keys.count);
    EXPECT_STREQ(kRemote, upper->m_ID.text);
    EXPECT_EQ(1, upper->m_ReadOnly);  // a second registration does not turn a remote into the own key
    EXPECT_EQ(Auth_ClientKey_IntervalMS, upper->m_Interval);
    Auth_ClientKey* found = nullptr;
    EXPECT_EQ(0, Auth_Client_GetKey(kRemote, &found));
    EXPECT_EQ(upper, found);
    // Misses even though the record was registered with this very spelling: the look-up compares
    // with the canonical lower-case text and does not parse its argument.
    EXPECT_EQ(1, Auth_Client_GetKey(kRemoteUpper, &found));
}

TEST_F(AuthDirectory, AKnownIdReloadsItsFilesAndARemovedOneTakesThemAlong) {
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
    Auth_ClientKey* k = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kRemote, &k));
    EXPECT_FALSE(ComPublicKey_IsValid(k->m_PublicKey));
    {
        StoredPair pair(kRemote);  // the files appear, as a fetch would leave them
    }
    // The record already exists without a key, so this passes only if registering a known id reads
    // its files again. Without that, a key stored later would stay unseen.
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, &k));
    EXPECT_TRUE(ComPublicKey_IsValid(k->m_PublicKey));
    // The read-only flag does not stop a private key file already on disk from being loaded.
    EXPECT_TRUE(ComPrivateKey_IsValid(k->m_PrivateKey));

    Auth_Client_RemoveKey("0f0f0f0f-1111-4222-8333-444455556666");  // not registered: nothing
    EXPECT_EQ(1u, g_AuthClient->m_Keys.count);
    // k points to the record removed here and is not used after this.
    Auth_Client_RemoveKey(kRemote);
    EXPECT_EQ(0u, g_AuthClient->m_Keys.count);
    EXPECT_FALSE(FileExists(std::string("certs/") + kRemote + ".public"));
    EXPECT_FALSE(FileExists(std::string("certs/") + kRemote + ".private"));
}

TEST_F(AuthDirectory, ARequestThatEndsLeavesTheOtherPendingRequestInPlace) {
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 0, nullptr));
    Auth_ClientKey* k = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kRemote, &k));
    struct Case {
        ComMessage_Callback callback;
        int before, after;
    };
    // Each callback may clear only its own state. In the second row a key request finishes while
    // an upload is pending: SetKey has to stay, or the upload would be taken for ended.
    const Case cases[] = {
        {Auth_ClientKet_GetKey_Callback, Auth_ClientKey_State_GetKey, Auth_ClientKey_State_Idle},
        {Auth_ClientKet_GetKey_Callback, Auth_ClientKey_State_SetKey, Auth_ClientKey_State_SetKey},
        {Auth_ClientKet_SetKey_Callback, Auth_ClientKey_State_SetKey, Auth_ClientKey_State_Idle},
        {Auth_ClientKet_SetKey_Callback, Auth_ClientKey_State_GetKey, Auth_ClientKey_State_GetKey},
    };
    // Each case gets its own time (5000, 6000, 7000, 8000), so m_LastRequest can match only if
    // this case's finish wrote it, including the rows where the state is left alone.
    uint64_t at = 5000;
    for (const Case& c : cases) {
        k->m_State = c.before;
        EXPECT_EQ(0, c.callback(k, wComTransport_Event_Timeout, nullptr, nullptr, at));
        EXPECT_EQ(c.before, k->m_State);  // only the finish ends a request
        EXPECT_EQ(0, c.callback(k, wComTransport_Event_Finished, nullptr, nullptr, at));
        EXPECT_EQ(c.after, k->m_State);
        EXPECT_EQ(at, k->m_LastRequest);
        at += 1000;
    }
}

TEST_F(AuthDirectory, AnAnswerIsReadOnlyFromTheServerOnTheChannelAndWithinItsBound) {
    // Supplies both the private key that signs the answer below and the server's public key file
    // against which the client checks that signature.
    StoredPair server(Auth_Client_ServerUUID);
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
    Auth_ClientKey* k = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kRemote, &k));
    ComPrivateKey priv{};
    ComPublicKey pub{};
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, ComPrivateKey_Initialize(&priv, nullptr));
        ASSERT_EQ(0, ComPublicKey_Initialize(&pub, nullptr));
        ASSERT_EQ(0, ComPrivateKey_Generate(&priv, 1, kRemote, nullptr));
        ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&priv, &pub));
        uuid signer;
        ASSERT_EQ(0, uuid_Parse(&signer, Auth_Client_ServerUUID));
        // The signature must name the server as signer and be made with its key; a key without it
        // would be refused, and the accepted case at the end could not pass.
        ASSERT_EQ(0, ComPublicKey_Sign(&pub, 4102444800000ull, &signer, server.key));
    }
    // Taken after signing, so the bytes include the signature and can be compared with the stored
    // file.
    const Bytes key = PublicBytes(&pub);
    // Version 1, code 0: a private key form, then the public key. A remote's private key is
    // read but not kept.
    uint8_t privForm[4096];
    int privSize = sizeof privForm;
    ASSERT_GT(ComPrivateKey_ToBytes(&priv, privForm, &privSize), 0);
    // Unlike version 2, no presence byte stands before either key, so the reader has to get
    // through the private form to find where the public one begins.
    Bytes good{1, 0};
    good.insert(good.end(), privForm, privForm + privSize);
    good.insert(good.end(), key.begin(), key.end());
    Bytes huge = good;
    // A good answer padded with zeros to one byte over the bound, 8192 + 1 = 8193, so its length
    // is the only reason to refuse it.
    huge.resize(Auth_Client_MaxAnswer + 1, 0);
    const std::string file = std::string("certs/") + kRemote + ".public";

    struct Case {
        const char* what;
        Bytes body;
        bool decrypted;
        const char* source;
        int result;
        const char* printed;
    };
    // Result 2 marks a message that does not count as the server's answer because of where it came
    // from; 0 marks one that came the right way but could not be used. The two origin cases carry
    // the good body, so only the origin can cause the refusal.
    const Case refused[] = {
        {"more than the bound", huge, true, Auth_Client_ServerID, 0, "not taken: 8193 bytes"},
        {"not decrypted on the channel", good, false, Auth_Client_ServerID, 2, "not from the encrypted channel"},
        {"from another device", good, true, "UUID(0f0f0f0f-1111-4222-8333-444455556666)", 2,
         "not from the authentication server"},
        {"empty", Bytes{}, true, Auth_Client_ServerID, 0, "Received unknown response version! > 0"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Answer a(c.body, c.decrypted, c.source);
        CaptureStdout round;
        EXPECT_EQ(c.result, Auth_ClientKet_GetKey_Callback(k, wComTransport_Event_Answer, nullptr, &a.m, 100));
        const std::string printed = round.Stop();
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        EXPECT_FALSE(FileExists(file));
    }
    {
        // The same bytes that were refused above, now decrypted and from the server. This has to
        // come after the refusals, since it leaves the file whose absence they check.
        Answer a(good, true);
        CaptureStdout round;
        EXPECT_EQ(0, Auth_ClientKet_GetKey_Callback(k, wComTransport_Event_Answer, nullptr, &a.m, 100));
        const std::string printed = round.Stop();
        EXPECT_NE(std::string::npos, printed.find("ComPublicKey_Save: 0")) << printed;
        EXPECT_NE(std::string::npos, printed.find("a private key of another device is not kept")) << printed;
        const std::string stored = ReadFile(file);
        EXPECT_EQ(HexOf(key), HexOf(Bytes(stored.begin(), stored.end())));
        EXPECT_FALSE(FileExists(std::string("certs/") + kRemote + ".private"));
        // The record in memory has the key as well, without another registration.
        EXPECT_TRUE(ComPublicKey_IsValid(k->m_PublicKey));
    }
    // A code other than 0 or 1 for a remote's key uploads nothing.
    {
        Answer a(Bytes{1}, true);  // no code byte: -1
        CaptureStdout round;
        EXPECT_EQ(0, Auth_ClientKet_GetKey_Callback(k, wComTransport_Event_Answer, nullptr, &a.m, 100));
        EXPECT_NE(std::string::npos, round.Stop().find("Auth_ClientKet_GetKey_Callback: server response code = -1"));
        // An upload would have moved the state to SetKey.
        EXPECT_EQ(Auth_ClientKey_State_Idle, k->m_State);
    }
    // These two were initialised by hand and have no owner to release them, unlike the server's
    // pair.
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
}
