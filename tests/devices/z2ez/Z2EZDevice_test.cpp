// The point device as the network meets it: its binary and JSON requests on the service session,
// who may ask what, the device broadcast and high-speed mode.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/MD5.h"
#include "devices/dovivo/DovivoVE.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/fishClient.h"
#include "tests/devices/z2ez/Z2EZTestUtil.h"

namespace {
using namespace vz::test;

// The default sender of Send and Ask. The write test's rights do not list it, so there it stands
// for a user without W, while kAdmin has an entry of its own.
constexpr char kClient[] = "c11e0000-0000-4000-8000-0000000000c1";
constexpr char kAdmin[] = "ad000000-0000-4000-8000-0000000000ad";

// JSON written with single quotes, which become double ones.
std::string Q(std::string s) {
    // Every single quote is replaced, so text passed through here cannot contain an apostrophe of
    // its own.
    std::replace(s.begin(), s.end(), '\'', '"');
    return s;
}
std::string U(const char* id) { return std::string("UUID(") + id + ")"; }

// A request body: u8 version 1, then the fields in order.
struct Body {
    Buffer b{};
    // Nothing is written here, not even the version: the caller's first U8(1) is the version byte.
    // The check is an EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    Body() { EXPECT_EQ(0, Buffer_Allocate(&b, 64, 1)); }
    ~Body() { Buffer_Free(&b); }
    // The destructor frees the buffer, so a copy would free the same memory twice.
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    // The adders return the body so that calls can be chained. The order of the calls is the order
    // of the bytes: U8(1).V(id).U8(0) gives version, ID and mode.
    Body& U8(uint8_t v) {
        EXPECT_EQ(0, Buffer_AddUInt8(&b, v));
        return *this;
    }
    Body& U64(uint64_t v) {
        EXPECT_EQ(0, Buffer_AddUInt64(&b, v));
        return *this;
    }
    Body& V(const ComValue& v) {
        EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
        return *this;
    }
    // Copies only the bytes written so far, so the result can outlive the Body.
    Bytes Get() const { return Bytes(b.m_Buffer, b.m_Buffer + b.m_DataSize); }
};

// An answer's body as a reader.
struct Answer {
    Buffer b{};
    explicit Answer(const Bytes& bytes) {
        // One byte more than the answer needs, so that an empty answer still asks for a buffer of
        // non-zero size. The copy below is skipped for it, since an empty vector may have no data
        // pointer.
        EXPECT_EQ(0, Buffer_Allocate(&b, static_cast<uint32_t>(bytes.size()) + 1, 1));
        if (!bytes.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&b, bytes.data(), static_cast<uint32_t>(bytes.size())));
        }
    }
    ~Answer() { Buffer_Free(&b); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // Takes the version and the signed status off the front, leaving the reader at the method's
    // own fields. Call it once and before any other read. The status starts at 99, a value no test
    // expects, so a failed read cannot pass for success.
    int Status() {
        uint8_t v = 0;
        int8_t s = 99;
        EXPECT_EQ(0, Buffer_ReadUInt8(&b, &v));
        EXPECT_EQ(1, v);
        EXPECT_EQ(0, Buffer_ReadInt8(&b, &s));
        return s;
    }
};

class Z2EZDeviceTest : public Z2EZTest {
  protected:
    void SetUp() override { StartDevice(true); }

