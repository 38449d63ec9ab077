/*
 * Drives the App registry without a network: Apps are registered in a temporary folder, given
 * turns at chosen times and sent requests built by hand. Most tests register a Probe, whose
 * operations append to g_calls; Calls() returns that log and empties it, so each check covers what
 * happened since the one before. Registering writes or loads the App's config.json, while
 * starting, working and stopping wait for a turn. The fixture sets up the worker before the
 * registry and disposes them in reverse, and a test that sets g_RoreRava.config must clear it
 * again because it is global.
 */
#include "network/apps/Apps.h"

#include <jansson.h>
#include <sys/stat.h>

#include <gtest/gtest.h>


#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/jansson_extend.h"
#include "tests/support/TestSupport.h"

namespace {
using vz::test::CaptureStdout;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

// Lower case on purpose: the folder is named after the canonical text of the ID, so Path() finds
// the file only if these are written that way.
constexpr const char kA[] = "11111111-2222-4333-8444-555555555555";
constexpr const char kB[] = "22222222-2222-4333-8444-555555555555";
constexpr const char kC[] = "33333333-2222-4333-8444-555555555555";

std::string Path(const char* id) { return std::string("apps/") + id + "/config.json"; }
// The exact bytes of a newly written file. Tests compare the whole text, so the tabs, the line
// breaks and the missing newline at the end all count.
std::string Fresh(bool enabled) {
    return std::string("{\n\t\"version\": 1,\n\t\"enabled\": ") + (enabled ? "true" : "false") + ",\n\t\"app\": {}\n}";
}

// One-line text of a JSON value for comparisons. JSON_ENCODE_ANY lets it print bare strings and
// numbers too, not just objects and arrays. The text goes back through WAllocator_Free rather than
// free(), and a failed dump shows as "?".
std::string Compact(const json_t* value) {
    if (!value) return "null";
    char* text = jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text ? text : "?";
    WAllocator_Free(text);
    return s;
}

// Tells whether a path still names the same file. Replacing the file by another changes the
// number, writing into it in place does not; a missing file gives 0.
ino_t Inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Every operation of every probe appends "<tag>:<operation>" here.
std::vector<std::string> g_calls;

// A scripted App. The results and hooks can be changed between turns, because each operation reads
// them anew when it is called.
struct Probe {
    std::string tag;
    int startResult = 0;
    int stopResult = 0;
    bool refuse = false;
    // Neither 0 nor negative, so a test can tell the probe's own answer from the codes the
    // registry and the App give themselves.
    int messageCode = 5;
    App* app = nullptr;
    void (*onStart)(Probe*) = nullptr;
    void (*onStop)(Probe*) = nullptr;
    void (*onWork)(Probe*) = nullptr;
    // The hooks are plain function pointers and cannot capture, so a hook reaches a second probe
    // through this.
    Probe* peer = nullptr;
};

// Logs before it runs the hook, so whatever the hook causes stands after this entry. The result is
// read last, which lets a hook still change it.
int ProbeStart(void* user) {
    auto* p = static_cast<Probe*>(user);
    g_calls.push_back(p->tag + ":Start");
    if (p->onStart) p->onStart(p);
    return p->startResult;
}

json_t* ProbeConfigure(void* user, json_t* settings) {
    auto* p = static_cast<Probe*>(user);
    g_calls.push_back(p->tag + ":Configure " + Compact(settings));
    // Null means refused. The change made first shows whether the caller protects the stored
    // settings from a module that alters them and then says no.
    if (p->refuse) {
        // A module that looks at the settings, changes them and then refuses them.
        json_object_set_new(settings, "touched", json_true());
        return nullptr;
    }
    // Hands back the same object with one more reference, which belongs to the caller; returning
    // it without the increment would release it once too often.
    return json_incref(settings);
}

void ProbeWork(void* user, uint64_t) {
    auto* p = static_cast<Probe*>(user);
    g_calls.push_back(p->tag + ":Work");
    if (p->onWork) p->onWork(p);
}

int ProbeStop(void* user) {
    auto* p = static_cast<Probe*>(user);
    g_calls.push_back(p->tag + ":Stop");
    if (p->onStop) p->onStop(p);
    return p->stopResult;
}

int ProbeMessage(void* user, ComMessage*, json_t* body, json_t** data, uint64_t now) {
    auto* p = static_cast<Probe*>(user);
    // The body is logged and the time is returned as data, so a test can check both what came in
    // and which time was passed on.
    g_calls.push_back(p->tag + ":Message " + Compact(body));
    *data = json_pack("{s:I}", "now", static_cast<json_int_t>(now));
    return p->messageCode;
}

// The probe's own request, which needs R.
const App_Request kProbeRequests[] = {{"GetValues", 'R', ProbeMessage}};

// Joins the log with " | " and empties it. Tests also call it without using the result, to drop
// what the setup logged.
std::string Calls() {
    std::string s;
    for (const std::string& c : g_calls) s += (s.empty() ? "" : " | ") + c;
    g_calls.clear();
    return s;
}

class AppsTest : public ::testing::Test {
protected:
    // The registry needs the worker, because it runs as a task of it.
    void SetUp() override {
        g_calls.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
    }
    void TearDown() override {
        // Disposing the registry stops the Apps that are still started, which calls their probes
        // and adds to g_calls; hence the log is cleared after it and not before.
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        g_calls.clear();
    }
    // Registers the probe as an App with every operation.
    App* Register(Probe& p, const char* id, int enabledDefault = 1) {
        App* app = nullptr;
        EXPECT_EQ(0, Apps_Register(id, p.tag.c_str(), "icon", enabledDefault, &app));
        if (!app) return nullptr;
        // The operations are set after registration, so registering an App cannot call them;
        // Configure and Start first run in a later turn.
        app->user = &p;
        app->Start = ProbeStart;
        app->Configure = ProbeConfigure;
        app->MessageReceived = ProbeMessage;
        app->requests = kProbeRequests;
        app->requestCount = std::size(kProbeRequests);
        app->Work = ProbeWork;
        app->Stop = ProbeStop;
        p.app = app;
        return app;
    }
    // Calls the registry's work function with a made-up time, bypassing the worker, so pauses of a
    // minute cost no real time.
    void Turn(uint64_t now) { Apps_Work(g_Apps->task, now); }
    // Probes outlive the registry, which the fixture disposes after each case.
    Probe& NewProbe(const char* tag) {
        // A deque leaves its elements in place when it grows at the end. The references handed out
        // here, and the pointers the Apps keep in user, would dangle with a vector.
        probes_.emplace_back();
        probes_.back().tag = tag;
        return probes_.back();
    }

