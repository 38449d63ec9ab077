// The virtual model's requests as they come through its rOzo session, and who may make them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/CloudClientNetwork.h"
#include "tests/devices/virtual/VirtualModelTestUtil.h"
#include "tests/network/rozo/DeviceTestUtil.h"

namespace {
using namespace vz::test;

// Adds to the shared fixture one device with an output and a FAKE model whose four handlers just
// count, so a test can tell whether a request got past the access check.
class Access : public VirtualModelTest {
protected:
    void SetUp() override {
        // The base comes first: Device, Point and AddModel need the manager it sets up.
        VirtualModelTest::SetUp();
        VirtualDevice* a = Device(kDevA);
        Point(a, "Out", 1, 9);
        // The fixture is its own owner: the handlers capture nothing, as plain function pointers
        // require, and reach calls through the owner argument.
        VirtualModel* model = VirtualManager_AddModel(this, "device", "FAKE", "Fake");
        model->create = [](VirtualModel*, void* owner, json_t*, VirtualDevice**) {
            ++static_cast<Access*>(owner)->calls;
            return 0;
        };
        model->get = [](void* owner, const char*) {
            ++static_cast<Access*>(owner)->calls;
            return json_object();
        };
        model->set = [](void* owner, const char*, json_t*) {
            ++static_cast<Access*>(owner)->calls;
            return 0;
        };
        model->destroy = [](void* owner, const char*) {
            ++static_cast<Access*>(owner)->calls;
            return 0;
        };
    }
    int calls = 0;
};

const std::string kConnect =
    std::string(R"({"src": ")") + kDevA + R"(.Out", "dst": ")" + kDevB + R"(.In"})";

TEST_F(Access, ListingAndReadingAreOpenChangesNeedAVerifiedSigner) {
    // Connect stands before disconnect, so the verified pass at the end makes the wire and takes
    // it away again.
    const struct {
        const char* method;
        std::string body;
        bool changes;  // needs a verified signer under the default rights
    } requests[] = {
        {"list", "{}", false},
        {"get", R"({"model": "FAKE", "id": "x"})", false},
        {"connect", kConnect, true},
        {"disconnect", kConnect, true},
        {"create", R"({"model": "FAKE", "data": {}})", true},
        {"set", R"({"model": "FAKE", "id": "x", "data": {}})", true},
        {"delete", R"({"model": "FAKE", "id": "x"})", true},
    };
    for (const auto& r : requests) {
        // A signature that has not been verified counts for no more than none at all.
        for (Sender sender : {Sender::Unsigned, Sender::Unverified}) {
            SCOPED_TRACE(std::string(r.method) + (sender == Sender::Unsigned ? " unsigned" : " unverified"));
            std::string data;
            std::string printed;
            const int code = Request(r.method, r.body, &data, &printed, sender);
            if (r.changes) {
                EXPECT_EQ(VirtualManager_Refused, code);
                EXPECT_EQ("none", data);
                EXPECT_NE(std::string::npos, printed.find("Access refused: \"" + std::string(r.method) + "\"")) << printed;
            } else {
                EXPECT_EQ(0, code);
            }
        }
    }
    // Nothing changed: no wire, and only the read reached its handler (twice).
    VirtualDevice* a = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, kDevA, &a));
    EXPECT_EQ(0, static_cast<VirtualPoint*>(LinkedList_GetFirst(&a->points))->connected);
    EXPECT_EQ(2, calls);

    // A verified signer does all of it.
    for (const auto& r : requests) {
        // Without a sender argument Request acts as the verified signer.
        EXPECT_NE(VirtualManager_Refused, Request(r.method, r.body)) << r.method;
    }
    // Two from the reads above plus one each for get, create, set and delete; list and the wire
    // requests do not go to a model handler.
    EXPECT_EQ(6, calls);
}

