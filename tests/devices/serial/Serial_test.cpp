/*
 * Drives one end of a pseudo-terminal through the Serial functions while the test plays the peer
 * on the master end, where it can also read the line settings that the port really made. The cases
 * run through the life of a port: initialize, optionally mark as a program port, open, read,
 * write, flush, close and dispose. Reads and writes must return at once, with 0 for nothing now
 * and -1 for a failed line. Descriptor counts taken before and after show that neither failed nor
 * repeated opens leave one behind, and arguments registered by a test are removed again because
 * the whole process shares them.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Args.h"
#include "core/WAllocator.h"
#include "devices/serial/Serial.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::TempWorkDir;

namespace {

// How long a test waits for bytes on a line: generous, for a busy machine; a read that gets
// what it waits for returns at once.
constexpr auto kWait = std::chrono::seconds(10);

// Whether fd has input to read within kWait.
bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A line that only reports a hang-up or an error also makes poll return 1, so the POLLIN bit
    // is asked for as well.
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1 && (p.revents & POLLIN);
}

// A pseudo-terminal pair: the test holds the master, the code under test opens the slave's path.
struct Pty {
    int master = -1;
    std::string path;
    Pty() {
        int slave = -1;
        char name[128] = {};
        // On failure the path stays empty and master stays -1, which a test can check and the
        // destructor accepts.
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        close(slave);  // the path stays while the master is open
        path = name;
        // Non-blocking, so that waiting for bytes can be bounded by a deadline and a writer to a
        // full line gets an error in place of hanging.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { CloseMaster(); }
    void CloseMaster() {
        if (master >= 0) close(master);
        // The -1 lets a test close the master early and the destructor run later without closing a
        // descriptor number that may have been given out again.
        master = -1;
    }
    // Everything the master can read, up to `want` bytes, waiting at most kWait for them.
    std::string ReadMaster(size_t want) {
        std::string got;
        for (const auto end = std::chrono::steady_clock::now() + kWait;
             got.size() < want && std::chrono::steady_clock::now() < end;) {
            char b[256];
            // With nothing to read the call gives -1 at once, and the loop sleeps a millisecond
            // before it tries again. A result shorter than want tells the caller that the time ran
            // out.
            const ssize_t n = read(master, b, sizeof b);
            if (n > 0) got.append(b, static_cast<size_t>(n));
            else usleep(1000);
        }
        return got;
    }
};

int OpenFdCount() {
    // The count includes the entries "." and ".." and the descriptor of the listing itself. These
    // are the same each time, so only the difference between two counts means anything.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

termios LineOf(const Pty& pty) {
    termios t {};
    tcgetattr(pty.master, &t);  // a pty master reads its slave's settings
    return t;
}

// Reads through Serial_Read until `want` bytes came or kWait passed.
std::string ReadSerial(Serial* s, size_t want) {
    std::string got;
    for (const auto end = std::chrono::steady_clock::now() + kWait;
         got.size() < want && std::chrono::steady_clock::now() < end;) {
        uint8_t b[256];
        // The three results are kept apart: bytes are collected, 0 means to wait a little, and an
        // error ends the loop at once with what has come so far.
        const int n = Serial_Read(s, b, sizeof b);
        if (n > 0) got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
        else if (n == 0) usleep(1000);
        else break;
    }
    return got;
}

// Whether this platform carries a speed on a pseudo-terminal at all (the emulator of the
// big-endian lane loses the highest ones on the way to the host): set it and read it back.
bool PlatformCarriesSpeed(speed_t speed) {
    // Uses a pair of its own, so the line under test keeps its settings. If no pair can be had,
    // the first tcgetattr fails and the speed counts as not carried.
    Pty probe;
    termios t {};
    if (tcgetattr(probe.master, &t) != 0) return false;
    cfsetspeed(&t, speed);
    if (tcsetattr(probe.master, TCSANOW, &t) != 0) return false;
    const termios back = LineOf(probe);
    return cfgetospeed(&back) == speed;
}

// The exclusive flag of a line, or -1 when the platform cannot report it (TIOCGEXCL).
int ExclusiveFlag(int fd) {
    int excl = 0;
    // The -1 is a third result beside 0 and 1, so a caller has to test for it before it compares
    // the flag.
    return ioctl(fd, TIOCGEXCL, &excl) == 0 ? excl : -1;
}

// Removes the registered arguments on every way out of a test, including the early return of a
// failed ASSERT.
struct ArgsGuard {
    ~ArgsGuard() { Args_Dispose(); }
};

}  // namespace

TEST(Serial, SpeedMapAndRaw8N1WhateverTheStoredSettings) {
    struct Case {
        uint32_t stored;
        speed_t line;
        uint32_t reported;
    };
    // Speeds outside the supported list fall back to 38400, among them 4800, 57600, 0 and 1000000.
    // The reported column therefore differs from the stored one in exactly those rows.
    const Case cases[] = {
        {2400, B2400, 2400},       {4800, B38400, 38400},     {9600, B9600, 9600},
        {19200, B19200, 19200},    {38400, B38400, 38400},    {57600, B38400, 38400},
        {115200, B115200, 115200}, {230400, B230400, 230400}, {460800, B460800, 460800},
        {921600, B921600, 921600}, {0, B38400, 38400},        {1000000, B38400, 38400},
    };
    for (const Case& c : cases) {
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        Serial s;
        // Parity, data bits and stop bits are deliberately other than 8N1, to show that the line
        // ignores them while the port still keeps them as stored.
        ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), c.stored, 'y', 7, 2));
        EXPECT_EQ(c.reported, Serial_GetBaudRate(&s)) << c.stored << " before the open";
        ASSERT_EQ(0, Serial_Open(&s)) << c.stored;
        const termios t = LineOf(pty);
        // Only the speed depends on the platform; the flags below are checked in any case.
        if (PlatformCarriesSpeed(c.line)) {
            EXPECT_EQ(c.line, cfgetospeed(&t)) << c.stored;
            EXPECT_EQ(c.line, cfgetispeed(&t)) << c.stored;
        }
        // The mask covers size, parity, stop bits and hardware flow control together, so equality
        // with CS8 alone means eight bits and the other three off.
        EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) << c.stored;
        EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), t.c_cflag & (CREAD | CLOCAL)) << c.stored;
        EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) << c.stored;
        EXPECT_EQ(0u, t.c_oflag & OPOST) << c.stored;
        EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | BRKINT | INPCK)) << c.stored;
        EXPECT_EQ(1, t.c_cc[VMIN]);
        EXPECT_EQ(c.reported, Serial_GetBaudRate(&s)) << c.stored;
        EXPECT_EQ(c.stored, s.m_Baudrate);
        EXPECT_EQ('y', s.m_Parity);
        EXPECT_EQ(2, s.m_StopBits);
        EXPECT_GE(fcntl(s.m_FD, F_GETFL) & O_NONBLOCK, 1);
        EXPECT_GE(fcntl(s.m_FD, F_GETFD) & FD_CLOEXEC, 1);
        Serial_Dispose(&s);
    }
}

TEST(Serial, BytesBothWaysRawAndNothingWaitingIsZero) {
    Pty pty;
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    uint8_t b[16];
    EXPECT_EQ(0, Serial_Read(&s, b, sizeof b)) << "an idle line is not an error";
    EXPECT_EQ(0, Serial_Read(&s, b, 0));

    // Every byte value passes unchanged: no CR/LF mapping, no flow-control or signal bytes.
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    // Among the 256 values are 0x03, 0x0D and 0x11, which a line in its usual mode would turn into
    // a signal, map to a newline or take as flow control.
    ASSERT_EQ(256, write(pty.master, all.data(), all.size()));
    EXPECT_EQ(all, ReadSerial(&s, 256));
    EXPECT_EQ(256, Serial_Write(&s, reinterpret_cast<const uint8_t*>(all.data()), 256));
    EXPECT_EQ(1, Serial_WriteByte(&s, 0x0A));
    // 257 is the block of 256 and the single 0x0A after it, which must not gain a carriage return
    // on the way.
    EXPECT_EQ(all + "\n", pty.ReadMaster(257));
    EXPECT_EQ(0, Serial_Write(&s, b, 0));
    Serial_Dispose(&s);
}

TEST(Serial, AFullLineTakesNothingNowRatherThanFailing) {
    Pty pty;
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 9600, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    std::vector<uint8_t> chunk(4096, 0x55);
    size_t total = 0;
    int last = 1;
    // The loop ends at the first write that takes nothing. The limit of 10000 rounds, about 40 MB,
    // only keeps the test finite if the line never fills.
    for (int i = 0; i < 10000 && last > 0; i++) {
        last = Serial_Write(&s, chunk.data(), static_cast<int>(chunk.size()));
        if (last > 0) total += static_cast<size_t>(last);
    }
    EXPECT_EQ(0, last) << "the master never reads, so the line fills up";
    EXPECT_GT(total, 0u);
    // Draining the master makes room again.
    EXPECT_EQ(total, pty.ReadMaster(total).size());
    // One write is enough here: after the drain there is room, so a result of 0 would mean that
    // the port had not recovered from being full.
    EXPECT_GT(Serial_Write(&s, chunk.data(), 16), 0);
    Serial_Dispose(&s);
}

TEST(Serial, VanishedPeerIsAnErrorAndFlushesReturn) {
    signal(SIGPIPE, SIG_DFL);
    Pty pty;
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    ASSERT_EQ(3, write(pty.master, "abc", 3));
    // The input is read before the master closes, so the errors that follow cannot be hidden by
    // bytes still waiting.
    EXPECT_EQ("abc", ReadSerial(&s, 3));
    pty.CloseMaster();
    uint8_t b[16];
    // Repeated because the error has to last: a later read must not turn into a 0 that looks like
    // an idle line.
    for (int i = 0; i < 3; i++) EXPECT_EQ(-1, Serial_Read(&s, b, sizeof b)) << "read " << i;
    EXPECT_EQ(-1, Serial_Write(&s, b, 4));
    // The line refuses the flushes now; what matters is that they come back at once: nothing on
    // the port can block (a read of the drain would otherwise wait for a peer that is gone).
    EXPECT_NE(0, fcntl(s.m_FD, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(-1, Serial_FlushRX(&s));
    EXPECT_EQ(-1, Serial_FlushTX(&s));
    EXPECT_EQ(1, s.m_Open) << "the owner decides when to close";
    EXPECT_EQ(1, Serial_Close(&s));
    Serial_Dispose(&s);
}

TEST(Serial, FlushRXDropsWaitingInputAndNeverSpinsOnAFloodingPeer) {
    Pty pty;
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 921600, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    ASSERT_EQ(5, write(pty.master, "stale", 5));
    // Without this wait the flush could run before the bytes arrive and the read after it would
    // then find them.
    ASSERT_TRUE(WaitReadable(s.m_FD)) << "the input arrives before it is flushed";
    EXPECT_EQ(0, Serial_FlushRX(&s));
    uint8_t b[16];
    EXPECT_EQ(0, Serial_Read(&s, b, sizeof b));

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string junk(512, 'x');
        while (!stop.load()) {
            // A full line makes the non-blocking write fail; yielding then gives the flushing
            // thread its turn, and the flood goes on as soon as there is room.
            if (write(pty.master, junk.data(), junk.size()) <= 0) std::this_thread::yield();
        }
    });
    // The flood never pauses for long, so a flush that read until the line was empty might not
    // come back. Twenty of them returning shows that its work is bounded.
    for (int i = 0; i < 20; i++) EXPECT_EQ(0, Serial_FlushRX(&s));
    stop = true;
    // The thread uses the master and the stop flag, so it has to end before either goes out of
    // scope.
    flood.join();
    Serial_Dispose(&s);
}

TEST(Serial, ClosedPortAndFailedOpens) {
    TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("plain.txt", "not a tty"));
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, "/nonexistent/ttyUSB9", 115200, 'n', 8, 1));
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, Serial_Read(&s, b, 4));
    EXPECT_EQ(-1, Serial_Write(&s, b, 4));
    EXPECT_EQ(-1, Serial_FlushRX(&s));
    EXPECT_EQ(-1, Serial_FlushTX(&s));
    // Closing a port that is not open is allowed any number of times and gives the same 1 as a
    // real close.
    EXPECT_EQ(1, Serial_Close(&s));
    EXPECT_EQ(1, Serial_Close(&s));

    CaptureStdout out;
    const int fds = OpenFdCount();
    EXPECT_EQ(Serial_Error_Open, Serial_Open(&s));
    EXPECT_EQ(-1, s.m_FD);
    EXPECT_EQ(0u, s.m_Open);
    Serial_Dispose(&s);
    ASSERT_EQ(0, Serial_Initialize(&s, "plain.txt", 115200, 'n', 8, 1));
    // The file itself can be opened; the failure comes a step later, when the terminal settings
    // are asked for. The descriptor is open by then and has to be given back, which the count
    // below checks.
    EXPECT_EQ(Serial_Error_GetAttr, Serial_Open(&s)) << "a file is not a line";
    EXPECT_EQ(-1, s.m_FD);
    EXPECT_EQ(-1, Serial_Read(&s, b, 4));
    EXPECT_EQ(fds, OpenFdCount()) << "no descriptor is left behind";
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("Opening of the serialport \"/nonexistent/ttyUSB9\" failed!\r\n")) << text;
    Serial_Dispose(&s);
    Serial_Dispose(&s);

    // An open port whose descriptor went missing writes nothing rather than failing.
    Serial odd;
    ASSERT_EQ(0, Serial_Initialize(&odd, nullptr, 9600, 'n', 8, 1));
    // The flag is set by hand to build a state that no open produces, and it is taken back before
    // the dispose so that this does not act on a port that was never opened.
    odd.m_Open = 1;
    EXPECT_EQ(0, Serial_Write(&odd, b, 4));
    odd.m_Open = 0;
    Serial_Dispose(&odd);
}

TEST(Serial, ReopenClosesTheOldDescriptorAndPtrLifecycle) {
    Pty pty;
    Serial* s = nullptr;
    ASSERT_EQ(0, Serial_InitializePtr(pty.path.c_str(), 19200, 'n', 8, 1, &s));
    ASSERT_NE(nullptr, s);
    const int fds = OpenFdCount();
    ASSERT_EQ(0, Serial_Open(s));
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, Serial_Open(s));
    // Six opens in a row add a single descriptor, as each one closes the descriptor of the one
    // before.
    EXPECT_EQ(fds + 1, OpenFdCount());
    Serial_DisposePtr(&s);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(fds, OpenFdCount());
    // The pointer is already null after the first call; a second call and a null argument must
    // both do nothing.
    Serial_DisposePtr(&s);
    Serial_DisposePtr(nullptr);

    // Makes an allocation fail, so the creation has to return -1 and leave none as it was. The 0
    // afterwards lifts the failure again for the tests that follow.
    WAllocator_FailAfter(1);
    Serial* none = nullptr;
    EXPECT_EQ(-1, Serial_InitializePtr("/dev/null", 9600, 'n', 8, 1, &none));
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, none);
}

TEST(Serial, SettingsThatDoNotStickFailTheOpenAndTheSpeedReadBackIsReported) {
    // A locked termios makes tcsetattr succeed while keeping the locked bits.
    struct Case {
        const char* what;
        tcflag_t lockedCflag;
        tcflag_t lockedLflag;
        int result;
        uint32_t reported;
    };
    // The first lock keeps the line from becoming raw, and the open fails. The second only holds
    // the speed: 115200 is asked for, 9600 stays, and the open succeeds and reports 9600.
    const Case cases[] = {
        {"canonical mode and echo locked on", 0, ICANON | ECHO, Serial_Error_SetAttr, 0},
        {"speed locked at 9600", CBAUD, 0, 0, 9600},
    };
    for (const Case& c : cases) {
        Pty pty;
        termios cur {};
        ASSERT_EQ(0, tcgetattr(pty.master, &cur));
        // A lock freezes the bits at their present value, so the unwanted values have to be set
        // before the lock goes on.
        cur.c_lflag |= ICANON | ECHO;
        cfsetspeed(&cur, B9600);
        ASSERT_EQ(0, tcsetattr(pty.master, TCSANOW, &cur));
        termios lock {};
        lock.c_cflag = c.lockedCflag;
        lock.c_lflag = c.lockedLflag;
#if _HAVE_STRUCT_TERMIOS_C_ISPEED
        if (c.lockedCflag) lock.c_ispeed = lock.c_ospeed = 1;  // where the speed has fields of its own
#endif
        if (ioctl(pty.master, TIOCSLCKTRMIOS, &lock) != 0) GTEST_SKIP() << "locking termios needs CAP_SYS_ADMIN";
        if (c.lockedCflag) {
            // Does the lock hold here? (The big-endian lane's emulator drops a speed lock.)
            termios probe = cur;
            cfsetspeed(&probe, B115200);
            tcsetattr(pty.master, TCSANOW, &probe);
            const termios back = LineOf(pty);
            // Where the speed lock has no effect, this case would prove nothing and is left out.
            if (cfgetospeed(&back) != B9600) continue;
        }
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 115200, 'n', 8, 1));
        const int fds = OpenFdCount();
        EXPECT_EQ(c.result, Serial_Open(&s)) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.reported, Serial_GetBaudRate(&s)) << c.what;
            Serial_Close(&s);
            EXPECT_EQ(115200u, Serial_GetBaudRate(&s)) << "closed: what an open would ask for";
        } else {
            EXPECT_EQ(-1, s.m_FD) << c.what;
            EXPECT_EQ(fds, OpenFdCount()) << c.what;
        }
        Serial_Dispose(&s);
    }
}

TEST(Serial, SafeWriteHoldsBackSigpipe) {
    signal(SIGPIPE, SIG_DFL);  // an escaped SIGPIPE would end the test program
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // With the reading end gone, every write to the pipe fails with EPIPE and raises SIGPIPE.
    close(p[0]);
    errno = 0;
    EXPECT_EQ(-1, Serial_safe_write(p[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE)) << "the write's SIGPIPE was consumed";

    // A SIGPIPE that was pending before the write belongs to someone else and stays.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Blocked, the raised signal stays pending and does not end the program, which gives the state
    // that the next write has to leave alone.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &pipeSet, &old));
    ASSERT_EQ(0, raise(SIGPIPE));
    EXPECT_EQ(-1, Serial_safe_write(p[1], "y", 1));
    sigpending(&pending);
    EXPECT_EQ(1, sigismember(&pending, SIGPIPE));
    const timespec zero {0, 0};
    // Takes the pending signal away without waiting. It has to go before the mask is restored,
    // because unblocking would deliver it and end the program.
    EXPECT_EQ(SIGPIPE, sigtimedwait(&pipeSet, nullptr, &zero));
    sigset_t mask;
    // One call does two things: it puts the test's first mask back and stores the mask that was in
    // force, which must still block SIGPIPE after the write.
    pthread_sigmask(SIG_SETMASK, &old, &mask);
    EXPECT_EQ(1, sigismember(&mask, SIGPIPE)) << "the caller's mask is restored as it was";
    close(p[1]);

    int q[2];
    ASSERT_EQ(0, pipe(q));
    EXPECT_EQ(3, Serial_safe_write(q[1], "abc", 3));
    char back[4] = {};
    EXPECT_EQ(3, read(q[0], back, 3));
    EXPECT_STREQ("abc", back);
    // A null set changes nothing and only reads the mask, here after a write that succeeded.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(0, sigismember(&mask, SIGPIPE));
    close(q[0]);
    close(q[1]);
}

TEST(Serial, ProgramPortIsATerminalTakenExclusively) {
    Pty pty;
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, pty.path.c_str(), 115200, 'n', 8, 1));
    Serial_SetProgramPort(&s, 1);
    ASSERT_EQ(0, Serial_Open(&s));
    // A second opener is refused (EBUSY), or, for a privileged one, sees the exclusive flag.
    const int other = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other < 0) {
        // Root may open a terminal marked exclusive, so the refusal is expected only when the open
        // failed; otherwise the flag itself is read.
        EXPECT_EQ(EBUSY, errno);
    } else {
        const int excl = ExclusiveFlag(other);
        if (excl >= 0) {  // -1: the platform cannot tell
            EXPECT_EQ(1, excl);
        }
        close(other);
    }
    ASSERT_EQ(3, write(pty.master, "abc", 3));
    EXPECT_EQ("abc", ReadSerial(&s, 3));
    Serial_Close(&s);
    const int again = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Checked even though the Serial has not been disposed: the close alone must drop the
    // exclusive mark, or the line would stay blocked for others.
    ASSERT_GE(again, 0) << "closing gives the line back";
    const int excl = ExclusiveFlag(again);
    if (excl >= 0) {
        EXPECT_EQ(0, excl);
    }
    close(again);
    Serial_Dispose(&s);

    // The system's own lines open as usual without the program flag.
    Serial plain;
    ASSERT_EQ(0, Serial_Initialize(&plain, pty.path.c_str(), 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&plain));
    const int shared = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(shared, 0);
    if (shared >= 0) close(shared);
    Serial_Dispose(&plain);
}

TEST(Serial, ProgramPortRefusesWhatIsNoSerialLineAndTheSystemLines) {
    TempWorkDir dir;
    ArgsGuard args;
    Pty board, ruzazodu, free;
    ASSERT_TRUE(vz::test::WriteFile("plain.txt", "x"));
    ASSERT_EQ(0, symlink(board.path.c_str(), "board-link"));
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    ASSERT_EQ(0, Args_Add("board_serial", board.path.c_str()));
    // Registered by the name of a link that is made only on the next line, so the comparison has
    // to follow both the argument and the requested path to the device behind them.
    ASSERT_EQ(0, Args_Add("ruzazodu_serial", "ruzazodu-link"));
    ASSERT_EQ(0, symlink(ruzazodu.path.c_str(), "ruzazodu-link"));

    struct Case {
        std::string path;
        int check;
        const char* message;
    };
    // The expected check codes fall into groups: -1 when there is no device at the path, -2 when
    // it is not a terminal line, -3 when it is a reserved line and 0 when a program may have it.
    const Case cases[] = {
        {"plain.txt", -2, "is not a terminal device"},
        {"fifo", -2, "is not a terminal device"},
        {"/dev/null", -2, "is not a terminal device"},
        {"/dev/tty", -2, "is not a terminal device"},
        {"/dev/ptmx", -2, "is not a terminal device"},
        {"missing", -1, "No such file or directory"},
        {"", -1, "needs a device path"},
        {board.path, -3, "is the I/O board's line"},
        {"board-link", -3, "is the I/O board's line"},
        {ruzazodu.path, -3, "is the RuzazOdu line"},
        {free.path, 0, nullptr},
    };
    const int fds = OpenFdCount();
    for (const Case& c : cases) {
        struct stat st {};
        if (c.path.rfind("/dev/", 0) == 0 && stat(c.path.c_str(), &st) != 0) continue;  // a system without it
        CaptureStdout out;
        EXPECT_EQ(c.check, Serial_CheckProgramPort(c.path.c_str())) << c.path;
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, c.path.c_str(), 9600, 'n', 8, 1));
        Serial_SetProgramPort(&s, 1);
        // Whichever code the check gives, an open reports just the one NotAllowed error; the
        // reason is found only in the printed text.
        EXPECT_EQ(c.check == 0 ? 0 : Serial_Error_NotAllowed, Serial_Open(&s)) << c.path;
        EXPECT_EQ(c.check == 0 ? 1u : 0u, s.m_Open) << c.path;
        Serial_Dispose(&s);
        const std::string text = out.Stop();
        if (c.message) {
            EXPECT_NE(std::string::npos, text.find(c.message)) << c.path << ": " << text;
        }
    }
    // Taken after all the cases, so a descriptor left behind by any refusal, or by the one open
    // that succeeds, would show here.
    EXPECT_EQ(fds, OpenFdCount());

    // A system line that is switched off is no longer reserved.
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("board_serial", ""));
    // Keeps anything the check prints out of the test's output; the text is not looked at.
    CaptureStdout quiet;
    EXPECT_EQ(0, Serial_CheckProgramPort(board.path.c_str()));
}
