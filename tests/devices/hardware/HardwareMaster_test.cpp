// The board link's master: the clock agreement between the controller, the board and the network
// time, the "Discover" answer, and the task and timer that run the link.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "devices/hardware/Hardware.h"
#include "devices/hardware/HardwareMaster.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "network/names/NTPClient.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "tests/devices/hardware/BoardTestUtil.h"

using namespace vz::test;

namespace {

// This is 2024-01-01 00:00:00 UTC, so the times in the expected texts follow directly from the
// offsets added to it.
constexpr uint64_t kWall = 1704067200000ull;  // the test clock's wall time
// Shares a field with real offsets in milliseconds, so a board clock exactly 1 ms behind cannot be
// written as a case.
constexpr int kNoBoard = -1;                 // the board's clock was not read

// Calls the master's callback directly, in place of a time client whose request has ended, and
// returns what it printed. Status 0 means that ntp holds the network time.
std::string Agree(HardwareMaster* master, int status, uint64_t ntp) {
    CaptureStdout out;
    HardwareMaster_NTP_Callback(nullptr, 0, status, master, ntp);
    return out.Stop();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(HardwareMaster, TheClocksAreAgreedWithAToleranceOfFourSeconds) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    // Without network time the controller follows a board clock more than 4000 ms away, in either
    // direction. With it the controller takes the network time, and the board is told if it is
    // more than 4000 ms off or gave no reading. Board at +20000 and network at +16000 are exactly
    // 4000 apart: the controller moves to +16000 and the board is left alone.
    struct Case {
        const char* what;
        int64_t board;  // the board's clock relative to the controller's, or kNoBoard
        int status;     // 0: the time server answered
        int64_t ntp;    // relative to the controller's clock
        int64_t wallAfter;
        bool boardWritten;
    } cases[] = {
        {"no network time: 4000 ms apart is close enough", 4000, 1, 0, 0, false},
        {"no network time: 4001 ms apart follows the board", 4001, 1, 0, 4001, false},
        {"no network time: the board behind is followed too", -60000, 1, 0, -60000, false},
        {"no network time, no board reading", kNoBoard, 1, 0, 0, false},
        {"network time: a board behind never sets the controller back", -60000, 0, 0, 0, true},
        {"network time: the controller follows it", 0, 0, 9000, 9000, true},
        {"network time and board agree within 4000 ms", 20000, 0, 16000, 16000, false},
        {"network time 4001 ms from the board", 4001, 0, 0, 0, true},
        {"network time, no board reading: the board is told", kNoBoard, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new clock and board for each row, so that the time set in one row does not shift the
        // distances in the next.
        TestClock clock(1000000, kWall);
        TestBoard board(1);
        Peripheral* rtc = board.Setup(0, 10, 0, 1, "INT/RTC");
        ASSERT_NE(nullptr, rtc);
        // The sum is formed in signed arithmetic because an offset can be negative. Without a
        // report the received value stays NONE, which is how a missing reading looks to the
        // master.
        if (c.board != kNoBoard) board.Report(0, UI64Value(static_cast<uint64_t>(static_cast<int64_t>(kWall) + c.board)));
        // Filled in by hand instead of being initialized, so no task or timer runs beside the
        // direct call.
        HardwareMaster master{};
        master.m_Hardware = g_Hardware;
        const uint64_t ntp = static_cast<uint64_t>(static_cast<int64_t>(kWall) + c.ntp);
        const std::string printed = Agree(&master, c.status, ntp);
        EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(kWall) + c.wallAfter), clock.Wall()) << printed;
        EXPECT_EQ(ComValue_Type_NONE, rtc->m_ReceivedValue.type) << "the reading is used up";
        EXPECT_EQ(c.boardWritten, rtc->m_SetValue.type == ComValue_Type_UI64) << printed;
        if (c.boardWritten) {
            EXPECT_EQ(ntp, rtc->m_SetValue.value.ui64);
            EXPECT_EQ(0u, rtc->m_ResendTime) << "due at once";
            EXPECT_TRUE(Has(printed, "RTC: Synced remote time to NTP time\r"));
        }
        // This must hold in the rows that write nothing to the board as well; a token kept here
        // would shut out the next owner of the clock.
        EXPECT_EQ(nullptr, rtc->m_Owner) << "the token is given back";
        EXPECT_EQ(c.board != kNoBoard, Has(printed, "Remote time: ")) << printed;
        EXPECT_EQ(c.status == 0, Has(printed, "NTP time: ")) << printed;
        EXPECT_EQ(c.status != 0 && c.wallAfter != 0, Has(printed, "RTC: Synced local time to remote time\r"));
    }
}

