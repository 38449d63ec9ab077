// The virtual model's remote requests, called as the session calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devices/virtual/VirtualModelTestUtil.h"

namespace {
using namespace vz::test;

class Requests : public VirtualModelTest {};

// A device model whose handlers answer what the test sets and record what they were given.
struct FakeOwner {
    // 0 is success; another value makes FakeCreate stop before it makes a device.
    int createResult = 0;
    bool createDevice = true;
    json_t* getAnswer = nullptr;  // handed out as a new reference
    int setResult = 0;
    int destroyResult = 0;
    std::vector<std::string> calls;
};

// Records the call before deciding, so a creation told to fail still shows up in calls. The device
// gets the fixed id kDevB, which lets the test spell out the whole answer.
int FakeCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice** out) {
    auto* fake = static_cast<FakeOwner*>(owner);
    fake->calls.push_back("create " + std::string(model->model.text) + " " + Compact(data));
    if (fake->createResult != 0 || !fake->createDevice) return fake->createResult;
    json_t* record = json_pack("{s:s, s:s, s:s, s:s}", "id", kDevB, "type", "device", "model", "FAKE", "name",
                               JSON_getString(data, "name", "?", nullptr));
    // On 0 the manager keeps the record as the device's own; otherwise it still belongs to the
    // caller and is freed here.
    if (VirtualManager_CreateDevice(g_VirtualManager, record, out) != 0) jansson_free(record);
    return 0;
}
json_t* FakeGet(void* owner, const char* id) {
    auto* fake = static_cast<FakeOwner*>(owner);
    fake->calls.push_back(std::string("get ") + id);
    // The caller gets a reference of its own to release while the fake keeps the one it had, so
    // the same answer can be given again. A null answer is passed on and counts as a failed get.
    if (fake->getAnswer) json_incref(fake->getAnswer);
    return fake->getAnswer;
}
int FakeSet(void* owner, const char* id, json_t* data) {
    auto* fake = static_cast<FakeOwner*>(owner);
    fake->calls.push_back(std::string("set ") + id + " " + Compact(data));
    return fake->setResult;
}
int FakeDestroy(void* owner, const char* id) {
    auto* fake = static_cast<FakeOwner*>(owner);
    fake->calls.push_back(std::string("destroy ") + id);
    return fake->destroyResult;
}

TEST_F(Requests, ListShowsEveryDevice) {
    VirtualDevice* a = Device(kDevA, "Kitchen");
    Point(a, "Out", 1, 9, "BOOL(True)");
    Device(kDevB, "Hall");
    std::string data;
    std::string printed;
    EXPECT_EQ(0, Request("list", "{}", &data, &printed));
    // The pieces with the x delimiter hold BOOL(True) followed by a quote; in a plain raw string
    // that bracket and quote would end the literal.
    EXPECT_EQ(std::string(R"([{"id":")") + kDevA +
                  R"(","type":"device","model":"TEST","name":"Kitchen","points":[{"name":"Out","direction":1,)"
                  R"x("type":9,"value":"BOOL(True)","connections":[]}]},{"id":")x" +
                  kDevB + R"(","type":"device","model":"TEST","name":"Hall","points":[]}])",
              data);
    EXPECT_NE(std::string::npos, printed.find("VirtualManager_JSON_Received: list > devices = 2\r\n"));
}

TEST_F(Requests, ConnectRefusalsAnswerNothing) {
    VirtualDevice* a = Device(kDevA);
    Point(a, "Out", 1, 9);
    const std::string b = kDevB;
    const std::string srcA = std::string(kDevA);
    // One fault per row: a missing end, which is dropped without a word, an id that does not
    // parse, a source device that does not exist, and a source without a point name. The last two
    // rows differ in the dot: the first of them has none, the second has a dot with nothing behind
    // it.
    const struct {
        std::string body;
        const char* printed;  // null: nothing printed
    } cases[] = {
        {R"({"src": ")" + srcA + R"(.Out"})", nullptr},
        {R"({"dst": ")" + b + R"(.In"})", nullptr},
        {R"({"src": "garbage.Out", "dst": ")" + b + R"(.In"})",
         "VirtualManager_JSON_Received: connect > uuid_tryParse failed"},
        {R"({"src": ")" + srcA + R"(.Out", "dst": "garbage"})",
         "VirtualManager_JSON_Received: connect > uuid_tryParse failed"},
        {R"({"src": ")" + b + R"(.Out", "dst": ")" + b + R"(.In"})",
         "VirtualManager_JSON_Received: connect > srcDevice not found"},
        {R"({"src": ")" + srcA + R"(", "dst": ")" + b + R"(.In"})",
         "Name not found in destination: \"aaaaaaaa-0000-4000-8000-000000000001\""},
        {R"({"src": ")" + srcA + R"(.", "dst": ")" + b + R"(.In"})",
         "Name to short in destination: \"aaaaaaaa-0000-4000-8000-000000000001.\""},
    };
    // Both methods go through the same checks, and their messages say connect even for a
    // disconnect, so one table serves both.
    for (const char* method : {"connect", "disconnect"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.body);
            std::string data;
            std::string printed;
            EXPECT_EQ(0, Request(method, c.body, &data, &printed));
            // These refusals answer code 0 without data, while a connect that is carried out
            // answers {}; the reason shows up in the log alone.
            EXPECT_EQ("none", data);
            if (c.printed) {
                EXPECT_NE(std::string::npos, printed.find("connect > src = ")) << printed;
                EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
            } else {
                EXPECT_EQ("", printed);
            }
        }
    }
    // A dirty device is written at a later pass; a refused request must not cause that.
    EXPECT_EQ(0, a->dirty);
}

