// Daemon mode with real processes, real signals and real time. Every case makes itself the
// subreaper of what it starts, so that the health processes and workers it leaves behind end up
// as its own children: it finds them by pid and kills and reaps every one of them before it ends.
#include "core/Daemon.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "tests/support/TestSupport.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::RunCommand;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

// ---- processes ----

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string text = ReadFile(taskDir + "/" + e->d_name + "/children");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find(' ', pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos) out.push_back(static_cast<pid_t>(std::stol(text.substr(pos, end - pos))));
            pos = end + 1;
        }
    }
    closedir(d);
    return out;
}

void Descendants(pid_t pid, std::vector<pid_t>* out) {
    for (pid_t child : ChildrenOf(pid)) {
        out->push_back(child);
        Descendants(child, out);
    }
}

// 'R', 'S', 'T', 'Z', ... or 0 when there is no such process.
char State(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

bool Alive(pid_t pid) {
    const char s = State(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

std::vector<std::string> CommandLine(pid_t pid) {
    const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

// Makes the test process the reaper of every orphan it leaves, and at its end kills (SIGKILL, by
// pid) and reaps whatever it started that is still there.
class Reaper {
public:
    Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Reaper() { KillAll(); }
    void KillAll() {
        const auto end = Clock::now() + 10s;
        for (;;) {
            std::vector<pid_t> all;
            Descendants(getpid(), &all);
            for (pid_t pid : all) kill(pid, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (all.empty() || Clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Reaps the child when it has ended: its exit code, -1 while it runs, -2 killed by a signal.
    static int Reap(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    static int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const int rc = Reap(pid);
            if (rc != -1) return rc;
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
};

// ---- the log ----

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string text = ReadFile("daemon.log");
    size_t start = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, p - start));
        start = p + 2;
    }
    return lines;
}

// The messages (after "<time> - ") in order.
std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) out.push_back(line.size() > 22 ? line.substr(22) : line);
    return out;
}

int CountOf(const std::string& message) {
    int n = 0;
    for (const std::string& m : Messages()) n += m == message;
    return n;
}

bool WaitForMessage(const std::string& message, std::chrono::milliseconds limit, int count = 1) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (CountOf(message) >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The first number of the n-th message that matches the pattern (one group), or 0.
pid_t PidFrom(const std::string& pattern, int n = 0) {
    const std::regex re(pattern);
    for (const std::string& m : Messages()) {
        std::smatch match;
        if (std::regex_match(m, match, re) && n-- == 0) return static_cast<pid_t>(std::stol(match[1].str()));
    }
    return 0;
}

pid_t WaitForPid(const std::string& pattern, std::chrono::milliseconds limit, int n = 0) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pid_t pid = PidFrom(pattern, n)) return pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

const std::string kHealth = R"(VoreHealtDaemon\((\d+)\): Started)";
const std::string kWorker = R"(VoreHealthDeamon\(\d+\): Started a new child process (\d+))";

std::string H(pid_t health, const std::string& rest) {
    return "VoreHealthDeamon(" + std::to_string(health) + ")" + rest;
}

// Every line of the log in the log-line form.
void ExpectWellFormedLog() {
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - .+)");
    const std::string text = ReadFile("daemon.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));
    for (const std::string& l : LogLines()) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// Messages in this order (others may come between).
void ExpectInOrder(const std::vector<std::string>& expected) {
    const std::vector<std::string> all = Messages();
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < all.size() && all[at] != e) ++at;
        ASSERT_LT(at, all.size()) << "missing or out of order: " << e << "\nlog:\n" << ReadFile("daemon.log");
        ++at;
    }
}

// ---- the daemon inside this test program ----
//
// A child of the test calls Daemon_Init with the start-up below; it becomes the starter and
// exits inside. The health process returns from Daemon_Init, writes its answer to "health.result"
// and ends. Workers run the start-up chosen here (inherited across both forks).

enum class StartUp { Plain, SoftwareUpdate, ManualOnce, Slow, Stubborn };
StartUp g_startUp = StartUp::Plain;

void TestInit(const uint8_t*) {
    if (g_startUp == StartUp::Slow) std::this_thread::sleep_for(13s);  // a first start generating its keys
    if (g_startUp == StartUp::Stubborn) signal(SIGRTMIN + 2, SIG_IGN);
    (void)StateMachineWorker_Initialize();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    if (g_startUp == StartUp::SoftwareUpdate) RoreRava_Reboot(0, RoreRava_RebootSoftwareUpdate);
    if (g_startUp == StartUp::ManualOnce && !FileExists("rebooted")) {
        WriteFile("rebooted", "1");
        RoreRava_Reboot(0, RoreRava_RebootManual);
    }
}

void TestDispose() {
    StateMachineWorker_Dispose();
    FILE* f = std::fopen("disposed", "a");
    if (f) {
        std::fprintf(f, "%d\n", static_cast<int>(getpid()));
        std::fclose(f);
    }
}

// Starts the daemon; answers the starter's exit code (the starter must end at once).
int StartInProcess(StartUp startUp) {
    g_startUp = startUp;
    std::fflush(nullptr);
    const pid_t starter = fork();
    if (starter == 0) {
        static const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
        const int rc = Daemon_Init(mac, TestInit, TestDispose);
        // Renamed into place, so that the test never reads it half written.
        WriteFile("health.result.tmp", std::to_string(rc));
        std::rename("health.result.tmp", "health.result");
        _exit(0);
    }
    return Reaper::WaitExit(starter, 5s);
}

std::string HealthResult(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (FileExists("health.result")) return ReadFile("health.result");
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

class DaemonTest : public ::testing::Test {
protected:
    TempWorkDir dir_;
    Reaper reaper_;
};

TEST_F(DaemonTest, SoftwareUpdateRestartsThroughTheHealthProcess) {
    ASSERT_EQ(0, StartInProcess(StartUp::SoftwareUpdate));
    EXPECT_EQ("1", HealthResult(15s)) << ReadFile("daemon.log");
    const pid_t health = PidFrom(kHealth);
    const pid_t worker = PidFrom(kWorker);
    ASSERT_NE(0, health);
    ASSERT_NE(0, worker);
    // The starter and the health process write concurrently, so the starter's last line may
    // come before or after the health process's first.
    EXPECT_EQ(1, CountOf("VoreHealtDaemon starter process: A child pid is forked, shutting down"));
    // After the fork the health process's "new child" line and the worker's first lines race too:
    // each process's own lines keep their order, and the hand-overs between them (the restart
    // request, the end of the worker) order the rest. The worker ends by itself after asking for
    // the restart, so its last line may come before the health process's shut-down line or after
    // it; it always comes before the health process goes on, which waits for the worker's end.
    ExpectInOrder({"Starting RoreRava v2.4.172 in daemon mode...",
                   "VoreHealtDaemon(" + std::to_string(health) + "): Started",
                   H(health, ": Started a new child process " + std::to_string(worker)), "Restart health requested",
                   H(health, ": shutting down pid " + std::to_string(worker)), H(health, ": Restarting health process")});
    ExpectInOrder({"Rebooting now (Software update)...", "VoreDaemon(" + std::to_string(worker) + "): Exiting",
                   H(health, ": Restarting health process")});
    ExpectInOrder({"VoreHealtDaemon(" + std::to_string(health) + "): Started",
                   "VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(health),
                   "Rebooting now (Software update)...", "Restart health requested"});
    EXPECT_EQ(0, CountOf(H(health, ": Child signal timeout!")));
    EXPECT_EQ(std::to_string(worker) + "\n", ReadFile("disposed")) << "the worker shut down in order";
    ExpectWellFormedLog();
}

TEST_F(DaemonTest, AStopRequestShutsTheWorkerDownAndEndsTheHealthProcess) {
    // SIGTERM, the usual way a service is stopped, does what SIGRTMIN+1 does.
    for (int sig : {SIGRTMIN + 1, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::remove("daemon.log");
        std::remove("disposed");
        std::remove("health.result");
        ASSERT_EQ(0, StartInProcess(StartUp::Plain));
        const pid_t health = WaitForPid(kHealth, 5s);
        const pid_t worker = WaitForPid(kWorker, 5s);
        ASSERT_NE(0, worker);
        ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(health), 5s));
        ASSERT_EQ(0, kill(health, sig));
        EXPECT_EQ("-2", HealthResult(15s)) << ReadFile("daemon.log");
        ExpectInOrder({"Stop health requested", H(health, ": shutting down pid " + std::to_string(worker)),
                       "VoreDaemon(" + std::to_string(worker) + "): Exiting",
                       H(health, ": Kill/shutdown detected! Exiting application")});
        EXPECT_EQ(std::to_string(worker) + "\n", ReadFile("disposed"));
        EXPECT_EQ(0, Reaper::WaitExit(health, 5s));
        EXPECT_FALSE(Alive(worker));
        EXPECT_EQ(1, CountOf(H(health, ": Started a new child process " + std::to_string(worker))));
    }
}

TEST_F(DaemonTest, AHungWorkerIsReplacedAfterTheTimeOut) {
    ASSERT_EQ(0, StartInProcess(StartUp::Plain));
    const pid_t health = WaitForPid(kHealth, 5s);
    const pid_t first = WaitForPid(kWorker, 5s);
    ASSERT_NE(0, first);
    // Kicked for a while, it stays.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(Alive(first));
    ASSERT_EQ(0, kill(first, SIGSTOP));
    const auto stopped = Clock::now();
    const pid_t second = WaitForPid(kWorker, 60s, 1);
    const auto replacedAfter = Clock::now() - stopped;
    ASSERT_NE(0, second) << ReadFile("daemon.log");
    // Not before the time-out (less the kick interval: the last kick may have come just before
    // the stop); the upper bound only tells "replaced" from "never", for a busy machine.
    EXPECT_GE(replacedAfter, 8500ms);
    EXPECT_LE(replacedAfter, 45s);
    ExpectInOrder({H(health, ": Child signal timeout!"), H(health, ": killing pid " + std::to_string(first)),
                   H(health, ": Started a new child process " + std::to_string(second))});
    EXPECT_EQ(0, State(first)) << "killed and reaped";
    EXPECT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(second) + "): Started. ppid " + std::to_string(health), 5s));
    EXPECT_TRUE(Alive(second));
}

