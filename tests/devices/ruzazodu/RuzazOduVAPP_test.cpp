// The "RuzazOdu" App: started by the App registry on a pseudo-terminal as the RuzazOdu line with a
// simulated device on the other side; stopped and started again with its devices read back from
// their files; a switched-off line.
#include "devices/ruzazodu/RuzazOduVAPP.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Args.h"
#include "core/Settings.h"
#include "network/apps/Apps.h"
#include "tests/devices/ruzazodu/RuzazOduTestUtil.h"

using namespace vz::test;

namespace {

// Puts the App registry on top of a RuzazOduLine. The line is a member, so its pseudo-terminal and
// task worker exist before the constructor body asks for the path, and they outlive the App and
// registry, which the destructor body disposes first.
class AppLine {
public:
    explicit AppLine(const char* path = nullptr) {
        Args_Dispose();
        // Only a null path falls back to the pseudo-terminal's slave side; an empty string is
        // passed on as it is, which the switched-off test needs.
        EXPECT_EQ(0, Args_Add("ruzazodu_serial", path ? path : line.LinePath().c_str()));
        SilenceStdout quiet;
        EXPECT_EQ(0, Apps_InitializeGlobal());
    }
    ~AppLine() {
        // The destructor of the line calls Stop(), which disposes whatever net points to. Clearing
        // it here keeps that call off a network that RuzazOduVAPP_Dispose() has to release.
        line.net = nullptr;  // the App's own
        {
            SilenceStdout quiet;
            RuzazOduVAPP_Dispose();
            Apps_DisposeGlobal();
        }
        Args_Dispose();
    }
    AppLine(const AppLine&) = delete;
    AppLine& operator=(const AppLine&) = delete;

    static App* app() {
        App* a = nullptr;
        return Apps_Get(RuzazOduVAPP_AppUUID, &a) == 0 ? a : nullptr;
    }
    // A turn of the registry, with what it printed.
    std::string Turn() {
        // Time moves before the work, so each turn sees a clock 10 ms later than the last.
        line.clock.Advance(10);
        CaptureStdout out;
        Apps_Work(g_Apps->task, line.clock.Monotonic());
        return out.Stop();
    }

    RuzazOduLine line;
};

}  // namespace

TEST(RuzazOduVAPP, StartsOnItsLineStopsAndStartsAgainWithTheBoundDevices) {
    AppLine f;
    ASSERT_TRUE(f.line.pty.Ok());
    ASSERT_EQ(0, RuzazOduVAPP_Initialize(Settings_Get("ruzazodu_serial")));
    // A second call while the App exists answers 1 instead of 0.
    EXPECT_EQ(1, RuzazOduVAPP_Initialize(Settings_Get("ruzazodu_serial")));
    App* app = f.app();
    ASSERT_NE(nullptr, app);
    EXPECT_STREQ("RuzazOdu", app->name);
    EXPECT_STREQ("5881095", app->icon);
    EXPECT_EQ(1, app->enabled);

    const std::string started = f.Turn();
    EXPECT_NE(std::string::npos, started.find("RuzazOduVAPP_Start();\r")) << started;
    ASSERT_NE(nullptr, g_RuzazOduVAPP->m_Network);
    // Borrowed so that the line's helpers can reach the network; it has to be cleared again once
    // the App has stopped and disposed it.
    f.line.net = g_RuzazOduVAPP->m_Network;
    ASSERT_TRUE(f.line.Bind());
    // Byte 1 of the answer tells the binds apart: 0 here for a new device, 1 after the restart for
    // one already known.
    EXPECT_EQ(0, f.line.sim.answers.back()->body.at(1));
    ASSERT_EQ(1u, g_RuzazOduVAPP->m_Network->m_Devices.count);

    // Disabling shows its effect in the next turn, whose output is checked for the stop and the
    // dispose.
    ASSERT_EQ(0, App_Disable(app));
    const std::string stopped = f.Turn();
    EXPECT_NE(std::string::npos, stopped.find("RuzazOduVAPP_Stop();\r")) << stopped;
    EXPECT_NE(std::string::npos, stopped.find("RuzazOdu_Dispose(")) << stopped;
    EXPECT_EQ(nullptr, g_RuzazOduVAPP->m_Network);
    f.line.net = nullptr;

    // Started again: the device is back from its file and is known at once.
    ASSERT_EQ(0, App_Enable(app));
    (void)f.Turn();
    ASSERT_NE(nullptr, g_RuzazOduVAPP->m_Network);
    f.line.net = g_RuzazOduVAPP->m_Network;
    ASSERT_EQ(1u, f.line.net->m_Devices.count);
    ASSERT_TRUE(f.line.Bind());
    EXPECT_EQ(1, f.line.sim.answers.back()->body.at(1)) << "already bound";
}

TEST(RuzazOduVAPP, AStartThatCannotMakeTheNetworkFailsAndIsTriedAgain) {
    AppLine f;
    // The folder cannot be made where a file stands.
    ASSERT_TRUE(WriteFile("RuzazOdu", "in the way"));
    ASSERT_EQ(0, RuzazOduVAPP_Initialize(Settings_Get("ruzazodu_serial")));
    const std::string printed = f.Turn();
    EXPECT_NE(std::string::npos, printed.find("Failed to initialize RuzazOdu! Errorcode: -2\r\n")) << printed;
    EXPECT_EQ(nullptr, g_RuzazOduVAPP->m_Network);
    EXPECT_EQ(0, f.app()->started);
    ASSERT_EQ(0, ::unlink("RuzazOdu"));
    // The obstacle is gone by now; the retry delay, plus the 10 ms that Turn() adds, makes the
    // next start due.
    f.line.clock.Advance(App_RetryMinMS);
    (void)f.Turn();
    EXPECT_NE(nullptr, g_RuzazOduVAPP->m_Network);
    EXPECT_EQ(1, f.app()->started);
}

TEST(RuzazOduVAPP, AnEmptyLineSwitchesTheNetworkOffAndSaysSoOnce) {
    AppLine f("");
    ASSERT_EQ(0, RuzazOduVAPP_Initialize(Settings_Get("ruzazodu_serial")));
    std::string printed = f.Turn();
    ASSERT_EQ(0, App_Disable(f.app()));
    printed += f.Turn();
    ASSERT_EQ(0, App_Enable(f.app()));
    printed += f.Turn();
    const std::string warning =
        "Warning! No RuzazOdu line (setting ruzazodu_serial is empty): the RuzazOdu network is off\r\n";
    // The text spans three turns (start, disabled, enabled again), so searching on from first + 1
    // would find a warning repeated by the second start.
    const size_t first = printed.find(warning);
    ASSERT_NE(std::string::npos, first) << printed;
    EXPECT_EQ(std::string::npos, printed.find(warning, first + 1));
    EXPECT_EQ(nullptr, g_RuzazOduVAPP->m_Network);
    EXPECT_FALSE(FileExists("RuzazOdu"));
}