    // A request of `type` on the service session from `from`, signed by it when asked; what went
    // out in answer (keep-alives left out).
    std::vector<Sent> Send(uint32_t type, const char* method, const Bytes& body, bool json = false, bool sign = false,
                           const char* from = kClient, std::string* printed = nullptr) {
        // The request is received and the answers are drained at the same clock time, without a
        // WorkOnce between them. A test that needs the device's own periodic work must call
        // WorkOnce itself.
        Incoming in(type, method);
        ComValue sid;
        ComValue_Clear(&sid);
        (void)ComValue_SetString(&sid, "Z2EZ", 0);
        ComValue inst;
        ComValue_SetUInt8(&inst, 1);
        in.From(UUIDValue(from)).To(controller_).Session(sid, inst);
        in.body = body;
        if (json) in.header.contentType = ComMessage_ContentType_JSON;
        if (sign) {
            in.header.isSigned = 1;
            // The verifier's prefix for this sender goes in front of a body that is already in
            // place, so the method's own bytes follow it unchanged. The sender named in the prefix
            // and the one in the header are the same.
            const Bytes prefix = FakeVerifier::Prefix(UUIDValue(from));
            in.body.insert(in.body.begin(), prefix.begin(), prefix.end());
        }
        CaptureStdout capture;
        (void)node_.Receive(in.header, in.body, clock_.Monotonic());
        std::vector<Sent> out = node_.Drain(clock_.Monotonic());
        // Only answers (type 9) are kept. A request that makes the device send just messages of
        // other types therefore looks unanswered to the tests.
        out.erase(std::remove_if(out.begin(), out.end(), [](const Sent& s) { return s.header.type != 9; }), out.end());
        if (printed) *printed = capture.Stop();
        return out;
    }
    std::vector<Sent> Binary(const char* method, const Bytes& body, std::string* printed = nullptr) {
        return Send(8, method, body, false, false, kClient, printed);
    }
    // A JSON request: the answer's {"code", "data"} (null without an answer).
    json_t* Ask(const char* method, const std::string& json, bool sign = false, const char* from = kClient) {
        Bytes body(json.begin(), json.end());
        // The JSON text is sent with a terminating zero. An answer may end with one too, which is
        // taken off below before the text is parsed.
        body.push_back(0);
        const std::vector<Sent> out = Send(8, method, body, true, sign, from);
        // No answer gives null, which the tests use to tell silence from a refusal with a code.
        // Otherwise the caller owns the returned object and must release it with json_decref.
        if (out.empty()) return nullptr;
        EXPECT_EQ(1u, out.size());
        std::string text(out[0].body.begin(), out[0].body.end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return Json(text.c_str());
    }
    // 999 stands for "no answer", so silence cannot be mistaken for code 0. The object stays the
    // caller's.
    static int Code(json_t* a) { return a ? static_cast<int>(json_integer_value(json_object_get(a, "code"))) : 999; }
    // Gives "none" when there is no data, as distinct from "{}" for empty data. The tests compare
    // this text whole, so they also fix the order of the fields in an answer. json_dumps hands
    // over allocated memory, which is freed here.
    static std::string Data(json_t* a) {
        json_t* d = a ? json_object_get(a, "data") : nullptr;
        if (!d) return "none";
        char* t = json_dumps(d, JSON_COMPACT);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    // What the device sends by itself in one pass at the clock's time (keep-alives left out).
    std::vector<Sent> WorkOnce() {
        // The device's pass comes before the node's work and the drain, so that what the pass
        // queues is in the list returned by this same call. The clock is not moved: tests advance
        // it first.
        Pass();
        node_.Work(clock_.Monotonic());
        std::vector<Sent> out = node_.Drain(clock_.Monotonic());
        out.erase(std::remove_if(out.begin(), out.end(), [](const Sent& s) { return s.header.type == 1; }), out.end());
        return out;
    }

    FakeVerifier verifier_;
};

// The text is read only when the value is a string, since the value is a union; any other type
// gives an empty name.
std::string Method(const Sent& s) {
    return s.header.method.type == ComValue_Type_STRING ? s.header.method.value.text : "";
}

// Three outcomes are kept apart: a point of scope 5 is answered with 0, an existing point of scope
// 3 with -1, and an ID nobody registered gets no answer at all, only a printed line.
TEST_F(Z2EZDeviceTest, SearchAnswersForVisiblePointsOnly) {
    ASSERT_NE(nullptr, Make(kPointA, 0, ComValue_Type_UI8, 5));
    ASSERT_NE(nullptr, Make(kPointB, 0, ComValue_Type_UI8, 3));
    const struct {
        const char* id;
        int answers;
        int status;
    } cases[] = {{kPointA, 1, 0}, {kPointB, 1, -1}, {kPointC, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Body body;
        body.U8(1).V(UUIDValue(c.id));
        std::string printed;
        const auto out = Binary("Search", body.Get(), &printed);
        ASSERT_EQ(static_cast<size_t>(c.answers), out.size());
        if (c.answers) {
            Answer a(out[0].body);
            EXPECT_EQ(c.status, a.Status());
            EXPECT_TRUE(SameValue(UUIDValue(kClient), out[0].header.destination));
        } else {
            EXPECT_NE(std::string::npos, printed.find("Not found!")) << printed;
        }
    }
}

// The steps build on one another: the first accepted request binds kPointB to the input, and the
// refusal of kPointC with -2 as well as the later refresh depend on that binding. Moving a step
// changes what the following ones should see.
TEST_F(Z2EZDeviceTest, EventsRequestsSetAnInputPointAndCollisionsAreRefused) {
    Z2EZ* in = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5);
    ASSERT_NE(nullptr, in);
    Z2EZ* hidden = Make(kPointC, Z2EZ_Direction_Input, ComValue_Type_I32, 3);
    ASSERT_NE(nullptr, hidden);
    // Fields go in the order target point, source point, bits, mode, value. In the calls below,
    // bit 2 is what makes the target take the value; with 32 the value is still in the body but is
    // not applied.
    auto events = [&](const char* target, const char* source, uint8_t bits, uint8_t mode, const char* value,
                      uint32_t type = 8) {
        Body body;
        body.U8(1).V(UUIDValue(target)).V(UUIDValue(source)).U8(bits).U8(mode).V(Val(value));
        return Send(type, "Events", body.Get());
    };
    // Not a request: ignored.
    EXPECT_TRUE(events(kPointA, kPointB, 2, 0, "I32(9)", 5).empty());
    EXPECT_STREQ("I32(0)", ComValue_ToString(&in->m_Value));

    auto out = events(kPointA, kPointB, 2, 0, "I32(9)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0, Answer(out[0].body).Status());
    EXPECT_STREQ("I32(9)", ComValue_ToString(&in->m_Value));
    // The source is now bound in mode 0: the point takes no remote writes and no other source.
    EXPECT_EQ(0, Z2EZ_GetWritable(in));
    out = events(kPointA, kPointC, 2, 0, "I32(1)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-2, Answer(out[0].body).Status());
    EXPECT_STREQ("I32(9)", ComValue_ToString(&in->m_Value));
    // Bits 32 alone refresh the binding but carry no value.
    out = events(kPointA, kPointB, 32, 0, "I32(5)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0, Answer(out[0].body).Status());
    EXPECT_STREQ("I32(9)", ComValue_ToString(&in->m_Value));

    // An input of scope 3 refuses with -1 and keeps its value. This differs from the -2 given to a
    // second source on a visible point.
    out = events(kPointC, kPointB, 2, 0, "I32(5)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-1, Answer(out[0].body).Status());
    EXPECT_STREQ("I32(0)", ComValue_ToString(&hidden->m_Value));
    // A mode other than 0 or 1 is not answered.
    EXPECT_TRUE(events(kPointA, kPointB, 2, 7, "I32(5)").empty());
}

TEST_F(Z2EZDeviceTest, PointsStillOwnedAreRegisteredAgainWhenTheAppStartsAgain) {
    Z2EZ* in = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5);
    Z2EZ* out = Make(kPointB, Z2EZ_Direction_Output, ComValue_Type_I32, 5);
    Z2EZ* gone = Make(kPointC, Z2EZ_Direction_Output, ComValue_Type_I32, 5);
    ASSERT_TRUE(in && out && gone);
    // The App stops (the device goes), its owner drops one point meanwhile, and the App starts
    // again on the same cloud device.
    CloudClientNetwork cloud{};
    // Copied before the point is dropped, because the lookup near the end needs the ID when the
    // point itself may no longer be touched.
    const ComValue goneID = gone->m_ID;
    {
        CaptureStdout quiet;
        Z2EZDevice_DisposeGlobal();
    }
    // Disposing of the device only takes the points out of use. They still belong to their owners,
    // which is why they can be registered again below.
    EXPECT_EQ(0, in->m_InUse);
    Drop(gone);
    wComDevice* rozo = nullptr;
    ASSERT_EQ(0, wComTransport_GetDevice(&node_.t, &controller_, nullptr, &rozo));
    cloud.m_Device = rozo;
    // The new device finds its network through this global, which here points to a local variable.
    // It is cleared right after the start and before the next ASSERT, which could leave the test
    // and let the pointer outlive the variable.
    g_CloudNetwork = &cloud;
    int r;
    {
        CaptureStdout quiet;
        r = Z2EZDevice_InitializeGlobal("Lab");
    }
    g_CloudNetwork = nullptr;
    ASSERT_EQ(0, r);
    EXPECT_EQ(1, in->m_InUse);
    EXPECT_EQ(1, out->m_InUse);
    Z2EZ* found = nullptr;
    // The same object must come back, not a new point with the same ID, since the owner still
    // holds the old pointer.
    EXPECT_EQ(0, Z2EZDevice_Get(g_Z2EZDevice, &in->m_ID, &found));
    EXPECT_EQ(in, found);
    EXPECT_NE(0, Z2EZDevice_Get(g_Z2EZDevice, &goneID, &found)) << "a dropped point stays gone";
    // Answered and updated again.
    Body search;
    search.U8(1).V(UUIDValue(kPointB));
    auto answers = Binary("Search", search.Get());
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0, Answer(answers[0].body).Status());
    Body events;
    events.U8(1).V(UUIDValue(kPointA)).V(UUIDValue(kPointB)).U8(2).U8(0).V(Val("I32(9)"));
    answers = Send(8, "Events", events.Get());
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0, Answer(answers[0].body).Status());
    EXPECT_STREQ("I32(9)", ComValue_ToString(&in->m_Value));
}

TEST_F(Z2EZDeviceTest, CutShortOrWrongVersionBodiesAreNotAnswered) {
    ASSERT_NE(nullptr, Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5));
    // Each method's shortest complete body; every shorter cut of it gets no answer.
    auto body = [](const char* method) {
        // Builds the fields by method name; "LoadList" and "Test" need nothing after the version
        // byte, so their only shorter cut is the empty body.
        Body b;
        b.U8(1);
        const std::string m = method;
        if (m == "Search" || m == "GetValue" || m == "GetCDB") b.V(UUIDValue(kPointA));
        if (m == "Events") b.V(UUIDValue(kPointA)).V(UUIDValue(kPointB)).U8(2).U8(0).V(Val("I32(3)"));
        if (m == "GetValue") b.U64(1);
        // Mode 0 is complete without times. Mode 1 would not fit this test, because a body that
        // ends among its times is answered, with status -2.
        if (m == "GetCDB") b.U8(0);
        return b.Get();
    };
    for (const char* method : {"Search", "Events", "GetValue", "GetCDB", "LoadList", "Test"}) {
        const Bytes whole = body(method);
        // Only the presence of an answer counts here, not its status: "GetValue" on this point,
        // which has no logging store, is answered with -1 and still passes.
        ASSERT_EQ(1u, Binary(method, whole).size()) << method;
        for (size_t n = 0; n < whole.size(); n++) {
            SCOPED_TRACE(std::string(method) + " " + std::to_string(n));
            EXPECT_TRUE(Binary(method, Bytes(whole.begin(), whole.begin() + static_cast<long>(n))).empty());
        }
        // Only the version byte is changed, so the silence can come from nothing else in the body.
        Bytes wrong = whole;
        wrong[0] = 2;
        EXPECT_TRUE(Binary(method, wrong).empty()) << method;
    }
}

// One point has scope 5 and the other scope 3. Both lists leave out the second, yet "GetBindings"
// does show it as an initiator, so the scope does not filter bindings.
TEST_F(Z2EZDeviceTest, LoadListAndGetListShowVisiblePointsAndGetBindingsTheBound) {
    Z2EZ* a = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_UI8, 5, "{\"path\":\"Hall\",\"unit\":\"%\"}");
    ASSERT_NE(nullptr, a);
    Z2EZ* b = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_UI8, 3);
    ASSERT_NE(nullptr, b);
    json_t* con = Json(Q("[{'id':'" + U(kPointA) + "','mode':1}]").c_str());
    // The JSON stays the test's own after the call and is released here, while the point keeps its
    // binding.
    ASSERT_EQ(0, Z2EZ_SetBindings(b, con));
    json_decref(con);

