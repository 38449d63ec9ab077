// The authentication client against an authentication server on 127.0.0.1 (tests/peers/auth, the
// controller's own rOzo layers behind the central-server connection), with key pairs made by the
// project's key code: the encrypted channel, the key requests and what is made of the server's
// answers (a good key stored, forged, mismatched, oversized and plain answers refused), the own
// key's upload, the public key the server asks for, and notifications. Both ends run on the test
// clock in this thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/StateMachineWorker.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/rozo/wBusHandler.h"
#include "network/servers/Auth_Client.h"
#include "network/servers/CloudClient.h"
#include "core/Args.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/peers/auth/AuthPeer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr char kDeviceID[] = "a3d1e733-0000-0000-0000-021122334455";
constexpr char kRemote[] = "7e7e7e7e-1111-4222-8333-444455556666";
constexpr char kOther[] = "0f0f0f0f-1111-4222-8333-444455556666";
constexpr uint64_t kStep = 20;

// A key pair held only in memory (nothing in "certs"), optionally signed by another key.
struct MadeKey {
    ComPrivateKey priv{};
    ComPublicKey pub{};
    explicit MadeKey(const char* id, const char* passphrase = nullptr) {
        CaptureStdout quiet;
        EXPECT_EQ(0, ComPrivateKey_Initialize(&priv, nullptr));
        EXPECT_EQ(0, ComPublicKey_Initialize(&pub, nullptr));
        EXPECT_EQ(0, ComPrivateKey_Generate(&priv, 1, id, passphrase));
        if (passphrase) {
            EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&priv, passphrase));
        }
        EXPECT_EQ(0, ComPrivateKey_ExportPublicKey(&priv, &pub));
    }
    ~MadeKey() {
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
    }
    void SignedBy(const char* signerID, ComKey* signingKey) {
        uuid signer;
        ASSERT_EQ(0, uuid_Parse(&signer, signerID));
        ASSERT_EQ(0, ComPublicKey_Sign(&pub, 4102444800000ull, &signer, signingKey));
    }
};

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes PublicBytes(ComPublicKey* key) {
    uint8_t out[4096];
    int n = sizeof out;
    EXPECT_GT(ComPublicKey_ToBytes(key, out, &n), 0);
    return Bytes(out, out + n);
}

Bytes PrivateBytes(const ComPrivateKey* key) {
    uint8_t out[4096];
    int n = sizeof out;
    EXPECT_GT(ComPrivateKey_ToBytes(key, out, &n), 0);
    return Bytes(out, out + n);
}

// A version-2 answer with code 0 and the keys given.
Bytes KeysAnswer(const std::optional<Bytes>& priv, const std::optional<Bytes>& pub) {
    Bytes b{2, 0};
    b.push_back(priv ? 1 : 0);
    if (priv) b.insert(b.end(), priv->begin(), priv->end());
    b.push_back(pub ? 1 : 0);
    if (pub) b.insert(b.end(), pub->begin(), pub->end());
    return b;
}

std::string IdOf(const Bytes& getKeyBody) {
    if (getKeyBody.size() < 17) return "";
    char text[uuid_TextLength + 1];
    uuid_ToString(getKeyBody.data() + 1, text);
    return text;
}

