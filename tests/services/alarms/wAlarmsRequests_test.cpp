// Remote requests of the alarm service: on relay channel 97 (carried by the relay layers in
// memory, answers read off the wire) and on its central-server session (answers as the session
// sends them), with the rights a central-server sender needs.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "services/alarms/wAlarms.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// The same id serves as the service's uuid in both fixtures and, on the session, as the uuid of
// the device the requests are addressed to.
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";
constexpr char kAlarm[] = "5a1e0000-1111-4222-8333-444455556666";
constexpr char kIdle[] = "5a1e0000-1111-4222-8333-444455557777";
constexpr char kClient[] = "c11e0000-0000-4000-8000-0000000000c1";
constexpr char kOther[] = "07e40000-0000-4000-8000-000000000007";
constexpr char kNetworkUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";

// Put in place of the notifier while a test runs, so raising an alarm in AddAlarms calls this and
// goes no further. Both TearDowns set the notifier back to null.
int Quiet(const uint8_t*, const char*, const char*) { return 0; }

// Two alarms: kAlarm raised ("Pump \"P1\"", active), kIdle idle ("Fan"), made as a block makes
// its alarm (internal, owned by the test).
void AddAlarms(wAlarms* s) {
    // The printing done while the alarms are made is kept out of the fixture's own capture, whose
    // text the tests search. A failing ASSERT leaves just this helper, but because it is called
    // from SetUp, gtest still skips the test body.
    CaptureStdout quiet;
    wAlarm* a = nullptr;
    ASSERT_EQ(2, wAlarm_Initialize(s, kAlarm, nullptr, 1, &a));
    ASSERT_EQ(0, wAlarm_SetText(&a->m_Title, "Pump \"P1\""));
    ASSERT_EQ(0, wAlarm_SetText(&a->m_Path, "Prog/Pump"));
    // The pump is registered before the fan, and the unfiltered GetList answer is expected in that
    // order.
    ASSERT_EQ(0, wAlarms_RegisterAlarm(s, a));
    // The state is raised after registration, so the service already knows the alarm when it
    // becomes active.
    ASSERT_EQ(0, wAlarm_SetState(a, 1));
    wAlarm* b = nullptr;
    ASSERT_EQ(2, wAlarm_Initialize(s, kIdle, nullptr, 1, &b));
    ASSERT_EQ(0, wAlarm_SetText(&b->m_Title, "Fan"));
    ASSERT_EQ(0, wAlarms_RegisterAlarm(s, b));
}