TEST_F(DaemonTest, AWorkerThatEndsIsReplacedInTheNextPass) {
    struct Case {
        StartUp startUp;
        const char* how;  // how the first worker ends
    };
    const Case cases[] = {{StartUp::ManualOnce, "manual reboot"}, {StartUp::Plain, "crash"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        reaper_.KillAll();
        for (const char* f : {"daemon.log", "rebooted", "disposed", "health.result"}) std::remove(f);
        ASSERT_EQ(0, StartInProcess(c.startUp));
        const pid_t health = WaitForPid(kHealth, 5s);
        const pid_t first = WaitForPid(kWorker, 5s);
        ASSERT_NE(0, first);
        std::string ended;
        if (c.startUp == StartUp::Plain) {
            ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(first) + "): Started. ppid " + std::to_string(health), 5s));
            ASSERT_EQ(0, kill(first, SIGKILL));
            ended = ": pid " + std::to_string(first) + " ended (signal " + std::to_string(SIGKILL) + ")";
        } else {
            ended = ": pid " + std::to_string(first) + " ended (exit code 0)";
        }
        const pid_t second = WaitForPid(kWorker, 20s, 1);
        ASSERT_NE(0, second) << ReadFile("daemon.log");
        // Replaced without waiting for the time-out: that path says so in the log (checked below),
        // where a bound on the time taken would depend on how busy the machine is.
        ExpectInOrder({H(health, ended), H(health, ": Started a new child process " + std::to_string(second))});
        EXPECT_EQ(0, CountOf(H(health, ": Child signal timeout!")));
        EXPECT_EQ(0, CountOf(H(health, ": killing pid " + std::to_string(first)))) << "an ended pid is not signalled";
        if (c.startUp == StartUp::ManualOnce) ExpectInOrder({"Rebooting now (Manual)...", H(health, ended)});
    }
}