    Body body;
    body.U8(1);
    const auto out = Binary("LoadList", body.Get());
    ASSERT_EQ(1u, out.size());
    Answer ans(out[0].body);
    EXPECT_EQ(0, ans.Status());
    std::vector<std::string> ids;
    ComValue v;
    while (ans.b.m_BytesLeft > 0 && Buffer_ReadComValue(&ans.b, &v) == 0) ids.push_back(ComValue_ToString(&v));
    EXPECT_EQ(std::vector<std::string>{std::string("UUID(") + kPointA + ")"}, ids);

    json_t* r = Ask("GetList", "{}");
    EXPECT_EQ(0, Code(r));
    EXPECT_EQ(Q("{'version':1,'list':[{'id':'" + U(kPointA) +
                "','path':'Hall','dir':0,'value':'UI8(0)','unit':'%','writable':false}]}"),
              Data(r));
    json_decref(r);
    r = Ask("GetBindings", "{}");
    EXPECT_EQ(Q("{'version':1,'list':[{'initiator':'" + U(kPointB) + "','list':[{'id':'" + U(kPointA) +
                "','mode':1,'dynamic':false}]}]}"),
              Data(r));
    json_decref(r);
}

TEST_F(Z2EZDeviceTest, WriteNeedsAVerifiedSignerGrantedW) {
    // The admin's entry grants L, R and W, the all-zero user's only L and R. The client is not
    // listed, so its valid signature alone does not let it write.
    ScopedConfig config(
        Q(std::string("{'name':'Lab','rights':'") + kAdmin + "#LRW--;00000000-0000-0000-0000-000000000000#LR---;'}")
            .c_str());
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5);
    ASSERT_NE(nullptr, p);
    const std::string body = Q("{'id':'" + U(kPointA) + "','value':'I32(7)'}");
    // Unsigned: as an unknown method, no answer.
    EXPECT_EQ(nullptr, Ask("write", body));
    // Signed by someone without W.
    json_t* r = Ask("write", body, true, kClient);
    EXPECT_EQ(Z2EZDevice_Refused, Code(r));
    json_decref(r);
    EXPECT_STREQ("I32(0)", ComValue_ToString(&p->m_Value));
    // A refused write must leave no trace: neither the value nor the log file changes.
    EXPECT_FALSE(FileExists(ChangeLog(kPointA)));
    // Signed by the admin.
    r = Ask("write", body, true, kAdmin);
    EXPECT_EQ(0, Code(r));
    EXPECT_EQ("{}", Data(r));
    json_decref(r);
    EXPECT_STREQ("I32(7)", ComValue_ToString(&p->m_Value));
    EXPECT_NE(std::string::npos, ReadFile(ChangeLog(kPointA)).find(std::string(",") + kAdmin + ",0\r\n"));

    Z2EZ* hidden = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32, 3);
    ASSERT_NE(nullptr, hidden);
    Z2EZ* out = Make(kPointC, Z2EZ_Direction_Output, ComValue_Type_I32, 5);
    ASSERT_NE(nullptr, out);
    // All cases are signed by the admin, so the rights check passes and the code tells what is
    // wrong: -1 no ID, -2 an unreadable ID, -3 an unreadable value, -4 an unknown point, -5 a
    // point of scope 3, -6 an output.
    const struct {
        std::string body;
        int code;
    } cases[] = {
        {Q("{'value':'I32(1)'}"), -1},
        {Q("{'id':'nonsense','value':'I32(1)'}"), -2},
        {Q("{'id':'" + U(kPointA) + "','value':'I32('}"), -3},
        {Q("{'id':'UUID(d0000000-0000-4000-8000-00000000000d)','value':'I32(1)'}"), -4},
        {Q("{'id':'" + U(kPointB) + "','value':'I32(1)'}"), -5},
        {Q("{'id':'" + U(kPointC) + "','value':'I32(1)'}"), -6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        r = Ask("write", c.body, true, kAdmin);
        EXPECT_EQ(c.code, Code(r));
        json_decref(r);
    }
    EXPECT_STREQ("I32(0)", ComValue_ToString(&hidden->m_Value));
    EXPECT_STREQ("I32(0)", ComValue_ToString(&out->m_Value));
}

