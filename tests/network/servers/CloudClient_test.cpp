// The central-server client above its connection: what it puts into the "Cloud" queue of the
// bus (heartbeats, the central data) and what it does with what comes out of it (heartbeat
// answers, requests to the services). The connection itself goes to a local port nobody listens
// on, so everything it would send waits in the queue where the test takes it.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/util/MD5.h"
#include "core/util/jansson_extend.h"
#include "core/WAllocator.h"
#include "network/apps/Apps.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

const char kDevice[] = "UUID(a3d1e733-0000-0000-0000-021122334455)";
const char kNetwork[] = "UUID(5e7c0a11-1111-4222-8333-444455556666)";
// The central server's own network. Heartbeats and the central data carry this ID, while requests
// to the Apps arrive on kNetwork, so the controller is present in both under the same device ID.
const char kCentral[] = "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)";
const char kServer[] = "UUID(c513baf4-063a-4786-b5d7-63859641fc44)";

// One message out of the queue. The body is a copy of its own, because the buffer that the header
// pointed to does not outlive the loop that read it.
struct Taken {
    ComMessage header;
    Bytes body;
    // A method that is not a string gives an empty text, so such a message matches no name that a
    // test filters by.
    std::string Method() const {
        return header.method.type == ComValue_Type_STRING ? std::string(header.method.value.text) : "";
    }
};

// The serialised text goes back through WAllocator_Free, and a failed dump gives an empty string
// instead of a null pointer.
std::string Dump(const json_t* value, size_t flags) {
    char* text = jansson_dumps(value, flags);
    std::string s = text ? text : "";
    WAllocator_Free(text);
    return s;
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The members are built before SetUp runs, so the captured output, the test clock and the
// temporary folder are in place before the first layer starts. Each test gets a fresh worker, bus,
// client and configured network.
class CloudTest : public ::testing::Test {
protected:
    CaptureStdout out;
    TestClock clock;
    TempWorkDir dir;

    void SetUp() override {
        ASSERT_GE(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(0, wBusHandler_Initialize());
        const ComValue device = V(kDevice);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreePort(), &device));
        const ComValue network = V(kNetwork);
        // This has to follow the client: without one it returns -1.
        ASSERT_EQ(0, CloudClientNetwork_InitializeGlobal(&network));
    }
    // The client takes the configured network and the bus with it, so neither has a call of its
    // own here. The worker goes last. These calls also run when a test never started the Apps or
    // has already shut the client down itself.
    void TearDown() override {
        Apps_DisposeGlobal();
        CloudClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    uint64_t Now() const { return clock.Monotonic(); }
    // Worker passes `step` ms apart for `ms` ms.
    void Run(uint64_t ms, uint64_t step = 10) {
        // The clock moves after each pass, so the first pass sees the present time and the end
        // time itself is not worked. Run(300) makes 30 passes at 0, 10 and so on up to 290 ms, and
        // leaves the clock at 300.
        for (uint64_t t = 0; t < ms; t += step) {
            uint64_t now = Now();
            StateMachineWorker_Work(&now);
            clock.Advance(step);
        }
    }
    // What waits in the "Cloud" queue, taken as the network layer below takes it.
    std::vector<Taken> TakeCloud(const char* method = nullptr) {
        // The whole queue is emptied even when a method is given: messages of other methods are
        // dropped, not put back. Asking for "Heartbeat" therefore also throws away a "Data"
        // message that waits at that moment.
        std::vector<Taken> all;
        for (;;) {
            // The message is read into this fixed area, which has to hold the largest body a test
            // looks at. The central data used here is less than 200 bytes.
            uint8_t area[500];
            ComMessage m;
            ComMessage_Clear(&m);
            (void)Buffer_Set(&m.buffer, area, sizeof area);
            if (wBusInterface_NextMessage(g_CloudClient->m_Interface, &m, Now()) != 1) break;
            Taken t{m, Bytes(m.buffer.m_Buffer, m.buffer.m_Buffer + m.buffer.m_DataSize)};
            // The pointer into the local area would dangle after this turn of the loop; the bytes
            // are already in the body.
            t.header.buffer = Buffer{};
            if (!method || t.Method() == method) all.push_back(t);
        }
        return all;
    }
    // A message from the central server, as its network layer hands it to "Cloud".
    int FromServer(const ComMessage& header, const Bytes& body) {
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, header.type, -1));
        // The message keeps the buffer it was initialised with, whatever copying the header does
        // to that field. The body is added to that buffer and ComMessage_Dispose releases it.
        Buffer keep = m.buffer;
        ComMessage_Set(&m, &header);
        m.buffer = keep;
        m.hop = 1;
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        // A result of 1 means that the bus took the message, not that somebody handled it: a late
        // heartbeat answer and a request on the wrong network give 1 as well.
        const int r = wBusInterface_MessageReceived(g_CloudClient->m_Interface, &m, Now());
        ComMessage_Dispose(&m);
        return r;
    }
    // The server's answer to a heartbeat.
    void Answer(const Taken& heartbeat, const Bytes& body) {
        // Message ID, network and session are those of the heartbeat, and source and destination
        // change places. With these the client can match the answer to the request it still holds
        // open.
        ComMessage a;
        ComMessage_Clear(&a);
        a.type = 9;
        a.messageID = heartbeat.header.messageID;
        a.network = heartbeat.header.network;
        a.sessionID = heartbeat.header.sessionID;
        a.source = heartbeat.header.destination;
        a.destination = heartbeat.header.source;
        EXPECT_EQ(1, FromServer(a, body));
    }
    // The caller gets a new reference. The tests pass it to CloudClient_SetCentralData and do not
    // release it or use it afterwards, which is why they take their dump of it first.
    json_t* CentralData() {
        return json_pack("{s:i, s:s, s:s, s:s}", "version", 1, "device", "a3d1e733-06cb-4741-8570-15393e262402",
                         "network", kNetwork, "name", "Boiler room");
    }
};

}  // namespace