class AuthServer : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    int port = FreePort();
    std::unique_ptr<StoredPair> server;  // the authentication server's pair; its public key file is the "downloaded" one
    std::unique_ptr<StoredPair> device;  // the controller's own pair
    std::unique_ptr<AuthPeer> peer;
    std::unique_ptr<RealVerifier> verifier;
    // What the server answers for each key id; code 1 (current) for the others.
    std::function<std::optional<Bytes>(const std::string& id, const Bytes& body)> answer;

    void SetUp() override {
        server = std::make_unique<StoredPair>(Auth_Client_ServerUUID);
        device = std::make_unique<StoredPair>(kDeviceID);
        verifier = std::make_unique<RealVerifier>();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_GE(wBusHandler_Initialize(), 0);
        peer = std::make_unique<AuthPeer>(port);
        ASSERT_TRUE(peer->Listening());
        peer->getKeyAnswer = [this](const Bytes& body) -> std::optional<Bytes> {
            const std::string id = IdOf(body);
            if (answer) {
                if (auto a = answer(id, body)) return a;
            }
            return Bytes{2, 1};
        };
        const ComValue deviceID = UUIDValue(kDeviceID);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", port, &deviceID));
    }
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        CloudClient_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        peer.reset();
        verifier.reset();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.substr(text.size() > 30000 ? text.size() - 30000 : 0).c_str());
    }
    void Step() {
        clock.Advance(kStep);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
        peer->Work(now);
    }
    template <typename F>
    bool RunUntil(F done, uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += kStep) {
            if (done()) return true;
            Step();
        }
        return done();
    }
    void Run(uint64_t ms) { (void)RunUntil([] { return false; }, ms); }
    size_t GetKeysFor(const char* id) const {
        size_t n = 0;
        for (const auto& r : peer->With("GetKey")) n += IdOf(r.body) == id;
        return n;
    }
    // Waits for the next "GetKey" of the id and lets its answer be handled; what was printed.
    // The answer comes back over a real socket, in the kernel's own time (a busy machine, a
    // delayed acknowledgement): until `expect` is printed the wait is bounded by real time, and
    // at most a second of test time passes meanwhile (the request times out after four).
    std::string NextExchange(const char* id, const char* expect) {
        CaptureStdout round;
        const size_t before = GetKeysFor(id);
        EXPECT_TRUE(RunUntil([&] { return GetKeysFor(id) > before; }, 30000)) << id;
        uint64_t ran = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (round.Text().find(expect) == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (ran < 1000) {
                Step();
                ran += kStep;
            } else {
                uint64_t now = clock.Monotonic();
                StateMachineWorker_Work(&now);
                peer->Work(now);
                usleep(1000);
            }
        }
        if (ran < 1000) Run(1000 - ran);
        return round.Stop();
    }
    static std::string Certs(const char* id, const char* ext) { return std::string("certs/") + id + "." + ext; }
};

}  // namespace

