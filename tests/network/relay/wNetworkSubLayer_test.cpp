// Virtual network memberships: registration under the network id with an assigned device id,
// the channels' "LISTEN" and "UNLISTEN", discovery and announcements, leaving and moving, and
// what a lost link does to them.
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

// The text is 36 characters, and the closing zero makes 37 bytes. The discovery answer carries all
// 37.
constexpr char kUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";

// The callbacks that write to these two capture nothing and so cannot reach the fixture. SetUp
// resets both, which keeps one test's calls out of the next.
std::vector<uint8_t> g_firstFlags;
int g_moves = 0;

// The tests play the server by hand. Inject puts a server packet on the link, Pass lets the layers
// read and work, and Sent takes whatever went out since it was last called. A bare Sent()
// therefore throws away traffic that the next check must not count.
class RelayMembership : public ::testing::Test {
protected:
    void SetUp() override {
        UseSampleHandshakeSettings();
        g_firstFlags.clear();
        g_moves = 0;
        s.c.Connect();
        // The layer is told directly that it is registered, without an exchange of packets. A
        // membership created afterwards can then start registering at once.
        wNetworkLayer_Registered(&s.network);
        s.Sent();
    }
    void TearDown() override { Args_Dispose(); }

    // A membership of "abc" registered with device id 12.
    wNetworkSubLayer* Registered(const char* id = "abc") {
        // Device id 0xFFFF means that none is wanted in particular, so the server assigns one.
        wNetworkSubLayer* n = wNetworkLayer_CreateNetwork(&s.network, id, static_cast<uint8_t>(std::strlen(id)), 0xFFFF, kUUID);
        EXPECT_NE(nullptr, n);
        s.Pass();
        s.Sent();
        // The payload is a status byte, 0 for success, and the device id with its high byte first:
        // 0, 12 gives 12. The packet is addressed to 0xFFFF because the membership has no id of
        // its own yet.
        s.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 12}, 0, id, 0xFFFF));
        s.Pass();
        EXPECT_EQ(wNetworkSubLayer_REGISTERED, n->m_State);
        return n;
    }

    // Members are built in this order and destroyed in reverse, so the test clock exists for the
    // whole life of the stack.
    TestClock clock;
    Stack s;
};

}  // namespace