TEST_F(Z2EZDeviceTest, SetBindingsAndSetPointChangeNothingForTheUngranted) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_FLOAT, 5, "{\"path\":\"x\"}");
    ASSERT_NE(nullptr, p);
    const std::string bindings =
        Q("{'list':[{'initiator':'" + U(kPointA) + "','list':[{'id':'" + U(kPointB) + "','mode':7}]}]}");
    const std::string setPoint = Q("{'id':'" + U(kPointA) + "','log_enabled':true,'log_interval':60000}");
    // Unsigned requests are answered with a refusal here, unlike an unsigned "write", which gets
    // no answer. The checks below make sure that neither request changed the point.
    json_t* r = Ask("SetBindings", bindings);
    EXPECT_EQ(Z2EZDevice_Refused, Code(r));
    json_decref(r);
    r = Ask("SetPoint", setPoint);
    EXPECT_EQ(Z2EZDevice_Refused, Code(r));
    json_decref(r);
    EXPECT_EQ(0u, p->m_Connections->m_Connections.count);
    EXPECT_EQ(0, Z2EZ_GetData_Boolean(p, "log_enabled", 0));

    // The same body is accepted once it is signed, which shows that the refusal came from the
    // missing signature and not from the content.
    r = Ask("SetBindings", bindings, true);
    EXPECT_EQ(0, Code(r));
    json_decref(r);
    ASSERT_EQ(1u, p->m_Connections->m_Connections.count);
    auto* c = static_cast<Z2EZ_Connection*>(LinkedList_GetFirst(&p->m_Connections->m_Connections));
    EXPECT_EQ(0, c->m_Mode);  // a mode above 1 is stored as 0
    EXPECT_EQ(0, c->m_Dynamic);
    r = Ask("SetBindings", "{}", true);
    EXPECT_EQ(-1, Code(r));
    json_decref(r);

    r = Ask("SetPoint", setPoint, true);
    EXPECT_EQ(0, Code(r));
    json_decref(r);
    // The store and the stored file are examined only after two passes, a second apart, because
    // the request alone is not expected to have produced them.
    clock_.Advance(1000);
    (void)WorkOnce();
    clock_.Advance(1000);
    (void)WorkOnce();
    EXPECT_NE(nullptr, p->m_Store);
    json_t* stored = Stored(kPointA);
    ASSERT_NE(nullptr, stored);
    EXPECT_TRUE(json_is_true(json_object_get(stored, "log_enabled")));
    EXPECT_TRUE(json_is_array(json_object_get(stored, "con")));
    json_decref(stored);

    r = Ask("GetPoint", Q("{'id':'" + U(kPointA) + "'}"));
    EXPECT_EQ(0, Code(r));
    // This is borrowed from the answer, so the answer may be released only after the last read of
    // it.
    json_t* data = json_object_get(r, "data");
    EXPECT_TRUE(json_is_true(json_object_get(data, "log_enabled")));
    EXPECT_EQ(60000, json_integer_value(json_object_get(data, "log_interval")));
    EXPECT_STREQ("x", json_string_value(json_object_get(data, "path")));
    json_decref(r);
    for (const auto& [body, code] : std::vector<std::pair<std::string, int>>{
             {"{}", -1}, {"{\"id\":\"x\"}", -2}, {"{\"id\":\"UUID(d0000000-0000-4000-8000-00000000000d)\"}", -3}}) {
        r = Ask("GetPoint", body);
        EXPECT_EQ(code, Code(r)) << body;
        json_decref(r);
    }
}

