// The SNTP client: the answer's checks and its time, and whole requests against a time server
// played by the test on 127.0.0.1, under the test clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/names/NTPClient.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

using Packet = std::array<uint8_t, 48>;
// Stands for the transmit time of our request. All eight bytes differ, so a copy that is shifted
// or in the wrong order cannot compare equal.
const uint8_t kOurs[8] = {0x91, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Writes in network order, highest byte first: 3913056000 is 0xE93C7F00 and becomes E9 3C 7F 00.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A server's answer to a request whose transmit time was `originate`.
Packet Answer(const uint8_t* originate, uint32_t seconds, uint32_t fraction = 0, uint8_t first = 0x1C,
              uint8_t stratum = 2) {
    // Fields that are not set below stay zero; the checks under test do not need them.
    Packet p{};
    // The default 0x1C is 00 011 100 in bits: leap 0, version 3, mode 4 (server).
    p[0] = first;
    p[1] = stratum;
    // A server returns the request's transmit time in the originate field at byte 24. This is what
    // ties an answer to its request.
    std::memcpy(p.data() + 24, originate, 8);
    // The transmit time at byte 40 is seconds since 1900 followed by a binary fraction. Seconds
    // 3913056000 less the 2208988800 between 1900 and 1970 give Unix time 1704067200.
    Put32(p.data() + 40, seconds);
    Put32(p.data() + 44, fraction);
    return p;
}

TEST(NTPClient, AnAnswerIsTakenOnlyWhenItIsAServersAnswerToOurRequest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
        uint64_t unixMS;
    };
    auto bytes = [](const Packet& p) { return std::vector<uint8_t>(p.begin(), p.end()); };
    std::vector<uint8_t> withMac = bytes(Answer(kOurs, 3913056000u));
    withMac.resize(68, 0xAB);  // key id and digest after the 48 bytes
    std::vector<uint8_t> short47 = bytes(Answer(kOurs, 3913056000u));
    // One byte below the 48 that an answer needs; the longer packet above is still accepted.
    short47.pop_back();
    Packet other = Answer(kOurs, 3913056000u);
    // Flips one bit in the last originate byte (24 + 7), 0x88 to 0x89, which is the smallest
    // possible mismatch.
    other[31] ^= 1;
    // The first byte picks the case: 0x64 is leap 1, version 4, mode 4; 0x1B is mode 3, 0x1D mode
    // 5, and 0xDC has leap 3. In the next era 16 - 2208988800 wraps in 32 bits to 2085978512. The
    // all-zero packet also has a wrong originate time and stratum 0, yet must be reported for its
    // mode, so the mode is tested before those.
    const Case cases[] = {
        {"2024-01-01", bytes(Answer(kOurs, 3913056000u)), NTPClient_Answer_Taken, 1704067200000ull},
        {"fraction dropped", bytes(Answer(kOurs, 3913056000u, 0xFFFFFFFFu)), NTPClient_Answer_Taken,
         1704067200000ull},
        {"version 4, leap second due", bytes(Answer(kOurs, 3913056001u, 0, 0x64)), NTPClient_Answer_Taken,
         1704067201000ull},
        // After 2036-02-07 the seconds start again from 0; in 32 bits the difference stays right.
        {"next era", bytes(Answer(kOurs, 16u)), NTPClient_Answer_Taken, 2085978512000ull},
        {"with a MAC", withMac, NTPClient_Answer_Taken, 1704067200000ull},
        {"47 bytes", short47, NTPClient_Answer_Short, 0},
        {"all zero", std::vector<uint8_t>(48, 0), NTPClient_Answer_Mode, 0},
        {"client mode", bytes(Answer(kOurs, 3913056000u, 0, 0x1B)), NTPClient_Answer_Mode, 0},
        {"broadcast mode", bytes(Answer(kOurs, 3913056000u, 0, 0x1D)), NTPClient_Answer_Mode, 0},
        {"another request's answer", bytes(other), NTPClient_Answer_Originate, 0},
        {"unsynchronised", bytes(Answer(kOurs, 3913056000u, 0, 0xDC)), NTPClient_Answer_Unsynced, 0},
        {"kiss-o'-death", bytes(Answer(kOurs, 3913056000u, 0, 0x1C, 0)), NTPClient_Answer_Stratum, 0},
        {"no transmit time", bytes(Answer(kOurs, 0)), NTPClient_Answer_NoTime, 0},
    };
    for (const Case& c : cases) {
        // A value no case expects: a refused answer has to leave the caller's variable as it was,
        // so 42 must still be there.
        uint64_t ms = 42;
        EXPECT_EQ(NTPClient_ParseAnswer(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), kOurs, &ms), c.result)
            << c.what;
        EXPECT_EQ(ms, c.result == NTPClient_Answer_Taken ? c.unixMS : 42u) << c.what;
    }
}

