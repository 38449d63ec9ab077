// The libcurl client and its multi handle against a scripted server on 127.0.0.1: the request
// bytes on the wire, the events of every ending, time-outs measured from the last data moved,
// downloads that replace their file only when whole, uploads, and the task that sleeps while
// nothing runs.
#include "network/http/HTTPClient.h"

#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/http/CurlGlobal.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Plays both ends of an HTTP exchange: a scripted server and the client are stepped together while
// Seen records each callback. A test calls New, queues a script with Answer or Serve, starts a
// request and lets Run drive until the final event. Seen also carries orders into the callback,
// such as stopping or disposing at progress; New resets it, so they are set between New and the
// start. The number of handles in g_CurlGlobal shows whether a transfer is still registered.
struct Seen {
    std::vector<int> events;
    int status = -1;
    std::string body;
    std::string error;  // libcurl's words at the end
    float lastDownload = -1;
    int stopAtProgress = 0;     // answer for event 1
    bool disposeAtEnd = true;   // dispose the client inside the final callback
    bool disposeAtProgress = false;
    bool ended = false;

    // The client may be disposed here in two places, and nothing may read c after either. What the
    // test needs is copied first, and the return value comes from s, which belongs to the test.
    static int Callback(HTTPClient* c, int event, void* data, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->events.push_back(event);
        if (event == HTTPClient_Event_Progress) {
            s->lastDownload = static_cast<HTTPClient_Progress*>(data)->download;
            if (s->disposeAtProgress) HTTPClient_Dispose(c);  // from inside libcurl
            return s->stopAtProgress;
        }
        auto* r = static_cast<HTTPClient_Response*>(data);
        EXPECT_EQ(r, &c->response);
        s->status = r->status;
        s->body.assign(reinterpret_cast<const char*>(r->body.m_Buffer), r->body.m_DataSize);
        // Reads one byte past the data, so the buffer must exist and end in 0 even when the body
        // is empty.
        EXPECT_EQ(r->body.m_Buffer[r->body.m_DataSize], 0);  // the body is also a text
        s->error = c->errorText;
        s->ended = true;
        if (s->disposeAtEnd) HTTPClient_Dispose(c);
        return 0;
    }
    // The last event so far, or -1 if there was none, which matches no event.
    int Final() const { return events.empty() ? -1 : events.back(); }
};

class CurlHTTP : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        ASSERT_TRUE(server.Ok());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(CurlGlobal_Initialize(), 0);
    }
    void TearDown() override {
        // Disposes a client whose request was refused or never ended; after a final event the
        // callback or the test has done so. A test that hands its client over without a final
        // event must set the pointer to null, or it would be disposed twice. It has to happen
        // before CurlGlobal goes.
        if (client && !seen.ended) HTTPClient_Dispose(client);
        CurlGlobal_Dispose();
        StateMachineWorker_Dispose();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n", text.c_str());
    }
    // Overwrites the pointer without disposing the client before it, so that one must already be
    // gone, normally through its final callback.
    HTTPClient* New() {
        client = nullptr;
        EXPECT_EQ(HTTPClient_Initialize(&client), 0);
        seen = Seen{};
        return client;
    }
    // Steps client and server together until the final event, and returns false if it does not
    // come within the given passes.
    bool Run(int passes = 3000) { return DriveWith(clock, server, [&] { return seen.ended; }, passes); }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    RawHttpServer server;
    HTTPClient* client = nullptr;
    Seen seen;
};

}  // namespace

