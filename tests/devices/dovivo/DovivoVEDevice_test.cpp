// The stream device as a client meets it on the wire: "Connect" to a store, the stream session's
// "SetFrame" and "Heartbeat", the frames it sends, who may ask, and the store list of the global
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/uuid.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/dovivo/DovivoVEDevice.h"
#include "devices/dovivo/DovivoVEStream.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "tests/devices/dovivo/DovivoTestUtil.h"
#include "tests/network/rozo/DeviceTestUtil.h"

namespace {
using namespace vz::test;

// The controller that owns the device, the client that connects by default, and another one that
// some tests name as the only holder of rights.
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";
constexpr char kClient[] = "c11e0000-0000-4000-8000-0000000000c1";
constexpr char kOther[] = "07e40000-0000-4000-8000-000000000007";

// Big-endian, the order the wire uses: 0x0102 becomes six zero bytes, then 1 and 2.
Bytes U64(uint64_t v) {
    Bytes b;
    for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The uuid's 16 raw bytes, as a "Connect" body has them after its version byte.
Bytes StoreBytes(const char* id = kStoreId) {
    uuid u;
    EXPECT_EQ(0, uuid_Parse(&u, id));
    return Bytes(u.data, u.data + 16);
}
// Empty when the method is not a string, so that comparing it with a name simply fails.
std::string Method(const Sent& s) {
    return s.header.method.type == ComValue_Type_STRING ? s.header.method.value.text : "";
}

// One sample of a "Frame".
struct Sample {
    uint64_t time;
    std::string value;
};

// Puts a device with one listed store on a simulated node. Request hands a message to the node and
// returns what was sent in answer; WorkAt runs one pass of the device's task at a chosen time and
// returns the frames. The usual order is Connect, then "SetFrame" on the stream's own instance,
// then WorkAt until "EndFrame". Time moves only when a test sets it, so intervals and timeouts can
// be checked to the millisecond.
class DovivoVEStreamTest : public DovivoVEStoreTest {
protected:
    void SetUp() override {
        DovivoVEStoreTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        // One-minute slots from 10:00:00, while the test clock stands at 10:17:31. A slot number
        // is therefore the minute past ten.
        Make(ComValue_Type_FLOAT, kMinute, 1704103200000ull);  // 10:00:00
        controller_ = UUIDValue(kController);
        client_ = UUIDValue(kClient);
        rozo_ = node_.Device(controller_);
        ASSERT_NE(nullptr, rozo_);
        CaptureStdout quiet;
        ASSERT_EQ(0, DovivoVEDevice_Initialize(&dev_, "cdb", rozo_));
        // The device lists the fixture's own record by address. The fixture still opens and closes
        // the store.
        ASSERT_EQ(0, DovivoVEDevice_Add(&dev_, &store_));
    }
    void TearDown() override {
        {
            CaptureStdout quiet;
            // The device goes before the base class closes the store, since its streams read from
            // that store.
            DovivoVEDevice_Dispose(&dev_);
            DovivoVEDevice_Dispose(&dev_);  // twice is harmless
            StateMachineWorker_Dispose();
        }
        DovivoVEStoreTest::TearDown();
    }

    // A request of type 8 on the device's session (instance NONE) or a stream's; what the
    // transport hands down in answer, and what was printed.
    std::vector<Sent> Request(const char* method, const Bytes& body, const ComValue* instance = nullptr,
                              std::string* printed = nullptr, bool json = false, const char* from = kClient,
                              bool signedBy = false) {
        Incoming in(8, method);
        ComValue sid;
        ComValue_Clear(&sid);
        (void)ComValue_SetString(&sid, "CDB", 0);
        ComValue inst;
        // Used when no instance is given: UI8(1) addresses the device's own session, while a
        // stream is addressed by its id.
        ComValue_SetUInt8(&inst, 1);
        in.From(UUIDValue(from)).To(controller_).Session(sid, instance ? *instance : inst);
        in.body = body;
        if (json) in.header.contentType = ComMessage_ContentType_JSON;
        if (signedBy) {
            in.header.isSigned = 1;
            // A signed message carries the verifier's prefix, naming the sender, in front of the
            // actual body.
            in.body = Cat(FakeVerifier::Prefix(UUIDValue(from)), body);
        }
        CaptureStdout capture;
        (void)node_.Receive(in.header, in.body, clock_.Monotonic());
        // Received and drained at the same time, so the result holds direct answers and nothing
        // that a later pass would send.
        std::vector<Sent> out = Answers(node_.Drain(clock_.Monotonic()));
        if (printed) *printed = capture.Stop();
        return out;
    }
    // "Connect" to the test's store: the stream it opened (or null) and the answer's body.
    DovivoVEStream* Connect(Bytes* answer = nullptr) {
        const std::vector<Sent> wire = Request("Connect", Cat({1}, StoreBytes()));
        EXPECT_EQ(1u, wire.size());
        if (wire.size() != 1) return nullptr;
        if (answer) *answer = wire[0].body;
        // New streams are added at the end of the list. This relies on the request having opened
        // one: after a refusal the last entry would be an earlier stream, or null.
        return static_cast<DovivoVEStream*>(LinkedList_GetLast(&dev_.m_Streams));
    }
    // One pass of the device's task at monotonic `now`; what it sent.
    std::vector<Sent> WorkAt(uint64_t now) {
        // The clock is set to the same `now` that the task gets, so that code reading the clock
        // and code using the argument agree.
        clock_.SetMonotonic(now);
        CaptureStdout quiet;
        // Calls the device's task function directly; the node then works and is drained, which
        // brings out what the device queued.
        DovivoVEDevice_Work(dev_.m_Task, now);
        node_.Work(now);
        return Answers(node_.Drain(now));
    }
    // What the device sent but the sessions' own keep-alives ("CF", type 1).
    static std::vector<Sent> Answers(std::vector<Sent> wire) {
        // Removed so that a test can count the messages; keep-alives would come in between
        // depending on the time.
        wire.erase(std::remove_if(wire.begin(), wire.end(), [](const Sent& s) { return s.header.type == 1; }), wire.end());
        return wire;
    }
    // A frame's body is a version byte 2, followed by pairs of a u64 time and a value until the
    // bytes run out.
    static std::vector<Sample> Samples(const Sent& frame) {
        std::vector<Sample> out;
        Buffer b;
        EXPECT_EQ(0, Buffer_Allocate(&b, 64, 1));
        EXPECT_EQ(0, Buffer_AddBuffer(&b, frame.body.data(), static_cast<uint32_t>(frame.body.size())));
        uint8_t version = 0;
        EXPECT_EQ(0, Buffer_ReadUInt8(&b, &version));
        EXPECT_EQ(2, version);
        while (b.m_BytesLeft > 0) {
            uint64_t t = 0;
            ComValue v;
            // Leaves the loop at the first failed read; otherwise bytes that cannot be read would
            // keep it running.
            if (Buffer_ReadUInt64(&b, &t) != 0 || Buffer_ReadComValue(&b, &v) != 0) {
                ADD_FAILURE() << "a sample cut short";
                break;
            }
            out.push_back({t, ComValue_ToString(&v)});
        }
        Buffer_Free(&b);
        return out;
    }

    Node node_;
    ComValue controller_{};
    ComValue client_{};
    wComDevice* rozo_ = nullptr;
    DovivoVEDevice dev_{};
};

TEST_F(DovivoVEStreamTest, ConnectAnswersTheHeaderOnANewStreamSession) {
    // One sample makes the store write its first group, so the file is longer than its header.
    ASSERT_EQ(0, Set(SlotTime(3), "FLOAT(3.5)"));
    std::string printed;
    const std::vector<Sent> wire = Request("Connect", Cat({1}, StoreBytes()), nullptr, &printed);
    ASSERT_EQ(1u, wire.size());
    const Sent& a = wire[0];
    EXPECT_EQ(9u, a.header.type);
    EXPECT_EQ("Connect", Method(a));
    EXPECT_TRUE(SameValue(client_, a.header.destination));
    EXPECT_EQ("STRING(CDB)", Text(a.header.sessionID));
    EXPECT_EQ("UI8(1)", Text(a.header.sessionInstance));
    EXPECT_NE(std::string::npos, printed.find(std::string("Search(1): ") + kStoreId + "\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("GOT IT!\r\n")) << printed;
    ASSERT_EQ(1u, dev_.m_Streams.count);
    auto* stream = static_cast<DovivoVEStream*>(LinkedList_GetFirst(&dev_.m_Streams));
    EXPECT_NE(std::string::npos, printed.find(std::string("DovivoVEDevice_CreateStream: ") + stream->m_ID.text));
    // u8 1, i8 0, the stream id as UUID value, u32 file size, the 52 header bytes.
    uint8_t header[52];
    ASSERT_EQ(52, DovivoVE_WriteHeaderToMemory(&store_, header, sizeof header));
    Bytes want = {1, 0, ComValue_Type_UUID};
    want.insert(want.end(), stream->m_ID.data, stream->m_ID.data + 16);
    // The file size is 52 header bytes plus one group of 34, 86 in all, which fits the last byte
    // of the big-endian u32.
    want = Cat(want, {0, 0, 0, 52 + 34});
    want.insert(want.end(), header, header + 52);
    EXPECT_EQ(want, a.body);
    // The stream's session: the same session ID, the stream id as its instance, bound to the client.
    wComSession* session = nullptr;
    // Looks the session up the way an incoming message would and must find the one the stream
    // holds. A later request addressed to the stream's id reaches it this way.
    ASSERT_EQ(0, wComDevice_GetSession(rozo_, DovivoVEDevice_SessionType, &a.header.sessionID, &stream->m_IDValue,
                                       &client_, &session));
    EXPECT_EQ(stream->m_Session, session);
    EXPECT_TRUE(SameValue(client_, stream->m_Remote));
}

TEST_F(DovivoVEStreamTest, ConnectsThatGetNoStream) {
    // Only kOther is granted anything here, so kClient is refused even with a signature.
    ScopedConfig rights((std::string(R"({"rights": ")") + kOther + R"(#LRWCD;"})").c_str());
    FakeVerifier verifier;
    const struct {
        const char* what;
        Bytes body;
        const char* from;
        bool signedBy;
        Bytes answer;  // empty: no answer
        const char* printed;
    } cases[] = {
        {"another version", Cat({2}, StoreBytes()), kOther, true, {}, ""},
        {"the uuid cut short", Bytes{1, 0x0a, 0x1b}, kOther, true, {}, ""},
        {"no body", Bytes{}, kOther, true, {}, ""},
        {"a store not listed", Cat({1}, StoreBytes(kClient)), kOther, true, {}, "Search(1): "},
        {"the rights grant R to another", Cat({1}, StoreBytes()), kClient, true, Bytes{1, 0xFE}, "Access refused: \"Connect\" needs R"},
        {"unsigned, and the rights grant no one else", Cat({1}, StoreBytes()), kOther, false, Bytes{1, 0xFE}, "Access refused"},
    };
    // A malformed body or an unknown store gets no answer at all, while missing rights are
    // answered with {1, 0xFE}, the status -2 as a signed byte. The malformed cases come from the
    // signer who has the rights, so it is the body that stops them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed;
        const std::vector<Sent> wire = Request("Connect", c.body, nullptr, &printed, false, c.from, c.signedBy);
        if (c.answer.empty()) {
            EXPECT_TRUE(wire.empty());
        } else {
            ASSERT_EQ(1u, wire.size());
            EXPECT_EQ(c.answer, wire[0].body);
        }
        // An empty expected text is found at position 0, so those cases pass whatever was printed.
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        EXPECT_EQ(0u, dev_.m_Streams.count);
    }
    // The signer the rights name gets its stream.
    std::vector<Sent> wire = Request("Connect", Cat({1}, StoreBytes()), nullptr, nullptr, false, kOther, true);
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(0, static_cast<int8_t>(wire[0].body[1]));
    EXPECT_EQ(1u, dev_.m_Streams.count);
}

TEST_F(DovivoVEStreamTest, StreamsAreCapped) {
    // Each Connect opens a further stream, although client and store stay the same.
    for (uint32_t i = 0; i < DovivoVEDevice_MaxStreams; i++) ASSERT_NE(nullptr, Connect());
    Bytes answer;
    std::string printed;
    const std::vector<Sent> wire = Request("Connect", Cat({1}, StoreBytes()), nullptr, &printed);
    ASSERT_EQ(1u, wire.size());
    // The status byte 0xFF is -1 for the client, while the printed line has CreateStream's own
    // result, -2.
    EXPECT_EQ((Bytes{1, 0xFF}), wire[0].body);
    EXPECT_NE(std::string::npos, printed.find("DovivoVEDevice_CreateStream: -2")) << printed;
    EXPECT_EQ(DovivoVEDevice_MaxStreams, dev_.m_Streams.count);
}

TEST_F(DovivoVEStreamTest, DiscoverAndUnknownRequests) {
    EXPECT_EQ((Bytes{1}), Request("Discover", {}).at(0).body);
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const std::string json = "{}";
    // A JSON body ends with a zero byte on the wire: "{}" and that byte make the three that
    // "BODY(3b)" reports below.
    const Bytes jsonBody = Cat(Bytes(json.begin(), json.end()), {0});
    const ComValue* streamInstance = &stream->m_IDValue;
    // The same requests go to the device's session and to a stream's session, which must answer
    // alike.
    for (const ComValue* instance : {static_cast<const ComValue*>(nullptr), streamInstance}) {
        SCOPED_TRACE(instance ? "stream" : "device");
        std::vector<Sent> wire = Request("Discover", jsonBody, instance, nullptr, true);
        ASSERT_EQ(1u, wire.size());
        // The answer ends with a zero byte as well, and appending '\0' to the string adds exactly
        // that one.
        EXPECT_EQ(std::string(R"({"code":0,"data":{"version":1}})") + '\0', BodyText(wire[0].body));
        std::string printed;
        // An unknown method gets no answer, so the printed message is the only sign of it.
        EXPECT_TRUE(Request("Forget", jsonBody, instance, &printed, true).empty());
        EXPECT_NE(std::string::npos, printed.find("BODY(3b): ")) << printed;  // the message is shown
        EXPECT_TRUE(Request("Forget", Bytes{1}, instance, &printed).empty());
        EXPECT_NE(std::string::npos, printed.find("BODY(1b): ")) << printed;
    }
    // Listing needs L: with the rights narrowed to another, an unsigned client is not answered.
    ScopedConfig rights((std::string(R"({"rights": ")") + kOther + R"(#LRWCD;"})").c_str());
    EXPECT_TRUE(Request("Discover", {}).empty());
    EXPECT_TRUE(Request("Discover", jsonBody, nullptr, nullptr, true).empty());
}

TEST_F(DovivoVEStreamTest, TheWalkVisitsEverySlotCoarseToFine) {
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const struct {
        uint64_t n;
        std::vector<uint64_t> order;
    } cases[] = {
        {0, {}},
        {1, {0}},
        {2, {0, 1}},
        {3, {0, 2, 1}},
        {5, {0, 4, 2, 1, 3}},
        {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
        {10, {0, 9, 8, 4, 2, 6, 1, 3, 5, 7}},
        {12, {0, 11, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9}},
    };
    // The two ends come first, then the odd multiples of a power of two that halves each round.
    // For 12 slots: 0 and 11, then 8, then 4, then 2, 6, 10, then 1, 3, 5, 7, 9. Slot 11 is left
    // out of the last round because it was already visited as an end. A client thus sees the whole
    // range coarsely before the details arrive.
    for (const auto& c : cases) {
        // The walk's state is set by hand, which tests the order without a frame or any samples.
        stream->m_SlotCount = c.n;
        stream->m_WalkEnds = 0;
        stream->m_WalkStep = 0;
        stream->m_WalkIndex = 0;
        stream->m_Done = 0;
        std::vector<uint64_t> got;
        uint64_t index;
        while (DovivoVEStream_NextSlot(stream, &index) == 1 && got.size() < 100) got.push_back(index);
        EXPECT_EQ(c.order, got) << c.n;
        EXPECT_EQ(1, stream->m_Done);
        // A finished walk must keep returning 0, as the task may ask again on a later pass.
        EXPECT_EQ(0, DovivoVEStream_NextSlot(stream, &index)) << "finished stays finished";
    }
    for (uint64_t n = 1; n <= 300; n++) {
        stream->m_SlotCount = n;
        // Step and index still hold the values of the walk before; resetting m_WalkEnds and m_Done
        // has to be enough to start afresh.
        stream->m_WalkEnds = 0;
        stream->m_Done = 0;
        std::vector<uint64_t> got;
        uint64_t index;
        while (DovivoVEStream_NextSlot(stream, &index) == 1 && got.size() <= n) got.push_back(index);
        std::vector<uint64_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        std::vector<uint64_t> all(n);
        for (uint64_t i = 0; i < n; i++) all[i] = i;
        // Sorted, the slots must be exactly 0 to n - 1, so a slot left out fails as well as one
        // visited twice.
        EXPECT_EQ(all, sorted) << "every slot once for n = " << n;
    }
    // The widest walk starts without its step running over.
    stream->m_SlotCount = UINT64_MAX;
    stream->m_WalkEnds = 0;
    stream->m_Done = 0;
    std::vector<uint64_t> got;
    uint64_t index;
    for (int i = 0; i < 4 && DovivoVEStream_NextSlot(stream, &index) == 1; i++) got.push_back(index);
    EXPECT_EQ((std::vector<uint64_t>{0, UINT64_MAX - 1, 1ull << 63, 1ull << 62}), got) << "the middle, then the quarters";
}

TEST_F(DovivoVEStreamTest, AFrameBeyondTheStoreWalksOnlyTheStore) {
    ASSERT_EQ(0, Set(SlotTime(3), "FLOAT(3.5)"));
    ASSERT_EQ(0, Set(SlotTime(12), "FLOAT(12.5)"));  // two whole groups: the store ends at slot 16
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const ComValue instance = stream->m_IDValue;
    std::string printed;
    const std::vector<Sent> wire =
        Request("SetFrame", Cat(Cat({1}, U64(0)), U64(UINT64_MAX)), &instance, &printed);
    ASSERT_EQ(2u, wire.size());
    EXPECT_EQ((Bytes{1, 0}), wire[0].body);
    EXPECT_NE(std::string::npos, printed.find("SetFrame: " + std::to_string(SlotTime(0)) + " - " +
                                              std::to_string(SlotTime(16)) + " totalPoints: 16\r\n"))
        << printed;
    std::vector<Sample> samples;
    bool ended = false;
    for (uint64_t now = clock_.Monotonic(); !ended && now < clock_.Monotonic() + 1000; now += 100) {
        for (const Sent& s : WorkAt(now)) {
            if (Method(s) == "EndFrame") ended = true;
            else for (const Sample& x : Samples(s)) samples.push_back(x);
        }
    }
    ASSERT_TRUE(ended);
    // Empty slots are walked but not sent, so 16 points yield two samples.
    ASSERT_EQ(2u, samples.size());
    // With 16 slots the walk goes 0, 15, 8, 4, 12, 2, 6, 10, 14, 1, 3: slot 12 is reached in the
    // round of step 4, slot 3 not before the round of step 1.
    EXPECT_EQ(SlotTime(12), samples[0].time) << "the coarse slot first";
    EXPECT_EQ(SlotTime(3), samples[1].time);
}

TEST_F(DovivoVEStreamTest, AFrameIsSentInPiecesAndEnds) {
    // 60 slots from 10:00, every third one empty.
    std::map<uint64_t, std::string> filled;
    for (uint64_t n = 0; n < 60; n++) {
        // Leaves slots 1, 4, 7 and so on empty. Slots 5 and 50, the ends of the frame below, are
        // filled.
        if (n % 3 == 1) continue;
        const std::string text = "FLOAT(" + std::to_string(n) + ".25)";
        ASSERT_EQ(0, Set(SlotTime(n), text.c_str()));
        // The expected text goes through the same parser and printer as the stored value, so float
        // formatting cannot cause a difference.
        filled[SlotTime(n)] = Text(Value(text.c_str()));
    }
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const ComValue instance = stream->m_IDValue;
    // 10:05:30 to 10:50:10: the slots of 10:05 to 10:50 inclusive.
    std::string printed;
    // Both times lie inside a slot and each takes its whole slot in. The end is kept as the start
    // of the slot after, 51, so the count is 51 - 5 = 46.
    std::vector<Sent> wire = Request("SetFrame", Cat(Cat({1}, U64(SlotTime(5, 30000))), U64(SlotTime(50, 10000))),
                                     &instance, &printed);
    EXPECT_NE(std::string::npos,
              printed.find("SetFrame: " + std::to_string(SlotTime(5)) + " - " + std::to_string(SlotTime(51)) +
                           " totalPoints: 46\r\n"))
        << printed;
    // Type 9 is the answer to the request; type 5 is a message the stream sends by itself,
    // addressed with its own instance.
    ASSERT_EQ(2u, wire.size());
    EXPECT_EQ(9u, wire[0].header.type);
    EXPECT_EQ((Bytes{1, 0}), wire[0].body);
    EXPECT_EQ(5u, wire[1].header.type);
    EXPECT_EQ("StartFrame", Method(wire[1]));
    EXPECT_EQ((Bytes{1}), wire[1].body);
    EXPECT_TRUE(SameValue(instance, wire[1].header.sessionInstance));
    EXPECT_TRUE(SameValue(client_, wire[1].header.destination));

    std::vector<Sample> samples;
    std::vector<uint64_t> frameTimes;
    uint64_t endAt = 0;
    const uint64_t t0 = clock_.Monotonic();
    // Passes come every 25 ms, more often than frames may be sent, so the interval checked below
    // is the stream's own doing. The 5 s limit ends the loop if "EndFrame" does not come.
    for (uint64_t now = t0; now < t0 + 5000 && endAt == 0; now += 25) {
        for (const Sent& s : WorkAt(now)) {
            ASSERT_EQ(5u, s.header.type);
            if (Method(s) == "Frame") {
                frameTimes.push_back(now);
                // Filled while shorter than 350 bytes: one sample at most goes past it.
                EXPECT_LT(s.body.size(), 350u + 8 + 6);
                for (const Sample& x : Samples(s)) samples.push_back(x);
            } else {
                EXPECT_EQ("EndFrame", Method(s));
                EXPECT_EQ((Bytes{1}), s.body);
                endAt = now;
            }
        }
    }
    ASSERT_NE(0u, endAt);
    ASSERT_GE(frameTimes.size(), 2u);
    // At least 100 ms lie between two frames, however often the task runs.
    for (size_t i = 1; i < frameTimes.size(); i++) EXPECT_GE(frameTimes[i] - frameTimes[i - 1], 100u);
    // Every filled slot of the frame once, with its value, the two ends first.
    std::map<uint64_t, std::string> got;
    for (const Sample& x : samples) EXPECT_TRUE(got.emplace(x.time, x.value).second) << "twice: " << x.time;
    std::map<uint64_t, std::string> want;
    for (const auto& [t, v] : filled) {
        // The end is exclusive: slot 51 is the first one that must not be sent.
        if (t >= SlotTime(5) && t < SlotTime(51)) want[t] = v;
    }
    EXPECT_EQ(want, got);
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(SlotTime(5), samples[0].time);
    EXPECT_EQ(SlotTime(50), samples[1].time);
    // Done: nothing more until the next frame.
    EXPECT_TRUE(WorkAt(endAt + 500).empty());
    // Equal times are a valid frame of one slot. The same stream takes a new frame after the last
    // one ended, without connecting again.
    wire = Request("SetFrame", Cat(Cat({1}, U64(SlotTime(0))), U64(SlotTime(0))), &instance);
    ASSERT_EQ(2u, wire.size());
    std::vector<Sent> again = WorkAt(endAt + 600);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ("FLOAT(0.25)", Samples(again[0]).at(0).value);
    // "EndFrame" takes a pass of its own after the last samples, even when one frame held them
    // all.
    again = WorkAt(endAt + 700);
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ("EndFrame", Method(again[0]));
}

TEST_F(DovivoVEStreamTest, SetFrameRefusals) {
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const ComValue instance = stream->m_IDValue;
    // A wrong or absent version gives -1; times that are cut short or in the wrong order give -2.
    const struct {
        const char* what;
        Bytes body;
        int8_t status;
    } cases[] = {
        {"another version", Cat(Cat({2}, U64(SlotTime(0))), U64(SlotTime(5))), -1},
        {"no body", {}, -1},
        {"the times cut short", Cat({1}, U64(SlotTime(0))), -2},
        {"to before from", Cat(Cat({1}, U64(SlotTime(5))), U64(SlotTime(4))), -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Sent> wire = Request("SetFrame", c.body, &instance);
        ASSERT_EQ(1u, wire.size()) << "an answer and no StartFrame";
        EXPECT_EQ((Bytes{1, static_cast<uint8_t>(c.status)}), wire[0].body);
    }
    // Narrowed only after the stream was opened: the right to read is checked again at each
    // "SetFrame", so an open stream does not keep it.
    ScopedConfig rights((std::string(R"({"rights": ")") + kOther + R"(#LRWCD;"})").c_str());
    std::string printed;
    const std::vector<Sent> wire =
        Request("SetFrame", Cat(Cat({1}, U64(SlotTime(0))), U64(SlotTime(5))), &instance, &printed);
    ASSERT_EQ(1u, wire.size());
    // The same -2 that bad times give, so the printed line is what shows that the rights were the
    // reason.
    EXPECT_EQ((Bytes{1, 0xFE}), wire[0].body);
    EXPECT_NE(std::string::npos, printed.find("Access refused: \"SetFrame\" needs R")) << printed;
    // The refused request must not have started a frame on the stream.
    EXPECT_EQ(0, stream->m_Sending);
    // Only the client hears its stream: another sender on the same session gets nothing.
    EXPECT_TRUE(Request("Heartbeat", {1}, &instance, nullptr, false, kOther).empty());
}

TEST_F(DovivoVEStreamTest, HeartbeatsKeepTheStreamAlive) {
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    // Instance and id are copied, because both are needed after the stream has been destroyed.
    const ComValue instance = stream->m_IDValue;
    const std::string id = stream->m_ID.text;
    const uint64_t t0 = clock_.Monotonic();
    (void)WorkAt(t0);  // the first pass starts the 10 s
    (void)WorkAt(t0 + 9000);
    clock_.SetMonotonic(t0 + 9000);
    std::string printed;
    // Restarts the 10 s at t0 + 9000, so the stream now lives until t0 + 19000 instead of t0 +
    // 10000.
    const std::vector<Sent> wire = Request("Heartbeat", {1}, &instance, &printed);
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(9u, wire[0].header.type);
    EXPECT_EQ((Bytes{1}), wire[0].body);
    EXPECT_NE(std::string::npos, printed.find("Heartbeat: ")) << printed;
    (void)WorkAt(t0 + 19000);
    EXPECT_EQ(1u, dev_.m_Streams.count) << "10 s after the heartbeat it still lives";
    CaptureStdout capture;
    // At exactly 10000 ms the stream still lived; one millisecond more ends it.
    clock_.SetMonotonic(t0 + 19001);
    // Called directly and not through WorkAt, which would swallow the printed line checked next.
    DovivoVEDevice_Work(dev_.m_Task, t0 + 19001);
    EXPECT_NE(std::string::npos, capture.Stop().find("DovivoVEDevice_DestroyStream: " + id));
    EXPECT_EQ(0u, dev_.m_Streams.count);
    wComSession* session = nullptr;
    ComValue sid;
    ComValue_Clear(&sid);
    (void)ComValue_SetString(&sid, "CDB", 0);
    // The result 1 means that no such session is found: destroying the stream also took its
    // session from the device.
    EXPECT_EQ(1, wComDevice_GetSession(rozo_, DovivoVEDevice_SessionType, &sid, &instance, &client_, &session));
    EXPECT_TRUE(Request("Heartbeat", {1}, &instance).empty()) << "the session went with the stream";
}

TEST_F(DovivoVEStreamTest, ALongEmptyStretchIsWalkedAcrossPasses) {
    // No stream is open yet, so the store can be exchanged. The device keeps the record's address
    // and serves whatever store is open in it.
    Close();
    // 1-ms BOOL slots: 5001 of them between the two samples' ends.
    Make(ComValue_Type_BOOL, 1, 1704103200000ull, "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8fa");
    ASSERT_EQ(0, Set(SlotTime(0), "BOOL(True)"));
    ASSERT_EQ(0, Set(SlotTime(5000), "BOOL(True)"));  // the record is listed already
    const std::vector<Sent> connect =
        Request("Connect", Cat({1}, StoreBytes("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8fa")));
    ASSERT_EQ(1u, connect.size());
    auto* stream = static_cast<DovivoVEStream*>(LinkedList_GetLast(&dev_.m_Streams));
    const ComValue instance = stream->m_IDValue;
    // The slot of the end time is included, hence 5001 slots. The two messages are the answer and
    // "StartFrame".
    ASSERT_EQ(2u, Request("SetFrame", Cat(Cat({1}, U64(SlotTime(0))), U64(SlotTime(5000))), &instance).size());
    std::vector<Sample> samples;
    int passes = 0;
    bool ended = false;
    // Counts the passes up to "EndFrame". Most slots are empty, so it is the limit on lookups and
    // not the size of a frame that stretches the walk.
    for (uint64_t now = clock_.Monotonic(); !ended && passes < 100; now += 100, passes++) {
        for (const Sent& s : WorkAt(now)) {
            if (Method(s) == "EndFrame") {
                ended = true;
            } else {
                for (const Sample& x : Samples(s)) samples.push_back(x);
            }
        }
    }
    ASSERT_TRUE(ended);
    // Passes that found nothing must not lose the place in the walk or send anything in its stead.
    ASSERT_EQ(2u, samples.size());
    EXPECT_EQ(SlotTime(0), samples[0].time);
    EXPECT_EQ(SlotTime(5000), samples[1].time);
    // At most DovivoVEStream_LookupsPerFrame slots a pass: 5001 slots take ten passes.
    EXPECT_GE(passes, static_cast<int>(5001 / DovivoVEStream_LookupsPerFrame));
    // The division drops a remainder; the 3 extra passes leave room for it and for the pass that
    // sends "EndFrame".
    EXPECT_LE(passes, static_cast<int>(5001 / DovivoVEStream_LookupsPerFrame) + 3);
}

TEST_F(DovivoVEStreamTest, RemovingAStoreEndsItsStreams) {
    DovivoVEStream* stream = Connect();
    ASSERT_NE(nullptr, stream);
    const ComValue instance = stream->m_IDValue;
    // Starts a frame, so that the stream still has slots to read when its store is removed.
    ASSERT_EQ(2u, Request("SetFrame", Cat(Cat({1}, U64(SlotTime(0))), U64(SlotTime(5))), &instance).size());
    CaptureStdout quiet;
    // Ends the streams that read this store before it returns, so the owner may close the store
    // right after. A store that is not listed gives 1.
    EXPECT_EQ(0, DovivoVEDevice_Remove(&dev_, &store_));
    EXPECT_EQ(0u, dev_.m_Streams.count);
    EXPECT_EQ(1, DovivoVEDevice_Remove(&dev_, &store_));
    Close();  // the owner closes it: no stream reads it any more
    // Ended before WorkAt, which makes a capture of its own.
    quiet.Stop();
    // The frame that had been started sends nothing more, not even "EndFrame".
    EXPECT_TRUE(WorkAt(clock_.Monotonic() + 200).empty());
}

// The global record is used without being initialized: all zero, it has no session but already
// works as a list of stores.
TEST(DovivoVEDeviceGlobal, TheZeroRecordKeepsAStoreList) {
    TempWorkDir dir;
    CaptureStdout quiet;
    DovivoVE a;
    DovivoVE b;
    // The result 1 stands for a store in which no series has been created yet, which is enough for
    // listing it.
    ASSERT_EQ(1, DovivoVE_Initialize(&a, nullptr, kStoreId));
    ASSERT_EQ(1, DovivoVE_Initialize(&b, nullptr, kClient));
    EXPECT_EQ(nullptr, g_DovivoVEDevice.m_Session);
    EXPECT_EQ(0, DovivoVEDevice_Add(&g_DovivoVEDevice, &a));
    // Adding a store that is already listed changes nothing and gives 1.
    EXPECT_EQ(1, DovivoVEDevice_Add(&g_DovivoVEDevice, &a));
    EXPECT_EQ(0, DovivoVEDevice_Add(&g_DovivoVEDevice, &b));
    DovivoVE* found = nullptr;
    EXPECT_EQ(0, DovivoVEDevice_Get(&g_DovivoVEDevice, b.m_UUID.data, &found));
    // Get finds a store by its uuid bytes and returns the caller's own record, not a copy. The
    // records must therefore outlive their listing.
    EXPECT_EQ(&b, found);
    EXPECT_EQ(0, DovivoVEDevice_Remove(&g_DovivoVEDevice, &a));
    EXPECT_EQ(1, DovivoVEDevice_Remove(&g_DovivoVEDevice, &a));
    EXPECT_EQ(1, DovivoVEDevice_Get(&g_DovivoVEDevice, a.m_UUID.data, &found));
    // Emptied again, because the global record outlives this test and would point at local
    // variables that are gone.
    EXPECT_EQ(0, DovivoVEDevice_Remove(&g_DovivoVEDevice, &b));
    EXPECT_EQ(0u, g_DovivoVEDevice.m_Stores.count);
    // Without a cloud network there is nothing to serve on.
    EXPECT_EQ(-1, DovivoVEDevice_InitializeGlobal());
    // Must also work after a failed InitializeGlobal. The two stores are closed only now that no
    // list refers to them.
    DovivoVEDevice_DisposeGlobal();
    DovivoVE_Dispose(&a);
    DovivoVE_Dispose(&b);
}

}  // namespace