TEST_F(AuthServer, ARemoteKeyIsStoredOnlyWhenTheServerSignedItForThatIdOnTheEncryptedChannel) {
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    Auth_ClientKey* record = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, &record));
    ASSERT_NE(nullptr, record);

    // The channel comes first: nothing is asked before the server accepted it.
    ASSERT_TRUE(RunUntil([&] { return peer->Channels() == 1; }, 20000)) << out.Text();
    EXPECT_TRUE(peer->With("GetKey").empty());

    MadeKey good(kRemote);
    good.SignedBy(Auth_Client_ServerUUID, server->key);
    MadeKey unsignedKey(kRemote);
    MadeKey forged(kRemote);
    {
        MadeKey forger(kOther);
        forged.SignedBy(Auth_Client_ServerUUID, ComPrivateKey_SoftUnlock(&forger.priv, nullptr));
    }
    MadeKey otherId(kOther);
    otherId.SignedBy(Auth_Client_ServerUUID, server->key);
    // A key form that states more bytes than it brings (its body length, after the version byte).
    Bytes overstated = PublicBytes(&good.pub);
    overstated[1] = overstated[2] = 0xFF;
    Bytes truncated = KeysAnswer(std::nullopt, PublicBytes(&good.pub));
    truncated.resize(truncated.size() - 40);
    Bytes unknownVersion = KeysAnswer(std::nullopt, PublicBytes(&good.pub));
    unknownVersion[0] = 3;

    struct Case {
        const char* what;
        Bytes answer;
        bool plain;
        const char* printed;
    };
    const Case refused[] = {
        {"unsigned", KeysAnswer(std::nullopt, PublicBytes(&unsignedKey.pub)), false, "not signed by the authentication server"},
        {"signed by another key", KeysAnswer(std::nullopt, PublicBytes(&forged.pub)), false, "its signature does not verify"},
        {"another id's key", KeysAnswer(std::nullopt, PublicBytes(&otherId.pub)), false, "it carries another id"},
        {"a key form stating 65535 bytes", KeysAnswer(std::nullopt, overstated), false, "ComPublicKey_FromBuffer: -1"},
        {"truncated", truncated, false, "ComPublicKey_FromBuffer: -1"},
        {"version 3", unknownVersion, false, "Received unknown response version! > 3"},
        {"good key, but not on the channel", KeysAnswer(std::nullopt, PublicBytes(&good.pub)), true,
         "Plaintext answer dropped on encrypted session"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        answer = [&](const std::string& id, const Bytes&) -> std::optional<Bytes> {
            if (id != kRemote) return std::nullopt;
            return c.answer;
        };
        peer->answerInPlain = c.plain;
        // Looked up again, as the next signed message from the remote would.
        ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, &record));
        const std::string printed = NextExchange(kRemote, c.printed);
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        EXPECT_FALSE(FileExists(Certs(kRemote, "public")));
        EXPECT_FALSE(FileExists(Certs(kOther, "public")));
        // A dropped answer leaves the request waiting for the real one until it times out; then
        // the record, which got no key, is gone.
        Auth_ClientKey* left = nullptr;
        ASSERT_TRUE(RunUntil([&] { return Auth_Client_GetKey(kRemote, &left) == 1; }, 30000));
    }
    peer->answerInPlain = false;

    // A remote with no key of its own asks with the trailing 0.
    const auto asked = peer->With("GetKey");
    ASSERT_FALSE(asked.empty());
    Bytes expected{2};
    uuid remote;
    ASSERT_EQ(0, uuid_Parse(&remote, kRemote));
    expected.insert(expected.end(), remote.data, remote.data + 16);
    expected.push_back(0);
    for (const auto& r : asked)
        if (IdOf(r.body) == kRemote) {
            EXPECT_EQ(HexOf(expected), HexOf(r.body));
            EXPECT_TRUE(r.encrypted);
            EXPECT_EQ(8u, r.type);
        }

    // The good key: stored byte for byte; the remote's private key that came with it is not.
    answer = [&](const std::string& id, const Bytes&) -> std::optional<Bytes> {
        if (id != kRemote) return std::nullopt;
        return KeysAnswer(PrivateBytes(&good.priv), PublicBytes(&good.pub));
    };
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, &record));
    const std::string printed = NextExchange(kRemote, "ComPublicKey_Save: ");
    EXPECT_NE(std::string::npos, printed.find("a private key of another device is not kept")) << printed;
    EXPECT_NE(std::string::npos, printed.find("ComPublicKey_Save: 0")) << printed;
    ASSERT_TRUE(FileExists(Certs(kRemote, "public")));
    EXPECT_EQ(HexOf(PublicBytes(&good.pub)), HexOf(AsBytes(ReadFile(Certs(kRemote, "public")))));
    EXPECT_FALSE(FileExists(Certs(kRemote, "private")));

    // The session security finds it through the directory from now on.
    Auth_ClientKey* again = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, &again));
    EXPECT_EQ(record, again);
    ASSERT_TRUE(ComPublicKey_IsValid(again->m_PublicKey));
    EXPECT_TRUE(again->m_PublicKey->m_IsSigned);
}

