// The reusable plain-HTTP client against a scripted server on 127.0.0.1: the request it writes,
// the events it reports, bodies of every framing, failures, and its header list.
#include "network/http/wHTTPClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

struct Seen {
    std::vector<int> events;
    std::string body;
    int status = 0;
    float progress = -1;
    int answer = 0;  // what the callback answers for events 2 and 3
    std::vector<std::pair<std::string, std::string>> headers;

    static int Callback(wHTTPClient* c, int event, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->events.push_back(event);
        if (event == wHTTPClient_Event_Progress) s->progress = c->progress;
        if (event == wHTTPClient_Event_Done || event == wHTTPClient_Event_Error) {
            s->body.assign(c->body.text, c->body.length);
            s->status = c->status;
            LinkedList_Foreach(&c->responseHeaders, node) {
                auto* h = static_cast<wHTTPClient_Header*>(node->item);
                s->headers.emplace_back(h->name.text, h->value.text);
            }
            return s->answer;
        }
        return 0;
    }
    bool Ended() const {
        return !events.empty() && (events.back() == wHTTPClient_Event_Done || events.back() == wHTTPClient_Event_Error);
    }
};

class WHTTP : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Ok());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", static_cast<uint16_t>(server.Port()), &client), 0);
    }
    void TearDown() override {
        wHTTPClient_Dispose(client);
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n", text.c_str());
    }
    bool Run() { return DriveWith(clock, server, [&] { return seen.Ended(); }); }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    RawHttpServer server;
    wHTTPClient* client = nullptr;
    Seen seen;
};

}  // namespace

