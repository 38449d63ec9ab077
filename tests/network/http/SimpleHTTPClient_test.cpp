// The one-shot socket HTTP client against a scripted server on 127.0.0.1: the request bytes on
// the wire, every way a body can be framed or broken, heads it must refuse, time-outs, atomic
// downloads, uploads, and what it prints.
#include "network/http/SimpleHTTPClient.h"

#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// What the callback saw (the client is gone after it).
struct Outcome {
    int calls = 0;
    int isError = -1;
    int status = 0;
    int contentType = 0;
    int64_t contentLength = -2;
    std::string body;
    bool bodyPresent = false;
    std::string reason;
    std::string header;  // the value of the header asked for in `want`
    std::string want;

    static void Callback(void* user, int isError, SimpleHTTPClient* c) {
        auto* o = static_cast<Outcome*>(user);
        ++o->calls;
        o->isError = isError;
        o->status = c->status;
        o->contentType = c->contentType;
        o->contentLength = c->contentLength;
        o->reason = c->reason;
        uint32_t n = 0;
        const char* b = SimpleHTTPClient_GetBody(c, &n);
        o->bodyPresent = b != nullptr;
        if (b) {
            o->body.assign(b, n);
            if (!isError) {
                EXPECT_EQ(b[n], '\0');  // a whole body is also a text
            }
        }
        if (!o->want.empty()) {
            const char* v = SimpleHTTPClient_GetHeader(c, o->want.c_str());
            o->header = v ? v : "<none>";
        }
    }
};

class SimpleHTTP : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(server.Ok());
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void TearDown() override {
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n", text.c_str());
    }
    SimpleHTTPClient_Request Request(const std::string& url, uint64_t timeout = 5000, const char* path = "") {
        SimpleHTTPClient_Request r;
        std::memset(&r, 0, sizeof(r));
        std::snprintf(r.URL, sizeof(r.URL), "%s", url.c_str());
        std::snprintf(r.localPath, sizeof(r.localPath), "%s", path);
        r.user = &outcome;
        r.callback = Outcome::Callback;
        r.timeout = timeout;
        return r;
    }
    bool Run(int passes = 3000) {
        const bool done = DriveWith(clock, server, [&] { return outcome.calls > 0; }, passes);
        // The client is gone in the turn after its callback.
        DriveWith(clock, server, [] { return SimpleHTTPClient_Count() == 0; }, 10);
        return done;
    }
    std::string Get(const std::string& response, std::vector<std::string> pieces = {}) {
        RawHttpScript s;
        s.pieces = pieces.empty() ? std::vector<std::string>{response} : pieces;
        server.Serve(s);
        SimpleHTTPClient_Request r = Request(server.Url("/x"));
        EXPECT_EQ(SimpleHTTPClient_GET(&r), 0);
        EXPECT_TRUE(Run());
        return outcome.body;
    }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    RawHttpServer server;
    Outcome outcome;
};

}  // namespace

