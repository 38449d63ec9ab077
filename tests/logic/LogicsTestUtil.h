#pragma once
// A working folder with the worker, the virtual model and a started logic engine, and program
// documents of gate blocks, for the engine's and the programs' tests.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "devices/virtual/VirtualManager.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/Sender.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr char kProgA[] = "11111111-2222-4333-8444-5555555555ab";
inline constexpr char kProgB[] = "66666666-7777-4888-9999-aaaaaaaaaaaa";
inline constexpr uint32_t kNOT = 204;
inline constexpr uint32_t kAND = 201;

inline std::string JsonText(const json_t* value) {
    char* t = value ? jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    std::string s = t ? t : "null";
    WAllocator_Free(t);
    return s;
}

inline json_t* JsonParse(const std::string& text) {
    json_error_t error;
    json_t* v = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(nullptr, v) << text << ": " << error.text;
    return v;
}

// The gate pair every program test runs: NOT #1 (unwired: off) into AND #2 with its output
// inverted (so "Output" of #2 is on). `andMembers` replaces the AND block's constants.
inline std::string GateBlocks(const std::string& andMembers = R"("constant": {"InvertOutput": true})") {
    return "[" + BlockJson(1, kNOT) + "," +
           BlockJson(2, kAND, andMembers + ", \"input\": [" + WireJson("BOOL", "Input1", 1, "Output") + "]") + "]";
}

// A program document: version, "hash" and "file" with uuid, name, description and the blocks;
// `fileMembers` and `topMembers` add members (text without braces).
inline std::string ProgramDoc(const char* uuidText, const char* name, int version = 4,
                              const std::string& fileMembers = "", const std::string& topMembers = "",
                              const std::string& blocks = GateBlocks()) {
    std::string s = "{\"version\": " + std::to_string(version) + ", \"hash\": {\"t\": 0, \"h\": \"\", \"s\": true}, ";
    if (!topMembers.empty()) s += topMembers + ", ";
    s += "\"file\": {\"uuid\": \"" + std::string(uuidText) + "\", \"name\": \"" + name +
         "\", \"description\": \"about " + name + "\", \"pulseInterval\": 1.0, \"block\": " + blocks;
    if (!fileMembers.empty()) s += ", " + fileMembers;
    return s + "}}";
}

inline std::string ProgramPath(const char* uuidText) { return std::string("Logics/apps/") + uuidText + ".wlogic"; }

// The "Output" byte of a program's block.
inline int GateOutput(LogicsApp* program, uint32_t id) {
    LogicsBlock* block = LogicsApp_GetBlock(program, id);
    void* address = nullptr;
    if (!block || LogicsBlock_GetOutput(block, "BOOL", "Output", &address) != 1) return -1;
    return *static_cast<uint8_t*>(address);
}

class LogicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        SilenceStdout quiet;
        ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    }
    void TearDown() override {
        SilenceStdout quiet;
        Stop();
        VirtualManager_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    // Starts the engine on "Logics" (what it printed goes to `printed`).
    int Start(std::string* printed = nullptr) {
        CaptureStdout out;
        const int r = Logics_Initialize(Logics_Root, &engine_);
        if (printed) *printed = out.Stop();
        return r;
    }
    void Stop() {
        if (engine_) Logics_Dispose(engine_);
        engine_ = nullptr;
    }
    void WriteProgram(const char* uuidText, const std::string& doc) {
        ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps"));
        ASSERT_TRUE(WriteFile(ProgramPath(uuidText), doc));
    }
    LogicsApp* Program(const char* uuidText) { return Logics_GetApplication(engine_, uuidText); }

    // A request as the session hands it on: the code, and the data as compact text ("none").
    // Requests come from a signer the signature proved, unless `sender` says otherwise.
    int Request(const char* method, const std::string& body, std::string* data = nullptr,
                std::string* printed = nullptr, Sender sender = Sender::Verified) {
        ComMessage message;
        ComMessage_Clear(&message);
        EXPECT_EQ(0, ComMessage_SetMethodString(&message, method));
        SetSender(&message, sender);
        json_t* json = JsonParse(body);
        json_t* out = nullptr;
        CaptureStdout capture;
        const int code = Logics_JSONMessageReceived(engine_, &message, json, &out);
        const std::string text = capture.Stop();
        if (printed) *printed = text;
        if (data) *data = out ? JsonText(out) : "none";
        jansson_free(out);
        jansson_free(json);
        return code;
    }

    TempWorkDir dir_;
    TestClock clock_{500000, 1704067200000ull};
    Logics* engine_ = nullptr;
};

}  // namespace vz::test
