// The self-updater without a download server: what it refuses to fetch or install, its App's
// settings and requests, and a request still in flight when the updater goes away.
#include "services/updater/Updater.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "network/apps/Apps.h"
#include "network/http/SimpleHTTPClient.h"
#include "services/updater/UpdaterVAPP.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Returns a new reference that the caller must release, or null if the text is not valid JSON.
json_t* Json(const std::string& text) {
    json_error_t e;
    return json_loads(text.c_str(), 0, &e);
}

// Sorted keys make two objects with the same members give the same text, whatever order they were
// built in. The string from json_dumps belongs to the caller and is freed here; a failed dump
// gives an empty string.
std::string Compact(const json_t* value) {
    char* text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// The pointer must stay valid as long as the updater may report; here it is the fixture's own
// counter.
int CountErrors(void* user, int event, uint64_t) {
    if (event == 0) ++*static_cast<int*>(user);
    return 0;
}

// A name counts as a build only if it is nothing but digits followed by ".bin" in lower case, with
// a number that fits 32 bits.
TEST(UpdaterBuildName, OnlyDigitsAndBinNameABuild) {
    struct Case {
        const char* name;
        int ok;
        uint32_t build;
    };
    // 4294967295 is the largest value that fits. One more must be refused and not wrap round to 0,
    // which is itself an accepted number.
    const Case cases[] = {
        {"132300.bin", 1, 132300},  {"0.bin", 1, 0},           {"4294967295.bin", 1, 4294967295u},
        {"4294967296.bin", 0, 0},   {"x.bin", 0, 0},           {".bin", 0, 0},
        {"-1.bin", 0, 0},           {"+5.bin", 0, 0},          {" 5.bin", 0, 0},
        {"132300.bin.bak", 0, 0},   {"132300.BIN", 0, 0},      {"../132300.bin", 0, 0},
        {"132300", 0, 0},           {"1e5.bin", 0, 0},         {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 77 is a marker: a refused name must leave the output as it was.
        uint32_t build = 77;
        EXPECT_EQ(Updater_ParseBuildName(c.name, &build), c.ok);
        EXPECT_EQ(build, c.ok ? c.build : 77u);
    }
}

// Runs the updater with its worker but no server behind it. The urls lead to ports where no answer
// is expected, so a test can tell a refused request from one that was started and failed.
class UpdaterUnit : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        // The deadline is global and survives from test to test; one test checks that it is still
        // 0.
        g_RoreRava.rebootDeadline = 0;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Args_Add("update_file", (dir.Path() + "/update.bin").c_str()), 0);
        ASSERT_EQ(Args_Add("filename", (dir.Path() + "/VivaZudizovaza").c_str()), 0);
        ASSERT_TRUE(WriteFile("VivaZudizovaza", "old program"));
    }
    void TearDown() override {
        // The updater is disposed before the clients and the worker it uses. Tests that have
        // already disposed it leave a null pointer here.
        Updater_DisposePtr(&updater);
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    // Drops its own reference to the settings after handing them over. The pointer must be null or
    // already disposed before a second call, or the earlier updater would be lost.
    void Create(const std::string& settings) {
        ASSERT_EQ(Updater_InitializePtr(CountErrors, &errors, &updater), 0);
        json_t* s = Json(settings);
        ASSERT_NE(s, nullptr) << settings;
        Updater_SetConfig(updater, s);
        json_decref(s);
    }
    // Runs the worker for `ms` of test time.
    void RunFor(uint64_t ms) {
        // Time moves in steps of 10, so tasks fall due one after another as they would in use.
        // 10000 gives 1000 turns, and a value between steps is rounded up: 15 gives two turns.
        for (uint64_t t = 0; t < ms; t += 10) {
            clock.Advance(10);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
    }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdoutShowOnFailure out;
    Updater* updater = nullptr;
    int errors = 0;
};

// Each case runs many turns of the worker, yet its warning may appear only once and no client may
// be created.
TEST_F(UpdaterUnit, SettingsThatWouldFetchUncheckedOrOutsideThePathAreRefusedOnce) {
    struct Case {
        const char* settings;
        const char* printed;
    };
    const Case cases[] = {
        {R"({"url": "http://localhost:1/devices", "channel": "stable"})",
         "Warning! Updater: \"url\" is not an https address: no update is fetched\r\n"},
        {R"({"url": "https://localhost:1/devices", "channel": "../../etc"})",
         "Warning! Updater: \"channel\" is not a plain name: no update is fetched\r\n"},
        {R"({"url": "https://localhost:1/devices", "channel": "stable/x"})",
         "Warning! Updater: \"channel\" is not a plain name: no update is fetched\r\n"},
        {R"({"url": "", "channel": "stable"})",
         "Warning! Updater: no download server (\"url\" and the setting update_host are empty): updates are off\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Taken before Create, so that a warning printed while the settings are set would be found
        // too.
        const size_t from = out.Text().size();
        Create(c.settings);
        RunFor(10000);
        const std::string printed = out.Text().substr(from);
        EXPECT_EQ(SimpleHTTPClient_Count(), 0);
        // Settings refused in the normal cycle leave the updater idle; the direct call at the end
        // of this test sets the error state instead.
        EXPECT_EQ(updater->state, Updater_State_Idle);
        const size_t first = printed.find(c.printed);
        ASSERT_NE(first, std::string::npos) << printed;
        // The second search starts one character after the first hit, so it finds only a
        // repetition.
        EXPECT_EQ(printed.find(c.printed, first + 1), std::string::npos) << "said more than once";
        EXPECT_EQ(printed.find("SimpleHTTPClient"), std::string::npos);
        // Frees the updater so that the next turn of the loop can create another in the same
        // pointer.
        Updater_DisposePtr(&updater);
    }
    // A direct request with such settings fails as a request that did not start.
    Create(cases[0].settings);
    EXPECT_EQ(Updater_CheckForUpdate(updater), -1);
    EXPECT_EQ(updater->state, Updater_State_Error);
    EXPECT_NE(out.Text().find("Updater_CheckForUpdate: SimpleHTTPClient_GET failed: -1\r\n"), std::string::npos);
}

TEST_F(UpdaterUnit, TheOwnBuildAsReleaseMakesNoRequestAtAll) {
    Create(R"({"url": "https://127.0.0.1:1/devices", "channel": "stable", "release": 132268})");
    // Taken after Create, which prints a line of its own beginning with "Updater_" when it sets
    // the settings.
    const size_t from = out.Text().size();
    RunFor(10000);
    EXPECT_EQ(SimpleHTTPClient_Count(), 0);
    EXPECT_EQ(out.Text().find("Updater_", from), std::string::npos);
    EXPECT_EQ(errors, 0);
    // The own build gives -2 and the number 0 gives -1; both are refused without a request.
    EXPECT_EQ(Updater_DownloadVersion(updater, 132268), -2);
    EXPECT_EQ(Updater_DownloadVersion(updater, 0), -1);
    EXPECT_NE(out.Text().find("Updater_DownloadVersion: Already on version 132268\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("Updater_DownloadVersion: Invalid version: 0\r\n"), std::string::npos);
}

// A file lying in the right place is not enough: the updater must have matched its digest itself
// before it installs anything.
TEST_F(UpdaterUnit, AFileThatDidNotMatchItsDigestIsNeverInstalled) {
    // Planted where a download waits, but no digest check passed for it.
    ASSERT_TRUE(WriteFile("update.bin", "not checked"));
    Create(R"({"url": "https://127.0.0.1:1/devices", "channel": "stable"})");
    // The first call is made in the idle state, so it gets as far as the missing digest check and
    // then sets the error state that the calls below meet.
    EXPECT_EQ(Updater_PerformVersion(updater), -2);
    EXPECT_EQ(updater->state, Updater_State_Error);
    EXPECT_EQ(ReadFile("VivaZudizovaza"), "old program");
    EXPECT_EQ(g_RoreRava.rebootDeadline, 0u);
    EXPECT_NE(out.Text().find("has not matched its published digest: nothing is installed\r\n"), std::string::npos);
    // Not idle: refused before anything else.
    EXPECT_EQ(Updater_PerformVersion(updater), -1);
    // The 10 is the number of the error state that the failed call has just set.
    EXPECT_NE(out.Text().find("Updater_PerformVersion: Invalid state: 10\r\n"), std::string::npos);
    EXPECT_EQ(Updater_ValidateVersion(updater, 5), -1);
    // In the error state a download gives -3, which differs from the codes for an invalid version
    // and for the own build.
    EXPECT_EQ(Updater_DownloadVersion(updater, 5), -3);
}

TEST_F(UpdaterUnit, AFailedListRequestEndsInTheEventAndTheCycleStartsAgain) {
    const int port = FreePort();  // nothing listens there
    Create("{\"url\": \"https://127.0.0.1:" + std::to_string(port) + "/devices\", \"channel\": \"stable\"}");
    // One error would show only that the request failed. The second shows that the updater left
    // the error state and asked again.
    ASSERT_TRUE(DriveUntil(clock, [&] { return errors >= 2; }, 3000));
    EXPECT_NE(out.Text().find("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile("VivaZudizovaza"), "old program");
}

TEST_F(UpdaterUnit, DisposedWithARequestInFlightTheLateAnswerFindsNoUpdater) {
    const int port = FreePort();
    Create("{\"url\": \"https://127.0.0.1:" + std::to_string(port) + "/devices\", \"channel\": \"stable\"}");
    // Stops while the list request is under way, before its failure has been delivered.
    ASSERT_TRUE(DriveUntil(clock, [&] { return updater->state == Updater_State_ListRequested; }, 400));
    ASSERT_EQ(SimpleHTTPClient_Count(), 1);
    Updater_DisposePtr(&updater);
    EXPECT_EQ(updater, nullptr);
    // The client still ends and calls back into what the updater left behind.
    ASSERT_TRUE(DriveUntil(clock, [] { return SimpleHTTPClient_Count() == 0; }, 3000));
    // The failure came after the updater was disposed, so it must not reach the counter through
    // the old callback.
    EXPECT_EQ(errors, 0);
    // A new updater gets a request slot again.
    Create("{\"url\": \"https://127.0.0.1:" + std::to_string(port) + "/devices\", \"channel\": \"stable\"}");
    EXPECT_EQ(Updater_CheckForUpdate(updater), 0);
}

// ---- the App ----

class UpdaterApp : public ::testing::Test {
protected:
    // The worker must exist before the registry of Apps is set up. The capture hides what the
    // registry prints and ends with this function.
    void SetUp() override {
        Args_Dispose();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        CaptureStdout quiet;
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
    }
    // Takes things down in reverse: the App before the registry that holds it, then any requests,
    // then the worker.
    void TearDown() override {
        CaptureStdout quiet;
        UpdaterVAPP_Dispose();
        Apps_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    // Calls the registry's work function directly for one step of time, so starting and stopping
    // an App can be seen turn by turn.
    void Turn() {
        clock.Advance(10);
        Apps_Work(g_Apps->task, clock.Monotonic());
    }
    TempWorkDir dir;
    TestClock clock;
};

// The three cases are an empty object, one with valid values and one with wrong types. An unknown
// key such as "x" is kept, and a wrong type is replaced by the default even where the text looks
// right, as in the version "1".
TEST_F(UpdaterApp, ConfigureKeepsGoodValuesAndWritesDefaultsForTheRest) {
    ASSERT_EQ(Args_Add("update_host", "dl.example.test:8443"), 0);
    struct Case {
        const char* given;
        const char* filled;
    };
    const Case cases[] = {
        {"{}",
         R"({"channel":"stable","interval":600,"release":0,"url":"https://dl.example.test:8443/devices","version":1})"},
        {R"({"channel":"beta","interval":60000,"release":132300,"url":"https://other.test/p","version":1,"x":1})",
         R"({"channel":"beta","interval":60000,"release":132300,"url":"https://other.test/p","version":1,"x":1})"},
        {R"({"channel":7,"interval":"1","release":null,"url":false,"version":"1"})",
         R"({"channel":"stable","interval":600,"release":0,"url":"https://dl.example.test:8443/devices","version":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        json_t* given = Json(c.given);
        json_t* kept = UpdaterVAPP_Configure(nullptr, given);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(Compact(kept), c.filled);
        // The result is released apart from the input, so each needs its own decref.
        json_decref(kept);
        json_decref(given);
    }
    Args_Dispose();
    // An empty host must give an empty url and not an address without a host. Null as the given
    // settings is accepted as well.
    ASSERT_EQ(Args_Add("update_host", ""), 0);
    json_t* kept = UpdaterVAPP_Configure(nullptr, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(kept, "url")), "");
    json_decref(kept);
}

TEST_F(UpdaterApp, DiscoverIsAnsweredAndOtherMethodsAreOnlyPrinted) {
    ComMessage* m = nullptr;
    ASSERT_EQ(ComMessage_InitializePtr(8, 16, &m), 0);
    ASSERT_EQ(ComMessage_SetMethodString(m, "Discover"), 0);
    json_t* data = nullptr;
    // Both calls return 0, so only the data shows whether a method was answered: an object for
    // Discover, null for the rest.
    EXPECT_EQ(UpdaterVAPP_MessageReceived(nullptr, m, nullptr, &data, 0), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Compact(data), R"({"version":1})");
    json_decref(data);
    // Cleared so that the check after the second message cannot see the old pointer.
    data = nullptr;
    ASSERT_EQ(ComMessage_SetMethodString(m, "Update"), 0);
    CaptureStdout out;
    EXPECT_EQ(UpdaterVAPP_MessageReceived(nullptr, m, nullptr, &data, 0), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(out.Stop().find("Method: \"Update\"\r\n"), std::string::npos);
    ComMessage_DisposePtr(&m);
}

TEST_F(UpdaterApp, TheRegistryStartsItWithFilledSettingsAndDisablingEndsTheUpdater) {
    ASSERT_EQ(Args_Add("update_host", ""), 0);  // no server: nothing is fetched
    {
        CaptureStdout quiet;
        ASSERT_EQ(UpdaterVAPP_Initialize(), 0);
        // A second start returns 1, neither success nor a new App.
        EXPECT_EQ(UpdaterVAPP_Initialize(), 1);
    }
    App* app = nullptr;
    ASSERT_EQ(Apps_Get(UpdaterVAPP_AppUUID, &app), 0);
    EXPECT_STREQ(app->name, "Updater");
    EXPECT_STREQ(app->icon, "5614465");
    CaptureStdout out;
    // The updater is made when the registry gets its turn, not by the initialization above.
    Turn();
    ASSERT_NE(g_UpdaterVAPP->m_Updater, nullptr);
    std::string printed = out.Text();
    EXPECT_NE(printed.find("UpdaterVAPP_Start();\r\n"), std::string::npos);
    // This text keeps the order in which the members were added, unlike the sorted text of
    // Compact.
    EXPECT_NE(printed.find(R"(Updater_SetConfig: {"version":1,"url":"","channel":"stable","release":0,"interval":600})"),
              std::string::npos)
        << printed;
    const std::string file = ReadFile(std::string("apps/") + UpdaterVAPP_AppUUID + "/config.json");
    EXPECT_NE(file.find("\"channel\": \"stable\""), std::string::npos) << file;
    // Disabling takes effect at the next turn, so the updater is checked only after it.
    ASSERT_EQ(App_Disable(app), 0);
    Turn();
    EXPECT_EQ(g_UpdaterVAPP->m_Updater, nullptr);
    printed = out.Stop();
    // The two lines must follow each other directly: stopping the App is what disposes the
    // updater.
    EXPECT_NE(printed.find("UpdaterVAPP_Stop();\r\nUpdater_Dispose();\r\n"), std::string::npos);
}

}  // namespace