// Brings up a relay stack in memory, plays the server's side of the handshake by injecting
// packets, and starts the alarm service on the resulting network. Tests then send a method and a
// body with Ask or One and compare the payloads that come back, or look up the alarm to see what
// changed.
class AlarmChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wAlarms_SetNotifier(Quiet);
        UseSampleHandshakeSettings();
        s.c.Connect();
        wNetworkLayer_Registered(&s.network);
        network = wNetworkLayer_CreateNetwork(&s.network, "abc", 3, 0xFFFF, kNetworkUUID);
        ASSERT_NE(nullptr, network);
        s.Pass();
        // The order matters: the network must have its number before the service opens a channel
        // on it. The 12 in this payload is the number that later packets carry in place of 0xFFFF.
        s.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 12}, 0, "abc", 0xFFFF));
        s.Pass();
        s.Pass();
        s.Sent();
        ASSERT_EQ(0, wAlarms_InitializeOn(&service, "alarms", kController, "Hus", "Pannrum", network, nullptr));
        // Set after the ASSERT on initialisation, which returns on failure, so TearDown disposes
        // the service just when it was really started.
        started = true;
        ASSERT_NE(nullptr, service.m_Channel);
        s.Pass();
        s.Sent();
        // This answers the channel's own registration. Without it the channel would not reach the
        // Registered state asserted below, and the requests of the tests would have nowhere to go.
        s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, wAlarms_Channel));
        s.Pass();
        ASSERT_EQ(wNetworkChannel_State_Registered, service.m_Channel->m_State);
        s.Sent();
        AddAlarms(&service);
    }
    // The service does not own these alarms, so the test must free them. Their pointers are copied
    // out while the service's list can still be read, then the service is disposed, and the alarms
    // after it. If SetUp stopped early, the zeroed service simply gives an empty list.
    void TearDown() override {
        std::vector<wAlarm*> own;
        LinkedList_Foreach(&service.m_Alarms, n) own.push_back(static_cast<wAlarm*>(n->item));
        if (started) wAlarms_Dispose(&service);
        for (wAlarm* a : own) wAlarm_Dispose(a);
        wAlarms_SetNotifier(nullptr);
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    // The payloads of the responses to one request (empty acknowledgements left out).
    std::vector<std::string> Ask(const std::string& method, const std::string& body, uint8_t kind = 2) {
        Packet p = ServerPacket(5, method, Bytes(body.begin(), body.end()), kind, "abc", 12, wAlarms_Channel);
        // A fresh id per request, 101 for the first one, ties answers to their question. An answer
        // to an earlier request or a packet from the handshake has another id and is not counted.
        p.id = ++id;
        p.src = 30;
        s.Inject(p);
        // Runs the stack until the injected packet has been taken in. The limit of 100 passes
        // turns a stack that stops reading into a failed expectation instead of a hanging test.
        for (int i = 0; i < 100 && !s.c.pair.a.inbound.empty(); ++i) s.Pass();
        std::vector<std::string> answers;
        for (const Packet& q : s.Sent())
            if (q.kind == 3 && q.id == id && !q.payload.empty()) answers.emplace_back(q.payload.begin(), q.payload.end());
        return answers;
    }
    // For requests that must give exactly one answer. EXPECT is used because ASSERT cannot return
    // from a function with a result; with no answer it yields an empty text, so the caller's
    // comparison fails too and nothing is read out of range.
    std::string One(const std::string& method, const std::string& body) {
        const auto a = Ask(method, body);
        EXPECT_EQ(1u, a.size()) << method << " " << body;
        return a.empty() ? "" : a[0];
    }
    // The channel requires a version in the body. A test passes 2 to get a request that is well
    // formed but refused.
    static std::string Req(const char* id, int version = 1) {
        return "{\"version\":" + std::to_string(version) + ",\"uuid\":\"" + id + "\"}";
    }
    wAlarm* Alarm() { return wAlarms_GetAlarm(&service, kAlarm); }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdoutShowOnFailure out;
    Stack s;
    // Borrowed from the relay layer that created it; the fixture does not free it.
    wNetworkSubLayer* network = nullptr;
    wAlarms service{};
    bool started = false;
    uint16_t id = 100;
};

// The exact text sent on the wire, with the slash in the path escaped as \/ and the quotes in the
// title as \". The comparison is by text, so key order counts as well.
const std::string kPumpObject =
    R"({"uuid":"5a1e0000-1111-4222-8333-444455556666","path":"Prog\/Pump","title":"Pump \"P1\"","description":"",)"
    R"("active":true,"state":true,"signed":false,"blocked":false})";
const std::string kFanObject =
    R"({"uuid":"5a1e0000-1111-4222-8333-444455557777","path":"","title":"Fan","description":"",)"
    R"("active":false,"state":false,"signed":false,"blocked":false})";

TEST_F(AlarmChannel, DiscoverAndListWithFilters) {
    EXPECT_EQ(std::string("{\"success\":0,\"uuid\":\"") + kController + "\",\"area\":\"Hus\",\"name\":\"Pannrum\"}",
              One("Discover", ""));
    const std::string head = R"({"success":0,"area":"Hus","name":"Pannrum","list":[)";
    struct Case {
        const char* body;
        std::string list;
    } cases[] = {
        {"", kPumpObject + "," + kFanObject},
        {"not json", kPumpObject + "," + kFanObject},
        {R"({"active": true})", kPumpObject},
        {R"({"active": false, "blocked": false})", kFanObject},
        {R"({"signed": true})", ""},
    };
    // An empty body and one that is not JSON both mean no filter. Filters given together must all
    // match: the fan is neither active nor blocked and passes the fourth case, while no alarm is
    // signed, so the last list is empty but the answer still succeeds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(head + c.list + "]}", One("GetList", c.body));
    }
    // Printed for the body that asks for active alone: a filter left out of the request reads as
    // -1, which keeps it apart from an asked-for false, 0.
    EXPECT_NE(std::string::npos, out.Text().find("active: 1, state: -1, signed: -1, blocked: -1\r\n"));
}

