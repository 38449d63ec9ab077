// The relay network layer: the registration exchange with the relay server, its repetition and
// its end with the link, the server's system values, the routing of packets to the memberships
// and the local delivery of what one membership sends to another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// The layer's hooks receive nothing but the layer, and the tests set them to lambdas without
// captures, so the counts sit in globals. SetUp zeroes them because globals outlive a test.
int g_registeredCalls = 0;
int g_disconnectedCalls = 0;

// Each test builds its Stack in its own body, after SetUp has put the handshake settings in place,
// and the Stack is gone again before TearDown calls Args_Dispose.
class RelayNetworkLayer : public ::testing::Test {
protected:
    void SetUp() override {
        UseSampleHandshakeSettings();
        g_registeredCalls = 0;
        g_disconnectedCalls = 0;
    }
    void TearDown() override { Args_Dispose(); }
    TestClock clock;
};

// A membership that counts what its channel 1 receives.
struct Member {
    // Belongs to the layer: once wNetworkLayer_DisposeNetwork has had it, this pointer must not be
    // used again, while kinds is the Member's own and stays readable.
    wNetworkSubLayer* network = nullptr;
    wNetworkChannel* channel = nullptr;
    std::vector<uint8_t> kinds;
    // A plain function pointer carries no object, so the Member is found through m_Owner, which
    // Open sets by passing this to SetUtilizer. A Member must therefore stay at its address while
    // its channel is in use.
    static void Handler(wNetworkChannel* ch, DoradozPacket* p) {
        static_cast<Member*>(ch->m_Owner)->kinds.push_back(p->m_Kind);
    }
    // Marks the membership registered by a direct call, so the routing tests need no exchange with
    // the server. It returns void because ASSERT_NE leaves the function with a bare return.
    void Open(wNetworkLayer* layer, const char* id, uint16_t device) {
        network = wNetworkLayer_CreateNetwork(layer, id, static_cast<uint8_t>(std::strlen(id)), device, kUUID);
        ASSERT_NE(nullptr, network);
        (void)wNetworkSubLayer_Registered(network);
        channel = wNetworkSubLayer_Listen(network, 1, nullptr, nullptr);
        ASSERT_NE(nullptr, channel);
        wNetworkChannel_SetUtilizer(channel, kUUID, Handler, this);
    }
    static constexpr char kUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";
};

}  // namespace

TEST_F(RelayNetworkLayer, TheControllerRegistersByAnsweringTheChallengeAndThenItsNetworksRegister) {
    Stack s;
    s.network.m_OnRegistered = [](wNetworkLayer*) { ++g_registeredCalls; };
    // Created before the link is up, so it has to wait for the layer: its own first request
    // appears after the layer's CHA_RESP has been accepted.
    wNetworkSubLayer* member = wNetworkLayer_CreateNetwork(&s.network, "abc", 3, 0xFFFF, Member::kUUID);
    ASSERT_NE(nullptr, member);
    EXPECT_EQ(wNetworkSubLayer_DISCONNECTED, member->m_State);
    s.c.Connect();
    wNetworkLayer_Connected(&s.network);
    s.Pass();
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    const Packet& rv = sent[0];
    EXPECT_EQ("RV_REQ", rv.method);
    EXPECT_EQ(0, rv.kind);
    EXPECT_EQ(2, rv.type);
    EXPECT_EQ(1, rv.id);
    EXPECT_EQ(1, rv.header);
    EXPECT_EQ("", rv.network);
    EXPECT_EQ((Bytes{0x00, 0x01}), rv.payload) << "the vendor id";

    // Asked again every 5 s while no answer completes it.
    clock.Advance(5000);
    s.Pass();
    EXPECT_TRUE(s.Sent().empty()) << "not before 5 s have passed";
    // The comparison is strict: nothing goes at 5000 ms, the request goes at 5001 ms.
    clock.Advance(1);
    s.Pass();
    EXPECT_EQ("RV_REQ", Methods(s.Sent()));

    s.Inject(ServerPacket(2, "RV_RESP", {0xDE, 0xAD, 0x00, 0x42}));
    s.Pass();
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("CHA_REQ", sent[0].method);
    EXPECT_EQ((Bytes{0xDE, 0xAD, 0x00, 0x42}), sent[0].payload) << "the challenge unchanged";

    s.Inject(ServerPacket(2, "CHA_RESP", {0}));
    s.Pass();
    EXPECT_EQ(wNetworkLayer_State_Registering, s.network.m_State) << "a result other than 1 changes nothing";
    // The clock has not moved since the last RV_REQ, so the 5 s interval cannot be what sends the
    // next one.
    s.Inject(ServerPacket(2, "RV_REQ", {}));
    s.Pass();
    EXPECT_EQ("RV_REQ", Methods(s.Sent())) << "the server asks again: the controller answers at once";

    // Both answers are waiting before the same pass, so the second one meets a layer that is
    // already registered.
    s.Inject(ServerPacket(2, "CHA_RESP", {1}));
    s.Inject(ServerPacket(2, "CHA_RESP", {1}));
    s.Pass();
    EXPECT_EQ(wNetworkLayer_State_Registered, s.network.m_State);
    EXPECT_EQ(1, g_registeredCalls) << "a repeated answer changes nothing";
    // The membership was told and registers in its network in the same pass.
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("VNW_REQ", sent[0].method);
    // 20 s is four times the layer's interval, so an RV_REQ repetition still running would show up
    // beside the VNW_REQ.
    clock.Advance(20000);
    s.Pass();
    s.Pass();
    EXPECT_EQ("VNW_REQ", Methods(s.Sent())) << "only the membership asks again";
}

