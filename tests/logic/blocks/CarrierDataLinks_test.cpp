// The carrier and data-link blocks SerialCarrier, TCPCarrier, MSTPDataLink, wComDataLink, ASCIIDataLink,
// UDPDataLink, ModbusRTU and wComNetwork, run through the logic harness on real byte streams: a
// pseudo-terminal pair for the serial carrier, loopback TCP for the TCP carrier, and on the far
// side a scripted MS/TP station or the system's own rOzo link and network layer. The priority
// tasks of the data links run in the real worker, stepped with the harness's test clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "devices/line/CarrierLine.h"
#include "devices/line/NetworkLine.h"
#include "devices/mstp/MSTP.h"
#include "devices/serial/Serial.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/stream/TCPClient.h"
#include "network/stream/UDPLink.h"
#include "tests/devices/modbus/ModbusLine.h"
#include "tests/devices/mstp/MstpBus.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr uint32_t kSerialCarrier = 1101;
constexpr uint32_t kTCPCarrier = 1102;
constexpr uint32_t kMSTPDataLink = 1111;
constexpr uint32_t kwComDataLink = 1112;
constexpr uint32_t kASCIIDataLink = 1113;
constexpr uint32_t kUDPDataLink = 1114;
constexpr uint32_t kModbusRTU = 1115;
constexpr uint32_t kwComNetwork = 1121;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

std::string Inputs(const std::vector<std::string>& wires) {
    std::string s = "\"input\": [";
    for (size_t i = 0; i < wires.size(); ++i) s += (i ? ", " : "") + wires[i];
    return s + "]";
}

std::string CarrierWire(uint32_t from) { return WireJson("CARRIER_LINE", "Carrier", from, "Carrier"); }
std::string NetworkWire(uint32_t from) { return WireJson("NETWORK_LINE", "Network", from, "Network"); }

// The worker the data links put their priority tasks into; made before the harness and ended
// after it, as the program's start-up and shut-down do.
struct Worker {
    Worker() { EXPECT_EQ(StateMachineWorker_Initialize(), 0); }
    ~Worker() { StateMachineWorker_Dispose(); }
    static uint32_t PrioTasks() { return g_StateMachineWorker.prioTasks.count; }
};

// Waits (real time, bounded) until a descriptor has bytes to read: the far side's bytes were
// written already, the kernel only has to hand them over.
bool Readable(int fd, int waitMS = 200) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMS) == 1;
}

// The far end of a pseudo-terminal as a stream for the system's own link layer (a pty master
// takes write(), not send()).
struct PtyEnd {
    int fd = -1;
    static int Read(void* e, uint8_t* buffer, uint32_t max) {
        const ssize_t r = ::read(static_cast<PtyEnd*>(e)->fd, buffer, max);
        if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
        return static_cast<int>(r);
    }
    static int Write(void* e, const uint8_t* bytes, uint32_t length) {
        const ssize_t r = ::write(static_cast<PtyEnd*>(e)->fd, bytes, length);
        if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return static_cast<int>(r);
    }
};

// A listening TCP socket on 127.0.0.1 (a free port), non-blocking; the accepted side once a
// client came.
struct Listener {
    int fd = -1;
    int accepted = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (accepted >= 0) close(accepted);
        if (fd >= 0) close(fd);
    }
    bool Accept() {
        if (accepted >= 0) return true;
        accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        return accepted >= 0;
    }
};

// MS/TP frames as a scripted station reads them off the far end of the line.
struct MstpWire {
    int fd;
    Bytes pending;
    std::vector<mstp::WireFrame> frames;
    void Collect() {
        uint8_t chunk[1024];
        for (;;) {
            const ssize_t r = ::read(fd, chunk, sizeof(chunk));
            if (r <= 0) break;
            pending.insert(pending.end(), chunk, chunk + r);
        }
        for (;;) {
            size_t i = 0;
            while (i + 1 < pending.size() && !(pending[i] == 0x55 && pending[i + 1] == 0xFF)) ++i;
            if (i + 8 > pending.size()) return;
            const unsigned len = (pending[i + 5] << 8) | pending[i + 6];
            const size_t total = 8 + (len ? len + 2 : 0);
            if (i + total > pending.size()) return;
            mstp::WireFrame f;
            f.type = pending[i + 2];
            f.dst = pending[i + 3];
            f.src = pending[i + 4];
            f.good = mstp::HeaderCRC(&pending[i + 2], 5) == pending[i + 7];
            if (len) {
                f.data.assign(pending.begin() + static_cast<long>(i) + 8, pending.begin() + static_cast<long>(i + 8 + len));
                const uint16_t crc = mstp::DataCRC(f.data.data(), len);
                f.good = f.good && pending[i + 8 + len] == (crc & 0xFF) && pending[i + 9 + len] == (crc >> 8);
            }
            frames.push_back(f);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(i + total));
        }
    }
};

