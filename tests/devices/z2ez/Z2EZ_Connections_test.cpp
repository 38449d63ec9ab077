// Bindings between points: local deliveries, the dynamic connections they make at the receiver,
// time-outs and collisions, stored lists, searches and events towards other controllers, and the
// lists' periodic broadcasts.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/util/Buffer.h"
#include "tests/devices/z2ez/Z2EZTestUtil.h"

namespace {
using namespace vz::test;

// Stands for another controller: answers are sent from this ID, which differs from the fixture's
// controller_, so a found address can't be mistaken for the device's own.
constexpr char kRemote[] = "e0000000-0000-4000-8000-0000000000ee";

std::string U(const char* id) { return std::string("UUID(") + id + ")"; }
// json_pack copies the text, so the temporary from U(id) may end with the statement; the array
// takes over each object's reference, and the caller owns the array returned.
json_t* List(std::initializer_list<std::pair<const char*, int>> items) {
    json_t* a = json_array();
    for (const auto& [id, mode] : items)
        (void)json_array_append_new(a, json_pack("{s:s, s:i}", "id", U(id).c_str(), "mode", mode));
    return a;
}
// Several tests dereference the result at once, so call it only where the point must have a
// connection by then.
Z2EZ_Connection* First(Z2EZ* p) {
    return static_cast<Z2EZ_Connection*>(LinkedList_GetFirst(&p->m_Connections->m_Connections));
}
// A method that isn't a string gives an empty text, which matches none of the names compared
// below, so filters can run over every message.
std::string Method(const Sent& s) {
    return s.header.method.type == ComValue_Type_STRING ? s.header.method.value.text : "";
}

class Z2EZConnectionsTest : public Z2EZTest {
  protected:
    // The list stays the helper's own and is released after the call, so a test needs no clean-up
    // of its JSON.
    void Bind(Z2EZ* p, std::initializer_list<std::pair<const char*, int>> items) {
        json_t* a = List(items);
        CaptureStdout quiet;
        ASSERT_EQ(0, Z2EZ_SetBindings(p, a));
        json_decref(a);
    }
    // Passes every `step` ms for `ms`.
    void Run(uint64_t ms, uint64_t step = 100) {
        // The clock moves before each pass, so the last pass happens at the full time: Run(600)
        // makes six passes, at +100 to +600 ms.
        for (uint64_t t = 0; t < ms; t += step) {
            clock_.Advance(step);
            Pass();
        }
    }
};

TEST_F(Z2EZConnectionsTest, LocalOutputDrivesItsInputWhichBindsToItUntilItFallsSilent) {
    Z2EZ* out = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    Z2EZ* in = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_TRUE(out && in);
    Bind(out, {{kPointB, 0}});
    ComValue v = Val("I32(12)");
    (void)Z2EZ_SetValue(out, &v);
    // Six passes leave room to attach the target and for a delivery at the 500 ms pace.
    Run(600);
    EXPECT_STREQ("I32(12)", ComValue_ToString(&in->m_Value));
    ASSERT_EQ(1u, in->m_Connections->m_Connections.count);
    // Nobody called Bind for the input: this connection was made by the delivery itself and points
    // back to the source.
    Z2EZ_Connection* back = First(in);
    EXPECT_EQ(1, back->m_Dynamic);
    EXPECT_TRUE(SameValue(out->m_ID, back->m_TargetID));
    // Bound in mode 0 to its source: no remote writes.
    EXPECT_EQ(0, Z2EZ_GetWritable(in));

    v = Val("I32(13)");
    (void)Z2EZ_SetValue(out, &v);
    Run(100);
    EXPECT_STREQ("I32(13)", ComValue_ToString(&in->m_Value));

    // The output goes: its input's binding times out 180 s after the last delivery and goes.
    Drop(out);
    // With a time-out of 180 s, these 179 passes end 179 s after the last delivery, and the two
    // below reach 181 s, so the limit falls between the two checks.
    Run(Z2EZ_Connection_TimeoutLocalMS - 1000, 1000);
    EXPECT_EQ(1u, in->m_Connections->m_Connections.count);
    Run(2000, 1000);
    EXPECT_EQ(0u, in->m_Connections->m_Connections.count);
    EXPECT_EQ(1, Z2EZ_GetWritable(in));
}

TEST_F(Z2EZConnectionsTest, DeliveriesComeEvery500msForTheFirstTenThenOnChangeOrEveryMinute) {
    Z2EZ* out = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    Z2EZ* in = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_TRUE(out && in);
    Bind(out, {{kPointB, 1}});
    Run(100);  // attached
    Z2EZ_Connection* c = First(out);
    ASSERT_NE(nullptr, c->m_LocalTarget);
    // 5500 ms would hold an eleventh delivery at the 500 ms pace; a count of 10 shows that the
    // pace has slowed by then.
    Run(10 * 500 + 500);
    EXPECT_EQ(10, c->m_Count);
    Run(30000);
    EXPECT_EQ(10, c->m_Count);
    // The tenth delivery came before the two half minutes began, so the minute after it ends
    // within this second one.
    Run(30000);
    EXPECT_EQ(11, c->m_Count);
    ComValue v = Val("I32(5)");
    (void)Z2EZ_SetValue(out, &v);
    // One pass is enough: a changed value doesn't wait for the minute to end.
    Run(100);
    EXPECT_EQ(12, c->m_Count);
    EXPECT_STREQ("I32(5)", ComValue_ToString(&in->m_Value));
    // Mode 1 shares the input: it stays writable.
    EXPECT_EQ(1, Z2EZ_GetWritable(in));
}

TEST_F(Z2EZConnectionsTest, AnInputBoundInMode0RefusesOtherSources) {
    Z2EZ* in = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_NE(nullptr, in);
    const ComValue a = UUIDValue(kPointA), c = UUIDValue(kPointC);
    const ComValue one = Val("I32(1)"), two = Val("I32(2)");
    CaptureStdout quiet;
    EXPECT_EQ(0, Z2EZ_RemoteEvents(in, &a, 2, 0, &one, clock_.Monotonic()));
    // The second source asks for mode 1 and is still refused: the mode 0 binding already held
    // decides. The result is 1, the value stays I32(1) and no second connection is added.
    EXPECT_EQ(1, Z2EZ_RemoteEvents(in, &c, 2, 1, &two, clock_.Monotonic()));
    EXPECT_STREQ("I32(1)", ComValue_ToString(&in->m_Value));
    EXPECT_EQ(1u, in->m_Connections->m_Connections.count);
    // An output takes no events at all.
    Z2EZ* out = Make(kPointC, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(-1, Z2EZ_RemoteEvents(out, &a, 2, 0, &one, clock_.Monotonic()));
}

TEST_F(Z2EZConnectionsTest, NewBindingsDropEveryDynamicConnectionAndAreStoredWithThePoint) {
    Z2EZ* in = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32);
    Z2EZ* other = Make(kPointC, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_TRUE(in && other);
    const ComValue a = UUIDValue(kPointA);
    const ComValue one = Val("I32(1)");
    {
        CaptureStdout quiet;
        // The source is only an ID here, no local point, yet its event leaves a dynamic connection
        // at the input.
        ASSERT_EQ(0, Z2EZ_RemoteEvents(in, &a, 2, 1, &one, clock_.Monotonic()));
    }
    ASSERT_EQ(1u, in->m_Connections->m_Connections.count);
    // The second entry becomes "UUID(nonsense)", which yields no connection: one connection is
    // counted below, but two entries are in the file.
    Bind(other, {{kPointA, 1}, {"nonsense", 0}});
    Run(100);
    EXPECT_EQ(0u, in->m_Connections->m_Connections.count);  // cleared by another point's new list
    ASSERT_EQ(1u, other->m_Connections->m_Connections.count);
    Run(1000);
    json_t* stored = Stored(kPointC);
    ASSERT_NE(nullptr, stored);
    json_t* con = json_object_get(stored, "con");
    ASSERT_TRUE(json_is_array(con));
    EXPECT_EQ(2u, json_array_size(con));  // stored as given
    // con is borrowed from stored, so this must come after its last use.
    json_decref(stored);

    // Back from the file at the next start, and a list without the target removes it.
    Drop(other);
    // Made again with the same ID and no initial settings, so the connection and its mode 1 can
    // only come from the stored file.
    other = Make(kPointC, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(1u, other->m_Connections->m_Connections.count);
    EXPECT_TRUE(SameValue(a, First(other)->m_TargetID));
    EXPECT_EQ(1, First(other)->m_Mode);
    Bind(other, {{kPointA, 0}});
    EXPECT_EQ(0, First(other)->m_Mode);
    Bind(other, {});
    EXPECT_EQ(0u, other->m_Connections->m_Connections.count);
}

class Z2EZRemoteTest : public Z2EZConnectionsTest {
  protected:
    // Replaces the base SetUp instead of calling it, since that would start the device without a
    // rOzo device, and StartDevice must run once.
    void SetUp() override { StartDevice(true); }
    // What the point session sent (instance 2) in one pass.
    std::vector<Sent> PointMessages() {
        // The order matters: the device pass creates the messages, the node's work handles them
        // and Drain collects them. The clock isn't moved here, so callers advance it first.
        Pass();
        node_.Work(clock_.Monotonic());
        std::vector<Sent> out;
        for (const Sent& s : node_.Drain(clock_.Monotonic()))
            if (s.header.type != 1 && s.header.sessionInstance.type == ComValue_Type_UI8 &&
                s.header.sessionInstance.value.ui8 == 2)
                out.push_back(s);
        return out;
    }
    // The answer of the controller `kRemote` to a request.
    void AnswerFrom(const Sent& request, const Bytes& body) {
        Incoming a(9, nullptr);
        // The message ID, sequence and session are taken from the request so that the answer is
        // matched to it; the sender becomes the target's address.
        a.header.messageID = request.header.messageID;
        a.header.sequence = request.header.sequence;
        a.From(UUIDValue(kRemote)).To(controller_).Session(request.header.sessionID, request.header.sessionInstance);
        a.body = body;
        CaptureStdout quiet;
        (void)node_.Receive(a.header, a.body, clock_.Monotonic());
    }
};

TEST_F(Z2EZRemoteTest, UnknownTargetIsSearchedOnceASecondThenSentEventsWhereItWasFound) {
    Z2EZ* out = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, out);
    Bind(out, {{kPointB, 0}});
    clock_.Advance(100);
    std::vector<Sent> sent = PointMessages();
    ASSERT_EQ(1u, sent.size());
    const Sent search = sent[0];
    EXPECT_EQ("Search", Method(search));
    EXPECT_EQ(8u, search.header.type);
    EXPECT_EQ(ComValue_Type_NONE, search.header.destination.type);
    Buffer b;
    // The expected body is built with the same Buffer calls: a byte 1, then the target's ID.
    // Comparing all bytes also catches anything extra at the end.
    ASSERT_EQ(0, Buffer_Allocate(&b, 64, 1));
    ASSERT_EQ(0, Buffer_AddUInt8(&b, 1));
    const ComValue target = UUIDValue(kPointB);
    ASSERT_EQ(0, Buffer_AddComValue(&b, &target));
    EXPECT_EQ(Bytes(b.m_Buffer, b.m_Buffer + b.m_DataSize), search.body);
    Buffer_Free(&b);
    // Still outstanding: no second search.
    clock_.Advance(500);
    EXPECT_TRUE(PointMessages().empty());

    // Version 1 and status 0: the answer that counts as found.
    AnswerFrom(search, Bytes{1, 0});
    EXPECT_EQ(ComValue_Type_UUID, First(out)->m_RemoteAddress.type);
    // A search goes to all and waits for further answers until its time-out; after it the
    // connection sends its events to where the target was found.
    for (int i = 0; i < 30; i++) {
        clock_.Advance(100);
        sent = PointMessages();
        if (!sent.empty()) break;
    }
    // List broadcasts are "Events" too, but of type 5; type 8 picks the message sent to one
    // controller.
    const auto events = std::find_if(sent.begin(), sent.end(),
                                     [](const Sent& s) { return Method(s) == "Events" && s.header.type == 8; });
    ASSERT_NE(sent.end(), events);
    EXPECT_TRUE(SameValue(UUIDValue(kRemote), events->header.destination));
    Buffer e;
    ASSERT_EQ(0, Buffer_Allocate(&e, 64, 1));
    ASSERT_EQ(0, Buffer_AddBuffer(&e, events->body.data(), static_cast<uint32_t>(events->body.size())));
    // The mode starts at 9 so that a read that leaves it untouched can't pass for the expected
    // mode 0.
    uint8_t version = 0, bits = 0, mode = 9;
    ComValue t, src, val;
    // The fields must be read in the order they were written: version, target, source, bits, mode,
    // value.
    ASSERT_EQ(0, Buffer_ReadUInt8(&e, &version));
    ASSERT_EQ(0, Buffer_ReadComValue(&e, &t));
    ASSERT_EQ(0, Buffer_ReadComValue(&e, &src));
    ASSERT_EQ(0, Buffer_ReadUInt8(&e, &bits));
    ASSERT_EQ(0, Buffer_ReadUInt8(&e, &mode));
    ASSERT_EQ(0, Buffer_ReadComValue(&e, &val));
    Buffer_Free(&e);
    EXPECT_EQ(1, version);
    EXPECT_TRUE(SameValue(target, t));
    EXPECT_TRUE(SameValue(out->m_ID, src));
    EXPECT_EQ(1 | 16, bits);  // a new connection, and the point saw its list change
    EXPECT_EQ(0, mode);
    // No value was ever set on the output, so the event carries zero in the point's own type.
    EXPECT_STREQ("I32(0)", ComValue_ToString(&val));
}

TEST_F(Z2EZRemoteTest, OnlyASuccessfulSearchAnswerIsTakenAsWhereTheTargetIs) {
    Z2EZ* out = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, out);
    Bind(out, {{kPointB, 0}});
    // The next search, once the previous one has ended (the list's broadcasts are let pass).
    auto nextSearch = [&](Sent* search) {
        // Up to 100 passes of 100 ms, so a search has ten seconds to appear before the test fails.
        for (int i = 0; i < 100; i++) {
            clock_.Advance(100);
            for (const Sent& s : PointMessages())
                if (Method(s) == "Search") {
                    *search = s;
                    return true;
                }
        }
        return false;
    };
    // An answer is a version byte and a status byte, where 0xFF is -1 as a signed byte. The last
    // two bodies end too early to hold a status.
    const struct {
        const char* what;
        Bytes body;
    } refusals[] = {{"status -1 (the point is not visible)", {1, 0xFF}}, {"another version", {2, 0}}, {"no status", {1}},
                    {"empty", {}}};
    Sent search;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // Getting another search each round also shows that a refused answer doesn't stop the
        // searching.
        ASSERT_TRUE(nextSearch(&search));
        AnswerFrom(search, r.body);
        EXPECT_EQ(ComValue_Type_NONE, First(out)->m_RemoteAddress.type);
    }
    ASSERT_TRUE(nextSearch(&search));
    AnswerFrom(search, Bytes{1, 0});
    EXPECT_EQ(ComValue_Type_UUID, First(out)->m_RemoteAddress.type);
}