    TempWorkDir dir_;
    std::deque<Probe> probes_;
};

// The sender of the requests below, as a verified signature proves it.
constexpr uint8_t kSigner[16] = {0x5e, 0x5e, 0x5e, 0x5e, 0x12, 0x34, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3, 4};

// A request as the session hands it over: a message with its method, from a sender whose
// signature was verified (unless the case says otherwise).
struct Request {
    explicit Request(const char* method, const char* body = "{}", bool verified = true) {
        EXPECT_EQ(0, ComMessage_Initialize(&message, 8, -1));
        // Without a method the caller puts a value of another type into the message, to try a
        // method that is not a string.
        if (method) {
            EXPECT_EQ(0, ComMessage_SetMethodString(&message, method));
        }
        json = jansson_parse(body);
        message.source.type = ComValue_Type_UUID;
        message.source.length = 16;
        std::memcpy(message.source.value.uuid, kSigner, 16);
        // The source is set in either case, but the signer only for a verified message: an
        // unverified request still names a sender that nothing proves.
        if (verified) {
            message.isSigned = 1;
            message.isVerified = 1;
            std::memcpy(message.signer, kSigner, 16);
        }
    }
    // Owns the parsed body and the answer's data. Each Request carries one call, since a second
    // one would overwrite the data of the first.
    ~Request() {
        jansson_free(json);
        jansson_free(data);
        ComMessage_Dispose(&message);
    }
    int ToRegistry() { return Apps_JSONMessageReceived(g_Apps, &message, json, &data); }
    int ToApp(App* app, uint64_t now = 0) { return App_MessageReceived(app, &message, json, &data, now); }
    // "none" stands for no data at all, which differs from the empty object "{}" that Discover
    // answers with.
    std::string Data() const { return data ? Compact(data) : "none"; }
    ComMessage message{};
    json_t* json = nullptr;
    json_t* data = nullptr;
};

// ---- registration and the configuration file ----

TEST_F(AppsTest, FirstStartWritesAFreshFileWithTheDefault) {
    for (int enabled : {1, 0}) {
        SCOPED_TRACE(enabled);
        // A different ID per round, as the App of the first round stays registered.
        const char* id = enabled ? kA : kB;
        CaptureStdout out;
        App* app = nullptr;
        ASSERT_EQ(0, Apps_Register(id, "Name", "5881095", enabled, &app));
        const std::string printed = out.Stop();
        ASSERT_NE(nullptr, app);
        EXPECT_EQ(Fresh(enabled), ReadFile(Path(id)));
        // Nothing but the file: no temporary left behind, nothing kept aside.
        EXPECT_EQ(std::vector<std::string>{"config.json"}, vz::test::FolderEntries(std::string("apps/") + id));
        EXPECT_EQ(enabled, app->enabled);
        // Enabled is just the flag from the file; no turn has run yet, so nothing is started.
        EXPECT_EQ(0, app->started);
        EXPECT_NE(std::string::npos, printed.find("Folder_Create(apps/" + std::string(id) + "): 0\r\n")) << printed;
        EXPECT_NE(std::string::npos, printed.find("App_Initialize(" + std::string(id) + "): Name (started: False)\r\n"))
            << printed;
    }
}

TEST_F(AppsTest, AnExistingFileIsUsedAndLeftAlone) {
    const std::string stored = "{\n\t\"version\": 1,\n\t\"enabled\": false,\n\t\"app\": {\n\t\t\"mode\": \"eco\"\n\t}\n}";
    // The file must be there before the registration. The folder "apps" itself was made by the
    // registry in SetUp.
    ASSERT_EQ(0, mkdir(("apps/" + std::string(kA)).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA), stored));
    const ino_t before = Inode(Path(kA));
    Probe& p = NewProbe("A");
    App* app = Register(p, kA, 1);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(0, app->enabled) << "the file's flag wins over the default";
    // The caller owns what App_GetConfig returns and has to free it.
    json_t* settings = App_GetConfig(app);
    EXPECT_EQ("{\"mode\":\"eco\"}", Compact(settings));
    jansson_free(settings);
    EXPECT_EQ(stored, ReadFile(Path(kA)));
    // The same text could also come from rewriting equal content; the inode shows that the file
    // was not replaced.
    EXPECT_EQ(before, Inode(Path(kA)));
}