class CarrierLinks : public ::testing::Test {
protected:
    // One step of the controller: a worker pass (the data links' priority tasks), a program pass,
    // then `ms` of engine time.
    void Step(int steps = 1, uint64_t ms = 1) {
        for (int i = 0; i < steps; ++i) {
            const uint64_t now = h.Clock().Monotonic();
            StateMachineWorker_Work(&now);
            h.Pass();
            if (farWork) farWork(h.Clock().Monotonic());
            h.AdvanceMS(ms);
        }
    }
    // Steps until `done` holds. Bytes cross a pseudo-terminal through the kernel's own work, so
    // a step that finds nothing done gives the descriptors in waitFds up to 1 ms of real time to
    // become readable (it ends at once when they are).
    bool StepUntil(const std::function<bool()>& done, int limit = 3000) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            if (!waitFds.empty()) {
                std::vector<pollfd> p;
                for (int fd : waitFds) p.push_back({fd, POLLIN, 0});
                poll(p.data(), p.size(), 1);
            }
            Step();
        }
        return done();
    }
    void Load(const std::vector<std::string>& blocks) {
        SilenceStdout quiet;
        ASSERT_EQ(h.Load(BlockList(blocks)), static_cast<int>(blocks.size()));
    }
    NETWORK_LINE* Line(uint32_t id) {
        return static_cast<NETWORK_LINE*>(h.OutputAddress(id, LogicsPort_NETWORK_LINE, "Network"));
    }
    CARRIER_LINE* Carrier(uint32_t id) {
        return static_cast<CARRIER_LINE*>(h.OutputAddress(id, LogicsPort_CARRIER_LINE, "Carrier"));
    }
    // The test as the upper side of a line: its words 2 to 4.
    static void Attach(NETWORK_LINE* line, UpperLayer* upper) {
        ASSERT_NE(line, nullptr);
        line->upper.user = upper;
        line->upper.next = UpperLayer::Next;
        line->upper.received = UpperLayer::Received;
    }

    Worker worker;
    LogicHarness h;
    std::function<void(uint64_t)> farWork;  // the far side's own step, when it has one
    std::vector<int> waitFds;
};

// ---- ports and creation ----

TEST_F(CarrierLinks, EachTypeAnswersExactlyTheRecordsOfItsPortTable) {
    const struct {
        uint32_t type;
        std::vector<PortCase> ports;
    } cases[] = {
        {kSerialCarrier, {{"CARRIER_LINE", "Carrier", false}}},
        {kTCPCarrier, {{"CARRIER_LINE", "Carrier", false}, {"BOOL", "Error", false}}},
        {kMSTPDataLink,
         {{"CARRIER_LINE", "Carrier", true}, {"BOOL", "Disable", true}, {"NETWORK_LINE", "Network", false}}},
        {kwComDataLink,
         {{"CARRIER_LINE", "Carrier", true},
          {"BOOL", "DisableRX", true},
          {"BOOL", "DisableTX", true},
          {"NETWORK_LINE", "Network", false},
          {"BOOL", "Error", false}}},
        {kUDPDataLink, {{"NETWORK_LINE", "Network", false}, {"BOOL", "Error", false}}},
        {kASCIIDataLink, {{"CARRIER_LINE", "Carrier", true}, {"NETWORK_LINE", "Network", false}}},
        {kModbusRTU,
         {{"CARRIER_LINE", "Carrier", true}, {"NETWORK_LINE", "Network", false}, {"BOOL", "Error", false}}},
    };
    for (const auto& c : cases) {
        LoadOne(h, c.type, ConstantMembers("\"GroupIP\": \"239.255.0.1\""));
        ExpectExactlyThesePorts(h.Block(1), c.ports);
        // A line port is never offered under the other line type.
        void* out = nullptr;
        void** slot = nullptr;
        for (const PortCase& p : c.ports) {
            const char* other = std::string(p.type) == "CARRIER_LINE" ? "NETWORK_LINE" : "CARRIER_LINE";
            EXPECT_EQ(p.input ? LogicsBlock_GetInput(h.Block(1), other, p.name, &slot)
                              : LogicsBlock_GetOutput(h.Block(1), other, p.name, &out),
                      0)
                << c.type << " " << p.name;
        }
    }

    // The network block's input and output share their name and type: told apart by direction.
    LoadOne(h, kwComNetwork);
    void** slot = nullptr;
    void* out = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(h.Block(1), "NETWORK_LINE", "Network", &slot), 1);
    ASSERT_EQ(LogicsBlock_GetOutput(h.Block(1), "NETWORK_LINE", "Network", &out), 1);
    EXPECT_NE(static_cast<void*>(slot), out);
    EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), "BOOL", "Error", &out), 1);
    EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), "CARRIER_LINE", "Network", &slot), 0);
    EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), "NETWORK_LINE", "network", &out), 0);
}

