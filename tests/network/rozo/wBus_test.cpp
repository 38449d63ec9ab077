// The message bus "MainBus": what enters through an interface reaches the others, the bus
// transport's devices behind "BUS" get it at once, what they send leaves one message per pass
// with a sequence stamp into the queue of an interface such as "Cloud", and that queue keeps the
// newest messages when it is full.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "network/rozo/wBus.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Written as value texts, since V() parses them into a ComValue; a bare uuid would not carry its
// type.
const char kNetwork[] = "UUID(0a1b2c3d-0000-4000-8000-000000000001)";
const char kDevice[] = "UUID(0a1b2c3d-0000-4000-8000-0000000000dd)";

// What a device on the bus transport was handed.
struct Recorder {
    // Plain copies of the message structure, good for header fields only. Their buffers still
    // point at the sender's memory, so read the content from bodies, which has the same index.
    std::vector<ComMessage> got;
    std::vector<Bytes> bodies;
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* r = static_cast<Recorder*>(user);
        r->got.push_back(*m);
        r->bodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        return 1;
    }
};

// A message as a network layer hands it to the bus: header fields and a body of its own.
struct Incoming {
    // The body belongs to this object and is released in the destructor, which is why copying is
    // forbidden: two copies would dispose the same buffer.
    ComMessage m{};
    explicit Incoming(const Bytes& body, uint32_t type = 5) {
        EXPECT_EQ(0, ComMessage_Initialize(&m, type, -1));
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        // Network and destination are left unset on purpose. Whether a message may enter depends
        // on them, so each test fills in what it needs.
        m.sequence = V("UI64(9)");
        m.source = V("UUID(0a1b2c3d-0000-4000-8000-0000000000ee)");
    }
    ~Incoming() { ComMessage_Dispose(&m); }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
};

// The capture and the test clock are members and so are in place before SetUp runs. That matters
// for the capture, because a test looks for lines printed while the interfaces are created.
class BusTest : public ::testing::Test {
protected:
    CaptureStdout out;
    TestClock clock;
    wBus* bus = nullptr;
    wBusInterface* cloud = nullptr;
    wComDevice* device = nullptr;
    Recorder recorder;

    void SetUp() override {
        // The worker has to exist before the handler, whose task runs in it. TearDown goes the
        // opposite way.
        ASSERT_GE(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(0, wBusHandler_Initialize());
        bus = g_BusHandler->m_MainBus;
        ASSERT_NE(nullptr, bus);
        ASSERT_EQ(0, wBus_CreateInterface(bus, "Cloud", 0, &cloud));
        const ComValue net = V(kNetwork);
        const ComValue id = V(kDevice);
        // The device sits directly on the transport of the bus, so it is reached through the "BUS"
        // interface, while "Cloud" plays the way out.
        ASSERT_EQ(0, wComTransport_CreateDevice(&bus->m_Transport, &id, &net, &device));
        device->m_FuncOut.user = &recorder;
        device->m_FuncOut.received = Recorder::Received;
    }
    void TearDown() override {
        (void)wBusHandler_Dispose();
        // Comes after the handler because the handler's task lives in the worker. The handler may
        // already be gone when a test disposed it itself; a second dispose does nothing.
        StateMachineWorker_Dispose();
        // The captured text is printed only for a failed test, and to stderr, after the capture
        // has ended.
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    uint64_t Now() const { return clock.Monotonic(); }
    // What the layer below "Cloud" takes from its queue now, in order.
    std::vector<std::pair<ComMessage, Bytes>> TakeCloud() {
        std::vector<std::pair<ComMessage, Bytes>> taken;
        for (;;) {
            // The message is filled into this local area rather than an allocated body, so nothing
            // has to be disposed here.
            uint8_t area[500];
            ComMessage m;
            ComMessage_Clear(&m);
            (void)Buffer_Set(&m.buffer, area, sizeof area);
            // Any answer but 1 ends the loop. An empty queue and a disabled interface look the
            // same from here, so a test has to check the queue count to tell them apart.
            if (wBusInterface_NextMessage(cloud, &m, Now()) != 1) break;
            Bytes body(m.buffer.m_Buffer, m.buffer.m_Buffer + m.buffer.m_DataSize);
            // Cuts the link to the local area before the header is copied out; otherwise the
            // stored message would point at memory that is gone after this round. The bytes are
            // already in body.
            m.buffer = Buffer{};
            taken.emplace_back(m, body);
        }
        return taken;
    }
    // A message the device sends, as a service on the bus would.
    void DeviceSends(const Bytes& body) {
        // Leaves the message waiting in the transport. It reaches the queue of "Cloud" only when
        // the bus is worked, by wBus_Work or by the handler's task.
        ComMessage* m = nullptr;
        ASSERT_EQ(0, wComDevice_CreateMessage(device, 5, 0, &m));
        ASSERT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())));
        ASSERT_EQ(0, wComDevice_SendMessage(device, m, 1000, 0));
    }
};

}  // namespace