TEST_F(RelayNetworkLayer, RegistrationRequestsWaitInTheLinkWhileItIsDownAndGoWithIt) {
    Stack s;
    // The link is not connected in this test. Each round comes 5001 ms after the one before, just
    // past the interval, so four rounds queue four requests and write no byte.
    for (int i = 0; i < 4; ++i) {
        wNetworkLayer_Work(&s.network, SystemMonotonicMS());
        clock.Advance(5001);
    }
    EXPECT_EQ(4, s.c.link.m_SlotsInUse);
    EXPECT_TRUE(s.c.pair.a.written.empty());
    CaptureStdout out;
    s.network.m_OnDisconnected = [](wNetworkLayer*) { ++g_disconnectedCalls; };
    // The link goes first and gives back its slots, then the layer is told. Telling the layer
    // twice shows that its hook runs on the change of state, not on every call.
    wLinkLayer_Disconnected(&s.c.link);
    wNetworkLayer_Disconnected(&s.network);
    wNetworkLayer_Disconnected(&s.network);
    EXPECT_EQ(0, s.c.link.m_SlotsInUse);
    EXPECT_EQ(1, g_disconnectedCalls) << "told once";
    EXPECT_EQ(wNetworkLayer_State_Disconnected, s.network.m_State);
    // The loop left the clock 5001 ms past the fourth request, so the interval alone would let
    // another one out. The disconnected state holds it back.
    wNetworkLayer_Work(&s.network, SystemMonotonicMS());
    EXPECT_EQ(0, s.c.link.m_SlotsInUse) << "no registration while disconnected";
    wNetworkLayer_ReConnected(&s.network);
    wNetworkLayer_Work(&s.network, SystemMonotonicMS());
    EXPECT_EQ(1, s.c.link.m_SlotsInUse) << "a reconnect registers again at once";
}

TEST_F(RelayNetworkLayer, TheServersAddressAndTimeAreKept) {
    Stack s;
    s.c.Connect();
    // The first byte is the form, 1, and a 32-bit value follows, high byte first: C0 A8 01 02
    // becomes 0xC0A80102. No CHA_RESP has come yet, so these values do not depend on registration.
    s.Inject(ServerPacket(1, "IP", {1, 0xC0, 0xA8, 0x01, 0x02}));
    s.Inject(ServerPacket(1, "NTC", {1, 0x65, 0x92, 0x00, 0x00}));
    s.Pass();
    EXPECT_EQ(0xC0A80102u, s.network.m_Address);
    EXPECT_EQ(0x65920000u, s.network.m_ServerTime);
    // The running time counts whole seconds: 2500 ms add 2.
    clock.Advance(2500);
    s.Pass();
    EXPECT_EQ(0x65920000u + 2, s.network.m_ServerTimeNow);
    // The first packet has form 2 with a full value, the second has form 1 with one byte where
    // four are needed.
    s.Inject(ServerPacket(1, "IP", {2, 1, 1, 1, 1}));
    s.Inject(ServerPacket(1, "IP", {1, 1}));
    s.Pass();
    EXPECT_EQ(0xC0A80102u, s.network.m_Address) << "another form or a short value is passed over";
}