TEST(HardwareMaster, TheAgreementPrintsTheTimesAndRespectsABlocksToken) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    TestClock clock(1000000, kWall);
    TestBoard board(2);
    HardwareMaster master{};
    master.m_Hardware = g_Hardware;
    // Network time is passed in, yet no "NTP time" line appears: without the peripheral the
    // agreement ends before it looks at the times.
    EXPECT_EQ("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n", Agree(&master, 0, kWall));

    Peripheral* rtc = board.Setup(1, 10, 0, 1, "INT/RTC");
    board.Report(1, UI64Value(kWall + 4001));
    EXPECT_EQ("Remote time: 2024-01-01 00:00:04.001\r\nRTC: Synced local time to remote time\r",
              Agree(&master, 1, 0));

    int block = 0;
    // Owners are told apart by their address, so a local int is enough to play a block that holds
    // the clock.
    ASSERT_EQ(0, Peripheral_TakeOwnership(rtc, nullptr, &block));
    // The earlier reading is used up, so no "Remote time" line is printed. The controller's clock
    // is set before the token is asked for, which is why a held token stops just the board's part.
    const std::string printed = Agree(&master, 0, kWall + 3600000);
    EXPECT_EQ("NTP time: 2024-01-01 01:00:00.000\r\nNTP: Synced local time to NTP time\rFailed to take ownership of RTC!\r\n",
              printed);
    EXPECT_EQ(ComValue_Type_NONE, rtc->m_SetValue.type) << "a block's clock is left alone";
    EXPECT_EQ(&block, rtc->m_Owner);
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(rtc, nullptr, &block));

    clock.FailSetTime(true);
    // The reading must be more than 4000 ms from the controller's clock, or the master would not
    // try to set it and the refusal would not show.
    board.Report(1, UI64Value(kWall + 999999999));
    EXPECT_TRUE(Has(Agree(&master, 1, 0), "Warning! The system refused to set the clock\r\n"));
}

TEST(HardwareMaster, DiscoverIsAnsweredWithVersionBoardUuidNameAndArea) {
    TestClock clock;
    TempWorkDir dir;
    json_t* config = json_pack("{s:s, s:s, s:s}", "name", "Boiler room", "area", "Hall 2", "rights",
                               "00000000-0000-0000-0000-000000000000#LR---;");
    g_RoreRava.config = config;
    TestBoard board(0);
    wComTransport transport;
    wComDevice* device = nullptr;
    wComSession* session = nullptr;
    {
        SilenceStdout quiet;
        wComTransport_Initialize(&transport);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, nullptr, nullptr, &device));
        ASSERT_EQ(0, wComDevice_CreateSession(device, "420e25aa-b2ae-4ea8-9db0-5487dc11fb35", nullptr, nullptr, nullptr,
                                              &session));
    }
    HardwareMaster master{};
    master.m_Hardware = g_Hardware;
    master.m_Session = session;
    for (int i = 0; i < 16; ++i) g_Hardware->m_UUID[i] = static_cast<uint8_t>(0xA0 + i);

    // Collects the payloads of the type 9 messages in the transport's queue; the requests are type
    // 8. Nothing is taken out, so an unanswered request shows as an unchanged count.
    auto answers = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (LinkedListNode* n = transport.m_Queue.first; n; n = n->next) {
            auto* m = static_cast<ComMessage*>(n->item);
            if (m->type == 9) out.emplace_back(m->buffer.m_Buffer, m->buffer.m_Buffer + m->buffer.m_DataSize);
        }
        return out;
    };
    TestMessage v2(8, "Discover", {2});
    // The result 1 says that the method was recognised, not that it was answered. A wrong or
    // absent version gives 1 without a reply, while another method, or none, gives 0.
    EXPECT_EQ(1, HardwareMaster_MessageReceived(&master, &v2.m, 0));
    TestMessage empty(8, "Discover", {});
    EXPECT_EQ(1, HardwareMaster_MessageReceived(&master, &empty.m, 0));
    EXPECT_TRUE(answers().empty()) << "only version 1 is answered";

    TestMessage request(8, "Discover", {1});
    EXPECT_EQ(1, HardwareMaster_MessageReceived(&master, &request.m, 0));
    ASSERT_EQ(1u, answers().size());
    // The answer is a version byte, 16 UUID bytes and two texts with their terminating zeros, here
    // 1 + 16 + 12 + 7 = 36 bytes.
    std::vector<uint8_t> expect{1};
    for (int i = 0; i < 16; ++i) expect.push_back(static_cast<uint8_t>(0xA0 + i));
    for (const char* text : {"Boiler room", "Hall 2"}) expect.insert(expect.end(), text, text + std::strlen(text) + 1);
    EXPECT_EQ(expect, answers()[0]);

    TestMessage other(8, "Reboot", {1});
    CaptureStdout out;
    EXPECT_EQ(0, HardwareMaster_MessageReceived(&master, &other.m, 0));
    TestMessage noMethod(8, nullptr, {1});
    EXPECT_EQ(0, HardwareMaster_MessageReceived(&master, &noMethod.m, 0));
    out.Stop();

    // Listing needs L: a rights text without it for everyone gets no answer.
    json_object_set_new(config, "rights", json_string("00000000-0000-0000-0000-000000000000#-R---;"));
    TestMessage refused(8, "Discover", {1});
    {
        SilenceStdout quiet;
        EXPECT_EQ(1, HardwareMaster_MessageReceived(&master, &refused.m, 0));
    }
    EXPECT_EQ(1u, answers().size());

    // This master was given its session by hand, so the test destroys the session itself. The
    // global configuration pointer is likewise cleared before the object behind it is released.
    master.m_Session = nullptr;
    SilenceStdout quiet;
    wComDevice_DestroySession(device, session);
    wComTransport_Dispose(&transport);
    g_RoreRava.config = nullptr;
    json_decref(config);
}