// The request as the server got it, with the lines it must hold and must not hold.
TEST_F(CurlHTTP, RequestsOnTheWire) {
    // The length is given because of the NUL inside: 4 + 1 + 5 = 10 bytes. An upload that treated
    // the file as text would send 4.
    ASSERT_TRUE(WriteFile("up.bin", std::string("file\0bytes", 10)));
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas below capture nothing, so the client, the URL and
        // the record come in as arguments.
        int (*start)(HTTPClient*, const std::string& url, Seen*);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"GET with the caller's headers",
         [](HTTPClient* c, const std::string& url, Seen* s) {
             EXPECT_EQ(HTTPClient_SetHeader(c, "Accept", "application/json"), 0);
             EXPECT_EQ(HTTPClient_SetHeader(c, "Connection", "keep-alive"), 0);  // the request still closes
             return HTTPClient_GET(c, url.c_str(), Seen::Callback, 5000, s);
         },
         {"GET /prices/1?area=3 HTTP/1.1\r\n", "\r\nUser-Agent: ZIVO-HTTPClient/1.0\r\n", "\r\nAccept: application/json\r\n",
          "\r\nConnection: close\r\n"},
         {"keep-alive", "Authorization"}},
        {"POST of a text",
         [](HTTPClient* c, const std::string& url, Seen* s) {
             // The text has 11 characters, the Content-Length expected below, so its terminating
             // NUL is not sent.
             return HTTPClient_POST(c, url.c_str(), "{\"on\":true}", Seen::Callback, 5000, s);
         },
         {"POST /prices/1?area=3 HTTP/1.1\r\n", "\r\nContent-Length: 11\r\n", "\r\n\r\n{\"on\":true}"},
         {}},
        {"PUT of a file",
         [](HTTPClient* c, const std::string& url, Seen* s) {
             return HTTPClient_Upload(c, url.c_str(), "up.bin", Seen::Callback, 5000, s);
         },
         {"PUT /prices/1?area=3 HTTP/1.1\r\n", "\r\nContent-Length: 10\r\n", std::string("\r\n\r\nfile\0bytes", 14)},
         {}},
        {"basic authentication",
         [](HTTPClient* c, const std::string& url, Seen* s) {
             // Basic authentication sends name and password joined by a colon, in base64, which is
             // the value looked for below.
             EXPECT_EQ(HTTPClient_SetAuthorization(c, "meter", "s3cret"), 0);
             return HTTPClient_GET(c, url.c_str(), Seen::Callback, 5000, s);
         },
         {"\r\nAuthorization: Basic bWV0ZXI6czNjcmV0\r\n"},
         {}},
        {"authentication taken back",
         [](HTTPClient* c, const std::string& url, Seen* s) {
             EXPECT_EQ(HTTPClient_SetAuthorization(c, "meter", "s3cret"), 0);
             // Two nulls remove what the line before has set, so the request must leave without
             // the header.
             EXPECT_EQ(HTTPClient_SetAuthorization(c, nullptr, nullptr), 0);
             return HTTPClient_GET(c, url.c_str(), Seen::Callback, 5000, s);
         },
         {"GET /prices/1?area=3 HTTP/1.1\r\n"},
         {"Authorization"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        New();
        server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_EQ(c.start(client, server.Url("/prices/1?area=3"), &seen), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(seen.Final(), HTTPClient_Event_Done);
        EXPECT_EQ(seen.status, 200);
        EXPECT_EQ(seen.body, "ok");
        // Each case makes one request on a connection of its own, so the last entry is the one
        // just sent.
        const std::string& got = server.Received().back();
        for (const std::string& p : c.present) EXPECT_NE(got.find(p), std::string::npos) << p << " in\n" << got;
        for (const std::string& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << a << " in\n" << got;
        // "Connection" once, whatever the caller set.
        EXPECT_EQ(got.find("Connection:"), got.rfind("Connection:"));
    }
    // Looks through the output of all the cases above, for the password both as given and in the
    // encoded form of the header.
    EXPECT_EQ(out.Text().find("s3cret"), std::string::npos);
    EXPECT_EQ(out.Text().find("bWV0ZXI6czNjcmV0"), std::string::npos);
}

// For an answer that came whole the status is the server's, and only 200 gives Done. When the
// transfer itself fails the status is 0, even if a 200 head had arrived, so a caller can't mistake
// a part for an answer.
TEST_F(CurlHTTP, EveryEndingAndItsStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int event;
        int status;
        std::string body;
    };
    // The two failing bodies differ: the one cut short still shows the "abc" that came, while the
    // one stated too long is refused at its head and keeps nothing.
    const Case cases[] = {
        {"200 in pieces", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"}, HTTPClient_Event_Done, 200,
         "hello world"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, HTTPClient_Event_Done,
         200, "hello"},
        {"404 with its page", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, HTTPClient_Event_Status, 404,
         "gone"},
        {"201 is another status", {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}, HTTPClient_Event_Status, 201, ""},
        {"a redirect is not followed", {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
         HTTPClient_Event_Status, 302, ""},
        // A 200 head over a body that never came whole is no answer.
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, HTTPClient_Event_Status, 0, "abc"},
        {"a stated body over what is kept", {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nabc"},
         HTTPClient_Event_Status, 0, ""},
        {"no HTTP at all", {"SSH-2.0-OpenSSH\r\n\r\n"}, HTTPClient_Event_Status, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        New();
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        ASSERT_EQ(HTTPClient_GET(client, server.Url("/x").c_str(), Seen::Callback, 5000, &seen), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(seen.Final(), c.event);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.body, c.body);
    }
    // The redirect's target was never asked for.
    for (const std::string& r : server.Received()) EXPECT_EQ(r.find("/elsewhere"), std::string::npos);

    // A body beyond the cap without a stated length: the transfer is ended, not the memory.
    New();
    RawHttpScript big;
    big.pieces = {"HTTP/1.1 200 OK\r\n\r\n"};
    // 40 pieces of 32 KiB make 1310720 bytes. The head states no length, so the excess can be
    // noticed only while the data arrives.
    for (int i = 0; i < 40; ++i) big.pieces.push_back(std::string(32 * 1024, 'x'));
    server.Serve(big);
    ASSERT_EQ(HTTPClient_GET(client, server.Url("/big").c_str(), Seen::Callback, 5000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.Final(), HTTPClient_Event_Status);
    EXPECT_EQ(seen.status, 0);
    // An upper bound and not an exact size: how much was kept when the transfer stopped is left
    // open.
    EXPECT_LE(seen.body.size(), HTTPClient_MaxBody);
}

TEST_F(CurlHTTP, SilenceEndsARequestAndDataMovedResetsTheTimeOut) {
    // A server that takes the request and answers nothing.
    New();
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    const uint64_t start = clock.Monotonic();
    ASSERT_EQ(HTTPClient_GET(client, server.Url("/x").c_str(), Seen::Callback, 500, &seen), 0);
    ASSERT_TRUE(Run());
    // Comparing the whole list shows that no progress was reported before the time-out, and that
    // it was reported once.
    EXPECT_EQ(seen.events, std::vector<int>{HTTPClient_Event_Timeout});
    // Not before the 500 ms are over, and less than 200 ms late.
    EXPECT_GE(clock.Monotonic() - start, 500u);
    EXPECT_LT(clock.Monotonic() - start, 700u);

    // A slow server: a piece every 300 ms, 1500 ms in all, under a time-out of 500 ms.
    RawHttpServer slowServer;
    ASSERT_TRUE(slowServer.Ok());
    New();
    RawHttpScript slow;
    // The head and five pieces of one byte. With 300 ms between them, no gap reaches 500 ms
    // although the whole takes three times that.
    slow.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "a", "b", "c", "d", "e"};
    slowServer.Serve(slow);
    ASSERT_EQ(HTTPClient_GET(client, slowServer.Url("/x").c_str(), Seen::Callback, 500, &seen), 0);
    const uint64_t t0 = clock.Monotonic();
    int pass = 0;
    // Stepped every pass until the request is in (which also sends the head), then every 30th.
    ASSERT_TRUE(DriveUntil(
        clock,
        [&] {
            // The connection count is tested first, so back() is not called on an empty list
            // before the client has connected.
            const bool requested =
                slowServer.Connections() == 1 && slowServer.Received().back().find("\r\n\r\n") != std::string::npos;
            // While the request is incomplete the left side is true and pass is not counted, so
            // the 30 passes run from the moment the head went out. At 10 ms a pass that is 300 ms.
            if (!requested || ++pass % 30 == 0) slowServer.Step();
            return seen.ended;
        },
        3000));
    EXPECT_EQ(seen.Final(), HTTPClient_Event_Done);
    EXPECT_EQ(seen.body, "abcde");
    // The last byte leaves after 5 x 300 ms. A limit on the whole transfer instead of on silence
    // would have ended it at 500 ms.
    EXPECT_GE(clock.Monotonic() - t0, 1500u);
}

TEST_F(CurlHTTP, TheTaskSleepsWhileNothingRunsAndAStartWakesIt) {
    const auto suspended = [] { return g_CurlGlobal.task->suspendedUntil == StateMachineWorker_SuspendedForever; };
    EXPECT_TRUE(suspended());
    // The second round shows that the task can be woken again after it has gone back to sleep.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        New();
        server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_EQ(HTTPClient_GET(client, server.Url("/x").c_str(), Seen::Callback, 5000, &seen), 0);
        // Checked before any pass has run, so it is the start itself that wakes the task.
        EXPECT_FALSE(suspended());
        ASSERT_TRUE(Run());
        // The condition is never true, so this just runs three passes, which give the task time to
        // find nothing running and suspend itself.
        DriveWith(clock, server, [] { return false; }, 3);
        EXPECT_TRUE(suspended());
        EXPECT_EQ(g_CurlGlobal.handles.count, 0u);
    }
}

TEST_F(CurlHTTP, DownloadsReplaceTheFileOnlyWhenWhole) {
    std::string image(70000, '\0');
    // 13 is odd, so the low byte goes through all 256 values before it repeats, NUL, CR and LF
    // included. A download that handled its data as text would not match.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int event;
        // What fw.bin must hold afterwards: the new image after a whole 200 answer, otherwise the
        // "old" that is written before each case.
        std::string file;
    };
    const Case cases[] = {
        {"a whole body", {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", image}, HTTPClient_Event_Done, image},
        {"an error page", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, HTTPClient_Event_Status, "old"},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", image.substr(0, 30000)}, HTTPClient_Event_Status,
         "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile("fw.bin", "old"));
        New();
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        ASSERT_EQ(HTTPClient_Download(client, server.Url("/fw").c_str(), "fw.bin", Seen::Callback, 5000, &seen), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(seen.Final(), c.event);
        EXPECT_EQ(seen.body, "");  // a download's body is in the file only
        EXPECT_TRUE(ReadFile("fw.bin") == c.file);
        // Lists the folder rather than testing for one name, so a left-over temporary file is
        // found whatever it is called.
        EXPECT_EQ(FolderEntries("."), std::vector<std::string>{"fw.bin"});
    }
    EXPECT_NE(out.Text().find("HTTPClient_Download: \"" + server.Url("/fw") + "\"... "), std::string::npos);

    // Silence: the old file stays, no temporary file is left.
    New();
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    ASSERT_EQ(HTTPClient_Download(client, server.Url("/fw").c_str(), "fw.bin", Seen::Callback, 300, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.Final(), HTTPClient_Event_Timeout);
    EXPECT_EQ(ReadFile("fw.bin"), "old");
    EXPECT_EQ(FolderEntries("."), std::vector<std::string>{"fw.bin"});

    // A file that cannot be created: nothing starts.
    New();
    // The captured output grows through the whole test, so its length is noted here and only what
    // follows is compared.
    const size_t before = out.Text().size();
    EXPECT_EQ(HTTPClient_Download(client, server.Url("/fw").c_str(), "no/such/folder/fw.bin", Seen::Callback, 5000, &seen),
              -1);
    // The whole output of the failed call is compared, and with no handle registered the failure
    // is known from the return value alone; no callback follows.
    EXPECT_EQ(out.Text().substr(before), "HTTPClient_Download: \"" + server.Url("/fw") + "\"... DST FILE ERROR!\r\n");
    EXPECT_EQ(g_CurlGlobal.handles.count, 0u);
}

TEST_F(CurlHTTP, WhatIsRefusedBeforeOrByTheTransfer) {
    // One client goes through all the refused calls and then makes a real request, so a refused
    // start must leave it usable.
    New();
    // Bad files for an upload.
    EXPECT_EQ(HTTPClient_Upload(client, server.Url("/u").c_str(), "missing.bin", Seen::Callback, 5000, &seen), -1);
    ASSERT_EQ(RunCommand("mkdir -p folder && echo ok"), "ok\n");
    // A folder gives 1 where a missing file gives -1, so a caller has to test for nonzero and not
    // for a negative result.
    EXPECT_EQ(HTTPClient_Upload(client, server.Url("/u").c_str(), "folder", Seen::Callback, 5000, &seen), 1);
    EXPECT_NE(out.Text().find("STAT ERROR!\r\n"), std::string::npos);
    // URLs and headers that would add lines to the request.
    EXPECT_EQ(HTTPClient_GET(client, (server.Url("/x") + "\r\nX-Injected: 1").c_str(), Seen::Callback, 5000, &seen), -1);
    // A blank ends the target in a request line, so what follows it would be read as the protocol
    // version.
    EXPECT_EQ(HTTPClient_GET(client, (server.Url("/x") + " HTTP/1.0").c_str(), Seen::Callback, 5000, &seen), -1);
    EXPECT_EQ(HTTPClient_SetHeader(client, "X-A", "1\r\nX-Injected: 1"), -1);
    // The name of a header is checked as well as its value, since either could carry a line end.
    EXPECT_EQ(HTTPClient_SetHeader(client, "X-A\r\nX-Injected", "1"), -1);
    EXPECT_EQ(g_CurlGlobal.handles.count, 0u);

    // A URL of another scheme is no web request: nothing is read from the file system.
    ASSERT_TRUE(WriteFile("secret.txt", "private"));
    // The start accepts this URL and returns 0; the transfer refuses the scheme, so the error
    // arrives through the callback.
    ASSERT_EQ(HTTPClient_GET(client, ("file://" + dir.Path() + "/secret.txt").c_str(), Seen::Callback, 5000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.Final(), HTTPClient_Event_Status);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.body, "");

    // Nobody listening.
    New();
    // A port that was free a moment ago, so the connection is refused. The time-out of 60000 is
    // long, which keeps this ending apart from a silent server.
    const int closed = FreePort();
    ASSERT_EQ(HTTPClient_GET(client, ("http://127.0.0.1:" + std::to_string(closed) + "/x").c_str(), Seen::Callback, 60000,
                             &seen),
              0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.Final(), HTTPClient_Event_Status);
    EXPECT_EQ(seen.status, 0);
    // With status 0 for every failed transfer, libcurl's text is what tells the reasons apart.
    EXPECT_NE(seen.error, "");
}

TEST_F(CurlHTTP, ProgressIsReportedAndItsAnswerCanStopTheTransfer) {
    std::string body(200000, 'p');
    for (int stop : {0, 1}) {
        SCOPED_TRACE(stop);
        New();
        seen.stopAtProgress = stop;
        RawHttpScript s;
        // The first piece is 50000 of 200000 bytes, a quarter, so progress can be reported well
        // before the end.
        s.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n", body.substr(0, 50000), body.substr(50000)};
        server.Serve(s);
        ASSERT_EQ(HTTPClient_GET(client, server.Url("/x").c_str(), Seen::Callback, 5000, &seen), 0);
        ASSERT_TRUE(Run());
        // At least one progress event and the final one. Their exact number depends on how often
        // libcurl reports, so it is not fixed here.
        ASSERT_GE(seen.events.size(), 2u);
        EXPECT_EQ(seen.events.front(), HTTPClient_Event_Progress);
        if (stop) {
            // A stop asked for by the caller ends like a failed transfer: a final event still
            // comes, with status 0.
            EXPECT_EQ(seen.Final(), HTTPClient_Event_Status);
            EXPECT_EQ(seen.status, 0);
            EXPECT_LT(seen.lastDownload, 100.0f);
        } else {
            EXPECT_EQ(seen.Final(), HTTPClient_Event_Done);
            EXPECT_FLOAT_EQ(seen.lastDownload, 100.0f);
            EXPECT_EQ(seen.body.size(), body.size());
        }
    }
}

// A client reused for a second request, and one disposed while its transfer runs: LeakSanitizer
// and AddressSanitizer see to what is left behind.
TEST_F(CurlHTTP, ReuseAndDisposalWhileRunning) {
    New();
    // Set after New, which resets seen. The client then survives its final callback, and this test
    // has to dispose it itself.
    seen.disposeAtEnd = false;
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    ASSERT_EQ(HTTPClient_POST(client, server.Url("/a").c_str(), "one", Seen::Callback, 5000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.body, "first");
    // Clears the record without New, so the same client is used again. Without this, ended would
    // still be true and Run would return at once.
    seen = Seen{};
    seen.disposeAtEnd = false;
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nsec");
    ASSERT_EQ(HTTPClient_GET(client, server.Url("/b").c_str(), Seen::Callback, 5000, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.body, "sec");  // the first body is gone
    // An assertion that stops the test, because the next lines index the second request.
    ASSERT_EQ(server.Connections(), 2);
    // rfind from position 0 can match only at the very start, so this tests a prefix: the earlier
    // POST must not change the method of the GET.
    EXPECT_EQ(server.Received()[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u) << server.Received()[1];  // no POST left over
    HTTPClient_Dispose(client);
    client = nullptr;

    New();
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    ASSERT_EQ(HTTPClient_GET(client, server.Url("/c").c_str(), Seen::Callback, 5000, &seen), 0);
    // Two connections were made before, so the third means that this transfer is under way when
    // the client is disposed.
    DriveWith(clock, server, [&] { return server.Connections() == 3; });
    HTTPClient_Dispose(client);
    client = nullptr;
    // Checked without another pass: HTTPClient_Dispose itself must take the handle out.
    EXPECT_EQ(g_CurlGlobal.handles.count, 0u);
    // Ten more passes give a late callback the chance to show itself; the disposed client must not
    // report even an end.
    DriveWith(clock, server, [] { return false; }, 10);
    EXPECT_TRUE(seen.events.empty());

    // Disposed from its progress callback: the transfer stops and nothing more is called back.
    New();
    seen.disposeAtProgress = true;
    RawHttpScript s;
    // 40000 + 60000 bytes make up the stated length, so the transfer would finish normally if the
    // disposal did not stop it.
    s.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(40000, 'x'), std::string(60000, 'y')};
    server.Serve(s);
    ASSERT_EQ(HTTPClient_GET(client, server.Url("/d").c_str(), Seen::Callback, 5000, &seen), 0);
    // The callback will dispose the client and no final event will set ended, so TearDown would
    // otherwise dispose it again.
    client = nullptr;  // the test no longer owns it
    // Waits for the handle to go, since ended stays false here and Run would use up its passes.
    ASSERT_TRUE(DriveWith(clock, server, [] { return g_CurlGlobal.handles.count == 0; }));
    EXPECT_EQ(seen.events, std::vector<int>{HTTPClient_Event_Progress});
}
