// The real program with two logic programs in "Logics/apps" whose published blocks meet on the
// virtual model: gate blocks drive a BooleanOutput of Scope 3 in "Source", which publishes a
// shared point and is a point of the program's virtual device; that point is wired (by the
// device's stored file) to the point of a BooleanInput of Scope 3 in "Sink", whose value a
// Memory block keeps in its storage file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/ProgramTerminal.h"
#include "tests/support/TestSupport.h"

namespace {
using namespace std::chrono_literals;
using vz::test::RunCommand;
using vz::test::ShellQuote;

// The program with an "eth0" of its own, in a private network namespace when one can be made,
// else on this machine when it has such an interface; "" when neither.
std::string ProgramCommand(std::string* why) {
    const std::string program = ShellQuote(vz::test::ProgramPath());
    int status = -1;
    RunCommand("unshare -rn sh -c 'ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1' "
               ">/dev/null 2>&1",
               &status);
    if (status == 0)
        return "exec unshare -rn sh -c '(ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1) "
               ">/dev/null 2>&1 && ip link set eth0 address 02:11:22:33:44:55 && exec \"$0\"' " +
               program;
    RunCommand("ip link show eth0 >/dev/null 2>&1 || ip link show enp3s0 >/dev/null 2>&1", &status);
    if (status == 0) return "exec " + program;
    *why = "no network namespace and no eth0/enp3s0 on this machine";
    return "";
}

constexpr char kSource[] = "0a1b2c3d-0000-4000-8000-00000000a001";
constexpr char kSink[] = "0a1b2c3d-0000-4000-8000-00000000b002";
constexpr char kMemory[] = "00000000-0000-4000-8000-0000000b0003";

std::string Program(const char* uuid, const char* name, const std::string& blocks) {
    return std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") + uuid +
           R"(", "name": ")" + name + R"(", "storageInterval": 1, "block": [)" + blocks + "]}}";
}

}  // namespace

TEST(ProgramPoints, AGateDrivenOutputReachesTheProgramsVirtualPointAndTheInputWiredToIt) {
    std::string why;
    const std::string command = ProgramCommand(&why);
    if (command.empty()) GTEST_SKIP() << why;
    vz::test::TempWorkDir dir;
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    ASSERT_EQ(0, mkdir("virtual", 0777));
    // Source: NOT (unwired: off) into an AND with its output inverted (on) into "Heat".
    ASSERT_TRUE(vz::test::WriteFile(
        std::string("Logics/apps/") + kSource + ".wlogic",
        Program(kSource, "Source",
                R"({"id": 1, "type": 204, "uuid": "00000000-0000-4000-8000-0000000a0001"},)"
                R"( {"id": 2, "type": 201, "uuid": "00000000-0000-4000-8000-0000000a0002", "constant": {"InvertOutput": true},)"
                R"( "input": [{"type": "BOOL", "name": "Input1", "output": "Output", "block": 1}]},)"
                R"( {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-0000000a0003", "constant": {"Scope": 3, "Name": "Heat"},)"
                R"( "input": [{"type": "BOOL", "name": "Value", "output": "Output", "block": 2}]})")));
    // Sink: "Demand" through a Converter into a Memory block, which stores what it holds.
    ASSERT_TRUE(vz::test::WriteFile(
        std::string("Logics/apps/") + kSink + ".wlogic",
        Program(kSink, "Sink",
                R"({"id": 1, "type": 2, "uuid": "00000000-0000-4000-8000-0000000b0001", "constant": {"Scope": 3, "Name": "Demand"}},)"
                R"( {"id": 2, "type": 503, "uuid": "00000000-0000-4000-8000-0000000b0002",)"
                R"( "input": [{"type": "BOOL", "name": "Boolean", "output": "Value", "block": 1}]},)"
                R"( {"id": 3, "type": 505, "uuid": ")" +
                    std::string(kMemory) +
                    R"(", "input": [{"type": "DEC", "name": "Value", "output": "Decimal", "block": 2}]})")));
    // Source's device as an integrator wired it: its point "Heat" to Sink's point "Demand".
    ASSERT_TRUE(vz::test::WriteFile(std::string("virtual/") + kSource + ".json",
                                    std::string(R"({"id": ")") + kSource + R"(", "connections": ["Heat>)" + kSink +
                                        R"(.Demand"]})"));

    vz::test::ProgramTerminal console(command);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor("VirtualPoint_Connect: " + std::string(kSource) + ".Heat > " + kSink + ".Demand", 30s))
        << console.Output();
    // The value travels: Source's point pushes it to Sink's point, Sink's block takes it, and the
    // Memory block's next storage write (every second) keeps it.
    const std::string stored = dir.Path() + "/Logics/storage/" + kMemory + ".json";
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (vz::test::ReadFile(stored).find("\"value\": 1") == std::string::npos && std::chrono::steady_clock::now() < end)
        console.Drain(200ms);
    EXPECT_NE(std::string::npos, vz::test::ReadFile(stored).find("\"value\": 1")) << vz::test::ReadFile(stored);

    console.Type("q");
    EXPECT_EQ(0, console.Exit(30s)) << console.Output();
    EXPECT_EQ(std::string::npos, console.Output().find("Failed to load block")) << console.Output();
    EXPECT_EQ(std::string::npos, console.Output().find("Z2EZ_Initialize(")) << console.Output();
    // The output's shared point was published under the program's name.
    const std::string published = vz::test::ReadFile(dir.Path() + "/Z2EZ/UUID(00000000-0000-4000-8000-0000000a0003).json");
    EXPECT_NE(std::string::npos, published.find("\"path\": \"Source/Heat\"")) << published;
    // Both programs' devices were stored with the wire the points kept.
    EXPECT_NE(std::string::npos,
              vz::test::ReadFile(dir.Path() + "/virtual/" + kSource + ".json").find(std::string("\"Heat>") + kSink + ".Demand\""));
    EXPECT_TRUE(vz::test::FileExists(dir.Path() + "/virtual/" + kSink + ".json"));
}