TEST_F(RelayMembership, ItRegistersForAnAssignedDeviceIdAndThenListensOnItsChannels) {
    // At 70 characters the id is longer than a membership keeps. It is cut to 64, and the cut form
    // is what goes on the wire and what the server's packets must name.
    const std::string longID(70, 'x');
    wNetworkSubLayer* n = wNetworkLayer_CreateNetwork(&s.network, longID.c_str(), 70, 0xFFFF, kUUID);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(64, n->m_NetworkIDLength);
    EXPECT_EQ(std::string(64, 'x'), std::string(n->m_NetworkID));
    EXPECT_EQ(wNetworkSubLayer_UNREGISTERED, n->m_State) << "the layer is registered: it starts at once";
    // Listening is allowed before the registration. The channel is only noted here, and its LISTEN
    // waits until a device id has been assigned.
    wNetworkChannel* c97 = wNetworkSubLayer_Listen(n, 97, [](wNetworkChannel*, uint8_t f) { g_firstFlags.push_back(f); }, nullptr);
    wNetworkChannel* c12 = wNetworkSubLayer_Listen(n, 12, nullptr, nullptr);
    ASSERT_NE(nullptr, c97);
    ASSERT_NE(nullptr, c12);

    s.Pass();
    std::vector<Packet> sent = s.Sent();
    // One packet only: the two channels must not ask for anything before the membership is
    // registered.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("VNW_REQ", sent[0].method);
    EXPECT_EQ(3, sent[0].type);
    EXPECT_EQ(0, sent[0].kind);
    EXPECT_EQ("", sent[0].network);
    // The request is 67 bytes: the length 64, the 64 characters, 0 for an id that is not fixed,
    // and 0xFFFF as the device id.
    Bytes expected{64};
    expected.insert(expected.end(), 64, 'x');
    expected.insert(expected.end(), {0, 0xFF, 0xFF});
    EXPECT_EQ(HexBytes(expected), HexBytes(sent[0].payload)) << "id length, id, not fixed, no device id";

    CaptureStdout out;
    // Status 3 is a refusal. It is printed but does not end the attempt: the membership stays in
    // REGISTERING and repeats the request once 5 s have passed.
    s.Inject(ServerPacket(3, "VNW_RESP", {3, 0, 0}, 0, std::string(64, 'x'), 0xFFFF));
    s.Pass();
    EXPECT_NE(std::string::npos, out.Stop().find("Error connecting to VNW: 3\r\n"));
    EXPECT_EQ(wNetworkSubLayer_REGISTERING, n->m_State);
    clock.Advance(5000);
    s.Pass();
    s.Pass();
    EXPECT_EQ("VNW_REQ", Methods(s.Sent())) << "asked again after 5 s";

    s.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 12}, 0, std::string(64, 'x'), 0xFFFF));
    s.Pass();
    EXPECT_EQ(12, n->m_DeviceID);
    s.Pass();
    sent = s.Sent();
    ASSERT_EQ(2u, sent.size());
    for (const Packet& p : sent) {
        EXPECT_EQ("LISTEN", p.method);
        EXPECT_EQ(4, p.type);
        EXPECT_EQ(12, p.src) << "the assigned device id is the source from now on";
        EXPECT_EQ(std::string(64, 'x'), p.network);
    }
    EXPECT_EQ(97, sent[0].channel);
    EXPECT_EQ(12, sent[1].channel);
    EXPECT_EQ(wNetworkChannel_State_ListenSent, c97->m_State);

    // Only channel 97 gets an answer, which shows that answers are matched by channel number and
    // that one channel's success does not carry over to the other.
    s.Inject(ServerPacket(4, "LISTEN", {0}, 0, std::string(64, 'x'), 12, 97));
    s.Pass();
    EXPECT_EQ(wNetworkChannel_State_Registered, c97->m_State);
    EXPECT_EQ(wNetworkChannel_State_ListenSent, c12->m_State) << "no answer, no registration";
    // The callback given to Listen ran once, with flag 1, when the server's answer arrived and not
    // when Listen was called.
    EXPECT_EQ((std::vector<uint8_t>{1}), g_firstFlags);

    // The two bytes are read high byte first, so 0x12, 0x34 becomes 0x1234.
    s.Inject(ServerPacket(3, "VNW_INFO", {0x12, 0x34}, 0, std::string(64, 'x'), 12));
    // The same method name works in both directions. Coming from the server it makes a registered
    // membership send its own request again, without the 5 s wait.
    s.Inject(ServerPacket(3, "VNW_REQ", {}, 0, std::string(64, 'x'), 12));
    s.Pass();
    s.Pass();  // a pass reads at most 127 bytes
    EXPECT_EQ(0x1234, n->m_NetworkInfo);
    EXPECT_EQ("VNW_REQ", Methods(s.Sent())) << "the server asks: sent at once";
}

TEST_F(RelayMembership, ListeningAgainReusesTheChannelAndThereAre256) {
    wNetworkSubLayer* n = Registered();
    wNetworkChannel* first = wNetworkSubLayer_Listen(n, 97, nullptr, nullptr);
    ASSERT_NE(nullptr, first);
    auto handler = [](wNetworkChannel*, DoradozPacket*) {};
    // The channel number is the key, so a second Listen returns the existing object. Code that
    // holds the first pointer then sees its callbacks change.
    wNetworkChannel* again = wNetworkSubLayer_Listen(n, 97, nullptr, handler);
    EXPECT_EQ(first, again);
    EXPECT_EQ(handler, again->m_Handler) << "the callbacks are replaced";
    // Every one of the 256 numbers has its slot; listening on one again finds it.
    std::vector<wNetworkChannel*> all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Number 97 comes up again here and must give back the channel from above.
    for (int number = 0; number < 256; ++number) {
        all.push_back(wNetworkSubLayer_Listen(n, static_cast<uint8_t>(number), nullptr, nullptr));
        ASSERT_NE(nullptr, all.back()) << number;
    }
    EXPECT_EQ(all[97], first);
    EXPECT_EQ(all[200], wNetworkSubLayer_Listen(n, 200, nullptr, nullptr));
    EXPECT_EQ(all[200], wNetworkSubLayer_GetChannel(n, 200));
}