TEST_F(AppsTest, AnUnusableFileIsKeptAsBadBeforeAFreshOneIsWritten) {
    struct Case {
        const char* content;
        const char* printed;  // what the load prints, or "" for nothing
    };
    // In order: JSON cut short, JSON that is no object, an unknown version number, a version given
    // as text, a missing flag and a flag that is no boolean. The last two print no reason of their
    // own, yet the file is kept aside like the others.
    const Case cases[] = {
        {"{\"version\": 1, \"enabled\": tru", "): Failed to load config.json > "},
        {"[1, 2]", "): Failed to load config.json > "},
        {"{\"version\": 2, \"enabled\": true, \"app\": {\"key\": 1}}", "): Unknown version > 2\r\n"},
        {"{\"version\": \"1\", \"enabled\": true}", "): Unknown version > "},
        {"{\"version\": 1, \"app\": {\"key\": 1}}", ""},
        {"{\"version\": 1, \"enabled\": \"yes\", \"app\": {}}", ""},
    };
    // Both defaults are tried, because the fresh file must take the caller's flag and not one
    // picked out of the unusable file.
    for (int enabled : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.content);
            const std::string folder = "apps/" + std::string(kA);
            ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
            ASSERT_TRUE(WriteFile(Path(kA), c.content));
            CaptureStdout out;
            App* app = nullptr;
            // Makes the App directly, outside the registry, so the test can dispose it and use the
            // same ID again in the next round.
            ASSERT_EQ(0, App_InitializePtr(kA, "Name", "i", enabled, &app));
            const std::string printed = out.Stop();
            EXPECT_EQ(c.content, ReadFile(Path(kA) + ".bad"));
            EXPECT_EQ(Fresh(enabled), ReadFile(Path(kA)));
            EXPECT_EQ(enabled, app->enabled);
            if (*c.printed) {
                EXPECT_NE(std::string::npos, printed.find("App_LoadConfig(" + std::string(kA) + c.printed)) << printed;
            }
            EXPECT_NE(std::string::npos, printed.find("config.json kept as config.json.bad")) << printed;
            App_DisposePtr(&app);
            EXPECT_EQ(nullptr, app);
            // The next round makes the folder again, and mkdir fails if it still exists.
            ASSERT_EQ(0, std::system(("rm -r " + folder).c_str()));
        }
    }
    // An unusable file that cannot be kept aside is not written over either: the App is refused.
    ASSERT_EQ(0, mkdir(("apps/" + std::string(kA)).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA), "{\"version\": 2}"));
    // A file cannot be renamed onto a folder, and the file placed inside keeps the folder from
    // being removed as empty. That blocks the name the unusable file would be moved to.
    ASSERT_EQ(0, mkdir((Path(kA) + ".bad").c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA) + ".bad/older", "x"));
    CaptureStdout out;
    App* app = nullptr;
    EXPECT_EQ(-2, App_InitializePtr(kA, "Name", "i", 1, &app));
    EXPECT_EQ(nullptr, app);
    EXPECT_NE(std::string::npos,
              out.Stop().find("App_Initialize(" + std::string(kA) + "): Failed to save config.json > Errorcode = -2\r\n"));
    EXPECT_EQ("{\"version\": 2}", ReadFile(Path(kA)));
}

TEST_F(AppsTest, RefusedRegistrationsLeaveNothingBehind) {
    // An empty text, a text that is no UUID, a path leading out of the folder, a valid UUID with a
    // path behind it, and one that is a character short (35 instead of 36). The ID becomes a
    // folder name, so none of them may get as far as the file system.
    const char* bad[] = {"", "not-a-uuid", "../../../../tmp/escape-aaaaaaaaaaaaaaaaaaaaaaa",
                         "11111111-2222-4333-8444-555555555555/../../x", "11111111-2222-4333-8444-55555555555"};
    for (const char* id : bad) {
        SCOPED_TRACE(id);
        CaptureStdout out;
        // Starts as a pointer that is not null, so that the null afterwards shows the call cleared
        // it.
        App* app = reinterpret_cast<App*>(1);
        EXPECT_EQ(-1, Apps_Register(id, "Name", "i", 1, &app));
        EXPECT_EQ(nullptr, app);
        const std::string printed = out.Stop();
        // Each layer has its own codes. The bad ID is -1 where App_InitializePtr prints it, -2
        // where Apps_Register prints it, and -1 for the caller.
        EXPECT_NE(std::string::npos, printed.find("App_InitializePtr: Failed to initialize App. Errorocode: -1\r\n"))
            << printed;
        EXPECT_NE(std::string::npos, printed.find("Apps_Register: Failed to initialize App. Errorocode: -2\r\n"))
            << printed;
    }
    EXPECT_TRUE(vz::test::FolderEntries("apps").empty());
    EXPECT_FALSE(FileExists("/tmp/escape-aaaaaaaaaaaaaaaaaaaaaaa"));

    // A folder that cannot hold the file: the registration is refused, not half made.
    ASSERT_TRUE(WriteFile("apps/" + std::string(kB), "a file where the folder should be"));
    CaptureStdout out;
    App* app = nullptr;
    EXPECT_EQ(-1, Apps_Register(kB, "Name", "i", 1, &app));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos,
              printed.find("App_Initialize(" + std::string(kB) + "): Failed to save config.json > Errorcode = -2\r\n"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("App_InitializePtr: Failed to initialize App. Errorocode: -2\r\n"));
    // 1 means not found: the failed App did not enter the list.
    EXPECT_EQ(1, Apps_Get(kB, &app));
}

TEST_F(AppsTest, ARegistrationThatRunsOutOfMemoryLeavesNothingHalfMade) {
    // From here on JSON values are allocated through these two functions, so they too can be hit
    // by the failures set below.
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);
    // Allocations alive after each round, from the first round on (the test's own helpers keep
    // some memory from their first use): every round must leave the same.
    int64_t live = -1;
    int failed = 0;
    int rc = -1;
    // Each round lets a later allocation fail. With a small n the registration breaks off early;
    // as n grows it breaks off further on, until n lies beyond what a registration needs and it
    // succeeds.
    for (uint64_t n = 1; n < 300; ++n) {
        // Without this, a folder left by the round before would turn a first start into a load of
        // an existing file, which takes another path through the code.
        ASSERT_EQ(0, std::system(("rm -rf apps/" + std::string(kA)).c_str()));
        {
            CaptureStdout out;
            App* app = nullptr;
            WAllocator_FailAfter(n);
            rc = Apps_Register(kA, "A", "i", 1, &app);
            // Switched off before the checks, which allocate memory themselves.
            WAllocator_FailAfter(0);
            out.Stop();
            if (rc != 0) {
                failed++;
                EXPECT_EQ(-1, rc) << n;
                EXPECT_EQ(nullptr, app) << n;
                EXPECT_EQ(1, Apps_Get(kA, &app)) << n;
                EXPECT_EQ(0u, g_Apps->apps.count) << n;
            } else {
                ASSERT_NE(nullptr, app) << n;
                // What was registered works: a turn starts it.
                Turn(n);
                EXPECT_EQ(1, app->started) << n;
                // Takes the App out again, so the next round can register the same ID and the
                // count of live allocations can return to its level.
                EXPECT_EQ(0, Apps_Unregister(app));
            }
        }
        // The first round sets the level and the later ones must match it exactly; a single
        // allocation lost on one failure path shows up at the round that took that path.
        if (live < 0) live = WAllocator_GetStats().live;
        EXPECT_EQ(live, WAllocator_GetStats().live) << "allocations left behind by round " << n;
    }
    EXPECT_EQ(0, rc) << "the last rounds had memory enough";
    // Guards the test itself: if the failures were not reaching the registration, each round would
    // succeed and the checks above would prove nothing.
    EXPECT_GT(failed, 3);
}

