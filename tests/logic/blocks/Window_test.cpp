// The Window block through the logic harness, on the real main bus: its "SET" commands leave its
// own device (or the cloud network's) on the bus transport, cross the bus to a far interface and
// reach a window device made of the system's own rOzo transport, device and session, whose
// transport acknowledges them (or does not, when the far device refuses them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/Buffer.h"
#include "network/rozo/wBus.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClientNetwork.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr uint32_t kWindow = 1201;
constexpr char kType[] = "228cb83f-b7ac-44e7-a3e5-7f7eced398ed";
constexpr char kNetwork[] = "UUID(5e1f0000-0000-4000-8000-000000000001)";
constexpr char kFunction[] = "STRING(Window)";
constexpr char kChannel[] = "UI8(3)";
constexpr char kCloudDevice[] = "UUID(5e1f0000-0000-4000-8000-0000000000c1)";

ComValue V(const char* text) {
    ComValue v{};
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

using Bytes = std::vector<uint8_t>;


// The window device on the far side of the bus: its own transport behind the interface "Far",
// a device on the window's network and a session of the window's type, ID and instance.
struct FarWindow {
    wComTransport transport{};
    wComDevice* device = nullptr;
    wComSession* session = nullptr;
    wBusInterface* iface = nullptr;
    bool accept = true;  // the device takes the command (its transport then acknowledges it)
    uint64_t lastAcceptMS = 0;
    std::vector<Bytes> bodies;
    std::vector<std::string> methods;
    std::vector<uint32_t> types;

    static int Raw(void* user, ComMessage* m, uint64_t) {
        auto* f = static_cast<FarWindow*>(user);
        f->bodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        f->methods.emplace_back(ComValue_ToString(&m->method));
        f->types.push_back(m->type);
        if (f->accept) f->lastAcceptMS = SystemMonotonicMS();
        return f->accept ? 1 : 0;
    }
    void Open(wBus* bus) {
        ASSERT_EQ(0, wComTransport_Initialize(&transport));
        const ComValue net = V(kNetwork);
        ASSERT_EQ(0, wComTransport_CreateDevice(&transport, nullptr, &net, &device));
        const ComValue id = V(kFunction);
        const ComValue instance = V(kChannel);
        ASSERT_EQ(0, wComDevice_CreateSession(device, kType, &id, &instance, nullptr, &session));
        session->m_Callbacks.user = this;
        session->m_Callbacks.received = Raw;
        ASSERT_EQ(0, wBus_CreateInterface(bus, "Far", 0, &iface));
        iface->m_FuncOut.user = &transport;
        iface->m_FuncOut.next = wComTransport_NextMessage;
        iface->m_FuncOut.received = wComTransport_MessageReceived;
    }
    void Close(wBus* bus) {
        if (session) wComDevice_DestroySession(device, session);
        session = nullptr;
        wComTransport_Dispose(&transport);
        if (iface) wBus_DestroyInterface(bus, &iface);
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(0, wBusHandler_Initialize());
        bus = g_BusHandler->m_MainBus;
        far.Open(bus);
        h = std::make_unique<LogicHarness>();
    }
    void TearDown() override {
        h.reset();
        if (g_CloudNetwork == &cloud) g_CloudNetwork = nullptr;
        far.Close(bus);
        (void)wBusHandler_Dispose();
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    std::string Members(const std::string& constants, const std::string& network = kNetwork) {
        return ConstantMembers("\"NetworkID\": \"" + network + "\", \"FunctionID\": \"" + kFunction +
                               "\", \"ChannelID\": \"" + kChannel + "\"" + (constants.empty() ? "" : ", ") +
                               constants);
    }
    void LoadWindow(const std::string& constants, const std::string& network = kNetwork) {
        LoadOne(*h, kWindow, Members(constants, network));
    }
    // One step of the controller: a program pass, the bus's and the far side's work, then `ms`.
    void Step(int steps = 1, uint64_t ms = 10) {
        for (int i = 0; i < steps; ++i) {
            h->Pass();
            const uint64_t now = h->Clock().Monotonic();
            for (int k = 0; k < 4; ++k) {
                wBusHandler_Work(now);
                wComTransport_Work(&far.transport, now);
            }
            h->AdvanceMS(ms);
        }
    }
    // "SET" bodies the far side took so far.
    std::vector<Bytes> Sets() const {
        std::vector<Bytes> sets;
        for (size_t i = 0; i < far.bodies.size(); ++i)
            if (far.methods[i] == "STRING(SET)") sets.push_back(far.bodies[i]);
        return sets;
    }
    size_t BusDevices() const { return bus->m_Transport.m_Devices.count; }

    CaptureStdout out;
    wBus* bus = nullptr;
    FarWindow far;
    CloudClientNetwork cloud{};
    std::unique_ptr<LogicHarness> h;
};

}  // namespace

TEST_F(WindowTest, AnswersExactlyTheRecordsOfItsPortTable) {
    LoadWindow("");
    ExpectExactlyThesePorts(h->Block(1), {{"BOOL", "Activate", true},
                                          {"DEC", "Brightness", true},
                                          {"DEC", "Red", true},
                                          {"DEC", "Green", true},
                                          {"DEC", "Blue", true},
                                          {"DEC", "Clear", true},
                                          {"DEC", "Interval", true},
                                          {"BOOL", "Online", false},
                                          {"BOOL", "Error", false}});
    void** slot = nullptr;
    EXPECT_EQ(1, LogicsBlock_GetInput(h->Block(1), "STRING", "Color", &slot));
    EXPECT_EQ(0, LogicsBlock_GetInput(h->Block(1), "NETWORK_LINE", "Network", &slot));
}

// The first pass sends at once; every level is clamped to 0..100 and encoded as the window
// devices decode it (brightness and red doubled before the cut, the others after).
TEST_F(WindowTest, FirstPassSendsTheCommandWithItsLevelsEncoded) {
    struct Case {
        const char* name;
        std::string constants;
        int activate;  // kUnwired or the input's byte
        std::optional<double> brightness, red, green, blue, clear;
        Bytes body;
    };
    const std::vector<Case> cases = {
        {"defaults", "", kUnwired, {}, {}, {}, {}, {}, {1, 0, 0, 0, 0, 0, 0}},
        {"constants", "\"Brightness\": 10, \"Red\": 20, \"Green\": 30, \"Blue\": 40, \"Clear\": 50", kUnwired,
         {}, {}, {}, {}, {}, {1, 0, 20, 40, 60, 80, 100}},
        {"clamped", "", 1, 150.0, -5.0, 100.0, 1e300, -1e300, {1, 1, 200, 0, 200, 200, 0}},
        {"fractions", "", 0, 50.7, 50.7, 50.7, 50.7, 50.7, {1, 0, 101, 101, 100, 100, 100}},
        {"activate counts only when exactly on", "", 2, 0.25, 0.75, 0.75, 1.5, 99.99, {1, 0, 0, 1, 0, 2, 198}},
        {"not a number is no light", "", 1, std::nan(""), 10.0, std::nan(""), 10.0, std::nan(""),
         {1, 1, 0, 20, 0, 20, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        far.bodies.clear();
        far.methods.clear();
        far.types.clear();
        LoadWindow(c.constants);
        FeedBool(*h, 1, "Activate", c.activate);
        FeedDec(*h, 1, "Brightness", c.brightness);
        FeedDec(*h, 1, "Red", c.red);
        FeedDec(*h, 1, "Green", c.green);
        FeedDec(*h, 1, "Blue", c.blue);
        FeedDec(*h, 1, "Clear", c.clear);
        Step();
        ASSERT_EQ(1u, Sets().size());
        EXPECT_EQ(c.body, Sets()[0]);
        EXPECT_EQ(6u, far.types[0]);
        h->Unload();
        Step();
    }
}

// Acknowledged commands: Online on, Error off, the same command again only every Interval
// (never under 1 s), a changed one at once.
TEST_F(WindowTest, RepeatsEveryIntervalAndSendsAChangeAtOnce) {
    LoadWindow("\"Brightness\": 40", kNetwork);
    h->SetDec(1, "Interval", 0.2);  // acts as 1 s
    Step();
    ASSERT_EQ(1u, Sets().size());
    Step(5);
    EXPECT_EQ(1, h->Bool(1, "Online"));
    EXPECT_EQ(0, h->Bool(1, "Error"));

    Step(90);  // 0.95 s after the first command: still one
    EXPECT_EQ(1u, Sets().size());
    Step(10);
    EXPECT_EQ(2u, Sets().size());
    Step(500);  // five more seconds: five more repetitions
    EXPECT_EQ(7u, Sets().size());

    h->SetDec(1, "Red", 25.0);
    Step(2);
    ASSERT_EQ(8u, Sets().size());
    EXPECT_EQ((Bytes{1, 0, 80, 50, 0, 0, 0}), Sets().back());
    Step(50);
    EXPECT_EQ(8u, Sets().size());
    EXPECT_NE(std::string::npos, out.Text().find("wComTransport_CreateDevice: "));
}

// A change while a command is in flight is not taken as acknowledged with it: it follows as
// soon as the earlier command is finished.
TEST_F(WindowTest, ChangeMadeWhileACommandIsInFlightStillGoesOut) {
    LoadWindow("\"Interval\": 60");
    h->Pass();  // the command is queued, not yet across
    h->SetDec(1, "Green", 10.0);
    Step(5);
    ASSERT_EQ(2u, Sets().size());
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0}), Sets()[0]);
    EXPECT_EQ((Bytes{1, 0, 0, 0, 20, 0, 0}), Sets()[1]);
    Step(100);
    EXPECT_EQ(2u, Sets().size());
}