TEST_F(RelayMembership, NetworkDiscoveryIsAnsweredOnlyWhenAskedOfEveryNetwork) {
    wNetworkSubLayer* n = Registered();
    ASSERT_NE(nullptr, wNetworkSubLayer_Listen(n, 115, nullptr, nullptr));
    ASSERT_NE(nullptr, wNetworkSubLayer_Listen(n, 97, nullptr, nullptr));
    s.Pass();
    s.Sent();
    Packet discover = ServerPacket(3, "DISCOVER", {}, 5, "abc", 0);
    // The id and the source are set to unusual values so that the answer can be checked against
    // them: it must repeat id 900 and go to device 44.
    discover.id = 900;
    discover.src = 44;
    s.Inject(discover);
    s.Pass();
    EXPECT_TRUE(s.Sent().empty()) << "kind 5 is not answered";
    // Only the kind changes from the packet that was ignored, so the kind alone decides whether an
    // answer is sent.
    discover.kind = 8;
    s.Inject(discover);
    s.Pass();
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(9, sent[0].kind);
    EXPECT_EQ(900, sent[0].id);
    EXPECT_EQ(44, sent[0].dst);
    EXPECT_EQ(12, sent[0].src);
    // The answer lists the channels in the order they were listened on: the count 2, then 115 and
    // 97. The length 37 follows, then the UUID text with its closing zero, 41 bytes in all.
    Bytes expected{2, 115, 97, 37};
    expected.insert(expected.end(), kUUID, kUUID + 37);
    EXPECT_EQ(HexBytes(expected), HexBytes(sent[0].payload));

    CaptureStdout out;
    // The second payload byte is the announced channel, and the membership listens on 97. It
    // answers with a DISCOVER on that channel, addressed to the announcing device 31 and not to
    // the whole network.
    Packet announce = ServerPacket(3, "ANNOUNCE", {5, 97}, 1, "abc", 12);
    announce.src = 31;
    s.Inject(announce);
    s.Pass();
    EXPECT_NE(std::string::npos, out.Stop().find("Got NETWORK ANNOUNCE 5, 97\r\n"));
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("DISCOVER", sent[0].method);
    EXPECT_EQ(1, sent[0].kind);
    EXPECT_EQ(4, sent[0].type);
    EXPECT_EQ(97, sent[0].channel);
    EXPECT_EQ(31, sent[0].dst);
    EXPECT_EQ(0, sent[0].header);
    EXPECT_TRUE(sent[0].payload.empty());
}

TEST_F(RelayMembership, ARemovedMembershipLeavesTheNetworkOrGoesAtOnceWhenTheLinkIsDown) {
    wNetworkSubLayer* n = Registered();
    // The call only starts the removal. UNREGISTER goes out in the next pass and the membership
    // stays in its slot until the server answers or 2 s go by, so n may still be read until then,
    // but not afterwards.
    EXPECT_EQ(5, wNetworkSubLayer_DisposeNetwork(n));
    s.Pass();
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("UNREGISTER", sent[0].method);
    EXPECT_EQ("abc", sent[0].network);
    EXPECT_EQ(12, sent[0].src);
    EXPECT_EQ(wNetworkSubLayer_UNREGISTERING, n->m_State);
    clock.Advance(2000);
    s.Pass();
    s.Pass();
    EXPECT_EQ(nullptr, s.network.m_Networks[0]) << "gone 2 s later without an answer";

    n = Registered();
    (void)wNetworkSubLayer_DisposeNetwork(n);
    s.Pass();
    s.Sent();
    CaptureStdout out;
    // The same removal again, now with an answer. The clock is not advanced, so the slot can only
    // be emptied by the server's packet and not by the 2 s time-out.
    s.Inject(ServerPacket(3, "UNREGISTER", {0}, 0, "abc", 12));
    s.Pass();
    EXPECT_NE(std::string::npos, out.Stop().find("Unregistered from VNW(12): abc\r\n"));
    EXPECT_EQ(nullptr, s.network.m_Networks[0]) << "gone with the server's answer";

    n = Registered();
    CaptureStdout quiet;
    // With the link down no answer could arrive, so the removal skips UNREGISTER and the wait, and
    // the next pass empties the slot.
    wNetworkLayer_Disconnected(&s.network);
    EXPECT_EQ(wNetworkSubLayer_DISCONNECTED, n->m_State);
    (void)wNetworkSubLayer_DisposeNetwork(n);
    s.Pass();
    EXPECT_EQ(nullptr, s.network.m_Networks[0]) << "the link is down: disposed at once";
    EXPECT_TRUE(s.Sent().empty());
}

