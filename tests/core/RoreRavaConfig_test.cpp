/*
 * Runs the configuration and log code against real files in a temporary folder, with a fixed clock
 * and a fixed MAC address. Reading loads or creates config.json, repairs it, and leaves the result
 * in the global g_RoreRava as the held JSON object and the parsed network id. The tests then
 * compare what was printed, the bytes on disk and the held object. A held configuration is
 * answered without looking at the disk, so a test that wants a fresh read has to dispose of it
 * first. The last two tests go through the full start-up and shut-down instead of the fixture.
 */
#include "core/RoreRavaConfig.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "app/RoreRavaStartup.h"
#include "core/RoreRava.h"
#include "core/WAllocator.h"
#include "core/types/ComValue.h"
#include "core/util/hex.h"
#include "core/util/jansson_extend.h"
#include "tests/support/TestSupport.h"

namespace {
using vz::test::CaptureStdout;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::WriteFile;

// The last group is the MAC address used in SetUp and in the start-up tests, written as hex. The
// pattern below repeats the whole id, so all of these have to change together.
constexpr char kDeviceID[] = "a3d1e733-0000-0000-0000-021122334455";

// The default file, with the network id left open.
const std::regex kDefaultFile(
    "\\{\n"
    "\t\"version\": 1,\n"
    "\t\"id\": \"a3d1e733-0000-0000-0000-021122334455\",\n"
    "\t\"network\": \"UUID\\(([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\)\",\n"
    "\t\"name\": \"REV04\",\n"
    "\t\"area\": \"\",\n"
    "\t\"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\",\n"
    "\t\"location\": \"\"\n"
    "\\}");

// Gives the content on one line without the file's tabs, so objects can be compared whatever their
// layout. The dumped text is returned through WAllocator_Free after it is copied, and a failed
// dump becomes an empty string that no expected content equals.
std::string Compact(const json_t* v) {
    char* t = jansson_dumps(v, JSON_COMPACT);
    std::string s = t ? t : "";
    WAllocator_Free(t);
    return s;
}

// Gives a test a known global state and its own working folder. The clock and folder are members,
// so they exist before SetUp and are still there when TearDown drops the configuration.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        // This zeroes the held pointer without releasing it, so it relies on the previous test
        // having disposed of its configuration. The device id must be in place before a read,
        // because the id in the file is compared with it.
        std::memset(&g_RoreRava, 0, sizeof(g_RoreRava));
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        RoreRava_BuildDeviceID(mac, &g_RoreRava.deviceID);
        ComValue_Clear(&g_RoreRava.networkId);
    }
    void TearDown() override { RoreRava_DisposeConfig(); }

    // Reads the configuration as start-up does and answers what was printed.
    std::string Read() {
        CaptureStdout out;
        json_t* config = nullptr;
        EXPECT_EQ(0, RoreRava_ReadConfig(&config));
        // The caller gets the same pointer that the global holds, not a copy. The tests treat it
        // as borrowed and do not release it.
        EXPECT_EQ(g_RoreRava.config, config);
        return out.Stop();
    }

    // The second value is 2024-01-01 00:00:00 UTC in milliseconds, the time expected in the
    // printed and logged lines.
    vz::test::TestClock clock_{5000000, 1704067200000ull};
    vz::test::TempWorkDir dir_;
};
}  // namespace

TEST_F(Config, FirstStartWritesTheDefault) {
    const std::string console = Read();
    const std::string file = ReadFile("config.json");
    // The match keeps iterators into the searched string, so the file text has to stay in a named
    // variable while m[1] is in use.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, kDefaultFile)) << file;
    const std::string network = "UUID(" + m[1].str() + ")";
    EXPECT_STREQ(network.c_str(), ComValue_ToString(&g_RoreRava.networkId));

    // A missing file is a normal first start and must not print a warning.
    EXPECT_EQ(std::string::npos, console.find("Warning!")) << console;
    EXPECT_NE(std::string::npos, console.find("Loading JSON file: config.json\n")) << console;
    EXPECT_NE(std::string::npos, console.find(": Writing config to file...\r\n")) << console;
    EXPECT_NE(std::string::npos, console.find(": Network: \"" + network + "\"\r\n")) << console;
    const std::string data = "{\"version\":1,\"id\":\"" + std::string(kDeviceID) + "\",\"network\":\"" + network +
                             "\",\"name\":\"REV04\",\"area\":\"\",\"rights\":\"" + RoreRava_DefaultRights +
                             "\",\"location\":\"\"}";
    EXPECT_NE(std::string::npos, console.find(": Data: " + data + "\r\n")) << console;
    EXPECT_NE(std::string::npos, console.find(": " + data + "\r\n")) << console;
    EXPECT_EQ(data, Compact(g_RoreRava.config));

    // Another first start makes another network.
    RoreRava_DisposeConfig();
    // The held object, the parsed id and the file are all removed. If the object stayed, the read
    // would answer from memory; if the file stayed, it would load the same network again.
    ComValue_Clear(&g_RoreRava.networkId);
    ASSERT_EQ(0, unlink("config.json"));
    Read();
    std::string again = ReadFile("config.json");
    ASSERT_TRUE(std::regex_match(again, m, kDefaultFile)) << again;
    EXPECT_NE(network, "UUID(" + m[1].str() + ")");
}

