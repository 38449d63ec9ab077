// The board service of the running program is found by remote users: with the board simulator
// (tests/peers/board_sim) on the program's board line, a "Discover" on the board link's own
// session of the configured network is answered over the central-server session.
#include <gtest/gtest.h>

#include <string>

#include "tests/peers/central/ProgramAgainstCentral.h"

namespace {
using namespace vz::test;

std::string Simulator() { return std::string(VZ_BINARY_DIR) + "/tests/peers/board_sim/board_sim"; }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(BoardDiscoverProgram, TheBoardServiceAnswersDiscoverOnItsOwnSessionWhileTheBoardRuns) {
    TempWorkDir dir;
    ProgramAgainstCentral c;
    if (!c.Ready()) GTEST_SKIP() << c.Why();
    ASSERT_TRUE(WriteFile("board.json",
                          "{\"settings\": {\"saveTime\": 1700000000000, \"release\": \"develop\"}, \"records\": ["
                          "{\"saveTime\": 1700000000000, \"type\": 2, \"channel\": 0, \"direction\": 1, \"name\": \"DI0\","
                          " \"data\": \"0100" + std::string(64, '0') + "\"}]}"));
    ASSERT_TRUE(WriteFile("control.txt", ""));
    const std::string link = dir.Path() + "/board.tty";
    BackgroundProcess sim("exec " + ShellQuote(Simulator()) + " " + ShellQuote(link) +
                          " board.json sim.log control.txt 120 > sim.out 2>&1");
    ASSERT_TRUE(c.Until([&] { return FileExists(link); }, 5000)) << ReadFile("sim.out");
    c.Start("board_serial=" + ShellQuote(link));
    ASSERT_TRUE(c.WaitStarted()) << c.Output();
    // The board link runs: the board is asked for its records.
    ASSERT_TRUE(c.Until([] { return ReadFile("sim.log").find("\"method\": \"Peripheral\"") != std::string::npos ||
                                    ReadFile("sim.log").find("\"method\":\"Peripheral\"") != std::string::npos; },
                        30000))
        << ReadFile("sim.log") << c.Output();

    // Version 1: the board's uuid (16 bytes), then the configured name and area as texts.
    CentralPeerRequest* r = c.Send("STRING(Hardware)", "UI8(1)", "Discover", Bytes{1}, 0);
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(c.Until([r] { return r->answered || r->ended; }, 15000)) << c.Output();
    ASSERT_TRUE(r->answered) << c.Output();
    const Bytes& a = r->answer.body;
    ASSERT_EQ(1u + 16 + 12 + 7, a.size()) << HexOf(a);
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(std::string("Boiler room") + '\0' + "Cellar" + '\0', Text(Bytes(a.begin() + 17, a.end())));
    // Another version gets no answer.
    CentralPeerRequest* v2 = c.Send("STRING(Hardware)", "UI8(1)", "Discover", Bytes{2}, 0);
    ASSERT_NE(nullptr, v2);
    ASSERT_TRUE(c.Until([v2] { return v2->answered || v2->ended; }, 15000));
    EXPECT_FALSE(v2->answered);

    EXPECT_EQ(0, c.Quit()) << c.Output();
}
