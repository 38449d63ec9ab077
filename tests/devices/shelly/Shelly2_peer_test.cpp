// A Shelly Plug S end to end against a simulated plug (tests/peers/shelly_sim) on 127.0.0.1: the
// meter reaches "Power" and the points wired to it, and the points "Output", "On" and "Off"
// switch the simulated relay, all through the virtual model's wires as the controller runs them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/shelly/Shelly2_PlugS.h"
#include "devices/shelly/Shelly2_Plus_i4.h"
#include "network/http/CurlGlobal.h"
#include "tests/devices/shelly/ShellyTestUtil.h"

using namespace vz::test;

namespace {

constexpr char kPanelID[] = "0a11e1aa-0000-4000-8000-0000000000f1";

class ShellyPlug : public ShellyFixture {
protected:
    void TearDown() override {
        ShellyFixture::TearDown();
        sim.reset();
        if (HasFailure()) std::fprintf(stderr, "--- sim:\n%s\n--- requests:\n%s", ReadFile("sim.out").c_str(),
                                       ReadFile("requests.log").c_str());
    }
    // The simulated plug, and a plug device stored for it; then the server.
    void Start(const std::string& options = "", const std::string& ip = "") {
        StartSim(options);
        WriteDeviceFile(std::string(kPlugID) + ".json",
                        PlugRecord(kPlugID, ip.empty() ? "127.0.0.1:" + std::to_string(simPort) : ip));
        StartServer();
        ASSERT_EQ(1u, g_Shelly2Server->devices.count);
        plug = Device(0);
        // A panel of the test's own on the virtual model: a switch to wire the plug to, and a
        // display that the plug's power is wired to.
        json_t* record = json_pack("{s:s, s:s, s:s}", "id", kPanelID, "type", "process", "name", "Panel");
        ASSERT_EQ(0, VirtualManager_CreateDevice(g_VirtualManager, record, &panel));
        ASSERT_EQ(0, VirtualDevice_CreatePoint(panel, json_pack("{s:s, s:i, s:i}", "name", "Switch", "direction", 1, "type",
                                                               ComValue_Type_BOOL), &panelSwitch));
        ASSERT_EQ(0, VirtualDevice_CreatePoint(panel, json_pack("{s:s, s:i, s:i}", "name", "Watts", "direction", 0, "type",
                                                               ComValue_Type_DOUBLE), &panelWatts));
    }
    void StartSim(const std::string& options) {
        simPort = FreePort();
        const std::string cmd = "exec /usr/bin/python3 " +
                                ShellQuote(std::string(SourceDir()) + "/tests/peers/shelly_sim/shelly_sim.py") +
                                " --port " + std::to_string(simPort) + " --log requests.log --lifetime 60 " + options +
                                " >sim.out 2>&1";
        sim = std::make_unique<BackgroundProcess>(cmd);
        ASSERT_TRUE(WaitForTcpPort(simPort, 10000)) << ReadFile("sim.out");
    }
    std::string Requests() { return ReadFile("requests.log"); }
    size_t Count(const std::string& line) {
        const std::string log = Requests();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    double Power() { return Point(plug, "Power")->value.value.d; }

    std::unique_ptr<BackgroundProcess> sim;
    int simPort = 0;
    Shelly2Device* plug = nullptr;
    VirtualDevice* panel = nullptr;
    VirtualPoint* panelSwitch = nullptr;
    VirtualPoint* panelWatts = nullptr;
};

TEST_F(ShellyPlug, TheMeterReachesPowerAndThePointsWiredToIt) {
    Start("--on --load 12.5");
    ASSERT_EQ(0, VirtualDevice_ConnectPoint(plug->virtualDevice, "Power", (std::string(kPanelID) + ".Watts").c_str()));
    CaptureStdoutShowOnFailure out;
    // The first status request goes out at once, the next ones a second apart.
    Pass();
    ASSERT_TRUE(DriveUntil([&] { return Power() == 12.5; }));
    EXPECT_EQ(ComValue_Type_DOUBLE, Point(plug, "Power")->value.type);
    ASSERT_TRUE(DriveUntil([&] { return panelWatts->received.value.d == 12.5; }));
    EXPECT_EQ(0, VirtualPoint_GetValue(panelWatts, nullptr));
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /status HTTP/1.1") >= 3; }));
    EXPECT_EQ(0u, Count("/relay/")) << "nothing is switched unasked: " << Requests();
    EXPECT_NE(std::string::npos, out.Text().find("Shelly2_PlugS_GetPower(127.0.0.1:" + std::to_string(simPort) + ")"));
}

TEST_F(ShellyPlug, AWiredOutputSwitchesTheRelayAndTheMeterFollows) {
    Start("--load 40");
    CaptureStdoutShowOnFailure out;
    ASSERT_EQ(0, VirtualDevice_ConnectPoint(plug->virtualDevice, "Output", (std::string(kPanelID) + ".Switch").c_str()));
    ComValue on = Bool(true);
    ASSERT_EQ(0, VirtualPoint_SetValue(panelSwitch, &on));
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /relay/0?turn=on HTTP/1.1") >= 1; }));
    ASSERT_TRUE(DriveUntil([&] { return Power() == 40.0; })) << Requests();
    // A wired "Output" is sent again every second, switched or not.
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /relay/0?turn=on HTTP/1.1") >= 3; }));
    ComValue off = Bool(false);
    const size_t offsBefore = Count("GET /relay/0?turn=off HTTP/1.1");
    ASSERT_EQ(0, VirtualPoint_SetValue(panelSwitch, &off));
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /relay/0?turn=off HTTP/1.1") > offsBefore; }));
    ASSERT_TRUE(DriveUntil([&] { return Power() == 0.0; })) << Requests();
    EXPECT_NE(std::string::npos, out.Text().find("Shelly2_PlugS_SendValue(127.0.0.1:" + std::to_string(simPort) +
                                                 "): turn = off"));
}

TEST_F(ShellyPlug, OnAndOffActOnEveryChangeWhateverTheValue) {
    Start();
    CaptureStdoutShowOnFailure out;
    Pass();
    VirtualPoint* onPoint = Point(plug, "On");
    VirtualPoint* offPoint = Point(plug, "Off");
    const ComValue t = Bool(true);
    const ComValue f = Bool(false);
    struct Step {
        VirtualPoint* point;
        const ComValue* value;
        const char* sent;
    };
    // Pushes from other devices' wires, one per second.
    const Step steps[] = {
        {onPoint, &t, "turn=on"},
        {onPoint, &f, "turn=on"},
        {offPoint, &t, "turn=off"},
        {offPoint, &f, "turn=off"},
    };
    size_t ons = 0, offs = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sent);
        ASSERT_EQ(0, VirtualPoint_ReceivedValue(s.point, s.value));
        (std::string(s.sent) == "turn=on" ? ons : offs) += 1;
        ASSERT_TRUE(DriveUntil([&] {
            return Count("GET /relay/0?turn=on HTTP/1.1") == ons && Count("GET /relay/0?turn=off HTTP/1.1") == offs;
        }, 1500)) << Requests();
    }
    // Nothing new: nothing more is switched.
    DriveUntil([] { return false; }, 300);
    EXPECT_EQ(2u, Count("turn=on"));
    EXPECT_EQ(2u, Count("turn=off"));
    // "On" wins when both change in one second; "Off" is seen in the second after.
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(onPoint, &t));
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(offPoint, &t));
    ASSERT_TRUE(DriveUntil([&] { return Count("turn=off") == 3; }, 1500));
    EXPECT_EQ(3u, Count("turn=on"));
    const std::string log = Requests();
    EXPECT_LT(log.rfind("turn=on"), log.rfind("turn=off"));
}

