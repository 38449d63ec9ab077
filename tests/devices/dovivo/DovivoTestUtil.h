#pragma once
// A working folder, a driven clock and one open time-series store, for the store's and the
// stream device's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/types/ComValue.h"
#include "devices/dovivo/DovivoVE.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr char kStoreId[] = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
inline constexpr uint64_t kMinute = 60000;
// 2024-01-01 10:17:31 UTC
inline constexpr uint64_t kWallAt = 1704104251000ull;

inline ComValue Value(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    int r;
    {
        CaptureStdout quiet;  // the parser shows what it read
        r = ComValue_Parse(text, &v);
    }
    EXPECT_GT(r, 0) << text;
    return v;
}

inline std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

inline std::string StorePath(const char* id = kStoreId, const char* folder = "cdb") {
    return std::string(folder) + "/" + id + ".cdb";
}

class DovivoVEStoreTest : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // Opens the store of `id` in "cdb": DovivoVE_Initialize's result.
    int Open(const char* id = kStoreId) {
        Close();
        CaptureStdout quiet;
        const int r = DovivoVE_Initialize(&store_, nullptr, id);
        open_ = r >= 0;
        return r;
    }
    // Opens and creates a new series.
    void Make(uint8_t type, uint64_t interval = kMinute, uint64_t start = 0, const char* id = kStoreId) {
        ASSERT_EQ(1, Open(id));
        CaptureStdout quiet;
        ASSERT_EQ(0, DovivoVE_Create(&store_, start, interval, type));
    }
    void Close() {
        if (open_) DovivoVE_Dispose(&store_);
        open_ = false;
    }
    // SetValue at `at` (0: now); the slot time comes back through `slot` when given.
    int Set(uint64_t at, const ComValue& v, int force, uint64_t* slot = nullptr, std::string* printed = nullptr) {
        uint64_t t = at;
        CaptureStdout capture;
        const int r = DovivoVE_SetValue(&store_, &t, &v, force);
        const std::string out = capture.Stop();
        if (printed) *printed = out;
        if (slot) *slot = t;
        return r;
    }
    int Set(uint64_t at, const char* text, int force = 1, uint64_t* slot = nullptr) {
        return Set(at, Value(text), force, slot);
    }
    struct Got {
        int result;
        std::string value;  // "" unless found
        uint64_t time;
        ComValue raw;
    };
    Got Get(uint64_t at, int stepBack = 0) {
        uint64_t t = at;
        ComValue v;
        ComValue_Clear(&v);
        CaptureStdout quiet;
        const int r = DovivoVE_GetValue(&store_, &t, &v, stepBack);
        return {r, r == 0 ? Text(v) : "", t, v};
    }
    uint64_t Start() const { return store_.m_StartTime; }
    // The time of slot n plus `into` ms.
    uint64_t SlotTime(uint64_t n, uint64_t into = 0) const { return store_.m_StartTime + n * store_.m_Interval + into; }
    std::string FileBytes() const { return ReadFile(StorePath()); }

    TempWorkDir dir_;
    TestClock clock_{5000, kWallAt};
    DovivoVE store_{};
    bool open_ = false;
};

}  // namespace vz::test