TEST_F(RelayMembership, ARemovalIsNotForgottenWhenTheLinkGoesAndComesBack) {
    wNetworkSubLayer* n = Registered();
    (void)wNetworkSubLayer_DisposeNetwork(n);
    CaptureStdout quiet;
    // No pass has run since the removal was asked for, so UNREGISTER has not been sent when the
    // link drops. The state must stay REMOVED here and not become DISCONNECTED, or the next
    // registration would revive the membership.
    wNetworkLayer_Disconnected(&s.network);
    EXPECT_EQ(wNetworkSubLayer_REMOVED, n->m_State);
    wNetworkLayer_Connected(&s.network);
    wNetworkLayer_Registered(&s.network);
    EXPECT_EQ(wNetworkSubLayer_REMOVED, n->m_State) << "it does not register again";
    s.Pass();
    // The server may still count the device as a member, so the postponed UNREGISTER is sent once
    // the link is back. It gets no answer here, and the 2 s time-out frees the slot.
    EXPECT_EQ("UNREGISTER", Methods(s.Sent()));
    clock.Advance(2000);
    s.Pass();
    s.Pass();
    EXPECT_EQ(nullptr, s.network.m_Networks[0]);
}

TEST_F(RelayMembership, AMovingMembershipRegistersUnderItsNewIdWithItsChannels) {
    wNetworkSubLayer* n = Registered();
    wNetworkChannel* c = wNetworkSubLayer_Listen(n, 97, nullptr, nullptr);
    s.Pass();
    s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, 97));
    s.Pass();
    s.Sent();
    // The hook counts its calls, so the check for 1 further down proves that the move is reported
    // once, after the server has confirmed the leaving.
    EventHooks_HookEvent(&n->m_Hooks, wNetworkSubLayer_Event_Moved, nullptr,
                         [](EventHooks*, int32_t, EventHook*, void*) { return ++g_moves; });
    // MoveTo sends UNREGISTER within the call itself, with no pass in between, unlike
    // DisposeNetwork. The new id is kept aside until the server confirms that the old network has
    // been left.
    ASSERT_EQ(0, wNetworkSubLayer_MoveTo(n, "newnet", 6, 0x0042));
    EXPECT_EQ("UNREGISTER", Methods(s.Sent()));
    EXPECT_EQ(wNetworkSubLayer_MOVING, n->m_State);
    CaptureStdout out;
    s.Inject(ServerPacket(3, "UNREGISTER", {0}, 0, "abc", 12));
    s.Pass();
    EXPECT_NE(std::string::npos, out.Stop().find("Unregistered from VNW(12): abc (Moving to newnet)\r\n"));
    EXPECT_EQ(1, g_moves);
    EXPECT_EQ(nullptr, n->m_MoveTarget);
    // The channel object survives the move but loses its registration, which is why a new LISTEN
    // for it must follow under the new id.
    EXPECT_EQ(wNetworkChannel_State_Unregistered, c->m_State);
    s.Pass();
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("VNW_REQ", sent[0].method);
    // The payload is the length 6, the id, 1 for a fixed device id, and 0x0042 with its high byte
    // first.
    EXPECT_EQ((Bytes{6, 'n', 'e', 'w', 'n', 'e', 't', 1, 0x00, 0x42}), sent[0].payload) << "a fixed device id now";
    // The answer is addressed to 0x42 and not to 0xFFFF, since the membership asked for that id
    // itself.
    s.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 0x42}, 0, "newnet", 0x42));
    s.Pass();
    s.Pass();
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("LISTEN", sent[0].method);
    EXPECT_EQ("newnet", sent[0].network);
}

