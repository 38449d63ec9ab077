// The App registry and its Apps reached from outside: a remote stack talks to the controller's
// stack over an in-memory stream, as a user reaches the controller through the central server,
// and sees the device's "Discover", the registry's and the Apps' answers on the wire.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "network/apps/Apps.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "tests/network/rozo/DeviceStackTestUtil.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/support/StreamPair.h"

using namespace vz::test;

namespace {

// The remote addresses its requests to this ID. The two App IDs further down do double duty: each
// one registers an App and is also the session ID under which that App is reached.
constexpr char kController[] = "a3d1e733-0000-0000-0000-001122aabbcc";
constexpr char kRemote[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kLogics[] = "11111111-2222-4333-8444-555555555555";
constexpr char kAlarms[] = "22222222-2222-4333-8444-555555555555";

// Two device stacks joined by an in-memory wire, with the registry's sessions open on the
// controller's side. Time moves only through Run, so a test decides how many passes an exchange
// gets.
class AppsOverTheWire : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    // Both texts come back in the Discover answer, so changing them here means changing the
    // expected bytes there.
    ScopedConfig config{R"({"name":"Plant room","area":"Level 2"})"};
    MemoryStreamPair wire;
    EventLog log;  // outlives the stacks, which report to it to their end
    std::unique_ptr<DeviceStack> controller, remote;

    void SetUp() override {
        controller = std::make_unique<DeviceStack>(&wire.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                                   MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect, kController);
        remote = std::make_unique<DeviceStack>(&wire.b, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                               MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect, kRemote);
        CaptureStdout quiet;
        // The worker comes before the registry, which runs as one of its tasks; TearDown takes
        // them down the other way round.
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
        App* app = nullptr;
        ASSERT_EQ(0, Apps_Register(kLogics, "Logics", "5881095", 1, &app));
        // Logics is registered before this call and Alarms after it, so both ways in which an App
        // gets its session are covered. The order also decides their places in the Discover
        // answer.
        ASSERT_EQ(0, Apps_OpenSessions(controller->device));
        // An App registered once the sessions are open opens its own at once.
        ASSERT_EQ(0, Apps_Register(kAlarms, "Alarms", "bell", 0, &app));
        Run(100);  // the network-ID exchange
    }
    void TearDown() override {
        CaptureStdout quiet;
        // The registry goes first, while the controller's device, on which its sessions are open,
        // still exists.
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        remote.reset();
        controller.reset();
    }
    // Works in passes of 10 ms: Run(100) makes ten, at 0 to 90 ms from the current time. The
    // controller works before the remote, so what the remote writes in its own turn is read in the
    // next pass at the earliest.
    void Run(uint64_t ms) {
        CaptureStdout quiet;
        for (uint64_t t = 0; t < ms; t += 10) {
            controller->Work(clock.Monotonic());
            remote->Work(clock.Monotonic());
            Apps_Work(g_Apps->task, clock.Monotonic());
            clock.Advance(10);
        }
    }
    // A JSON request from the remote to a session of the controller; answers its answers' bodies.
    std::vector<std::string> Ask(const ComValue& sid, const char* method, const char* json) {
        // The log keeps the answers of earlier requests too. Remembering its length lets one test
        // ask several times and get back just the new answers.
        const size_t before = remote->Of(9).size();
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(remote->device, 8, -1, &m));
        m->destination = UUIDValue(kController);
        m->sessionID = sid;
        // The same instance value that Discover lists beside each session.
        m->sessionInstance = V("UI8(0)");
        m->contentType = 2;
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        // The terminating zero is sent as part of the body: "{}" goes out as 3 bytes. The answers
        // end the same way, which is why they are compared with Nul().
        EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, json, static_cast<uint32_t>(std::strlen(json) + 1)));
        {
            CaptureStdout quiet;
            EXPECT_EQ(0, wComDevice_SendMessage(remote->device, m, 2000, 0));
        }
        // Thirty passes for the request to go out and the answer to return. A request that gets no
        // answer is no error here: the result is simply empty.
        Run(300);
        std::vector<std::string> out;
        const std::vector<Heard> answers = remote->Of(9);
        for (size_t i = before; i < answers.size(); ++i) {
            EXPECT_EQ(method, answers[i].method);
            out.push_back(BodyText(answers[i].body));
        }
        return out;
    }
};

// Adds the zero byte that ends a JSON body on the wire; adding a char keeps it, where a "\0"
// literal would append nothing.
std::string Nul(const std::string& s) { return s + '\0'; }

