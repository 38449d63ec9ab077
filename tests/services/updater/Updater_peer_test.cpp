// The self-updater against a download server of its own (tests/peers/updatepeer) over HTTPS with
// a CA made in the test: a good update is installed and a reboot asked for; a tampered, cut-off,
// oversized or untrusted one is refused and the old program stays.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "network/http/SimpleHTTPClient.h"
#include "services/updater/Updater.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The part after "www" is the path of the request: the peer serves www as its root and Create sets
// a url ending in "/devices", so the rest of this path must match what the updater builds itself.
constexpr char kChannelDir[] = "www/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable";
constexpr char kOldProgram[] = "#!/bin/sh\necho old program\n";

// Counts event 0 only, the one the updater sends when a cycle fails. The user pointer is the
// fixture's error counter, so it must outlive the updater.
int CountErrors(void* user, int event, uint64_t) {
    if (event == 0) ++*static_cast<int*>(user);
    return 0;
}

// Holds one updater, its worker and the download server for a test. The order is StartPeer,
// Publish, Create, RunCycle: Create writes the peer's port into the url, and the files must lie
// there before the worker first asks for them.
class UpdaterPeer : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        // These globals outlive a single test. RunCycle stops as soon as the deadline is not 0, so
        // a value left by an earlier test would end the next cycle before it began.
        g_RoreRava.rebootDeadline = 0;
        g_RoreRava.rebootReason = 0;
        ASSERT_TRUE(MakeHttpPeerCertificates());
        // The echo runs only if mkdir succeeded, which turns its exit status into output that can
        // be compared.
        ASSERT_EQ(RunCommand(std::string("mkdir -p dl ") + kChannelDir + " && echo ok"), "ok\n");
        ASSERT_TRUE(WriteFile("VivaZudizovaza", kOldProgram));
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        Setting("ca_bundle", dir.Path() + "/ca.crt");
        Setting("update_file", dir.Path() + "/dl/update.bin");
        Setting("filename", dir.Path() + "/VivaZudizovaza");
    }
    void TearDown() override {
        // The updater goes first, then the clients that may still call back for it, then the
        // worker that drove them. The log of the peer is read here because the work folder still
        // exists.
        Updater_DisposePtr(&updater);
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        peer.reset();
        Args_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- peer:\n%s", text.c_str(), ReadFile("updatepeer.out").c_str());
    }
    // An ASSERT inside a helper leaves only the helper. The failure is recorded, but the calling
    // test goes on.
    static void Setting(const char* name, const std::string& value) { ASSERT_EQ(Args_Add(name, value.c_str()), 0); }

    void StartPeer() {
        port = FreePort();
        // With exec the shell becomes the Python process, so no shell stands between the test and
        // the server.
        const std::string cmd = "exec /usr/bin/python3 " +
                                ShellQuote(std::string(SourceDir()) + "/tests/peers/updatepeer/update_peer.py") +
                                " --port " + std::to_string(port) +
                                " --root www --log requests.log --cert server.crt --key server.key >updatepeer.out 2>&1";
        peer = std::make_unique<BackgroundProcess>(cmd);
        // Without this wait the first request could come before the server listens and be counted
        // as an update error.
        ASSERT_TRUE(WaitForTcpPort(port, 10000)) << ReadFile("updatepeer.out");
    }
    // The server's list and one published build with its digest (of `published`, which is the
    // file's own content unless a test says otherwise).
    static void Publish(const std::string& list, const std::string& build, const std::string& content,
                        const std::string* hashText = nullptr) {
        const std::string dirPath = kChannelDir;
        ASSERT_TRUE(WriteFile(dirPath + "/index.json", list));
        ASSERT_TRUE(WriteFile(dirPath + "/" + build + ".bin", content));
        std::string hash;
        // A given text is written as it stands, right or wrong; only without one is the digest
        // taken from the content.
        if (hashText) {
            hash = *hashText;
        } else {
            ASSERT_TRUE(WriteFile("digest.in", content));
            // md5sum prints the digest, blanks and the file name. The cut keeps the 32 hex digits
            // and tr removes the line feed that cut adds, which would make it 33 characters and a
            // mismatch.
            hash = RunCommand("md5sum digest.in | cut -c1-32 | tr -d '\\n'");
            ASSERT_EQ(hash.size(), 32u);
        }
        ASSERT_TRUE(WriteFile(dirPath + "/" + build + ".bin.hash", hash));
    }
    // The result is base64 text on one line, so it holds no zero bytes and is longer than the
    // number asked for: four characters for each three bytes begun, for example 200000 bytes give
    // 266668 characters.
    static std::string RandomContent(int bytes) {
        return RunCommand("head -c " + std::to_string(bytes) + " /dev/urandom | base64 -w0");
    }
    // The extra settings are put in before the closing brace, so they must begin with a comma.
    void Create(const char* extraSettings = "") {
        ASSERT_EQ(Updater_InitializePtr(CountErrors, &errors, &updater), 0);
        const std::string text = "{\"version\": 1, \"url\": \"https://localhost:" + std::to_string(port) +
                                 "/devices\", \"channel\": \"stable\", \"release\": 0, \"interval\": 600" +
                                 extraSettings + "}";
        json_error_t e;
        json_t* settings = json_loads(text.c_str(), 0, &e);
        ASSERT_NE(settings, nullptr) << text;
        Updater_SetConfig(updater, settings);
        json_decref(settings);
    }
    // Drives the worker until a reboot is asked for or a cycle ended in an error.
    bool RunCycle() {
        // An error ends the wait just as a reboot request does, so true does not mean the update
        // worked; the tests check the error count as well.
        return DriveUntil(clock, [&] { return g_RoreRava.rebootDeadline != 0 || errors > 0; }, 6000);
    }
    int Requests(const std::string& tail) {
        // The added "$" ties the match to the end of the line, so "132300.bin" does not count the
        // request for "132300.bin.hash". grep prints 0 but fails when nothing matches, and the log
        // may not exist yet; the hidden error and the final true still leave a number for stoi.
        return std::stoi(RunCommand("cat requests.log 2>/dev/null | grep -c -- " + ShellQuote(tail + "$") + "; true"));
    }

    // Declared first and so destroyed last, after the members that use files in it.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> peer;
    int port = 0;
    int errors = 0;
    Updater* updater = nullptr;
};