TEST_F(ShellyPlug, StatusWithoutMetersLeavesPower) {
    Start("--status nometers --on");
    Point(plug, "Power")->value.value.d = 3.0;
    CaptureStdout out;
    Pass();
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /status") >= 2; }));
    Pass(5);
    EXPECT_DOUBLE_EQ(3.0, Power());
    EXPECT_EQ(std::string::npos, out.Text().find("Failed to parse")) << out.Text();
}

TEST_F(ShellyPlug, AnAnswerThatIsNoJSONIsReportedAndLeavesPower) {
    Start("--status garbage --on");
    CaptureStdout out;
    Pass();
    ASSERT_TRUE(DriveUntil([&] {
        return out.Text().find("Shelly2_PlugS_GetPower_Callback: Failed to parse JSON response.") != std::string::npos;
    }));
    EXPECT_DOUBLE_EQ(0.0, Power());
}

TEST_F(ShellyPlug, ASilentPlugIsReportedAndAskedAgain) {
    Start("--status slow --delay 5");
    CaptureStdout out;
    Pass();
    // The client gives up after a second without a byte; the next second asks again.
    ASSERT_TRUE(DriveUntil([&] {
        return out.Text().find("Shelly2_PlugS_GetPower_Callback: SimpleHTTPClient_Event_Error") != std::string::npos;
    }));
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /status") >= 2; }));
    // One request in flight at a time: never more than one open.
    EXPECT_LE(SimpleHTTPClient_Count(), 1);
}