// A configuration carried over from another device gets this device's id, while the network, the
// texts and even the unknown nested key survive in their old order. The network need not be a
// UUID: "UI8(5)" is accepted as it stands.
TEST_F(Config, ForeignIdIsRepairedAndOtherKeysStay) {
    ASSERT_TRUE(WriteFile("config.json",
                          "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-aabbccddeeff\",\"network\":\"UI8(5)\","
                          "\"name\":\"Lab\",\"area\":\"North\",\"rights\":\"x#R;\",\"location\":\"L\","
                          "\"extra\":{\"k\":[1,2]}}"));
    const std::string console = Read();
    EXPECT_NE(std::string::npos,
              console.find(": Warning! Device ID in config.json does not match the current device ID!\r\n"))
        << console;
    EXPECT_NE(std::string::npos, console.find(": Network: \"UI8(5)\"\r\n")) << console;
    EXPECT_EQ(std::string::npos, console.find("Not a valid network id")) << console;
    EXPECT_STREQ("UI8(5)", ComValue_ToString(&g_RoreRava.networkId));
    // The repaired file is written with tabs and one array element per line, although the input
    // was compact.
    EXPECT_EQ(
        "{\n\t\"version\": 1,\n\t\"id\": \"a3d1e733-0000-0000-0000-021122334455\",\n\t\"network\": \"UI8(5)\",\n"
        "\t\"name\": \"Lab\",\n\t\"area\": \"North\",\n\t\"rights\": \"x#R;\",\n\t\"location\": \"L\",\n"
        "\t\"extra\": {\n\t\t\"k\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t}\n}",
        ReadFile("config.json"));
}

TEST_F(Config, RepairsRightsAndReportsABadNetwork) {
    struct Case {
        const char* what;
        const char* file;
        const char* printed;      // must appear
        const char* written;      // the compact content held (and written) afterwards
        bool rewritten;
    };
    // The table stores plain pointers into these strings, so they must be named variables that
    // outlive the loop.
    const std::string id = kDeviceID;
    const std::string rights = RoreRava_DefaultRights;
    const std::string head = "{\"version\":1,\"id\":\"" + id + "\",";
    const std::string fine = head + "\"network\":\"UI8(5)\",\"rights\":\"x#R;\"}";
    const std::string emptyRights = head + "\"network\":\"UI8(5)\",\"rights\":\"\"}";
    const std::string noRights = head + "\"network\":\"UI8(5)\"}";
    const std::string badNetwork = head + "\"network\":\"garbage\",\"rights\":\"x#R;\"}";
    const std::string noNetwork = head + "\"rights\":\"x#R;\"}";
    const std::string numberNetwork = head + "\"network\":5,\"rights\":\"x#R;\"}";
    const std::string repairedRights = head + "\"network\":\"UI8(5)\",\"rights\":\"" + rights + "\"}";
    // Empty or missing rights are replaced by the default, and a missing key is added at the end.
    // A bad network is reported but its value is kept: text that does not parse gives -2, a JSON
    // number gives -1, and a missing key prints "(null)" without a warning. Those three rows
    // expect a rewrite even though the content is unchanged.
    const Case cases[] = {
        {"nothing to repair", fine.c_str(), ": Network: \"UI8(5)\"\r\n", fine.c_str(), false},
        {"empty rights", emptyRights.c_str(), ": Network: \"UI8(5)\"\r\n", repairedRights.c_str(), true},
        {"missing rights", noRights.c_str(), ": Network: \"UI8(5)\"\r\n", repairedRights.c_str(), true},
        {"invalid network", badNetwork.c_str(), ": Warning! Not a valid network id! (-2)\r\n", badNetwork.c_str(), true},
        {"missing network", noNetwork.c_str(), ": Network: \"(null)\"\r\n", noNetwork.c_str(), true},
        {"network not a text", numberNetwork.c_str(), ": Warning! Not a valid network id! (-1)\r\n",
         numberNetwork.c_str(), true},
    };
    for (const Case& c : cases) {
        RoreRava_DisposeConfig();
        ComValue_Clear(&g_RoreRava.networkId);
        ASSERT_TRUE(WriteFile("config.json", c.file));
        const std::string console = Read();
        EXPECT_NE(std::string::npos, console.find(c.printed)) << c.what << "\n" << console;
        EXPECT_EQ(c.written, Compact(g_RoreRava.config)) << c.what;
        EXPECT_EQ(c.rewritten, console.find("Writing config to file...") != std::string::npos) << c.what;
        // A rewritten file is in the TAB form; an untouched one keeps its bytes.
        EXPECT_EQ(c.rewritten, ReadFile("config.json") != c.file) << c.what;
        // The row's name decides whether this check runs, so a new row with "network" in its name
        // is also expected to leave the parsed id empty.
        if (std::strstr(c.what, "network")) {
            EXPECT_EQ(ComValue_Type_NONE, g_RoreRava.networkId.type) << c.what;
        }
    }
}