TEST_F(SimpleHTTP, RequestTextsOnTheWire) {
    ASSERT_TRUE(WriteFile("up.bin", std::string("file\0bytes", 10)));
    struct Case {
        const char* what;
        std::string expected;
        int (*start)(SimpleHTTP*, const std::string& url);
        std::string path;
    };
    const std::string host = "Host: 127.0.0.1\r\n";
    const Case cases[] = {
        {"GET with path and query", "GET /a/b?x=1&y=2 HTTP/1.1\r\n" + host + "\r\n",
         [](SimpleHTTP* t, const std::string& url) {
             SimpleHTTPClient_Request r = t->Request(url);
             return SimpleHTTPClient_GET(&r);
         },
         "/a/b?x=1&y=2"},
        {"GET without a path", "GET / HTTP/1.1\r\n" + host + "\r\n",
         [](SimpleHTTP* t, const std::string& url) {
             SimpleHTTPClient_Request r = t->Request(url);
             return SimpleHTTPClient_GET(&r);
         },
         ""},
        {"POST with a body", "POST /p HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
         [](SimpleHTTP* t, const std::string& url) {
             return SimpleHTTPClient_POST(url.c_str(), "hello", 5, 5000, Outcome::Callback, &t->outcome);
         },
         "/p"},
        {"PUT of a file", "PUT /f HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n" + std::string("file\0bytes", 10),
         [](SimpleHTTP* t, const std::string& url) {
             return SimpleHTTPClient_PUT(url.c_str(), "up.bin", 5000, Outcome::Callback, &t->outcome);
         },
         "/f"},
        {"upload of a file", "POST /u HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n" + std::string("file\0bytes", 10),
         [](SimpleHTTP* t, const std::string& url) {
             return SimpleHTTPClient_UPLOAD(url.c_str(), "up.bin", 5000, Outcome::Callback, &t->outcome);
         },
         "/u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome = Outcome{};
        server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_EQ(c.start(this, server.Url(c.path)), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(outcome.isError, 0);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, "ok");
        EXPECT_EQ(server.Received().back(), c.expected);
    }
}

TEST_F(SimpleHTTP, BodiesOfEveryFramingArriveWhole) {
    std::string big(30000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string body;
        int64_t contentLength;
    };
    const Case cases[] = {
        {"content-length in one piece", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "hello", 5},
        {"content-length cut into pieces", {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 11\r\n\r\nhel", "lo wo", "rld"},
         "hello world", 11},
        {"a large body over many reads", {"HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n", big.substr(0, 17000), big.substr(17000)},
         big, 30000},
        {"bytes after the stated length are not the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA"}, "abc", 3},
        {"chunked, with an extension and a trailer",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n", "6\r\n world\r\n",
          "0\r\nX-Trailer: 1\r\n\r\n"},
         "hello world", -1},
        {"chunked, one byte at a time",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", "3", "\r", "\n", "a", "b", "c", "\r", "\n", "0", "\r",
          "\n", "\r", "\n"},
         "abc", -1},
        {"chunked wins over a content-length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"}, "hi", 100},
        {"no length: the body ends with the connection", {"HTTP/1.1 200 OK\r\n\r\nuntil ", "the close"},
         "until the close", -1},
        {"204 has no body even without a length", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome = Outcome{};
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        SimpleHTTPClient_Request r = Request(server.Url("/x"));
        ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.isError, 0);
        EXPECT_TRUE(outcome.bodyPresent);
        EXPECT_EQ(outcome.body.size(), c.body.size());
        EXPECT_TRUE(outcome.body == c.body);
        EXPECT_EQ(outcome.contentLength, c.contentLength);
    }
}

TEST_F(SimpleHTTP, ResponsesThatMustFailEndWithTheirCodeAndOneLine) {
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"an HTTP error with a body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, 404, "Not Found"},
        {"a redirect is not followed", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n"}, 301,
         "Moved Permanently"},
        {"a code outside the table", {"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n"}, 6, "Invalid code"},
        {"a code that is no number", {"HTTP/1.1 abc Odd\r\n\r\n"}, 6, "Invalid code"},
        {"no space in the status line", {"HTTP/1.1\r\n\r\n"}, 7, "Invalid header"},
        {"no reason phrase", {"HTTP/1.1 200\r\n\r\n"}, 7, "Invalid header"},
        {"a header line without a colon", {"HTTP/1.1 200 OK\r\nContent-Length 3\r\n\r\nabc"}, 7, "Invalid header"},
        {"a header name with a blank", {"HTTP/1.1 200 OK\r\nContent Length: 3\r\n\r\nabc"}, 7, "Invalid header"},
        {"a content-length that is no number", {"HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"}, 7,
         "Invalid header"},
        {"two content-lengths that disagree", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
         7, "Invalid header"},
        {"a coding that cannot be decoded", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"}, 7,
         "Invalid header"},
        {"a stated length beyond what is kept in memory",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nabc"}, 5, "Out of memory"},
        {"a head that never ends", {"HTTP/1.1 200 OK\r\n", "X-Long: " + std::string(20000, 'a')}, 5, "Out of memory"},
        {"the peer closes before the stated length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 4,
         "Read failed"},
        {"the peer closes inside the head", {"HTTP/1.1 200 OK\r\nContent-Le"}, 4, "Read failed"},
        {"the peer closes before the last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, 4,
         "Read failed"},
        {"a chunk size that is no hex", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, 4,
         "Read failed"},
        {"chunks beyond what is kept in memory",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n"}, 5, "Out of memory"},
        {"the framing header past the sixteen kept still counts",
         {manyHeaders + "Content-Length: 3\r\n\r\nabcd", "more"}, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome = Outcome{};
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        SimpleHTTPClient_Request r = Request(server.Url("/x"));
        ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
        const size_t before = out.Text().size();
        ASSERT_TRUE(Run());
        EXPECT_EQ(outcome.calls, 1);
        const std::string printed = out.Text().substr(before);
        if (!c.text) {
            EXPECT_EQ(outcome.isError, 0);
            EXPECT_EQ(outcome.body, "abc");
            continue;
        }
        EXPECT_EQ(outcome.isError, 1);
        EXPECT_EQ(outcome.status, c.status);
        const std::string line = "SimpleHTTPClient: Error occurred: " + std::to_string(c.status) + " (" + c.text + ")\r\n";
        EXPECT_EQ(printed, line);
    }
    // The redirect's target was never asked for.
    for (const std::string& req : server.Received()) EXPECT_EQ(req.find("GET /y"), std::string::npos);
}

TEST_F(SimpleHTTP, HeadersAreKeptLowerCasedAndOnlyExactJsonIsJson) {
    struct Case {
        const char* type;
        int expected;
    } cases[] = {
        {"application/json", SimpleHTTPClient_ContentType_JSON},
        {"application/json; charset=utf-8", SimpleHTTPClient_ContentType_Other},
        {"text/plain", SimpleHTTPClient_ContentType_Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        outcome = Outcome{};
        outcome.want = "x-mixed-case";
        Get(std::string("HTTP/1.1 200 OK\r\nX-Mixed-CASE:   padded value  \r\nContent-Type: ") + c.type +
            "\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(outcome.contentType, c.expected);
        EXPECT_EQ(outcome.header, "padded value");
        EXPECT_EQ(outcome.reason, "OK");
    }
}

TEST_F(SimpleHTTP, TimeOutsAndRefusedConnections) {
    // Time-out 0: the first step already ends it, before any connection.
    SimpleHTTPClient_Request r = Request(server.Url("/x"), 0);
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(Run(5));
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Timeout);
    EXPECT_EQ(server.Connections(), 0);

    // A server that takes the request and says nothing: the silence ends it, not before.
    outcome = Outcome{};
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    r = Request(server.Url("/x"), 400);
    const uint64_t start = clock.Monotonic();
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.isError, 1);
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Timeout);
    EXPECT_GE(clock.Monotonic() - start, 400u);
    EXPECT_LT(clock.Monotonic() - start, 600u);
    EXPECT_NE(out.Text().find("SimpleHTTPClient: Error occurred: 1 (Timeout)\r\n"), std::string::npos);

    // Nobody listens: the connection fails as such, long before the time-out.
    outcome = Outcome{};
    const int closed = FreePort();
    r = Request("http://127.0.0.1:" + std::to_string(closed) + "/x", 60000);
    const uint64_t t0 = clock.Monotonic();
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Connection);
    EXPECT_LT(clock.Monotonic() - t0, 5000u);
}