// Results seen here: 0 when the operation was carried out, 1 when the alarm was already signed, 2
// when there is no active alarm to sign. The steps build on each other, so the order must be kept;
// Unsign, for instance, brings the alarm back to unsigned before it is blocked.
TEST_F(AlarmChannel, SignAndBlockAnswerTheOperationsResult) {
    EXPECT_EQ(R"({"success":0})", One("GetAlarm", Req(kAlarm)));
    EXPECT_EQ(R"({"success":2})", One("Sign", Req(kIdle)));  // not active
    EXPECT_EQ(R"({"success":0})", One("Sign", Req(kAlarm)));
    EXPECT_EQ(1, Alarm()->m_Signed);
    EXPECT_EQ(R"({"success":1})", One("Sign", Req(kAlarm)));
    EXPECT_EQ(R"({"success":0})", One("Unsign", Req(kAlarm)));
    EXPECT_EQ(R"({"success":0})", One("Block", Req(kAlarm)));
    EXPECT_EQ(1, Alarm()->m_Blocked);
    EXPECT_EQ(R"({"success":0})", One("Unblock", Req(kAlarm)));
    EXPECT_EQ(0, Alarm()->m_Blocked);
}

TEST_F(AlarmChannel, OneWaySignIsCarriedOutWithoutAnswer) {
    // Kind 1 asks for no answer. An empty result would also be seen if the request were dropped,
    // so the flag checked next is what proves it was carried out.
    EXPECT_TRUE(Ask("Sign", Req(kAlarm), 1).empty());
    EXPECT_EQ(1, Alarm()->m_Signed);
}

TEST_F(AlarmChannel, BadRequestsChangeNothingAndGetNoAnswer) {
    struct Case {
        const char* method;
        std::string body;
        const char* printed;
    } cases[] = {
        {"Sign", Req(kAlarm, 2), "Unknown request version: 2\r\n"},
        {"Sign", R"({"uuid":"5a1e0000-1111-4222-8333-444455556666"})", "Version node not found!\r\n"},
        {"Block", R"({"version":1})", "to-node not found!\r\n"},
        {"Block", Req("5a1e0000-1111-4222-8333-44445555ffff"), nullptr},
        {"Block", "not json", nullptr},
        {"Delete", Req(kAlarm), nullptr},
    };
    // Ask leaves out empty payloads, so a bare acknowledgement is still allowed here. A case with
    // a null text does not check what is printed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        // The search starts at the output's length before the request, so a message printed for an
        // earlier case cannot satisfy this one.
        const size_t mark = out.Text().size();
        EXPECT_TRUE(Ask(c.method, c.body).empty());
        if (c.printed) {
            EXPECT_NE(std::string::npos, out.Text().find(c.printed, mark));
        }
    }
    // Checked once after all cases: both flags start at 0 and no case resets them, so a change
    // made by any request would normally still show.
    EXPECT_EQ(0, Alarm()->m_Signed);
    EXPECT_EQ(0, Alarm()->m_Blocked);
}

TEST_F(AlarmChannel, NotificationSettingsAnswerTheirFixedTexts) {
    EXPECT_EQ(
        R"({"success": 0,"path": "","data":[{"uuid": "2f817247-195c-6be9-bfcf-264f497c8bc9","types":[{"name": "SMS", "priority": 0},{"name": "App", "priority": 2}]}]})",
        One("GetNotifications", "{}"));
    // The fixed text is sent for an empty object, but an empty body gets no answer at all.
    EXPECT_TRUE(Ask("GetNotifications", "").empty());
    const size_t mark = out.Text().size();
    // The second entry has no types. It is passed over without its OK line, while the first is
    // still handled and the request as a whole is answered once, with 1.
    EXPECT_EQ(R"({"success":1})", One("SetNotifications", R"({"version":1,"data":[{"uuid":"u-1","types":[]},{"uuid":"u-2"}]})"));
    const std::string printed = out.Text().substr(mark);
    EXPECT_NE(std::string::npos, printed.find("u-1 OK\r\n"));
    EXPECT_EQ(std::string::npos, printed.find("u-2 OK"));
}

// ---- the central-server session ----