TEST_F(BusTest, HandlerKeepsMainBusWithItsOwnInterfaceBeforeTheTransportAndTheTask) {
    EXPECT_EQ("STRING(MainBus)", std::string(ComValue_ToString(&g_BusHandler->m_Name)));
    EXPECT_EQ("STRING(MainBus)", std::string(ComValue_ToString(&bus->m_Name)));
    ASSERT_EQ(2u, bus->m_Interfaces.count);
    auto* own = static_cast<wBusInterface*>(LinkedList_GetFirst(&bus->m_Interfaces));
    EXPECT_EQ(own, bus->m_Interface);
    EXPECT_STREQ("BUS", own->m_Name);
    EXPECT_EQ(1, own->m_NoRoute);
    EXPECT_EQ(0, cloud->m_NoRoute);
    EXPECT_EQ(512, cloud->m_QueueLimit);
    EXPECT_EQ(&bus->m_Transport, own->m_FuncOut.user);
    EXPECT_EQ(bus, bus->m_Transport.m_FuncLower.user);
    EXPECT_EQ(nullptr, bus->m_Transport.m_FuncOut.received);  // nothing unhandled is handled
    EXPECT_STREQ("wBusHandler", g_BusHandler->m_Task->name.text);

    // A second initialization answers 1 and keeps the existing bus, as the unchanged pointer below
    // shows.
    EXPECT_EQ(1, wBusHandler_Initialize());
    wBus* found = nullptr;
    // Mind the answers: GetOrCreateBus says 1 for a bus that was there and 0 for one it made,
    // whereas GetBus says 1 when there is no such bus.
    EXPECT_EQ(1, wBusHandler_GetOrCreateBus("MainBus", &found));
    EXPECT_EQ(bus, found);
    EXPECT_EQ(1, wBusHandler_GetBus("Other", &found));
    EXPECT_EQ(0, wBusHandler_GetOrCreateBus("Other", &found));
    EXPECT_NE(bus, found);
    EXPECT_EQ(2u, wBusHandler_GetList()->count);
    const std::string text = out.Text();
    EXPECT_NE(std::string::npos, text.find("wBusInterface \"BUS\" created on bus\r\n"));
    EXPECT_NE(std::string::npos, text.find("wBusInterface \"Cloud\" created on bus\r\n"));

    // The handler's task works every bus.
    ComMessage* pending = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(device, 5, 0, &pending));
    ASSERT_EQ(0, wComDevice_SendMessage(device, pending, 1000, 0));
    // Several rounds for a single message: the count of 1 afterwards also shows that later rounds
    // do not queue it again.
    for (int i = 0; i < 3; ++i) {
        uint64_t now = Now();
        StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(1u, cloud->m_Queue.count);

    // From here on bus, cloud and device point at released objects and must not be used.
    EXPECT_EQ(0, wBusHandler_Dispose());
    EXPECT_EQ(nullptr, g_BusHandler);
    EXPECT_EQ(nullptr, wBusHandler_GetList());
    EXPECT_EQ(0, wBusHandler_Dispose());  // twice is harmless
    EXPECT_NE(std::string::npos, out.Text().find("wBus_Dispose: "));
}