TEST_F(AppsOverTheWire, DiscoverListsTheRegistryAndEveryAppSession) {
    // Neither a destination nor a session is set: the question goes to the device, not to the
    // registry's own session, which has a "Discover" of its own.
    ComMessage* m = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(remote->device, 2, -1, &m));
    ASSERT_EQ(0, ComMessage_SetMethodString(m, "Discover"));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_SendMessage(remote->device, m, 2000, 0));
    }
    Run(300);
    const std::vector<Heard> answers = remote->Of(3, "Discover");
    ASSERT_EQ(1u, answers.size());
    uuid registry, logics, alarms;
    ASSERT_EQ(0, uuid_Parse(&registry, Apps_SessionType));
    ASSERT_EQ(0, uuid_Parse(&logics, kLogics));
    ASSERT_EQ(0, uuid_Parse(&alarms, kAlarms));
    auto uuidValue = [](const uuid& u) { return Concat({{ComValue_Type_UUID}, Bytes(u.data, u.data + 16)}); };
    // After the name and the area, each session takes three parts: 16 bytes, the session ID as a
    // typed value, and the instance as UI8 0. The 16 bytes are zero for an App and the registry's
    // UUID for "Services". Alarms stands last because it was registered after the sessions were
    // opened.
    const Bytes expected = Concat({{0x01}, Bytes(16, 0), {'P', 'l', 'a', 'n', 't', ' ', 'r', 'o', 'o', 'm', 0},
                                   {'L', 'e', 'v', 'e', 'l', ' ', '2', 0},
                                   // The Apps registered before the sessions opened come first.
                                   Bytes(16, 0), uuidValue(logics), {ComValue_Type_UI8, 0},
                                   Bytes(registry.data, registry.data + 16),
                                   {ComValue_Type_STRING, 'S', 'e', 'r', 'v', 'i', 'c', 'e', 's', 0},
                                   {ComValue_Type_UI8, 0}, Bytes(16, 0), uuidValue(alarms), {ComValue_Type_UI8, 0}});
    // Compared as hex text, so that a mismatch can be read in the output.
    EXPECT_EQ(HexBytes(expected), HexBytes(answers[0].body));
}

TEST_F(AppsOverTheWire, ListIsAnsweredAsJsonAndAnUnknownMethodGetsNothing) {
    const ComValue services = V("STRING(Services)");
    // The enabled flags in the answer are the defaults given at registration, 1 for Logics and 0
    // for Alarms, since both Apps start from a fresh folder.
    const std::vector<std::string> list = Ask(services, "list", "{}");
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(Nul(std::string(R"({"code":0,"data":[{"id":")") + kLogics +
                  R"(","name":"Logics","icon":"5881095","enabled":true},{"id":")" + kAlarms +
                  R"(","name":"Alarms","icon":"bell","enabled":false}]})"),
              list[0]);
    const std::vector<Heard> answers = remote->Of(9);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(2u, answers[0].contentType);  // a JSON text
    // An unknown method is met with silence, not with an error code, so the sender sees no message
    // at all.
    EXPECT_TRUE(Ask(services, "reboot", "{}").empty());
    EXPECT_EQ(Nul(R"({"code":0,"data":{}})"), Ask(services, "Discover", "{}").at(0));
}

TEST_F(AppsOverTheWire, WithoutAVerifiedSignatureNothingIsChangedAndTheRefusalIsAnswered) {
    const ComValue services = V("STRING(Services)");
    const std::string disable = std::string(R"({"id":")") + kLogics + "\"}";
    // Ask signs nothing, so a request that changes something is refused. The registry says so with
    // -4, an App's session with -5 further down. at(0) throws when no answer came, which fails the
    // test instead of reading past the end.
    EXPECT_EQ(Nul(R"({"code":-4})"), Ask(services, "disable", disable.c_str()).at(0));
    App* app = nullptr;
    ASSERT_EQ(0, Apps_Get(kLogics, &app));
    EXPECT_EQ(1, app->enabled);
    // The App was started by the turns in SetUp and has had further turns since the refused
    // request, so a disable that had slipped through would show here.
    EXPECT_EQ(1, app->started);
    const ComValue appSession = UUIDValue(kLogics);
    EXPECT_EQ(Nul(R"({"code":-5})"), Ask(appSession, "write_config", R"({"config":{"k":1}})").at(0));
    // Reading needs no signature under the default rights, and the empty config proves that the
    // refused write left no "k" behind.
    EXPECT_EQ(Nul(std::string(R"({"code":0,"data":{"id":")") + kLogics + R"(","config":{}}})"),
              Ask(appSession, "read_config", "{}").at(0));
}

TEST_F(AppsOverTheWire, AnUnregisteredAppsSessionGoesWithIt) {
    App* app = nullptr;
    ASSERT_EQ(0, Apps_Get(kAlarms, &app));
    // Taken before the removal, because the session must be gone when Apps_Unregister returns,
    // without another pass.
    const uint32_t before = controller->device->m_Sessions.count;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, Apps_Unregister(app));
    }
    EXPECT_EQ(before - 1, controller->device->m_Sessions.count);
    EXPECT_TRUE(Ask(UUIDValue(kAlarms), "read_config", "{}").empty());
    {
        CaptureStdout quiet;
        // A null device closes what is open: the registry's session and that of the remaining App
        // both go, and even "list" stays unanswered.
        ASSERT_EQ(0, Apps_OpenSessions(nullptr));
    }
    EXPECT_EQ(0u, controller->device->m_Sessions.count);
    EXPECT_TRUE(Ask(V("STRING(Services)"), "list", "{}").empty());
}

}  // namespace
