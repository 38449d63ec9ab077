#pragma once
// Shared helpers for the test suite: output capture, a private working folder, a driven clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/SystemClock.h"

// Skips the current test in a cross build run under user-mode emulation (qemu-user), for
// kernel interfaces the emulator does not translate (terminal speeds above 38400, TIOCGEXCL,
// locked termios). The same code runs natively on the board.
#ifdef VZ_UNDER_EMULATOR
#define VZ_SKIP_UNDER_EMULATOR(why) GTEST_SKIP() << "not translated by the emulator: " << (why)
#else
#define VZ_SKIP_UNDER_EMULATOR(why) (void)0
#endif

namespace vz::test {

// Captures everything written to standard output (fd 1, C streams included) while alive.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    // What was printed so far (keeps capturing).
    std::string Text();
    // Stops capturing and answers everything printed.
    std::string Stop();

private:
    std::string ReadAll() const;
    int savedFd_ = -1;
    int fileFd_ = -1;
    std::string final_;
    bool stopped_ = false;
};

// CaptureStdout for tests that assert on printed text: when the running test has failed by the
// time it ends, everything captured is shown on standard error (gtest prints its failure
// messages to standard output, which would otherwise be captured away with the rest).
class CaptureStdoutShowOnFailure {
public:
    CaptureStdoutShowOnFailure() = default;
    ~CaptureStdoutShowOnFailure();
    CaptureStdoutShowOnFailure(const CaptureStdoutShowOnFailure&) = delete;
    CaptureStdoutShowOnFailure& operator=(const CaptureStdoutShowOnFailure&) = delete;
    std::string Text() { return capture_.Text(); }

private:
    CaptureStdout capture_;
};

// Folders of a test program in /tmp ("/tmp/vz-work-<pid>-...", "/tmp/vz-run-<pid>-..."): a
// made one goes away with its owner, and also when the program ends by abort (a sanitizer
// report, a failed check) or by SIGTERM, SIGINT or SIGHUP. Those left by a program that was
// killed outright are removed by the next test program that makes one.
// MakeScratchFolder answers the path of a new folder with the prefix (e.g. "vz-work").
std::string MakeScratchFolder(const char* prefix);
void RemoveScratchFolder(const std::string& path);

// A fresh temporary folder that is the working directory while alive; removed afterwards.
class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// A clock the test drives. While alive, SystemMonotonicMS/SystemTimeMS read it, SetSystemTimeMS
// sets it and SystemClock_SleepUS only adds up the requested sleep (and, when asked, advances
// the monotonic clock by it).
class TestClock {
public:
    explicit TestClock(uint64_t monotonicMS = 1000000, uint64_t wallMS = 1704067200000ull /* 2024-01-01 UTC */);
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    void Advance(uint64_t ms) { mono_ += ms; wall_ += ms; }
    void SetMonotonic(uint64_t ms) { mono_ = ms; }
    void SetWall(uint64_t ms) { wall_ = ms; }
    uint64_t Monotonic() const { return mono_; }
    uint64_t Wall() const { return wall_; }
    uint64_t SleptUS() const { return sleptUS_; }
    uint64_t SleepCalls() const { return sleepCalls_; }
    uint32_t LastSleepUS() const { return lastSleepUS_; }
    void SleepAdvancesClock(bool on) { sleepAdvances_ = on; }
    void FailSetTime(bool on) { failSet_ = on; }

private:
    static uint64_t Mono(void* u) { return static_cast<TestClock*>(u)->mono_; }
    static uint64_t Wall(void* u) { return static_cast<TestClock*>(u)->wall_; }
    static int Set(void* u, uint64_t ms);
    static void Sleep(void* u, uint32_t us);

    SystemClockSeam seam_{};
    uint64_t mono_;
    uint64_t wall_;
    uint64_t sleptUS_ = 0;
    uint64_t sleepCalls_ = 0;
    uint32_t lastSleepUS_ = 0;
    uint64_t sleepRemainderUS_ = 0;
    bool sleepAdvances_ = false;
    bool failSet_ = false;
};

// Whole-file helpers for assertions.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The names in a folder in sorted order, without "." and ".."; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// A port that is free for TCP and for UDP, on every address, and that no other caller (in this
// or another test program) gets until this process ends. `udp` is kept for the callers' sake:
// every port is free for both.
int FreePort(bool udp = false);

// A datagram socket bound to 127.0.0.1 on a port the system picks, for a test that plays a UDP
// server (resolver, time server). Answers the descriptor (the caller closes it), or -1; `port`
// receives the port.
int LoopbackUdpSocket(int* port);

// Runs a shell command (test tooling only: python3, openssl, md5sum ...) and answers its
// standard output; `status` receives the exit status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Single-quotes a text for the shell.
std::string ShellQuote(const std::string& text);

// The built controller program, and the source tree (for fixtures).
const char* ProgramPath();
const char* SourceDir();

// Sets the C library's local time zone (TZ, e.g. "Europe/Stockholm") while alive; restores the
// previous one afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

// Makes an existing file read-only while alive, also for root (who opens a mode-0444 file for
// writing all the same): mode 0444 and, where the file system and the process allow it, the
// immutable flag. Ok() tells whether a write-open now fails. The destructor undoes both.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    bool Ok() const { return ok_; }

private:
    std::string path_;
    bool immutable_ = false;
    bool ok_ = false;
};

// A peer program running in the background while alive: `command` runs under /bin/sh in a
// process group of its own (redirect its output in the command). The destructor ends the whole
// group (SIGTERM, then SIGKILL after a second) and waits for it.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::string& command);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int Pid() const { return pid_; }
    // True while the shell has not ended.
    bool Running();
    // Ends the group now (as the destructor does).
    void Stop();

private:
    int pid_ = -1;
};

// Waits (up to timeoutMS of real time, checking every few ms) until done() holds; answers
// whether it did. For conditions of other processes: a peer ready, a file written.
bool WaitUntil(const std::function<bool()>& done, int timeoutMS);

// Waits (up to timeoutMS of real time) until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForTcpPort(int port, int timeoutMS);

// Moves the calling process into a network namespace of its own (as root a new network
// namespace; otherwise also a new user namespace in which the caller is root, as `unshare -rn`
// does), brings its loopback up and routes broadcast (255.255.255.255) and multicast
// (224.0.0.0/4) over it, so that nothing sent afterwards can reach a real network. Programs
// started later run inside it too. There is no way back: use it only in a test case of its own
// process (ctest runs every case so). false, with the reason in *why, when it is not permitted.
bool EnterPrivateNetworkNamespace(std::string* why);

// Runs fn in a child process whose files cannot grow beyond `bytes` (root included), as on a
// full medium, and answers fn's result (a small signed number), or 1000 when the child died.
int InChildWithFileSizeLimit(uint64_t bytes, const std::function<int()>& fn);

// Two linked pseudo-terminals made by socat in the working folder, named `a` and `b` (raw, no
// echo): a serial line between a port under test and a peer program. Start() waits (up to three
// seconds) for both names to appear; the pair goes away with the object.
class SocatPtyPair {
public:
    explicit SocatPtyPair(std::string a = "a", std::string b = "b") : a_(std::move(a)), b_(std::move(b)) {}
    bool Start();
    // Ends socat: both ends of the line go away (their names too).
    void Stop() { socat_.reset(); }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }

private:
    std::string a_, b_;
    std::unique_ptr<BackgroundProcess> socat_;
};

}  // namespace vz::test