TEST_F(SimpleHTTP, DownloadsReplaceTheFileOnlyWhenWhole) {
    const std::string old = "the old firmware";
    std::string image(25000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int isError;
        int status;
        std::string file;
    };
    const Case cases[] = {
        {"a whole body replaces the file", {"HTTP/1.1 200 OK\r\nContent-Length: 25000\r\n\r\n" + image.substr(0, 9), image.substr(9)},
         0, 200, image},
        {"a chunked body replaces the file", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n"}, 0,
         200, "new"},
        {"a body cut short leaves the old file", {"HTTP/1.1 200 OK\r\nContent-Length: 25000\r\n\r\n" + image.substr(0, 20000)},
         1, 4, old},
        {"an error page leaves the old file", {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}, 1, 404, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile("fw.bin", old));
        outcome = Outcome{};
        RawHttpScript s;
        s.pieces = c.pieces;
        server.Serve(s);
        SimpleHTTPClient_Request r = Request(server.Url("/fw"), 5000, "fw.bin");
        ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&r), 0);
        ASSERT_TRUE(Run());
        EXPECT_EQ(outcome.isError, c.isError);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_FALSE(outcome.bodyPresent);
        EXPECT_TRUE(ReadFile("fw.bin") == c.file);
        EXPECT_EQ(FolderEntries("."), std::vector<std::string>{"fw.bin"});
    }

    // A file that cannot be created: status 11 and the file's own line.
    outcome = Outcome{};
    server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    SimpleHTTPClient_Request r = Request(server.Url("/fw"), 5000, "no/such/folder/fw.bin");
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&r), 0);
    ASSERT_TRUE(Run());
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Save);
    const std::string text = out.Text();
    EXPECT_NE(text.find("SimpleHTTPClient: Failed to open file ("), std::string::npos);
    EXPECT_NE(text.find("): no/such/folder/fw.bin\r\n"), std::string::npos);
    EXPECT_NE(text.find("SimpleHTTPClient: Error occurred: 11 (Failed on save)\r\n"), std::string::npos);

    // A download without a local path does not start.
    r = Request(server.Url("/fw"), 5000, "");
    EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&r), -2);
    EXPECT_NE(out.Text().find("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: " + server.Url("/fw") + "\r\n"),
              std::string::npos);
    EXPECT_EQ(SimpleHTTPClient_Count(), 0);
}

