// The file-transfer client against a file-transfer server on 127.0.0.1 (tests/peers/fish, built on
// the controller's own rOzo layers, standing where the central server stands) and an upload
// server stepped from the test (RawHttpServer): the encrypted "req" with the size and the MD5
// that md5sum computes, the PUT of the whole file keyed with the write key, the read URL handed
// to readers, an answer that needs no upload, and uploads cut off or refused, which are asked
// again later while the local file stays as it was. Both ends run on the test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "network/servers/fishClient.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/peers/fish/FishPeer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
const char kNetwork[] = "UUID(5e7c0a11-1111-4222-8333-444455556666)";
const char kServerKeyID[] = "53455256-0000-0000-0000-464953480a01";
constexpr uint64_t kStep = 20;
const std::vector<uint8_t> kReadKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const std::vector<uint8_t> kWriteKey = {0x5E, 0xC2, 0xE7, 0x00, 0x11, 0x22, 0x33, 0x44,
                                        0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
const char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class FishServer : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    int port = FreePort();
    std::unique_ptr<StoredPair> serverKey;
    std::unique_ptr<FishPeer> peer;
    RawHttpServer http;
    fishFile handle{};
    std::string content;

    void SetUp() override {
        ASSERT_TRUE(http.Ok());
        ASSERT_TRUE(WriteFile("config.json", std::string("{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-021122334456\","
                                                         " \"network\": \"") +
                                                 kNetwork + "\", \"name\": \"Plant\", \"area\": \"Roof\"}"));
        // The server's key pair where both ends look for keys: its device loads the private key,
        // the controller encrypts its offer to the public key.
        serverKey = std::make_unique<StoredPair>(kServerKeyID);
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("dns_server", ""));
        ASSERT_EQ(0, Args_Add("ntp_server", ""));
        ASSERT_EQ(0, Args_Add("cloud_host", "127.0.0.1"));
        ASSERT_EQ(0, Args_Add("cloud_port", std::to_string(port).c_str()));
        content = "{\"version\":1,\"list\":[";
        for (int i = 0; i < 3000; ++i) content += std::to_string(i) + ",";
        content += "0]}";
        ASSERT_TRUE(WriteFile("startpage.widget", content));
        peer = std::make_unique<FishPeer>(port);
        ASSERT_TRUE(peer->Listening());
        ASSERT_EQ(0, RoreRava_Init(kMac));
    }
    void TearDown() override {
        fishClient_CloseFile(&handle);
        RoreRava_Dispose();
        peer.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.substr(text.size() > 30000 ? text.size() - 30000 : 0).c_str());
    }
    void Step() {
        clock.Advance(kStep);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
        peer->Work(now);
        http.Step();
    }
    template <typename F>
    bool RunUntil(F done, uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += kStep) {
            if (done()) return true;
            Step();
        }
        return done();
    }
    int State() const { return handle.file ? handle.file->m_State : -1; }
    static std::string Body(const std::string& request) {
        const size_t at = request.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : request.substr(at + 4);
    }
};

}  // namespace

