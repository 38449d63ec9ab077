// The socket HTTP clients against a real server (Python's http.server on 127.0.0.1), over HTTP
// and over HTTPS with a CA made in the test: downloads of every framing, an upload, an error
// page, a JSON post with a credential, and the certificates that must not be accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/http/wHTTPClient.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

struct Outcome {
    int calls = 0;
    int isError = -1;
    int status = 0;
    int contentType = 0;
    std::string body;
    static void Callback(void* user, int isError, SimpleHTTPClient* c) {
        auto* o = static_cast<Outcome*>(user);
        ++o->calls;
        o->isError = isError;
        o->status = c->status;
        o->contentType = c->contentType;
        uint32_t n = 0;
        const char* b = SimpleHTTPClient_GetBody(c, &n);
        if (b) o->body.assign(b, n);
    }
};

class SocketHTTPPeer : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        ASSERT_TRUE(MakeHttpPeerCertificates());
        ASSERT_EQ(RunCommand("mkdir -p www && head -c 300000 /dev/urandom > www/image.bin && echo ok"), "ok\n");
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        peer.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- peer:\n%s", text.c_str(), ReadFile("httppeer.out").c_str());
    }
    void Start(bool tls) {
        port = FreePort();
        peer = StartHttpPeer(port, "www", "requests.log", tls);
        ASSERT_NE(peer, nullptr) << ReadFile("httppeer.out");
    }
    std::string Url(const std::string& scheme, const std::string& path) {
        return scheme + "://localhost:" + std::to_string(port) + path;
    }
    SimpleHTTPClient_Request Request(const std::string& url, const char* localPath = "") {
        SimpleHTTPClient_Request r;
        std::memset(&r, 0, sizeof(r));
        std::snprintf(r.URL, sizeof(r.URL), "%s", url.c_str());
        std::snprintf(r.localPath, sizeof(r.localPath), "%s", localPath);
        r.user = &outcome;
        r.callback = Outcome::Callback;
        r.timeout = 10000;
        return r;
    }
    bool Run() { return DriveUntil(clock, [&] { return outcome.calls > 0; }, 20000); }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> peer;
    int port = 0;
    Outcome outcome;
};

}  // namespace

TEST_F(SocketHTTPPeer, DownloadsOfEveryFramingOverHttpAndHttps) {
    const std::string image = ReadFile("www/image.bin");
    for (bool tls : {false, true}) {
        Start(tls);
        if (tls) {
            ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()), 0);
        }
        const std::string scheme = tls ? "https" : "http";
        for (const char* route : {"/files/", "/chunked/", "/close/"}) {
            SCOPED_TRACE(scheme + " " + route);
            ASSERT_TRUE(WriteFile("image.bin", "old"));
            outcome = Outcome{};
            SimpleHTTPClient_Request r = Request(Url(scheme, std::string(route) + "image.bin"), "image.bin");
            ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&r), 0);
            ASSERT_TRUE(Run());
            if (tls && std::strcmp(route, "/close/") == 0) {
                // The server ends its TLS stream without a close notification: a body delimited by
                // the close alone could have been cut by anyone on the path, so it is no result.
                EXPECT_EQ(outcome.isError, 1);
                EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Read);
                EXPECT_EQ(ReadFile("image.bin"), "old");
                continue;
            }
            EXPECT_EQ(outcome.isError, 0);
            EXPECT_EQ(outcome.status, 200);
            EXPECT_TRUE(ReadFile("image.bin") == image);
        }
        // An error page is reported and leaves the file alone.
        ASSERT_TRUE(WriteFile("image.bin", image));
        outcome = Outcome{};
        SimpleHTTPClient_Request r = Request(Url(scheme, "/files/missing.bin"), "image.bin");
        ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&r), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(outcome.isError, 1);
        EXPECT_EQ(outcome.status, 404);
        EXPECT_TRUE(ReadFile("image.bin") == image);
        EXPECT_NE(out.Text().find("SimpleHTTPClient: Error occurred: 404 (Not Found)\r\n"), std::string::npos);
        peer.reset();
    }
    EXPECT_EQ(RunCommand("ls -A | grep -c tmp || true"), "0\n");  // no temporary file left
}