TEST_F(SimpleHTTP, UploadOfAMissingFileEndsInItsTaskWithError4) {
    ASSERT_EQ(SimpleHTTPClient_PUT(server.Url("/f").c_str(), "missing.bin", 5000, Outcome::Callback, &outcome), 0);
    EXPECT_EQ(outcome.calls, 0);  // not before its task runs
    ASSERT_TRUE(Run(5));
    EXPECT_EQ(outcome.isError, 1);
    EXPECT_EQ(outcome.status, SimpleHTTPClient_Error_Read);
    EXPECT_EQ(server.Connections(), 0);
    const std::string text = out.Text();
    EXPECT_NE(text.find("SimpleHTTPClient: Failed to open file (2): missing.bin\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SimpleHTTPClient: Error occurred: 4 (Read failed)\r\n"), std::string::npos);
}

TEST_F(SimpleHTTP, UrlsThatWouldChangeTheRequestAreRefusedAndCredentialsNeverPrinted) {
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        {"a line break", server.Url("/x\r\nX-Injected: 1")},
        {"a blank", server.Url("/x HTTP/1.0")},
        {"no host", "/just/a/path/here"},
        {"a port that is no port", "http://user:s3cret@127.0.0.1:99999/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimpleHTTPClient_Request r = Request(c.url);
        EXPECT_EQ(SimpleHTTPClient_GET(&r), -1);
    }
    EXPECT_EQ(SimpleHTTPClient_Count(), 0);
    DriveWith(clock, server, [] { return false; }, 20);
    EXPECT_EQ(server.Connections(), 0);
    const std::string text = out.Text();
    EXPECT_NE(text.find("SimpleHTTPClient: Failed to initialize URL (-4): \"http://***@127.0.0.1:99999/x\"\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SimpleHTTPClient: Failed to initiate GET request for URL: http://***@127.0.0.1:99999/x\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    // A running request with credentials in its URL: its task is named without them.
    SimpleHTTPClient_Request r = Request("http://user:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/x");
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    bool found = false;
    LinkedList_Foreach(&g_StateMachineWorker.tasks, node) {
        auto* t = static_cast<StateMachineWorker*>(node->item);
        if (wString_StartsWith(&t->name, "SimpleHTTPClient/")) {
            found = true;
            EXPECT_STREQ(t->name.text, ("SimpleHTTPClient/http://***@127.0.0.1:" + std::to_string(server.Port()) + "/x").c_str());
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(SimpleHTTP, ShutDownEndsRunningRequestsWithoutCallingBack) {
    RawHttpScript silent;
    silent.silent = true;
    server.Serve(silent);
    SimpleHTTPClient_Request r = Request(server.Url("/x"), 60000);
    ASSERT_EQ(SimpleHTTPClient_GET(&r), 0);
    ASSERT_TRUE(WriteFile("fw.bin", "old"));
    SimpleHTTPClient_Request d = Request(server.Url("/fw"), 60000, "fw.bin");
    ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&d), 0);
    DriveWith(clock, server, [] { return false; }, 30);
    EXPECT_EQ(SimpleHTTPClient_Count(), 2);
    SimpleHTTPClient_DisposeAll();
    EXPECT_EQ(SimpleHTTPClient_Count(), 0);
    DriveWith(clock, server, [] { return false; }, 10);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(ReadFile("fw.bin"), "old");
    EXPECT_EQ(FolderEntries("."), std::vector<std::string>{"fw.bin"});
}

TEST(SimpleHTTPTable, StatusCodesAndTheirTexts) {
    int valid = 0;
    for (int code = 0; code < 1000; ++code) valid += SimpleHTTPClient_HTTPStatusValidateCode(code);
    EXPECT_EQ(valid, 62);
    for (int code : {100, 103, 200, 208, 226, 300, 305, 307, 308, 400, 418, 421, 426, 428, 429, 431, 451, 500, 508, 510, 511})
        EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(code), 1) << code;
    for (int code : {99, 104, 199, 209, 225, 306, 309, 419, 420, 427, 430, 450, 509, 512, 599})
        EXPECT_EQ(SimpleHTTPClient_HTTPStatusValidateCode(code), 0) << code;
    // Every valid code has its reason phrase in the error table.
    for (int code : SimpleHTTPClient_HTTPStatusCodes) EXPECT_STRNE(SimpleHTTPClient_ErrorText(code), "Unknown error") << code;
    const struct {
        int code;
        const char* text;
    } texts[] = {{1, "Timeout"}, {5, "Out of memory"}, {8, "Unknown error"}, {12, "Local file not exists"},
                 {200, "OK"}, {404, "Not Found"}, {418, "I'm a teapot"}, {511, "Network Authentication Required"},
                 {299, "Unknown error"}};
    for (const auto& t : texts) EXPECT_STREQ(SimpleHTTPClient_ErrorText(t.code), t.text) << t.code;
}