// A message enters with a hop count of at most 3, with a network or a destination, and through an
// enabled interface. Failing one of these gives answer 0 and no delivery.
TEST_F(BusTest, HopsAddressesAndTheEnabledFlagDecideWhatEnters) {
    struct Case {
        const char* what;
        uint8_t hop;
        bool network;
        bool destination;
        bool enabled;
        int answer;
        bool delivered;
    };
    const Case cases[] = {
        {"first hop", 1, true, false, true, 1, true},
        {"hop 3", 3, true, false, true, 1, true},
        {"hop 4", 4, true, false, true, 0, false},
        {"hop 255", 255, true, false, true, 0, false},
        {"neither network nor destination", 1, false, false, true, 0, false},
        {"destination only", 1, false, true, true, 1, true},
        {"disabled interface", 1, true, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder lives as long as the fixture, so without this the deliveries of earlier
        // cases would be counted again.
        recorder.got.clear();
        Incoming in({0x42, 0x43});
        in.m.hop = c.hop;
        if (c.network) in.m.network = V(kNetwork);
        if (c.destination) in.m.destination = V(kDevice);
        if (!c.enabled) wBusInterface_Disable(cloud);
        // Remembers what was printed so far, so that the line logged for hop 4 is not mistaken for
        // output of a later case.
        const std::string before = out.Text();
        EXPECT_EQ(c.answer, wBusInterface_MessageReceived(cloud, &in.m, Now()));
        // Undoes the disabling for the next case. Enable answers 1 whether or not the interface
        // was disabled before.
        EXPECT_EQ(1, wBusInterface_Enable(cloud));
        EXPECT_EQ(c.delivered ? 1u : 0u, recorder.got.size());
        const std::string said = out.Text().substr(before.size());
        const bool logged = said.find("wBusInterface \"Cloud\" message ignored! Hops: " + std::to_string(c.hop) +
                                      "\r\n") != std::string::npos;
        // The line belongs to the hop limit alone: a message refused for missing addresses or a
        // disabled interface does not produce it.
        EXPECT_EQ(c.hop >= 4, logged) << said;
    }
}

TEST_F(BusTest, MessageIsOfferedToEveryOtherInterfaceFromItsReadPosition) {
    wBusInterface* other = nullptr;
    ASSERT_EQ(0, wBus_CreateInterface(bus, "Other", 0, &other));
    Incoming in({0xA0, 0xA1, 0xB0, 0xB1, 0xB2}, 8);
    in.m.network = V(kNetwork);
    in.m.method = V("STRING(ping)");
    // Two of the five bytes count as read, so three must arrive everywhere.
    ASSERT_EQ(0, Buffer_ForwardRead(&in.m.buffer, 2));  // the layer below read its part already

    EXPECT_EQ(1, wBusInterface_MessageReceived(cloud, &in.m, Now()));
    // "BUS" handed it to the transport at once: the device saw the unread part.
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ(HexBytes({0xB0, 0xB1, 0xB2}), HexBytes(recorder.bodies[0]));
    // "Other" holds a copy of header and unread body; "Cloud", where it came from, nothing.
    ASSERT_EQ(1u, other->m_Queue.count);
    auto* copy = static_cast<ComMessage*>(Queue_Peek(&other->m_Queue));
    EXPECT_EQ(8u, copy->type);
    EXPECT_TRUE(SameValue(V("STRING(ping)"), copy->method));
    EXPECT_TRUE(SameValue(V("UI64(9)"), copy->sequence));
    // Looks from the start of the copy's buffer, not from a read position: the copy holds the
    // unread bytes only.
    EXPECT_EQ(HexBytes({0xB0, 0xB1, 0xB2}), HexBytes(Bytes(copy->buffer.m_Buffer,
                                                            copy->buffer.m_Buffer + copy->buffer.m_DataSize)));
    EXPECT_EQ(0u, cloud->m_Queue.count);
    // And the caller finds its message as it gave it.
    EXPECT_EQ(2u, Buffer_GetReadAddress(&in.m.buffer));
}

TEST_F(BusTest, WhatTheDevicesSendLeavesThroughBusOnePerPassWithSequences) {
    for (uint8_t i = 0; i < 3; ++i) DeviceSends({0x10, i});
    wBus_Work(bus, Now());
    // Three messages wait, yet one pass moves one. The second and third passes bring the count to
    // 3 and the fourth finds nothing.
    EXPECT_EQ(1u, cloud->m_Queue.count);
    wBus_Work(bus, Now());
    wBus_Work(bus, Now());
    wBus_Work(bus, Now());  // nothing left to pull
    EXPECT_EQ(3u, cloud->m_Queue.count);
    EXPECT_TRUE(recorder.got.empty());  // not offered back to "BUS"

    // A disabled interface gives nothing out and keeps what it holds.
    wBusInterface_Disable(cloud);
    // The three messages must survive this attempt; they are taken in full once the interface is
    // enabled again.
    EXPECT_TRUE(TakeCloud().empty());
    wBusInterface_Enable(cloud);

    const auto taken = TakeCloud();
    ASSERT_EQ(3u, taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        // The stamps start at 0 on a fresh bus and rise by one per message, in the order of
        // sending.
        EXPECT_EQ("UI64(" + std::to_string(i) + ")", std::string(ComValue_ToString(&taken[i].first.sequence)));
        EXPECT_EQ(HexBytes({0x10, static_cast<uint8_t>(i)}), HexBytes(taken[i].second));
        // DeviceSends sets neither address; network and source come from the values the device was
        // created with.
        EXPECT_TRUE(SameValue(V(kNetwork), taken[i].first.network));
        EXPECT_TRUE(SameValue(V(kDevice), taken[i].first.source));
    }
    EXPECT_EQ(0u, cloud->m_Queue.count);
}

TEST_F(BusTest, FullQueueDropsItsOldestMessageAndKeepsTheRest) {
    // Writes n into the body, high byte first, so that each message can be recognized later: 513
    // becomes 02 01. The incoming message is disposed on return, so the queue has to hold its own
    // copy.
    auto push = [&](uint32_t n) {
        Incoming in({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        in.m.network = V(kNetwork);
        return wBusInterface_QueueMessage(cloud, &in.m, Now());
    };
    // Numbers 0 to 511 fill the queue exactly to its limit, which must not yet drop anything.
    for (uint32_t n = 0; n < 512; ++n) ASSERT_EQ(1, push(n));
    EXPECT_EQ(std::string::npos, out.Text().find("Queue buffer full"));
    EXPECT_EQ(1, push(512));
    EXPECT_EQ(1, push(513));
    EXPECT_EQ(512u, cloud->m_Queue.count);
    const std::string text = out.Text();
    const std::string line = "wBusInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). "
                             "Dropping oldest message...\r\n";
    ASSERT_NE(std::string::npos, text.find(line));
    // First and last occurrence differ only if the line was printed more than once.
    EXPECT_NE(text.find(line), text.rfind(line));  // once per dropped message

    const auto taken = TakeCloud();
    ASSERT_EQ(512u, taken.size());
    EXPECT_EQ(HexBytes({0x00, 0x02}), HexBytes(taken.front().second));  // 0 and 1 made room
    EXPECT_EQ(HexBytes({0x02, 0x01}), HexBytes(taken.back().second));   // 513, the newest
}

TEST_F(BusTest, AllocationFailureIsReportedAndCostsNoQueuedMessage) {
    Incoming kept({0x77});
    kept.m.network = V(kNetwork);
    ASSERT_EQ(1, wBusInterface_QueueMessage(cloud, &kept.m, Now()));
    // The copy's record, its body, and the queue's node: each can fail.
    const struct {
        // Which allocation fails, counted from the moment the failure is armed.
        uint64_t failing;
        const char* line;
    } cases[] = {
        {1, "wBusInterface message lost! Out of memory!\r\n"},
        {2, "wBusInterface message lost! Out of memory!\r\n"},
        {3, "wBusInput message lost! Failed to queue!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        Incoming in({0x01, 0x02, 0x03});
        in.m.network = V(kNetwork);
        const size_t before = out.Text().size();
        // Armed only after the incoming message is built, since its body takes allocations too and
        // would shift the count. Passing 0 afterwards switches it off again, so that the checks
        // and the next case run normally.
        WAllocator_FailAfter(c.failing);
        const int answer = wBusInterface_QueueMessage(cloud, &in.m, Now());
        WAllocator_FailAfter(0);
        EXPECT_EQ(0, answer);
        EXPECT_NE(std::string::npos, out.Text().find(c.line, before));
        // The message queued at the start is still the only one: a failed attempt neither leaves
        // half a copy behind nor pushes out an older message.
        EXPECT_EQ(1u, cloud->m_Queue.count);
    }
    const auto taken = TakeCloud();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ(HexBytes({0x77}), HexBytes(taken[0].second));
}

TEST_F(BusTest, MaxSizeIsTheSmallestRoomBelowAndAtMost500) {
    ComMessage m;
    ComMessage_Clear(&m);
    // Nothing is attached below the interfaces yet, so only the cap of 500 applies.
    EXPECT_EQ(500, wBus_GetMaxSize(bus, &m));
    struct Below {
        int room;
    } below{0};
    // The function reads the room through the user pointer, so changing below.room is enough to
    // change its answer in the loop: 300 and 499 pass through, 800 is cut to 500.
    cloud->m_FuncLower = {0, &below, [](void* u, ComMessage*) { return static_cast<Below*>(u)->room; }};
    for (int room : {300, 499, 500, 800}) {
        below.room = room;
        EXPECT_EQ(room < 500 ? room : 500, wBus_GetMaxSize(bus, &m)) << room;
        // The bus transport, and so every device on it, sees the same room.
        EXPECT_EQ(room < 500 ? room : 500, wComTransport_GetMaxSize(&bus->m_Transport, &m)) << room;
    }
}

TEST_F(BusTest, RoutesLearnFewestHopsOfTheNewestSequenceAndPickTheBestInterface) {
    wBusInterface* other = nullptr;
    ASSERT_EQ(0, wBus_CreateInterface(bus, "Other", 0, &other));
    auto message = [](const char* sequence, uint8_t hop, uint64_t at) {
        ComMessage m;
        ComMessage_Clear(&m);
        m.network = V(kNetwork);
        m.source = V(kDevice);
        m.sequence = V(sequence);
        m.hop = hop;
        m.sendTime = at;
        return m;
    };
    struct Step {
        wBusInterface** on;
        const char* sequence;
        uint8_t hop;
        uint64_t at;
        // 0 for a route just created, 1 for a known route that took a newer sequence, 2 for a
        // message older than the route's sequence.
        int answer;
        uint8_t hops;  // the route's afterwards
    };
    // On "Cloud" the hops go 3, 3, 2, 2: sequence 4 is too old for its single hop to count, 6
    // lowers the route to 2, and 7 is newer but longer. "Other" keeps routes of its own, so its
    // low sequence 1 is new there.
    const Step steps[] = {
        {&cloud, "UI64(5)", 3, 100, 0, 3},  // new
        {&cloud, "UI64(4)", 1, 110, 2, 3},  // older: ignored
        {&cloud, "UI64(6)", 2, 120, 1, 2},  // fewer hops
        {&cloud, "UI64(7)", 3, 130, 1, 2},  // more hops change nothing
        {&other, "UI64(1)", 2, 200, 0, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.sequence);
        const ComMessage m = message(s.sequence, s.hop, s.at);
        wBusRoute* route = nullptr;
        EXPECT_EQ(s.answer, wBusInterface_SetRoute(*s.on, &m, &route));
        // The route is handed back even when the message was ignored.
        ASSERT_NE(nullptr, route);
        EXPECT_EQ(s.hops, route->hops);
    }
    ComMessage none;
    ComMessage_Clear(&none);
    // Without network and source there is nothing to file a route under.
    EXPECT_EQ(-1, wBusInterface_SetRoute(cloud, &none, nullptr));

    // Both have two hops: the route learned first wins; "BUS" never takes part.
    ComMessage to;
    ComMessage_Clear(&to);
    to.network = V(kNetwork);
    // A route is learned from a message's source and looked up by destination: the device that
    // sent earlier is now the one to be reached.
    to.destination = V(kDevice);
    wBusInterface* best = nullptr;
    ASSERT_EQ(0, wBus_GetBestInterface(bus, &to, &best));
    EXPECT_EQ(cloud, best);
    wBusRoute* route = nullptr;
    ASSERT_EQ(0, wBusInterface_GetRoute(cloud, &to.network, &to.destination, &route));
    // With the route on "Cloud" gone, only the one on "Other" still leads to the device.
    wBusInterface_RemoveRoute(cloud, route);
    ASSERT_EQ(0, wBus_GetBestInterface(bus, &to, &best));
    EXPECT_EQ(other, best);
    to.destination = V("UUID(0a1b2c3d-0000-4000-8000-0000000000ff)");
    // No interface has learned this destination, so the answer is 1.
    EXPECT_EQ(1, wBus_GetBestInterface(bus, &to, &best));
}

TEST(wBusRecord, InterfacesLeftOnTheBusAndTheirQueuesGoWithIt) {
    CaptureStdout out;
    TestClock clock;
    wBus* bus = nullptr;
    // A bus of its own, without handler or worker. With no name given it is called "MainBus", and
    // the interface below falls back to "interface".
    ASSERT_EQ(0, wBus_InitializePtr(nullptr, &bus));
    EXPECT_EQ("STRING(MainBus)", std::string(ComValue_ToString(&bus->m_Name)));
    wBusInterface* a = nullptr;
    ASSERT_EQ(0, wBus_CreateInterface(bus, nullptr, 0, &a));
    EXPECT_STREQ("interface", a->m_Name);
    ComMessage m;
    ASSERT_EQ(0, ComMessage_Initialize(&m, 5, -1));
    m.network = V(kNetwork);
    ASSERT_EQ(0, Buffer_AddUInt32(&m.buffer, 7));
    EXPECT_EQ(1, wBusInterface_QueueMessage(a, &m, clock.Monotonic()));
    // Disposed at once: the queue has its own copy. It also has to go before the live count is
    // taken, so that the drop measured below comes from the bus alone.
    ComMessage_Dispose(&m);
    const int64_t live = WAllocator_GetStats().live;
    wBus_Dispose(bus);
    wBus_Dispose(bus);  // twice is harmless
    EXPECT_GT(live, WAllocator_GetStats().live);
    // Accepts a bus whose content is already disposed, releases the record and clears the caller's
    // pointer.
    wBus_DisposePtr(&bus);
    EXPECT_EQ(nullptr, bus);
}