class AlarmSession : public ::testing::Test {
protected:
    // The counterpart of the channel fixture: no network is given, and the service is started on a
    // device session instead. Requests enter through the node as received messages, and answers
    // are taken from what the node has queued to send.
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wAlarms_SetNotifier(Quiet);
        rozo = node.Device(UUIDValue(kController));
        ASSERT_NE(nullptr, rozo);
        ASSERT_EQ(0, wAlarms_InitializeOn(&service, "alarms", kController, "Hus", "Pannrum", nullptr, rozo));
        started = true;
        // The alarms are added before the queue is drained, so whatever starting the service and
        // raising the pump alarm made it send is not mistaken for an answer to the first request.
        AddAlarms(&service);
        (void)node.Drain(clock.Monotonic());
    }
    void TearDown() override {
        // Same order as in the channel fixture: copy the pointers, dispose the service, then free
        // the alarms.
        std::vector<wAlarm*> own;
        LinkedList_Foreach(&service.m_Alarms, n) own.push_back(static_cast<wAlarm*>(n->item));
        if (started) wAlarms_Dispose(&service);
        for (wAlarm* a : own) wAlarm_Dispose(a);
        wAlarms_SetNotifier(nullptr);
        StateMachineWorker_Dispose();
    }
    // A type-8 request on the service's session; the answer's "code" and "data" (null when
    // nothing was answered, code INT32_MIN).
    std::pair<int, json_t*> Request(const char* method, const std::string& body, const char* signer = nullptr,
                                    const char* from = kClient) {
        Incoming in(8, method);
        ComValue sid;
        ComValue_Clear(&sid);
        (void)ComValue_SetString(&sid, "Alarms", 0);
        ComValue inst;
        ComValue_SetUInt8(&inst, 0);
        in.From(UUIDValue(from)).To(UUIDValue(kController)).Session(sid, inst).Json(body);
        // A signed message has the flag in its header and the signer's prefix in front of the
        // JSON. The signer is given separately from the sender, so a test can make the two
        // disagree.
        if (signer) {
            in.header.isSigned = 1;
            Bytes b = FakeVerifier::Prefix(UUIDValue(signer));
            b.insert(b.end(), in.body.begin(), in.body.end());
            in.body = b;
        }
        (void)node.Receive(in.header, in.body, clock.Monotonic());
        // INT32_MIN marks no answer, which keeps silence apart from code 0, success.
        std::pair<int, json_t*> r{INT32_MIN, nullptr};
        for (const Sent& s : node.Drain(clock.Monotonic())) {
            if (s.header.type == 1 || s.header.type == 5) continue;  // keep-alives, "Update"s
            json_error_t e;
            // The end-of-input check is off, so bytes following the JSON value in the body do not
            // make the parse fail.
            json_t* answer = json_loads(BodyText(s.body).c_str(), JSON_DISABLE_EOF_CHECK, &e);
            EXPECT_NE(nullptr, answer) << e.text;
            if (!answer) continue;
            r.first = static_cast<int>(json_integer_value(json_object_get(answer, "code")));
            // json_object_get lends its reference. Taking one of our own lets the data outlive the
            // answer released below.
            json_t* data = json_object_get(answer, "data");
            r.second = data ? json_incref(data) : nullptr;
            json_decref(answer);
        }
        // The fixture owns the reference from here on, so callers must not release it and may use
        // it until the test ends. A null may be stored, as json_decref ignores it.
        holder.push_back(r.second);
        return r;
    }
    // Compact output with sorted keys makes the comparison independent of the order in which the
    // service wrote its members. The text from json_dumps is allocated and must be freed here.
    static std::string Dump(json_t* v) {
        if (!v) return "null";
        char* t = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    wAlarm* Alarm() { return wAlarms_GetAlarm(&service, kAlarm); }
    // Unlike the channel's requests, the session's carry no version.
    static std::string Req() { return std::string("{\"uuid\":\"") + kAlarm + "\"}"; }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdoutShowOnFailure out;
    // Members are built before SetUp runs, so the rights are in place when the service starts.
    // kClient has an entry of its own that includes W; kOther has none.
    ScopedConfig config{
        "{\"rights\":\"c11e0000-0000-4000-8000-0000000000c1#LRWCD;00000000-0000-0000-0000-000000000000#LR---;\"}"};
    // Its prove flag decides whether signatures hold; the last test turns it off.
    FakeVerifier verifier;
    Node node;
    wComDevice* rozo = nullptr;
    wAlarms service{};
    bool started = false;
    struct Holder {
        std::vector<json_t*> v;
        void push_back(json_t* j) { v.push_back(j); }
        ~Holder() {
            for (json_t* j : v) json_decref(j);
        }
    } holder;
};