TEST_F(FishServer, AWantedFileIsAskedForEncryptedThenPutWholeWithTheWriteKey) {
    peer->answer = [&](const FishRequest&) { return FishPeer::Answer(1, 0, http.Url("/fish/sp"), kReadKey, kWriteKey); };
    http.Answer(kOK);
    ASSERT_EQ(0, fishClient_OpenFile("startpage.widget", &handle));
    ASSERT_TRUE(RunUntil([&] { return State() == fishClientFile_State_Done; }, 60000)) << State();

    ASSERT_EQ(1u, peer->requests.size());
    const FishRequest& r = peer->requests[0];
    EXPECT_TRUE(r.wellFormed);
    EXPECT_TRUE(r.encrypted);
    EXPECT_EQ(1, r.version);
    EXPECT_EQ(1, r.hashFlag);
    EXPECT_EQ(content.size(), r.size);
    EXPECT_EQ("startpage.widget", r.path);
    int status = -1;
    const std::string md5 = RunCommand("md5sum startpage.widget", &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(md5.substr(0, 32), HexOf(r.md5.data(), r.md5.size()));

    ASSERT_EQ(1, http.Connections());
    const std::string& put = http.Received()[0];
    EXPECT_EQ(0u, put.find("PUT /fish/sp?key=" + HexOf(kWriteKey) + " HTTP/1.1\r\n")) << put.substr(0, 200);
    EXPECT_EQ(content, Body(put));
    EXPECT_FLOAT_EQ(100.0f, handle.file->m_Progress);
    // Readers get the read key; the write key was never printed.
    EXPECT_EQ(http.Url("/fish/sp") + "?key=" + HexOf(kReadKey), std::string(fishClientFile_GetURL(handle.file, 0)));
    const std::string said = out.Stop();
    EXPECT_EQ(std::string::npos, said.find(HexOf(kWriteKey)));
    EXPECT_NE(std::string::npos, said.find("wComSession_Encrypt: 0"));
    EXPECT_NE(std::string::npos, said.find("Encrypted session spawned to " + std::string(fishClient_ServerID)));
    EXPECT_NE(std::string::npos, said.find("fishClientFile_PostCallback: Uploading file \"startpage.widget\""));
    // Published and attached: it stays, and is not asked for again.
    CaptureStdout later;
    for (int i = 0; i < 1000; ++i) Step();
    EXPECT_EQ(1u, peer->requests.size());
    EXPECT_EQ(fishClientFile_State_Done, State());
}

TEST_F(FishServer, AReadOnlyFileIsPublishedToo) {
    ReadOnlyFile ro("startpage.widget");
    if (!ro.Ok()) GTEST_SKIP() << "no way to make a file read-only here";
    peer->answer = [&](const FishRequest&) { return FishPeer::Answer(1, 0, http.Url("/fish/sp"), kReadKey, kWriteKey); };
    http.Answer(kOK);
    ASSERT_EQ(0, fishClient_OpenFile("startpage.widget", &handle));
    ASSERT_TRUE(RunUntil([&] { return State() == fishClientFile_State_Done; }, 60000)) << State();
    ASSERT_EQ(1u, peer->requests.size());
    EXPECT_EQ(content.size(), peer->requests[0].size);
    ASSERT_EQ(1, http.Connections());
    EXPECT_EQ(content, Body(http.Received()[0]));
}

TEST_F(FishServer, ContentTheServerHasAlreadyIsPublishedWithoutUpload) {
    peer->answer = [&](const FishRequest&) { return FishPeer::Answer(1, 1, "https://files.example:8443/x", kReadKey, {}); };
    ASSERT_EQ(0, fishClient_OpenFile("startpage.widget", &handle));
    ASSERT_TRUE(RunUntil([&] { return State() == fishClientFile_State_Done; }, 60000)) << State();
    EXPECT_EQ(0, http.Connections());
    EXPECT_EQ("https://files.example:8443/x?key=" + HexOf(kReadKey), std::string(fishClientFile_GetURL(handle.file, 0)));
}

TEST_F(FishServer, UploadsCutOffOrRefusedAreAskedAgainLaterAndTheLocalFileStays) {
    peer->answer = [&](const FishRequest&) { return FishPeer::Answer(1, 0, http.Url("/fish/sp"), kReadKey, kWriteKey); };
    // First the answer stops half-way through its head, then the server refuses the body, then it
    // takes it.
    RawHttpScript cut;
    cut.pieces = {"HTTP/1.1 200 OK\r\nContent-Le"};
    http.Serve(cut);
    http.Answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    http.Answer(kOK);
    ASSERT_EQ(0, fishClient_OpenFile("startpage.widget", &handle));
    std::vector<uint64_t> asked;
    ASSERT_TRUE(RunUntil(
        [&] {
            if (asked.size() < peer->requests.size()) asked.push_back(clock.Monotonic());
            return State() == fishClientFile_State_Done;
        },
        120000))
        << State();
    ASSERT_EQ(3u, peer->requests.size());
    ASSERT_EQ(3u, asked.size());
    EXPECT_GE(asked[1] - asked[0], fishClient_RestartMS);
    EXPECT_GE(asked[2] - asked[1], fishClient_RestartMS);
    ASSERT_EQ(3, http.Connections());
    for (const std::string& put : http.Received()) EXPECT_EQ(content, Body(put));
    EXPECT_EQ(content, ReadFile("startpage.widget"));
}