TEST_F(Z2EZDeviceTest, GetChangeLogPublishesThePointsLogThroughTheFileTransferClient) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5);
    ASSERT_NE(nullptr, p);
    const std::string body = Q("{'id':'" + U(kPointA) + "'}");
    // Failed lookups still carry the version in their data, but no state. An unknown point is -3
    // here and -4 for "write", which has an unreadable value as an additional case before it.
    for (const auto& [ask, code] : std::vector<std::pair<std::string, int>>{
             {"{}", -1}, {"{\"id\":\"x\"}", -2}, {"{\"id\":\"UUID(d0000000-0000-4000-8000-00000000000d)\"}", -3}}) {
        json_t* r = Ask("GetChangeLog", ask);
        EXPECT_EQ(code, Code(r)) << ask;
        EXPECT_EQ("{\"version\":1}", Data(r)) << ask;
        json_decref(r);
    }
    // No remote write yet: there is no log to publish.
    json_t* r = Ask("GetChangeLog", body);
    EXPECT_EQ(3, Code(r));
    EXPECT_EQ("{\"version\":1,\"state\":1}", Data(r));
    json_decref(r);
    r = Ask("write", Q("{'id':'" + U(kPointA) + "','value':'I32(7)'}"), true);
    ASSERT_EQ(0, Code(r));
    json_decref(r);
    // The log exists now: the client sees it in its next turn, and its publishing is under way
    // (the client has no server here).
    fishClientFile* f = nullptr;
    // The client's record is fetched by the same path as the point's log, so that the test can
    // move it along by hand. One turn of work takes the answer from code 3 with state 1 to code 1
    // with state 2.
    ASSERT_EQ(0, fishClient_GetFile(ChangeLog(kPointA).c_str(), &f));
    {
        CaptureStdout quiet;
        fishClientFile_Work(f, clock_.Monotonic());
    }
    r = Ask("GetChangeLog", body);
    EXPECT_EQ(1, Code(r));
    EXPECT_EQ("{\"version\":1,\"state\":2}", Data(r));
    json_decref(r);
    // Once published, the answer carries the address readers use.
    f->m_State = fishClientFile_State_Done;
    ASSERT_EQ(0, wString_Set(&f->m_URL, "https://files.example/log"));
    // Each of the key's bytes is 0xAB. The address shows them as lower-case hex, so 16 bytes
    // become "ab" sixteen times, 32 characters.
    std::memset(f->m_ReadKey, 0xAB, sizeof f->m_ReadKey);
    r = Ask("GetChangeLog", body);
    EXPECT_EQ(0, Code(r));
    std::string key;
    for (int i = 0; i < 16; ++i) key += "ab";
    EXPECT_EQ("{\"version\":1,\"state\":14,\"url\":\"https://files.example/log?key=" + key + "\"}", Data(r));
    json_decref(r);
    EXPECT_EQ(0u, f->m_Handles.count) << "the handle is closed after each answer";
    // Reading needs R.
    ScopedConfig config("{\"rights\": \"00000000-0000-0000-0000-000000000000#L----;\"}");
    // The rights now grant only L, so the request is refused although the log is published and was
    // readable a moment ago. The configuration is replaced this late because the signed write
    // above needs more rights.
    r = Ask("GetChangeLog", body);
    EXPECT_EQ(Z2EZDevice_Refused, Code(r));
    json_decref(r);
    CaptureStdout quiet;
    // Comes last, since the record used above belongs to the client.
    fishClient_Dispose();
}

