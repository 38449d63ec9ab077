// The controller's HTTP completion handler, given what the socket HTTP client hands its
// callbacks: a real answer of a server on 127.0.0.1, and a request that failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/VivaZudizovaza.h"
#include "core/StateMachineWorker.h"
#include "network/http/SimpleHTTPClient.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/support/TestSupport.h"

namespace {
using namespace vz::test;

// A console line as the controller prints it at the test clock's wall time.
std::string Line(const std::string& text) { return "2024-01-01 00:00:00: " + text + "\r\n"; }

struct Handled {
    int calls = 0;
    int result = -100;
    std::string printed;
    static void Callback(void* user, int isError, SimpleHTTPClient* client) {
        auto* h = static_cast<Handled*>(user);
        CaptureStdout out;
        h->result = VivaZudizovaza_HTPPCallback(isError, client);
        h->printed = out.Stop();
        ++h->calls;
    }
};

class HTPPCallback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Ok());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
    }
    // A GET of the server's script (or of a port nobody listens on) until the handler ran.
    Handled Get(const std::string& url) {
        Handled h;
        SimpleHTTPClient_Request r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.URL, sizeof r.URL, "%s", url.c_str());
        r.user = &h;
        r.callback = Handled::Callback;
        r.timeout = 5000;
        {
            CaptureStdout quiet;
            EXPECT_EQ(0, SimpleHTTPClient_GET(&r));
            for (int i = 0; i < 3000 && h.calls == 0; ++i) {
                clock.Advance(1);
                server.Step();
                StateMachineWorker_Work(nullptr);
            }
        }
        return h;
    }
    TestClock clock;
    RawHttpServer server;
};

TEST_F(HTPPCallback, AnAnswerIsPrintedAsHexAndAsTextAnErrorAsItsLine) {
    RawHttpScript s;
    s.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHi\"yo"};
    server.Serve(s);
    Handled ok = Get(server.Url("/x"));
    ASSERT_EQ(1, ok.calls);
    EXPECT_EQ(0, ok.result);
    EXPECT_EQ(Line("VivaZudizovaza_HTPPCallback: _Event: 0") + "Response(5): 48:69:22:79:6f\r\n" +
                  Line("VivaZudizovaza_HTPPCallback: Response: \"Hi\"yo\""),
              ok.printed);

    // Nobody answers on that port: the client reports an error.
    Handled failed = Get("http://127.0.0.1:" + std::to_string(FreePort()) + "/x");
    ASSERT_EQ(1, failed.calls);
    EXPECT_EQ(0, failed.result);
    EXPECT_EQ(Line("VivaZudizovaza_HTPPCallback: _Event: 1") +
                  Line("VivaZudizovaza_HTPPCallback: Error occurred while processing HTTP request."),
              failed.printed);
}

TEST_F(HTPPCallback, OtherEventsOnlyPrintTheEventAndAnswerOne) {
    for (int event : {2, -1, 7}) {
        CaptureStdout out;
        EXPECT_EQ(1, VivaZudizovaza_HTPPCallback(event, nullptr)) << event;
        EXPECT_EQ(Line("VivaZudizovaza_HTPPCallback: _Event: " + std::to_string(event)), out.Stop());
    }
}

}  // namespace
