#pragma once
// A working folder with the worker, the virtual model and a Shelly server whose receiver listens
// on a free port of 127.0.0.1 (or not at all), for the Shelly devices' tests.
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComValue.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "devices/shelly/Shelly2Device.h"
#include "devices/shelly/Shelly2Server.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/http/SimpleHTTPClient.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr char kPlugID[] = "5e11e000-0000-4000-8000-000000000001";
inline constexpr char kI4ID[] = "5e11e000-0000-4000-8000-000000000002";

class ShellyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    }
    void TearDown() override {
        CaptureStdout quiet;
        Shelly2Server_DisposeGlobal();
        SimpleHTTPClient_DisposeAll();
        VirtualManager_DisposeGlobal();
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    // Starts the server: listening on a free port when listen, else with the receiver off.
    // Answers what it printed.
    std::string StartServer(bool listen = false) {
        port = listen ? FreePort() : 0;
        EXPECT_EQ(0, Args_Add("shelly_port", listen ? std::to_string(port).c_str() : ""));
        EXPECT_EQ(0, Args_Add("shelly_address", "127.0.0.1"));
        CaptureStdout out;
        EXPECT_EQ(0, Shelly2Server_InitializeGlobal());
        return out.Stop();
    }
    static void WriteDeviceFile(const std::string& name, const std::string& json) {
        ASSERT_EQ(0, Folder_CreateRecursive("Shelly/devices"));
        ASSERT_TRUE(WriteFile("Shelly/devices/" + name, json));
    }
    static std::string PlugRecord(const std::string& id, const std::string& ip, const std::string& name = "Kettle") {
        return "{\"id\": \"" + id + "\", \"type\": \"SHPLG-S\", \"name\": \"" + name + "\", \"ip\": \"" + ip + "\"}";
    }
    static Shelly2Device* Device(int index) {
        return g_Shelly2Server ? static_cast<Shelly2Device*>(LinkedList_Get(&g_Shelly2Server->devices, index)) : nullptr;
    }
    static VirtualPoint* Point(Shelly2Device* device, const char* name) {
        VirtualPoint* point = nullptr;
        if (!device || VirtualDevice_GetPoint(device->virtualDevice, name, &point) != 0) return nullptr;
        return point;
    }
    static ComValue Bool(bool on) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_BOOL;
        v.length = 1;
        v.value.boolean = on ? 1 : 0;
        return v;
    }
    // One worker pass 10 ms of driven time later.
    void Pass(int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock.Advance(10);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
    }
    // Worker passes with a ms of real time between them until done() or `passes`.
    template <typename F>
    bool DriveUntil(F done, int passes = 3000) {
        for (int i = 0; i < passes; ++i) {
            if (done()) return true;
            poll(nullptr, 0, 1);
            Pass();
        }
        return done();
    }

    TempWorkDir dir;
    TestClock clock;
    int port = 0;
};

// A plain client socket on 127.0.0.1:port (blocking; the test's own side).
inline int ConnectLocal(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// What arrived on the socket without waiting; `closed` is set when the peer ended it.
inline std::string ReadAvailable(int fd, bool* closed) {
    std::string text;
    *closed = false;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace vz::test
