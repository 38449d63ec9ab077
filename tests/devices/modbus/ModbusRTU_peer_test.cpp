// The Modbus RTU engine against real peers: libmodbus on the other end of a pseudo-terminal pair
// (socat), as a slave answering the engine's requests and as a master whose requests the engine
// hands up; tshark's Modbus RTU dissector reading the frames the engine writes; and python's
// crcmod computing the checksum from its published "modbus" parameters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "devices/modbus/ModbusRTU.h"
#include "devices/modbus/ModbusRTUCRC.h"
#include "devices/serial/Serial.h"
#include "tests/devices/modbus/ModbusLine.h"
#include "tests/support/Pcap.h"
#include "tests/support/TestSupport.h"

using vz::test::BackgroundProcess;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::SplitTabs;
using vz::test::TempWorkDir;
using vz::test::TestClock;
using namespace vz::test::modbus;

namespace {

std::string PeerPath() { return std::string(VZ_BINARY_DIR) + "/tests/peers/modbus_peer/modbus_peer"; }

// The serial port's operations in the form of a carrier line, as the serial carrier offers them.
int SerialOpen(void* c) { return Serial_Open(static_cast<Serial*>(c)); }
// The carrier counts bytes in uint32_t and the port in int, so a length has to stay within INT_MAX
// or the cast turns it negative. The port's int result goes back unchanged.
int SerialRead(void* c, uint8_t* b, uint32_t n) { return Serial_Read(static_cast<Serial*>(c), b, static_cast<int>(n)); }
int SerialWrite(void* c, const uint8_t* b, uint32_t n) {
    return Serial_Write(static_cast<Serial*>(c), b, static_cast<int>(n));
}
int SerialClose(void* c) { return Serial_Close(static_cast<Serial*>(c)); }
uint32_t SerialBaud(void* c) { return Serial_GetBaudRate(static_cast<Serial*>(c)); }

// The engine on a real serial port, driven with the real clock until `done` holds.
struct SerialRig {
    // The engine keeps the addresses of serial and upper (m_Context and m_FuncOut), so a rig has
    // to stay where it was constructed and must not be copied or moved.
    Serial serial{};
    ModbusRTU engine{};
    Upper upper;
    SerialRig() {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor. A failure here is recorded and the test runs on. The
        // 9600 baud matches the rate the tests pass to modbus_peer.
        EXPECT_EQ(Serial_Initialize(&serial, "a", 9600, 'n', 8, 1), 0);
        (void)ModbusRTU_Initialize(&engine, nullptr);
        // The constructor only wires the hooks. ModbusRTU_Work is first called from RunUntil, so a
        // test has to run the rig before it can count on the port being open.
        engine.m_Context = &serial;
        engine.m_Open = SerialOpen;
        engine.m_Read = SerialRead;
        engine.m_Write = SerialWrite;
        engine.m_Close = SerialClose;
        engine.m_GetBaudRate = SerialBaud;
        engine.m_FuncOut = {0, &upper, Upper::Next, Upper::Received, 0};
    }
    ~SerialRig() {
        // The engine goes first: its context is the serial port and its close hook ends in
        // Serial_Close, so the port has to outlive it.
        ModbusRTU_Dispose(&engine);
        Serial_Dispose(&serial);
    }
    // Steps the engine, then asks `done`, so the predicate runs after each step and may do work of
    // its own, such as queueing answers. The limit is real time and is checked between steps.
    template <typename Pred>
    bool RunUntil(int limitMS, Pred done) {
        const uint64_t end = SystemMonotonicMS() + static_cast<uint64_t>(limitMS);
        while (SystemMonotonicMS() < end) {
            (void)ModbusRTU_Work(&engine, SystemMonotonicMS());
            if (done()) return true;
            // 200 us keeps the loop from spinning, yet is short against the 3.6 ms or so that 3.5
            // characters of ten bits last at 9600 baud.
            usleep(200);
        }
        // Asked once more after the deadline, so a condition that came true during the last sleep
        // still counts. With a limit of 0 this is the only check and the engine is not stepped.
        return done();
    }
};

}  // namespace