TEST_F(CloudTest, StartWiresConnectionBusNetworksAndTheCentralSession) {
    CloudClient* c = g_CloudClient;
    ASSERT_NE(nullptr, c->m_Link);
    ASSERT_NE(nullptr, c->m_Interface);
    // The chain is link, network, interface. Each m_FuncOut leads one layer up towards the bus and
    // each m_FuncLower one layer down towards the connection, so both directions are checked at
    // both joints.
    EXPECT_EQ(c->m_Network, c->m_Link->m_FuncOut.user);
    EXPECT_EQ(c->m_Link, c->m_Network->m_FuncLower.user);
    EXPECT_EQ(c->m_Interface, c->m_Network->m_FuncOut.user);
    EXPECT_EQ(c->m_Network, c->m_Interface->m_FuncLower.user);
    EXPECT_STREQ("Cloud", c->m_Interface->m_Name);
    EXPECT_EQ(0, c->m_Interface->m_NoRoute);
    ASSERT_NE(nullptr, c->m_Task);
    // This counts the priority tasks of the whole worker, so another one registered by any layer
    // that the fixture starts would show here.
    EXPECT_EQ(1u, g_StateMachineWorker.prioTasks.count);

    // The central network's and the configured network's devices, both with the controller's ID.
    wComTransport* bus = &g_BusHandler->m_MainBus->m_Transport;
    const ComValue device = V(kDevice);
    const ComValue central = V(kCentral);
    const ComValue network = V(kNetwork);
    wComDevice* d = nullptr;
    // The device ID alone is not enough to find a device: the same ID is looked up under two
    // networks and has to give two different objects.
    ASSERT_EQ(0, wComTransport_GetDevice(bus, &device, &central, &d));
    EXPECT_EQ(c->m_CentralNetwork->m_Device, d);
    ASSERT_EQ(0, wComTransport_GetDevice(bus, &device, &network, &d));
    EXPECT_EQ(g_CloudNetwork->m_Device, d);
    EXPECT_EQ(1u, c->m_Networks.count);  // the configured network is not listed
    ASSERT_NE(nullptr, c->m_CentralSession);
    const wComSession* s = c->m_CentralSession->m_Session;
    EXPECT_EQ("STRING(Central)", std::string(ComValue_ToString(&s->m_SessionID)));
    EXPECT_EQ(ComValue_Type_NONE, s->m_SessionInstance.type);
    EXPECT_TRUE(SameValue(V(kServer), s->m_RemoteID));

    // Starting twice gives 1, which sets it apart from 0 for a fresh start and -1 for a missing
    // client.
    EXPECT_EQ(1, CloudClient_InitializeGlobal("127.0.0.1", 1, &device));
    EXPECT_EQ(1, CloudClientNetwork_InitializeGlobal(&network));
    const std::string text = out.Text();
    // What the log prints between the parentheses is left unchecked; the text before it and the
    // text after it are looked for separately.
    EXPECT_NE(std::string::npos, text.find("CloudClientNetwork_Initialize(")) << text;
    EXPECT_NE(std::string::npos, text.find("): " + std::string(kCentral) + "\r\n"));
    EXPECT_NE(std::string::npos, text.find("CloudClientNetwork_InitializeGlobal: " + std::string(kNetwork) + "\r\n"));
    EXPECT_NE(std::string::npos, text.find("CloudClientNetwork_OpenSession("));

    // Shut-down ends the client, the configured network and the bus.
    CloudClient_DisposeGlobal();
    EXPECT_EQ(nullptr, g_CloudClient);
    EXPECT_EQ(nullptr, g_CloudNetwork);
    // The bus goes too, although the fixture started it separately. Whoever wants a new client
    // afterwards has to initialise the bus again first.
    EXPECT_EQ(nullptr, g_BusHandler);
    EXPECT_EQ(-1, CloudClientNetwork_InitializeGlobal(&network));  // no client
}