TEST_F(AppsTest, NamesAndIconsAreCutAndTheFolderUsesTheCanonicalText) {
    const std::string longName(70, 'n');
    App* app = nullptr;
    // The name has 70 characters and keeps 64, the icon has 20 and keeps 16. Text that is too long
    // is cut and not refused, unlike a bad ID.
    ASSERT_EQ(0, Apps_Register("AAAAAAAA-2222-4333-8444-5555555555EE", longName.c_str(), "12345678901234567890", 1, &app));
    EXPECT_EQ(std::string(64, 'n'), app->name);
    EXPECT_STREQ("1234567890123456", app->icon);
    EXPECT_STREQ("aaaaaaaa-2222-4333-8444-5555555555ee", app->id.text);
    EXPECT_TRUE(FileExists("apps/aaaaaaaa-2222-4333-8444-5555555555ee/config.json"));
    App* found = nullptr;
    // Looked up by the lower-case text although it was registered in capitals: one App has one
    // identity, however its ID was written.
    EXPECT_EQ(0, Apps_Get("aaaaaaaa-2222-4333-8444-5555555555ee", &found));
    EXPECT_EQ(app, found);
}

// ---- turns ----

TEST_F(AppsTest, ATurnConfiguresStartsWorksAndStopsByTheFlag) {
    ASSERT_EQ(0, mkdir(("apps/" + std::string(kA)).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA), "{\"version\": 1, \"enabled\": true, \"app\": {\"mode\": \"eco\"}}"));
    Probe& a = NewProbe("A");
    Probe& b = NewProbe("B");
    Register(a, kA, 1);
    Register(b, kB, 0);
    Calls();

    Turn(100);
    // One turn takes an enabled App all the way from configured to its first Work. B, registered
    // with the flag off, is not even configured.
    EXPECT_EQ("A:Configure {\"mode\":\"eco\"} | A:Start | A:Work", Calls());
    EXPECT_EQ(1, a.app->started);
    Turn(110);
    EXPECT_EQ("A:Work", Calls());

    // Disabled: stopped in the next turn, then left alone.
    ASSERT_EQ(0, App_Disable(a.app));
    EXPECT_EQ("", Calls()) << "disabling only marks the App";
    Turn(120);
    EXPECT_EQ("A:Stop", Calls());
    EXPECT_EQ(0, a.app->started);
    Turn(130);
    EXPECT_EQ("", Calls());

    // Enabling works like disabling: it sets the flag, and the next turn acts on it.
    ASSERT_EQ(0, App_Enable(b.app));
    Turn(140);
    EXPECT_EQ("B:Configure {} | B:Start | B:Work", Calls());

    // Without operations an enabled App counts as started at once.
    App* bare = nullptr;
    ASSERT_EQ(0, Apps_Register(kC, "Bare", "i", 1, &bare));
    Turn(150);
    EXPECT_EQ(1, bare->started);
}

TEST_F(AppsTest, AppsRegisteredDuringATurnStartInThatTurnInOrder) {
    // Static because the hook below cannot capture locals. They are set anew in the body, as a
    // static keeps its state when the test is repeated in one process.
    static Probe f1{"F1"}, f2{"F2"};
    f1 = Probe{"F1"};
    f2 = Probe{"F2"};
    Probe& controller = NewProbe("C");
    // Registers two Apps while the registry is in the middle of its walk over the list, so the
    // list grows under the loop that reads it.
    controller.onStart = [](Probe*) {
        App* app = nullptr;
        ASSERT_EQ(0, Apps_Register(kB, "F1", "i", 1, &app));
        app->user = &f1;
        app->Start = ProbeStart;
        app->Work = ProbeWork;
        ASSERT_EQ(0, Apps_Register(kC, "F2", "i", 1, &app));
        app->user = &f2;
        app->Start = ProbeStart;
        app->Work = ProbeWork;
    };
    Register(controller, kA, 1);
    Calls();
    Turn(1);
    // The controller finishes its own turn, Work included, before the new Apps get theirs. F1 and
    // F2 have no Configure operation, and that does not keep them from starting.
    EXPECT_EQ("C:Configure {} | C:Start | C:Work | F1:Start | F1:Work | F2:Start | F2:Work", Calls());
}

