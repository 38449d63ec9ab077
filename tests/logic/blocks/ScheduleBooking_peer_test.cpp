// The DAVBokning block against a loopback booking service (a small Python HTTP server that
// answers every POST with the text of "answer.json" and logs the requests): the request it
// sends, bookings ahead, running and over, the setpoint chosen by the heat code, and answers
// that leave the last booking in force.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Runs one booking block against a local HTTP service whose reply is a file, so a test scripts the
// service by rewriting that file. The fixture owns the harness, whose clocks are stepped by hand,
// and the service process, which needs real time. Exchange joins the two: it steps to the next
// request, then pumps the block and the HTTP client until an expected text is printed. Load must
// come before Exchange, because the first request is timed from the block's creation. Outputs are
// compared with the wall clock set to a chosen second, which makes the countdowns exact.
constexpr uint32_t kDAVBokning = 608;
// In seconds, as the booking times in the answers are; SetWallTime takes milliseconds, hence the
// factor 1000 at its calls.
constexpr uint64_t kWall = 1709542800;  // 2024-03-04 09:00:00 UTC
constexpr int kInterval = 60;

// The answer file is opened anew for each POST, so a test can change the reply without restarting
// the service. Requests are appended as one line of path, space and body, so comparing the whole
// log also checks how many were sent. File names are relative: the service has to run in the
// test's working directory.
constexpr const char* kService = R"PY(
import http.server, sys
class Booking(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open('requests.log', 'ab') as log:
            log.write(self.path.encode() + b' ' + body + b'\n')
        answer = open('answer.json', 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Booking).serve_forever()
)PY";

class Booking : public ::testing::Test {
protected:
    // Both files must exist before the process starts, and the wait for the port keeps the first
    // request from meeting a service that is not listening yet. With "exec" Python takes the
    // shell's place, so the process held in `service` is the server itself.
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        h.SetWallTime(kWall * 1000);
        port = FreePort();
        WriteFile("service.py", kService);
        WriteFile("answer.json", R"({"success":1})");
        service = std::make_unique<BackgroundProcess>("exec /usr/bin/python3 service.py " + std::to_string(port) +
                                                      " >service.out 2>&1");
        ASSERT_TRUE(WaitForTcpPort(port, 10000));
    }
    // The block goes first, while the worker that runs its HTTP client still exists. A test may
    // have unloaded already, in which case this is a second Unload.
    void TearDown() override {
        h.Unload();
        StateMachineWorker_Dispose();
        service.reset();
    }
    // A `toPort` of 0 means the fixture's own service; another port points the block at one that
    // is absent or silent.
    void Load(const std::string& uuidText, int toPort = 0) {
        const std::string constants = "\"Address\": \"127.0.0.1\", \"Port\": " + std::to_string(toPort ? toPort : port) +
                                      ", \"URL\": \"/booking/next\", \"UpdateInterval\": " + std::to_string(kInterval) +
                                      ", \"UUID\": \"" + uuidText + "\"";
        LoadOne(h, kDAVBokning, ConstantMembers(constants));
    }
    // Runs a pass without moving the engine clock, so repeated pulses alone never bring the next
    // request due.
    void Pulse() { h.PassAt(h.EngineTime(), 1); }
    // Serves `answer` to the next request (the first comes 2 s after creation, then one per
    // interval) and runs the block and the client until `printed` has been printed; answers
    // everything printed meanwhile. The wall clock is put back to kWall + offset afterwards.
    std::string Exchange(const std::string& answer, const std::string& printed, int64_t offset = 0) {
        // Written before the clock moves, since the service reads the file when the request
        // arrives.
        WriteFile("answer.json", answer);
        h.AdvanceMS(first ? 2000 : kInterval * 1000);
        first = false;
        CaptureStdout out;
        bool seen = false;
        // Each round sleeps 1 ms of real time to let the service process answer; 3000 rounds give
        // up after roughly three seconds or more.
        for (int i = 0; i < 3000 && !seen; ++i) {
            Pulse();
            poll(nullptr, 0, 1);
            uint64_t now = SystemMonotonicMS();
            StateMachineWorker_Work(&now);
            seen = out.Text().find(printed) != std::string::npos;
        }
        // Undoes the time stepped above before the last pass: a booking at kWall + 600 then shows
        // exactly 600 to its start, however many intervals have gone by.
        h.SetWallTime(static_cast<uint64_t>(static_cast<int64_t>(kWall) + offset) * 1000);
        Pulse();  // the outputs by the answer, the client released
        const std::string text = out.Stop();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(seen) << "never printed: " << printed << "\n" << text;
        return text;
    }
    // "success" 0 marks an answer that carries a booking. The title is inserted unescaped, so it
    // must hold no quotes or backslashes. "heat" comes last, which lets a test wait for the end of
    // the printed answer, such as "heat":5} and the line break.
    std::string Answer(int64_t start, int64_t end, int heat, const char* title = "Styrelsemöte") {
        return std::string(R"({"success":0,"title":")") + title + R"(","start":)" + std::to_string(start) + R"(,"end":)" +
               std::to_string(end) + R"(,"heat":)" + std::to_string(heat) + "}";
    }

    LogicHarness h;
    int port = 0;
    // Chooses between the 2 s start delay and the full interval; googletest builds a new fixture
    // for each test, so it starts true every time.
    bool first = true;
    std::unique_ptr<BackgroundProcess> service;
};

