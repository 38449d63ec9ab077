/*
 * Checks the program core from start-up to shut-down under a test clock. The Core fixture runs
 * RoreRava_Init in a fresh folder and keeps what it printed; the tests then move the clock by hand
 * and call RoreRava_Work, so that a timer is seen not yet due one millisecond before its time and
 * due exactly on it. Results are read from the globals g_RoreRava, g_Scheduler and g_Apps, which
 * are set up by RoreRava_Init and torn down by RoreRava_Dispose. Two tests do without the fixture:
 * one needs no running core, the other needs the App registry to be absent.
 */
#include "core/RoreRava.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "app/RoreRavaStartup.h"
#include "app/VivaZudizovaza.h"
#include "core/Args.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "network/apps/Apps.h"
#include "tests/support/TestSupport.h"

namespace {
using vz::test::CaptureStdout;
using vz::test::TestClock;

// Matches may overlap, because the search goes on one character after the last hit: "aa" in "aaa"
// is found at 0 and at 1 and gives 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// The clock and the folder are members, so they are in place before SetUp calls RoreRava_Init and
// are destroyed only after TearDown has shut the core down.
class Core : public ::testing::Test {
protected:
    void SetUp() override {
        // The central server is a closed local port: no name is looked up and nothing leaves the host.
        ASSERT_EQ(0, Args_Add("cloud_host", "127.0.0.1"));
        ASSERT_EQ(0, Args_Add("cloud_port", std::to_string(vz::test::FreePort()).c_str()));
        CaptureStdout out;
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        ASSERT_EQ(0, RoreRava_Init(mac));
        startup_ = out.Stop();
    }
    // Also runs after tests that have shut the core down themselves, so it relies on a repeated
    // RoreRava_Dispose being harmless.
    void TearDown() override {
        RoreRava_Dispose();
        Args_Dispose();
    }
    TestClock clock_{5000000, 1704067200000ull};
    vz::test::TempWorkDir dir_;
    std::string startup_;
};
}  // namespace

TEST_F(Core, StartUpPrintsTheVersionAndStartsWorkerTimersAndThrottle) {
    EXPECT_NE(std::string::npos, startup_.find(": Initializing RoreRava v2.4.172 (132268)\r\n")) << startup_;
    EXPECT_NE(std::string::npos, startup_.find(": Scheduler_Initialize: 0\r\n")) << startup_;
    EXPECT_LT(startup_.find("Initializing"), startup_.find("Scheduler_Initialize"));
    EXPECT_NE(std::string::npos, startup_.find("Folder_Create(tmp): 0\r\n")) << startup_;
    EXPECT_NE(std::string::npos, startup_.find("Folder_Create(certs): 0\r\n")) << startup_;
    EXPECT_EQ(0, Folder_Exists("tmp"));
    EXPECT_EQ(0, Folder_Exists("certs"));
    // Equal to the millisecond, because SetUp does not advance the test clock.
    EXPECT_EQ(clock_.Monotonic(), g_RoreRava.startTime);
    EXPECT_STREQ("a3d1e733-0000-0000-0000-021122334455", ComID_ToString(&g_RoreRava.deviceID));
    // A first start in an empty folder: the configuration was missing and got a fresh network.
    EXPECT_EQ(ComValue_Type_UUID, g_RoreRava.networkId.type);
    EXPECT_EQ(1, g_RoreRava.configMissing);
    EXPECT_EQ(0, g_RoreRava.rebootNow + g_RoreRava.updateCheckDone);
    ASSERT_NE(nullptr, g_Scheduler);

    // The throttle is on (target 100, sleep from 100 us): the worker's pass sleeps.
    RoreRava_Work();
    // Counted since the clock was made: start-up itself has not slept, and one pass sleeps one
    // time.
    EXPECT_EQ(1u, clock_.SleepCalls());
    EXPECT_EQ(100u, clock_.LastSleepUS());

    // The JSON library allocates through the program's allocator.
    const uint64_t before = WAllocator_GetStats().allocations;
    json_t* obj = json_pack("{s:i}", "version", 1);
    ASSERT_NE(nullptr, obj);
    EXPECT_LT(before, WAllocator_GetStats().allocations);
    json_decref(obj);
}

TEST(RoreRava, DeviceIDComesFromTheProductAndTheMAC) {
    struct Case {
        const uint8_t* mac;
        const char* text;
    };
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    const Case cases[] = {
        {mac, "a3d1e733-0000-0000-0000-001122aabbcc"},
        {nullptr, "a3d1e733-0000-0000-0000-15393e262402"},  // the product uuid's last 6 bytes
    };
    for (const Case& c : cases) {
        ComID id;
        // Filled with 0xff so that a field RoreRava_BuildDeviceID left unwritten shows up: the
        // fields summed below have to come back as 0.
        std::memset(&id, 0xff, sizeof(id));
        RoreRava_BuildDeviceID(c.mac, &id);
        EXPECT_STREQ(c.text, ComID_ToString(&id));
        EXPECT_EQ(0u, id.index + id.type + id.valueType + id.S1 + id.S2);
    }
}

