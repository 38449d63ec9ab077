#pragma once
// Daemon mode: the controller as three processes.
//
//   starter  - forks the health process and exits 0 at once;
//   health   - keeps one worker alive: the worker sends SIGUSR1 at least every
//              Daemon_KickTimeoutMS, a silent worker is killed (SIGKILL) and replaced, a crashed one
//              is reaped and replaced in the next pass; SIGRTMIN restarts the whole program,
//              SIGRTMIN+1 (or SIGTERM) stops it, SIGRTMIN+2 replaces the worker;
//   worker   - runs the controller's start-up, main loop and shut-down with its standard streams
//              on /dev/null, kicks the health process every Daemon_KickIntervalMS (also while its
//              start-up is still running) and leaves its loop on a reboot request or SIGRTMIN+2.
//
// Everything the three report goes to "daemon.log". Signal handlers only set flags; the loops
// decide.
#include <sys/types.h>

#include <cstdint>
#include <type_traits>

// The worker's start-up (given the 6-byte MAC address, or NULL) and its shut-down. The core
// start-up and the controller App sit above the core library, so the program hands them in.
typedef void (*Daemon_InitCallback)(const uint8_t* mac);
typedef void (*Daemon_DisposeCallback)();

inline constexpr uint64_t Daemon_KickIntervalMS = 1000;   // worker -> health, SIGUSR1
inline constexpr uint64_t Daemon_KickTimeoutMS = 10000;   // a worker silent this long is replaced
inline constexpr uint32_t Daemon_HealthPeriodUS = 1000000;  // one pass of the health loop
// A worker asked to stop (restart or stop of the daemon) gets this long to shut down before it
// is killed.
inline constexpr uint64_t Daemon_StopWaitMS = 20000;
inline constexpr uint32_t Daemon_StopPollUS = 100000;
// The worker's start-up kicks for itself (first-start key generation can take longer than the
// time-out on the board), but not for ever: a start-up hung for longer than this is left to
// the time-out.
inline constexpr uint64_t Daemon_StartupKickMaxMS = 300000;

struct Daemon {
    uint8_t stop;              // worker: leave the loop
    uint8_t running;           // worker: 1 while its loop runs; health: the worker is believed running
    uint8_t hasChild;          // health: a worker process exists (forked and not yet reaped)
    uint8_t stopRequested;     // health: stop everything
    uint8_t restartRequested;  // health: restart the program
    uint64_t kickDeadline;     // health: monotonic ms by which the next SIGUSR1 must arrive
    Daemon_InitCallback init;
    Daemon_DisposeCallback dispose;
    pid_t child;    // health: the current worker
    pid_t parent;   // worker: the health process it kicks
    uint8_t mac[6];
    uint8_t hasMac;
    uint8_t initialized;  // this process ran the start-up, so Daemon_Dispose shuts it down
};
static_assert(std::is_trivially_copyable_v<Daemon>);

// One per process, inherited across fork.
extern Daemon g_Daemon;

// Starts daemon mode. Returns only in the health process: 1 when the program is to be run again
// (Daemon_Restart), -2 when a stop was requested; or -1 in the starter when its fork failed. The
// starter and every worker exit inside it with code 0.
int Daemon_Init(const uint8_t* mac, Daemon_InitCallback init, Daemon_DisposeCallback dispose);
// Shuts down what this process started (nothing in the health process) and forgets the callbacks.
void Daemon_Dispose();
// The worker's body: start-up, loop, shut-down, exit 0.
[[noreturn]] void Daemon_Thread(const uint8_t* mac);
// The signal handler: sets the flag of the signal.
void Daemon_Signal(int signal);
// Installs Daemon_Signal for the signal (empty mask, interrupted system calls restarted): 0, or -1.
int Daemon_InstallHandler(int signal);
// Runs the program again with its own argument vector (the file taken by Daemon_ResolveProgram,
// else argv[0] as a path; the vector ends with NULL) and waits until that process ends. fork + execv: no shell, so no argument can
// change what runs. The child starts with every signal at its default and none blocked.
// Answers its exit code (127 when the program could not be executed); -1 fork failed; -2 it
// did not exit normally.
int Daemon_Restart(char* const argv[]);
// Takes the program's own file (/proc/self/exe) once at the start, so that Daemon_Restart runs
// that file, with the original argument vector, also when the program was started by a bare
// name found through PATH or by a path relative to another folder. 0; -1 it cannot be read or
// its path is 1024 bytes or more (Daemon_Restart then runs argv[0]).
int Daemon_ResolveProgram();
// The file taken by Daemon_ResolveProgram, or "" when none.
const char* Daemon_ProgramPath();