TEST(ModbusRTUPeer, LibmodbusSlaveAnswersTheEnginesRequests) {
    // Declared first because the logs and the pty names are relative paths. Locals are destroyed
    // in reverse, so the rig goes first, then the peer, the pty pair and last the directory.
    TempWorkDir dir;
    Console out;
    vz::test::SocatPtyPair pty;  // "a" the engine's serial port, "b" libmodbus
    ASSERT_TRUE(pty.Start()) << ReadFile("socat.log");
    BackgroundProcess peer("exec " + PeerPath() + " server b 9600 17 3 20 >peer.log 2>&1");
    ASSERT_TRUE(vz::test::WaitUntil([] { return ReadFile("peer.log").find("ready\n") != std::string::npos; }, 20000))
        << "libmodbus sets up its end of the line\n" << ReadFile("peer.log");

    SerialRig rig;
    // A request to a station nobody is: no answer, given up after its time-out.
    rig.upper.outbox.push_back(Request(5, 3, {0x00, 0x00, 0x00, 0x01}, 100, 300));
    // Reads three registers from address 4. The answer checked below is a byte count of 6 and then
    // 0x1004, 0x1005 and 0x1006: in this range the peer's registers hold 0x1000 plus their
    // address.
    rig.upper.outbox.push_back(Request(17, 3, {0x00, 0x04, 0x00, 0x03}, 101, 2000));
    // Writes two registers from 0x0014 = 20, four bytes of values: 0xBEEF = 48879 and 0x0102 =
    // 258, the decimal numbers looked for in the peer's log.
    rig.upper.outbox.push_back(Request(17, 16, {0x00, 0x14, 0x00, 0x02, 0x04, 0xBE, 0xEF, 0x01, 0x02}, 102, 2000));
    rig.upper.outbox.push_back(Request(17, 3, {0x00, 0x64, 0x00, 0x01}, 103, 2000));  // no such register
    // Three answers for four requests: number 100 goes to station 5 and only runs into its 300 ms
    // time-out, which must not hold up the ones queued behind it.
    ASSERT_TRUE(rig.RunUntil(10000, [&] { return rig.upper.OfType(9).size() >= 3; })) << ReadFile("peer.log");
    // The peer writes its log in its own time, so the test waits for register 23 to appear before
    // it searches for registers 20 and 21.
    ASSERT_TRUE(rig.RunUntil(3000, [&] { return ReadFile("peer.log").find("register 23") != std::string::npos; }));

    const auto answers = rig.upper.OfType(9);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].messageID, "UI16(101)");
    EXPECT_EQ(answers[0].source, "UI8(17)");
    EXPECT_EQ(answers[0].method, "UI8(3)");
    EXPECT_EQ(answers[0].body, (std::vector<uint8_t>{0x06, 0x10, 0x04, 0x10, 0x05, 0x10, 0x06}));
    EXPECT_EQ(answers[1].messageID, "UI16(102)");
    EXPECT_EQ(answers[1].method, "UI8(16)");
    // A write is answered with its start address and register count only, the first four data
    // bytes of the request, without the values.
    EXPECT_EQ(answers[1].body, (std::vector<uint8_t>{0x00, 0x14, 0x00, 0x02}));
    // The exception answer: function code with the high bit, "illegal data address".
    EXPECT_EQ(answers[2].messageID, "UI16(103)");
    EXPECT_EQ(answers[2].method, "UI8(131)");
    EXPECT_EQ(answers[2].body, std::vector<uint8_t>{0x02});
    const std::string log = ReadFile("peer.log");
    // The refused read counts as served too; the request to station 5 does not.
    EXPECT_NE(log.find("served 3"), std::string::npos) << log;
    EXPECT_NE(log.find("register 20 48879"), std::string::npos) << log;
    EXPECT_NE(log.find("register 21 258"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

TEST(ModbusRTUPeer, LibmodbusMasterIsAnsweredThroughTheLayerAbove) {
    TempWorkDir dir;
    Console out;
    vz::test::SocatPtyPair pty;  // "a" the engine's serial port, "b" libmodbus
    ASSERT_TRUE(pty.Start()) << ReadFile("socat.log");
    SerialRig rig;
    // The engine's port is open before the master starts asking.
    ASSERT_TRUE(rig.RunUntil(2000, [&] { return rig.engine.m_RunState >= ModbusRTU_Run_Read; }));
    BackgroundProcess peer("exec " + PeerPath() + " client b 9600 9 >peer.log 2>&1");

    // The layer above plays the slave: each request gets its answer on the next write phase.
    size_t handled = 0;
    std::vector<Seen> requests;
    // OfType(8) gives all requests so far on each call, and this predicate runs after every step.
    // `handled` remembers how many have been dealt with, so each one is answered exactly once.
    ASSERT_TRUE(rig.RunUntil(10000, [&] {
        const auto got = rig.upper.OfType(8);
        for (; handled < got.size(); ++handled) {
            const Seen& r = got[handled];
            requests.push_back(r);
            Outgoing answer;
            answer.type = 9;
            answer.destination = UI8(9);
            // Whatever is not a read is answered as function 16. That is enough for the two
            // requests expected, and the checks on their number and methods below catch anything
            // else.
            answer.method = r.method == "UI8(3)" ? UI8(3) : UI8(16);
            // Byte count 6, then 0x000B, 0x0016 and 0x0021, which the master reports as 11, 22 and
            // 33. The write's answer repeats start 10 and count 2.
            answer.body = r.method == "UI8(3)" ? std::vector<uint8_t>{0x06, 0x00, 0x0B, 0x00, 0x16, 0x00, 0x21}
                                               : std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x02};
            rig.upper.outbox.push_back(answer);
        }
        // An error ends the wait as well, so a failed exchange does not use up the 10 s and the
        // checks below show the peer's log.
        return ReadFile("peer.log").find("wrote") != std::string::npos ||
               ReadFile("peer.log").find("error") != std::string::npos;
    }));
    const std::string log = ReadFile("peer.log");
    EXPECT_NE(log.find("read 11 22 33"), std::string::npos) << log;
    EXPECT_NE(log.find("wrote 2"), std::string::npos) << log;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].destination, "UI8(9)");
    EXPECT_EQ(requests[0].method, "UI8(3)");
    EXPECT_EQ(requests[0].body, (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x03}));
    EXPECT_EQ(requests[1].method, "UI8(16)");
    EXPECT_EQ(requests[1].body, (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78}));
    // An RTU frame carries no transaction number, so the ID handed up is the engine's own; the
    // second request is expected to have 1.
    EXPECT_EQ(requests[1].messageID, "UI16(1)");
}