TEST_F(Core, UpdateCheckRunsOnceAfterThirtySeconds) {
    CaptureStdout out;
    // At 29999 ms after start-up the check is not due; one more millisecond makes it 30000 and the
    // next pass runs it. The two passes a minute later must not run it again, hence one line in
    // all.
    clock_.Advance(29999);
    RoreRava_Work();
    EXPECT_EQ(0, g_RoreRava.updateCheckDone);
    clock_.Advance(1);
    RoreRava_Work();
    EXPECT_EQ(1, g_RoreRava.updateCheckDone);
    clock_.Advance(60000);
    RoreRava_Work();
    RoreRava_Work();
    EXPECT_EQ(1u, Count(out.Stop(), "Checking for OTA updates...\r\n"));
}

TEST_F(Core, RebootFlagIsSetByTheFirstPassAtTheDeadline) {
    CaptureStdout out;
    RoreRava_Reboot(5000, RoreRava_RebootSoftwareUpdate);
    EXPECT_NE(std::string::npos, out.Text().find("Rebooting in 5000 ms...\r\n"));
    EXPECT_EQ(1, g_RoreRava.rebootReason);
    clock_.Advance(4999);
    RoreRava_Work();
    EXPECT_EQ(0, g_RoreRava.rebootNow);

    // A later request replaces the deadline and the reason.
    RoreRava_Reboot(2000, RoreRava_RebootManual);
    EXPECT_EQ(2, g_RoreRava.rebootReason);
    // Counted from the start of the test, the first deadline was 5000 and the new one is 4999 +
    // 2000 = 6999. The pass at 6998 is past the old deadline, so a flag set there would mean that
    // the first request was still alive.
    clock_.Advance(1999);
    RoreRava_Work();
    EXPECT_EQ(0, g_RoreRava.rebootNow);
    clock_.Advance(1);
    RoreRava_Work();
    EXPECT_EQ(1, g_RoreRava.rebootNow);

    // At once: due in the next pass.
    g_RoreRava.rebootNow = 0;
    // The flag was cleared by hand so that the next pass has to set it anew; the clock does not
    // move in between, so a delay of 0 counts as due at the present time.
    RoreRava_Reboot(0, RoreRava_RebootManual);
    RoreRava_Work();
    EXPECT_EQ(1, g_RoreRava.rebootNow);
}

TEST_F(Core, ShutDownFreesTheCoreServices) {
    RoreRava_Work();
    RoreRava_Dispose();
    EXPECT_EQ(nullptr, g_Scheduler);
    EXPECT_EQ(0u, RoreRava_Work());  // the worker is gone: a pass does nothing
    RoreRava_Dispose();              // and a second shut-down is harmless
}

TEST_F(Core, VivaZudizovazaRegistersTheControllerAppThatTheRegistryStarts) {
    CaptureStdout out;
    EXPECT_EQ(0, VivaZudizovaza_Init());
    App* app = nullptr;
    // The registry owns the App: this is a borrowed pointer that must not be used once
    // RoreRava_Dispose has run.
    ASSERT_EQ(0, Apps_Get("b3c99a29-8a48-4cd1-8236-475447509b44", &app));
    EXPECT_STREQ("VivaZudizovaza", app->name);
    EXPECT_STREQ("5881095", app->icon);
    EXPECT_EQ(1, app->enabled);
    EXPECT_EQ(vz::test::ReadFile("apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json"),
              "{\n\t\"version\": 1,\n\t\"enabled\": true,\n\t\"app\": {}\n}");
    // Its first turn in the task "Apps" starts it; shut-down stops and frees it.
    for (int i = 0; i < 8 && !app->started; ++i) RoreRava_Work();
    EXPECT_EQ(1, app->started);
    // Comes first, while the registry still holds the App; the order of the two dispose lines
    // checked below depends on it.
    VivaZudizovaza_Dispose();
    RoreRava_Dispose();
    EXPECT_EQ(nullptr, g_Apps);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find(": VivaZudizovaza_Init\r\n"));
    EXPECT_NE(std::string::npos, text.find(": VivaZudizovaza_Dispose\r\n"));
    EXPECT_LT(text.find(": VivaZudizovaza_Dispose\r\n"),
              text.find(": App_Dispose(b3c99a29-8a48-4cd1-8236-475447509b44): VivaZudizovaza\r\n"));
}

// No fixture, hence no registry: Apps_Register reports -1 and VivaZudizovaza_Init answers -1 too.
// VivaZudizovaza_Dispose has to be callable even after that failure.
TEST(VivaZudizovaza, WithoutTheRegistryTheRegistrationFails) {
    vz::test::TempWorkDir dir;
    CaptureStdout out;
    EXPECT_EQ(-1, VivaZudizovaza_Init());
    VivaZudizovaza_Dispose();
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find(": VivaZudizovaza_Init\r\n"));
    EXPECT_NE(std::string::npos, text.find(": Apps_Register: Failed to initialize App. Errorocode: -1\r\n"));
    EXPECT_NE(std::string::npos, text.find(": VivaZudizovaza_Dispose\r\n"));
}
