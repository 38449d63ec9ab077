/*
 * Forks a shell on a new pseudo-terminal and gathers what it prints in one growing string. Pump
 * does all the reading; WaitFor, Drain and Exit are loops around it, and Poll notices the end of
 * the process. No thread reads in the background, so a program that prints a lot can block until
 * the caller pumps again.
 */
#include "tests/support/ProgramTerminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace vz::test {

ProgramTerminal::ProgramTerminal(const std::string& command) {
    termios tio{};
    cfmakeraw(&tio);
    // Echo puts typed keys into the output too, and without CR translation a typed line has to end
    // in \n.
    tio.c_lflag |= ICANON | ECHO | ISIG;
    tio.c_cc[VMIN] = 1;
    winsize ws{40, 120, 0, 0};
    pid_ = forkpty(&master_, nullptr, &tio, &ws);
    if (pid_ == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

ProgramTerminal::~ProgramTerminal() {
    Kill();
    if (master_ >= 0) close(master_);
}

void ProgramTerminal::Kill() {
    // Without a child pid_ is -1, and the negated value below would name process 1.
    if (pid_ <= 0) return;
    // The shell's helpers (a bridge it started beside the program) are in its group too.
    (void)kill(-pid_, SIGKILL);
    if (!exited_) {
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
        exited_ = true;
    }
}

void ProgramTerminal::Pump(int waitMS) {
    if (master_ < 0) return;
    // Only the first poll waits; the later ones take what is already there.
    for (int wait = waitMS;; wait = 0) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) return;
        char buf[8192];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return;
        output_.append(buf, static_cast<size_t>(n));
    }
}

bool ProgramTerminal::WaitFor(const std::string& what, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(what) == std::string::npos) {
        // Poll answers -1 for a death by signal too, hence the look at exited_. It also pumps the
        // last output, so the text is searched once more.
        if (std::chrono::steady_clock::now() >= end || Poll() != -1 || exited_) return output_.find(what) != std::string::npos;
        Pump(20);
    }
    return true;
}

void ProgramTerminal::Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) Pump(20);
}

int ProgramTerminal::Exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
        if (Poll() != -1) break;
        Pump(20);
    }
    return exited_ ? code_ : -1;
}

void ProgramTerminal::Type(const char* keys) {
    if (master_ >= 0) (void)!write(master_, keys, std::strlen(keys));
}

int ProgramTerminal::Poll() {
    if (exited_ || pid_ <= 0) return code_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    exited_ = true;
    // Read after the reaping, so that what was printed just before the exit is not lost.
    Pump();
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
}

}  // namespace vz::test