// Times are in seconds. Without a booking both show 4294967295, the largest 32-bit unsigned value.
struct Shown {
    int hasBooking, active;
    double toStart, toEnd;
    const char* title;
    const char* info;
};

void ExpectShown(LogicHarness& h, const Shown& s) {
    EXPECT_EQ(s.hasBooking, h.Bool(1, "HasBooking"));
    EXPECT_EQ(s.active, h.Bool(1, "Active"));
    EXPECT_EQ(s.toStart, h.Dec(1, "TimeToStart"));
    EXPECT_EQ(s.toEnd, h.Dec(1, "TimeToEnd"));
    EXPECT_EQ(s.title, h.String(1, "NextTitle"));
    EXPECT_EQ(s.info, h.String(1, "InfoText"));
}

TEST_F(Booking, ABookingAheadThenRunningThenOverAsTheWallClockMoves) {
    Load("room-4");
    h.SetDec(1, "SetpHigh", 21);
    h.SetDec(1, "SetpMax", 3);
    Pulse();
    ExpectShown(h, {0, 0, 4294967295.0, 4294967295.0, "Ingen bokning", ""});
    EXPECT_FALSE(FileExists("requests.log")) << "nothing is asked before 2 s";

    const int64_t start = kWall + 3600, end = kWall + 5400;
    const std::string answer = Answer(start, end, 5);
    const std::string text = Exchange(answer, "\"heat\":5}\r\n");
    EXPECT_NE(std::string::npos, text.find("Logics_DAVBokning_Post: \"{\"method\":\"getNext\",\"uuid\":\"room-4\"}\"\r\n"))
        << text;
    // Equality with the whole log shows that exactly one request was sent.
    EXPECT_EQ("/booking/next {\"method\":\"getNext\",\"uuid\":\"room-4\"}\n", ReadFile("requests.log"));
    ExpectShown(h, {1, 0, 3600, 5400, "Styrelsemöte", "Bokad om: 1h 0m 0s"});
    EXPECT_EQ(3.0, h.Dec(1, "NextSetpoint")) << "heat 5 limited to SetpMax 3";

    // One minute in, 5400 - 3660 = 1740 s remain, which is the 29m 0s of the text, and the time to
    // start stays at 0 instead of going negative.
    h.SetWallTime((start + 60) * 1000);
    Pulse();
    ExpectShown(h, {1, 1, 0, 1740, "Styrelsemöte", "Avslutas om 29m 0s"});
    h.SetDec(1, "SetpMax", 4);
    Pulse();
    EXPECT_EQ(4.0, h.Dec(1, "NextSetpoint")) << "a running booking keeps following its heat code";

    // A new SetpHigh, differing from both the old 21 and the running booking's 4, shows that the
    // setpoint falls back to the current input once the booking is over.
    h.SetDec(1, "SetpHigh", 19);
    h.SetWallTime((end + 1) * 1000);
    Pulse();
    ExpectShown(h, {0, 0, 4294967295.0, 4294967295.0, "Ingen bokning", ""});
    EXPECT_EQ(19.0, h.Dec(1, "NextSetpoint"));
}