TEST_F(Config, UnreadableFileIsKeptAsBadBeforeTheDefaultIsWritten) {
    // The inputs are JSON cut off in the middle, valid JSON whose root is not an object, and an
    // empty file. They take the same path: the bytes are kept aside and a default is written.
    const char* broken[] = {"{\"version\": 1, \"id\": \"a3d1", "[1, 2]", ""};
    for (const char* text : broken) {
        RoreRava_DisposeConfig();
        ComValue_Clear(&g_RoreRava.networkId);
        ASSERT_TRUE(WriteFile("config.json", text));
        const std::string console = Read();
        // From the second round on, a .bad file from the round before already exists, so this also
        // shows that the newer bytes replace it.
        EXPECT_EQ(text, ReadFile("config.json.bad")) << text;
        EXPECT_TRUE(std::regex_match(ReadFile("config.json"), kDefaultFile)) << text;
        EXPECT_NE(std::string::npos, console.find(": Warning! config.json could not be read (")) << console;
        EXPECT_NE(std::string::npos, console.find("); kept as config.json.bad\r\n")) << console;
    }
}

TEST_F(Config, ReadAnswersTheHeldConfiguration) {
    Read();
    json_t* held = g_RoreRava.config;
    // The file is changed behind the program's back. The silent call and the unchanged pointer
    // show that the second read did not go to the disk.
    ASSERT_TRUE(WriteFile("config.json", "{\"changed\": true}"));
    json_t* out = nullptr;
    CaptureStdout quiet;
    EXPECT_EQ(0, RoreRava_ReadConfig(&out));
    EXPECT_EQ("", quiet.Stop());
    EXPECT_EQ(held, out);
}

// Goes through three kinds of argument: a new object, which replaces the held one, null, which
// writes what is held, and the held object itself.
TEST_F(Config, WriteReplacesOrWritesTheHeldConfiguration) {
    Read();
    json_t* mine = json_pack("{s:i, s:s}", "version", 1, "name", "Mine");
    {
        CaptureStdout out;
        EXPECT_EQ(0, RoreRava_WriteConfig(mine));
        EXPECT_NE(std::string::npos, out.Stop().find(": Data: {\"version\":1,\"name\":\"Mine\"}\r\n"));
    }
    json_decref(mine);  // the held configuration keeps its own reference
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"name\": \"Mine\"\n}", ReadFile("config.json"));
    // The held object is edited in place, so null is enough to get the new key into the file.
    json_object_set_new(g_RoreRava.config, "area", json_string("A"));
    {
        CaptureStdout out;
        EXPECT_EQ(0, RoreRava_WriteConfig(nullptr));
    }
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"name\": \"Mine\",\n\t\"area\": \"A\"\n}", ReadFile("config.json"));
    // Writing the held object again through its own pointer keeps it alive.
    {
        CaptureStdout out;
        // The argument and the held object are the same here. Dropping the old reference before
        // taking the new one could free the object that is about to be written.
        EXPECT_EQ(0, RoreRava_WriteConfig(g_RoreRava.config));
    }
    EXPECT_EQ("{\"version\":1,\"name\":\"Mine\",\"area\":\"A\"}", Compact(g_RoreRava.config));
}