TEST_F(CarrierLinks, LoadsThatRunOutOfMemoryLeaveNothingBehind) {
    const std::string chain = BlockList({
        BlockJson(1, kSerialCarrier, ConstantMembers("\"Port\": \"/dev/null\"")),
        BlockJson(2, kTCPCarrier, ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": 9")),
        BlockJson(3, kMSTPDataLink, Inputs({CarrierWire(1)})),
        BlockJson(4, kwComDataLink, Inputs({CarrierWire(2)})),
        BlockJson(5, kwComNetwork, Inputs({NetworkWire(4)})),
        BlockJson(6, kUDPDataLink, ConstantMembers("\"GroupIP\": \"239.255.0.1\"")),
        BlockJson(7, kModbusRTU, Inputs({CarrierWire(1)})),
        BlockJson(8, kASCIIDataLink, Inputs({CarrierWire(2)})),
    });
    // As the harness's own check does, but with a worker pass after each unload: the worker frees
    // the records of deleted tasks (the UDP link's) on its next pass.
    mstp::Console console;
    const auto workerPass = [&] {
        const uint64_t now = h.Clock().Monotonic();
        StateMachineWorker_Work(&now);
    };
    int failed = 0;
    for (int n = 1; n < 500; ++n) {
        h.Unload();
        workerPass();
        const int64_t live = WAllocator_GetStats().live;
        WAllocator_FailAfter(static_cast<uint64_t>(n));
        const int created = h.Load(chain);
        WAllocator_FailAfter(0);
        // A block whose engine could not be made loads with its Error on.
        if (created == 8 && h.Bool(2, "Error") == 0 && h.Bool(5, "Error") == 0 && h.Bool(6, "Error") == 0) break;
        ++failed;
        h.Unload();
        workerPass();
        ASSERT_EQ(WAllocator_GetStats().live, live) << "allocation #" << n << " failed";
    }
    EXPECT_GT(failed, 8);
    EXPECT_EQ(h.BlockCount(), 8u);
}

// ---- the serial carrier ----

TEST_F(CarrierLinks, SerialCarrierStoresItsSettingsAndOffersTheLineThroughItsWords) {
    const struct {
        const char* constants;
        uint32_t baud;
        uint8_t parity, dataBits, stopBits;
        uint32_t lineBaud;  // what GetBaudRate answers
    } cases[] = {
        {"", 115200, 'n', 8, 1, 115200},
        {"\"Baud\": 9600, \"Parity\": true, \"DataBits\": 7, \"StopBits\": 2", 9600, 'y', 7, 2, 9600},
        {"\"Baud\": 57600, \"Parity\": false", 57600, 'n', 8, 1, 38400},
        {"\"Baud\": -5, \"DataBits\": 300", 0, 'n', 255, 1, 38400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        const std::string path = ptsname(pty.master);
        std::string members = "\"Port\": \"" + path + "\"";
        if (c.constants[0]) members += std::string(", ") + c.constants;
        LoadOne(h, kSerialCarrier, ConstantMembers(members));
        CARRIER_LINE* line = Carrier(1);
        ASSERT_NE(line, nullptr);
        ASSERT_NE(line->context, nullptr);
        const auto* serial = static_cast<const Serial*>(line->context);
        EXPECT_STREQ(serial->m_Device.text, path.c_str());
        EXPECT_EQ(serial->m_Baudrate, c.baud);
        EXPECT_EQ(serial->m_Parity, c.parity);
        EXPECT_EQ(serial->m_DataBits, c.dataBits);
        EXPECT_EQ(serial->m_StopBits, c.stopBits);
        ASSERT_TRUE(line->Open && line->FlushRX && line->FlushTX && line->Read && line->Write && line->Close &&
                    line->GetBaudRate);

        // Nothing is opened by the carrier itself.
        h.Pass();
        EXPECT_EQ(serial->m_Open, 0u);
        uint8_t buffer[16];
        EXPECT_EQ(line->Read(line->context, buffer, sizeof buffer), -1);

        EXPECT_EQ(line->GetBaudRate(line->context), c.lineBaud);
        ASSERT_EQ(line->Open(line->context), 0);
        // Read back from the open line (the emulator of the big-endian lane keeps no speed above 38400).
        if (c.lineBaud <= 38400) {
            EXPECT_EQ(line->GetBaudRate(line->context), c.lineBaud);
        }
        EXPECT_EQ(line->Read(line->context, buffer, sizeof buffer), 0);
        const uint8_t out[] = {0x55, 0xFF, 0x00, 0x0D};
        EXPECT_EQ(line->Write(line->context, out, sizeof out), 4);
        EXPECT_EQ(DrainFd(pty.master, 4), Bytes(out, out + 4));
        ASSERT_TRUE(WriteAllFd(pty.master, {1, 2, 3}));
        ASSERT_TRUE(Readable(pty.slave));
        EXPECT_EQ(line->Read(line->context, buffer, sizeof buffer), 3);
        EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
        EXPECT_EQ(line->FlushRX(line->context), 0);
        EXPECT_EQ(line->FlushTX(line->context), 0);
        EXPECT_EQ(line->Close(line->context), 1);
        EXPECT_EQ(serial->m_Open, 0u);
        EXPECT_EQ(line->Write(line->context, out, sizeof out), -1);
        h.Unload();
    }
}

TEST_F(CarrierLinks, SerialCarrierOpensNothingButASerialLine) {
    // The path comes from a program file: a file that is no terminal is never opened as a line.
    ASSERT_TRUE(WriteFile("settings.txt", "keep"));
    LoadOne(h, kSerialCarrier, ConstantMembers("\"Port\": \"settings.txt\""));
    CARRIER_LINE* line = Carrier(1);
    ASSERT_NE(line, nullptr);
    {
        CaptureStdout quiet;
        EXPECT_LT(line->Open(line->context), 0);
    }
    const uint8_t out[] = {'x'};
    EXPECT_EQ(line->Write(line->context, out, 1), -1);
    EXPECT_EQ(ReadFile("settings.txt"), "keep");
}

// ---- the TCP carrier ----

TEST_F(CarrierLinks, TCPCarrierConnectsReadsWritesAndDisconnectsThroughItsWords) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    LoadOne(h, kTCPCarrier,
            ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": " + std::to_string(server.port)));
    EXPECT_EQ(h.Bool(1, "Error"), 0);
    CARRIER_LINE* line = Carrier(1);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->context, nullptr);
    EXPECT_EQ(line->FlushRX, nullptr);
    EXPECT_EQ(line->FlushTX, nullptr);
    EXPECT_EQ(line->GetBaudRate, nullptr);
    ASSERT_TRUE(line->Open && line->Read && line->Write && line->Close);

    // Nothing connects before a data link asks.
    h.Pass();
    EXPECT_FALSE(server.Accept());

    ASSERT_EQ(line->Open(line->context), 0);
    ASSERT_TRUE(Readable(server.fd));
    ASSERT_TRUE(server.Accept());
    const uint8_t out[] = {'p', 'i', 'n', 'g'};
    int written = 0;
    for (int i = 0; i < 200 && written == 0; ++i) {
        written = line->Write(line->context, out, sizeof out);
        if (written == 0) poll(nullptr, 0, 1);  // the connect is still being completed
    }
    EXPECT_EQ(written, 4);
    EXPECT_EQ(Text(DrainFd(server.accepted, 4)), "ping");
    ASSERT_TRUE(WriteAllFd(server.accepted, BytesOf("pong")));
    uint8_t buffer[16];
    int got = 0;
    for (int i = 0; i < 200 && got == 0; ++i) {
        got = line->Read(line->context, buffer, sizeof buffer);
        if (got == 0) poll(nullptr, 0, 1);
    }
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pong");
    EXPECT_EQ(line->Close(line->context), 1);
    // The far side sees the stream end.
    ASSERT_TRUE(Readable(server.accepted));
    char c;
    EXPECT_EQ(recv(server.accepted, &c, 1, 0), 0);
    EXPECT_LT(line->Read(line->context, buffer, sizeof buffer), 0);
}