// Positive codes are setpoints themselves, capped by SetpMax: 7 gives 7 without a cap, 5 under a
// cap of 3 gives 3, and 2 stays 2. Negative codes pick an input, for example -1 SetpLow (18), -3
// SetpClean (16) and -4 Setpoint1 (11); 0, -2 and the unassigned -9 give SetpHigh (21).
TEST_F(Booking, TheHeatCodeChoosesTheSetpointWithSetpHighForWhatIsUnwired) {
    Load("room-4");
    struct Case {
        int heat;
        std::optional<double> max;
        double expected;
    } cases[] = {
        {-9, {}, 21}, {-8, {}, 15}, {-7, {}, 21} /* Setpoint4 unwired */, {-6, {}, 13}, {-5, {}, 12}, {-4, {}, 11},
        {-3, {}, 16}, {-2, {}, 21},  {-1, {}, 18},  {0, {}, 21},            {7, {}, 7},   {5, 3.0, 3}, {2, 3.0, 2},
    };
    h.SetDec(1, "SetpHigh", 21);
    h.SetDec(1, "SetpLow", 18);
    h.SetDec(1, "SetpClean", 16);
    h.SetDec(1, "Setpoint1", 11);
    h.SetDec(1, "Setpoint2", 12);
    h.SetDec(1, "Setpoint3", 13);
    h.SetDec(1, "Setpoint5", 15);
    for (const Case& c : cases) {
        FeedDec(h, 1, "SetpMax", c.max);
        const std::string answer = Answer(kWall + 600, kWall + 1200, c.heat);
        Exchange(answer, answer + "\r\n");
        EXPECT_EQ(c.expected, h.Dec(1, "NextSetpoint")) << "heat " << c.heat;
    }
    // Without SetpHigh the setpoint is left alone.
    h.Unwire(1, "DEC", "SetpHigh");
    // Code -1 would pick SetpLow, which is still wired to 18, yet the 2 from the last case stays:
    // without SetpHigh no code is applied.
    Exchange(Answer(kWall + 600, kWall + 1200, -1), "\"heat\":-1}\r\n");
    EXPECT_EQ(2.0, h.Dec(1, "NextSetpoint"));
}