TEST_F(CloudTest, HeartbeatTenSecondsAfterTheFirstPassThenEverySixtyWithTheDigest) {
    json_t* data = CentralData();
    const std::string dump = Dump(data, 0);
    ASSERT_EQ(0, CloudClient_SetCentralData(g_CloudClient, data));
    uint8_t digest[16];
    MD5Context md5;
    MD5_Init(&md5);
    // The digest covers the bare JSON text, without the leading byte and the closing NUL that the
    // upload adds around it. It also depends on the dump flags: other spacing would give another
    // digest.
    MD5_Update(&md5, dump.data(), dump.size());
    MD5_Final(digest, &md5);

    const uint64_t t0 = Now();
    std::vector<uint64_t> at;
    std::vector<Taken> beats;
    // The queue is emptied after each pass so that every beat gets its time to within 10 ms. The
    // loop ends 500 ms after the third beat is due and long before a fourth at 190 s.
    for (uint64_t t = 0; t <= 130500; t += 10) {
        uint64_t now = Now();
        StateMachineWorker_Work(&now);
        for (const Taken& h : TakeCloud("Heartbeat")) {
            at.push_back(now - t0);
            beats.push_back(h);
        }
        clock.Advance(10);
    }
    ASSERT_EQ(3u, beats.size());
    // Made at 10 s, 70 s and 130 s; on the queue by the next turn of the bus handler.
    const uint64_t expected[] = {10000, 70000, 130000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A beat may never be early, but it may be up to five passes late on its way through the
        // bus.
        EXPECT_GE(at[i], expected[i]);
        EXPECT_LE(at[i], expected[i] + 50);
        const ComMessage& h = beats[i].header;
        EXPECT_EQ(8u, h.type);
        EXPECT_TRUE(SameValue(V(kCentral), h.network));
        EXPECT_TRUE(SameValue(V(kDevice), h.source));
        EXPECT_TRUE(SameValue(V(kServer), h.destination));
        EXPECT_EQ("STRING(Central)", std::string(ComValue_ToString(&h.sessionID)));
        // Two leading bytes and the 16 of the digest. The second byte is 1 here and 0 in the
        // two-byte body that is sent when there is no central data.
        ASSERT_EQ(18u, beats[i].body.size());
        EXPECT_EQ(1, beats[i].body[0]);
        EXPECT_EQ(1, beats[i].body[1]);
        EXPECT_EQ(Hex(digest, 16), Hex(beats[i].body.data() + 2, 16));
    }
}

