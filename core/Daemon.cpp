#include "core/Daemon.h"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/SystemClock.h"

Daemon g_Daemon;

namespace {
// Set only by Daemon_Signal, read and cleared by the loops.
volatile sig_atomic_t s_Kick = 0;          // SIGUSR1
volatile sig_atomic_t s_Restart = 0;       // SIGRTMIN
volatile sig_atomic_t s_StopHealth = 0;    // SIGRTMIN+1, SIGTERM in the health process
volatile sig_atomic_t s_StopWorker = 0;    // SIGRTMIN+2

// The worker's start-up kicks (SIGALRM handler).
volatile sig_atomic_t s_StartupParent = 0;
volatile sig_atomic_t s_StartupKicksLeft = 0;

constexpr int kIgnoredByAll[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};

void Ignore(int signal) {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

int TakeFlag(volatile sig_atomic_t& flag) {
    if (!flag) return 0;
    flag = 0;
    return 1;
}

void Sleep(uint32_t us) { SystemClock_SleepUS(us); }

// ---- worker start-up kicks ----

void StartupKick(int) {
    const int savedErrno = errno;
    if (s_StartupKicksLeft > 0) {
        s_StartupKicksLeft = s_StartupKicksLeft - 1;
        const pid_t parent = static_cast<pid_t>(s_StartupParent);
        if (parent > 1 && getppid() == parent) kill(parent, SIGUSR1);
    }
    errno = savedErrno;
}

void StartupKicksOn(pid_t parent) {
    s_StartupParent = parent;
    s_StartupKicksLeft = static_cast<sig_atomic_t>(Daemon_StartupKickMaxMS / Daemon_KickIntervalMS);
    struct sigaction sa{};
    sa.sa_handler = StartupKick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval every{};
    every.it_interval.tv_sec = static_cast<time_t>(Daemon_KickIntervalMS / 1000);
    every.it_interval.tv_usec = static_cast<suseconds_t>((Daemon_KickIntervalMS % 1000) * 1000);
    every.it_value = every.it_interval;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void StartupKicksOff() {
    itimerval none{};
    setitimer(ITIMER_REAL, &none, nullptr);
    Ignore(SIGALRM);
    s_StartupKicksLeft = 0;
}

// ---- health process ----

void LogEnd(pid_t self, pid_t pid, int status) {
    if (WIFEXITED(status))
        Daemon_Log("VoreHealthDeamon(%d): pid %i ended (exit code %i)", self, pid, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        Daemon_Log("VoreHealthDeamon(%d): pid %i ended (signal %i)", self, pid, WTERMSIG(status));
}

void Forget() {
    g_Daemon.hasChild = 0;
    g_Daemon.child = 0;
}

// A worker that ended by itself (a crash, a manual reboot) is reaped at once, so that it is
// replaced in this pass and its pid is never signalled after it may have been reused.
void ReapEnded(pid_t self) {
    if (!g_Daemon.hasChild) return;
    int status = 0;
    const pid_t r = waitpid(g_Daemon.child, &status, WNOHANG);
    if (r == g_Daemon.child) {
        LogEnd(self, r, status);
        Forget();
        g_Daemon.running = 0;
    } else if (r < 0 && errno == ECHILD) {
        Forget();
        g_Daemon.running = 0;
    }
}

void WaitBlocking(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void KillWorker() {
    kill(g_Daemon.child, SIGKILL);
    WaitBlocking(g_Daemon.child);
    Forget();
}

// Asks the worker to shut down and waits for it, for a bounded time.
void StopWorker(pid_t self) {
    const pid_t pid = g_Daemon.child;
    Daemon_Log("VoreHealthDeamon(%d): shutting down pid %i", self, pid);
    kill(pid, SIGRTMIN + 2);
    const uint64_t deadline = SystemMonotonicMS() + Daemon_StopWaitMS;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (SystemMonotonicMS() >= deadline) {
            Daemon_Log("VoreHealthDeamon(%d): pid %i did not stop within %llu ms, killing it", self, pid,
                       static_cast<unsigned long long>(Daemon_StopWaitMS));
            kill(pid, SIGKILL);
            WaitBlocking(pid);
            break;
        }
        Sleep(Daemon_StopPollUS);
    }
    Forget();
    g_Daemon.running = 0;
}

// Forks a worker. Answers only in the health process; the worker never returns from here.
void StartWorker(pid_t self) {
    g_Daemon.kickDeadline = SystemMonotonicMS() + Daemon_KickTimeoutMS;
    std::fflush(nullptr);
    // SIGRTMIN+2 is held back across the fork: one that reaches the health process now is
    // handled by it in its next pass, one sent to the new worker waits until the worker has
    // cleared the flag it inherited, so neither is lost or taken by the wrong process.
    sigset_t stopWorker, previous;
    sigemptyset(&stopWorker);
    sigaddset(&stopWorker, SIGRTMIN + 2);
    sigprocmask(SIG_BLOCK, &stopWorker, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        s_StopWorker = 0;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        Daemon_Thread(g_Daemon.hasMac ? g_Daemon.mac : nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        Daemon_Log("VoreHealthDeamon(%d): Failed to fork a new Vore daemon!", self);
        Forget();
        return;
    }
    g_Daemon.child = pid;
    g_Daemon.running = 1;
    g_Daemon.hasChild = 1;
    Daemon_Log("VoreHealthDeamon(%d): Started a new child process %d", self, pid);
}

int HealthLoop() {
    const pid_t self = getpid();
    Daemon_Log("VoreHealtDaemon(%d): Started", self);
    for (;;) {
        const uint64_t now = SystemMonotonicMS();
        if (TakeFlag(s_Kick)) g_Daemon.kickDeadline = SystemMonotonicMS() + Daemon_KickTimeoutMS;
        if (TakeFlag(s_StopHealth)) {
            g_Daemon.stopRequested = 1;
            Daemon_Log("Stop health requested");
        }
        if (TakeFlag(s_StopWorker)) {
            g_Daemon.running = 0;
            Daemon_Log("Stop thread requested");
        }
        if (TakeFlag(s_Restart)) {
            g_Daemon.restartRequested = 1;
            Daemon_Log("Restart health requested");
        }
        ReapEnded(self);

        if (g_Daemon.restartRequested || g_Daemon.stopRequested) {
            if (g_Daemon.hasChild) {
                if (now >= g_Daemon.kickDeadline) Daemon_Log("VoreHealthDeamon(%d): Child signal timeout!", self);
                StopWorker(self);
            }
            if (g_Daemon.restartRequested) {
                g_Daemon.restartRequested = 0;
                Daemon_Log("VoreHealthDeamon(%d): Restarting health process", self);
                return 1;
            }
            Daemon_Log("VoreHealthDeamon(%d): Kill/shutdown detected! Exiting application", self);
            return -2;
        }

        if (!(now < g_Daemon.kickDeadline && g_Daemon.running)) {
            if (g_Daemon.hasChild) {
                if (now >= g_Daemon.kickDeadline) Daemon_Log("VoreHealthDeamon(%d): Child signal timeout!", self);
                if (g_Daemon.running)
                    Daemon_Log("VoreHealthDeamon(%d): killing pid %i", self, g_Daemon.child);
                else
                    Daemon_Log("VoreHealthDeamon(%d) running = false: killing pid %i", self, g_Daemon.child);
                KillWorker();
            }
            // After a failed fork the kick deadline is new and the worker keeps its running
            // mark, so the next attempt comes after that deadline, or in the next pass when no
            // worker is marked running.
            StartWorker(self);
        }
        Sleep(Daemon_HealthPeriodUS);
    }
}

void InstallAll(const int* signals, size_t count) {
    for (size_t i = 0; i < count; ++i) Daemon_InstallHandler(signals[i]);
}
}  // namespace

void Daemon_Signal(int signal) {
    if (signal == SIGUSR1) s_Kick = 1;
    else if (signal == SIGRTMIN) s_Restart = 1;
    else if (signal == SIGRTMIN + 1 || signal == SIGTERM) s_StopHealth = 1;
    else if (signal == SIGRTMIN + 2) s_StopWorker = 1;
}

int Daemon_InstallHandler(int signal) {
    struct sigaction sa{};
    sa.sa_handler = Daemon_Signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(signal, &sa, nullptr) == 0 ? 0 : -1;
}

int Daemon_Init(const uint8_t* mac, Daemon_InitCallback init, Daemon_DisposeCallback dispose) {
    std::memset(&g_Daemon, 0, sizeof(g_Daemon));
    g_Daemon.init = init;
    g_Daemon.dispose = dispose;
    if (mac) {
        std::memcpy(g_Daemon.mac, mac, sizeof(g_Daemon.mac));
        g_Daemon.hasMac = 1;
    }
    for (int s : kIgnoredByAll) Ignore(s);
    // SIGTERM, the ordinary way to stop a service, stops the daemon like SIGRTMIN+1.
    const int handled[] = {SIGUSR1, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2, SIGTERM};
    InstallAll(handled, sizeof(handled) / sizeof(handled[0]));
    s_Kick = 0;
    s_Restart = 0;
    s_StopHealth = 0;
    s_StopWorker = 0;

    Daemon_Log("Starting RoreRava v%u.%u.%u in daemon mode...", RoreRava_VersionMajor, RoreRava_VersionMinor,
               RoreRava_VersionPatch);
    // Whatever is buffered would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("VoreHealtDaemon starter process: Failed to fork!");
        return -1;
    }
    if (pid > 0) {
        Daemon_Log("VoreHealtDaemon starter process: A child pid is forked, shutting down");
        std::exit(0);
    }
    return HealthLoop();
}

void Daemon_Thread(const uint8_t* mac) {
    g_Daemon.hasChild = 0;
    g_Daemon.child = 0;
    const pid_t self = getpid();
    g_Daemon.parent = getppid();
    Daemon_Log("VoreDaemon(%d): Started. ppid %d", self, g_Daemon.parent);
    if (!std::freopen("/dev/null", "a", stdout)) { /* the console stays where it was */ }
    if (!std::freopen("/dev/null", "a", stderr)) { /* likewise */ }
    if (!std::freopen("/dev/null", "r", stdin)) { /* likewise */ }

    for (int s : kIgnoredByAll) Ignore(s);
    Ignore(SIGRTMIN);
    Ignore(SIGRTMIN + 1);
    Daemon_InstallHandler(SIGRTMIN + 2);

    // Kick during start-up as well: the first kick at once, then one a second from a timer, so
    // that a slow first start (key generation) is not taken for a hang.
    kill(g_Daemon.parent, SIGUSR1);
    StartupKicksOn(g_Daemon.parent);
    if (g_Daemon.init) g_Daemon.init(mac);
    g_Daemon.initialized = 1;
    StartupKicksOff();

    g_Daemon.running = 1;
    uint64_t nextKick = 0;
    while (!g_Daemon.stop) {
        if (g_RoreRava.rebootNow) {
            if (g_RoreRava.rebootReason == RoreRava_RebootSoftwareUpdate) {
                Daemon_Log("Rebooting now (Software update)...");
                if (getppid() == g_Daemon.parent) kill(g_Daemon.parent, SIGRTMIN);
                Sleep(1000000);
            } else if (g_RoreRava.rebootReason == RoreRava_RebootManual) {
                Daemon_Log("Rebooting now (Manual)...");
            } else {
                Daemon_Log("Rebooting now (Unknown reason)...");
            }
            g_Daemon.stop = 1;
            break;
        }
        if (TakeFlag(s_StopWorker)) {
            g_Daemon.stop = 1;
            break;
        }
        const uint64_t now = SystemMonotonicMS();
        if (now >= nextKick) {
            // Only the health process that started this worker is kicked: after its end the pid
            // may belong to anyone.
            if (getppid() == g_Daemon.parent) kill(g_Daemon.parent, SIGUSR1);
            nextKick = now + Daemon_KickIntervalMS;
        }
        RoreRava_Work();
    }
    g_Daemon.running = 0;
    Daemon_Dispose();
    Daemon_Log("VoreDaemon(%d): Exiting", self);
    std::exit(0);
}

void Daemon_Dispose() {
    if (g_Daemon.initialized && g_Daemon.dispose) g_Daemon.dispose();
    g_Daemon.initialized = 0;
    g_Daemon.init = nullptr;
    g_Daemon.dispose = nullptr;
}

namespace {
char s_ProgramPath[1024];
}  // namespace

int Daemon_ResolveProgram() {
    char path[sizeof s_ProgramPath];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
        s_ProgramPath[0] = '\0';
        return -1;
    }
    std::memcpy(s_ProgramPath, path, static_cast<size_t>(n));
    s_ProgramPath[n] = '\0';
    return 0;
}

const char* Daemon_ProgramPath() { return s_ProgramPath; }

int Daemon_Restart(char* const argv[]) {
    if (!argv || !argv[0]) return -1;
    // execv searches no PATH: a bare name would not be found, so the file taken at the start
    // is run, under the name it was started by.
    const char* program = s_ProgramPath[0] ? s_ProgramPath : argv[0];
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The new program starts as from a clean shell: no signal ignored, handled or blocked.
        for (int s = 1; s < NSIG; ++s) {
            if (s == SIGKILL || s == SIGSTOP) continue;
            signal(s, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}