// Without acknowledgements Error comes on after the time-out and the unacknowledged command is
// tried again as soon as the last try has ended; Online stays on for four intervals from the
// first pass, then goes off. Acknowledged again, the command goes only every interval, and Online
// ends four intervals (whole seconds of the clock) after the last acknowledgement.
TEST_F(WindowTest, UnacknowledgedCommandsShowErrorAndOnlineEndsAfterFourIntervals) {
    far.accept = false;
    LoadWindow("\"Interval\": 2");
    Step();
    EXPECT_EQ(0, h->Bool(1, "Error"));
    EXPECT_EQ(0, h->Bool(1, "Online"));
    Step(50);  // 0.5 s
    EXPECT_EQ(0, h->Bool(1, "Error"));
    EXPECT_EQ(1, h->Bool(1, "Online"));
    Step(60);  // past the 1 s time-out
    EXPECT_EQ(1, h->Bool(1, "Error"));
    Step(680);  // 7.9 s after the first pass
    EXPECT_EQ(1, h->Bool(1, "Online"));
    EXPECT_EQ(8u, Sets().size());  // one per time-out and step: 0, 1.01, 2.02, ... 7.07 s
    Step(20);
    EXPECT_EQ(0, h->Bool(1, "Online"));
    EXPECT_EQ(1, h->Bool(1, "Error"));

    far.accept = true;
    for (int i = 0; i < 200 && h->Bool(1, "Error"); ++i) Step();
    ASSERT_EQ(0, h->Bool(1, "Error"));
    Step();  // Online follows on the next pass
    EXPECT_EQ(1, h->Bool(1, "Online"));
    const size_t acked = Sets().size();
    Step(600);  // six seconds of acknowledged commands: three
    EXPECT_EQ(acked + 3, Sets().size());
    EXPECT_EQ(0, h->Bool(1, "Error"));

    far.accept = false;
    const uint64_t until = (far.lastAcceptMS / 1000 + 8) * 1000;
    while (h->Clock().Monotonic() < until) Step(1, 10);
    // The pass before that second still shows Online; the pass at it does not.
    EXPECT_EQ(1, h->Bool(1, "Online"));
    Step();
    EXPECT_EQ(0, h->Bool(1, "Online"));
    EXPECT_EQ(1, h->Bool(1, "Error"));
}

