// The controller App's start and stop: the virtual model and the logic engine, through the App
// registry as the program runs them.
#include "app/VivaZudizovaza.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "devices/ruzazodu/RuzazOdu.h"
#include "devices/ruzazodu/RuzazOduVAPP.h"
#include "devices/shelly/Shelly2Server.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsVAPP.h"
#include "network/apps/Apps.h"
#include "tests/logic/LogicsTestUtil.h"

namespace {
using namespace vz::test;

// Drives the App registry without RoreRava_Init: SetUp registers the controller App, and a test
// calls Turn to have the registry start or stop Apps. The controller starts in the first Turn, so
// a test can put files into the folder before it.
class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        // The Shelly receiver listens on a free port of 127.0.0.1 only.
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("shelly_port", std::to_string(FreePort()).c_str()));
        ASSERT_EQ(0, Args_Add("shelly_address", "127.0.0.1"));
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        CaptureStdout quiet;
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, VivaZudizovaza_Init());
    }
    // The registry goes before the worker, as its task runs on the worker. In the shut-down test
    // the registry is gone already, so Apps_DisposeGlobal is called a second time here.
    void TearDown() override {
        CaptureStdout quiet;
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    // One turn of the registry (what it printed goes to `printed`).
    void Turn(std::string* printed = nullptr) {
        // Apps_Work is called directly with the registry's own task, so the worker's other tasks
        // get no turn and one call is exactly one pass of the registry.
        clock_.Advance(10);
        CaptureStdout out;
        Apps_Work(g_Apps->task, clock_.Monotonic());
        // Replaces what the string held, so a later search sees the last turn alone.
        if (printed) *printed = out.Stop();
    }
    // Answers null for an id that is not registered, which the tests use to see that an App is
    // gone. The registry keeps ownership of the App.
    static App* Get(const char* id) {
        App* app = nullptr;
        return Apps_Get(id, &app) == 0 ? app : nullptr;
    }

    TempWorkDir dir_;
    TestClock clock_;
};

TEST_F(Controller, StartBringsUpTheModelAndTheEngineInOneTurn) {
    // The program file has to be there before the turn, because the engine loads the programs of
    // this folder when it starts.
    ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps"));
    ASSERT_TRUE(WriteFile(ProgramPath(kProgA), ProgramDoc(kProgA, "Gates")));
    std::string printed;
    Turn(&printed);
    EXPECT_NE(std::string::npos, printed.find("VirtualManager_InitializeGlobal: 0\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("LogicsVAPP_Initialize: 0\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("LogicsVAPP_Start();\r\r\n")) << printed;
    EXPECT_LT(printed.find("VirtualManager_InitializeGlobal"), printed.find("LogicsVAPP_Start"));
    // The RuzazOdu App comes last, on its default line, and starts in the same turn.
    EXPECT_NE(std::string::npos, printed.find("RuzazOduVAPP_Initialize: 0\r\n")) << printed;
    // The later line is looked for on its own first: find gives npos, the largest size_t, for a
    // missing text, and this comparison would then hold without it.
    EXPECT_LT(printed.find("LogicsVAPP_Initialize"), printed.find("RuzazOduVAPP_Initialize"));
    // The Shelly server comes up between the engine and the RuzazOdu App, its models on the model.
    EXPECT_NE(std::string::npos, printed.find("Shelly2Server_InitializeGlobal: 0\r\n")) << printed;
    EXPECT_LT(printed.find("LogicsVAPP_Initialize"), printed.find("Shelly2Server_InitializeGlobal"));
    EXPECT_LT(printed.find("Shelly2Server_InitializeGlobal"), printed.find("RuzazOduVAPP_Initialize"));
    ASSERT_NE(nullptr, g_Shelly2Server);
    ASSERT_NE(nullptr, g_Shelly2Server->tcpServer);
    EXPECT_NE(nullptr, VirtualManager_GetModel("device", "SHPLG-S"));
    EXPECT_LT(printed.find("LogicsVAPP_Start"), printed.find("RuzazOduVAPP_Start();\r"));
    ASSERT_NE(nullptr, g_RuzazOduVAPP);
    EXPECT_STREQ("/dev/ttyUSB0", g_RuzazOduVAPP->m_Path.text);
    ASSERT_NE(nullptr, g_RuzazOduVAPP->m_Network);
    EXPECT_STREQ("/dev/ttyUSB0", g_RuzazOduVAPP->m_Network->m_Serial.m_Device.text);
    App* ruzazodu = Get(RuzazOduVAPP_AppUUID);
    ASSERT_NE(nullptr, ruzazodu);
    // A single turn was enough: the App is registered during the controller's start and is running
    // by the end of the same registry pass.
    EXPECT_EQ(1, ruzazodu->started);

    ASSERT_NE(nullptr, g_VirtualManager);
    ASSERT_NE(nullptr, g_LogicsVAPP);
    ASSERT_NE(nullptr, g_LogicsVAPP->engine);
    App* logics = Get(LogicsVAPP_UUID);
    ASSERT_NE(nullptr, logics);
    EXPECT_STREQ("Logics", logics->name);
    EXPECT_STREQ("3132438", logics->icon);
    EXPECT_EQ(1, logics->started);
    EXPECT_EQ("{\n\t\"version\": 4\n}", ReadFile("Logics/settings.json"));

    // The program runs and owns its device in the model.
    LogicsApp* program = Logics_GetApplication(g_LogicsVAPP->engine, kProgA);
    ASSERT_NE(nullptr, program);
    VirtualDevice* device = nullptr;
    // The program's uuid is also the id of its device, and both sides hold the same object: the
    // lookup in the model gives the pointer that the program keeps.
    EXPECT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, kProgA, &device));
    EXPECT_EQ(program->virtualDevice, device);

    // A second turn starts nothing again.
    Turn(&printed);
    EXPECT_EQ(std::string::npos, printed.find("LogicsVAPP_Start")) << printed;
}