TEST(HardwareMaster, ItsTaskRunsTheLinkAndItsTimerAsksForTheTimeAtOnce) {
    BoardLink b;
    b.sim.Add(Record(1700000000000ull, 10, 0, 1, "INT/RTC", {1, 0, 0}));
    b.sim.settings.saveTime = 1700000000000ull;
    // The worker and the scheduler must be up before the master, which puts its task and timer
    // into them.
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());
    HardwareMaster master{};
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, g_Hardware));
    ASSERT_NE(nullptr, Scheduler_Get(&master));
    // Without a time client the first agreement runs at once without network time.
    CaptureStdout out;
    for (int i = 0; i < 2; ++i) {
        b.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    const std::string printed = out.Stop();
    EXPECT_TRUE(Has(printed, "NTPClient_Get: -1\r\n")) << printed;
    EXPECT_TRUE(Has(printed, "NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n")) << "no peripherals yet";
    // The priority task works the link and the model: the board is asked and agrees.
    for (int i = 0; i < 500 && !(g_Hardware->m_Synced && g_Hardware->m_Peripherals.count == 1); ++i) {
        b.clock.Advance(10);
        SilenceStdout quiet;
        StateMachineWorker_Work(nullptr);
        b.sim.Work(b.clock.Monotonic());
    }
    EXPECT_EQ(1u, g_Hardware->m_Peripherals.count);
    EXPECT_FALSE(b.sim.Requests("Device").empty());

    // Disposing twice must be harmless, and the checks below see the state after both calls.
    HardwareMaster_Dispose(&master);
    HardwareMaster_Dispose(&master);
    EXPECT_EQ(nullptr, Scheduler_Get(&master));
    EXPECT_EQ(nullptr, master.m_Hardware);
    const size_t asked = b.sim.requests.size();
    // Three simulated seconds in which a task or timer left behind would send another request and
    // raise the count.
    for (int i = 0; i < 300; ++i) {
        b.clock.Advance(10);
        SilenceStdout quiet;
        StateMachineWorker_Work(nullptr);
        b.sim.Work(b.clock.Monotonic());
    }
    EXPECT_EQ(asked, b.sim.requests.size()) << "a disposed master runs nothing";
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
}

