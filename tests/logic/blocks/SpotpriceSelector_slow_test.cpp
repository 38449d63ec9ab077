// A program file with the block SpotpriceSelector (type 1403) whose outputs are published as
// shared points: in the real program, which starts no spot-price service, the block shows its
// no-service outputs to a remote user over the central-server session; with the controller's
// start-up run in this process and the spot-price service started against the test price server
// (tests/peers/spotpeer over HTTPS), it selects the cheapest hours of the prices fetched.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "app/RoreRavaStartup.h"
#include "app/VivaZudizovaza.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "services/spotprice/Spotprice.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/peers/central/ProgramAgainstCentral.h"

namespace {
using namespace vz::test;

// The program id doubles as the name of its .wlogic file. Each point id below ends in the id of
// the block that publishes it in WriteProgram, so MapToday, block 2, is ...d0002; renumbering a
// block means changing its constant too.
constexpr char kProgram[] = "0a1b2c3d-0000-4000-8000-00000000d000";
constexpr char kMapToday[] = "UUID(00000000-0000-4000-8000-0000000d0002)";
constexpr char kMapTomorrow[] = "UUID(00000000-0000-4000-8000-0000000d0003)";
constexpr char kOutput[] = "UUID(00000000-0000-4000-8000-0000000d0004)";
constexpr char kError[] = "UUID(00000000-0000-4000-8000-0000000d0005)";
constexpr char kNextOn[] = "UUID(00000000-0000-4000-8000-0000000d0006)";

// The selector (the five cheapest hours), its maps, "Output", "Error" and "NextOn" published.
void WriteProgram() {
    // The paths are relative, so the caller must already be in a fresh work directory: mkdir fails
    // on a directory that exists. A failed ASSERT here leaves only this helper, not the calling
    // test.
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    // Builds one publishing block whose "Value" input is wired to the given output of block 1, the
    // selector. The text starts with a comma because it is appended to the selector's JSON. The id
    // completes the last group of the uuid, which leaves room for one digit only.
    auto out = [](int id, int type, const char* name, const char* port, const char* output) {
        return ", {\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) +
               ", \"uuid\": \"00000000-0000-4000-8000-0000000d000" + std::to_string(id) +
               "\", \"constant\": {\"Scope\": 5, \"Name\": \"" + name + "\"}, \"input\": [{\"type\": \"" + port +
               "\", \"name\": \"Value\", \"output\": \"" + output + "\", \"block\": 1}]}";
    };
    ASSERT_TRUE(WriteFile(std::string("Logics/apps/") + kProgram + ".wlogic",
                          ProgramFile(kProgram, "Cheap",
                                      R"({"id": 1, "type": 1403, "uuid": "00000000-0000-4000-8000-0000000d0001", "constant": {"Hours": 5}})" +
                                          out(2, 7, "MapToday", "STRING", "MapToday") +
                                          out(3, 7, "MapTomorrow", "STRING", "MapTomorrow") +
                                          out(4, 3, "Output", "BOOL", "Output") + out(5, 3, "Error", "BOOL", "Error") +
                                          out(6, 5, "NextOn", "DEC", "NextOn"))));
}

}  // namespace

TEST(SpotpriceSelectorProgram, WithoutTheServiceTheRealProgramShowsQuestionMarksAndError) {
    TempWorkDir dir;
    ProgramAgainstCentral c;
    if (!c.Ready()) GTEST_SKIP() << c.Why();
    WriteProgram();
    c.Start();
    ASSERT_TRUE(c.WaitStarted()) << c.Output();
    EXPECT_FALSE(c.Printed("Failed to load block")) << c.Output();
    // Cuts the quoted value out of the answer to GetPoint; 9 is the length of the marker "value":"
    // that is searched for. An answer without it is returned whole, so the failed comparison
    // prints what came back.
    auto value = [&](const char* id) {
        const std::string a = c.Answer(c.Ask("STRING(Z2EZ)", "UI8(1)", "GetPoint", std::string("{\"id\": \"") + id + "\"}"));
        const size_t at = a.find("\"value\":\"");
        return at == std::string::npos ? a : a.substr(at + 9, a.find('"', at + 9) - at - 9);
    };
    // One mark for each hour of the day, in the typed text form the points are read in.
    const std::string unknown = "STRING(" + std::string(24, '?') + ")";
    EXPECT_EQ(unknown, value(kMapToday));
    EXPECT_EQ(unknown, value(kMapTomorrow));
    EXPECT_EQ("BOOL(True)", value(kError));
    EXPECT_EQ("BOOL(False)", value(kOutput));
    EXPECT_EQ(0, c.Quit()) << c.Output();
}

namespace {

// A day's answer of the price server in local time (CET): hour h costs 10 + h öre, except 03:00
// (2 öre).
std::string DayAnswer(const char* date) {
    std::string s = "[";
    for (int h = 0; h < 24; ++h) {
        char e[200];
        // Prices go out in SEK, a hundredth of the öre figure: 04:00 is 14 öre, sent as 0.14. The
        // fixed +01:00 offset agrees with the CET zone the test sets for January.
        std::snprintf(e, sizeof e, "%s{\"SEK_per_kWh\":%g,\"time_start\":\"%sT%02d:00:00+01:00\",\"time_end\":\"%sT%02d:00:00+01:00\"}",
                      h ? "," : "", h == 3 ? 0.02 : (10 + h) / 100.0, date, h, date, (h + 1) % 24);
        s += e;
    }
    return s + "]";
}

constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// 2024-01-10 10:15 local (CET).
constexpr uint64_t kDay = 1704841200000ull;
constexpr uint64_t kHour = 3600000ull;

}  // namespace