TEST_F(AuthServer, TheOwnKeyIsUploadedLockedWhenTheServerLacksItAndNoRequestOverlapsTheUpload) {
    ASSERT_EQ(0, Auth_Client_AddKey(kDeviceID, 0, nullptr));
    int lacks = 0;
    answer = [&](const std::string& id, const Bytes&) -> std::optional<Bytes> {
        if (id != kDeviceID) return std::nullopt;
        ++lacks;
        return Bytes{2, 2};
    };
    ASSERT_TRUE(RunUntil([&] { return !peer->With("SetKey").empty(); }, 40000)) << out.Text();
    EXPECT_EQ(1, lacks);
    const AuthPeerRequest up = peer->With("SetKey")[0];
    EXPECT_TRUE(up.encrypted);
    EXPECT_EQ(8u, up.type);
    // u8 1, then the key files' binary forms: the private key in its locked form.
    Bytes expected{1};
    const Bytes priv = AsBytes(ReadFile(Certs(kDeviceID, "private")));
    const Bytes pub = AsBytes(ReadFile(Certs(kDeviceID, "public")));
    expected.insert(expected.end(), priv.begin(), priv.end());
    expected.insert(expected.end(), pub.begin(), pub.end());
    EXPECT_EQ(HexOf(expected), HexOf(up.body));
    const std::string pass = ReadFile(std::string(kDeviceID) + ".pwd");
    ASSERT_EQ(64u, pass.size());
    EXPECT_FALSE(Contains(up.body, pass));

    // The server does not answer the upload: while it is pending no key request goes out.
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kDeviceID, &own));
    EXPECT_EQ(Auth_ClientKey_State_SetKey, own->m_State);
    const size_t asked = GetKeysFor(kDeviceID);
    ASSERT_TRUE(RunUntil([&] { return own->m_State == Auth_ClientKey_State_Idle; }, 40000));
    EXPECT_EQ(asked, GetKeysFor(kDeviceID));
    // Then the schedule goes on, and the key counts as current from then on.
    answer = nullptr;
    ASSERT_TRUE(RunUntil([&] { return GetKeysFor(kDeviceID) > asked; }, 15000));
    Run(15000);
    EXPECT_EQ(1u, peer->With("SetKey").size());
    const std::string printed = out.Text();
    EXPECT_EQ(std::string::npos, printed.find(pass));
    EXPECT_EQ(std::string::npos, printed.find(HexOf(device->priv.m_KeyData, device->priv.m_KeyDataLength)));
}