TEST(NTPClient, TheRequestIsVersionThreeClientModeWithOurTransmitTime) {
    uint8_t packet[48];
    // Fills the buffer with a byte the request does not contain, so that a byte FillRequest
    // forgets to clear shows up in the comparison.
    std::memset(packet, 0xEE, sizeof(packet));
    NTPClient_FillRequest(packet, kOurs);
    std::vector<uint8_t> expected(48, 0);
    expected[0] = 0x1B;
    // The transmit time takes the last eight bytes, 40 to 47, the place from which a server copies
    // it into its answer.
    std::memcpy(expected.data() + 40, kOurs, 8);
    EXPECT_EQ(std::vector<uint8_t>(packet, packet + 48), expected);
}

// What the callback saw.
struct Calls {
    struct Call {
        int status;
        uint64_t unixMS;
        // The driven time handed to the callback; the tests measure deadlines with it, not with
        // the clock after Drive has returned.
        uint64_t at;
        void* user;
    };
    std::vector<Call> calls;
    bool disposeGlobal = false;  // the callback disposes the global client
    // The call is recorded before the client may be disposed. The record lives in the test's own
    // object, so it stays valid when the client is gone.
    static void Callback(NTPClient*, uint64_t now, int status, void* user, uint64_t unixMS) {
        auto* self = static_cast<Calls*>(user);
        self->calls.push_back({status, unixMS, now, user});
        if (self->disposeGlobal) NTPClient_DisposeGlobal();
    }
};

// The time server: a datagram socket on 127.0.0.1 that the test answers from.
struct Server {
    int fd = -1;
    int port = 0;
    // The socket is bound when the fixture is constructed, so SetUp can already use its port.
    Server() { fd = LoopbackUdpSocket(&port); }
    ~Server() { Close(); }
    // Setting fd to -1 makes a second call do nothing; one test closes the socket itself and the
    // destructor then calls this again.
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // The next request (within a second of real time) and where it came from.
    bool Take(std::vector<uint8_t>* request, sockaddr_in* from) {
        // Waits in real time, as the datagram travels through the kernel and the test clock has no
        // influence on it.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        uint8_t buf[512];
        socklen_t len = sizeof(*from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(from), &len);
        if (n < 0) return false;
        request->assign(buf, buf + n);
        return true;
    }
    // Sends from the socket that received the request, so the answer's source is the address and
    // port the client asked.
    void Reply(const sockaddr_in& to, const Packet& p) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
};

class Request : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
        // A second call answers 1, not 0, and the global client stays usable.
        EXPECT_EQ(NTPClient_InitializeGlobal(), 1);
        UseServer("127.0.0.1", server.port);
    }
    void TearDown() override {
        // The client goes before the worker, because some tests end while a request is still
        // running and its task belongs to the worker.
        NTPClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    void UseServer(const char* host, int port) {
        // Clears the earlier host and port first, since tests call this again after SetUp has
        // already set a server.
        Args_Dispose();
        ASSERT_EQ(Args_Add("ntp_server", host), 0);
        ASSERT_EQ(Args_Add("ntp_port", std::to_string(port).c_str()), 0);
    }
    // A pass is 10 ms, so the default of 1000 passes covers about 10 s and thereby the client's
    // five-second deadline.
    bool Drive(const std::function<bool()>& done, int passes = 1000) { return DriveUntil(clock, done, passes); }

    TestClock clock;
    CaptureStdout out;
    Server server;
    Calls calls;
};

