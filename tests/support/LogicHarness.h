#pragma once
// The logic test harness: runs blocks of the block framework the way a program runs them,
// without the engine or the program loader. It keeps its own minimal program: a block list with
// the storage folder "Logics/storage" inside a fresh working folder, the settings document, the
// intervals of the program document, and a pulse counter that follows the program task's rule.
//
//   LogicHarness h;
//   h.Load(R"([{"id":1,"type":201,"uuid":"...","constant":{"InvertOutput":true}}])");
//   h.SetBool(1, "Input1", 1);
//   h.Pass();                       // one pass (a pulse when one is due)
//   EXPECT_EQ(h.Bool(1, "Output"), 0);
//
// Inputs set by the test are cells the harness owns; their addresses are stored in the block's
// input slot as a wire would. Output and input look-ups go through the block's own port
// operations, so a wrong port type or name is a test failure.
#include <jansson.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/util/wString.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockList.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

// A fixed uuid per block number, for block lists written in tests:
// "00000000-0000-4000-8000-<id as 12 hex digits>".
std::string BlockUuid(uint32_t id);
// One block element: {"id": id, "type": type, "uuid": BlockUuid(id)} plus `members` (the text of
// further members, such as "\"constant\": {...}", without braces).
std::string BlockJson(uint32_t id, uint32_t type, const std::string& members = "");
// One wire element: {"type": type, "name": input, "output": output, "block": from}.
std::string WireJson(const char* type, const char* input, uint32_t from, const char* output);

struct LogicHarnessOptions {
    bool ownWorkDir = true;  // make and enter a fresh working folder (and remove it afterwards)
    bool ownClock = true;    // drive SystemMonotonicMS and SystemTimeMS from a TestClock
};

class LogicHarness {
public:
    LogicHarness() : LogicHarness(LogicHarnessOptions{}) {}
    explicit LogicHarness(LogicHarnessOptions options);
    ~LogicHarness();  // disposes the blocks (they write pending storage), then the folder
    LogicHarness(const LogicHarness&) = delete;
    LogicHarness& operator=(const LogicHarness&) = delete;

    // The program settings document ({"block": [{"uuid": ..., "data": {...}}]}) used from the next
    // Load on. False when the text is not a JSON object.
    bool SetSettings(const std::string& json);
    // Marks the next Load as a template import (every block gets a fresh uuid).
    void SetImportingTemplate(bool on) { importing_ = on; }

    // Loads a block array ("[...]"), a page document ({"block": [...]}) or a program document
    // ({"version": 4, "file": {"block": [...], "pulseInterval": ..., "storageInterval": ...}}):
    // unloads what was loaded, creates the blocks in array order and wires them. Answers the
    // number of blocks created, or -1 when the text is not JSON or holds no block array.
    int Load(const std::string& json);
    // Disposes the blocks and loads the same document again (stored values come back from files).
    int Reload();
    void Unload();
    // The loaded document (its blocks' elements are the blocks' JSON).
    json_t* Document() const { return document_; }

    // The engine clock (monotonic) and the wall clock.
    TestClock& Clock();
    void SetEngineTime(double seconds);
    double EngineTime() const;
    void SetWallTime(uint64_t ms);
    void AdvanceMS(uint64_t ms);

    // One pass as the program's task makes it: now from the monotonic clock, a pulse when the
    // next pulse time has come. Answers the pass's pulse number, or -1.
    int32_t Pass();
    // One pass with the given now (seconds) and pulse (-1: between pulses); the pulse counter of
    // the program is left alone.
    void PassAt(double now, int32_t pulse);
    // `passes` passes, advancing the clocks by stepMS before each one.
    void Run(int passes, uint64_t stepMS);
    double PulseInterval() const { return pulseInterval_; }
    double StorageInterval() const { return list_.storageInterval; }

    // Inputs driven by the test. The value sits in a cell of the harness wired into the input.
    void SetBool(uint32_t id, const char* input, uint8_t value);
    void SetDec(uint32_t id, const char* input, double value);
    void SetString(uint32_t id, const char* input, const char* value);
    // Clears the input slot (the input reads as unwired).
    void Unwire(uint32_t id, const char* type, const char* input);
    // The address in the input slot (null: unwired).
    const void* InputSource(uint32_t id, const char* type, const char* input);

    // Outputs. A missing block or port is a test failure (and answers 0 or "").
    uint8_t Bool(uint32_t id, const char* output);
    double Dec(uint32_t id, const char* output);
    std::string String(uint32_t id, const char* output);
    // The address of an output field, or null when the block has no such port.
    void* OutputAddress(uint32_t id, const char* type, const char* output);

    LogicsBlock* Block(uint32_t id) const;
    LogicsBlockList& List() { return list_; }
    size_t BlockCount() const { return list_.blocks.count; }

    // Block storage: the file path, its text ("" when there is none) and one stored value as
    // compact JSON text (nullopt when the file or the key is missing).
    std::string StoragePath(uint32_t id) const;
    std::string StorageText(uint32_t id) const;
    std::optional<std::string> StoredValue(uint32_t id, const char* key) const;

    static constexpr const char* kStorageFolder = "Logics/storage";

private:
    struct InputCell {
        uint32_t id;
        std::string type;
        std::string input;
        bool wired;  // false once the test unwired it (cells are never erased: slots hold their addresses)
        uint8_t byte;
        double number;
        wString text;
    };
    InputCell& Cell(uint32_t id, const char* type, const char* input);
    void* CellAddress(InputCell& cell);
    bool Wire(uint32_t id, const char* type, const char* input, void* address);
    int LoadText(const std::string& json);
    void ReleaseCells();

    std::unique_ptr<TempWorkDir> workDir_;
    std::unique_ptr<TestClock> clock_;
    LogicsBlockList list_{};
    json_t* document_ = nullptr;
    json_t* settings_ = nullptr;
    std::string text_;
    bool importing_ = false;
    double pulseInterval_ = 1.0;
    double nextPulse_ = 0.0;
    int32_t pulseCounter_ = 0;
    std::deque<InputCell> cells_;
};

// Loads `json` into the harness again and again with the n-th allocation from the start of the
// load failing, n = 1, 2, ..., until a load creates `blocks` blocks. Every failed load must leave
// nothing allocated once unloaded (a leak is a test failure). Answers how many loads failed
// before the one that succeeded, or -1 when none succeeded within `maxTries` or a load leaked.
int LoadUnderAllocationFailures(LogicHarness& h, const std::string& json, int blocks, int maxTries = 500);

// Creates the block of `element` in the harness's list again and again with the n-th allocation
// failing, n = 1, 2, ..., until it is created (at most 49 failures). Every failed creation must
// answer -1 (the first allocation) or -2, leave no block and nothing allocated; the created block
// is disposed and must leave nothing either. Counts the failed creations in `failures`. Call it
// under ASSERT_NO_FATAL_FAILURE.
void InitializeUnderAllocationFailures(LogicHarness& h, json_t* element, int* failures);

// Sends standard output to /dev/null while alive (loads print a line per block).
class SilenceStdout {
public:
    SilenceStdout();
    ~SilenceStdout();
    SilenceStdout(const SilenceStdout&) = delete;
    SilenceStdout& operator=(const SilenceStdout&) = delete;

private:
    int savedFd_ = -1;
};

}  // namespace vz::test
