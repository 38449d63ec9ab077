// The virtual model of the running program answers a remote user on its own session of the
// configured network: "list" shows the devices of two logic programs, a signed "connect" wires
// the input point of one to the output point of the other (the value then travels), an unsigned
// one changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/peers/central/ProgramAgainstCentral.h"

namespace {
using namespace vz::test;

constexpr char kSource[] = "0a1b2c3d-0000-4000-8000-00000000a001";
constexpr char kSink[] = "0a1b2c3d-0000-4000-8000-00000000b002";
constexpr char kMemory[] = "00000000-0000-4000-8000-0000000b0003";

}  // namespace

TEST(VirtualSessionProgram, ListAnswersAndOnlyASignedConnectWiresTwoProgramsPoints) {
    TempWorkDir dir;
    ProgramAgainstCentral c;
    if (!c.Ready()) GTEST_SKIP() << c.Why();
    StoredPair user(kProgramUserID);
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    // Source: NOT (unwired: off) into an AND with its output inverted (on) into the point "Heat"
    // of its device.
    ASSERT_TRUE(WriteFile(std::string("Logics/apps/") + kSource + ".wlogic",
                          ProgramFile(kSource, "Source",
                                  R"({"id": 1, "type": 204, "uuid": "00000000-0000-4000-8000-0000000a0001"},)"
                                  R"( {"id": 2, "type": 201, "uuid": "00000000-0000-4000-8000-0000000a0002", "constant": {"InvertOutput": true},)"
                                  R"( "input": [{"type": "BOOL", "name": "Input1", "output": "Output", "block": 1}]},)"
                                  R"( {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-0000000a0003", "constant": {"Scope": 3, "Name": "Heat"},)"
                                  R"( "input": [{"type": "BOOL", "name": "Value", "output": "Output", "block": 2}]})")));
    // Sink: its point "Demand" through a Converter into a Memory block, which stores what it holds.
    ASSERT_TRUE(WriteFile(std::string("Logics/apps/") + kSink + ".wlogic",
                          ProgramFile(kSink, "Sink",
                                  R"({"id": 1, "type": 2, "uuid": "00000000-0000-4000-8000-0000000b0001", "constant": {"Scope": 3, "Name": "Demand"}},)"
                                  R"( {"id": 2, "type": 503, "uuid": "00000000-0000-4000-8000-0000000b0002",)"
                                  R"( "input": [{"type": "BOOL", "name": "Boolean", "output": "Value", "block": 1}]},)"
                                  R"( {"id": 3, "type": 505, "uuid": ")" +
                                      std::string(kMemory) +
                                      R"(", "input": [{"type": "DEC", "name": "Value", "output": "Decimal", "block": 2}]})")));
    c.Start();
    ASSERT_TRUE(c.WaitStarted()) << c.Output();

    const std::string list = c.Answer(c.Ask("STRING(Virtual)", "UI8(0)", "list", "{}"));
    EXPECT_EQ(0u, list.find("{\"code\":0,\"data\":[")) << list;
    EXPECT_NE(std::string::npos, list.find(std::string("\"id\":\"") + kSource + "\"")) << list;
    EXPECT_NE(std::string::npos, list.find(std::string("\"id\":\"") + kSink + "\"")) << list;
    EXPECT_NE(std::string::npos, list.find("\"name\":\"Heat\"")) << list;
    EXPECT_NE(std::string::npos, list.find("\"name\":\"Demand\"")) << list;

    // The input point is wired to the output it is to follow: it asks for the value every second.
    const std::string wire = std::string(R"({"src": ")") + kSink + R"(.Demand", "dst": ")" + kSource + R"(.Heat"})";
    // Unsigned: refused, and the value does not travel.
    EXPECT_EQ("{\"code\":-7}", c.Answer(c.Ask("STRING(Virtual)", "UI8(0)", "connect", wire)));
    const std::string stored = "Logics/storage/" + std::string(kMemory) + ".json";
    c.Run(3000);
    EXPECT_EQ(std::string::npos, ReadFile(stored).find("\"value\": 1")) << ReadFile(stored);
    EXPECT_FALSE(c.Printed("VirtualPoint_Connect:"));

    // Signed by the user, whom the default rights grant everything: wired.
    EXPECT_EQ("{\"code\":0,\"data\":{}}", c.Answer(c.Ask("STRING(Virtual)", "UI8(0)", "connect", wire, &user)));
    EXPECT_TRUE(c.Until([&] { return ReadFile(stored).find("\"value\": 1") != std::string::npos; }, 30000))
        << ReadFile(stored);
    EXPECT_TRUE(c.Printed("VirtualPoint_Connect: " + std::string(kSink) + ".Demand > " + kSource + ".Heat"));

    EXPECT_EQ(0, c.Quit()) << c.Output();
    EXPECT_NE(std::string::npos,
              ReadFile(std::string("virtual/") + kSink + ".json").find(std::string("\"Demand>") + kSource + ".Heat\""));
}