TEST_F(Request, AnAnsweredRequestGivesTheServersTimeAndEndsItsTaskAndSocket) {
    std::vector<uint8_t> transmits[2];
    // Two rounds on the same client show that a finished request leaves it ready for the next, and
    // give two transmit times to compare.
    for (int round = 0; round < 2; ++round) {
        calls.calls.clear();
        ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0);
        ASSERT_NE(g_NTPClient->task, nullptr);
        EXPECT_STREQ(g_NTPClient->task->name.text, "NTPClient");
        std::vector<uint8_t> request;
        sockaddr_in from{};
        // The request has been sent once the client is in its receive state, so the server can
        // pick it up after this.
        ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Receive; }));
        ASSERT_TRUE(server.Take(&request, &from));
        ASSERT_EQ(request.size(), 48u);
        EXPECT_EQ(request[0], 0x1B);
        EXPECT_EQ(std::vector<uint8_t>(request.begin() + 1, request.begin() + 40), std::vector<uint8_t>(39, 0));
        transmits[round].assign(request.begin() + 40, request.end());
        EXPECT_NE(transmits[round], std::vector<uint8_t>(8, 0));

        // Echoes the transmit time just received, which makes it an answer to this request. The
        // fraction 0x80000000 is half a second and must not appear in the result.
        server.Reply(from, Answer(request.data() + 40, 3913056000u, 0x80000000u));
        ASSERT_TRUE(Drive([&] { return !calls.calls.empty(); }));
        ASSERT_EQ(calls.calls.size(), 1u);
        EXPECT_EQ(calls.calls[0].status, NTPClient_Status_Answer);
        EXPECT_EQ(calls.calls[0].unixMS, 1704067200000ull);
        EXPECT_EQ(calls.calls[0].user, &calls);
        // The pointer is kept because the client clears its own when it ends; through it the test
        // can still see that the task was marked for deletion.
        StateMachineWorker* task = g_NTPClient->task;
        ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Idle; }));
        EXPECT_EQ(g_NTPClient->udp, nullptr);
        EXPECT_EQ(g_NTPClient->task, nullptr);
        EXPECT_EQ(task->deleteFlag, 1);
    }
    EXPECT_NE(transmits[0], transmits[1]);  // random, not a counter or a clock reading
    EXPECT_NE(out.Text().find("UDPClient_Connect(127.0.0.1:" + std::to_string(server.port) + ");\r\n"),
              std::string::npos);
}

TEST_F(Request, ASecondRequestWhileOneRunsAnswersOneAndChangesNothing) {
    Calls other;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0);
    // Saved so that the refused second request can be shown to have replaced neither the socket
    // nor the task of the first.
    UDPClient* udp = g_NTPClient->udp;
    StateMachineWorker* task = g_NTPClient->task;
    EXPECT_EQ(NTPClient_Get(nullptr, &other, Calls::Callback), 1);
    EXPECT_EQ(g_NTPClient->udp, udp);
    EXPECT_EQ(g_NTPClient->task, task);
    EXPECT_EQ(g_NTPClient->user, &calls);
    // No worker pass has run yet, so the client is still in the state in which NTPClient_Get left
    // it.
    EXPECT_EQ(g_NTPClient->state, NTPClient_State_Connect);
    ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Receive; }));
    // Here the client is named instead of passing null, and the request is in a later state; the
    // answer is 1 all the same.
    EXPECT_EQ(NTPClient_Get(g_NTPClient, &other, Calls::Callback), 1);
    EXPECT_EQ(g_NTPClient->user, &calls);
}

TEST_F(Request, WithoutAnAnswerTheRequestEndsAfterFiveSecondsAndTheNextOneRuns) {
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0);
    ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Receive; }));
    const uint64_t sentAt = clock.Monotonic();
    std::vector<uint8_t> request;
    sockaddr_in from{};
    ASSERT_TRUE(server.Take(&request, &from));
    // Something that is no answer to it does not end it either.
    server.Reply(from, Answer(kOurs, 3913056000u));
    ASSERT_TRUE(Drive([&] { return !calls.calls.empty(); }));
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].status, NTPClient_Status_Unreachable);
    EXPECT_EQ(calls.calls[0].unixMS, 0u);
    // Passes are 10 ms apart, and the receive state is first seen one pass after the deadline
    // began to count: hence 4990 and not 5000. The upper bound leaves two passes of slack.
    EXPECT_GE(calls.calls[0].at, sentAt + 4990);  // the deadline counts from the connect pass
    EXPECT_LE(calls.calls[0].at, sentAt + 5020);
    // The reply echoed kOurs and not the transmit time of this request, so it was refused for its
    // originate time, code -6.
    EXPECT_NE(out.Text().find("NTPClient: answer ignored (-6)\r\n"), std::string::npos);

    ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Idle; }));
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0);
    ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Receive; }));
    ASSERT_TRUE(server.Take(&request, &from));
    server.Reply(from, Answer(request.data() + 40, 3913056000u));
    // The list was not cleared after the time-out, so the second entry belongs to the new request.
    ASSERT_TRUE(Drive([&] { return calls.calls.size() == 2; }));
    EXPECT_EQ(calls.calls[1].status, NTPClient_Status_Answer);
}