TEST_F(AuthServer, TheOwnKeyFromTheServerReplacesTheFilesOnlyWhenItIsLockedWithThisDevicesPassphraseAndMatches) {
    ASSERT_EQ(0, Auth_Client_AddKey(kDeviceID, 0, nullptr));
    const std::string pass = ReadFile(std::string(kDeviceID) + ".pwd");
    const std::string privBefore = ReadFile(Certs(kDeviceID, "private"));
    MadeKey clear(kDeviceID);  // not locked
    clear.SignedBy(Auth_Client_ServerUUID, server->key);
    MadeKey stranger(kDeviceID, "another passphrase of sixty-four characters would be as good....");
    stranger.SignedBy(Auth_Client_ServerUUID, server->key);
    MadeKey renewed(kDeviceID, pass.c_str());  // the server's renewal: this device's passphrase
    renewed.SignedBy(Auth_Client_ServerUUID, server->key);
    // The device's own public key, now signed by the server, without a private key.
    MadeKey signedOwn(kDeviceID);
    ComPublicKey_Dispose(&signedOwn.pub);
    ASSERT_EQ(0, ComPublicKey_Initialize(&signedOwn.pub, nullptr));
    ASSERT_EQ(0, ComPublicKey_Copy(&signedOwn.pub, &device->pub));
    signedOwn.SignedBy(Auth_Client_ServerUUID, server->key);

    struct Case {
        const char* what;
        MadeKey* key;
        bool withPrivate;
        const char* printed;  // null: taken
    };
    const Case cases[] = {
        {"a clear private key", &clear, true, "the private key is not locked"},
        {"a pair this device cannot unlock", &stranger, true, "does not unlock or does not belong"},
        {"another public key alone", &renewed, false, "does not belong to this device's private key"},
        {"its own public key, signed", &signedOwn, false, nullptr},
        {"a renewed pair under its passphrase", &renewed, true, nullptr},
    };
    ASSERT_TRUE(RunUntil([&] { return peer->Channels() == 1; }, 20000)) << out.Text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string privAt = ReadFile(Certs(kDeviceID, "private"));
        const std::string pubAt = ReadFile(Certs(kDeviceID, "public"));
        answer = [&](const std::string& id, const Bytes&) -> std::optional<Bytes> {
            if (id != kDeviceID) return std::nullopt;
            return KeysAnswer(c.withPrivate ? std::optional<Bytes>(PrivateBytes(&c.key->priv)) : std::nullopt,
                              PublicBytes(&c.key->pub));
        };
        const std::string printed = NextExchange(kDeviceID, c.printed ? c.printed : "ComPublicKey_Save: ");
        if (c.printed) {
            EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
            EXPECT_EQ(privAt, ReadFile(Certs(kDeviceID, "private")));
        } else {
            EXPECT_EQ(HexOf(PublicBytes(&c.key->pub)), HexOf(AsBytes(ReadFile(Certs(kDeviceID, "public")))));
            if (c.withPrivate) {
                EXPECT_EQ(HexOf(PrivateBytes(&c.key->priv)), HexOf(AsBytes(ReadFile(Certs(kDeviceID, "private")))));
            }
        }
        if (c.printed) {
            EXPECT_EQ(pubAt, ReadFile(Certs(kDeviceID, "public")));
        }
        EXPECT_EQ(std::string::npos, printed.find(pass));
    }
    EXPECT_NE(privBefore, ReadFile(Certs(kDeviceID, "private")));
    // The private key file stays owner-only.
    EXPECT_EQ("600\n", RunCommand("stat -c %a " + ShellQuote(Certs(kDeviceID, "private"))));
}

TEST_F(AuthServer, AServerThatCannotCheckTheRequestGetsThePublicKeyAndNoKeyRequest) {
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    // Notifications need the network, which the first pass makes.
    const uint8_t recipient[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(-1, Auth_Client_SendNotification(g_AuthClient, recipient, "Boiler", "too hot"));
    // The server no longer has this device's public key, so it cannot verify the request.
    const Bytes pub = AsBytes(ReadFile(Certs(kDeviceID, "public")));
    Run(100);  // the network's device has loaded its pair
    ASSERT_EQ(0, std::remove(Certs(kDeviceID, "public").c_str()));
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
    ASSERT_TRUE(RunUntil([&] { return !peer->With("SetPublicKey").empty(); }, 20000)) << out.Text();
    const AuthPeerRequest sent = peer->With("SetPublicKey")[0];
    EXPECT_EQ(6u, sent.type);
    Bytes expected{1};
    expected.insert(expected.end(), pub.begin(), pub.end());
    EXPECT_EQ(HexOf(expected), HexOf(sent.body));
    EXPECT_NE(std::string::npos, out.Text().find("Remote auth server wants this device public key. (" +
                                                 std::string(kDeviceID) + ")"));
    Run(30000);
    EXPECT_EQ(0u, peer->Channels());
    EXPECT_TRUE(peer->With("GetKey").empty());

    EXPECT_EQ(0, Auth_Client_SendNotification(g_AuthClient, recipient, "Boiler", "too hot"));
    EXPECT_EQ(0, Auth_Client_SendMail(g_AuthClient, "owner@example.com", "Boiler", "too hot"));
    ASSERT_TRUE(RunUntil([&] { return !peer->With("SendMail").empty(); }, 5000));
    ASSERT_EQ(1u, peer->With("SendNotification").size());
    Bytes note{1};
    note.insert(note.end(), recipient, recipient + 16);
    for (const char* t : {"Boiler", "too hot"}) note.insert(note.end(), t, t + std::strlen(t) + 1);
    EXPECT_EQ(HexOf(note), HexOf(peer->With("SendNotification")[0].body));
    Bytes mail{1};
    for (const char* t : {"owner@example.com", "Boiler", "too hot"}) mail.insert(mail.end(), t, t + std::strlen(t) + 1);
    EXPECT_EQ(HexOf(mail), HexOf(peer->With("SendMail")[0].body));
}

namespace {

// The server's key served over https by openssl from the folder "www" (its path is fixed).
class AuthKeyDownload : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> https;
    int port = FreePort();
    const std::string file = Auth_Client_ServerKeyFile;

    void SetUp() override {
        Args_Dispose();
        ASSERT_TRUE(MakeHttpPeerCertificates());
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override {
        Auth_Client_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        https.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- peer:\n%s", text.c_str(), ReadFile("httppeer.out").c_str());
    }
    // Serves the public key of `id` as the server's key file.
    void Serve(const char* id) {
        {
            StoredPair pair(id);
        }
        ASSERT_EQ("ok\n", RunCommand("mkdir -p www/certs && mv certs/" + std::string(id) + ".public www/" + file +
                                     " && rm -f certs/" + id + ".private && echo ok"));
        https = std::make_unique<BackgroundProcess>("cd www && sleep 60 | exec openssl s_server -accept 127.0.0.1:" +
                                                    std::to_string(port) +
                                                    " -cert ../server.crt -key ../server.key -WWW >../httppeer.out 2>&1");
        ASSERT_TRUE(WaitForTcpPort(port, 5000));
        ASSERT_EQ(0, Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()));
        ASSERT_EQ(0, Args_Add("auth_download_host", ("localhost:" + std::to_string(port)).c_str()));
    }
};

}  // namespace