// The list holds an older build, a newer one and a name that is no build number. Only 132300 may
// be fetched, once, together with its digest.
TEST_F(UpdaterPeer, TheNewestListedBuildIsCheckedInstalledAndARebootAskedFor) {
    StartPeer();
    const std::string program = RandomContent(200000);  // hashed and copied in many slices
    Publish(R"({"list": [{"name": "132000.bin"}, {"name": "132300.bin"}, {"name": "x.bin"}]})", "132300", program);
    Create();
    ASSERT_TRUE(RunCycle());
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(g_RoreRava.rebootReason, RoreRava_RebootSoftwareUpdate);
    // The exact comparison works because the test clock stands still once RunCycle has returned.
    EXPECT_EQ(g_RoreRava.rebootDeadline, clock.Monotonic() + 5000);
    EXPECT_EQ(updater->state, Updater_State_Rebooting);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of over 260000
    // characters.
    EXPECT_TRUE(ReadFile("VivaZudizovaza") == program);
    struct stat st;
    ASSERT_EQ(stat("VivaZudizovaza", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(FileExists("dl/update.bin"));
    EXPECT_EQ(Requests("/stable/?json=true"), 1);
    EXPECT_EQ(Requests("/stable/132300.bin"), 1);
    EXPECT_EQ(Requests("/stable/132300.bin.hash"), 1);
    EXPECT_EQ(Requests("/stable/132000.bin"), 0);
    const std::string text = out.Text();
    EXPECT_NE(text.find("Downloading new software version: https://localhost:" + std::to_string(port) +
                        "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/132300.bin\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Updater_ValidateVersion_Callback: Hash match\r\n"), std::string::npos);
    // The order of the two lines shows that the digest was checked before the installation began.
    EXPECT_LT(text.find("Hash match"), text.find("Updater_PerformVersion update\r\n"));
}

TEST_F(UpdaterPeer, ARefusedDownloadLeavesTheOldProgram) {
    struct Case {
        const char* name;
        const char* hashText;  // published instead of the true digest; nullptr for the true one
        bool cut;              // the body is cut off on the way
        const char* maxSize;   // update_max_size, or nullptr
        bool untrusted;        // the server's certificate is not from the trusted CA
        const char* printed;
    };
    const Case cases[] = {
        {"tampered", "0123456789abcdef0123456789abcdef", false, nullptr, false,
         "Updater_ValidateVersion_Callback: Hash mismatch \""},
        {"digest with a line feed", "", false, nullptr, false, "Updater_ValidateVersion_Callback: Hash mismatch \""},
        {"cut off", nullptr, true, nullptr, false, "Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Error\r\n"},
        {"oversized", nullptr, false, "50000", false,
         "Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Error\r\n"},
        {"untrusted server", nullptr, false, nullptr, true,
         "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n"},
    };
    StartPeer();
    // 60000 random bytes become 80000 characters, which is above the limit of 50000 in the
    // oversized case and is accepted by size in the others.
    const std::string program = RandomContent(60000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hash;
        // An empty text in the table stands for the true digest followed by a line feed, 33
        // characters in all.
        if (c.hashText && !c.hashText[0]) {
            ASSERT_TRUE(WriteFile("digest.in", program));
            hash = RunCommand("md5sum digest.in | cut -c1-32") ;  // with its line feed
            ASSERT_EQ(hash.size(), 33u);
        } else if (c.hashText) {
            hash = c.hashText;
        }
        Publish(R"({"list": [{"name": "132300.bin"}]})", "132300", program, c.hashText ? &hash : nullptr);
        // This marker file beside the build asks the peer to cut the body. The www folder is
        // shared by all cases, so the marker must be removed again for those that follow.
        const std::string cutMark = std::string(kChannelDir) + "/132300.bin.cut";
        if (c.cut) ASSERT_TRUE(WriteFile(cutMark, ""));
        else std::remove(cutMark.c_str());
        // Drops the CA and the size limit of the case before; the settings are then added anew.
        Args_Dispose();
        Setting("ca_bundle", dir.Path() + (c.untrusted ? "/otherca.crt" : "/ca.crt"));
        Setting("update_file", dir.Path() + "/dl/update.bin");
        Setting("filename", dir.Path() + "/VivaZudizovaza");
        if (c.maxSize) Setting("update_max_size", c.maxSize);
        // A count left from the last case would end RunCycle at once.
        errors = 0;
        Create();
        // The captured text grows over all cases and some expect the same line, so the searches
        // below start at this point.
        const size_t from = out.Text().size();
        ASSERT_TRUE(RunCycle());
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(g_RoreRava.rebootDeadline, 0u);
        EXPECT_TRUE(ReadFile("VivaZudizovaza") == kOldProgram) << "the old program was replaced";
        EXPECT_FALSE(FileExists("dl/update.bin"));
        EXPECT_EQ(RunCommand("ls -A dl"), "");  // no temporary file left either
        EXPECT_NE(out.Text().find(c.printed, from), std::string::npos);
        EXPECT_EQ(out.Text().find("Updater_PerformVersion", from), std::string::npos);
        Updater_DisposePtr(&updater);
        // Lets the old requests end before the next case changes the files and settings.
        ASSERT_TRUE(DriveUntil(clock, [] { return SimpleHTTPClient_Count() == 0; }));
    }
}

// A rename cannot cross file systems, so with the download in /dev/shm the program has to be
// copied into its own folder first and renamed there.
TEST_F(UpdaterPeer, AcrossFileSystemsTheProgramIsCopiedBesideItselfAndRenamed) {
    char folder[] = "/dev/shm/vz-update-XXXXXX";
    if (!mkdtemp(folder)) GTEST_SKIP() << "no /dev/shm here";
    struct stat a, b;
    ASSERT_EQ(stat(folder, &a), 0);
    ASSERT_EQ(stat(".", &b), 0);
    // On a single file system this test would only repeat the plain rename.
    if (a.st_dev == b.st_dev) {
        RunCommand(std::string("rm -rf ") + folder);
        GTEST_SKIP() << "/dev/shm is on the working folder's file system";
    }
    Args_Dispose();
    Setting("ca_bundle", dir.Path() + "/ca.crt");
    Setting("update_file", std::string(folder) + "/update.bin");
    Setting("filename", dir.Path() + "/VivaZudizovaza");
    StartPeer();
    const std::string program = RandomContent(100000);
    Publish(R"({"list": [{"name": "132300.bin"}]})", "132300", program);
    Create();
    const bool done = RunCycle();
    // The result is noted and the folder removed before the first ASSERT, which could leave the
    // test early and the folder behind.
    const bool leftover = FileExists(std::string(folder) + "/update.bin");
    RunCommand(std::string("rm -rf ") + folder);
    ASSERT_TRUE(done);
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(ReadFile("VivaZudizovaza") == program);
    struct stat st;
    ASSERT_EQ(stat("VivaZudizovaza", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(leftover);
    EXPECT_EQ(RunCommand("ls -A | grep -c tmp || true"), "0\n");
    EXPECT_EQ(g_RoreRava.rebootReason, RoreRava_RebootSoftwareUpdate);
    EXPECT_EQ(g_RoreRava.rebootDeadline, clock.Monotonic() + 5000);
}

TEST_F(UpdaterPeer, WhenTheOwnBuildIsTheNewestNothingIsDownloadedAndTheListIsAskedAgain) {
    StartPeer();
    // The newest build stands first here and second in the first test, so the choice cannot rest
    // on the order of the list.
    Publish(R"({"list": [{"name": "132268.bin"}, {"name": "131000.bin"}]})", "132268", "same");
    Create();
    // Start delay, then about one list check per two runs of the task (list run, result run).
    ASSERT_TRUE(DriveUntil(clock, [&] { return Requests("/stable/?json=true") >= 3; }, 1500));
    EXPECT_EQ(updater->latestVersion, 132268u);
    // List requests end in "json=true" and are not counted by this pattern.
    EXPECT_EQ(Requests(".bin"), 0);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(ReadFile("VivaZudizovaza"), kOldProgram);
}

TEST_F(UpdaterPeer, APinnedReleaseIsInstalledEvenWhenOlder) {
    StartPeer();
    const std::string program = RandomContent(5000);
    Publish(R"({"list": [{"name": "132300.bin"}]})", "131000", program);
    // Create already writes a release of 0. Jansson keeps the last of two equal keys, so 131000
    // takes effect.
    Create(", \"release\": 131000");
    ASSERT_TRUE(RunCycle());
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(ReadFile("VivaZudizovaza") == program);
    EXPECT_EQ(Requests("/stable/?json=true"), 0);
    EXPECT_EQ(Requests("/stable/131000.bin"), 1);
}

}  // namespace