TEST_F(CarrierLinks, TCPCarrierWithoutItsClientShowsErrorAndNoDataLinkStartsOnIt) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    const std::string blocks = BlockList({
        BlockJson(1, kTCPCarrier,
                  ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": " + std::to_string(server.port))),
        BlockJson(2, kwComDataLink, Inputs({CarrierWire(1)})),
        BlockJson(3, kMSTPDataLink, Inputs({CarrierWire(1)})),
    });
    // Find the load in which exactly the client's allocation failed: the blocks are all there.
    bool found = false;
    for (int n = 1; n < 100 && !found; ++n) {
        h.Unload();
        int created = 0;
        {
            SilenceStdout quiet;
            WAllocator_FailAfter(static_cast<uint64_t>(n));
            created = h.Load(blocks);
            WAllocator_FailAfter(0);
        }
        if (created != 3) continue;
        if (h.Bool(1, "Error") != 1) break;  // past the carrier's allocations
        found = true;
        const CARRIER_LINE* line = Carrier(1);
        ASSERT_NE(line, nullptr);
        const CARRIER_LINE empty{};
        EXPECT_EQ(std::memcmp(line, &empty, sizeof empty), 0) << "every word of the carrier is empty";
    }
    ASSERT_TRUE(found);

    // The data links run, offer their lines, and never reach the server.
    Step(3000);
    EXPECT_FALSE(server.Accept());
    EXPECT_EQ(h.Bool(2, "Error"), 0);
    EXPECT_NE(Line(2)->lower.user, nullptr);
    EXPECT_NE(Line(3)->lower.user, nullptr);
}

// ---- MS/TP over the serial carrier ----

class MSTPOverSerial : public CarrierLinks {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        path = ptsname(pty.master);
        Load({BlockJson(1, kSerialCarrier, ConstantMembers("\"Port\": \"" + path + "\", \"Baud\": 38400")),
              BlockJson(2, kMSTPDataLink, ConstantMembers("\"Address\": 3, \"MaxMaster\": 4") + ", " +
                                              Inputs({CarrierWire(1)}))});
        Attach(Line(2), &upper);
        serial = static_cast<const Serial*>(Carrier(1)->context);
    }
    // Frames of the scripted station 1, once the port has them to read.
    void Send(const std::vector<Bytes>& frames) {
        for (const Bytes& f : frames) ASSERT_TRUE(WriteAllFd(pty.master, f));
        ASSERT_TRUE(Readable(pty.slave));
    }

    PtyPair pty;
    std::string path;
    UpperLayer upper;
    const Serial* serial = nullptr;
    MstpWire wire{-1, {}, {}};
};