TEST_F(Z2EZRemoteTest, ListBroadcastAtStartThenEveryTwentyMinutesAndSoonAfterAChange) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, p);
    // The clock runs on between calls, so consecutive windows join up and a deadline can be caught
    // between two of them.
    auto broadcasts = [&](uint64_t ms) {
        int n = 0;
        for (uint64_t t = 0; t < ms; t += 50) {
            clock_.Advance(50);
            for (const Sent& s : PointMessages())
                if (s.header.type == 5 && Method(s) == "Events") n++;
        }
        return n;
    };
    EXPECT_EQ(1, broadcasts(2500));  // the pacing starts 2 s after the device
    // With a gap of 20 minutes this window is 1190 s long and must stay silent; the next 10 s
    // complete the gap.
    EXPECT_EQ(0, broadcasts(Z2EZ_Connections_IdleGapMS - 10000));
    EXPECT_EQ(1, broadcasts(10000));
    ComValue v = Val("I32(4)");
    (void)Z2EZ_SetValue(p, &v);
    // The same bracket for a change: nothing until a second before the gap is over, then one
    // broadcast by 100 ms after it.
    EXPECT_EQ(0, broadcasts(Z2EZ_Connections_EventsGapMS - 1000));
    EXPECT_EQ(1, broadcasts(1100));
    // High-speed mode: half a second after a change, a minute without.
    Z2EZDevice_UpdateHighspeed(g_Z2EZDevice, clock_.Monotonic());
    v = Val("I32(5)");
    (void)Z2EZ_SetValue(p, &v);
    EXPECT_EQ(1, broadcasts(600));
    EXPECT_EQ(0, broadcasts(1000));
}