TEST_F(RelayNetworkLayer, PacketsReachTheMembershipsTheyAreAddressedTo) {
    Stack s;
    s.c.Connect();
    // abc7 and abc8 share a network, abc7 and abd7 share a device id, and "ab" is a prefix of
    // "abc", which catches a name comparison that ignores the length.
    Member abc7, abc8, abd7, ab7;
    abc7.Open(&s.network, "abc", 7);
    abc8.Open(&s.network, "abc", 8);
    abd7.Open(&s.network, "abd", 7);
    ab7.Open(&s.network, "ab", 7);
    struct Case {
        const char* name;
        uint8_t kind;
        const char* network;
        uint16_t dst;
        int abc7, abc8, abd7, ab7;
    };
    // There are three ways of routing here: kinds 1 and 2 need network and device to match, 4 and
    // 5 the network alone, 7 and 8 neither, so "zzz" and the empty name still reach all four.
    const Case cases[] = {
        {"kind 5 to every member of abc", 5, "abc", 0, 1, 1, 0, 0},
        {"kind 4 likewise", 4, "abc", 0, 1, 1, 0, 0},
        {"kind 8 to every network", 8, "zzz", 0, 1, 1, 1, 1},
        {"kind 7 likewise", 7, "", 0, 1, 1, 1, 1},
        {"kind 2 to device 7 of abc", 2, "abc", 7, 1, 0, 0, 0},
        {"kind 1 to device 8 of abc", 1, "abc", 8, 0, 1, 0, 0},
        {"kind 1 to a device that is not here", 1, "abc", 9, 0, 0, 0, 0},
        {"kind 4 to ab, which abc only begins with", 4, "ab", 0, 0, 0, 0, 1},
        {"kind 4 to abcd, which begins with abc", 4, "abcd", 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (Member* m : {&abc7, &abc8, &abd7, &ab7}) m->kinds.clear();
        Packet p = ServerPacket(5, "X", {}, k.kind, k.network, k.dst, 1);
        p.id = 500;
        s.Inject(p);
        s.Pass();
        EXPECT_EQ(k.abc7, static_cast<int>(abc7.kinds.size()));
        EXPECT_EQ(k.abc8, static_cast<int>(abc8.kinds.size()));
        EXPECT_EQ(k.abd7, static_cast<int>(abd7.kinds.size()));
        EXPECT_EQ(k.ab7, static_cast<int>(ab7.kinds.size()));
        // Discards what the case made the memberships send, such as the acknowledgement of the
        // kind 2 request, before the next case.
        s.Sent();
    }
}

TEST_F(RelayNetworkLayer, APacketForAnotherLocalMemberReachesItAtOnceAndStillGoesToTheServer) {
    Stack s;
    s.c.Connect();
    Member a, b;
    a.Open(&s.network, "abc", 7);
    b.Open(&s.network, "abc", 8);
    struct Answers {
        std::vector<int> statuses;
        static int Callback(wNetworkSubLayer*, void*, int status, void* user) {
            static_cast<Answers*>(user)->statuses.push_back(status);
            return 1;
        }
    } answers;
    DoradozPacket request;
    ASSERT_EQ(0, wNetworkChannel_CreatePacket(a.channel, &request, 2, 1, 8, "GET", 3, 2));
    DoradozLayer_AddUInt16(&request, 0x0102);
    // The whole round trip happens inside this call: b handles the request, its acknowledgement
    // comes back to a, and the callback runs. The checks below therefore need no Pass.
    ASSERT_EQ(0, wNetworkChannel_SendPacket(a.channel, &request, Answers::Callback, 10, &answers));
    // b's channel took the request and acknowledged it, which a matched while it was sending.
    EXPECT_EQ((std::vector<uint8_t>{2}), b.kinds);
    EXPECT_TRUE(a.kinds.empty()) << "the sender does not get its own packet back";
    EXPECT_EQ((std::vector<int>{3}), answers.statuses);
    EXPECT_EQ(0u, a.channel->m_Pending.count);
    // Both go to the server as well; the acknowledgement was queued first, while the request was
    // still being delivered here.
    const std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(3, sent[0].kind);
    EXPECT_EQ(8, sent[0].src);
    EXPECT_EQ(7, sent[0].dst);
    EXPECT_EQ(2, sent[1].kind);
    EXPECT_EQ((Bytes{1, 2}), sent[1].payload);
    EXPECT_EQ((std::vector<int>{3}), answers.statuses) << "the link's reports reach no freed request";
}

TEST_F(RelayNetworkLayer, ThereAre4096NetworkSlots) {
    Stack s;
    for (int i = 0; i < wNetworkLayer_NetworkSlots; ++i)
        ASSERT_NE(nullptr, wNetworkLayer_CreateNetwork(&s.network, "n", 1, static_cast<uint16_t>(i), "")) << i;
    EXPECT_EQ(nullptr, wNetworkLayer_CreateNetwork(&s.network, "n", 1, 1, ""));
    wNetworkLayer_DisposeNetwork(s.network.m_Networks[100]);
    EXPECT_EQ(nullptr, s.network.m_Networks[100]);
    // Slot 100 is the one free place in a full table, so the new membership has to land there.
    wNetworkSubLayer* again = wNetworkLayer_CreateNetwork(&s.network, "m", 1, 1, "");
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(100, again->m_SlotIndex);
}

TEST_F(RelayNetworkLayer, MembershipsKeepTheirPacketsWhileSlotsAroundThemEmptyAndFillAgain) {
    // The layer walks only up to its highest slot in use: packets must still reach every
    // membership, below a hole and in the highest slot, as slots empty and fill again.
    Stack s;
    s.c.Connect();
    // The index in m is not the slot: further down m[5] goes to slot 2 and m[6] to slot 4. The
    // expected lists hold indexes in m.
    Member m[7];
    for (int i = 0; i < 5; ++i) m[i].Open(&s.network, "abc", static_cast<uint16_t>(10 + i));
    auto broadcast = [&](const char* what, std::vector<int> expected) {
        SCOPED_TRACE(what);
        for (Member& x : m) x.kinds.clear();
        // Kind 8 goes to every network, so a live membership missing from got is one the layer's
        // walk did not reach.
        Packet p = ServerPacket(5, "X", {}, 8, "abc", 0, 1);
        p.id = 600;
        s.Inject(p);
        s.Pass();
        std::vector<int> got;
        for (int i = 0; i < 7; ++i)
            if (!m[i].kinds.empty()) got.push_back(i);
        EXPECT_EQ(expected, got);
        s.Sent();
    };
    broadcast("five in slots 0-4", {0, 1, 2, 3, 4});
    wNetworkLayer_DisposeNetwork(m[4].network);  // the highest
    wNetworkLayer_DisposeNetwork(m[2].network);  // a hole below it
    broadcast("the highest and a hole gone", {0, 1, 3});
    m[5].Open(&s.network, "abc", 15);
    EXPECT_EQ(2, m[5].network->m_SlotIndex) << "the lowest free slot first";
    // Slots 0 to 3 are taken by now, so this one goes above the highest slot in use and the end of
    // the walk has to move up again.
    m[6].Open(&s.network, "abc", 16);
    EXPECT_EQ(4, m[6].network->m_SlotIndex);
    broadcast("both slots filled again", {0, 1, 3, 5, 6});
    // Leaves one membership, in slot 4. A walk bounded by the number of memberships would stop
    // after slot 0 and miss it.
    for (int i : {0, 1, 3, 5}) wNetworkLayer_DisposeNetwork(m[i].network);
    broadcast("only the highest slot left", {6});
    // The one left still works and hears that the link went down.
    wNetworkLayer_Disconnected(&s.network);
    EXPECT_EQ(wNetworkSubLayer_DISCONNECTED, m[6].network->m_State);
}