TEST_F(DaemonTest, StopThreadReplacesTheWorkerInTheSamePass) {
    ASSERT_EQ(0, StartInProcess(StartUp::Plain));
    const pid_t health = WaitForPid(kHealth, 5s);
    const pid_t first = WaitForPid(kWorker, 5s);
    ASSERT_NE(0, first);
    ASSERT_EQ(0, kill(health, SIGRTMIN + 2));
    const pid_t second = WaitForPid(kWorker, 5s, 1);
    ASSERT_NE(0, second) << ReadFile("daemon.log");
    const std::vector<std::string> m = Messages();
    const auto at = std::find(m.begin(), m.end(), "Stop thread requested");
    ASSERT_NE(m.end(), at);
    ASSERT_LE(m.end() - at, 10);
    // Nothing of the health process comes between: the kill and the new fork are one pass.
    std::vector<std::string> health_lines;
    for (auto it = at; it != m.end(); ++it)
        if (it->rfind("VoreHealthDeamon(", 0) == 0 || *it == "Stop thread requested") health_lines.push_back(*it);
    ASSERT_LE(3u, health_lines.size());
    EXPECT_EQ(H(health, " running = false: killing pid " + std::to_string(first)), health_lines[1]);
    EXPECT_EQ(H(health, ": Started a new child process " + std::to_string(second)), health_lines[2]);
    EXPECT_EQ(0, State(first));
}