TEST(ModbusRTUPeer, TsharkDecodesTheFramesTheEngineWrites) {
    TempWorkDir dir;
    TestClock clock;
    Console out;
    Rig rig;
    rig.line.baud = 19200;
    rig.upper.outbox.push_back(Request(1, 3, {0x00, 0x00, 0x00, 0x0A}, 1));
    rig.upper.outbox.push_back(Request(17, 16, {0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}, 2));
    rig.upper.outbox.push_back(Request(4, 6, {0x00, 0x07, 0x12, 0x34}, 3));
    // Simulated time. Nothing here supplies answers, so the span has to cover the waits between
    // the requests until all three frames are written.
    rig.Run(clock, 4000);
    ASSERT_EQ(rig.line.writes.size(), 3u);

    std::vector<vz::test::PcapPacket> packets;
    for (const auto& w : rig.line.writes) packets.push_back({w.first, w.second});
    auto damaged = rig.line.writes[0].second;
    // Flips the lowest bit of the start address (0 becomes 1) and leaves the CRC as it was. A
    // CRC-16 detects every single-bit error, so the check has to fail.
    damaged[3] ^= 0x01;
    packets.push_back({clock.Monotonic(), damaged});
    ASSERT_TRUE(vz::test::WritePcap("rtu.pcap", vz::test::kLinkTypeUser0, packets));
    int status = -1;
    // The columns come back in the order of this list, which the indices below rely on: column 2
    // is the CRC status, 1 for good and 0 for bad. The capture uses link type User 0, so the uat
    // option has to map DLT 147 to mbrtu, and CRC verification is switched on explicitly.
    const auto lines = vz::test::TsharkFields(
        "rtu.pcap", {"mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status", "modbus.reference_num", "modbus.word_cnt"},
        "-o mbrtu.crc_verification:TRUE -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 4u);
    // A lone write of one register reads the same as its answer, so tshark names no fields in it.
    const std::vector<std::vector<std::string>> want = {
        {"1", "3", "1", "0", "10"}, {"17", "16", "1", "1", "2"}, {"4", "6", "1", "", ""}};
    for (size_t i = 0; i < want.size(); ++i) {
        auto f = SplitTabs(lines[i]);
        // Brings each row to five columns, so that empty fields at the end compare equal whether
        // or not the split returned them.
        f.resize(5);
        EXPECT_EQ(f, want[i]) << lines[i];
    }
    EXPECT_EQ(SplitTabs(lines[3]).at(2), "0") << "tshark finds the damaged copy's CRC wrong";
}

TEST(ModbusRTUPeer, ChecksumsAgreeWithCrcmod) {
    TempWorkDir dir;
    // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> inputs = {{'1', '2', '3', '4', '5', '6', '7', '8', '9'},
                                                {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
                                                std::vector<uint8_t>(254, 0xFF)};
    for (int i = 0; i < 60; ++i) {
        // Lengths run from 1 to 254, the most an RTU frame of 256 bytes holds besides its CRC.
        // Empty input is not covered.
        std::vector<uint8_t> d(rng() % 254 + 1);
        for (auto& x : d) x = static_cast<uint8_t>(rng());
        inputs.push_back(d);
    }
    std::ostringstream cases;
    for (const auto& d : inputs) {
        // One digit per nibble keeps leading zeros (0x0A becomes 0a), and the shift and mask yield
        // int; a uint8_t itself would be printed as a character.
        for (uint8_t x : d) cases << std::hex << (x >> 4) << (x & 15);
        cases << "\n";
    }
    ASSERT_TRUE(vz::test::WriteFile("cases.txt", cases.str()));
    const std::string script =
        "import crcmod.predefined\n"
        "f = crcmod.predefined.mkCrcFun('modbus')\n"
        "for line in open('cases.txt'):\n"
        "    print('%04x' % f(bytes.fromhex(line.strip())))\n";
    ASSERT_TRUE(vz::test::WriteFile("crc.py", script));
    int status = -1;
    const std::string text = vz::test::RunCommand("/usr/bin/python3 crc.py", &status);
    ASSERT_EQ(status, 0) << text;
    std::istringstream in(text);
    // The script prints one checksum per input line, so results and inputs pair up by order alone.
    // A missing line fails the extraction and stops the test.
    for (const auto& d : inputs) {
        unsigned want = 0;
        ASSERT_TRUE(in >> std::hex >> want);
        EXPECT_EQ(ModbusRTUCRC_Calculate(d.data(), d.size()), want) << d.size();
    }
    // 0x4B37 is the well-known check value of this CRC for the digits 1 to 9, a fixed point that
    // does not depend on the python run.
    EXPECT_EQ(ModbusRTUCRC_Calculate(inputs[0].data(), inputs[0].size()), 0x4B37);

    // A frame the engine writes ends in the CRC crcmod computes over the rest, low byte first.
    TestClock clock;
    Console out;
    Rig rig;
    rig.upper.outbox.push_back(Request(0x2A, 16, {0x00, 0x10, 0x00, 0x02, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, 9));
    rig.Run(clock, 100);
    // Address, function code, nine data bytes and two CRC bytes make 13; the CRC covers the first
    // 11.
    ASSERT_EQ(rig.line.written.size(), 13u);
    std::ostringstream frame;
    for (size_t i = 0; i < 11; ++i) frame << std::hex << (rig.line.written[i] >> 4) << (rig.line.written[i] & 15);
    // Prints the low byte, then the high byte, in decimal: 0x4B37 would come out as 55 75. The
    // comparison below therefore checks the byte order as well as the value.
    const std::string crc = vz::test::RunCommand(
        "/usr/bin/python3 -c \"import crcmod.predefined as p; c = p.mkCrcFun('modbus')(bytes.fromhex('" + frame.str() +
            "')); print(c & 255, c >> 8)\"",
        &status);
    ASSERT_EQ(status, 0) << crc;
    EXPECT_EQ(crc, std::to_string(rig.line.written[11]) + " " + std::to_string(rig.line.written[12]) + "\n");
}

TEST(ModbusRTUPeer, AnswersFromAnotherAddressOrFunctionAreDroppedWithALogLine) {
    // A broken device answers each request three times: as slave 18, as 17 with the next
    // function code, then rightly. Only the last is the request's answer.
    TempWorkDir dir;
    Console out;
    vz::test::SocatPtyPair pty;  // "a" the engine's serial port, "b" the device
    ASSERT_TRUE(pty.Start()) << ReadFile("socat.log");
    BackgroundProcess peer("exec " + PeerPath() + " liar b 9600 17 all 30 >peer.log 2>&1");
    SerialRig rig;
    // Waits with RunUntil rather than WaitUntil, so the engine is stepped while the peer starts
    // up.
    ASSERT_TRUE(rig.RunUntil(5000, [&] { return ReadFile("peer.log").find("ready") != std::string::npos; }))
        << ReadFile("peer.log");
    rig.upper.outbox.push_back(Request(17, 3, {0x00, 0x04, 0x00, 0x03}, 201, 2000));
    rig.upper.outbox.push_back(Request(17, 16, {0x00, 0x14, 0x00, 0x02, 0x04, 0xBE, 0xEF, 0x01, 0x02}, 202, 2000));
    ASSERT_TRUE(rig.RunUntil(10000, [&] { return rig.upper.OfType(9).size() >= 2; })) << ReadFile("peer.log");
    // The predicate never holds, so this runs the full 200 ms and its result is of no use. A
    // surplus answer arriving late would then break the count of two below.
    rig.RunUntil(200, [] { return false; });  // nothing more comes

    const auto answers = rig.upper.OfType(9);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].messageID, "UI16(201)");
    EXPECT_EQ(answers[0].source, "UI8(17)");
    EXPECT_EQ(answers[0].method, "UI8(3)");
    EXPECT_EQ(answers[0].body, (std::vector<uint8_t>{0x06, 0xBE, 0x00, 0xBE, 0x01, 0xBE, 0x02}));
    EXPECT_EQ(answers[1].messageID, "UI16(202)");
    EXPECT_EQ(answers[1].source, "UI8(17)");
    EXPECT_EQ(answers[1].method, "UI8(16)");
    EXPECT_EQ(answers[1].body, (std::vector<uint8_t>{0x00, 0x14, 0x00, 0x02}));
    EXPECT_TRUE(rig.upper.OfType(8).empty()) << "the wrong answers are dropped, not handed up as requests";
    const std::string text = out.Text();
    // Two wrong answers for each of the two requests make four lines. The next function code is 4
    // after a read (3) and 17 after a write (16).
    for (const char* line : {"ModbusRTU: answer dropped (address 18, function 3; waiting for address 17, function 3)\r\n",
                             "ModbusRTU: answer dropped (address 17, function 4; waiting for address 17, function 3)\r\n",
                             "ModbusRTU: answer dropped (address 18, function 16; waiting for address 17, function 16)\r\n",
                             "ModbusRTU: answer dropped (address 17, function 17; waiting for address 17, function 16)\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}
