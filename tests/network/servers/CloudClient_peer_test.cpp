// The controller, started as the program starts it, against a central server on 127.0.0.1 (the
// test peer of tests/peers/central, built on the same rOzo layers): the connection, the heartbeat
// schedule, the digest that md5sum computes from the uploaded central data, the answers that do
// and do not ask for it, a server that is not there, and requests of a remote user to the App
// registry, an App and the logic engine travelling through the bus, signed with the user's own
// key where they change something. Both ends run on the test clock in this thread.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/RoreRavaStartup.h"
#include "app/VivaZudizovaza.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/util/Folder.h"
#include "logic/Logics.h"
#include "network/apps/Apps.h"
#include "network/rozo/wComLink.h"
#include "network/servers/CloudClient.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/peers/central/CentralPeer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char kDevice[] = "UUID(a3d1e733-0000-0000-0000-021122334455)";
const char kNetwork[] = "UUID(5e7c0a11-1111-4222-8333-444455556666)";
const char kUserID[] = "0badc0de-1111-4222-8333-444455556666";
const char kUser[] = "UUID(0badc0de-1111-4222-8333-444455556666)";
constexpr uint64_t kStep = 20;

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

class CentralServer : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    int port = FreePort();
    std::unique_ptr<CentralPeer> peer;
    uint64_t t0 = 0;

    void SetUp() override {
        ASSERT_TRUE(WriteFile("config.json", std::string("{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-021122334455\","
                                                         " \"network\": \"") +
                                                 kNetwork + "\", \"name\": \"Boiler room\", \"area\": \"Cellar\"}"));
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("dns_server", ""));
        ASSERT_EQ(0, Args_Add("ntp_server", ""));
        // No download server: the heartbeat timing is measured against a steady set of tasks.
        ASSERT_EQ(0, Args_Add("update_host", ""));
        ASSERT_EQ(0, Args_Add("cloud_host", "127.0.0.1"));
        ASSERT_EQ(0, Args_Add("cloud_port", std::to_string(port).c_str()));
    }
    void TearDown() override {
        VivaZudizovaza_Dispose();
        RoreRava_Dispose();
        peer.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
    }
    void StartPeer() {
        peer = std::make_unique<CentralPeer>(port);
        ASSERT_TRUE(peer->Listening());
    }
    void StartController() {
        ASSERT_EQ(0, RoreRava_Init(kMac));
        ASSERT_EQ(0, VivaZudizovaza_Init());
        t0 = clock.Monotonic();
    }
    uint64_t Since() const { return clock.Monotonic() - t0; }
    // One controller pass and one peer turn, `kStep` ms of the test clock apart.
    void Step() {
        clock.Advance(kStep);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
        if (peer) peer->Work(now);
    }
    template <typename F>
    bool RunUntil(F done, uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += kStep) {
            if (done()) return true;
            Step();
        }
        return done();
    }
    void Run(uint64_t ms) {
        (void)RunUntil([] { return false; }, ms);
    }
    // A JSON request of a remote user to the controller's services, as the server relays it,
    // signed with the user's key when one is given.
    CentralPeerRequest* Ask(const char* sessionID, const char* method, const std::string& json,
                            const StoredPair* signer = nullptr, const char* instance = "UI8(0)") {
        ComMessage h;
        ComMessage_Clear(&h);
        h.type = 8;
        h.network = V(kNetwork);
        h.source = V(kUser);
        h.destination = V(kDevice);
        h.sessionID = V(sessionID);
        h.sessionInstance = V(instance);
        h.contentType = ComMessage_ContentType_JSON;
        EXPECT_EQ(0, ComMessage_SetMethodString(&h, method));
        Bytes body(json.begin(), json.end());
        body.push_back(0);
        if (signer) {
            h.isSigned = 1;
            body = signer->Signed(body);
        }
        // Long enough for an answer that comes as a segmented transfer (the App list does).
        return peer->Send(h, body, 10000);
    }
    std::string Answer(CentralPeerRequest* r) {
        if (!r) return "no request";
        if (!RunUntil([r] { return r->answered || r->ended; }, 10000)) return "nothing";
        return r->answered ? r->AnswerText() : "ended without answer";
    }
};

}  // namespace

