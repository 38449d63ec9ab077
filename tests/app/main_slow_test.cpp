// The real program, driven like a person at a terminal: through a pseudo-terminal, in a working
// folder of its own, with its network interface made in a private network namespace.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {
using namespace std::chrono_literals;
using vz::test::FolderEntries;
using vz::test::RunCommand;
using vz::test::ShellQuote;
using vz::test::TempWorkDir;

bool UnshareWorks() {
    int status = -1;
    RunCommand("unshare -rn true >/dev/null 2>&1", &status);
    return status == 0;
}

// A shell command that runs the program with an "eth0" of a known MAC address: in a private
// network namespace when one can be made, else on this machine when it has such an interface.
std::string ProgramWithInterface(std::string* why) {
    const std::string program = ShellQuote(vz::test::ProgramPath());
    if (UnshareWorks()) {
        int status = -1;
        RunCommand("unshare -rn sh -c 'ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1' "
                   ">/dev/null 2>&1",
                   &status);
        if (status == 0)
            return "exec unshare -rn sh -c '(ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1) "
                   ">/dev/null 2>&1 && ip link set eth0 address 02:11:22:33:44:55 && exec \"$0\"' " +
                   program;
    }
    int status = -1;
    RunCommand("ip link show eth0 >/dev/null 2>&1 || ip link show enp3s0 >/dev/null 2>&1", &status);
    if (status == 0) return "exec " + program;
    *why = "no network namespace and no eth0/enp3s0 on this machine";
    return "";
}

// A shell command that runs the program in a private network namespace holding exactly the
// given interfaces (name, MAC), or "" when no such namespace can be made here.
std::string ProgramWithInterfaces(const std::vector<std::pair<std::string, std::string>>& interfaces, std::string* why) {
    if (!UnshareWorks()) {
        *why = "unshare -rn is not permitted here";
        return "";
    }
    std::string setup;
    for (const auto& [name, mac] : interfaces) {
        setup += "(ip link add " + name + " type bridge || ip link add " + name + " type veth peer name " + name +
                 "p) >/dev/null 2>&1 && ip link set " + name + " address " + mac + " && ";
    }
    return "exec unshare -rn sh -c " + ShellQuote(setup + "exec \"$0\"") + " " + ShellQuote(vz::test::ProgramPath());
}

class Terminal {
public:
    // Starts `command` under /bin/sh on a new pseudo-terminal, in the current folder.
    explicit Terminal(const std::string& command) {
        termios tio{};
        cfmakeraw(&tio);
        // A terminal as a person has it (line editing, echo), except that output is passed on
        // unchanged, so that the program's own line ends can be checked.
        tio.c_iflag |= ICRNL;
        tio.c_lflag |= ICANON | ECHO | ISIG;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        winsize ws{40, 120, 0, 0};
        pid_ = forkpty(&master_, nullptr, &tio, &ws);
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    bool Started() const { return pid_ > 0 && master_ >= 0; }

    // Reads until `what` has appeared after `from`, or the time is up. Answers whether it did.
    bool WaitFor(const std::string& what, std::chrono::milliseconds limit, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(what, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    void Type(const char* keys) { (void)!write(master_, keys, std::strlen(keys)); }
    // Waits for the program to end; answers its exit code, or -1.
    int Exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                while (ReadSome(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ReadSome(20);
        }
        return -1;
    }
    const std::string& Output() const { return output_; }

private:
    bool ReadSome(int timeoutMS) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeoutMS) <= 0) return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
};

}  // namespace