TEST_F(AppsTest, AFailingStartIsRetriedWithAGrowingPause) {
    Probe& a = NewProbe("A");
    a.startResult = -1;
    Register(a, kA, 1);
    Calls();
    CaptureStdout out;
    uint64_t now = 5000;
    Turn(now);
    EXPECT_EQ("A:Configure {} | A:Start", Calls());
    // The pause doubles from one second up to a minute, and stays there.
    const uint64_t pauses[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    // The first failure is at 5000, so the retries fall at 6000, 8000, 12000 and so on. From 32
    // seconds the pause goes to 60 and not to 64, and the second 60000 shows that it stays there.
    for (uint64_t pause : pauses) {
        SCOPED_TRACE(pause);
        // Turns inside the pause must not try again. For the pause of 1000 they come at 5010,
        // 5260, 5510 and 5760, and the one after the loop at 5999, a millisecond before the retry
        // is due.
        for (uint64_t t = now + 10; t < now + pause; t += pause / 4) Turn(t);
        Turn(now + pause - 1);
        EXPECT_EQ("", Calls());
        now += pause;
        Turn(now);
        EXPECT_EQ("A:Configure {} | A:Start", Calls());
    }
    const std::string printed = out.Stop();
    // The first attempt and one retry for each of the eight pauses make nine messages; the turns
    // in between print none.
    EXPECT_EQ(9u, Count(printed, "App_Work(" + std::string(kA) + "): Failed to start > Errorcode = -1\r\n")) << printed;
    EXPECT_EQ(0, a.app->started);

    // A success ends the back-off: the next failure waits one second again.
    a.startResult = 0;
    now += 60000;
    Turn(now);
    EXPECT_EQ("A:Configure {} | A:Start | A:Work", Calls());
    ASSERT_EQ(0, App_Disable(a.app));
    // Makes the stop fail, to see whether the pause starts small again. It fails at now + 1, so
    // nothing happens at now + 500, and the next try comes at now + 1001, one second later and not
    // a minute.
    a.stopResult = -3;
    Turn(now + 1);
    EXPECT_EQ("A:Stop", Calls());
    Turn(now + 500);
    EXPECT_EQ("", Calls()) << "a failing stop waits too";
    a.stopResult = 0;
    Turn(now + 1001);
    EXPECT_EQ("A:Stop", Calls());
    EXPECT_EQ(0, a.app->started);
}

TEST_F(AppsTest, RefusedSettingsKeepTheAppFromStarting) {
    Probe& a = NewProbe("A");
    a.refuse = true;
    Register(a, kA, 1);
    Calls();
    CaptureStdout out;
    Turn(1000);
    Turn(1500);
    // The refusal at 1000 counts as a failed start, so the turn at 1500 falls into the one-second
    // pause.
    EXPECT_EQ("A:Configure {}", Calls()) << "no Start after a refusal, and a pause before the next try";
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Failed to configure app " + std::string(kA) + "!\r\n")) << printed;
    EXPECT_EQ(Fresh(true), ReadFile(Path(kA))) << "what the module changed before refusing is not kept";
    a.refuse = false;
    Turn(2000);
    // Configure gets "{}" again, without the "touched" the probe had added: the refused change is
    // gone from memory as well as from the file.
    EXPECT_EQ("A:Configure {} | A:Start | A:Work", Calls());
}

TEST_F(AppsTest, SetConfigKeepsSavesOrLeavesTheSettings) {
    Probe& a = NewProbe("A");
    App* app = Register(a, kA, 1);
    json_t* settings = jansson_parse("{\"host\": \"x.example\", \"password\": \"hunter2\"}");
    CaptureStdout out;
    // 0 means saved, 1 further down means nothing had changed. The settings are passed in several
    // times and freed once at the end, so the caller keeps its own reference.
    EXPECT_EQ(0, App_SetConfig(app, settings));
    EXPECT_EQ(
        "{\n\t\"version\": 1,\n\t\"enabled\": true,\n\t\"app\": {\n\t\t\"host\": \"x.example\",\n\t\t\"password\": "
        "\"hunter2\"\n\t}\n}",
        ReadFile(Path(kA)));
    const ino_t saved = Inode(Path(kA));
    EXPECT_EQ(1, App_SetConfig(app, settings));
    EXPECT_EQ(saved, Inode(Path(kA))) << "unchanged settings are not written";
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("old_config: keys [], 2 bytes\r\n")) << printed;
    // The size is that of the compact text: {"host":"x.example","password":"hunter2"} has 41
    // characters, and the empty object before it has 2.
    EXPECT_NE(std::string::npos, printed.find("new_config: keys [host, password], 41 bytes\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("no change in config!\r\n")) << printed;
    // Settings can hold credentials: the console shows their keys and sizes only.
    EXPECT_EQ(std::string::npos, printed.find("hunter2")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("x.example")) << printed;

    // NULL settings are an empty object.
    EXPECT_EQ(0, App_SetConfig(app, nullptr));
    EXPECT_EQ(Fresh(true), ReadFile(Path(kA)));

    // A file that cannot be replaced: -3, and the old one stays.
    const std::string before = ReadFile(Path(kA));
    ASSERT_EQ(0, std::rename(Path(kA).c_str(), (Path(kA) + ".keep").c_str()));
    // A folder with a file in it now stands where the file should go. It cannot be replaced by a
    // rename, which makes the save fail even for a user with all rights.
    ASSERT_EQ(0, mkdir(Path(kA).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA) + "/inside", "x"));
    CaptureStdout out2;
    // -3 is this function's code for a failed save; the -2 in the printed text is the code of the
    // save itself.
    EXPECT_EQ(-3, App_SetConfig(app, settings));
    EXPECT_NE(std::string::npos, out2.Stop().find("Failed to save app config! Errorcode: -2"));
    EXPECT_EQ("x", ReadFile(Path(kA) + "/inside"));

    // The path is still blocked, yet the answer is -2 and not -3: the module is asked before
    // anything is written. Without a Configure operation the call ends even earlier, with -1.
    a.refuse = true;
    EXPECT_EQ(-2, App_SetConfig(app, settings));
    app->Configure = nullptr;
    EXPECT_EQ(-1, App_SetConfig(app, settings));
    jansson_free(settings);
}

TEST_F(AppsTest, EnableAndDisableChangeTheFileOnlyWhenTheFlagChanges) {
    ASSERT_EQ(-1, App_Enable(nullptr));
    ASSERT_EQ(-1, App_Disable(nullptr));
    Probe& a = NewProbe("A");
    App* app = Register(a, kA, 1);
    json_t* settings = jansson_parse("{\"k\": 1}");
    ASSERT_EQ(0, App_SetConfig(app, settings));
    jansson_free(settings);
    const ino_t before = Inode(Path(kA));

    CaptureStdout out;
    // Already enabled, so the call succeeds without touching the file.
    EXPECT_EQ(0, App_Enable(app));
    EXPECT_EQ(before, Inode(Path(kA)));
    EXPECT_EQ(0, App_Disable(app));
    EXPECT_EQ(0, app->enabled);
    // The settings are written back along with the new flag; saving the flag alone would lose
    // them.
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"enabled\": false,\n\t\"app\": {\n\t\t\"k\": 1\n\t}\n}", ReadFile(Path(kA)));
    EXPECT_NE(std::string::npos, out.Stop().find("App_Disable(" + std::string(kA) + "): A\r\n"));

    // A flag that cannot be saved is not changed.
    ASSERT_EQ(0, std::remove(Path(kA).c_str()));
    ASSERT_EQ(0, mkdir(Path(kA).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kA) + "/inside", "x"));
    CaptureStdout out2;
    EXPECT_EQ(-2, App_Enable(app));
    // Flag and file must agree. Had the flag changed in spite of the failed save, the App would
    // run now and be off again after a restart.
    EXPECT_EQ(0, app->enabled);
    EXPECT_NE(std::string::npos,
              out2.Stop().find("App_Enable(" + std::string(kA) + "): Failed to save config.json > Errorcode = -2\r\n"));
}