TEST_F(CloudTest, HeartbeatWithoutCentralDataCarriesNoDigest) {
    // Never handed over, and handed over and then taken back: 01 00.
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver);
        if (handedOver) {
            EXPECT_EQ(0, CloudClient_SetCentralData(g_CloudClient, CentralData()));
            // Null is answered with -1 but still takes effect: the data handed over before is
            // gone, as the heartbeat below shows.
            EXPECT_EQ(-1, CloudClient_SetCentralData(g_CloudClient, nullptr));
        }
        g_CloudClient->m_NextHeartbeat = Now() + 100;  // due in the next network turn
        // Due after 100 ms, the beat has 200 ms left to reach the queue. The following one is a
        // minute away, so exactly one is found.
        Run(300);
        const auto beats = TakeCloud("Heartbeat");
        ASSERT_EQ(1u, beats.size());
        EXPECT_EQ(HexBytes({0x01, 0x00}), HexBytes(beats[0].body));
    }
}

TEST_F(CloudTest, OnlyAnAnswerOfVersionOneWithItsThirdByteSetBringsTheCentralData) {
    json_t* data = CentralData();
    const std::string dump = Dump(data, 0);
    ASSERT_EQ(0, CloudClient_SetCentralData(g_CloudClient, data));
    struct Case {
        Bytes answer;
        bool upload;
    };
    // The first byte has to be 1, the second is ignored (07 passes), and the third has to be
    // exactly 1, since 02 brings nothing. Answers of two bytes or none are too short to ask for
    // anything.
    const Case cases[] = {
        {{0x01, 0x00, 0x01}, true},  {{0x01, 0x07, 0x01}, true},  {{0x01, 0x00, 0x00}, false},
        {{0x02, 0x00, 0x01}, false}, {{0x01, 0x00}, false},       {{}, false},
        {{0x01, 0x00, 0x02}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HexBytes(c.answer));
        g_CloudClient->m_NextHeartbeat = Now() + 100;
        Run(300);
        const auto beats = TakeCloud("Heartbeat");
        ASSERT_EQ(1u, beats.size());
        Answer(beats[0], c.answer);
        Run(300);
        const auto uploads = TakeCloud("Data");
        ASSERT_EQ(c.upload ? 1u : 0u, uploads.size());
        if (!c.upload) continue;
        const Taken& d = uploads[0];
        EXPECT_EQ(6u, d.header.type);
        EXPECT_TRUE(SameValue(V(kCentral), d.header.network));
        EXPECT_TRUE(SameValue(V(kServer), d.header.destination));
        // A leading 01, the text and its NUL: a dump of n characters makes a body of n + 2 bytes.
        Bytes expected{0x01};
        expected.insert(expected.end(), dump.begin(), dump.end());
        expected.push_back(0);
        EXPECT_EQ(std::string(expected.begin(), expected.end()), std::string(d.body.begin(), d.body.end()));
        // Sent once: the next turns send nothing more until the server asks again.
        Run(1000);
        EXPECT_TRUE(TakeCloud("Data").empty());
    }
    // The answer of a heartbeat that timed out is matched to nothing.
    g_CloudClient->m_NextHeartbeat = Now() + 100;
    Run(300);
    const auto late = TakeCloud("Heartbeat");
    ASSERT_EQ(1u, late.size());
    // By now the heartbeat is about 5.4 s old, as it was made some 200 ms before the previous run
    // ended. The answer below has the same bytes as the first case above, so only its lateness can
    // keep the upload away.
    Run(5200);
    Answer(late[0], {0x01, 0x00, 0x01});
    Run(300);
    EXPECT_TRUE(TakeCloud("Data").empty());
}