TEST(Program, ConsoleRunShowsStatisticsAndQuits) {
    std::string why;
    const std::string command = ProgramWithInterface(&why);
    if (command.empty()) GTEST_SKIP() << why;
    TempWorkDir dir;
    Terminal term(command);
    ASSERT_TRUE(term.Started());

    // Start-up ends with the registration of the controller App; keys typed earlier would be
    // echoed into its lines.
    ASSERT_TRUE(term.WaitFor("VivaZudizovaza_Init\r\n", 20s)) << term.Output();
    ASSERT_TRUE(term.WaitFor("App_Initialize(b3c99a29-8a48-4cd1-8236-475447509b44): VivaZudizovaza (started: False)\r\n", 20s))
        << term.Output();
    const std::string& out = term.Output();
    EXPECT_NE(std::string::npos, out.find(": Initializing RoreRava v2.4.172 (132268)\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find(": Scheduler_Initialize: 0\r\n")) << out;

    // "s": the statistics table, refreshed once a second on a cleared screen.
    size_t mark = term.Output().size();
    term.Type("s");
    ASSERT_TRUE(term.WaitFor("\x1b[H\x1b[2JStateMachineWorker stats enabled!\r\n", 10s, mark)) << term.Output().substr(mark);
    ASSERT_TRUE(term.WaitFor("----------------------------------------------\r\n\r\n", 10s, mark)) << term.Output().substr(mark);
    const std::string table = term.Output().substr(mark);
    EXPECT_NE(std::string::npos, table.find("Main: ")) << table;
    EXPECT_NE(std::string::npos, table.find("Throttling: 100 (")) << table;
    EXPECT_NE(std::string::npos, table.find("---------------- Tasks (")) << table;
    EXPECT_NE(std::string::npos, table.find("ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n")) << table;
    EXPECT_NE(std::string::npos, table.find("T000:\t")) << table;
    EXPECT_NE(std::string::npos, table.find("\t\tScheduler\r\n")) << table;

    // "s" again switches it off; "c" clears the screen; any other key is ignored.
    mark = term.Output().size();
    term.Type("s");
    ASSERT_TRUE(term.WaitFor("StateMachineWorker stats disabled!\r\n", 10s, mark)) << term.Output().substr(mark);
    mark = term.Output().size();
    term.Type("x");
    term.Type("c");
    ASSERT_TRUE(term.WaitFor("\x1b[H\x1b[2J", 10s, mark)) << term.Output().substr(mark);

    // "q": the App and the core are shut down and the program ends with 0.
    term.Type("q");
    EXPECT_EQ(0, term.Exit(20s)) << term.Output();
    EXPECT_NE(std::string::npos, term.Output().find(": VivaZudizovaza_Dispose\r\n")) << term.Output();
    // Its folders, configuration, log and board store are made in the working folder it was started in.
    EXPECT_EQ((std::vector<std::string>{"Displays", "HW", "Logics", "RuzazOdu", "Shelly", "Z2EZ",
                                         "a3d1e733-0000-0000-0000-021122334455.pwd", "alarms", "apps", "certs", "config.json",
                                         "hardware.dat", "tmp", "virtual", "vore.log"}),
              FolderEntries(dir.Path()));
    // The controller App's own configuration, fresh on a first start.
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"enabled\": true,\n\t\"app\": {}\n}",
              vz::test::ReadFile(dir.Path() + "/apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json"));
    EXPECT_NE(std::string::npos, vz::test::ReadFile(dir.Path() + "/vore.log").find(" - Initializing RoreRava v2.4.172 (132268)\r\n"));
    // Every line the program printed ends in "\r\n", but for the file-load line, whose text ends
    // in a bare line feed.
    const std::string all = term.Output();
    for (size_t p = all.find('\n'); p != std::string::npos; p = all.find('\n', p + 1)) {
        const size_t start = all.rfind('\n', p - 1) == std::string::npos ? 0 : all.rfind('\n', p - 1) + 1;
        if (all.compare(start, 19, "Loading JSON file: ") == 0) continue;
        ASSERT_TRUE(p > 0 && all[p - 1] == '\r') << "bare line feed at " << p << " in " << all;
    }
}

TEST(Program, TakesItsIdentityFromEth0ElseEnp3s0) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> interfaces;
        const char* id;
    };
    const Case cases[] = {
        {{{"enp3s0", "02:aa:bb:cc:dd:ee"}}, "a3d1e733-0000-0000-0000-02aabbccddee"},
        {{{"enp3s0", "02:aa:bb:cc:dd:ee"}, {"eth0", "02:11:22:33:44:55"}}, "a3d1e733-0000-0000-0000-021122334455"},
        {{{"eth1", "02:99:99:99:99:99"}, {"eth0", "02:01:02:03:04:05"}}, "a3d1e733-0000-0000-0000-020102030405"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string why;
        const std::string command = ProgramWithInterfaces(c.interfaces, &why);
        if (command.empty()) GTEST_SKIP() << why;
        TempWorkDir dir;
        Terminal term(command);
        ASSERT_TRUE(term.Started());
        ASSERT_TRUE(term.WaitFor("VivaZudizovaza_Init\r\n", 30s)) << term.Output();
        term.Type("q");
        ASSERT_EQ(0, term.Exit(20s)) << term.Output();
        EXPECT_NE(std::string::npos, term.Output().find("ComPrivateKey_InitializePtr(" + std::string(c.id) + "): "))
            << term.Output();
        EXPECT_NE(std::string::npos, vz::test::ReadFile(dir.Path() + "/config.json").find(
                                         "\t\"id\": \"" + std::string(c.id) + "\",\n"))
            << vz::test::ReadFile(dir.Path() + "/config.json");
        EXPECT_TRUE(vz::test::FileExists(dir.Path() + "/" + c.id + ".pwd"));
    }
}

// Every file under the folder whose name ends in ".log", joined.
std::string AllLogs(const std::string& folder) {
    std::string all;
    for (const std::string& name : FolderEntries(folder)) {
        const std::string path = folder + "/" + name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) all += vz::test::ReadFile(path);
        else all += AllLogs(path);  // answers nothing for a file
    }
    return all;
}

std::string PrintedPublicKey(const std::string& out) {
    const size_t at = out.find(": Key: ");
    return at == std::string::npos ? "" : out.substr(at, out.find("\r\n", at) - at);
}