TEST_F(Z2EZDeviceTest, GetValueAndGetCDBReadTheLoggingStore) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_UI16, 5, "{\"path\":\"x\"}");
    ASSERT_NE(nullptr, p);
    Body get;
    get.U8(1).V(UUIDValue(kPointA)).U64(clock_.Wall());
    auto out = Binary("GetValue", get.Get());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-1, Answer(out[0].body).Status());  // no logging store

    ASSERT_EQ(0, Z2EZ_SetData_Boolean(p, "log_enabled", 1));
    ASSERT_EQ(0, Z2EZ_SetData_Integer(p, "log_interval", 60000));
    (void)WorkOnce();
    ASSERT_NE(nullptr, p->m_Store);
    // Rounds the time down to the start of its minute. With a clock at 1000123456 the remainder is
    // 43456, so the slot starts at 1000080000. The value is stored 5 ms into the slot, and the
    // answer must give the slot's start, not the time of storing.
    const uint64_t at = clock_.Wall() - clock_.Wall() % 60000;
    ASSERT_EQ(0, Z2EZ_SetValueByTime(p, &(const ComValue&)Val("UI16(321)"), at + 5));
    out = Binary("GetValue", get.Get());
    ASSERT_EQ(1u, out.size());
    Answer a(out[0].body);
    EXPECT_EQ(0, a.Status());
    uint64_t slot = 0;
    ASSERT_EQ(0, Buffer_ReadUInt64(&a.b, &slot));
    EXPECT_EQ(at, slot);
    ComValue v;
    ASSERT_EQ(0, Buffer_ReadComValue(&a.b, &v));
    EXPECT_STREQ("UI16(321)", ComValue_ToString(&v));

    Body cdb;
    // Mode 1 is followed by start, end and interval. The range is one minute at a one-minute
    // interval, so it covers the slot filled above.
    cdb.U8(1).V(UUIDValue(kPointA)).U8(1).U64(at).U64(at + 60000).U64(60000);
    out = Binary("GetCDB", cdb.Get());
    ASSERT_EQ(1u, out.size());
    Answer e(out[0].body);
    EXPECT_EQ(0, e.Status());
    uint16_t size = 0;
    ASSERT_EQ(0, Buffer_ReadUInt16(&e.b, &size));
    // The 16-bit size must match exactly what is left of the answer, so nothing follows the data
    // block. The block's own first byte is its version.
    EXPECT_EQ(size, e.b.m_BytesLeft);
    EXPECT_GE(size, DovivoVE_HeaderSize);
    EXPECT_EQ(DovivoVE_Version, Buffer_GetReadPtr(&e.b)[0]);

    Body mode0;
    mode0.U8(1).V(UUIDValue(kPointA)).U8(0);
    out = Binary("GetCDB", mode0.Get());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-1, Answer(out[0].body).Status());
    Body noTimes;
    noTimes.U8(1).V(UUIDValue(kPointA)).U8(1).U64(at);
    out = Binary("GetCDB", noTimes.Get());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(-2, Answer(out[0].body).Status());
}