TEST_F(MSTPOverSerial, MessagesTravelInFramesOfType202AndOtherFramesReachNobody) {
    wire.fd = pty.master;
    waitFds = {pty.master};
    EXPECT_EQ(Worker::PrioTasks(), 0u);
    Step(4);
    EXPECT_EQ(Worker::PrioTasks(), 1u);
    EXPECT_EQ(serial->m_Open, 1u) << "the data link opens its carrier";
    NETWORK_LINE* line = Line(2);
    ASSERT_NE(line->lower.user, nullptr);
    ASSERT_NE(line->lower.getMaxSize, nullptr);
    EXPECT_EQ(line->lower.getMaxSize(line->lower.user, nullptr), 200);
    // The port knows the line's speed, to count its frames' time on the wire.
    const auto* port = static_cast<const MSTP*>(line->lower.user);
    ASSERT_NE(port->m_GetBaudRate, nullptr);
    EXPECT_EQ(port->m_GetBaudRate(port->m_Context), 38400u);

    // What arrives: only 202 frames for this station or for all carry messages.
    Send({mstp::Encode(202, 3, 1, BytesOf("abc")), mstp::Encode(6, 3, 1, {9, 9}), mstp::Encode(202, 255, 1, {7}),
          mstp::Encode(202, 9, 1, {5}), mstp::Encode(202, 3, 1, {})});
    Step(100);
    ASSERT_EQ(upper.received.size(), 3u);
    EXPECT_EQ(Text(upper.received[0]), "abc");
    EXPECT_EQ(upper.received[1], Bytes{7});
    EXPECT_TRUE(upper.received[2].empty());

    // What leaves: with the token, the upper side's next message in a 202 frame to all.
    upper.toSend.push_back(BytesOf("hello"));
    Send({mstp::Encode(0, 3, 1)});
    ASSERT_TRUE(StepUntil([&] {
        wire.Collect();
        return !wire.frames.empty();
    }, 200));
    const mstp::WireFrame& f = wire.frames.front();
    EXPECT_TRUE(f.good);
    EXPECT_EQ(f.type, 202);
    EXPECT_EQ(f.src, 3);
    EXPECT_EQ(f.dst, 255);
    EXPECT_EQ(Text(f.data), "hello");
    // With nothing to send the station goes on with the ring (polls and tokens only).
    Step(50);
    wire.Collect();
    for (size_t i = 1; i < wire.frames.size(); ++i) {
        EXPECT_TRUE(wire.frames[i].good);
        EXPECT_NE(wire.frames[i].type, 202) << i;
    }
}

TEST_F(MSTPOverSerial, DisableClosesThePortOnceAndReopensItOnce) {
    CaptureStdout out;
    const struct {
        int disable;
        uint32_t open;
        size_t disables, enables;  // printed so far
    } steps[] = {
        {0, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 1}, {0, 1, 1, 1}, {1, 0, 2, 1},
    };
    for (const auto& s : steps) {
        h.SetBool(2, "Disable", static_cast<uint8_t>(s.disable));
        Step(20);
        const std::string text = out.Text();
        EXPECT_EQ(serial->m_Open, s.open) << "Disable " << s.disable;
        EXPECT_EQ(Count(text, "MSTP_State_Disable\r\n"), s.disables);
        EXPECT_EQ(Count(text, "MSTP_State_Enable\r\n"), s.enables);
    }
    // A reopened port carries messages again.
    h.SetBool(2, "Disable", 0);
    Step(20);
    Send({mstp::Encode(202, 3, 1, BytesOf("again"))});
    Step(50);
    ASSERT_EQ(upper.received.size(), 1u);
    EXPECT_EQ(Text(upper.received[0]), "again");
}

TEST_F(CarrierLinks, DataLinksWithoutACarrierDoNothingAndTheirTasksGoWithThem) {
    Load({BlockJson(1, kMSTPDataLink), BlockJson(2, kwComDataLink), BlockJson(3, kModbusRTU)});
    Step(10);
    EXPECT_EQ(Worker::PrioTasks(), 0u);
    EXPECT_NE(Line(1)->lower.user, nullptr) << "an MS/TP link offers its port from the first pass";
    EXPECT_NE(Line(3)->lower.user, nullptr) << "so does a Modbus link its engine";
    EXPECT_EQ(Line(2)->lower.user, nullptr) << "a link layer that never started offers nothing";
    EXPECT_EQ(Line(2)->lower.getMaxSize, nullptr);

    // Wired to carriers, each data link has one priority task, removed when the block goes.
    Listener server;
    PtyPair pty, pty2;
    ASSERT_TRUE(pty.Ok() && pty2.Ok());
    h.Unload();
    Load({BlockJson(1, kSerialCarrier, ConstantMembers("\"Port\": \"" + std::string(ptsname(pty.master)) + "\"")),
          BlockJson(2, kTCPCarrier, ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": " +
                                                    std::to_string(server.port))),
          BlockJson(5, kSerialCarrier, ConstantMembers("\"Port\": \"" + std::string(ptsname(pty2.master)) + "\"")),
          BlockJson(3, kMSTPDataLink, Inputs({CarrierWire(1)})), BlockJson(4, kwComDataLink, Inputs({CarrierWire(2)})),
          BlockJson(6, kModbusRTU, Inputs({CarrierWire(5)}))});
    Step(10);
    EXPECT_EQ(Worker::PrioTasks(), 3u);
    h.Unload();
    Step(1);
    EXPECT_EQ(Worker::PrioTasks(), 0u);
}

// ---- rOzo link and network layer over both carriers, against the system's own layers ----

// The far side of a carrier: a wComLink on the stream with a wComNetwork and a test upper layer.
struct FarStack {
    wComLink link{};
    wComNetwork net{};
    UpperLayer upper;
    FarStack(void* stream, wComLink_ReadFunc read, wComLink_WriteFunc write) {
        CaptureStdout quiet;
        wComLink_Initialize(&link, stream, nullptr, read, write, nullptr);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComStack_JoinLink(&link, &net);
        net.m_FuncOut = {0, &upper, UpperLayer::Next, UpperLayer::Received, 0};
    }
};

