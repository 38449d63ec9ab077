/*
 * Lets tests borrow process-wide state (standard output, working folder, clock, time zone, network
 * namespace) and run helper programs beside them. Most of the borrowing is done by objects that
 * change the state in the constructor and put it back in the destructor, so nested ones must end
 * in reverse order. Scratch folders go through a fixed table shared by MakeScratchFolder,
 * RemoveScratchFolder and a signal handler, so that an aborted run still cleans up; folders of
 * killed runs are swept when the next one is made. The waiting helpers measure real time, not the
 * time of TestClock. Entering a network namespace is the one change that is not undone.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <netinet/in.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifndef VZ_SOURCE_DIR
#define VZ_SOURCE_DIR "."
#endif
#ifndef VZ_PROGRAM_PATH
#define VZ_PROGRAM_PATH "./VivaZudizovaza"
#endif

namespace vz::test {

CaptureStdout::CaptureStdout() {
    // Text still in the C buffer was printed before the capture began; flushing it now sends it to
    // the real output instead of into the file.
    std::fflush(stdout);
    // A file without a name (in memory, or else removed at once): nothing is left behind,
    // whatever ends the program.
    fileFd_ = memfd_create("vz-capture", MFD_CLOEXEC);
    if (fileFd_ < 0) {
        char tmpl[] = "/tmp/vz-capture-XXXXXX";
        fileFd_ = mkostemp(tmpl, O_CLOEXEC);
        if (fileFd_ < 0) throw std::runtime_error("mkstemp failed");
        unlink(tmpl);
    }
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

// Reads with pread and an offset of its own. The file's descriptor and fd 1 share one file offset,
// so a plain read or seek here would move the place where the next captured output lands.
std::string CaptureStdout::ReadAll() const {
    std::string text;
    char buf[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fileFd_, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

CaptureStdout::~CaptureStdout() {
    Stop();
}

std::string CaptureStdout::Text() {
    if (stopped_) return final_;
    std::fflush(stdout);
    return ReadAll();
}

CaptureStdoutShowOnFailure::~CaptureStdoutShowOnFailure() {
    // Stops explicitly, so that fd 1 is restored before anything is shown. The member's own
    // destructor calls Stop again afterwards, which then only returns the stored text.
    const std::string text = capture_.Stop();
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", text.c_str());
}

// The order matters: flush while fd 1 still leads to the file, read the file, then restore fd 1
// and close both descriptors. stopped_ makes later calls return final_, so the descriptors are not
// closed twice.
std::string CaptureStdout::Stop() {
    if (stopped_) return final_;
    std::fflush(stdout);
    final_ = ReadAll();
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    close(fileFd_);
    stopped_ = true;
    return final_;
}

namespace {
// Adapter for nftw: a non-zero answer from remove ends the walk at that entry.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// ---- scratch folders ----
//
// The folders alive now, for the handler of a fatal signal: fixed storage, so that the handler
// reads them without allocating. Only the process that made a folder removes it: a forked child
// (a daemon under test) inherits the table and the handler, and must not take its parent's.
constexpr int kMaxScratch = 64;
// Includes the terminating zero: MakeScratchFolder refuses paths of 96 characters or more, so the
// longest one stored has 95.
constexpr size_t kScratchPath = 96;
// A slot whose first byte is zero is free. RemoveScratchFolder frees a slot by clearing just that
// byte and leaves the owner as it was.
char s_Scratch[kMaxScratch][kScratchPath];
pid_t s_ScratchOwner[kMaxScratch];
bool s_HandlersOn = false;

// Removes name (a file or a whole folder, links not followed) below dirfd, with system calls only.
void RemoveTreeAt(int dirfd, const char* name, int depth) {
    // Without AT_REMOVEDIR this call removes files and links but refuses folders, so what gets
    // past this line is opened as a folder. O_NOFOLLOW keeps a link from leading the removal out
    // of the tree.
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Each level of recursion keeps a 1 KB buffer on the stack, perhaps that of a signal handler;
    // the limit keeps this to 24 buffers.
    if (depth < 24) {
        // Read from the start again after every batch: removing entries moves the others.
        for (bool removed = true; removed;) {
            removed = false;
            alignas(8) char buf[1024];
            (void)lseek(fd, 0, SEEK_SET);
            // The raw system call stands in for opendir and readdir, which allocate memory and so
            // must not run in a signal handler. It fills buf with records of varying length, and
            // d_reclen leads from one to the next.
            const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            for (long off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
                off += d->d_reclen;
                const char* e = d->d_name;
                if (e[0] == '.' && (e[1] == 0 || (e[1] == '.' && e[2] == 0))) continue;
                RemoveTreeAt(fd, e, depth + 1);
                removed = true;
            }
        }
    }
    close(fd);
    (void)unlinkat(dirfd, name, AT_REMOVEDIR);
}

void RemoveOwnScratch() {
    const pid_t self = getpid();
    for (int i = 0; i < kMaxScratch; ++i)
        if (s_Scratch[i][0] && s_ScratchOwner[i] == self) RemoveTreeAt(AT_FDCWD, s_Scratch[i], 0);
}

// Cleans up, then lets the signal end the program as if it had not been caught, so that the parent
// sees the true cause of death. The signal is blocked while its handler runs, so the raised one
// takes effect when this returns.
void OnEndingSignal(int sig) {
    const int savedErrno = errno;
    RemoveOwnScratch();
    signal(sig, SIG_DFL);
    errno = savedErrno;
    raise(sig);
}

// Sanitizer reports end in abort() (abort_on_error=1); ctest and people end runs with the others.
// Faults (SIGSEGV ...) stay with the sanitizer, whose report ends in abort() too.
void HandleEndingSignals() {
    if (s_HandlersOn) return;
    s_HandlersOn = true;
    for (int sig : {SIGABRT, SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;  // someone else's
        struct sigaction on {};
        on.sa_handler = OnEndingSignal;
        sigemptyset(&on.sa_mask);
        on.sa_flags = SA_ONSTACK;
        (void)sigaction(sig, &on, nullptr);
    }
}

// Removes the scratch folders of test programs that ended without removing theirs.
void SweepStaleScratch() {
    DIR* d = opendir("/tmp");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        for (const char* prefix : {"vz-work-", "vz-run-"}) {
            const size_t n = std::strlen(prefix);
            if (std::strncmp(e->d_name, prefix, n) != 0) continue;
            char* end = nullptr;
            const long pid = std::strtol(e->d_name + n, &end, 10);
            if (pid <= 0 || !end || *end != '-') continue;
            // Signal 0 only asks whether the process exists. An error other than ESRCH, such as
            // EPERM for another user's process, still means that it does, so its folder stays.
            if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running
            stale.push_back(e->d_name);
        }
    }
    closedir(d);
    const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return;
    for (const std::string& name : stale) RemoveTreeAt(tmp, name.c_str(), 0);
    close(tmp);
}

}  // namespace

// Throws when the path is too long for the table or the folder cannot be made. With all 64 slots
// taken the folder is still made and returned, but the signal handler does not know of it.
std::string MakeScratchFolder(const char* prefix) {
    SweepStaleScratch();
    HandleEndingSignals();
    std::string tmpl = std::string("/tmp/") + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (tmpl.size() >= kScratchPath || !mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    for (int i = 0; i < kMaxScratch; ++i) {
        // A slot with another process's pid was inherited through fork. This process may reuse it,
        // as its copy of the table is its own.
        if (s_Scratch[i][0] && s_ScratchOwner[i] == getpid()) continue;
        s_ScratchOwner[i] = getpid();
        std::memcpy(s_Scratch[i], tmpl.c_str(), tmpl.size() + 1);
        break;
    }
    return tmpl;
}

void RemoveScratchFolder(const std::string& path) {
    // FTW_DEPTH visits the contents before their folder, since remove needs an empty one; FTW_PHYS
    // removes links themselves instead of following them. The slot is freed only afterwards, so a
    // signal during the walk still finds the folder in the table.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    for (int i = 0; i < kMaxScratch; ++i)
        if (s_ScratchOwner[i] == getpid() && path == s_Scratch[i]) s_Scratch[i][0] = 0;
}

TempWorkDir::TempWorkDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) previous_ = cwd;
    path_ = MakeScratchFolder("vz-work");
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempWorkDir::~TempWorkDir() {
    // Leaves the folder before removing it, so that the process is not left standing in a deleted
    // directory.
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
        // Nothing sensible left to do; the folder below is still removed.
    }
    RemoveScratchFolder(path_);
}

// The seam holds a pointer to this object and its own address is handed out, so the object must
// stay in place while it is installed; copying is disabled for that reason.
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

// Records the request without waiting. When sleeps advance the clock, microseconds short of a
// whole millisecond are carried over: a sleep of 1500 advances 1 ms and keeps 500, and a following
// 700 makes 1200, so 1 ms more with 200 kept. Advance moves the wall clock too.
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
    // lstat looks at the name itself, so a link counts as existing even when its target does not.
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Whether nothing on this machine holds `port` for this protocol, on any address.
bool PortFree(int port, int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // No SO_REUSEADDR is set, so binding the wildcard address fails when a socket holds the port
    // on even a single address.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return free;
}

// The first port the kernel hands out by itself (to bind(0) and connect()).
int EphemeralLow() {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // Both numbers must parse; otherwise low may hold half a result and goes back to the
        // default, which also serves when the file cannot be opened.
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

}  // namespace

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int LoopbackUdpSocket(int* port) {
    *port = 0;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the address is zero, which asks the kernel to choose one; getsockname then tells
    // which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that the kernel's own choice can never take afterwards: below the ephemeral range, where
// bind(0) and outgoing connections do not go. Each is claimed for the life of this process by an
// abstract socket named after it, so that no two test programs running at once get the same one
// (the name goes away with the process, whatever ends it); and it is free for TCP and UDP alike,
// since a peer such as dnsmasq binds both on one port.
int FreePort(bool) {
    constexpr int kFirst = 10000;
    const int end = std::min(EphemeralLow(), 32768);
    // With the ephemeral range starting at 32768 the candidates are 10000 to 32767. If it starts
    // below 11000 too few remain, and the answer is -1.
    if (end - kFirst < 1000) return -1;
    // Static, so later calls continue the sequence; the pid and the time give programs started
    // together different starting points.
    static uint32_t next = static_cast<uint32_t>(getpid()) * 7919u + static_cast<uint32_t>(time(nullptr));
    for (int tries = 0; tries < 4000; ++tries) {
        next = next * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped.
        const int port = kFirst + static_cast<int>((next >> 8) % static_cast<uint32_t>(end - kFirst));
        const int claim = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (claim < 0) return -1;
        sockaddr_un name{};
        name.sun_family = AF_UNIX;
        const int length = std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "vz-test-port-%d", port);
        // An abstract name starts with a zero byte and is as long as the address size says, so the
        // size must count that byte and the text exactly.
        const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        // The claim comes before the checks: two programs could both find a port free, but only
        // one can bind the name. A port this process already handed out fails here too, because
        // its claim is still open.
        if (bind(claim, reinterpret_cast<sockaddr*>(&name), size) == 0 && PortFree(port, SOCK_STREAM) &&
            PortFree(port, SOCK_DGRAM))
            return port;  // the claim stays open until the process ends
        close(claim);
    }
    return -1;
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
    // -1 stands for a shell that did not exit normally, as well as for one that could not be
    // started.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string ShellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote added and the text reopened: it's becomes 'it'\''s'.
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
    // Copied before setenv, which may invalidate the pointer from getenv. had_ tells an unset TZ
    // from an empty one, since the two are restored differently.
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

// Reads the flags first and changes one bit, so that the file's other attributes survive. Fails
// where the file system has no such flags or the process lacks the privilege.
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
    // Tries a real write-open instead of looking at the user id. If it fails, the mode alone is
    // enough; if it succeeds, the immutable flag is needed and a second try confirms that it
    // works.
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
    // The flag must go first: the mode of an immutable file cannot be changed.
    if (immutable_) (void)SetImmutable(path_, false);
    (void)chmod(path_.c_str(), 0644);
}

BackgroundProcess::BackgroundProcess(const std::string& command) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when the shell could not be started. _exit skips the exit handlers and
        // buffered output that the child inherited from the test program.
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also here, so that Stop never races the child's own call
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// The call that finds the shell ended also reaps it, kills what is left of its group and forgets
// the pid, so that a later Stop cannot signal an unrelated process that got the same number.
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
    // Up to 100 checks 10 ms apart give the group about a second to end by itself. Once the shell
    // is gone the rest of the group gets SIGKILL at once.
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

bool WaitUntil(const std::function<bool()>& done, int timeoutMS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
        // Checked before the deadline, so the condition is tried at least once, even with a
        // timeout of 0, and once more after the last sleep.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(5000);
    }
}

// Counts 10 ms per attempt rather than reading a clock: a timeout of 25 gives attempts at 0, 10
// and 20. The successful attempt is a real connection that closes at once, so the server may see
// one extra client.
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
    // The text must go out in one write, because the kernel takes an id map only as a whole.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}
}  // namespace

bool EnterPrivateNetworkNamespace(std::string* why) {
    // Read before unshare: inside a new user namespace, ids without a mapping no longer show their
    // real values.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    std::fflush(stdout);
    // Root needs only a network namespace; a root that is refused one goes on to try the way of an
    // ordinary user.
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
    // A new network namespace starts with its loopback down and no routes. The shell inherits the
    // namespace, so these commands act on the new one.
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
    // Empties the buffers before fork; otherwise the child would hold a copy of the pending output
    // and write it a second time in its own flush.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // By default, exceeding the limit kills the process with SIGXFSZ. Ignored, it lets the
        // write fail with EFBIG, so fn meets an ordinary error.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int r = fn();
        std::fflush(nullptr);
        _exit(r & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status carries eight bits, read back as signed: -1 travels as 255 and returns as
    // -1. Results must therefore lie in -128 to 127, which also keeps them apart from 1000.
    return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : 1000;
}

bool SocatPtyPair::Start() {
    // exec replaces the shell with socat, so the process that BackgroundProcess watches and ends
    // is socat itself. When the names do not appear in time, it keeps running until Stop or the
    // destructor.
    socat_ = std::make_unique<BackgroundProcess>("exec socat pty,raw,echo=0,link=" + ShellQuote(a_) +
                                                 " pty,raw,echo=0,link=" + ShellQuote(b_) + " 2>socat.log");
    for (int i = 0; i < 3000; ++i) {
        if (FileExists(a_) && FileExists(b_)) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace vz::test