TEST_F(RelayMembership, AListenWithoutAnswerIsSentAgainAfterItsTimeOut) {
    wNetworkSubLayer* n = Registered();
    wNetworkChannel* c = wNetworkSubLayer_Listen(n, 97, nullptr, nullptr);
    clock.Advance(1000);
    s.Pass();
    ASSERT_EQ("LISTEN", Methods(s.Sent()));
    ASSERT_EQ(wNetworkChannel_State_ListenSent, c->m_State);
    // The answer is lost. Nothing more while it may still come...
    for (uint32_t t = 0; t + 1 < wNetworkSubLayer_ListenAnswerS; ++t) {
        clock.Advance(1000);
        s.c.pair.a.Inject(MakeFrame(0x89, {}));  // the server keeps the link alive
        s.Pass();
        EXPECT_EQ("", Methods(s.Sent())) << t;
    }
    // ...then it is asked again, and the answer to that registers the channel.
    clock.Advance(1000);
    s.Pass();
    s.Pass();
    EXPECT_EQ("LISTEN", Methods(s.Sent()));
    s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, 97));
    s.Pass();
    EXPECT_EQ(wNetworkChannel_State_Registered, c->m_State);
    // The whole answer time passes once more. The time-out must apply only to a channel still
    // waiting in ListenSent, otherwise a registered one would be asked for again and again.
    clock.Advance(1000 * wNetworkSubLayer_ListenAnswerS);
    s.Pass();
    s.Pass();
    EXPECT_EQ("", Methods(s.Sent())) << "a registered channel is not asked for again";
}

TEST_F(RelayMembership, AnUnlistenedChannelIsDisposedWhenTheServerConfirms) {
    wNetworkSubLayer* n = Registered();
    wNetworkChannel* c = wNetworkSubLayer_Listen(n, 97, nullptr, nullptr);
    s.Pass();
    s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, 97));
    s.Pass();
    s.Sent();
    // The channel stays in its slot as UnlistenSent until the server confirms, so c may still be
    // read after the next pass. Once the confirmation has been worked, the number is no longer
    // found and c must not be used.
    wNetworkChannel_Unlisten(c);
    s.Pass();
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("UNLISTEN", sent[0].method);
    EXPECT_EQ(97, sent[0].channel);
    EXPECT_EQ(wNetworkChannel_State_UnlistenSent, c->m_State);
    s.Inject(ServerPacket(4, "UNLISTEN", {0}, 0, "abc", 12, 97));
    s.Pass();
    EXPECT_EQ(nullptr, wNetworkSubLayer_GetChannel(n, 97));
}

TEST_F(RelayMembership, ALostLinkLeavesMembershipsAndChannelsUntilTheNextRegistration) {
    wNetworkSubLayer* n = Registered();
    wNetworkChannel* c = wNetworkSubLayer_Listen(n, 97, nullptr, nullptr);
    s.Pass();
    s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, 97));
    s.Pass();
    s.Sent();
    CaptureStdout out;
    wNetworkLayer_Disconnected(&s.network);
    EXPECT_EQ(wNetworkSubLayer_DISCONNECTED, n->m_State);
    EXPECT_EQ(wNetworkChannel_State_Disconnected, c->m_State);
    DoradozPacket p;
    ASSERT_EQ(0, wNetworkChannel_CreatePacket(c, &p, 1, 1, 0, "M", 1, 0));
    // A packet can be created on a disconnected channel, but sending it returns 1 and must not
    // take a slot on the link. A slot held by a refused packet would be lost to later ones.
    EXPECT_EQ(1, wNetworkChannel_SendPacket(c, &p, nullptr, 0, nullptr)) << "refused while not registered";
    EXPECT_EQ(0, s.c.link.m_SlotsInUse);
    for (int i = 0; i < 5; ++i) s.Pass();
    EXPECT_TRUE(s.Sent().empty()) << "nothing while disconnected";
    wNetworkLayer_ReConnected(&s.network);
    wNetworkLayer_Registered(&s.network);
    // Both start over from unregistered. The first pass asks only for the membership, since the
    // channel has to wait for the server's answer to that.
    EXPECT_EQ(wNetworkSubLayer_UNREGISTERED, n->m_State);
    EXPECT_EQ(wNetworkChannel_State_Unregistered, c->m_State);
    s.Pass();
    EXPECT_EQ("VNW_REQ", Methods(s.Sent()));
}

