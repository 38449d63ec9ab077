#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <netinet/in.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VZ_SOURCE_DIR
#define VZ_SOURCE_DIR "."
#endif
#ifndef VZ_PROGRAM_PATH
#define VZ_PROGRAM_PATH "./VivaZudizovaza"
#endif

namespace vz::test {

CaptureStdout::CaptureStdout() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/vz-capture-XXXXXX";
    fileFd_ = mkstemp(tmpl);
    if (fileFd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

CaptureStdout::~CaptureStdout() {
    Stop();
}

std::string CaptureStdout::Text() {
    if (stopped_) return final_;
    std::fflush(stdout);
    return ReadFile(path_);
}

CaptureStdoutShowOnFailure::~CaptureStdoutShowOnFailure() {
    const std::string text = capture_.Stop();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", text.c_str());
}

std::string CaptureStdout::Stop() {
    if (stopped_) return final_;
    std::fflush(stdout);
    final_ = ReadFile(path_);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    close(fileFd_);
    unlink(path_.c_str());
    stopped_ = true;
    return final_;
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

TempWorkDir::TempWorkDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) previous_ = cwd;
    char tmpl[] = "/tmp/vz-work-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempWorkDir::~TempWorkDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
        // Nothing sensible left to do; the folder below is still removed.
    }
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TestClock::TestClock(uint64_t monotonicMS, uint64_t wallMS) : mono_(monotonicMS), wall_(wallMS) {
    seam_.user = this;
    seam_.monotonicMS = &TestClock::Mono;
    seam_.realtimeMS = &TestClock::Wall;
    seam_.setRealtimeMS = &TestClock::Set;
    seam_.sleepUS = &TestClock::Sleep;
    SystemClock_SetSeam(&seam_);
}

TestClock::~TestClock() { SystemClock_SetSeam(nullptr); }

int TestClock::Set(void* u, uint64_t ms) {
    auto* c = static_cast<TestClock*>(u);
    if (c->failSet_) return -1;
    c->wall_ = ms;
    return 0;
}

void TestClock::Sleep(void* u, uint32_t us) {
    auto* c = static_cast<TestClock*>(u);
    c->sleptUS_ += us;
    c->sleepCalls_++;
    c->lastSleepUS_ = us;
    if (c->sleepAdvances_) {
        c->sleepRemainderUS_ += us;
        c->Advance(c->sleepRemainderUS_ / 1000);
        c->sleepRemainderUS_ %= 1000;
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int FreePort(bool udp) {
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string RunCommand(const std::string& command, int* status) {
    std::fflush(stdout);
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string ShellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += "'";
    return q;
}

const char* ProgramPath() { return VZ_PROGRAM_PATH; }
const char* SourceDir() { return VZ_SOURCE_DIR; }

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (had_) setenv("TZ", previous_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

namespace {

bool SetImmutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path) : path_(path) {
    if (chmod(path.c_str(), 0444) != 0) return;
    const int probe = open(path.c_str(), O_RDWR);
    if (probe < 0) {
        ok_ = true;
        return;
    }
    close(probe);
    immutable_ = SetImmutable(path, true);
    const int again = immutable_ ? open(path.c_str(), O_RDWR) : 0;
    if (again >= 0 && immutable_) close(again);
    ok_ = immutable_ && again < 0;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (immutable_) (void)SetImmutable(path_, false);
    (void)chmod(path_.c_str(), 0644);
}

BackgroundProcess::BackgroundProcess(const std::string& command) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also here, so that Stop never races the child's own call
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        kill(-pid_, SIGKILL);  // whatever the shell left behind
        pid_ = -1;
        return false;
    }
    return r == 0;
}

void BackgroundProcess::Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool WaitForTcpPort(int port, int timeoutMS) {
    for (int waited = 0; waited <= timeoutMS; waited += 10) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        close(fd);
        if (r == 0) return true;
        usleep(10000);
    }
    return false;
}

namespace {
bool WriteProcFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}
}  // namespace

bool EnterPrivateNetworkNamespace(std::string* why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    std::fflush(stdout);
    if (uid != 0 || unshare(CLONE_NEWNET) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            if (why) *why = std::string("unshare of a user and network namespace: ") + std::strerror(errno);
            return false;
        }
        // Map the caller to root inside, as unshare -r does.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            if (why) *why = std::string("user namespace mapping: ") + std::strerror(errno);
            return false;
        }
    }
    int status = -1;
    const std::string out = RunCommand(
        "(ip link set lo up && ip route add broadcast 255.255.255.255 dev lo && ip route add 224.0.0.0/4 dev lo) 2>&1",
        &status);
    if (status != 0) {
        if (why) *why = "setting up the loopback in the namespace failed: " + out;
        return false;
    }
    return true;
}

int InChildWithFileSizeLimit(uint64_t bytes, const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int r = fn();
        std::fflush(nullptr);
        _exit(r & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : 1000;
}

bool SocatPtyPair::Start() {
    socat_ = std::make_unique<BackgroundProcess>("exec socat pty,raw,echo=0,link=" + ShellQuote(a_) +
                                                 " pty,raw,echo=0,link=" + ShellQuote(b_) + " 2>socat.log");
    for (int i = 0; i < 3000; ++i) {
        if (FileExists(a_) && FileExists(b_)) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace vz::test
