// The test helpers that keep the suite independent of the machine and of other test programs:
// free ports that nobody else gets, and scratch folders that go away also when a program dies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

bool Binds(int port, int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Whether the abstract name that claims the port can still be taken (it must not be).
bool ClaimFree(int port) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const int n = std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "vz-test-port-%d", port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&name),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) == 0;
    close(fd);
    return free;
}

int EphemeralLow() {
    int low = 32768, high = 60999;
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

}  // namespace

TEST(FreePort, EveryPortIsFreeForTcpAndUdpOutsideTheKernelsOwnRangeAndClaimedForThisProcess) {
    std::set<int> seen;
    for (bool udp : {false, true, false, true, false, true}) {
        const int port = FreePort(udp);
        SCOPED_TRACE(port);
        ASSERT_GT(port, 0);
        EXPECT_LT(port, EphemeralLow()) << "bind(0) and outgoing connections never take it meanwhile";
        EXPECT_TRUE(seen.insert(port).second) << "handed out once";
        // dnsmasq, for one, binds both on its port.
        EXPECT_TRUE(Binds(port, SOCK_STREAM));
        EXPECT_TRUE(Binds(port, SOCK_DGRAM));
        EXPECT_FALSE(ClaimFree(port)) << "another test program asking now gets another port";
    }
}

TEST(ScratchFolder, AProgramThatAbortsTakesItsOwnFoldersAndLeavesThoseOfOthers) {
    const std::string mine = MakeScratchFolder("vz-work");
    ASSERT_TRUE(WriteFile(mine + "/kept", "x"));
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A test program that dies in the middle of a test, its folder full.
        const std::string its = MakeScratchFolder("vz-work");
        (void)mkdir((its + "/deep").c_str(), 0700);
        (void)WriteFile(its + "/deep/a.pwd", "secret");
        (void)symlink(mine.c_str(), (its + "/link-out").c_str());
        if (write(pipeFds[1], its.c_str(), its.size()) < 0) _exit(3);
        close(pipeFds[1]);
        abort();  // as a sanitizer's report ends
    }
    close(pipeFds[1]);
    char buf[256] = {};
    const ssize_t n = read(pipeFds[0], buf, sizeof buf - 1);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    ASSERT_GT(n, 0);
    const std::string its(buf, static_cast<size_t>(n));
    EXPECT_EQ(0u, its.find("/tmp/vz-work-" + std::to_string(child) + "-")) << its;
    EXPECT_FALSE(FileExists(its)) << "removed when the program ended";
    EXPECT_TRUE(FileExists(mine + "/kept")) << "the parent's folder, and what the link pointed at, stay";
    RemoveScratchFolder(mine);
    EXPECT_FALSE(FileExists(mine));
}

TEST(ScratchFolder, TheFolderOfAProgramKilledOutrightGoesWithTheNextOne) {
    // The pid of a program that has ended (and whose handler could not run).
    std::fflush(nullptr);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    const std::string stale = "/tmp/vz-work-" + std::to_string(gone) + "-TEST01";
    ASSERT_EQ(0, mkdir(stale.c_str(), 0700));
    ASSERT_TRUE(WriteFile(stale + "/x.pwd", "secret"));
    // One still running (this program) is left alone.
    const std::string running = "/tmp/vz-run-" + std::to_string(getpid()) + "-TEST02";
    ASSERT_EQ(0, mkdir(running.c_str(), 0700));
    const std::string made = MakeScratchFolder("vz-work");
    EXPECT_FALSE(FileExists(stale));
    EXPECT_TRUE(FileExists(running));
    RemoveScratchFolder(made);
    rmdir(running.c_str());
    rmdir(stale.c_str());
}

TEST(CaptureStdout, WhatIsPrintedGoesToAFileWithoutAName) {
    std::string target, text;
    {
        CaptureStdout out;
        std::printf("seen\r\n");
        char buf[512] = {};
        const ssize_t n = readlink("/proc/self/fd/1", buf, sizeof buf - 1);
        target.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        text = out.Stop();
    }
    EXPECT_EQ("seen\r\n", text);
    // Nothing in /tmp that a crash could leave: a file in memory, or one removed at once.
    EXPECT_TRUE(target.rfind("/memfd:", 0) == 0 || target.find(" (deleted)") != std::string::npos) << target;
}