TEST_F(ShellyPlug, ADeviceDeletedWhileItsRequestRunsIgnoresTheAnswer) {
    Start("--status slow --delay 0.3 --on");
    CaptureStdout out;
    Pass();
    ASSERT_TRUE(DriveUntil([&] { return Count("GET /status") >= 1; }));
    ASSERT_EQ(1, SimpleHTTPClient_Count());
    VirtualModel* model = VirtualManager_GetModel("device", "SHPLG-S");
    ASSERT_EQ(0, model->destroy(model->owner, kPlugID));
    // The answer comes to nobody (AddressSanitizer watches the freed instance).
    ASSERT_TRUE(DriveUntil([&] { return SimpleHTTPClient_Count() == 0; }));
    EXPECT_EQ(0u, g_Shelly2Server->devices.count);
}

TEST_F(ShellyPlug, ACreatedDeviceIsDrivenAtOnce) {
    Start("--on --load 7");
    VirtualModel* model = VirtualManager_GetModel("device", "SHPLG-S");
    const std::string data = "{\"name\": \"Second\", \"ip\": \"127.0.0.1:" + std::to_string(simPort) + "\"}";
    json_t* object = jansson_parse(data.c_str());
    VirtualDevice* created = nullptr;
    CaptureStdout out;
    ASSERT_EQ(0, model->create(model, model->owner, object, &created));
    jansson_free(object);
    Shelly2Device* second = Device(1);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(created, second->virtualDevice);
    ASSERT_TRUE(DriveUntil([&] { return Point(second, "Power")->value.value.d == 7.0; }));
}

// The input device's request, on the libcurl client: one at a time, and a device that goes
// away with a request running takes the request with it.
class ShellyInputs : public ShellyPlug {
protected:
    void SetUp() override {
        ShellyPlug::SetUp();
        ASSERT_EQ(0, CurlGlobal_Initialize());
        StartSim("");
        WriteDeviceFile(std::string(kI4ID) + ".json", std::string("{\"id\": \"") + kI4ID +
                                                          "\", \"type\": \"SNSN-0024X\", \"ip\": \"127.0.0.1:" +
                                                          std::to_string(simPort) + "\"}");
        StartServer();
        ASSERT_EQ(1u, g_Shelly2Server->devices.count);
        i4 = static_cast<Shelly2_Plus_i4*>(Device(0)->plugin.instance);
        ASSERT_NE(nullptr, i4);
    }
    void TearDown() override {
        {
            CaptureStdout quiet;
            Shelly2Server_DisposeGlobal();
        }
        CurlGlobal_Dispose();
        ShellyPlug::TearDown();
    }
    Shelly2_Plus_i4* i4 = nullptr;
};

TEST_F(ShellyInputs, ARequestRunsAloneAndReleasesItsClient) {
    CaptureStdoutShowOnFailure out;
    ASSERT_EQ(0, Shelly2_Plus_i4_SendValue(i4, "turn", "on"));
    EXPECT_EQ(-1, Shelly2_Plus_i4_SendValue(i4, "turn", "off")) << "one request at a time";
    ASSERT_TRUE(DriveUntil([&] { return i4->client == nullptr; }));
    EXPECT_EQ(1u, Count("GET /?turn=on HTTP/1.1"));
    EXPECT_EQ(0u, Count("turn=off"));
    EXPECT_EQ(-1, Shelly2_Plus_i4_SendValue(i4, "turn", "on&x=y"));
    EXPECT_EQ(nullptr, i4->client);
    // A request still running when the device goes is released with it.
    ASSERT_EQ(0, Shelly2_Plus_i4_SendValue(i4, "turn", "off"));
    VirtualModel* model = VirtualManager_GetModel("device", "SNSN-0024X");
    ASSERT_EQ(0, model->destroy(model->owner, kI4ID));
    DriveUntil([] { return false; }, 100);
    EXPECT_EQ(0u, g_Shelly2Server->devices.count);
}

}  // namespace