enum class CarrierKind { Serial, TCP };
void PrintTo(CarrierKind c, std::ostream* os) { *os << (c == CarrierKind::Serial ? "serial" : "tcp"); }

class RozoChain : public CarrierLinks, public ::testing::WithParamInterface<CarrierKind> {
protected:
    void SetUp() override {
        std::string carrier;
        if (GetParam() == CarrierKind::Serial) {
            ASSERT_TRUE(pty.Ok());
            carrier = BlockJson(1, kSerialCarrier, ConstantMembers("\"Port\": \"" + std::string(ptsname(pty.master)) + "\""));
        } else {
            ASSERT_GE(server.fd, 0);
            carrier = BlockJson(1, kTCPCarrier, ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": " +
                                                                std::to_string(server.port)));
        }
        // The network block comes before its data link: the chain works whatever the order.
        Load({carrier, BlockJson(3, kwComNetwork, Inputs({NetworkWire(2)})),
              BlockJson(2, kwComDataLink, Inputs({CarrierWire(1)}))});
        Attach(Line(3), &upper);
        farWork = [this](uint64_t now) {
            if (!far && GetParam() == CarrierKind::TCP && server.Accept()) {
                tcpEnd.fd = server.accepted;
                far = std::make_unique<FarStack>(&tcpEnd, PtyEnd::Read, PtyEnd::Write);
            }
            if (far) wComLink_Work(&far->link, now);
        };
        if (GetParam() == CarrierKind::Serial) {
            ptyEnd.fd = pty.master;
            far = std::make_unique<FarStack>(&ptyEnd, PtyEnd::Read, PtyEnd::Write);
            waitFds = {pty.master, pty.slave};
        }
    }
    // Until the far stack's upper layer got `n` messages.
    bool FarReceives(size_t n) {
        return StepUntil([&] { return far && far->upper.received.size() >= n; });
    }
    bool NearReceives(size_t n) {
        return StepUntil([&] { return upper.received.size() >= n; });
    }

    PtyPair pty;
    Listener server;
    PtyEnd ptyEnd;
    PtyEnd tcpEnd;
    UpperLayer upper;
    std::unique_ptr<FarStack> far;
    mstp::Console console;  // the network layers print their start and their service requests
};

TEST_P(RozoChain, MessagesCrossBothWaysAndTheDisableInputsHoldTheirDirection) {
    upper.toSend.push_back(BytesOf("ping"));
    ASSERT_TRUE(FarReceives(1));
    EXPECT_EQ(Text(far->upper.received[0]), "ping");
    far->upper.toSend.push_back(BytesOf("pong"));
    ASSERT_TRUE(NearReceives(1));
    EXPECT_EQ(Text(upper.received[0]), "pong");

    // The line of the network block offers its layer, sized by the link below.
    NETWORK_LINE* line = Line(3);
    ASSERT_NE(line->lower.getMaxSize, nullptr);
    ComMessage probe;
    ComMessage_Clear(&probe);
    const int room = line->lower.getMaxSize(line->lower.user, &probe);
    EXPECT_EQ(room, static_cast<int>(wComLink_MaxPayload) - wComNetwork_GetHeaderSize(&probe));

    // DisableTX holds what the upper side would send; off again, it goes.
    h.SetBool(2, "DisableTX", 1);
    Step();  // the block's next pass switches the direction
    upper.toSend.push_back(BytesOf("held"));
    Step(300);
    EXPECT_EQ(far->upper.received.size(), 1u);
    EXPECT_EQ(upper.toSend.size(), 1u);
    h.SetBool(2, "DisableTX", 0);
    ASSERT_TRUE(FarReceives(2));
    EXPECT_EQ(Text(far->upper.received[1]), "held");

    // DisableRX leaves what arrives unread; off again, it is read.
    h.SetBool(2, "DisableRX", 1);
    Step();
    far->upper.toSend.push_back(BytesOf("late"));
    Step(300);
    EXPECT_EQ(upper.received.size(), 1u);
    h.SetBool(2, "DisableRX", 0);
    ASSERT_TRUE(NearReceives(2));
    EXPECT_EQ(Text(upper.received[1]), "late");
    EXPECT_EQ(h.Bool(2, "Error"), 0);
    EXPECT_EQ(h.Bool(3, "Error"), 0);
}

INSTANTIATE_TEST_SUITE_P(Carriers, RozoChain, ::testing::Values(CarrierKind::Serial, CarrierKind::TCP));

TEST_F(CarrierLinks, BothDirectionsDisabledCloseTheTCPStream) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    Load({BlockJson(1, kTCPCarrier,
                    ConstantMembers("\"Address\": \"127.0.0.1\", \"Port\": " + std::to_string(server.port))),
          BlockJson(2, kwComDataLink, Inputs({CarrierWire(1)}))});
    waitFds = {server.fd};
    ASSERT_TRUE(StepUntil([&] { return server.Accept(); }, 100));
    // Keep-alives flow while the link is up.
    Step(1100);
    ASSERT_TRUE(Readable(server.accepted));
    EXPECT_FALSE(DrainFd(server.accepted, 5, 50).empty());
    h.SetBool(2, "DisableRX", 1);
    h.SetBool(2, "DisableTX", 1);
    Step(2);
    ASSERT_TRUE(Readable(server.accepted));
    char c;
    EXPECT_EQ(recv(server.accepted, &c, 1, 0), 0) << "the stream was closed";
}

