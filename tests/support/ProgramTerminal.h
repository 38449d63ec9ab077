#pragma once
// A program run on a pseudo-terminal of its own, as a person runs it, for slow tests that drive
// real processes: its output is collected as it comes (Pump reads what is there without
// waiting, so one test can serve several programs and a peer in one loop), keys are typed into
// it, and whatever it started in its process group goes with it.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace vz::test {

class ProgramTerminal {
public:
    // Starts `command` under /bin/sh on a new pseudo-terminal, in the current folder.
    explicit ProgramTerminal(const std::string& command);
    // Kills the whole process group when the program is still running.
    ~ProgramTerminal();
    ProgramTerminal(const ProgramTerminal&) = delete;
    ProgramTerminal& operator=(const ProgramTerminal&) = delete;

    bool Started() const { return pid_ > 0 && master_ >= 0; }
    // Reads what the program printed, waiting up to `waitMS` for the first bytes.
    void Pump(int waitMS = 0);
    // Reads until `what` has been printed, or the time is up; answers whether it was.
    bool WaitFor(const std::string& what, std::chrono::milliseconds limit);
    // Reads for `limit` (the program keeps printing while it runs).
    void Drain(std::chrono::milliseconds limit);
    void Type(const char* keys);
    // Waits up to `limit` for the program to end; its exit code, or -1.
    int Exit(std::chrono::milliseconds limit);
    // Answers the exit code once the program ended (reaped here), -1 while it runs or when it
    // died by a signal; Exited() tells which.
    int Poll();
    bool Exited() const { return exited_; }
    // Ends the process group now (SIGKILL) and reaps the program.
    void Kill();
    const std::string& Output() const { return output_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string output_;
};

}  // namespace vz::test
