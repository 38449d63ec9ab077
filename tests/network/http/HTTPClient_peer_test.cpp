// The libcurl client against a real server (Python's http.server on 127.0.0.1) over HTTPS with a CA
// made in the test: a JSON answer, an error status, a download and a PUT, and the certificates it
// must refuse before a request leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/http/CurlGlobal.h"
#include "network/http/HTTPClient.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Sends requests through the client to a separate HTTPS server process and compares what comes
// back with the files and logs on both sides. New makes a client and clears the shared Seen, an
// HTTPClient call starts the transfer, and Run drives the worker until Callback has stored the
// final event and disposed the client. As there is one Seen, requests run one after another. The
// ca_bundle argument decides which servers are accepted, and the second test changes it between
// requests.
struct Seen {
    int final = -1;
    int status = -1;
    std::string body;
    // Progress events carry another type in data, so they must return before the cast to a
    // response. The status and body are copied before HTTPClient_Dispose because the response is
    // part of the client and goes with it.
    static int Callback(HTTPClient* c, int event, void* data, void* user) {
        if (event == HTTPClient_Event_Progress) return 0;
        auto* s = static_cast<Seen*>(user);
        auto* r = static_cast<HTTPClient_Response*>(data);
        s->final = event;
        s->status = r->status;
        s->body.assign(reinterpret_cast<const char*>(r->body.m_Buffer), r->body.m_DataSize);
        HTTPClient_Dispose(c);
        return 0;
    }
};

class CurlHTTPPeer : public ::testing::Test {
protected:
    // The certificates must exist before the server starts with them, and the worker before
    // CurlGlobal, which runs its task on it.
    void SetUp() override {
        Args_Dispose();
        ASSERT_TRUE(MakeHttpPeerCertificates());
        // The shell prints "ok" only if both steps succeeded, so comparing the output also checks
        // the exit status. The size of 200000 returns in the upload's answer.
        ASSERT_EQ(RunCommand("mkdir -p www && head -c 200000 /dev/urandom > www/prices.bin && echo ok"), "ok\n");
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(CurlGlobal_Initialize(), 0);
        port = FreePort();
        peer = StartHttpPeer(port, "www", "requests.log", true);
        ASSERT_NE(peer, nullptr) << ReadFile("httppeer.out");
        // Added after CurlGlobal_Initialize, and replaced between requests in the second test, so
        // the bundle has to be looked up for a request and not once at the start.
        ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()), 0);
    }
    // Takes down in the reverse order of SetUp: CurlGlobal goes before the worker its task runs
    // on. The captured output and the server's log are printed only when the test failed.
    void TearDown() override {
        CurlGlobal_Dispose();
        StateMachineWorker_Dispose();
        peer.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- peer:\n%s", text.c_str(), ReadFile("httppeer.out").c_str());
    }
    std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }
    // Used inside the argument lists below. Clearing seen here works in whatever order the
    // arguments are evaluated, because the calls pass its address and not its value.
    HTTPClient* New() {
        HTTPClient* c = nullptr;
        EXPECT_EQ(HTTPClient_Initialize(&c), 0);
        seen = Seen{};
        return c;
    }
    // final starts at -1 and the events are not negative, so the first final event ends the wait.
    // The bound turns a request that never ends into a failed assertion instead of a hang.
    bool Run() { return DriveUntil(clock, [&] { return seen.final >= 0; }, 20000); }

    // Members are destroyed in reverse order, so the folder outlives the process and the capture
    // declared after it.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> peer;
    int port = 0;
    Seen seen;
};

}  // namespace