// ---- requests ----

TEST_F(AppsTest, RegistryRequests) {
    Probe& a = NewProbe("A");
    Probe& b = NewProbe("B");
    Register(a, kA, 1);
    Register(b, kB, 0);
    Turn(1);
    Calls();

    struct Case {
        const char* method;  // NULL: a method that is not a STRING
        std::string body;
        int code;
        std::string data;
    };
    const std::string id = std::string("\"") + kA + "\"";
    // The order matters: "list" expects A still enabled, so the one request that succeeds in
    // changing something comes last. A missing or non-string id gives -1, an id that matches no
    // App gives -2, whether it is well formed or too short. An unknown method gives 0 without
    // data, unlike Discover's 0 with "{}".
    const Case cases[] = {
        {nullptr, "{}", 0, "none"},
        {"Discover", "{}", 0, "{}"},
        {"list", "{}", 0,
         "[{\"id\":" + id + ",\"name\":\"A\",\"icon\":\"icon\",\"enabled\":true},{\"id\":\"" + kB +
             "\",\"name\":\"B\",\"icon\":\"icon\",\"enabled\":false}]"},
        {"enable", "{}", -1, "none"},
        {"enable", "{\"id\": 5}", -1, "none"},
        {"enable", "{\"id\": \"44444444-2222-4333-8444-555555555555\"}", -2, "none"},
        {"disable", "{\"id\": \"11111111-2222-4333-8444-55555555555\"}", -2, "none"},
        {"reboot", "{}", 0, "none"},
        {"disable", "{\"id\": " + id + "}", 0, "{\"id\":" + id + ",\"enabled\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method ? c.method : "(UI8)") + " " + c.body);
        Request r(c.method, c.body.c_str());
        // Replaces the method by a number, which no method name can match.
        if (!c.method) ComValue_SetUInt8(&r.message.method, 7);
        EXPECT_EQ(c.code, r.ToRegistry());
        EXPECT_EQ(c.data, r.Data());
    }
    // The disable answered at once; the App stops in the next turn.
    EXPECT_EQ("", Calls());
    // The file already holds the new flag while the App still runs: the answer reports a saved
    // decision, and the stop follows in the next turn.
    EXPECT_EQ(Fresh(false), ReadFile(Path(kA)));
    Turn(2);
    EXPECT_EQ("A:Stop", Calls());

    // A flag that cannot be saved: -3.
    ASSERT_EQ(0, std::remove(Path(kB).c_str()));
    // Blocks B's file with a folder that is not empty, so the flag cannot be saved.
    ASSERT_EQ(0, mkdir(Path(kB).c_str(), 0777));
    ASSERT_TRUE(WriteFile(Path(kB) + "/inside", "x"));
    CaptureStdout out;
    Request r("enable", (std::string("{\"id\": \"") + kB + "\"}").c_str());
    EXPECT_EQ(-3, r.ToRegistry());
    EXPECT_EQ("none", r.Data());
    EXPECT_NE(std::string::npos, out.Stop().find("Failed to enable app " + std::string(kB) + "! Errorcode: -2"));
}

TEST_F(AppsTest, AppRequests) {
    Probe& a = NewProbe("A");
    App* app = Register(a, kA, 1);
    json_t* settings = jansson_parse("{\"k\": 1}");
    ASSERT_EQ(0, App_SetConfig(app, settings));
    jansson_free(settings);
    Calls();
    const std::string id = std::string("\"id\":\"") + kA + "\"";

    {
        Request r("read_config");
        EXPECT_EQ(0, r.ToApp(app));
        EXPECT_EQ("{" + id + ",\"config\":{\"k\":1}}", r.Data());
    }
    {
        Request r("write_config", "{\"config\": {\"k\": 2, \"extra\": [1]}}");
        EXPECT_EQ(0, r.ToApp(app));
        EXPECT_EQ("{" + id + ",\"config\":{\"k\":2,\"extra\":[1]}}", r.Data());
        // The module sees the new settings within the request itself, without waiting for a turn.
        EXPECT_EQ("A:Configure {\"k\":2,\"extra\":[1]}", Calls());
        EXPECT_NE(std::string::npos, ReadFile(Path(kA)).find("\"extra\": [\n\t\t\t1\n\t\t]"));
    }
    {
        // The same settings again are no failure, and nothing is written.
        const ino_t before = Inode(Path(kA));
        Request r("write_config", "{\"config\": {\"k\": 2, \"extra\": [1]}}");
        // App_SetConfig reports 1 for unchanged settings; the request turns that into 0, so the
        // sender sees success and gets the settings back as usual.
        EXPECT_EQ(0, r.ToApp(app));
        EXPECT_EQ("{" + id + ",\"config\":{\"k\":2,\"extra\":[1]}}", r.Data());
        EXPECT_EQ(before, Inode(Path(kA)));
        Calls();
    }
    struct Case {
        const char* body;
        bool refuse;
        int code;
    };
    // Settings that are missing or no object are turned away with -3 before the module is asked.
    // Only the last case gets as far as the module, whose refusal becomes -4.
    const Case failures[] = {
        {"{}", false, -3},
        {"{\"config\": \"k=3\"}", false, -3},
        {"{\"config\": [1]}", false, -3},
        {"{\"config\": {\"k\": 3}}", true, -4},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.body);
        a.refuse = c.refuse;
        Request r("write_config", c.body);
        EXPECT_EQ(c.code, r.ToApp(app));
        EXPECT_EQ("none", r.Data());
    }
    a.refuse = false;
    // "k" is still 2, the value of the last write that succeeded, so none of the failures left a
    // trace in the file.
    EXPECT_NE(std::string::npos, ReadFile(Path(kA)).find("\"k\": 2"));
    {
        // Having no Configure operation answers -4 as well: the sender cannot tell it from a
        // refusal, though App_SetConfig gives the two different codes.
        app->Configure = nullptr;
        Request r("write_config", "{\"config\": {\"k\": 4}}");
        EXPECT_EQ(-4, r.ToApp(app));
        app->Configure = ProbeConfigure;
    }
    Calls();
    {
        // The App's own requests come from its table.
        Request r("GetValues", "{\"x\": 1}");
        // A listed request passes the probe's own code 5 and its data through unchanged, with the
        // time 777 given to the call.
        EXPECT_EQ(5, r.ToApp(app, 777));
        EXPECT_EQ("{\"now\":777}", r.Data());
        EXPECT_EQ("A:Message {\"x\":1}", Calls());
        // Anything else the App may see, but nothing of it is answered.
        Request typed(nullptr, "{\"y\": 1}");
        ComValue_SetUInt8(&typed.message.method, 3);
        // The probe returned 5 and some data here too, as the log shows, but the method is not in
        // the table, so both are dropped and the sender gets 0 and nothing.
        EXPECT_EQ(0, typed.ToApp(app, 1));
        EXPECT_EQ("none", typed.Data());
        EXPECT_EQ("A:Message {\"y\":1}", Calls());
        Request unlisted("SetValues", "{\"z\": 1}");
        EXPECT_EQ(0, unlisted.ToApp(app, 1));
        EXPECT_EQ("none", unlisted.Data());
        EXPECT_EQ("A:Message {\"z\":1}", Calls());
        app->MessageReceived = nullptr;
        app->requests = nullptr;
        Request none("GetValues");
        // With neither a table nor a handler the request is ignored, which is no error.
        EXPECT_EQ(0, none.ToApp(app));
        EXPECT_EQ("none", none.Data());
        EXPECT_EQ("", Calls());
    }
}