TEST_F(DaemonTest, ASlowStartUpIsNotTakenForAHang) {
    ASSERT_EQ(0, StartInProcess(StartUp::Slow));
    const pid_t health = WaitForPid(kHealth, 5s);
    const pid_t worker = WaitForPid(kWorker, 5s);
    ASSERT_NE(0, worker);
    // The start-up takes 13 s, longer than the time-out; the worker kicks all the same.
    std::this_thread::sleep_for(15s);
    EXPECT_TRUE(Alive(worker));
    EXPECT_EQ(0, CountOf(H(health, ": Child signal timeout!"))) << ReadFile("daemon.log");
    EXPECT_EQ(0, PidFrom(kWorker, 1)) << "the worker was replaced";
    // And once it runs, it answers a stop in order.
    ASSERT_EQ(0, kill(health, SIGRTMIN + 1));
    EXPECT_EQ("-2", HealthResult(15s));
    EXPECT_EQ(std::to_string(worker) + "\n", ReadFile("disposed"));
}

TEST_F(DaemonTest, AWorkerThatDoesNotStopIsKilledAfterABoundedWait) {
    ASSERT_EQ(0, StartInProcess(StartUp::Stubborn));
    const pid_t health = WaitForPid(kHealth, 5s);
    const pid_t worker = WaitForPid(kWorker, 5s);
    ASSERT_NE(0, worker);
    ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(health), 5s));
    const auto asked = Clock::now();
    ASSERT_EQ(0, kill(health, SIGRTMIN + 1));
    EXPECT_EQ("-2", HealthResult(Daemon_StopWaitMS * 1ms + 10s)) << ReadFile("daemon.log");
    EXPECT_GE(Clock::now() - asked, Daemon_StopWaitMS * 1ms - 1s);
    ExpectInOrder({H(health, ": shutting down pid " + std::to_string(worker)),
                   H(health, ": pid " + std::to_string(worker) + " did not stop within 20000 ms, killing it"),
                   H(health, ": Kill/shutdown detected! Exiting application")});
    EXPECT_EQ(0, State(worker));
}

// ---- the restart itself ----

TEST(DaemonRestart, RunsTheProgramWithItsArgumentVectorUnchanged) {
    TempWorkDir dir;
    // A program that writes each of its arguments on a line of its own.
    WriteFile("echo-args", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\nexit 3\n");
    ASSERT_EQ(0, RunCommand("chmod +x echo-args && echo ok").find("ok"));
    std::vector<std::string> args = {"./echo-args", "daemon", "a b", "x;touch pwned", "$(touch pwned2)",
                                     "`touch pwned3`", "name=v w", "''", std::string(3000, 'L')};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(3, Daemon_Restart(argv.data()));
    std::string expected;
    for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
    EXPECT_EQ(expected, ReadFile("args.txt")) << "every argument whole, nothing cut";
    for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(FileExists(f)) << f;

    char* missing[] = {const_cast<char*>("./no-such-program"), nullptr};
    EXPECT_EQ(127, Daemon_Restart(missing));
    char* none[] = {nullptr};
    EXPECT_EQ(-1, Daemon_Restart(none));
}

TEST(DaemonRestart, TheProgramStartsWithDefaultSignals) {
    TempWorkDir dir;
    WriteFile("show-signals", "#!/bin/sh\ngrep -E '^Sig(Ign|Blk)' /proc/self/status > signals.txt\n");
    ASSERT_EQ(0, RunCommand("chmod +x show-signals && echo ok").find("ok"));
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm{}, oldHup{};
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &oldMask);
    char* argv[] = {const_cast<char*>("./show-signals"), nullptr};
    const int rc = Daemon_Restart(argv);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    ASSERT_EQ(0, rc);
    // The shell itself leaves these alone; what it shows is what it was given.
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", ReadFile("signals.txt"));
}

}  // namespace