TEST_F(CentralServer, HeartbeatsComeTenSecondsAfterConnectingThenEveryMinuteWithTheDigestOfTheUpload) {
    StartPeer();
    StartController();
    ASSERT_TRUE(RunUntil([&] { return peer->Accepted() == 1; }, 1000));
    const uint64_t connected = Since();
    EXPECT_LE(connected, 100u);
    peer->heartbeatAnswer = Bytes{0x01, 0x00, 0x01};

    ASSERT_TRUE(RunUntil([&] { return peer->With("Heartbeat").size() == 3; }, 135000));
    const auto beats = peer->With("Heartbeat");
    // A beat travels through several normal tasks, each of which runs once per turn of them all:
    // the slack grows with the number of normal tasks the controller runs. The connection takes
    // one frame per turn, and in their first 10 s the sessions send a keep-alive every second: a
    // beat may wait behind one of each session's.
    const uint64_t turn = kStep * g_StateMachineWorker.tasks.count;
    const uint64_t slack = 6 * turn + turn * g_CloudNetwork->m_Device->m_Sessions.count;
    const uint64_t first = beats[0].at - t0;
    EXPECT_GE(first, connected + 10000);
    EXPECT_LE(first, connected + 10000 + slack);
    for (size_t i = 1; i < beats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(beats[i].at - beats[i - 1].at, 60000 - slack);
        EXPECT_LE(beats[i].at - beats[i - 1].at, 60000 + slack);
    }
    for (const auto& b : beats) {
        EXPECT_EQ(8u, b.header.type);
        EXPECT_EQ(1, b.connection);  // one connection all along
        EXPECT_TRUE(SameValue(V(kDevice), b.header.source));
        EXPECT_TRUE(SameValue(CentralPeer::DeviceID(), b.header.destination));
    }

    // Every answer asked for the central data: one upload after each heartbeat.
    Run(1000);
    const auto uploads = peer->With("Data");
    ASSERT_EQ(3u, uploads.size());
    const CentralPeerMessage& up = uploads[0];
    EXPECT_EQ(6u, up.header.type);
    EXPECT_LT(up.at - beats[0].at, 1000u + slack);
    ASSERT_GE(up.body.size(), 3u);
    EXPECT_EQ(1, up.body[0]);
    EXPECT_EQ(0, up.body.back());  // the text travels with its NUL
    const std::string text(up.body.begin() + 1, up.body.end() - 1);
    ASSERT_TRUE(WriteFile("central.json", text));
    int status = -1;
    const std::string md5 = RunCommand("md5sum central.json", &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(18u, beats[0].body.size());
    EXPECT_EQ(HexBytes({0x01, 0x01}), HexBytes(Bytes(beats[0].body.begin(), beats[0].body.begin() + 2)));
    EXPECT_EQ(md5.substr(0, 32), Hex(beats[0].body.data() + 2, 16));
    // The upload is the controller's record, as the server may keep it.
    json_error_t e;
    json_t* data = json_loads(text.c_str(), 0, &e);
    ASSERT_NE(nullptr, data) << e.text;
    EXPECT_STREQ("a3d1e733-06cb-4741-8570-15393e262402", json_string_value(json_object_get(data, "device")));
    EXPECT_STREQ(kNetwork, json_string_value(json_object_get(data, "network")));
    EXPECT_STREQ("Boiler room", json_string_value(json_object_get(data, "name")));
    EXPECT_STREQ("Cellar", json_string_value(json_object_get(data, "area")));
    EXPECT_EQ(132268, json_integer_value(json_object_get(data, "firmware")));
    json_decref(data);
}

TEST_F(CentralServer, AnswersThatDoNotAskForTheDataBringNoUpload) {
    StartPeer();
    StartController();
    for (const Bytes& answer : {Bytes{0x02, 0x00, 0x01}, Bytes{0x01, 0x00, 0x00}}) {
        SCOPED_TRACE(HexBytes(answer));
        peer->heartbeatAnswer = answer;
        const size_t before = peer->With("Heartbeat").size();
        ASSERT_TRUE(RunUntil([&] { return peer->With("Heartbeat").size() > before; }, 61000));
        Run(2000);
        EXPECT_TRUE(peer->With("Data").empty());
    }
    // The same server asking for it does get it.
    peer->heartbeatAnswer = Bytes{0x01, 0x00, 0x01};
    ASSERT_TRUE(RunUntil([&] { return !peer->With("Data").empty(); }, 62000));
}

TEST_F(CentralServer, WithoutAServerTheClientTriesEverySixSecondsAndTheServicesRunOn) {
    StartController();
    // Nobody listens: every attempt is refused, the next one comes 6 s after it.
    std::vector<uint64_t> attempts;
    uint64_t deadline = 0;
    for (uint64_t t = 0; t < 13000; t += kStep) {
        const uint64_t d = g_CloudClient->m_Link->m_LinkDeadline;
        if (d != deadline) {
            attempts.push_back(d - wComLink_LineTimeoutMS - t0);
            deadline = d;
        }
        Step();
    }
    ASSERT_EQ(3u, attempts.size());
    EXPECT_LE(attempts[0], 2 * kStep);
    EXPECT_EQ(6000u, attempts[1] - attempts[0]);
    EXPECT_EQ(6000u, attempts[2] - attempts[1]);
    // The Apps ran meanwhile.
    App* app = nullptr;
    ASSERT_EQ(0, Apps_Get("b3c99a29-8a48-4cd1-8236-475447509b44", &app));
    EXPECT_EQ(1, app->started);

    // A server that comes up is reached at the next attempt, not before.
    StartPeer();
    const uint64_t next = attempts[2] + 6000;
    ASSERT_TRUE(RunUntil([&] { return peer->Accepted() == 1; }, 7000));
    EXPECT_GE(Since(), next);
    EXPECT_LE(Since(), next + 2 * kStep);
    // And the heartbeat made while it was down was kept for it (behind the sessions' keep-alives).
    ASSERT_TRUE(RunUntil([&] { return !peer->With("Heartbeat").empty(); }, 4000));
    EXPECT_LT(peer->With("Heartbeat")[0].at - t0, next + 3000);
}

TEST_F(CentralServer, AppRegistryAndLogicEngineAnswerThroughTheBusAndOnlyASignedUserChangesThings) {
    StoredPair user(kUserID);  // the user's public key is where the controller looks for it
    const std::string program = "0a0b0c0d-1111-4222-8333-444455556666";
    ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps"));
    ASSERT_TRUE(WriteFile("Logics/apps/" + program + ".wlogic",
                          R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")" + program +
                              R"(", "name": "Heating", "description": "about Heating", "block": []}})"));
    StartPeer();
    StartController();
    ASSERT_TRUE(RunUntil([&] { return peer->Connected(); }, 1000));
    Run(2000);  // the network layers have told each other who they are; the Apps have started
    const std::string id = "b3c99a29-8a48-4cd1-8236-475447509b44";
    App* app = nullptr;
    ASSERT_EQ(0, Apps_Get(id.c_str(), &app));
    ASSERT_EQ(1, app->started);

    const std::string list = Answer(Ask("STRING(Services)", "list", "{}"));
    const std::string entry = "{\"id\":\"" + id + "\",\"name\":\"VivaZudizovaza\",\"icon\":\"5881095\",\"enabled\":";
    EXPECT_EQ(0u, list.find("{\"code\":0,\"data\":[" + entry + "true}")) << list;
    // Unsigned, a change is refused and nothing changes.
    EXPECT_EQ("{\"code\":" + std::to_string(Apps_Refused) + "}",
              Answer(Ask("STRING(Services)", "disable", "{\"id\":\"" + id + "\"}")));
    EXPECT_EQ(1, app->enabled);
    // Signed by the sender, it is done; the App stops in the next turn of the registry.
    EXPECT_EQ("{\"code\":0,\"data\":{\"id\":\"" + id + "\",\"enabled\":false}}",
              Answer(Ask("STRING(Services)", "disable", "{\"id\":\"" + id + "\"}", &user)));
    ASSERT_TRUE(RunUntil([&] { return app->started == 0; }, 1000));
    EXPECT_NE(std::string::npos, ReadFile("apps/" + id + "/config.json").find("\"enabled\": false"));
    EXPECT_NE(std::string::npos, Answer(Ask("STRING(Services)", "list", "{}")).find(entry + "false}"));
    EXPECT_EQ("{\"code\":0,\"data\":{\"id\":\"" + id + "\",\"enabled\":true}}",
              Answer(Ask("STRING(Services)", "enable", "{\"id\":\"" + id + "\"}", &user)));
    ASSERT_TRUE(RunUntil([&] { return app->started == 1; }, 1000));
    EXPECT_EQ("{\"code\":-2}", Answer(Ask("STRING(Services)", "enable", "{\"id\":\"" + std::string(kUserID) + "\"}", &user)));
    // A signature that does not prove the sender changes nothing.
    StoredPair other("0badc0de-9999-4222-8333-444455556666");
    EXPECT_EQ("{\"code\":" + std::to_string(Apps_Refused) + "}",
              Answer(Ask("STRING(Services)", "disable", "{\"id\":\"" + id + "\"}", &other)));
    EXPECT_EQ(1, app->enabled);

    // The App's own session answers its configuration requests the same way.
    const std::string session = "UUID(" + id + ")";
    EXPECT_EQ("{\"code\":0,\"data\":{\"id\":\"" + id + "\",\"config\":{}}}",
              Answer(Ask(session.c_str(), "read_config", "{}")));
    EXPECT_EQ("{\"code\":" + std::to_string(App_Refused) + "}",
              Answer(Ask(session.c_str(), "write_config", "{\"config\":{\"k\":1}}")));

    // The logic engine, started by the controller App, lists its programs on its own session.
    EXPECT_EQ("{\"code\":0,\"data\":{\"apps\":[{\"uuid\":\"" + program +
                  "\",\"name\":\"Heating\",\"description\":\"about Heating\",\"hash\":{\"t\":0,\"h\":\"\",\"s\":true}}]}}",
              Answer(Ask("STRING(WLOG)", "GetOverviewData", "{}", nullptr, "STRING(HNDL)")));
    // Deleting it is a change: refused unsigned, and the program stays.
    const std::string refused = Answer(Ask("STRING(WLOG)", "Delete", "{\"version\":1,\"uuid\":\"" + program + "\"}", nullptr,
                                           "STRING(HNDL)"));
    EXPECT_EQ(0u, refused.find("{\"code\":" + std::to_string(Logics_Refused))) << refused;
    EXPECT_TRUE(FileExists("Logics/apps/" + program + ".wlogic"));
    const std::string deleted = Answer(Ask("STRING(WLOG)", "Delete", "{\"version\":1,\"uuid\":\"" + program + "\"}",
                                           &user, "STRING(HNDL)"));
    EXPECT_EQ(0u, deleted.find("{\"code\":0")) << deleted;
    EXPECT_FALSE(FileExists("Logics/apps/" + program + ".wlogic"));
}