TEST_F(CurlHTTPPeer, HttpsAnswersStatusesDownloadsAndPuts) {
    ASSERT_EQ(HTTPClient_POST(New(), Url("/echo").c_str(), "[{\"SEK_per_kWh\":0.5}]", Seen::Callback, 10000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.final, HTTPClient_Event_Done);
    EXPECT_EQ(seen.body, "[{\"SEK_per_kWh\":0.5}]");

    // An error status ends in another event than Done, but its page is still handed over.
    ASSERT_EQ(HTTPClient_GET(New(), Url("/status/404").c_str(), Seen::Callback, 10000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.final, HTTPClient_Event_Status);
    EXPECT_EQ(seen.status, 404);
    EXPECT_EQ(seen.body, "status 404");

    // The old content makes the comparison below prove a replacement and not just a creation.
    ASSERT_TRUE(WriteFile("prices.bin", "old"));
    ASSERT_EQ(HTTPClient_Download(New(), Url("/chunked/prices.bin").c_str(), "prices.bin", Seen::Callback, 10000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.final, HTTPClient_Event_Done);
    EXPECT_TRUE(ReadFile("prices.bin") == ReadFile("www/prices.bin"));

    // Sends the file that the download above has just written, so this step depends on the one
    // before. Equal files in www then show that the bytes survived both directions.
    ASSERT_EQ(HTTPClient_Upload(New(), Url("/store/copy.bin").c_str(), "prices.bin", Seen::Callback, 10000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.final, HTTPClient_Event_Status);  // 201: another status than 200
    EXPECT_EQ(seen.status, 201);
    EXPECT_EQ(seen.body, "{\"stored\": 200000}");  // the answer is the caller's, not the console's
    EXPECT_TRUE(ReadFile("www/copy.bin") == ReadFile("www/prices.bin"));
    // libcurl writes a body to standard output when it has no write function, so the upload must
    // set one too.
    EXPECT_EQ(out.Text().find("stored"), std::string::npos);
}

TEST_F(CurlHTTPPeer, CertificatesThatMustNotBeAcceptedSendNothing) {
    // openssl s_server with a certificate of the right CA for another name.
    ASSERT_EQ(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out elsewhere.key "
                         "2>/dev/null && openssl req -new -key elsewhere.key -out elsewhere.csr -subj /CN=elsewhere "
                         "2>/dev/null && printf 'subjectAltName=DNS:elsewhere\\n' > elsewhere.ext && openssl x509 -req "
                         "-in elsewhere.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile elsewhere.ext "
                         "-out elsewhere.crt 2>/dev/null && echo ok"),
              "ok\n");
    const int otherPort = FreePort();
    // The pipe from sleep keeps the server's standard input open, without data, for up to a
    // minute.
    BackgroundProcess other("sleep 60 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(otherPort) +
                            " -cert elsewhere.crt -key elsewhere.key -www >other.out 2>&1");
    // A connection refused because the server is not up yet would also end with status 0, and the
    // name case would pass for the wrong reason.
    ASSERT_TRUE(WaitForTcpPort(otherPort, 5000));
    // Each case has one thing wrong. In the third the CA is the right one and the server answers,
    // but the URL says localhost while the certificate says elsewhere.
    struct Case {
        const char* what;
        std::string ca;
        int port;
    } cases[] = {
        {"a server from another CA", dir.Path() + "/otherca.crt", port},
        {"no CA bundle at all", dir.Path() + "/missing.crt", port},
        {"a name the certificate does not hold", dir.Path() + "/ca.crt", otherPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args_Dispose();  // the first value of a name counts
        ASSERT_EQ(Args_Add("ca_bundle", c.ca.c_str()), 0);
        const std::string url = "https://localhost:" + std::to_string(c.port) + "/echo";
        ASSERT_EQ(HTTPClient_POST(New(), url.c_str(), "SECRET-MARKER", Seen::Callback, 10000, &seen), 0);
        ASSERT_TRUE(Run());
        // The start itself succeeds, since the certificate is seen only during the handshake. The
        // refusal comes through the callback, with status 0 because no HTTP answer was received.
        EXPECT_EQ(seen.final, HTTPClient_Event_Status);
        EXPECT_EQ(seen.status, 0);
    }
    EXPECT_EQ(ReadFile("requests.log"), "");  // no request reached the server
    // The second server keeps no request log, so its output is searched for the marker that the
    // refused POSTs carried as their body.
    EXPECT_EQ(ReadFile("other.out").find("SECRET-MARKER"), std::string::npos);

    // The same server with the right bundle: the refusals above were the certificates'.
    Args_Dispose();
    ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()), 0);
    ASSERT_EQ(HTTPClient_POST(New(), Url("/echo").c_str(), "fine", Seen::Callback, 10000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.final, HTTPClient_Event_Done);
}