// ---- the program in daemon mode ----

namespace {
bool UnshareWorks() {
    int status = -1;
    RunCommand("unshare -rn sh -c 'ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1' "
               ">/dev/null 2>&1",
               &status);
    return status == 0;
}

// Whether the program can find its network interface here (in a namespace of its own, or on
// this machine).
bool ProgramCanRun() {
    if (UnshareWorks()) return true;
    int status = -1;
    RunCommand("ip link show eth0 >/dev/null 2>&1 || ip link show enp3s0 >/dev/null 2>&1", &status);
    return status == 0;
}

// Starts the program with these arguments and its console in "console.txt": with an "eth0" of
// its own in a private network namespace when one can be made, else on this machine's. The
// program's own argument vector is exactly {program, args...}. Answers the starter's pid.
// byName: the program is started as a shell would start it by its bare name, found through a
// PATH that holds its folder, from the working folder (another folder than its own).
pid_t Launch(const std::vector<std::string>& args, bool byName = false) {
    std::vector<std::string> argv;
    if (UnshareWorks()) {
        argv = {"unshare", "-rn", "/bin/sh", "-c",
                "(ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1) >/dev/null 2>&1 && "
                "ip link set eth0 address 02:11:22:33:44:55 && exec \"$0\" \"$@\""};
    }
    const std::string program = vz::test::ProgramPath();
    const std::string name = program.substr(program.rfind('/') + 1);
    argv.push_back(byName ? name : program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (byName) {
            const char* old = std::getenv("PATH");
            const std::string path = program.substr(0, program.rfind('/')) + (old ? std::string(":") + old : "");
            setenv("PATH", path.c_str(), 1);
        }
        if (!std::freopen("console.txt", "a", stdout)) _exit(126);
        std::vector<char*> v;
        for (std::string& a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> ProgramVector(const std::vector<std::string>& args) {
    std::vector<std::string> v = {vz::test::ProgramPath()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::string Link(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}
}  // namespace

TEST_F(DaemonTest, TheProgramLeavesAHealthProcessAndAWorkerAndStopsCleanly) {
    if (!ProgramCanRun()) GTEST_SKIP() << "no network namespace and no eth0/enp3s0 on this machine";
    const std::vector<std::string> args = {"daemon"};
    const pid_t starter = Launch(args);
    ASSERT_EQ(0, Reaper::WaitExit(starter, 10s)) << "the starter returns 0 at once\n" << ReadFile("console.txt");
    const pid_t health = WaitForPid(kHealth, 10s);
    const pid_t worker = WaitForPid(kWorker, 10s);
    ASSERT_NE(0, health) << ReadFile("daemon.log");
    ASSERT_NE(0, worker) << ReadFile("daemon.log");
    ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(health), 10s));
    EXPECT_TRUE(Alive(health));
    EXPECT_TRUE(Alive(worker));
    EXPECT_EQ(ProgramVector(args), CommandLine(health));
    // The worker has no console: its standard streams are on /dev/null.
    const std::string fd = "/proc/" + std::to_string(worker) + "/fd/";
    for (int i = 0; i < 3; ++i) EXPECT_EQ("/dev/null", Link(fd + std::to_string(i))) << i;

    ASSERT_EQ(0, kill(health, SIGRTMIN + 1));
    EXPECT_EQ(0, Reaper::WaitExit(health, 20s)) << "a requested stop is no failure\n" << ReadFile("daemon.log");
    ExpectInOrder({"Stop health requested", H(health, ": shutting down pid " + std::to_string(worker)),
                   "VoreDaemon(" + std::to_string(worker) + "): Exiting",
                   H(health, ": Kill/shutdown detected! Exiting application")});
    EXPECT_EQ(std::string::npos, ReadFile("console.txt").find("Daemon_Init: Failed to initialize daemon"));
    std::vector<pid_t> left;
    Descendants(getpid(), &left);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
    ExpectWellFormedLog();
}

TEST_F(DaemonTest, RestartRunsTheProgramAgainWithTheSameArguments) {
    if (!ProgramCanRun()) GTEST_SKIP() << "no network namespace and no eth0/enp3s0 on this machine";
    // Arguments a shell would act on stay inert: they reach the new program as they were given.
    const std::vector<std::string> args = {"daemon", "a b", "x;touch pwned", "$(touch pwned2)", "`touch pwned3`",
                                           "name=v w", "quote='\"", std::string(1500, 'L')};
    const pid_t starter = Launch(args);
    ASSERT_EQ(0, Reaper::WaitExit(starter, 10s)) << ReadFile("console.txt");
    const pid_t first = WaitForPid(kHealth, 10s);
    const pid_t worker = WaitForPid(kWorker, 10s);
    ASSERT_NE(0, worker) << ReadFile("daemon.log");
    ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(first), 10s));

    ASSERT_EQ(0, kill(first, SIGRTMIN));
    const pid_t second = WaitForPid(kHealth, 20s, 1);
    ASSERT_NE(0, second) << ReadFile("daemon.log");
    EXPECT_EQ(0, Reaper::WaitExit(first, 20s)) << "the old health process ends once the new program has started";
    ExpectInOrder({"Restart health requested", H(first, ": shutting down pid " + std::to_string(worker)),
                   "VoreDaemon(" + std::to_string(worker) + "): Exiting", H(first, ": Restarting health process"),
                   "Starting RoreRava v2.4.172 in daemon mode...", "VoreHealtDaemon(" + std::to_string(second) + "): Started"});
    EXPECT_EQ(2, CountOf("Starting RoreRava v2.4.172 in daemon mode..."));
    EXPECT_EQ(ProgramVector(args), CommandLine(second));
    const pid_t next = WaitForPid(kWorker, 10s, 1);
    ASSERT_NE(0, next);
    EXPECT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(next) + "): Started. ppid " + std::to_string(second), 10s));
    for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(FileExists(f)) << f;

    ASSERT_EQ(0, kill(second, SIGRTMIN + 1));
    EXPECT_EQ(0, Reaper::WaitExit(second, 20s)) << ReadFile("daemon.log");
    std::vector<pid_t> left;
    Descendants(getpid(), &left);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
}