TEST_F(Z2EZRemoteTest, APointReleasedWhileItsBroadcastIsOutstandingLeavesNothingBehind) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, p);
    Bind(p, {{kPointB, 0}});
    bool sent = false;
    // At most 60 steps of 50 ms, 3 s in all, which covers the 2 s start. It stops at the first
    // broadcast, while that is still unanswered.
    for (int i = 0; i < 60 && !sent; i++) {
        clock_.Advance(50);
        for (const Sent& s : PointMessages()) sent = sent || (s.header.type == 5 && Method(s) == "Events");
    }
    ASSERT_TRUE(sent);
    // Kept aside because Drop frees the point, while the list has to outlive it.
    Z2EZ_Connections* list = p->m_Connections;
    ASSERT_EQ(1, list->m_Sending);
    Drop(p);
    // The broadcast still refers to the list: it waits for the broadcast's end.
    EXPECT_EQ(1, list->m_ReleasePending);
    EXPECT_EQ(nullptr, list->m_Point);
    // Only the node works here, for 4 s of test time, to let the outstanding requests end. The
    // list must not be read after this, as it may be gone.
    for (int i = 0; i < 40; i++) {
        clock_.Advance(100);
        node_.Work(clock_.Monotonic());
        (void)node_.Drain(clock_.Monotonic());
    }
    // Freed at the end of the broadcast (and of the connection's search): AddressSanitizer
    // reports the records as leaked otherwise, and any later use of them.
}

TEST_F(Z2EZRemoteTest, AtMostTenBroadcastsAreOutstandingInAStep) {
    std::vector<std::string> ids;
    for (int i = 0; i < 25; i++) {
        char id[40];
        // The number is padded to the twelve digits of a UUID's last group, so i = 0 gives
        // 000000000100; 36 characters and the end mark fit in 40.
        std::snprintf(id, sizeof id, "a0000000-0000-4000-8000-%012d", i + 100);
        ids.push_back(id);
        ASSERT_NE(nullptr, Make(ids.back().c_str(), Z2EZ_Direction_Output, ComValue_Type_UI8));
    }
    int first = 0;
    Pass();  // starts the pacing
    clock_.Advance(Z2EZDevice_TransmitStartMS);
    Pass();
    // m_Sending is 1 while a list's broadcast is outstanding, so the sum counts them: 25 points
    // are waiting, but one step starts no more than the maximum.
    for (auto& p : points_) first += p->m_Connections->m_Sending;
    EXPECT_EQ(Z2EZDevice_TransmitMax, first);
}

}  // namespace