TEST_F(Config, WriteFailuresAreReported) {
    // No configuration can be built: -1, nothing written.
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    {
        CaptureStdout out;
        // With nothing held, null means that a default has to be built, and the injected
        // allocation failure stops that. It reaches the JSON library because its allocator was
        // replaced above. The failure is switched off again before the checks run.
        WAllocator_FailAfter(1);
        int rc = RoreRava_WriteConfig(nullptr);
        WAllocator_FailAfter(0);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("", out.Stop());
    }
    EXPECT_FALSE(FileExists("config.json"));

    // The folder is gone: the file cannot be written; the configuration stays in memory.
    const std::string gone = dir_.Path() + "/gone";
    // The process enters a folder and then removes it, so no file can be created there. Unlike a
    // read-only folder, this also stops a test that runs as root.
    ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
    ASSERT_EQ(0, chdir(gone.c_str()));
    ASSERT_EQ(0, rmdir(gone.c_str()));
    CaptureStdout out;
    // Building the default works this time and the write is what fails, hence -2 instead of -1.
    // The configuration is held even though it never reached the disk.
    EXPECT_EQ(-2, RoreRava_WriteConfig(nullptr));
    const std::string console = out.Stop();
    EXPECT_NE(std::string::npos, console.find(": jansson_dump_file: -1\r\n")) << console;
    EXPECT_NE(nullptr, g_RoreRava.config);
    // Goes back to the existing folder so that the clean-up does not start from a removed one.
    ASSERT_EQ(0, chdir(dir_.Path().c_str()));
}

TEST_F(Config, UpdateMergesIntoACopyAndWritesIt) {
    {
        CaptureStdout out;
        EXPECT_EQ(-1, RoreRava_UpdateConfig(nullptr));
        EXPECT_EQ("2024-01-01 00:00:00: RoreRava_UpdateConfig: _Config is NULL\r\n", out.Stop());
    }
    ASSERT_TRUE(WriteFile("config.json", "{\"version\":1,\"id\":\"" + std::string(kDeviceID) +
                                             "\",\"network\":\"UI8(5)\",\"rights\":\"x#R;\",\"sub\":{\"a\":1}}"));
    Read();
    // The update puts a new object in place of the held one. This extra reference keeps the old
    // object alive, so it can be compared afterwards.
    json_t* before = json_incref(g_RoreRava.config);
    const std::string original = Compact(before);
    // The nested key shows that objects are merged level by level: {"a":1} and {"b":2} become
    // {"a":1,"b":2} instead of the second replacing the first. The new "name" goes to the end.
    json_t* update = json_pack("{s:s, s:{s:i}}", "name", "New", "sub", "b", 2);
    CaptureStdout out;
    EXPECT_EQ(0, RoreRava_UpdateConfig(update));
    const std::string console = out.Stop();
    const std::string merged = "{\"version\":1,\"id\":\"" + std::string(kDeviceID) +
                               "\",\"network\":\"UI8(5)\",\"rights\":\"x#R;\",\"sub\":{\"a\":1,\"b\":2},\"name\":\"New\"}";
    EXPECT_NE(std::string::npos, console.find(": Original: " + original + "\r\n")) << console;
    EXPECT_NE(std::string::npos, console.find(": Update: {\"name\":\"New\",\"sub\":{\"b\":2}}\r\n")) << console;
    EXPECT_NE(std::string::npos, console.find(": New: " + merged + "\r\n")) << console;
    EXPECT_EQ(merged, Compact(g_RoreRava.config));
    EXPECT_EQ(original, Compact(before));  // the old object was not touched
    json_error_t e;
    // The file is parsed and dumped again, so the comparison is about content and not layout.
    json_t* file = json_loads(ReadFile("config.json").c_str(), 0, &e);
    EXPECT_EQ(merged, Compact(file));
    json_decref(file);
    json_decref(update);
    json_decref(before);

    json_t* array = json_array();
    json_t* object = json_object();
    // Both nodes must be objects, and an array on either side gives -1. Merging an object into
    // itself is accepted.
    EXPECT_EQ(-1, _RoreRava_UpdateConfigNode(array, object));
    EXPECT_EQ(-1, _RoreRava_UpdateConfigNode(object, array));
    EXPECT_EQ(0, _RoreRava_UpdateConfigNode(object, object));
    json_decref(array);
    json_decref(object);
}