// ---- the UDP data link ----

TEST_F(CarrierLinks, UDPDataLinkPicksBroadcastOrMulticastAndReportsAFailedLink) {
    const struct {
        const char* constants;
        uint8_t error;
        const char* printed;
    } cases[] = {
        {"", 0, "UDPBroadcast_Initialize(:47241);\r\n"},
        {"\"GroupIP\": \"\", \"Port\": 5000", 0, "UDPBroadcast_Initialize(:5000);\r\n"},
        {"\"GroupIP\": \"239.255.0.1\", \"Port\": 47300", 0, "UDPMulticast_Initialize(239.255.0.1:47300);\r\n"},
        {"\"GroupIP\": \"garbage\"", 1,
         "UDPMulticast_Initialize: -1\r\nLogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        CaptureStdout out;
        ASSERT_EQ(h.Load(BlockList({BlockJson(1, kUDPDataLink, ConstantMembers(c.constants))})), 1);
        const std::string text = out.Stop();
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        EXPECT_EQ(h.Bool(1, "Error"), c.error);
        if (c.error) {
            // A failed link is never worked: its line stays empty.
            h.Pass();
            EXPECT_EQ(Line(1)->lower.user, nullptr);
        }
        h.Unload();
    }
}

TEST_F(CarrierLinks, UDPDataLinkCarriesMessagesOnItsBroadcastOrGroupInAPrivateNetwork) {
    std::string why;
    if (!EnterPrivateNetworkNamespace(&why)) GTEST_SKIP() << "no private network namespace here: " << why;
    const struct {
        const char* constants;
        UDPLink_Kind kind;
        uint16_t port;
    } cases[] = {
        {"", UDPLink_Kind::Broadcast, 47241},
        {"\"GroupIP\": \"239.255.0.1\", \"Port\": 47300", UDPLink_Kind::Multicast, 47300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        CaptureStdout out;
        ASSERT_EQ(h.Load(BlockList({BlockJson(1, kUDPDataLink, ConstantMembers(c.constants))})), 1);
        UpperLayer up;
        Attach(Line(1), &up);
        Step(5);
        NETWORK_LINE* line = Line(1);
        ASSERT_NE(line->lower.user, nullptr);
        const auto* link = static_cast<const UDPLink*>(line->lower.user);
        EXPECT_EQ(link->kind, c.kind);
        EXPECT_EQ(link->port, c.port);
        EXPECT_EQ(line->lower.getMaxSize(line->lower.user, nullptr), UDPLink_DefaultMaxSize);

        // A datagram from another controller on the network reaches the upper side.
        const int peer = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        const int on = 1;
        setsockopt(peer, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(c.port);
        inet_pton(AF_INET, c.kind == UDPLink_Kind::Broadcast ? "255.255.255.255" : "239.255.0.1", &to.sin_addr);
        const Bytes datagram = DataFrame(BytesOf("from afar"));
        ASSERT_EQ(sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        close(peer);
        ASSERT_TRUE(StepUntil([&] { return !up.received.empty(); }, 100));
        EXPECT_EQ(Text(up.received[0]), "from afar");

        // What the upper side sends goes out on the same address and comes back to the link.
        up.toSend.push_back(BytesOf("from here"));
        ASSERT_TRUE(StepUntil([&] { return up.received.size() >= 2; }, 100));
        EXPECT_EQ(Text(up.received[1]), "from here");
        h.Unload();
    }
}

// ---- the Modbus RTU data link over the serial carrier ----

TEST_F(CarrierLinks, ModbusRTUTakesItsChannelFromATextAndFallsBackToUI8One) {
    const struct {
        const char* constants;
        const char* printed;
    } cases[] = {
        {"", "Modbus: Logics_ModbusRTU/ChannelID: UI8(1)\r\n"},
        {"\"Channel\": \"UI16(513)\"", "Modbus: Logics_ModbusRTU/ChannelID: UI16(513)\r\n"},
        {"\"Channel\": \"garbage\"", "Modbus: Logics_ModbusRTU: ComValue_Parse Channel (garbage) failed! Errorcode: -2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constants);
        CaptureStdout out;
        ASSERT_EQ(h.Load(BlockList({BlockJson(1, kModbusRTU, ConstantMembers(c.constants))})), 1);
        const std::string text = out.Stop();
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        EXPECT_EQ(h.Bool(1, "Error"), 0);
        h.Pass();
        NETWORK_LINE* line = Line(1);
        ASSERT_NE(line->lower.user, nullptr);
        EXPECT_EQ(line->lower.getMaxSize(line->lower.user, nullptr), 255);
        EXPECT_EQ(Worker::PrioTasks(), 0u) << "no carrier, no task";
        h.Unload();
    }
}

class ModbusOverSerial : public CarrierLinks, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        std::string members = GetParam()[0] ? ConstantMembers(std::string("\"Channel\": \"") + GetParam() + "\"") + ", "
                                             : std::string();
        Load({BlockJson(1, kSerialCarrier,
                        ConstantMembers("\"Port\": \"" + std::string(ptsname(pty.master)) + "\", \"Baud\": 38400")),
              BlockJson(2, kModbusRTU, members + Inputs({CarrierWire(1)}))});
        NETWORK_LINE* line = Line(2);
        ASSERT_NE(line, nullptr);
        line->upper.user = &upper;
        line->upper.next = modbus::Upper::Next;
        line->upper.received = modbus::Upper::Received;
        waitFds = {pty.master, pty.slave};
    }
    PtyPair pty;
    modbus::Upper upper;
    CaptureStdoutShowOnFailure console;
};

TEST_P(ModbusOverSerial, RequestsAndAnswersCrossTheLineAsRTUFrames) {
    const std::string channel = GetParam()[0] && std::string(GetParam()) != "garbage" ? GetParam() : "UI8(1)";
    Step(5);
    EXPECT_EQ(Worker::PrioTasks(), 1u);
    EXPECT_EQ(static_cast<const Serial*>(Carrier(1)->context)->m_Open, 1u) << "the engine opens its carrier";

    // A request from a master on the bus goes up as a request message of this bus.
    ASSERT_TRUE(WriteAllFd(pty.master, modbus::WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03})));
    ASSERT_TRUE(StepUntil([&] { return !upper.OfType(8).empty(); }, 500));
    const modbus::Seen request = upper.OfType(8).front();
    EXPECT_EQ(request.destination, "UI8(17)");
    EXPECT_EQ(request.method, "UI8(3)");
    EXPECT_EQ(request.sessionInstance, channel);
    EXPECT_EQ(request.transportState, 8u);
    EXPECT_EQ(request.body, (Bytes{0x00, 0x6B, 0x00, 0x03}));

    // A request of ours leaves as a frame, and the slave's answer comes back paired with it.
    upper.outbox.push_back(modbus::Request(0x02, 0x04, {0x00, 0x01, 0x00, 0x01}, 77));
    Bytes wire;
    ASSERT_TRUE(StepUntil([&] {
        const Bytes got = DrainFd(pty.master, 1, 0);
        wire.insert(wire.end(), got.begin(), got.end());
        return wire.size() >= 8;
    }, 500));
    EXPECT_EQ(wire, modbus::WithCrc({0x02, 0x04, 0x00, 0x01, 0x00, 0x01}));
    ASSERT_TRUE(WriteAllFd(pty.master, modbus::WithCrc({0x02, 0x04, 0x02, 0x01, 0x2C})));
    ASSERT_TRUE(StepUntil([&] { return !upper.OfType(9).empty(); }, 500));
    const modbus::Seen answer = upper.OfType(9).front();
    EXPECT_EQ(answer.messageID, "UI16(77)");
    EXPECT_EQ(answer.source, "UI8(2)");
    EXPECT_EQ(answer.method, "UI8(4)");
    EXPECT_EQ(answer.sessionInstance, channel);
    EXPECT_EQ(answer.body, (Bytes{0x02, 0x01, 0x2C}));

    // A frame whose CRC does not match reaches nobody.
    const size_t before = upper.received.size();
    Bytes bad = modbus::WithCrc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03});
    bad.back() ^= 0xFF;
    ASSERT_TRUE(WriteAllFd(pty.master, bad));
    Step(200);
    for (size_t i = before; i < upper.received.size(); ++i) EXPECT_EQ(upper.received[i].type, 1u) << "only quiet-bus reports";
}