TEST_F(Z2EZDeviceTest, TestEchoesAndDiscoverNamesTheDevice) {
    Body body;
    body.U8(1).U8(0xAB).U8(0xCD);
    const auto out = Binary("Test", body.Get());
    ASSERT_EQ(1u, out.size());
    // The echo leaves out the request's version byte and has no status in front, so the body is
    // compared directly instead of through Answer.
    EXPECT_EQ((Bytes{0xAB, 0xCD}), out[0].body);
    json_t* r = Ask("Discover", "{}");
    EXPECT_EQ("{\"version\":1,\"name\":\"Lab\"}", Data(r));
    json_decref(r);
    EXPECT_EQ(nullptr, Ask("Nonsense", "{}"));
}

TEST_F(Z2EZDeviceTest, HighspeedLastsTwentySecondsAfterTheLastRequest) {
    EXPECT_EQ(0, Z2EZDevice_IsHighspeed(g_Z2EZDevice));
    // Three requests ten seconds apart keep the mode on for 30 seconds, longer than one request
    // could, so each request must restart the period. The mode is on at once, before any pass.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nullptr, Ask("Highspeed", "{}"));  // answered with nothing
        EXPECT_EQ(1, Z2EZDevice_IsHighspeed(g_Z2EZDevice));
        clock_.Advance(10000);
        (void)WorkOnce();
        EXPECT_EQ(1, Z2EZDevice_IsHighspeed(g_Z2EZDevice));
    }
    // The last request is already 10000 ms old here. This makes it 19999 ms, still on; one more
    // millisecond makes it 20000 and the mode ends.
    clock_.Advance(9999);
    (void)WorkOnce();
    EXPECT_EQ(1, Z2EZDevice_IsHighspeed(g_Z2EZDevice));
    clock_.Advance(1);
    (void)WorkOnce();
    EXPECT_EQ(0, Z2EZDevice_IsHighspeed(g_Z2EZDevice));
}