TEST(Program, FirstStartKeepsThePassphraseOutOfItsOutputAndLogs) {
    std::string why;
    const std::string command = ProgramWithInterface(&why);
    if (command.empty()) GTEST_SKIP() << why;
    TempWorkDir dir;
    std::string keys[2];
    for (std::string& key : keys) {
        Terminal term(command);
        ASSERT_TRUE(term.Started());
        ASSERT_TRUE(term.WaitFor("VivaZudizovaza_Init\r\n", 30s)) << term.Output();
        term.Type("q");
        ASSERT_EQ(0, term.Exit(20s)) << term.Output();
        key = PrintedPublicKey(term.Output());
        EXPECT_FALSE(key.empty()) << term.Output();

        const std::string pass = vz::test::ReadFile(dir.Path() + "/a3d1e733-0000-0000-0000-021122334455.pwd");
        ASSERT_EQ(64u, pass.size());
        const std::string logs = AllLogs(dir.Path());
        EXPECT_NE(std::string::npos, logs.find("Initializing RoreRava")) << "no log found";
        EXPECT_EQ(std::string::npos, term.Output().find(pass));
        EXPECT_EQ(std::string::npos, logs.find(pass));
    }
    // The second start loaded the pair the first one made.
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(std::string::npos, keys[1].find(": Key: 30:81:89:02:81:81:00:")) << keys[1];
}

TEST(Program, RefusesToStartWithoutANetworkInterface) {
    if (!UnshareWorks()) GTEST_SKIP() << "unshare -rn is not permitted here";
    TempWorkDir dir;
    int status = -1;
    const std::string out =
        RunCommand("unshare -rn " + ShellQuote(vz::test::ProgramPath()) + " </dev/null 2>&1", &status);
    EXPECT_EQ(1, status);
    EXPECT_EQ(
        "Failed to get MAC address. Ensure you are running this on a Linux system with a network interface named "
        "'eth0' or 'enp3s0'.\r\n",
        out);
    EXPECT_TRUE(FolderEntries(dir.Path()).empty()) << "a file was created";
}

TEST(Program, RunsTheLogicProgramsOfItsFolderInTasksOfTheirOwn) {
    std::string why;
    const std::string command = ProgramWithInterface(&why);
    if (command.empty()) GTEST_SKIP() << why;
    TempWorkDir dir;
    // A program of gate blocks: NOT (unwired) into AND with its output inverted.
    constexpr char kUuid[] = "0a1b2c3d-0000-4000-8000-00000000beef";
    const std::string path = std::string("Logics/apps/") + kUuid + ".wlogic";
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    ASSERT_TRUE(vz::test::WriteFile(
        path, std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") + kUuid +
                  R"(", "name": "Gates", "block": [{"id": 1, "type": 204, "uuid": "00000000-0000-4000-8000-000000000001"},)"
                  R"( {"id": 2, "type": 201, "uuid": "00000000-0000-4000-8000-000000000002",)"
                  R"( "constant": {"InvertOutput": true},)"
                  R"( "input": [{"type": "BOOL", "name": "Input1", "output": "Output", "block": 1}]}]}})"));
    Terminal term(command);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("wLogicApp \"" + path + "\" loaded from disk\r\n", 20s)) << term.Output();
    EXPECT_NE(std::string::npos, term.Output().find("Loaded block type #201 as blockID #2")) << term.Output();

    // The statistics show the engine's task and the program's own.
    size_t mark = term.Output().size();
    term.Type("s");
    ASSERT_TRUE(term.WaitFor("\t\tLogicsApp/" + path + "\r\n", 10s, mark)) << term.Output().substr(mark);
    EXPECT_NE(std::string::npos, term.Output().find("\t\tLogics/Logics\r\n", mark));
    EXPECT_NE(std::string::npos, term.Output().find("\t\tVirtualManager\r\n", mark));
    mark = term.Output().size();
    term.Type("s");
    ASSERT_TRUE(term.WaitFor("StateMachineWorker stats disabled!\r\n", 10s, mark));

    term.Type("q");
    EXPECT_EQ(0, term.Exit(20s)) << term.Output();
    EXPECT_NE(std::string::npos, term.Output().find("LogicsApp_Dispose(" + path + ");\r\n")) << term.Output();
    // The program's device was stored by the virtual model, and the engine's settings written.
    EXPECT_EQ("{\n\t\"version\": 4\n}", vz::test::ReadFile(dir.Path() + "/Logics/settings.json"));
    const std::string device = vz::test::ReadFile(dir.Path() + "/virtual/" + kUuid + ".json");
    EXPECT_NE(std::string::npos, device.find("\t\"type\": \"process\",\n")) << device;
    EXPECT_NE(std::string::npos, device.find("\t\"model\": \"Logics\",\n")) << device;
    EXPECT_NE(std::string::npos, device.find("\t\"name\": \"Gates\",\n")) << device;
}
