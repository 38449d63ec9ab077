#pragma once
// Shared by the point, device and connection tests: a working folder, a driven clock, the worker
// (the device makes a task) and the global device, with or without a rOzo device under it.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <string>

#include "core/StateMachineWorker.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "devices/z2ez/Z2EZ_Connections.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr char kPointA[] = "a0000000-0000-4000-8000-00000000000a";
inline constexpr char kPointB[] = "b0000000-0000-4000-8000-00000000000b";
inline constexpr char kPointC[] = "c0000000-0000-4000-8000-00000000000c";

inline json_t* Json(const char* text) {
    json_error_t e;
    json_t* j = json_loads(text, 0, &e);
    EXPECT_NE(nullptr, j) << e.text << " in " << text;
    return j;
}

inline ComValue Val(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

inline std::string PointFile(const char* id) { return std::string("Z2EZ/UUID(") + id + ").json"; }
inline std::string ChangeLog(const char* id) { return std::string("Z2EZ/write/UUID(") + id + ").log"; }

class Z2EZTest : public ::testing::Test {
  protected:
    // rozo: whether the device gets a rOzo device of its own (a transport without a network).
    void StartDevice(bool rozo = false) {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        wComDevice* d = nullptr;
        if (rozo) {
            controller_ = UUIDValue("c0a1b2c3-0000-4000-8000-0000000000c0");
            d = node_.Device(controller_);
            ASSERT_NE(nullptr, d);
        }
        CaptureStdout quiet;
        ASSERT_EQ(0, Z2EZDevice_InitializePtr("Z2EZ", "Lab", d, &g_Z2EZDevice));
    }
    void SetUp() override { StartDevice(); }
    void TearDown() override {
        CaptureStdout quiet;
        for (auto& p : points_) Z2EZ_Dispose(p.get());
        points_.clear();
        Z2EZDevice_DisposeGlobal();
        StateMachineWorker_Dispose();
    }

    // A point the fixture disposes; nullptr when Z2EZ_Initialize failed (its result in *rc).
    Z2EZ* Make(const char* id, int direction, uint8_t type, unsigned scope = 5, const char* initial = nullptr,
               int* rc = nullptr) {
        auto p = std::make_unique<Z2EZ>();
        json_t* meta = initial ? Json(initial) : nullptr;
        const ComValue v = UUIDValue(id);
        int r;
        {
            CaptureStdout quiet;
            r = Z2EZ_Initialize(p.get(), &v, direction, type, scope, meta);
        }
        json_decref(meta);
        if (rc) *rc = r;
        if (r != 0) return nullptr;
        points_.push_back(std::move(p));
        return points_.back().get();
    }
    void Drop(Z2EZ* p) {
        CaptureStdout quiet;
        Z2EZ_Dispose(p);
        for (auto it = points_.begin(); it != points_.end(); ++it)
            if (it->get() == p) {
                points_.erase(it);
                break;
            }
    }
    // One device pass at the clock's time.
    void Pass() {
        CaptureStdout quiet;
        Z2EZDevice_Work(g_Z2EZDevice, clock_.Monotonic());
    }
    json_t* Stored(const char* id) {
        const std::string text = ReadFile(PointFile(id));
        if (text.empty()) return nullptr;
        return Json(text.c_str());
    }

    TempWorkDir dir_;
    TestClock clock_;
    Node node_;
    ComValue controller_{};
    std::vector<std::unique_ptr<Z2EZ>> points_;
};

}  // namespace vz::test