INSTANTIATE_TEST_SUITE_P(Channels, ModbusOverSerial, ::testing::Values("", "UI16(513)", "garbage"));

// ---- the text-line data link ----

TEST_F(CarrierLinks, ASCIIDataLinkStartsOnItsCarrierAndPrintsTheWordsItReads) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CaptureStdoutShowOnFailure out;
    Load({BlockJson(1, kSerialCarrier, ConstantMembers("\"Port\": \"" + std::string(ptsname(pty.master)) + "\"")),
          BlockJson(2, kASCIIDataLink, ConstantMembers("\"Termination\": \";\", \"MaxMessageSize\": 64") + ", " +
                                           Inputs({CarrierWire(1)}))});
    Step(10);
    EXPECT_EQ(Worker::PrioTasks(), 0u) << "the text line is worked from the block";
    EXPECT_EQ(static_cast<const Serial*>(Carrier(1)->context)->m_Open, 1u);
    // It announces itself with its terminator (always one space), then cuts what it reads there.
    EXPECT_EQ(Text(DrainFd(pty.master, 1)), " ");
    ASSERT_TRUE(WriteAllFd(pty.master, BytesOf("on off ")));
    ASSERT_TRUE(Readable(pty.slave));
    Step(10);
    const std::string text = out.Text();
    EXPECT_NE(text.find("ASCIICom_STATE_WORKING\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Message: \"on\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Message: \"off\"\r\n"), std::string::npos) << text;
    // The link hands nothing to its line: no lower side is offered.
    EXPECT_EQ(Line(2)->lower.user, nullptr);
    EXPECT_EQ(Line(2)->lower.getMaxSize, nullptr);
}

TEST_F(CarrierLinks, ASCIIDataLinkWithoutACarrierStaysSilent) {
    CaptureStdout out;
    {
        SilenceStdout quiet;
        ASSERT_EQ(h.Load(BlockList({BlockJson(1, kASCIIDataLink)})), 1);
    }
    Step(100);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(Line(1)->lower.user, nullptr);
}

}  // namespace