TEST_F(Controller, ShutDownEndsTheEngineBeforeTheModel) {
    Turn();
    ASSERT_NE(nullptr, g_LogicsVAPP);
    // Begins after the first turn, so the text holds shut-down output alone and start-up lines
    // cannot raise the counts below.
    CaptureStdout out;
    Apps_DisposeGlobal();
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("LogicsVAPP_Stop();\r\r\n")) << printed;
    EXPECT_EQ(nullptr, g_LogicsVAPP);
    EXPECT_EQ(nullptr, g_RuzazOduVAPP);
    EXPECT_EQ(nullptr, g_Shelly2Server);
    EXPECT_EQ(nullptr, g_VirtualManager);
    EXPECT_NE(std::string::npos, printed.find("RuzazOduVAPP_Stop();\r")) << printed;
    // Stopping runs against the order of registration. The engine has to end while the model still
    // exists, because its programs own devices there and it owns the "Logics" model itself.
    EXPECT_LT(printed.find("RuzazOduVAPP_Stop"), printed.find("LogicsVAPP_Stop")) << "the last registered stops first";
    // Each running App stops once: its dispose does not stop it again (the board and the displays
    // have no line here and never ran).
    const struct {
        const char* name;
        size_t stops;
    } apps[] = {{"DisplaysVAPP_Stop();", 0}, {"HardwareVAPP_Stop();", 0}, {"RuzazOduVAPP_Stop();", 1}, {"LogicsVAPP_Stop();", 1}};
    for (const auto& a : apps) {
        size_t count = 0;
        for (size_t at = printed.find(a.name); at != std::string::npos; at = printed.find(a.name, at + 1)) ++count;
        EXPECT_EQ(a.stops, count) << a.name << "\n" << printed;
    }
}

TEST_F(Controller, TheControllerCanBeStoppedAndStartedAgain) {
    ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps"));
    ASSERT_TRUE(WriteFile(ProgramPath(kProgA), ProgramDoc(kProgA, "Gates")));
    Turn();
    // This pointer stays usable while the controller is disabled, since a disabled App remains
    // registered. The Logics App, which came with the controller's start, is taken out of the
    // registry when the controller stops, as its lookup below shows.
    App* controller = Get(VivaZudizovaza_AppUUID);
    ASSERT_NE(nullptr, controller);
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, App_Disable(controller));
    }
    Turn();
    EXPECT_EQ(nullptr, g_VirtualManager);
    EXPECT_EQ(nullptr, g_LogicsVAPP);
    EXPECT_EQ(nullptr, Get(LogicsVAPP_UUID));

    {
        CaptureStdout quiet;
        ASSERT_EQ(0, App_Enable(controller));
    }
    Turn();
    ASSERT_NE(nullptr, g_LogicsVAPP);
    ASSERT_NE(nullptr, g_LogicsVAPP->engine);
    // The engine is a new one and has loaded the program again from its file, which the stop left
    // in the folder.
    EXPECT_NE(nullptr, Logics_GetApplication(g_LogicsVAPP->engine, kProgA));
    EXPECT_NE(nullptr, VirtualManager_GetModel("process", "Logics"));
}

TEST_F(Controller, TheLogicsAppCanBeStoppedAndStartedAgain) {
    Turn();
    App* logics = Get(LogicsVAPP_UUID);
    ASSERT_NE(nullptr, logics);
    {
        CaptureStdout quiet;
        // Only asks for the stop; it is carried out in the next turn, whose output holds the
        // LogicsVAPP_Stop line.
        ASSERT_EQ(0, App_Disable(logics));
    }
    std::string printed;
    Turn(&printed);
    EXPECT_NE(std::string::npos, printed.find("LogicsVAPP_Stop();")) << printed;
    // Unlike a stop of the controller, this one keeps g_LogicsVAPP and drops its engine alone, so
    // code has to check the engine as well as the global.
    EXPECT_EQ(nullptr, g_LogicsVAPP->engine);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("process", "Logics"));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, App_Enable(logics));
    }
    Turn();
    ASSERT_NE(nullptr, g_LogicsVAPP->engine);
    VirtualModel* model = VirtualManager_GetModel("process", "Logics");
    ASSERT_NE(nullptr, model);
    // The model went away with the old engine and was registered again by the new one. An owner
    // left over from before the stop would point to an engine that no longer exists.
    EXPECT_EQ(g_LogicsVAPP->engine, model->owner);
}

}  // namespace