TEST_F(RelayMembership, ChannelsAreFoundAndWorkedInEverySlotWhileSlotsAroundThemEmptyAndFillAgain) {
    // The walks over the channels stop after the highest slot in use: a channel below a freed
    // slot, one in the highest slot and one that refills a slot must all stay found and worked.
    wNetworkSubLayer* n = Registered();
    // Five channels fill slots 0 to 4 in this order: 10 is in slot 0, 11 in slot 1 and 14 in slot
    // 4. The slot numbers checked below follow from this.
    const uint8_t numbers[] = {10, 11, 12, 13, 14};
    for (uint8_t number : numbers) ASSERT_NE(nullptr, wNetworkSubLayer_Listen(n, number, nullptr, nullptr));
    s.Pass();
    s.Sent();
    for (uint8_t number : numbers) {
        // Each answer gets a pass of its own because one pass reads a limited number of bytes, and
        // five packets together could be left partly unread.
        s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, number));
        s.Pass();
    }
    s.Sent();
    // A failing ASSERT returns from this lambda only, so the test itself goes on after it.
    auto unlisten = [&](uint8_t number) {
        wNetworkChannel_Unlisten(wNetworkSubLayer_GetChannel(n, number));
        s.Pass();
        s.Sent();
        s.Inject(ServerPacket(4, "UNLISTEN", {0}, 0, "abc", 12, number));
        s.Pass();
        ASSERT_EQ(nullptr, wNetworkSubLayer_GetChannel(n, number));
    };
    auto listed = [&] {
        std::vector<int> got;
        for (int number = 0; number < 256; ++number)
            if (wNetworkSubLayer_GetChannel(n, static_cast<uint8_t>(number))) got.push_back(number);
        return got;
    };
    unlisten(14);  // the highest slot
    unlisten(11);  // a hole below it
    EXPECT_EQ((std::vector<int>{10, 12, 13}), listed());
    wNetworkChannel* refill = wNetworkSubLayer_Listen(n, 20, nullptr, nullptr);
    ASSERT_NE(nullptr, refill);
    EXPECT_EQ(1, refill->m_SlotIndex) << "the lowest free slot";
    wNetworkChannel* top = wNetworkSubLayer_Listen(n, 21, nullptr, nullptr);
    ASSERT_NE(nullptr, top);
    // Slots 0, 2 and 3 are still taken and 20 has just filled slot 1, so the lowest free slot is
    // 4, the one 14 left.
    EXPECT_EQ(4, top->m_SlotIndex);
    for (uint8_t number : {20, 21}) {
        s.Pass();
        s.Sent();
        s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, number));
        s.Pass();
    }
    // This empties slots 0, 2, 3 and 1 in turn, leaving 21 in slot 4 with nothing below it. A walk
    // that stopped at the first empty slot, or counted channels to find its end, would miss it.
    for (uint8_t number : {10, 12, 13, 20}) unlisten(number);
    EXPECT_EQ((std::vector<int>{21}), listed());
    // The channel in the highest slot is still worked: a request on it ends at its time-out.
    struct Statuses {
        std::vector<int> seen;
        // The function is static because the channel takes a plain function pointer. The object to
        // record into comes back through the user argument.
        static int Callback(wNetworkSubLayer*, void*, int status, void* user) {
            static_cast<Statuses*>(user)->seen.push_back(status);
            return 1;
        }
    } statuses;
    DoradozPacket request;
    ASSERT_EQ(0, wNetworkChannel_CreatePacket(top, &request, 2, 1, 30, "GET", 3, 0));
    ASSERT_EQ(0, wNetworkChannel_SendPacket(top, &request, Statuses::Callback, 1, &statuses));
    s.Sent();
    // Sending may already have reported a status. Only one that arrives after this count shows
    // that the channel's work ran on slot 4.
    const size_t before = statuses.seen.size();
    clock.Advance(2000);
    s.Pass();
    ASSERT_GT(statuses.seen.size(), before);
    EXPECT_EQ(5, statuses.seen.back()) << "timed out by the channel's work";
}
