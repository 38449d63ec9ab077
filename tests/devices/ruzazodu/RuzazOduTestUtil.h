#pragma once
// The RuzazOdu line for tests: the controller's network (RuzazOdu) on one side of a
// pseudo-terminal pair, a simulated field device on the other, the virtual model beside it,
// driven by a test clock through the task worker.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "devices/ruzazodu/RuzazOdu.h"
#include "devices/ruzazodu/RuzazOduDevice.h"
#include "devices/ruzazodu/RuzazOduPeripheral.h"
#include "devices/virtual/VirtualManager.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/RuzazOduSimulator.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr uint8_t kDeviceMac[6] = {0x02, 0x52, 0x5A, 0x00, 0x00, 0x01};
inline constexpr uint8_t kControllerMac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
inline constexpr char kNetworkText[] = "c0ffee00-1111-4222-8333-444455556666";
// Peripherals of the simulated device (their ComIDs carry its MAC address): a writable switch and
// a readable lamp, both BOOL.
inline constexpr char kSwitch[] = "4b1d0001-0001-0109-0001-02525a000001";
inline constexpr char kLamp[] = "4b1d0001-0002-0109-0002-02525a000001";

inline ComValue BoolOf(bool on) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.length = 1;
    v.value.boolean = on ? 1 : 0;
    return v;
}

inline ComValue UI8Of(uint8_t n) {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt8(&v, n);
    return v;
}

inline std::string TextOf(const ComValue& v) { return ComValue_ToString(&v); }

class RuzazOduLine {
public:
    explicit RuzazOduLine(bool withModel = true) {
        saved_ = g_RoreRava;
        RoreRava_BuildDeviceID(kControllerMac, &g_RoreRava.deviceID);
        g_RoreRava.networkId = UUIDValue(kNetworkText);
        stream.fd = pty.master;
        SilenceStdout quiet;
        EXPECT_EQ(0, StateMachineWorker_Initialize());
        if (withModel) {
            EXPECT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
        }
    }
    ~RuzazOduLine() {
        Stop();
        SilenceStdout quiet;
        VirtualManager_DisposeGlobal();
        StateMachineWorker_Dispose();
        g_RoreRava = saved_;
    }
    RuzazOduLine(const RuzazOduLine&) = delete;
    RuzazOduLine& operator=(const RuzazOduLine&) = delete;

    std::string LinePath() const { return pty.Ok() ? ttyname(pty.slave) : ""; }
    int Start() {
        SilenceStdout quiet;
        return RuzazOdu_InitializePtr(RuzazOdu_Folder, LinePath().c_str(), &net);
    }
    void Stop() {
        SilenceStdout quiet;
        RuzazOdu_DisposePtr(&net);
    }

    // One pass of both sides, stepMS after the last; the device is left out while silent.
    void Pass(uint64_t stepMS = 10) {
        clock.Advance(stepMS);
        {
            SilenceStdout quiet;
            StateMachineWorker_Work(nullptr);
        }
        if (!silent) sim.Work(clock.Monotonic());
    }
    void Run(uint64_t ms, uint64_t stepMS = 10) {
        for (uint64_t t = 0; t < ms; t += stepMS) Pass(stepMS);
    }
    bool RunUntil(const std::function<bool()>& done, uint64_t maxMS, uint64_t stepMS = 10) {
        for (uint64_t t = 0; t <= maxMS; t += stepMS) {
            if (done()) return true;
            Pass(stepMS);
        }
        return done();
    }
    // Binds the simulated device: true when it was answered.
    bool Bind() {
        SimAnswer* a = sim.Bind();
        return a && RunUntil([a] { return a->answered; }, 3000);
    }

    RuzazOduDevice* Device(uint32_t index = 0) const {
        return net ? static_cast<RuzazOduDevice*>(LinkedList_Get(&net->m_Devices, index)) : nullptr;
    }
    RuzazOduPeripheral* Peripheral(const char* id, uint32_t device = 0) const {
        RuzazOduDevice* d = Device(device);
        return d ? RuzazOduDevice_GetPeripheral(d, id) : nullptr;
    }

    TempWorkDir dir;
    TestClock clock;
    PtyPair pty;
    FdStream stream;
    RuzazOduSimulator sim{&stream, FdStream::Read, FdStream::Write, kDeviceMac, StringValue("Lamp"), UI8Of(3)};
    RuzazOdu* net = nullptr;
    bool silent = false;

private:
    RoreRava saved_{};
};

// A device file as the controller writes it.
inline std::string DeviceFile(const std::string& remote, const std::string& peripherals,
                              const std::string& function = "STRING(Lamp)", const std::string& channel = "UI8(3)") {
    return "{\"version\": 1, \"function\": \"" + function + "\", \"channel\": \"" + channel +
           "\", \"power\": 0, \"remote\": \"" + remote + "\", \"peripherals\": [" + peripherals + "]}";
}

inline std::string PeripheralEntry(const char* id, const std::string& local, const std::string& remote) {
    return "{\"id\": \"" + std::string(id) + "\", \"local\": \"" + local + "\", \"remote\": \"" + remote + "\"}";
}

// The device file's document, or NULL.
inline json_t* LoadDocument(const std::string& path) {
    json_error_t error;
    return json_loads(ReadFile(path).c_str(), 0, &error);
}

}  // namespace vz::test