TEST_F(AlarmSession, DiscoverListAndReadAnswerJSONWithTheTextsAsTheyRead) {
    auto [code, data] = Request("Discover", "{}");
    EXPECT_EQ(0, code);
    EXPECT_EQ(std::string(R"({"area":"Hus","name":"Pannrum","uuid":")") + kController + "\"}", Dump(data));
    // The filter is the number 1 here, where the channel test uses true; both select the pump. The
    // slash in the path is plain because the answer was parsed and written again by jansson.
    std::tie(code, data) = Request("GetList", R"({"active":1})");
    EXPECT_EQ(0, code);
    EXPECT_EQ(R"({"area":"Hus","list":[{"active":true,"blocked":false,"description":"","path":"Prog/Pump",)"
              R"("signed":false,"state":true,"title":"Pump \"P1\"","uuid":"5a1e0000-1111-4222-8333-444455556666"}],)"
              R"("name":"Pannrum"})",
              Dump(data));
    // The filter names what it leaves out, which shows that the fan was examined and not missing.
    EXPECT_NE(std::string::npos, out.Text().find("Alarm \"Fan\" is ignored\r\n"));
    std::tie(code, data) = Request("GetAlarm", Req());
    EXPECT_EQ(0, code);
    EXPECT_EQ("Pump \"P1\"", std::string(json_string_value(json_object_get(data, "title"))));
    // Unknown alarms and methods: nothing is answered.
    EXPECT_EQ(INT32_MIN, Request("GetAlarm", R"({"uuid":"5a1e0000-1111-4222-8333-44445555ffff"})").first);
    EXPECT_EQ(INT32_MIN, Request("Delete", Req()).first);
}

TEST_F(AlarmSession, BlockByAGrantedSignerAnswersTheResultWithVersion) {
    auto [code, data] = Request("Block", Req(), kClient);
    EXPECT_EQ(0, code);
    EXPECT_EQ(R"({"version":1})", Dump(data));
    EXPECT_EQ(1, Alarm()->m_Blocked);
    // Blocking again changes nothing and answers 1, yet the data is the same version object as on
    // success; the result is found in the code.
    std::tie(code, data) = Request("Block", Req(), kClient);
    EXPECT_EQ(1, code);
    EXPECT_EQ(R"({"version":1})", Dump(data));
    EXPECT_EQ(0, Request("Unblock", Req(), kClient).first);
    // Blocking cleared the condition: nothing is active to sign.
    EXPECT_EQ(2, Request("Sign", Req(), kClient).first);
    {
        CaptureStdout quiet;
        // Raises the condition again after the unblock, so the same signed request that just gave
        // 2 now gives 0.
        ASSERT_EQ(0, wAlarm_SetState(Alarm(), 1));
    }
    EXPECT_EQ(0, Request("Sign", Req(), kClient).first);
    EXPECT_EQ(1, Alarm()->m_Signed);
}

TEST_F(AlarmSession, ChangesNeedAVerifiedSignerWithTheWriteRight) {
    struct Case {
        const char* method;
        const char* signer;
        const char* from;
    } cases[] = {
        {"Sign", nullptr, kClient},   // not signed
        {"Block", kOther, kOther},    // signed, but only list and read granted
        {"Block", kClient, kOther},   // signed by someone else than the sender
    };
    // The rights must belong to a signer who is also the sender. In the last case kClient has the
    // write right but the message comes from kOther, so it is refused like the rest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(wAlarms_Refused, Request(c.method, Req(), c.signer, c.from).first);
    }
    // The same signer and sender succeed in the test above, so the refusal here comes from the
    // failed proof alone.
    verifier.prove = false;
    EXPECT_EQ(wAlarms_Refused, Request("Sign", Req(), kClient).first);  // the signature does not hold
    EXPECT_EQ(0, Alarm()->m_Signed);
    EXPECT_EQ(0, Alarm()->m_Blocked);
}

}  // namespace