TEST_F(Request, AServerThatCannotBeReachedEndsTheRequestWithStatusOne) {
    // The port number is taken while the socket is open; after closing, the number is still the
    // target of the first case.
    const int closedPort = server.port;
    server.Close();  // nothing listens there any more: the kernel answers port unreachable
    struct Case {
        const char* host;
        int port;
        // Far below the five-second time-out, so a case passes only when the client notices the
        // failure and does not wait for its deadline.
        uint64_t within;  // ms of driven time
    } cases[] = {
        {"127.0.0.1", closedPort, 1000},
        {"", 123, 100},                         // the setting switched off
        {"time.example", 123, 100},             // no resolver to ask
    };
    for (const Case& c : cases) {
        UseServer(c.host, c.port);
        calls.calls.clear();
        const uint64_t start = clock.Monotonic();
        ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0) << c.host;
        ASSERT_TRUE(Drive([&] { return !calls.calls.empty(); })) << c.host;
        EXPECT_EQ(calls.calls[0].status, NTPClient_Status_Unreachable) << c.host;
        EXPECT_LE(calls.calls[0].at - start, c.within) << c.host;
        // The callback runs before the client is idle, and the next case can start a request only
        // when it is.
        ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Idle; })) << c.host;
    }
}

TEST_F(Request, TheCallbackMayDisposeTheClient) {
    // Makes the callback dispose the client that is calling it at that moment, so the memory must
    // not be freed before the callback has returned.
    calls.disposeGlobal = true;
    ASSERT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), 0);
    std::vector<uint8_t> request;
    sockaddr_in from{};
    ASSERT_TRUE(Drive([&] { return g_NTPClient->state == NTPClient_State_Receive; }));
    ASSERT_TRUE(server.Take(&request, &from));
    server.Reply(from, Answer(request.data() + 40, 3913056000u));
    ASSERT_TRUE(Drive([&] { return !calls.calls.empty(); }));
    EXPECT_EQ(g_NTPClient, nullptr);  // gone for its users at once ...
    // Only the global pointer is cleared so far. The line printed on freeing must not be there
    // yet, as the client's own code was still running around the callback.
    EXPECT_EQ(out.Text().find("NTPClient_Internal_Dispose\r\n"), std::string::npos);
    ASSERT_TRUE(Drive([&] { return out.Text().find("NTPClient_Internal_Dispose\r\n") != std::string::npos; }, 10));
    EXPECT_EQ(calls.calls.size(), 1u);  // ... and freed by its task's next pass
    // With no global client left, a null client cannot be resolved and the request is refused.
    EXPECT_EQ(NTPClient_Get(nullptr, &calls, Calls::Callback), -1);
}

TEST(NTPClientLifetime, DisposeFreesAtOnceWhenNoRequestRunsAndEndsARunningOne) {
    TestClock clock;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    CaptureStdout out;
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, nullptr), -1);  // no global client yet

    NTPClient* idle = nullptr;
    ASSERT_EQ(NTPClient_InitializePtr(&idle), 0);
    NTPClient_Dispose(idle);  // no task that could do it later: freed now (ASan sees a leak otherwise)
    // Compared with the whole output and without any worker pass, which shows that the freeing
    // happened inside NTPClient_Dispose.
    EXPECT_EQ(out.Text(), "NTPClient_Internal_Dispose\r\n");

    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    ASSERT_EQ(Args_Add("ntp_server", "127.0.0.1"), 0);
    // A request may be started without a callback and user pointer.
    ASSERT_EQ(NTPClient_Get(nullptr, nullptr, nullptr), 0);
    // Taken before the disposal, since the global pointer is null afterwards.
    StateMachineWorker* task = g_NTPClient->task;
    NTPClient_DisposeGlobal();
    EXPECT_EQ(g_NTPClient, nullptr);
    EXPECT_EQ(task->deleteFlag, 1);
    NTPClient_DisposeGlobal();  // twice is harmless
    const uint64_t now = clock.Monotonic();
    // One pass with the client already disposed: the marked task has to be removed without running
    // its step on that client.
    StateMachineWorker_Work(&now);  // the deleted task is dropped, not run
    out.Stop();
    StateMachineWorker_Dispose();
    Args_Dispose();
}

}  // namespace