TEST_F(SocketHTTPPeer, PutOfAFileAndAJsonAnswer) {
    Start(false);
    ASSERT_EQ(RunCommand("head -c 50000 /dev/urandom > upload.bin && echo ok"), "ok\n");
    ASSERT_EQ(SimpleHTTPClient_PUT(Url("http", "/store/stored.bin").c_str(), "upload.bin", 10000, Outcome::Callback,
                                   &outcome),
              0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.isError, 0);
    EXPECT_EQ(outcome.status, 201);
    EXPECT_EQ(outcome.contentType, SimpleHTTPClient_ContentType_JSON);
    EXPECT_EQ(outcome.body, "{\"stored\": 50000}");
    EXPECT_TRUE(ReadFile("www/stored.bin") == ReadFile("upload.bin"));
}

TEST_F(SocketHTTPPeer, HttpsRefusesACertificateFromAnotherCaAndSendsNothing) {
    Start(true);
    ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/otherca.crt").c_str()), 0);
    ASSERT_EQ(SimpleHTTPClient_POST(Url("https", "/echo").c_str(), "SECRET-MARKER", 13, 10000, Outcome::Callback,
                                    &outcome),
              0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.isError, 1);
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Connection);
    const std::string text = out.Text();
    EXPECT_NE(text.find("TLSClient: certificate of localhost not accepted"), std::string::npos) << text;
    EXPECT_NE(text.find("SimpleHTTPClient: Error occurred: 2 (Connection failed)\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile("requests.log"), "");  // no request reached the server
}

TEST_F(SocketHTTPPeer, ReusableClientPostsWithItsCredentialWhichIsNeverShown) {
    Start(false);
    wHTTPClient* c = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", static_cast<uint16_t>(port), &c), 0);
    ASSERT_EQ(wHTTPClient_SetHeader(c, "Content-Type", "application/json", nullptr), 0);
    ASSERT_EQ(wHTTPClient_SetAuthorization(c, "room", "b00king-secret"), 0);
    struct Seen {
        int finals = 0;
        int last = -1;
        std::string body;
        int status = 0;
    } seen;
    const auto callback = [](wHTTPClient* client, int event, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (event == wHTTPClient_Event_Done || event == wHTTPClient_Event_Error) {
            ++s->finals;
            s->last = event;
            s->body.assign(client->body.text, client->body.length);
            s->status = client->status;
        }
        return 0;
    };
    ASSERT_EQ(wHTTPClient_POST(c, "/echo", "{\"room\":\"A1\",\"minutes\":30}", callback, 10, &seen), 0);
    ASSERT_TRUE(DriveUntil(clock, [&] { return seen.finals > 0; }, 20000));
    EXPECT_EQ(seen.last, wHTTPClient_Event_Done);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, "{\"room\":\"A1\",\"minutes\":30}");
    // The server got the credential ("room:b00king-secret" in Base64); the console never did.
    const std::string log = ReadFile("requests.log");
    EXPECT_NE(log.find("[\"Authorization\", \"Basic cm9vbTpiMDBraW5nLXNlY3JldA==\"]"), std::string::npos) << log;
    EXPECT_NE(log.find("[\"User-Agent\", \"DIZU wHTTPClient\"]"), std::string::npos);
    wHTTPClient_Dispose(c);
    const std::string text = out.Text();
    EXPECT_EQ(text.find("b00king"), std::string::npos);
    EXPECT_EQ(text.find("cm9vbTpiMDBraW5nLXNlY3JldA"), std::string::npos);
}

// openssl s_server -WWW answers HTTP/1.0 without a length and ends its TLS stream with a close
// notification: only that makes a body delimited by the close whole.
TEST_F(SocketHTTPPeer, HttpsDownloadFromOpensslServerEndsWithItsCloseNotification) {
    port = FreePort();
    ASSERT_EQ(RunCommand("head -c 70000 /dev/urandom > served.bin && echo ok"), "ok\n");
    peer = std::make_unique<BackgroundProcess>("sleep 60 | exec openssl s_server -accept 127.0.0.1:" +
                                               std::to_string(port) +
                                               " -cert server.crt -key server.key -WWW >httppeer.out 2>&1");
    ASSERT_TRUE(WaitForTcpPort(port, 5000));
    ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()), 0);
    ASSERT_TRUE(WriteFile("copy.bin", "old"));
    SimpleHTTPClient_Request r = Request(Url("https", "/served.bin"), "copy.bin");
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&r), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.isError, 0);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(ReadFile("copy.bin") == ReadFile("served.bin"));
}