TEST_F(Requests, ConnectIsStoredAndSurvivesARestart) {
    VirtualDevice* a = Device(kDevA);
    Point(a, "Out", 1, 9);
    // kDevB is never created in this test: a wire is accepted on its address alone, so the target
    // may appear later.
    const std::string body = std::string(R"({"src": ")") + kDevA + R"(.Out", "dst": ")" + kDevB + R"(.In"})";
    std::string data;
    std::string printed;
    EXPECT_EQ(0, Request("connect", body, &data, &printed));
    EXPECT_EQ("{}", data);
    EXPECT_NE(std::string::npos, printed.find("VirtualManager_JSON_Received: connect > result = 0\r\n"));
    EXPECT_EQ(1, Request("connect", body, &data));  // already there
    // Runs a pass of the manager, which writes the changed device to its file; the checks below
    // read that file.
    WorkAt(200000);

    json_t* stored = json_load_file((std::string("virtual/") + kDevA + ".json").c_str(), 0, nullptr);
    // A stored wire is the point name, a > and the target address.
    EXPECT_EQ(std::string(R"(["Out>)") + kDevB + R"(.In"])", Compact(json_object_get(stored, "connections")));
    jansson_free(stored);

    // A restart of the model: the wire comes back with the point.
    {
        CaptureStdout quiet;
        // The old device goes with the manager, so a must not be used until it is assigned again
        // below.
        VirtualManager_DisposeGlobal();
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    }
    a = Device(kDevA);
    VirtualPoint* out = Point(a, "Out", 1, 9);
    EXPECT_EQ(1, VirtualPoint_IsConnected(out, (std::string(kDevB) + ".In").c_str()));

    EXPECT_EQ(0, Request("disconnect", body, &data));
    EXPECT_EQ("{}", data);
    EXPECT_EQ(1, Request("disconnect", body, &data));
    // connected drops to 0 with the last wire; the second disconnect found none left and answered
    // 1.
    EXPECT_EQ(0, out->connected);
}

TEST_F(Requests, TheSeventeenthConnectionIsRefused) {
    VirtualDevice* a = Device(kDevA);
    Point(a, "Out", 1, 9);
    // A point holds 16 wires: i from 0 to 15 gets 0, and i = 16 gets -1. The data is {} either
    // way, so the code is what tells them apart.
    for (int i = 0; i < 17; ++i) {
        const std::string body = std::string(R"({"src": ")") + kDevA + R"(.Out", "dst": ")" + kDevB + ".In" +
                                 std::to_string(i) + R"("})";
        std::string data;
        EXPECT_EQ(i < 16 ? 0 : -1, Request("connect", body, &data)) << i;
        EXPECT_EQ("{}", data);
    }
    // An unknown point of a known device.
    std::string data;
    EXPECT_EQ(-1, Request("connect", std::string(R"({"src": ")") + kDevA + R"(.Nope", "dst": ")" + kDevB + R"(.In"})",
                          &data));
}

TEST_F(Requests, ModelRequestCodes) {
    FakeOwner fake;
    fake.getAnswer = Parse(R"({"answer": 42})");
    VirtualModel* full = VirtualManager_AddModel(&fake, "device", "FAKE", "Fake device");
    ASSERT_NE(nullptr, full);
    // AddModel leaves the handlers to be filled in on the model it returns. EMPTY keeps none,
    // which is what leads to -3.
    full->create = FakeCreate;
    full->get = FakeGet;
    full->set = FakeSet;
    full->destroy = FakeDestroy;
    ASSERT_NE(nullptr, VirtualManager_AddModel(&fake, "process", "EMPTY", "No handlers"));
    EXPECT_EQ(full, VirtualManager_GetModel("device", "FAKE"));
    EXPECT_EQ(nullptr, VirtualManager_GetModel("process", "FAKE"));

    // A request without a type is looked up as device, so FAKE needs just its model name while
    // EMPTY must name process. The codes: -1 no model named, -2 unknown model, -3 no handler, -4
    // create data that is no object or, for the others, a missing id, -5 set without data. An
    // unknown method is no error and gives 0 and no data.
    const struct {
        const char* method;
        const char* body;
        int code;
        const char* data;
        const char* printed;  // null: not checked
    } cases[] = {
        {"create", R"({"data": {}})", -1, "none", nullptr},
        {"create", R"({"model": "OTHER", "data": {}})", -2, "none", nullptr},
        {"create", R"({"type": "process", "model": "EMPTY", "data": {}})", -3, "none",
         "Virtual process/EMPTY create function not implemented!"},
        {"create", R"({"model": "FAKE", "data": []})", -4, "none", nullptr},
        {"create", R"({"model": "FAKE", "data": {"name": "Made"}})", 0,
         R"({"id":"bbbbbbbb-0000-4000-8000-000000000002","type":"device","model":"FAKE","name":"Made","points":[]})",
         nullptr},
        {"get", R"({"model": "FAKE"})", -4, "none", nullptr},
        {"get", R"({"type": "process", "model": "EMPTY", "id": "x"})", -3, "none",
         "Virtual process/EMPTY get function not implemented!"},
        {"get", R"({"model": "FAKE", "id": "x"})", 0, R"({"answer":42})", nullptr},
        {"set", R"({"model": "FAKE", "data": {}})", -4, "none", nullptr},
        {"set", R"({"model": "FAKE", "id": "x"})", -5, "none", nullptr},
        {"set", R"({"type": "process", "model": "EMPTY", "id": "x", "data": {}})", -3, "none",
         "Virtual process/EMPTY set function not implemented!"},
        {"set", R"({"model": "FAKE", "id": "x", "data": {"v": 1}})", 0, "{}", nullptr},
        {"delete", R"({"model": "FAKE"})", -4, "none", nullptr},
        {"delete", R"({"type": "process", "model": "EMPTY", "id": "x"})", -3, "none",
         "Virtual process/EMPTY destroy function not implemented!"},
        {"delete", R"({"model": "FAKE", "id": "x"})", 0, "{}", nullptr},
        {"unknown", R"({"model": "FAKE", "id": "x"})", 0, "none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        std::string data;
        std::string printed;
        EXPECT_EQ(c.code, Request(c.method, c.body, &data, &printed));
        EXPECT_EQ(c.data, data);
        if (c.printed) {
            EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        }
    }
    // Just the four complete requests reached a handler; the refused rows were stopped before it.
    // Create and set get the inner data object, not the whole body.
    EXPECT_EQ((std::vector<std::string>{R"(create FAKE {"name":"Made"})", "get x", R"(set x {"v":1})", "destroy x"}),
              fake.calls);

    // Failing handlers.
    fake.createResult = -7;
    // A handler's own result goes to the log, while the requester gets a fixed code: -5, or -6 for
    // set, whose -5 already means missing data. A positive 3 counts as failure just as -1 does.
    fake.setResult = 3;
    fake.destroyResult = -1;
    jansson_free(fake.getAnswer);
    // Cleared so that FakeGet answers null instead of a freed object.
    fake.getAnswer = nullptr;
    const struct {
        const char* method;
        const char* body;
        int code;
        const char* printed;
    } failing[] = {
        {"create", R"({"model": "FAKE", "data": {}})", -5, "VirtualManager_JSON_Received: create > model->create failed: -7"},
        {"get", R"({"model": "FAKE", "id": "x"})", -5, "VirtualManager_JSON_Received: model->get failed!"},
        {"set", R"({"model": "FAKE", "id": "x", "data": {}})", -6, "VirtualManager_JSON_Received: model->set failed: 3"},
        {"delete", R"({"model": "FAKE", "id": "x"})", -5,
         "VirtualManager_JSON_Received: model->destroy failed: -1"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.method);
        std::string data;
        std::string printed;
        EXPECT_EQ(c.code, Request(c.method, c.body, &data, &printed));
        EXPECT_EQ("none", data);
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    }

    // A create handler that gives no device answers {}.
    fake.createResult = 0;
    fake.createDevice = false;
    std::string data;
    EXPECT_EQ(0, Request("create", R"({"model": "FAKE", "data": {}})", &data));
    EXPECT_EQ("{}", data);

    // fake lives on this test's stack, so its handlers must be out of reach before the test ends.
    VirtualManager_RemoveModel(full);
    EXPECT_EQ(nullptr, VirtualManager_GetModel("device", "FAKE"));
}

TEST_F(Requests, AMethodThatIsNoTextIsIgnored) {
    Device(kDevA);
    // Calls the manager directly, since Request takes the method as text. A method held as a
    // number is passed over: code 0, nothing printed, and data still the null it started with.
    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetUInt8(&message.method, 1);
    json_t* body = Parse("{}");
    json_t* data = nullptr;
    CaptureStdout out;
    EXPECT_EQ(0, VirtualManager_JSON_Received(g_VirtualManager, &message, body, &data));
    EXPECT_EQ("", out.Stop());
    EXPECT_EQ(nullptr, data);
    jansson_free(body);
}

}  // namespace
