// MS/TP frames checked by outside tools: tshark's BACnet MS/TP dissector reads a capture of a
// running ring, and python's crcmod computes both checksums from their published parameters.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "devices/mstp/MSTP.h"
#include "devices/mstp/MSTPCRC.h"
#include "tests/devices/mstp/MstpBus.h"
#include "tests/support/Pcap.h"
#include "tests/support/TestSupport.h"

using vz::test::PcapPacket;
using vz::test::SplitTabs;
using vz::test::TempWorkDir;
using vz::test::TestClock;
using vz::test::TsharkFields;
using namespace vz::test::mstp;

TEST(MSTPPeer, TsharkDecodesEveryFrameOfARing) {
    TempWorkDir dir;
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 1, 4);
    Node b(line, 2, 4);
    std::vector<uint8_t> largest(MSTP_MaxDataLength);
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i ^ 0x5A);
    a.outbox.push_back(largest);
    for (uint8_t i = 0; i < 10; ++i) {
        a.outbox.push_back({0x01, i});
        b.outbox.push_back({0x02, i, 0x55, 0xFF});  // bytes that look like a preamble inside data
    }
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 20000, [&] { return a.outbox.empty() && b.outbox.empty(); }));
    Step(clock, {&a, &b}, 300);

    // Every write carried one whole frame (the line took all it was given).
    std::vector<PcapPacket> packets;
    for (const Write& w : line.Log()) packets.push_back({w.time, w.bytes});
    const auto frames = line.Frames();
    ASSERT_EQ(frames.size(), packets.size());
    // A copy of a data frame with one data byte changed: the dissector must call it bad.
    auto damaged = Encode(202, 255, 1, {1, 2, 3});
    damaged[9] ^= 0x10;
    packets.push_back({clock.Monotonic(), damaged});
    ASSERT_TRUE(vz::test::WritePcap("ring.pcap", vz::test::kLinkTypeBacnetMstp, packets));

    int status = -1;
    const auto lines = TsharkFields("ring.pcap", {"mstp.frame_type", "mstp.dst", "mstp.src", "mstp.len", "mstp.checksum.status"},
                                    "", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(lines.size(), packets.size());
    int seen[256] = {};
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto f = SplitTabs(lines[i]);
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_EQ(f[0], std::to_string(frames[i].type)) << i;
        EXPECT_EQ(f[1], std::to_string(frames[i].dst)) << i;
        EXPECT_EQ(f[2], std::to_string(frames[i].src)) << i;
        EXPECT_EQ(f[3], std::to_string(frames[i].data.size())) << i;
        // tshark: 1 good; a header status, and a data status when there is data.
        EXPECT_EQ(f[4], frames[i].data.empty() ? "1" : "1,1") << i;
        ++seen[frames[i].type];
    }
    EXPECT_GT(seen[MSTPFrame_Type_Token], 20);
    EXPECT_GT(seen[MSTPFrame_Type_PollForMaster], 2);
    EXPECT_GT(seen[MSTPFrame_Type_ReplyToPollForMaster], 0);
    EXPECT_EQ(seen[MSTPFrame_Type_Message], 21);
    EXPECT_EQ(SplitTabs(lines.back())[4], "1,0");
}

TEST(MSTPPeer, ChecksumsAgreeWithCrcmod) {
    TempWorkDir dir;
    std::mt19937 rng(11);
    std::ostringstream cases;
    std::vector<std::vector<uint8_t>> inputs = {{0x00, 0x10, 0x05, 0x00, 0x00}};
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> d(rng() % 40 + 1);
        for (auto& x : d) x = static_cast<uint8_t>(rng());
        inputs.push_back(d);
    }
    for (const auto& d : inputs) {
        for (uint8_t x : d) cases << std::hex << (x >> 4) << (x & 15);
        cases << "\n";
    }
    ASSERT_TRUE(vz::test::WriteFile("cases.txt", cases.str()));
    // The header CRC: polynomial x^8 + x^7 + 1, reflected, register 0xFF, complement sent
    // (crcmod's initial value is the register XOR the final XOR). The data CRC: CRC-16/X-25.
    const std::string script =
        "import crcmod, crcmod.predefined\n"
        "h = crcmod.mkCrcFun(0x181, initCrc=0x00, rev=True, xorOut=0xFF)\n"
        "d = crcmod.predefined.mkCrcFun('x-25')\n"
        "for line in open('cases.txt'):\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    print('%02x %04x' % (h(b), d(b)))\n";
    ASSERT_TRUE(vz::test::WriteFile("crc.py", script));
    int status = -1;
    const std::string text = vz::test::RunCommand("/usr/bin/python3 crc.py", &status);
    ASSERT_EQ(status, 0) << text;
    std::istringstream in(text);
    for (const auto& d : inputs) {
        unsigned h = 0, c = 0;
        ASSERT_TRUE(in >> std::hex >> h >> c);
        EXPECT_EQ(MSTPCRC_Calculate8(d.data(), d.size()), h);
        EXPECT_EQ(MSTPCRC_Calculate16(d.data(), d.size()), c);
    }
    EXPECT_EQ(MSTPCRC_Calculate8(inputs[0].data(), 5), 0x8C);
}