// The program runs first without the service and then with it, so the change from question marks
// to selected hours can only come from the prices fetched.
TEST(SpotpriceSelectorProgram, WithTheServiceStartedTheCheapestFetchedHoursAreSelected) {
    TempWorkDir dir;
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    TestClock clock(1000000, kDay + 10 * kHour + 15 * 60000);
    CaptureStdoutShowOnFailure out;
    WriteProgram();
    ASSERT_TRUE(MakeHttpPeerCertificates());
    ASSERT_EQ(0, mkdir("www", 0777));
    // The file stands for the request path 2024/01-10_SE3.json, with an underscore for the slash.
    // SE3 matches the price area 3 written further down.
    ASSERT_TRUE(WriteFile("www/2024_01-10_SE3.json", DayAnswer("2024-01-10")));
    ASSERT_TRUE(WriteFile("www/2024_01-11_SE3.json", DayAnswer("2024-01-11")));
    const int port = FreePort();
    BackgroundProcess peer("exec /usr/bin/python3 " +
                           ShellQuote(std::string(SourceDir()) + "/tests/peers/spotpeer/spot_peer.py") + " --port " +
                           std::to_string(port) +
                           " --root www --log requests.log --cert server.crt --key server.key >peer.out 2>&1");
    // The port must accept connections before the service makes its first request; if it never
    // does, the peer's own output is shown.
    ASSERT_TRUE(WaitForTcpPort(port, 10000)) << ReadFile("peer.out");
    ASSERT_TRUE(WriteFile("config.json", "{\"version\": 1, \"name\": \"Lab\"}"));
    Args_Dispose();
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"dns_server", ""}, {"ntp_server", ""}, {"cloud_host", ""}, {"relay_host", ""}, {"update_host", ""},
             {"shelly_address", "127.0.0.1"}, {"shelly_port", std::to_string(FreePort())},
             {"board_serial", "no-board"}, {"ruzazodu_serial", "no-line"}, {"ca_bundle", dir.Path() + "/ca.crt"},
             {"spotprice_host", "localhost:" + std::to_string(port)}})
        ASSERT_EQ(0, Args_Add(name, value.c_str()));
    ASSERT_EQ(0, RoreRava_Init(kMac));
    ASSERT_EQ(0, VivaZudizovaza_Init());
    // Near real time: the HTTP client's silence time-out runs on this clock.
    auto drive = [&](const std::function<bool()>& done, int passes) {
        for (int i = 0; i < passes; ++i) {
            if (done()) return true;
            poll(nullptr, 0, 1);
            clock.Advance(1);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
        // Checks once more, since the last pass may have been the one that met the condition.
        return done();
    };
    // Gives null while the device does not exist or does not know the id, so it can be polled
    // before the program has loaded.
    auto point = [](const char* id) -> Z2EZ* {
        ComValue v;
        ComValue_Clear(&v);
        (void)ComValue_Parse(id, &v);
        Z2EZ* p = nullptr;
        return g_Z2EZDevice && Z2EZDevice_Get(g_Z2EZDevice, &v, &p) == 0 ? p : nullptr;
    };
    auto text = [&](const char* id) {
        Z2EZ* p = point(id);
        return p ? std::string(ComValue_ToString(&p->m_Value)) : std::string("no point");
    };
    const std::string unknown = "STRING(" + std::string(24, '?') + ")";
    // Question marks on the point show that the program is loaded and the selector has already run
    // without a service.
    ASSERT_TRUE(drive([&] { return text(kMapToday) == unknown; }, 20000)) << text(kMapToday);

    // A caller starts the service; the price area 3 is written as a remote user would.
    void* holder[1] = {nullptr};
    ASSERT_EQ(0, Spotprice_InitializeGlobal(nullptr, holder));
    ComValue area;
    ComValue_Clear(&area);
    ComValue_SetUInt8(&area, 3);
    const uint8_t writer[16] = {1};
    ASSERT_EQ(0, Z2EZ_WriteValue(&g_Spotprice->m_Area, &area, writer, 0));
    // At 10 + h öre the five lowest are 2 (03:00), 10, 11, 12 and 14 (04:00); 05:00 at 15 just
    // misses. Both days have the same prices, hence one map for both.
    const std::string cheapest = "STRING(111110000000000000000000)";  // 03:00, then 00:00 to 04:00
    // The two days are separate files on the server, so the wait ends only when both maps are
    // filled.
    EXPECT_TRUE(drive([&] { return text(kMapToday) == cheapest && text(kMapTomorrow) == cheapest; }, 30000))
        << text(kMapToday) << " " << text(kMapTomorrow) << " " << ReadFile("requests.log");
    EXPECT_EQ("BOOL(False)", text(kError));
    EXPECT_EQ("BOOL(False)", text(kOutput)) << "10:00 is not among the cheapest";
    Z2EZ* next = point(kNextOn);
    ASSERT_NE(nullptr, next);
    // The point holds seconds while kDay is in milliseconds. At 10:15 today's selected hours have
    // passed, so the next one is the first mark of tomorrow's map.
    EXPECT_DOUBLE_EQ(static_cast<double>(kDay + 24 * kHour) / 1000.0, next->m_Value.value.d) << "tomorrow 00:00";
    EXPECT_NE(std::string::npos, ReadFile("requests.log").find("/api/v1/prices/2024/01-10_SE3.json"));

    // Teardown runs in the reverse order of the start: the service, which was started last, goes
    // first, and the arguments go last.
    Spotprice_DisposeGlobal(holder);
    VivaZudizovaza_Dispose();
    RoreRava_Dispose();
    Args_Dispose();
}