TEST_F(Booking, AnswersWithoutABookingOrWithFaultsAndSilenceKeepWhatTheyShould) {
    Load("room-4");
    Exchange(Answer(kWall + 600, kWall + 1200, 0, ""), "\"heat\":0}\r\n");
    ExpectShown(h, {1, 0, 600, 1200, "Extern bokning", "Bokad om: 10m 0s"});

    // The cases share one block and run in order, each starting from the booking the previous one
    // left. The title without times must be last, as it is the one that changes the title. The too
    // long answer is 5000 spaces plus 13 bytes; had it been read, its "success" 1 would have
    // cleared the booking.
    struct Case {
        const char* what;
        std::string answer;
        std::string printed;
        const char* title;  // the booking's title afterwards (its times stay)
    } cases[] = {
        {"an error code", R"({"success":3})",
         "Logics_DAVBokning: Failed to fetch data. Server responded with error: 3\r\n", "Extern bokning"},
        {"not JSON", "<html>busy</html>", "JSON error: ", "Extern bokning"},
        {"no success", R"({"title":"x","start":1})", "{\"title\":\"x\",\"start\":1}\r\n", "Extern bokning"},
        {"an answer too long to read", std::string(5000, ' ') + R"({"success":1})", "answer of 5013 bytes not read",
         "Extern bokning"},
        // 31 bytes and a two-byte letter: the cut at 32 bytes does not split the letter.
        {"a title without times", R"({"success":0,"title":"abcdefghijklmnopqrstuvwxyz01234äö"})",
         "Server responded with no \"start\"-node or no \"end\"-node!\r\n", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const Case& c : cases) {
        Exchange(c.answer, c.printed);
        EXPECT_EQ(1, h.Bool(1, "HasBooking")) << c.what;
        // Still 600 because Exchange sets the wall clock back to kWall each time.
        EXPECT_EQ(600.0, h.Dec(1, "TimeToStart")) << c.what;
        EXPECT_EQ(c.title, h.String(1, "NextTitle")) << c.what;
    }

    // Only this well-formed "no booking" answer clears what the faulty ones left in force.
    Exchange(R"({"success":1})", "{\"success\":1}\r\n");
    ExpectShown(h, {0, 0, 4294967295.0, 4294967295.0, "Ingen bokning", ""});
}

TEST_F(Booking, AServiceThatCannotBeReachedIsSaidAndTriedAgainByTheInterval) {
    // Nothing listens on this fresh port, so the answer text given to Exchange is never served.
    Load("room-4", FreePort());
    std::string text = Exchange("", "Logics_DAVBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
    EXPECT_NE(std::string::npos, text.find("Logics_DAVBokning_Post: ")) << text;
    // Steps a full interval and waits for a second status in a new capture, which proves that the
    // request was repeated.
    text = Exchange("", "Logics_DAVBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
    ExpectShown(h, {0, 0, 4294967295.0, 4294967295.0, "Ingen bokning", ""});
}

TEST_F(Booking, ABlockDisposedWhileItsRequestWaitsLeavesNothingToCallBack) {
    // A service that takes the connection and never answers.
    const int silent = FreePort();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(silent));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // The kernel completes connections into the backlog without accept(), so the client connects
    // and then waits for a reply that never comes.
    ASSERT_EQ(0, listen(fd, 4));
    Load("room-4", silent);
    std::string text;
    {
        CaptureStdout out;
        h.AdvanceMS(2000);
        // About 50 ms of pumping, enough to have the request under way when the block is unloaded.
        for (int i = 0; i < 50; ++i) {
            Pulse();
            poll(nullptr, 0, 1);
            uint64_t now = SystemMonotonicMS();
            StateMachineWorker_Work(&now);
        }
        h.Unload();
        // The client's time-out passes with nothing left to report to.
        h.AdvanceMS(30000);
        // Only the worker runs here, since the block that would hear the time-out is gone.
        for (int i = 0; i < 20; ++i) {
            uint64_t now = SystemMonotonicMS();
            StateMachineWorker_Work(&now);
        }
        text = out.Stop();
    }
    close(fd);
    // Without proof that a request was started, the missing time-out below would mean nothing.
    EXPECT_NE(std::string::npos, text.find("Logics_DAVBokning_Post: ")) << text;
    EXPECT_EQ(std::string::npos, text.find("wHTTPClient_STATUS_TIMEOUT")) << "a disposed block heard its request: " << text;
}

TEST_F(Booking, WithoutARoomIdEveryIntervalWarnsAndNothingIsSent) {
    Load("");
    std::string text;
    {
        CaptureStdout out;
        // Passes run 2, 3, 63, 64, 124 and 125 s after creation. The ones a second later show that
        // the warning comes once per interval, not once per pass.
        for (int step = 0; step < 3; ++step) {
            h.AdvanceMS(step == 0 ? 2000 : kInterval * 1000);
            Pulse();
            h.AdvanceMS(1000);
            Pulse();
        }
        text = out.Stop();
    }
    const std::string warning = "Warning! No Schedule-UUID set for Logics_DAVBokning!\r\n";
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += warning;
    // The exact match also rules out a printed POST line between the warnings.
    EXPECT_EQ(expected, text);
    EXPECT_FALSE(FileExists("requests.log"));
}

}  // namespace