TEST_F(Z2EZDeviceTest, DeviceBroadcastAtStartWithinASecondOfChangesAndEveryFiveMinutes) {
    // Runs one pass and gives the number of device broadcasts with the last byte of the latest
    // one, which tells the reason: 1 at the start, 2 after a change, 4 when idle. The body begins
    // with the zero-terminated device name.
    auto broadcasts = [&]() {
        int n = 0;
        uint8_t bits = 0;
        for (const Sent& s : WorkOnce()) {
            // The points' list broadcasts go on the point session (instance 2).
            if (s.header.type != 5 || Method(s) != "Events" || s.header.destination.type != ComValue_Type_NONE ||
                s.header.sessionInstance.value.ui8 != 1)
                continue;
            n++;
            bits = s.body.back();
            EXPECT_EQ(std::string("Lab"), std::string(reinterpret_cast<const char*>(s.body.data())));
        }
        return std::make_pair(n, bits);
    };
    EXPECT_EQ(std::make_pair(1, uint8_t{1}), broadcasts());
    clock_.Advance(1000);
    EXPECT_EQ(0, broadcasts().first);
    ASSERT_NE(nullptr, Make(kPointA, 0, ComValue_Type_UI8, 5));
    clock_.Advance(999);
    // Points worked from here on broadcast their lists as well; only the device's counts here.
    EXPECT_EQ(std::make_pair(1, uint8_t{2}), broadcasts());
    // The idle time counts from the latest broadcast, the one for the new point, and not from the
    // start. One millisecond short of it nothing is sent.
    clock_.Advance(Z2EZDevice_BroadcastIdleMS - 1);
    EXPECT_EQ(0, broadcasts().first);
    clock_.Advance(1);
    EXPECT_EQ(std::make_pair(1, uint8_t{4}), broadcasts());
}

}  // namespace

namespace {
using namespace vz::test;

TEST_F(Z2EZDeviceTest, PointIdsForAPathJoinItsDigestToTheControllersId) {
    ComValue a, b, again;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, Z2EZDevice_CalculateGIO_ID(&a, g_Z2EZDevice, "Spot/Price"));
        ASSERT_EQ(0, Z2EZDevice_CalculateGIO_ID(&b, g_Z2EZDevice, "Spot/Price2"));
        // The same path is asked for twice because the ID must be repeatable: it is worked out
        // from the path and the controller, so it needs no storing.
        ASSERT_EQ(0, Z2EZDevice_CalculateGIO_ID(&again, g_Z2EZDevice, "Spot/Price"));
    }
    ASSERT_EQ(ComValue_Type_UUID, a.type);
    // The first ten bytes are those of the path's MD5, the last six the controller's own.
    uint8_t digest[16];
    MD5Context ctx;
    MD5_Init(&ctx);
    // The length 10 is that of the text without its terminating zero, so the zero is not part of
    // the digest. That the first ten ID bytes are also ten is a coincidence.
    MD5_Update(&ctx, "Spot/Price", 10);
    MD5_Final(digest, &ctx);
    EXPECT_EQ(0, std::memcmp(a.value.uuid, digest, 10));
    // These six bytes complete the sixteen of the UUID. Controllers whose IDs end differently
    // therefore get different point IDs for the same path.
    EXPECT_EQ(0, std::memcmp(a.value.uuid + 10, controller_.value.uuid + 10, 6));
    EXPECT_TRUE(SameValue(a, again));
    EXPECT_FALSE(SameValue(a, b));
}

}  // namespace