// A request sent to the window's session is no command to the block: nothing is handed to it,
// nothing acknowledges it, the outputs stay.
TEST_F(WindowTest, MessagesToItsSessionChangeNothing) {
    far.accept = false;
    LoadWindow("\"Interval\": 100");
    Step(150);
    ASSERT_EQ(1, h->Bool(1, "Error"));

    // The far device sends an acknowledgement-requesting "SET" of its own to the window's session.
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComSession_CreateMessage(far.session, nullptr, 6, "SET", 7, &m));
    const uint8_t body[7] = {1, 1, 200, 200, 200, 200, 200};
    ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body, sizeof body));
    int acked = 0;
    auto callback = [](void* user, int event, ComMessage*, ComMessage*, uint64_t) {
        if (event == wComTransport_Event_Ack) ++*static_cast<int*>(user);
        return 0;
    };
    ASSERT_EQ(0, wComSession_SendMessage(far.session, m, 1000, 1, callback, &acked));
    Step(150);
    EXPECT_EQ(0, acked);
    EXPECT_EQ(1, h->Bool(1, "Error"));
    for (const Bytes& b : Sets()) EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0}), b);
}

// Its own device is removed from the bus with the block; the cloud network's device stays.
TEST_F(WindowTest, DisposingRemovesItsOwnDeviceButNeverTheCloudNetworks) {
    const size_t before = BusDevices();
    LoadWindow("");
    Step();
    EXPECT_EQ(before + 1, BusDevices());
    h->Unload();
    Step();
    EXPECT_EQ(before, BusDevices());

    const ComValue id = V(kCloudDevice);
    const ComValue net = V(kNetwork);
    ASSERT_EQ(0, wComTransport_CreateDevice(&bus->m_Transport, &id, &net, &cloud.m_Device));
    g_CloudNetwork = &cloud;
    LoadWindow("", "*");
    EXPECT_EQ(before + 1, BusDevices());
    EXPECT_EQ(1u, cloud.m_Device->m_Sessions.count);
    Step(5);
    ASSERT_EQ(2u, Sets().size());  // the first window's command, then this one's
    EXPECT_EQ(1, h->Bool(1, "Online"));
    h->Unload();
    Step(3);
    EXPECT_EQ(before + 1, BusDevices());
    wComDevice* found = nullptr;
    EXPECT_EQ(0, wComTransport_GetDevice(&bus->m_Transport, &id, &net, &found));
    EXPECT_EQ(cloud.m_Device, found);
    EXPECT_EQ(0u, cloud.m_Device->m_Sessions.count);
}

// A block unloaded with its command still in flight is never called back; a block without a
// network to send on loads and runs, sending nothing.
TEST_F(WindowTest, UnloadInFlightAndMissingNetworksAreHarmless) {
    far.accept = false;
    LoadWindow("");
    h->Pass();
    Step(1);
    ASSERT_EQ(1u, Sets().size());
    h->Unload();
    Step(300);  // past the time-out and the message's end

    LoadWindow("", "*");  // no cloud network
    Step(300);
    EXPECT_EQ(1u, Sets().size());
    EXPECT_EQ(0, h->Bool(1, "Error"));

    h->Unload();
    far.Close(bus);
    (void)wBusHandler_Dispose();  // no bus either
    LoadWindow("");
    Step(300);
    EXPECT_EQ(0, h->Bool(1, "Error"));
    h->Unload();
    ASSERT_EQ(0, wBusHandler_Initialize());
    bus = g_BusHandler->m_MainBus;
    far = FarWindow{};
    far.Open(bus);
}