TEST_F(AuthKeyDownload, TheServersKeyIsFetchedOverHttpsOnceAndKeptOnlyWhenItIsTheServersOwn) {
    Serve(Auth_Client_ServerUUID);
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    ASSERT_TRUE(DriveUntil(clock, [&] { return FileExists(file); }));
    EXPECT_EQ(ReadFile("www/" + file), ReadFile(file));
    DriveUntil(clock, [] { return false; }, 100);
    EXPECT_TRUE(FileExists(file));
    // Present now: a registration does not fetch it again.
    ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
    EXPECT_NE(std::string::npos, out.Text().find(std::string("Public key file already exists: ") + file));
}

TEST_F(AuthKeyDownload, AServedKeyOfAnotherIdIsRemovedAndANewRegistrationFetchesAgain) {
    Serve(kOther);
    ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    const std::string removed = file + " is not the authentication server's key: removed";
    ASSERT_TRUE(DriveUntil(clock, [&] { return out.Text().find(removed) != std::string::npos; })) << out.Text();
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
    ASSERT_TRUE(DriveUntil(clock, [&] {
        const std::string t = out.Text();
        return t.find(removed, t.find(removed) + 1) != std::string::npos;
    })) << out.Text();
}

TEST_F(AuthKeyDownload, WithoutAUsableHostNothingIsFetchedAndThatIsSaidOnce) {
    for (const char* host : {"", "evil.example/x?", "user@host"}) {
        SCOPED_TRACE(host);
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("auth_download_host", host));
        CaptureStdout round;
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
        ASSERT_EQ(0, Auth_Client_AddKey(kRemote, 1, nullptr));
        DriveUntil(clock, [] { return false; }, 50);
        const std::string printed = round.Stop();
        const std::string said = "No usable download host of the authentication server";
        const size_t first = printed.find(said);
        EXPECT_NE(std::string::npos, first) << printed;
        EXPECT_EQ(std::string::npos, printed.find(said, first + 1)) << printed;
        EXPECT_EQ(std::string::npos, printed.find("SimpleHTTPClient")) << printed;
        EXPECT_FALSE(FileExists(file));
        Auth_Client_DisposeGlobal();
    }
}