TEST_F(DaemonTest, AProgramStartedByItsBareNameThroughPathRestartsItself) {
    if (!ProgramCanRun()) GTEST_SKIP() << "no network namespace and no eth0/enp3s0 on this machine";
    const std::string program = vz::test::ProgramPath();
    const std::string name = program.substr(program.rfind('/') + 1);
    ASSERT_FALSE(FileExists(name)) << "the working folder must not hold the program";
    const pid_t starter = Launch({"daemon"}, true);
    ASSERT_EQ(0, Reaper::WaitExit(starter, 10s)) << ReadFile("console.txt");
    const pid_t first = WaitForPid(kHealth, 10s);
    const pid_t worker = WaitForPid(kWorker, 10s);
    ASSERT_NE(0, worker) << ReadFile("daemon.log");
    ASSERT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(worker) + "): Started. ppid " + std::to_string(first), 10s));
    EXPECT_EQ((std::vector<std::string>{name, "daemon"}), CommandLine(first));

    // A software update's restart: the program runs again, and a new worker with it.
    ASSERT_EQ(0, kill(first, SIGRTMIN));
    const pid_t second = WaitForPid(kHealth, 20s, 1);
    ASSERT_NE(0, second) << ReadFile("daemon.log");
    EXPECT_EQ(0, Reaper::WaitExit(first, 20s)) << ReadFile("daemon.log");
    const pid_t next = WaitForPid(kWorker, 10s, 1);
    ASSERT_NE(0, next) << ReadFile("daemon.log");
    EXPECT_TRUE(WaitForMessage("VoreDaemon(" + std::to_string(next) + "): Started. ppid " + std::to_string(second), 10s));
    EXPECT_EQ((std::vector<std::string>{name, "daemon"}), CommandLine(second)) << "the name it was started by";
    EXPECT_EQ(std::string::npos, ReadFile("daemon.log").find("Daemon_Restart(")) << ReadFile("daemon.log");

    ASSERT_EQ(0, kill(second, SIGRTMIN + 1));
    EXPECT_EQ(0, Reaper::WaitExit(second, 20s)) << ReadFile("daemon.log");
    std::vector<pid_t> left;
    Descendants(getpid(), &left);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
}