TEST_F(Config, LogLinesAreAppendedAndAlwaysEndTheLine) {
    RoreRava_Log("Initializing RoreRava v%u.%u.%u (%u)", 2u, 4u, 172u, 132268u);
    // 61000 ms later the stamp reads 00:01:01, which shows that the time is taken for each line.
    clock_.Advance(61000);
    // An argument in the shared text buffer the line is built in.
    ComValue v;
    ASSERT_GT(ComValue_Parse("UI8(5)", &v), 0);
    RoreRava_Log("network %s", ComValue_ToString(&v));
    EXPECT_EQ(
        "2024-01-01 00:00:00 - Initializing RoreRava v2.4.172 (132268)\r\n"
        "2024-01-01 00:01:01 - network UI8(5)\r\n",
        ReadFile("vore.log"));
    // The line is cut before the line feed, so the carriage return is still part of the text and
    // the pattern has to end with it.
    const std::regex version("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - Initializing RoreRava v2\\.4\\.172 \\(132268\\)\\r$");
    const std::string first = ReadFile("vore.log").substr(0, ReadFile("vore.log").find('\n'));
    EXPECT_TRUE(std::regex_match(first, version)) << first;

    Daemon_Log("VoreHealtDaemon: %s", "started");
    const std::string long2000(2000, 'm');
    Daemon_Log("%s", long2000.c_str());
    const std::string daemon = ReadFile("daemon.log");
    const std::string firstLine = "2024-01-01 00:01:01 - VoreHealtDaemon: started\r\n";
    ASSERT_EQ(0u, daemon.find(firstLine));
    const std::string cut = daemon.substr(firstLine.size());
    // The limit covers the whole line: 22 characters of stamp and separator, 999 of the 2000
    // letters and 2 for the line end make 1023. The message is shortened to leave room for the
    // line end.
    EXPECT_EQ(1023u, cut.size());
    EXPECT_EQ("2024-01-01 00:01:01 - mmm", cut.substr(0, 25));
    EXPECT_EQ("m\r\n", cut.substr(cut.size() - 3));

    // A log that cannot be opened loses the line and says nothing.
    ASSERT_EQ(0, unlink("vore.log"));
    // A directory under the log's name cannot be opened for appending.
    ASSERT_EQ(0, mkdir("vore.log", 0755));
    CaptureStdout out;
    RoreRava_Log("lost");
    EXPECT_EQ("", out.Stop());
}

TEST(RoreRavaStartup, ReadsTheConfigurationAndLogsTheVersion) {
    vz::test::TestClock clock(5000000, 1704067200000ull);
    vz::test::TempWorkDir dir;
    // Two repairs are needed at once: the id is foreign and the rights are missing. The id is
    // replaced where it stands, and the rights are added after "keep".
    ASSERT_TRUE(WriteFile("config.json", "{\"version\":1,\"id\":\"foreign\",\"network\":\"UI8(7)\",\"keep\":1}"));
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string console;
    {
        CaptureStdout out;
        ASSERT_EQ(0, RoreRava_Init(mac));
        console = out.Stop();
    }
    // The file existed, so it does not count as missing even though it had to be repaired.
    EXPECT_EQ(0, g_RoreRava.configMissing);
    EXPECT_STREQ("UI8(7)", ComValue_ToString(&g_RoreRava.networkId));
    EXPECT_NE(std::string::npos, console.find("Warning! Device ID in config.json does not match")) << console;
    json_error_t e;
    json_t* file = json_loads(ReadFile("config.json").c_str(), 0, &e);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("{\"version\":1,\"id\":\"" + std::string(kDeviceID) + "\",\"network\":\"UI8(7)\",\"keep\":1,\"rights\":\"" +
                  RoreRava_DefaultRights + "\"}",
              Compact(file));
    json_decref(file);
    EXPECT_EQ("2024-01-01 00:00:00 - Initializing RoreRava v2.4.172 (132268)\r\n", ReadFile("vore.log"));
    {
        CaptureStdout out;
        RoreRava_Dispose();
    }
    // The pointer is cleared as well as released, so a later start in the same process reads the
    // file again.
    EXPECT_EQ(nullptr, g_RoreRava.config);
}

TEST(RoreRavaStartup, FirstStartInAnEmptyFolder) {
    vz::test::TestClock clock(5000000, 1704067200000ull);
    vz::test::TempWorkDir dir;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    {
        CaptureStdout out;
        ASSERT_EQ(0, RoreRava_Init(mac));
    }
    // By now the default file has been written, so the flag records what start-up found and not
    // what is on disk.
    EXPECT_EQ(1, g_RoreRava.configMissing);
    std::smatch m;
    const std::string file = ReadFile("config.json");
    ASSERT_TRUE(std::regex_match(file, m, kDefaultFile)) << file;
    EXPECT_EQ("UUID(" + m[1].str() + ")", ComValue_ToString(&g_RoreRava.networkId));
    const std::string log = ReadFile("vore.log");
    const std::regex version("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - Initializing RoreRava v2\\.4\\.172 \\(132268\\)\\r\n");
    // The whole log is matched, not just a part of it, so a first start must write exactly this
    // one line.
    EXPECT_TRUE(std::regex_match(log, version)) << log;
    {
        CaptureStdout out;
        RoreRava_Dispose();
    }
}