TEST_F(CloudTest, RequestFromTheServerIsAnsweredByTheServiceThroughTheBus) {
    ASSERT_EQ(0, Apps_InitializeGlobal());
    // The service sessions are opened on the device of the configured network only, which decides
    // the outcome of the second request below.
    ASSERT_EQ(0, Apps_OpenSessions(g_CloudNetwork->m_Device));
    App* app = nullptr;
    ASSERT_EQ(0, Apps_Register("44444444-2222-4333-8444-555555555555", "Probe", "1", 1, &app));
    ComMessage request;
    ComMessage_Clear(&request);
    request.type = 8;
    request.messageID = V("UI16(77)");
    request.network = V(kNetwork);
    request.source = V("UUID(77777777-2222-4333-8444-555555555555)");
    request.destination = V(kDevice);
    request.sessionID = V("STRING(Services)");
    request.sessionInstance = V("UI8(0)");
    request.contentType = ComMessage_ContentType_JSON;
    ASSERT_EQ(0, ComMessage_SetMethodString(&request, "list"));
    const std::string body = "{}";
    EXPECT_EQ(1, FromServer(request, Bytes(body.begin(), body.end() + 1)));
    // The answer waits on the bus transport until the handler's task moves it to "Cloud".
    std::vector<Taken> answers;
    // At most 200 ms in steps of 10, ending with the first answer. Other traffic in the queue is
    // taken out and passed over by its type.
    for (int i = 0; i < 20 && answers.empty(); ++i) {
        Run(10);
        for (const Taken& t : TakeCloud())
            if (t.header.type == 9) answers.push_back(t);
    }
    ASSERT_EQ(1u, answers.size());
    const Taken& a = answers[0];
    EXPECT_TRUE(SameValue(V("UI16(77)"), a.header.messageID));
    EXPECT_TRUE(SameValue(request.source, a.header.destination));
    EXPECT_TRUE(SameValue(V(kDevice), a.header.source));
    EXPECT_TRUE(SameValue(V(kNetwork), a.header.network));
    // The closing NUL of the body is left out of the comparison.
    const std::string text(a.body.begin(), a.body.end() - 1);
    EXPECT_EQ("{\"code\":0,\"data\":[{\"id\":\"44444444-2222-4333-8444-555555555555\",\"name\":\"Probe\","
              "\"icon\":\"1\",\"enabled\":true}]}",
              text);

    // The same request on another network reaches no service.
    request.network = V(kCentral);
    EXPECT_EQ(1, FromServer(request, Bytes(body.begin(), body.end() + 1)));
    // As long as the first request was given at most, so an answer would have had time to show up.
    Run(200);
    for (const Taken& t : TakeCloud()) EXPECT_NE(9u, t.header.type) << t.Method();
}

TEST_F(CloudTest, ShutDownInEitherOrderLeavesNoSessionOrCallbackBehind) {
    for (const bool appsFirst : {true, false}) {
        SCOPED_TRACE(appsFirst ? "Apps first" : "client first");
        // The first round ends with client and bus gone, so the second builds them again. The
        // worker from SetUp keeps running through both.
        if (!g_CloudClient) {
            ASSERT_EQ(0, wBusHandler_Initialize());
            const ComValue device = V(kDevice);
            ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreePort(), &device));
            const ComValue network = V(kNetwork);
            ASSERT_EQ(0, CloudClientNetwork_InitializeGlobal(&network));
        }
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, Apps_OpenSessions(g_CloudNetwork->m_Device));
        App* app = nullptr;
        ASSERT_EQ(0, Apps_Register("44444444-2222-4333-8444-555555555555", "Probe", "1", 1, &app));
        // The App was registered after the sessions were opened and still has one at once. Both
        // sessions must exist here, or the checks after the shut-down would prove nothing.
        ASSERT_NE(nullptr, app->session);
        ASSERT_NE(nullptr, g_Apps->session);
        // A heartbeat waits on the bus transport with the client's callback.
        g_CloudClient->m_NextHeartbeat = Now() + 100;
        // The beat is made at about 100 ms and stays unanswered, so the client is shut down while
        // its request is still open.
        Run(150);
        if (appsFirst) {
            Apps_DisposeGlobal();
            EXPECT_EQ(0u, g_CloudNetwork->m_Sessions.count);
            CloudClient_DisposeGlobal();
        } else {
            // The registry outlives the network here. It must have dropped its pointers by the
            // time Apps_DisposeGlobal runs, or that call would work on a device that no longer
            // exists.
            CloudClient_DisposeGlobal();
            EXPECT_EQ(nullptr, g_Apps->device);  // the registry let go of the device that went
            EXPECT_EQ(nullptr, g_Apps->session);
            Apps_DisposeGlobal();
        }
        EXPECT_EQ(nullptr, g_CloudClient);
        EXPECT_EQ(nullptr, g_BusHandler);
    }
}
