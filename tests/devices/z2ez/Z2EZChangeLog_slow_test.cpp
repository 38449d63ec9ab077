// A remote user reads a shared point's change log from the running program: after a signed
// "write" of the point, "GetChangeLog" has the file-transfer client publish the log (the
// file-transfer server of tests/peers/fish sits behind the central-server peer and takes the
// upload on an HTTP server of the test) and answers the address readers use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/network/http/RawHttpServer.h"
#include "tests/peers/central/ProgramAgainstCentral.h"
#include "tests/peers/fish/FishPeer.h"

namespace {
using namespace vz::test;

constexpr char kProgram[] = "0a1b2c3d-0000-4000-8000-00000000c001";
constexpr char kPoint[] = "UUID(00000000-0000-4000-8000-0000000c0001)";
constexpr char kServerKeyID[] = "53455256-0000-0000-0000-464953480a01";
const std::vector<uint8_t> kReadKey(16, 0xA5);
const std::vector<uint8_t> kWriteKey(16, 0x5C);

std::string Hex(const std::vector<uint8_t>& b) { return HexOf(b.data(), b.size()); }

}  // namespace

TEST(Z2EZChangeLogProgram, GetChangeLogPublishesTheLogOfASignedWrite) {
    TempWorkDir dir;
    ProgramAgainstCentral c;
    if (!c.Ready()) GTEST_SKIP() << c.Why();
    StoredPair user(kProgramUserID);
    // The file-transfer server's key pair where both ends look for it.
    StoredPair serverKey(kServerKeyID);
    // The server takes the controller's signed offer of a session key only from a proven sender.
    RealVerifier verifier;
    RawHttpServer http;
    ASSERT_TRUE(http.Ok());
    RawHttpScript ok;
    ok.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    http.Serve(ok);
    c.AlsoEachTurn([&] { http.Step(); });

    // A program whose DecimalInput "Setpoint" is a shared point remote users may write.
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    ASSERT_TRUE(WriteFile(std::string("Logics/apps/") + kProgram + ".wlogic",
                          ProgramFile(kProgram, "Plant",
                                      R"({"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-0000000c0001",)"
                                      R"( "constant": {"Scope": 5, "Name": "Setpoint"}})")));
    c.Start();
    ASSERT_TRUE(c.WaitStarted()) << c.Output();
    std::vector<FishRequest> requests;
    const FishAnswer answer = [&](const FishRequest&) {
        return FishPeer::Answer(1, 0, http.Url("/logs/setpoint"), kReadKey, kWriteKey);
    };
    // The device goes with the connection: it is taken off before the program ends.
    auto fish = std::make_unique<FishServerDevice>(c.Peer().Transport(), &requests, &answer);
    ASSERT_TRUE(fish->Ready());

    const std::string get = std::string(R"({"id": ")") + kPoint + "\"}";
    // No remote write yet: no log.
    EXPECT_EQ("{\"code\":3,\"data\":{\"version\":1,\"state\":1}}",
              c.Answer(c.Ask("STRING(Z2EZ)", "UI8(1)", "GetChangeLog", get)));
    EXPECT_EQ("{\"code\":0,\"data\":{}}",
              c.Answer(c.Ask("STRING(Z2EZ)", "UI8(1)", "write",
                             std::string(R"({"id": ")") + kPoint + R"x(", "value": "DOUBLE(21.5)"})x", &user)));
    const std::string logPath = std::string("Z2EZ/write/") + kPoint + ".log";
    const std::string log = ReadFile(logPath);
    EXPECT_NE(std::string::npos, log.find(std::string(",") + kProgramUserID + ",0\r\n")) << log;

    // Asked again until published: then the read address.
    std::string last;
    const std::string published = "{\"code\":0,\"data\":{\"version\":1,\"state\":14,\"url\":\"" +
                                  http.Url("/logs/setpoint") + "?key=" + Hex(kReadKey) + "\"}}";
    EXPECT_TRUE(c.Until(
        [&] {
            last = c.Answer(c.Ask("STRING(Z2EZ)", "UI8(1)", "GetChangeLog", get));
            if (last != published) c.Run(300);
            return last == published;
        },
        60000))
        << last << c.Output();
    // The server was asked for the log over the encrypted channel, and the log went up whole with
    // the write key.
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].encrypted);
    EXPECT_EQ(logPath, requests[0].path);
    EXPECT_EQ(static_cast<uint32_t>(log.size()), requests[0].size);
    ASSERT_EQ(1u, http.Received().size());
    const std::string& put = http.Received()[0];
    EXPECT_EQ(0u, put.find("PUT /logs/setpoint?key=" + Hex(kWriteKey) + " HTTP/1.1\r\n")) << put;
    EXPECT_EQ(log, put.substr(put.find("\r\n\r\n") + 4));

    fish.reset();
    EXPECT_EQ(0, c.Quit()) << c.Output();
}