// ---- who may ask ----

TEST_F(AppsTest, RequestsThatChangeStateNeedAVerifiedSignerGrantedWriteAndReadsNeedListOrRead) {
    Probe& a = NewProbe("A");
    Probe& b = NewProbe("B");
    App* appA = Register(a, kA, 1);
    Register(b, kB, 0);
    json_t* settings = jansson_parse("{\"k\": 1}");
    ASSERT_EQ(0, App_SetConfig(appA, settings));
    jansson_free(settings);
    Calls();

    const std::string everyone = "00000000-0000-0000-0000-000000000000";
    // The text form of kSigner. The rights below are granted and denied to this ID, so the two
    // have to be changed together.
    const std::string signer = "5e5e5e5e-1234-4567-89ab-cdef01020304";
    struct Case {
        const char* what;
        const char* rights;  // NULL: the default rights
        bool verified;
        bool toApp;          // App A's session, else the registry's
        const char* method;
        std::string body;
        int code;
    };
    const std::string enableB = std::string("{\"id\": \"") + kB + "\"}";
    const std::string disableA = std::string("{\"id\": \"") + kA + "\"}";
    // A rights text is a row of entries, each an ID, '#', five places and ';', with '-' in a place
    // that grants nothing. signerWrites adds to onlyRead an entry that gives W to the signer
    // alone.
    const std::string onlyRead = everyone + "#LR---;";
    const std::string signerWrites = onlyRead + signer + "#--W--;";
    const std::string signerDenied = everyone + "#LRWCD;U-" + signer + "#XXXXX;";
    const std::string nothing = everyone + "#-----;";
    // Three questions in turn: what the default rights allow without a signature (reading but no
    // changes), what happens when nobody has any right (reading is refused too, even with a
    // signature), and whether a verified signer gets by without W. The last two rows show that an
    // App's own request is held to the right in its table, R for GetValues.
    const Case cases[] = {
        {"unsigned enable", nullptr, false, false, "enable", enableB, Apps_Refused},
        {"unsigned disable", nullptr, false, false, "disable", disableA, Apps_Refused},
        {"unsigned write_config", nullptr, false, true, "write_config", "{\"config\": {\"k\": 9}}", App_Refused},
        {"unsigned list", nullptr, false, false, "list", "{}", 0},
        {"unsigned Discover", nullptr, false, false, "Discover", "{}", 0},
        {"unsigned read_config", nullptr, false, true, "read_config", "{}", 0},
        {"list with no right for anyone", nothing.c_str(), false, false, "list", "{}", Apps_Refused},
        {"read_config with no right for anyone", nothing.c_str(), true, true, "read_config", "{}", App_Refused},
        {"signer without W", onlyRead.c_str(), true, false, "enable", enableB, Apps_Refused},
        {"signer denied", signerDenied.c_str(), true, true, "write_config", "{\"config\": {\"k\": 9}}", App_Refused},
        {"an App's own request with no right for anyone", nothing.c_str(), false, true, "GetValues", "{}",
         App_Refused},
        {"an App's own request that everyone may read", onlyRead.c_str(), false, true, "GetValues", "{}", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Null leaves the default rights in force. The configuration is global, so it is released
        // and cleared after each case; otherwise it would reach into the next case and the next
        // test.
        g_RoreRava.config = c.rights ? json_pack("{s:s}", "rights", c.rights) : nullptr;
        Request r(c.method, c.body.c_str(), c.verified);
        CaptureStdout quiet;
        EXPECT_EQ(c.code, c.toApp ? r.ToApp(appA) : r.ToRegistry());
        quiet.Stop();
        if (c.code < 0) {
            EXPECT_EQ("none", r.Data());
        }
        json_decref(g_RoreRava.config);
        g_RoreRava.config = nullptr;
    }
    // Nothing the refused requests asked for happened.
    EXPECT_EQ(Fresh(false), ReadFile(Path(kB)));
    EXPECT_NE(std::string::npos, ReadFile(Path(kA)).find("\"k\": 1"));
    // One entry for all the cases: the permitted GetValues. The refused one never reached the
    // probe, and neither did the refused settings, as no Configure is logged.
    EXPECT_EQ("A:Message {}", Calls());

    // The signer granted W changes what it asked for.
    g_RoreRava.config = json_pack("{s:s}", "rights", signerWrites.c_str());
    Request r("enable", enableB.c_str());
    // The same request that was refused under onlyRead, now with W for the signer, so it was the
    // right that made the difference and not the request.
    EXPECT_EQ(0, r.ToRegistry());
    EXPECT_EQ(std::string("{\"id\":\"") + kB + "\",\"enabled\":true}", r.Data());
    json_decref(g_RoreRava.config);
    g_RoreRava.config = nullptr;
}

// ---- lifetimes ----

TEST_F(AppsTest, ShutDownStopsNewestFirstWhileEveryRecordIsAlive) {
    Probe& controller = NewProbe("C");
    Probe& feature = NewProbe("F");
    Probe& other = NewProbe("O");
    // The controller's stop ends the services the feature Apps run on and touches their records;
    // the feature's stop still needs the controller's services.
    controller.peer = &feature;
    // Runs last of the three stops. The feature App has stopped by then, but its record must still
    // be readable, and taking it out of the registry in the middle of the shutdown must neither
    // free it twice nor stop it again.
    controller.onStop = [](Probe* p) {
        EXPECT_EQ(0, p->peer->app->started) << "a feature App stopped after the controller's services ended";
        EXPECT_STREQ("F", p->peer->app->name);
        EXPECT_EQ(0, Apps_Unregister(p->peer->app));
    };
    feature.peer = &controller;
    // The controller must still be started at this point, which is the reason for stopping the
    // newest first.
    feature.onStop = [](Probe* p) { EXPECT_EQ(1, p->peer->app->started); };
    // A stop that fails must not hold up the shutdown: it is tried once, reported, and the others
    // follow.
    other.stopResult = -5;
    Register(controller, kA, 1);
    Register(feature, kB, 1);
    Register(other, kC, 1);
    Turn(1);
    ASSERT_TRUE(controller.app->started && feature.app->started && other.app->started);
    Calls();

    const int64_t live = WAllocator_GetStats().live;
    CaptureStdout out;
    Apps_DisposeGlobal();
    const std::string printed = out.Stop();
    EXPECT_EQ("O:Stop | F:Stop | C:Stop", Calls()) << "each App stopped once, newest first";
    EXPECT_EQ(nullptr, g_Apps);
    EXPECT_NE(std::string::npos, printed.find("App_Work(" + std::string(kC) + "): Failed to stop > Errorcode = -5\r\n"));
    // The records are disposed in order of registration, the reverse of the stops, and not before
    // the last stop is done. F is among them although the controller's hook had unregistered it.
    const size_t da = printed.find("App_Dispose(" + std::string(kA) + "): C\r\n");
    const size_t db = printed.find("App_Dispose(" + std::string(kB) + "): F\r\n");
    const size_t dc = printed.find("App_Dispose(" + std::string(kC) + "): O\r\n");
    ASSERT_NE(std::string::npos, da) << printed;
    EXPECT_TRUE(da < db && db < dc) << printed;
    EXPECT_LT(WAllocator_GetStats().live, live) << "the records were freed";
    Apps_DisposeGlobal();  // twice is harmless
}

TEST_F(AppsTest, AnAppUnregisteredDuringATurnIsRemovedAfterIt) {
    Probe& a = NewProbe("A");
    Probe& b = NewProbe("B");
    Probe& c = NewProbe("C");
    // B, in its own Work, takes itself and C out of the registry.
    b.peer = &c;
    // Both removals happen while the registry walks its list and B's own code is running. The Apps
    // cannot be found from that moment, but B's record has to live on until its Work has returned.
    b.onWork = [](Probe* p) {
        EXPECT_EQ(0, Apps_Unregister(p->app));
        EXPECT_EQ(0, Apps_Unregister(p->peer->app));
        App* found = nullptr;
        EXPECT_EQ(1, Apps_Get(kB, &found));
    };
    Register(a, kA, 1);
    Register(b, kB, 1);
    Register(c, kC, 1);
    Calls();
    Turn(1);
    // C gets no turn; B, which was running, is stopped once it has left the list.
    EXPECT_EQ("A:Configure {} | A:Start | A:Work | B:Configure {} | B:Start | B:Work | B:Stop", Calls());
    EXPECT_EQ(1u, g_Apps->apps.count);
    App* found = nullptr;
    EXPECT_EQ(1, Apps_Get(kC, &found));
    Request r("list");
    EXPECT_EQ(0, r.ToRegistry());
    // The list a sender sees agrees with the registry as soon as the turn is over.
    EXPECT_EQ(1u, json_array_size(r.data));
    Turn(2);
    EXPECT_EQ("A:Work", Calls());
    // Outside a turn the removal is at once.
    EXPECT_EQ(0, Apps_Unregister(a.app));
    EXPECT_EQ(0u, g_Apps->apps.count);
}

TEST_F(AppsTest, TheRegistryRunsAsTheTaskApps) {
    // 1 means the registry already exists; the second call leaves it as it is.
    EXPECT_EQ(1, Apps_InitializeGlobal());
    ASSERT_NE(nullptr, g_Apps->task);
    EXPECT_STREQ("Apps", g_Apps->task->name.text);
    Probe& a = NewProbe("A");
    Register(a, kA, 1);
    Calls();
    // Goes through the worker and not through Turn(), which proves that the registry's task really
    // is in the worker's list.
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ("A:Configure {} | A:Start | A:Work", Calls());
}

// Does without the fixture, because it needs the time before the registry exists.
TEST(AppsRegistry, CreatesItsFolderAndRefusesAppsWithoutIt) {
    TempWorkDir dir;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    App* app = nullptr;
    // Without a registry there is nowhere to put the App, and the call has to fail instead of
    // using the null g_Apps.
    EXPECT_EQ(-1, Apps_Register(kA, "A", "i", 1, &app));
    CaptureStdout out;
    ASSERT_EQ(0, Apps_InitializeGlobal());
    EXPECT_NE(std::string::npos, out.Stop().find("Folder_Create(apps): 0\r\n"));
    Apps_DisposeGlobal();
    CaptureStdout again;
    ASSERT_EQ(0, Apps_InitializeGlobal());
    // The second start finds the folder of the first: the code is 1 instead of 0, and the registry
    // comes up all the same.
    EXPECT_NE(std::string::npos, again.Stop().find("Folder_Create(apps): 1\r\n"));
    Apps_DisposeGlobal();
    StateMachineWorker_Dispose();
}

}  // namespace