TEST(HardwareMaster, ATimeRequestRunningForAnotherIsWaitedForAndAGoneMasterIsNotCalled) {
    TestClock clock;
    TempWorkDir dir;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());
    ASSERT_EQ(0, NTPClient_InitializeGlobal());
    // A time server that never answers: each request ends unanswered after 5 s.
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("ntp_server", "127.0.0.1"));
    ASSERT_EQ(0, Args_Add("ntp_port", std::to_string(FreePort(true)).c_str()));
    TestBoard board(1);
    board.Setup(0, 10, 0, 1, "INT/RTC");
    int someone = 0;
    {
        SilenceStdout quiet;
        // Keeps the client busy. The master's own attempt then returns 1, and the master notes
        // that its clock request is still pending.
        ASSERT_EQ(0, NTPClient_Get(nullptr, &someone, [](NTPClient*, uint64_t, int, void*, uint64_t) {}));
    }
    HardwareMaster master{};
    CaptureStdout out;
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, g_Hardware));
    StateMachineWorker_Work(nullptr);  // the timer's first turn
    EXPECT_EQ(1, master.m_ClockPending);
    // The other request ends (no time server answers within 5 s); ours starts after it.
    for (int i = 0; i < 700 && g_NTPClient->user != &master; ++i) {
        clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(&master, g_NTPClient->user);
    board.Report(0, UI64Value(kWall + 999999));  // a called-back master would print it
    // The running request holds a pointer to the master, so disposing has to detach it; otherwise
    // the client would call back into a master that is gone.
    HardwareMaster_Dispose(&master);
    EXPECT_EQ(nullptr, g_NTPClient->callback) << "the request no longer calls the master back";
    // Another 7 seconds let the detached request run out, so a callback that was still set would
    // have been made by now.
    for (int i = 0; i < 700; ++i) {
        clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    const std::string printed = out.Stop();
    EXPECT_TRUE(Has(printed, "NTPClient_Get: 1\r\n")) << printed;
    EXPECT_TRUE(Has(printed, "NTPClient_Get: 0\r\n")) << printed;
    EXPECT_FALSE(Has(printed, "Remote time")) << printed;
    NTPClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    Args_Dispose();
}

TEST(HardwareMaster, ItsDiscoverSessionIsOpenedOnTheSharedPointsDeviceAndClosedWithIt) {
    TempWorkDir dir;
    TestClock clock;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Scheduler_Initialize());
    wComTransport transport;
    wComDevice* device = nullptr;
    {
        SilenceStdout quiet;
        wComTransport_Initialize(&transport);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, nullptr, nullptr, &device));
    }
    // Without the shared points' device the link runs unannounced.
    HardwareMaster alone{};
    ASSERT_EQ(0, HardwareMaster_Initialize(&alone, nullptr));
    EXPECT_EQ(nullptr, alone.m_Session);
    HardwareMaster_Dispose(&alone);
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, Z2EZDevice_InitializePtr("Z2EZ", "Lab", device, &g_Z2EZDevice));
    }
    // Counted after the shared points are set up, so that the checks do not depend on how many
    // sessions the device already has.
    const uint32_t before = device->m_Sessions.count;
    HardwareMaster master{};
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, nullptr));
    ASSERT_NE(nullptr, master.m_Session);
    EXPECT_EQ(before + 1, device->m_Sessions.count);
    EXPECT_EQ(device, master.m_Session->m_Device);
    EXPECT_STREQ(HardwareMaster_SessionType, master.m_Session->m_Type.text);
    EXPECT_STREQ("STRING(Hardware)", ComValue_ToString(&master.m_Session->m_SessionID));
    EXPECT_STREQ("UI8(1)", ComValue_ToString(&master.m_Session->m_SessionInstance));
    // The session keeps the master's address for its callbacks, which is why it has to be closed
    // when the master is disposed.
    EXPECT_EQ(&master, master.m_Session->m_Callbacks.user);
    EXPECT_EQ(&HardwareMaster_MessageReceived, master.m_Session->m_Callbacks.received);
    EXPECT_EQ(nullptr, master.m_Session->m_Callbacks.json);
    // A stop and a new start leave one session of that name, not two.
    HardwareMaster_Dispose(&master);
    EXPECT_EQ(nullptr, master.m_Session);
    EXPECT_EQ(before, device->m_Sessions.count);
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, nullptr));
    EXPECT_EQ(before + 1, device->m_Sessions.count);
    HardwareMaster_Dispose(&master);
    SilenceStdout quiet;
    // The shared points were built on the transport's device, so they are taken down before the
    // transport.
    Z2EZDevice_DisposeGlobal();
    wComTransport_Dispose(&transport);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
}