TEST_F(WHTTP, PostWritesTheDefaultHeadersInOrderAndTheBody) {
    ASSERT_EQ(wHTTPClient_SetHeader(client, "Content-Type", "application/json", nullptr), 0);
    ASSERT_EQ(wHTTPClient_SetAuthorization(client, "booking", "pa:ss word"), 0);
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-Reply: yes\r\n\r\n{\"a\":1}");
    ASSERT_EQ(wHTTPClient_POST(client, "/api/book?room=4", "{\"room\":4}", Seen::Callback, 5, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(server.Received().at(0),
              "POST /api/book?room=4 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: DIZU wHTTPClient\r\n"
              "Connection: close\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Basic Ym9va2luZzpwYTpzcyB3b3Jk\r\n"
              "Content-Length: 10\r\n"
              "\r\n"
              "{\"room\":4}");
    EXPECT_EQ(seen.events.front(), wHTTPClient_Event_Written);
    EXPECT_EQ(seen.events.back(), wHTTPClient_Event_Done);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, "{\"a\":1}");
    EXPECT_FLOAT_EQ(seen.progress, 1.0f);
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Length", "7"}, {"X-Reply", "yes"}};
    EXPECT_EQ(seen.headers, headers);
    EXPECT_EQ(client->state, wHTTPClient_State_Idle);
    // The credential is never shown.
    const std::string text = out.Text();
    EXPECT_EQ(text.find("Ym9va2luZzpwYTpzcyB3b3Jk"), std::string::npos);
    EXPECT_EQ(text.find("pa:ss"), std::string::npos);
}

TEST_F(WHTTP, BodiesOfEveryFramingAndTheEventsOnTheWay) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int event;
        int status;
        std::string body;
    } cases[] = {
        {"a length in pieces", {"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nab", "cd", "ef"}, wHTTPClient_Event_Done, 200,
         "abcdef"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
         wHTTPClient_Event_Done, 200, "abcde"},
        {"until the close", {"HTTP/1.1 200 OK\r\n\r\nfirst ", "second"}, wHTTPClient_Event_Done, 200, "first second"},
        {"204 whose head ends the bytes", {"HTTP/1.1 204 No Content\r\n\r\n"}, wHTTPClient_Event_Done, 204, ""},
        {"a status that is no number", {"HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n"}, wHTTPClient_Event_Done, -100, ""},
        {"the peer closes before the length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, wHTTPClient_Event_Error,
         200, "abc"},
        {"the peer closes inside the head", {"HTTP/1.1 200 OK\r\nConte"}, wHTTPClient_Event_Error, 0, ""},
        {"a length that is no number", {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc"}, wHTTPClient_Event_Error, 200, ""},
        {"a body beyond what is kept", {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nabc"}, wHTTPClient_Event_Error, 200,
         ""},
        {"a head that never ends", {"HTTP/1.1 200 OK\r\n", std::string(9000, 'x'), std::string(9000, 'y')},
         wHTTPClient_Event_Error, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        ASSERT_EQ(wHTTPClient_GET(client, "/x", Seen::Callback, 5, &seen), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(seen.events.back(), c.event);
        EXPECT_EQ(seen.status, c.status);
        if (c.event == wHTTPClient_Event_Done) {
            EXPECT_EQ(seen.body, c.body);
        }
        EXPECT_EQ(client->state, wHTTPClient_State_Idle);
    }
}

TEST_F(WHTTP, SilenceEndsTheRequestAfterItsTimeOut) {
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    const uint64_t start = clock.Monotonic();
    ASSERT_EQ(wHTTPClient_GET(client, "/x", Seen::Callback, 2, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.events, (std::vector<int>{wHTTPClient_Event_Written, wHTTPClient_Event_Error}));
    EXPECT_GE(clock.Monotonic() - start, 1000u);
    EXPECT_LE(clock.Monotonic() - start, 3100u);
}

TEST_F(WHTTP, ARequestWhileOneRunsIsRefusedAndChangesNothing) {
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    ASSERT_EQ(wHTTPClient_GET(client, "/first", Seen::Callback, 5, &seen), 0);
    const std::string request = client->request.text;
    Seen other;
    EXPECT_EQ(wHTTPClient_POST(client, "/second", "body", Seen::Callback, 5, &other), 1);
    EXPECT_EQ(wHTTPClient_GET(client, "/third", Seen::Callback, 5, &other), 1);
    EXPECT_EQ(std::string(client->request.text), request);
    EXPECT_EQ(client->user, &seen);
    wHTTPClient_Header* h = nullptr;
    EXPECT_EQ(wHTTPClient_GetHeader(client, "Content-Length", &h), 1);  // the refused POST set nothing
}

TEST_F(WHTTP, HeaderListAndWhatItRefuses) {
    wHTTPClient_Header* h = nullptr;
    ASSERT_EQ(wHTTPClient_SetHeader(client, "X-A", "1", &h), 0);
    wHTTPClient_Header* again = nullptr;
    ASSERT_EQ(wHTTPClient_SetHeader(client, "X-A", "2", &again), 0);
    EXPECT_EQ(again, h);  // replaced in place, not added
    EXPECT_STREQ(h->value.text, "2");
    EXPECT_EQ(client->requestHeaders.count, 4u);
    // A value or name that would start lines of its own is refused; nothing changes.
    EXPECT_EQ(wHTTPClient_SetHeader(client, "X-A", "3\r\nX-Evil: 1", nullptr), -1);
    EXPECT_EQ(wHTTPClient_SetHeader(client, "X-B\r\nX-Evil", "1", nullptr), -1);
    EXPECT_EQ(wHTTPClient_SetHeader(client, "", "1", nullptr), -1);
    EXPECT_EQ(wHTTPClient_GET(client, "/a b", Seen::Callback, 5, &seen), -2);
    EXPECT_EQ(wHTTPClient_POST(client, "/a\r\nX: 1", "", Seen::Callback, 5, &seen), -2);
    EXPECT_STREQ(h->value.text, "2");
    EXPECT_EQ(client->requestHeaders.count, 4u);
    EXPECT_EQ(wHTTPClient_RemoveHeader(client, h), 0);
    EXPECT_EQ(wHTTPClient_GetHeader(client, "X-A", &h), 1);

    char line[] = "Name:   spaced: value";
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(wHTTPClient_ParseHeader(line, &name, &value), 0);
    EXPECT_STREQ(name, "Name");
    EXPECT_STREQ(value, "spaced: value");
    char bad[] = "no colon";
    EXPECT_EQ(wHTTPClient_ParseHeader(bad, &name, &value), -1);

    // A GET after a POST does not announce the POST's body.
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(wHTTPClient_POST(client, "/p", "12345", Seen::Callback, 5, &seen), 0);
    ASSERT_TRUE(Run());
    seen = Seen{};
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(wHTTPClient_GET(client, "/g", Seen::Callback, 5, &seen), 0);
    ASSERT_TRUE(Run());
    ASSERT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Received()[1].find("Content-Length"), std::string::npos) << server.Received()[1];
    wHTTPClient_ClearHeaders(client);
    EXPECT_EQ(client->requestHeaders.count, 0u);
}

// LeakSanitizer checks at the end of the process that nothing of the client stayed behind.
TEST_F(WHTTP, ACallbackAnswering1HasTheClientDisposed) {
    const auto tasks = [] {
        int n = 0;
        LinkedList_Foreach(&g_StateMachineWorker.tasks, node) {
            n += wString_Compare(&static_cast<StateMachineWorker*>(node->item)->name, "wHTTPClient") == 0 ? 1 : 0;
        }
        return n;
    };
    wHTTPClient_Dispose(client);  // the fixture's own
    client = nullptr;
    wHTTPClient* c = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", static_cast<uint16_t>(server.Port()), &c), 0);
    ASSERT_EQ(wHTTPClient_SetAuthorization(c, "u", "p"), 0);
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    seen.answer = 1;
    ASSERT_EQ(wHTTPClient_GET(c, "/x", Seen::Callback, 5, &seen), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(seen.body, "ok");
    // Its task is freed by the worker when it next reaches it.
    DriveWith(clock, server, [&] { return tasks() == 0; }, 10);
    EXPECT_EQ(tasks(), 0);
}