TEST_F(Access, TheRightsTextDecides) {
    // Only the signer, and only for listing and reading.
    ScopedConfig config((std::string(R"({"rights": ")") + kSigner + R"(#LR---;"})").c_str());
    std::string data;
    // Listing was open to unsigned senders under the default rights; a rights text that names just
    // the signer takes that away.
    EXPECT_EQ(VirtualManager_Refused, Request("list", "{}", &data, nullptr, Sender::Unsigned));
    EXPECT_EQ(0, Request("list", "{}", &data));
    EXPECT_EQ(0, Request("get", R"({"model": "FAKE", "id": "x"})", &data));
    EXPECT_EQ(VirtualManager_Refused, Request("connect", kConnect, &data));
    EXPECT_EQ(VirtualManager_Refused, Request("delete", R"({"model": "FAKE", "id": "x"})", &data));
    // The get is the one request that reached a handler: the list needs none, and the delete was
    // refused before it.
    EXPECT_EQ(1, calls);
}

TEST(VirtualSession, RequestsArriveOnTheModelsSessionAndAreAnswered) {
    TempWorkDir dir;
    TestClock clock;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    Node node;
    const ComValue me = UUIDValue("11111111-2222-4333-8444-555555555555");
    const ComValue peer = UUIDValue(kSigner);
    wComDevice* device = node.Device(me);
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(device));
    }
    wComSession* session = g_VirtualManager->session;
    ASSERT_NE(nullptr, session);
    EXPECT_STREQ(VirtualManager_SessionType, session->m_Type.text);
    EXPECT_STREQ("STRING(Virtual)", ComValue_ToString(&session->m_SessionID));
    EXPECT_STREQ("UI8(0)", ComValue_ToString(&session->m_SessionInstance));
    // With the largest possible time no keep-alive falls due and mixes into the messages drained
    // below.
    session->m_KeepAliveTime = UINT64_MAX;
    {
        CaptureStdout quiet;
        json_t* record = json_pack("{s:s, s:s, s:s}", "id", kDevA, "type", "device", "name", "A");
        VirtualDevice* a = nullptr;
        ASSERT_EQ(0, VirtualManager_CreateDevice(g_VirtualManager, record, &a));
        ASSERT_EQ(0, VirtualDevice_CreatePoint(a, json_pack("{s:s, s:i, s:i}", "name", "Out", "direction", 1, "type", 9),
                                               nullptr));
    }
    // Takes the request by value, addresses it to the model's session, feeds it to the node and
    // collects what the node sends back. Requests here have type 8 and answers type 9; other
    // messages are thrown away. The body is returned if exactly one answer was sent, so a doubled
    // answer also reads "no answer".
    auto deliver = [&](Incoming in) {
        in.From(peer).To(me).Session(V("STRING(Virtual)"), V("UI8(0)"));
        CaptureStdout quiet;
        (void)node.Receive(in.header, in.body, clock.Monotonic());
        std::vector<Sent> wire = node.Drain(clock.Monotonic());
        std::erase_if(wire, [](const Sent& m) { return m.header.type != 9; });
        return wire.size() == 1 ? BodyText(wire[0].body) : std::string("no answer");
    };

    Incoming list(8, "list");
    list.Json("{}");
    // On the wire the result is wrapped as code and data and closed with a zero byte, which has to
    // be part of the expected text. The device was made without a model, so that field is empty,
    // and the point, given no value, starts as BOOL(False).
    EXPECT_EQ(std::string(R"({"code":0,"data":[{"id":")") + kDevA +
                  R"(","type":"device","model":"","name":"A","points":[{"name":"Out","direction":1,"type":9,)"
                  R"x("value":"BOOL(False)","connections":[]}]}]})x" + '\0',
              deliver(list));

    // Unsigned: refused. Signed by its sender and proven: done.
    Incoming connect(8, "connect");
    connect.Json(kConnect);
    // A refusal is answered with its code alone, without a data field.
    EXPECT_EQ(std::string(R"({"code":-7})") + '\0', deliver(connect));
    FakeVerifier verifier;
    const std::string json = kConnect;
    connect.header.isSigned = 1;
    // Replaces the unsigned body: the signed one carries the verifier's prefix for this peer ahead
    // of the JSON and its closing zero byte.
    connect.Body(Concat({FakeVerifier::Prefix(peer), Bytes(json.begin(), json.end()), {0}}));
    EXPECT_EQ(std::string(R"({"code":0,"data":{}})") + '\0', deliver(connect));
    VirtualDevice* a = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, kDevA, &a));
    EXPECT_EQ(1, static_cast<VirtualPoint*>(LinkedList_GetFirst(&a->points))->connected);

    // A method the model does not know gets no answer.
    Incoming other(8, "reboot");
    other.Json("{}");
    EXPECT_EQ("no answer", deliver(other));

    CaptureStdout quiet;
    VirtualManager_DisposeGlobal();
    // Disposing the manager also takes its session off the device, which lives on in the node.
    EXPECT_EQ(0u, device->m_Sessions.count);
    StateMachineWorker_Dispose();
}

TEST(VirtualSession, WithoutADeviceGivenTheSessionOpensOnTheCloudNetworksDevice) {
    TempWorkDir dir;
    TestClock clock;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    Node node;
    wComDevice* device = node.Device(UUIDValue("11111111-2222-4333-8444-555555555555"));
    CloudClientNetwork network{};
    network.m_Device = device;
    // The manager looks at this global while it starts. It is cleared again right after, because
    // network lives on this stack and because the last start below must find no cloud device.
    g_CloudNetwork = &network;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    }
    g_CloudNetwork = nullptr;
    ASSERT_NE(nullptr, g_VirtualManager->session);
    EXPECT_EQ(device, g_VirtualManager->session->m_Device);
    EXPECT_EQ(1u, device->m_Sessions.count);
    CaptureStdout quiet;
    VirtualManager_DisposeGlobal();
    EXPECT_EQ(0u, device->m_Sessions.count);
    // Without either the model runs for its local owners, without a session.
    ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    EXPECT_EQ(nullptr, g_VirtualManager->session);
    VirtualManager_DisposeGlobal();
    StateMachineWorker_Dispose();
}

}  // namespace
