#pragma once
// A working folder with the worker and the virtual model, for the virtual model's tests.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/types/ComValue.h"
#include "core/util/jansson_extend.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/virtual/VirtualPoint.h"
#include "tests/support/Sender.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr char kDevA[] = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr char kDevB[] = "bbbbbbbb-0000-4000-8000-000000000002";

inline ComValue Val(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

inline std::string Compact(const json_t* value) {
    char* t = value ? jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    std::string s = t ? t : "null";
    WAllocator_Free(t);
    return s;
}

inline json_t* Parse(const std::string& text) {
    json_error_t error;
    json_t* v = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(nullptr, v) << text << ": " << error.text;
    return v;
}

class VirtualModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    }
    void TearDown() override {
        CaptureStdout quiet;
        VirtualManager_DisposeGlobal();
        StateMachineWorker_Dispose();
    }

    // A device of type "device" with the given id and name (created, or found: the result).
    VirtualDevice* Device(const char* id, const char* name = "Test", int* result = nullptr) {
        CaptureStdout quiet;
        json_t* record = json_pack("{s:s, s:s, s:s, s:s}", "id", id, "type", "device", "model", "TEST", "name", name);
        VirtualDevice* device = nullptr;
        const int r = VirtualManager_CreateDevice(g_VirtualManager, record, &device);
        if (r != 0) jansson_free(record);
        if (result) *result = r;
        EXPECT_LE(0, r);
        return device;
    }
    VirtualPoint* Point(VirtualDevice* device, const char* name, int direction, int type,
                        const char* value = nullptr) {
        CaptureStdout quiet;
        json_t* json = json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", type);
        if (value) json_object_set_new(json, "value", json_string(value));
        VirtualPoint* point = nullptr;
        EXPECT_EQ(0, VirtualDevice_CreatePoint(device, json, &point));
        return point;
    }
    // One work pass of the manager at monotonic time `now`.
    void WorkAt(uint64_t now) {
        clock_.SetMonotonic(now);
        VirtualManager_Work(g_VirtualManager, now);
    }
    // A request with a STRING method, as a session hands it on: the code, and the data as
    // compact text ("none" without data).
    // Requests come from a signer the signature proved, unless `sender` says otherwise.
    int Request(const char* method, const std::string& body, std::string* data = nullptr,
                std::string* printed = nullptr, Sender sender = Sender::Verified) {
        ComMessage message;
        ComMessage_Clear(&message);
        EXPECT_EQ(0, ComMessage_SetMethodString(&message, method));
        SetSender(&message, sender);
        json_t* json = Parse(body);
        json_t* out = nullptr;
        CaptureStdout capture;
        const int code = VirtualManager_JSON_Received(g_VirtualManager, &message, json, &out);
        const std::string text = capture.Stop();
        if (printed) *printed = text;
        if (data) *data = out ? Compact(out) : "none";
        jansson_free(out);
        jansson_free(json);
        return code;
    }

    TempWorkDir dir_;
    TestClock clock_{100000};
};

}  // namespace vz::test
