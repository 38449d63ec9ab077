/*
 * Runs logic blocks from a JSON document under a test's control. Loading reads and connects the
 * blocks in list_, and Pass works them at the engine time with a pulse number when one is due.
 * Inputs are driven by pointing a block's input slot at a cell owned by the harness, and outputs
 * are read through their addresses. The parsed document stays in document_ while the blocks live,
 * and the cells must stay in place while they are wired. The helpers at the end repeat loads and
 * initializations with failing allocations and check that nothing is left behind.
 */
#include "tests/support/LogicHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"

namespace vz::test {

// The id fills the last twelve hex digits, so 255 ends in 0000000000ff. StoragePath falls back on
// the same pattern.
std::string BlockUuid(uint32_t id) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012x", id);
    return text;
}

// `members` is raw JSON without a leading comma, such as the text of further keys; nothing is
// checked or escaped.
std::string BlockJson(uint32_t id, uint32_t type, const std::string& members) {
    std::string s = "{\"id\": " + std::to_string(id) + ", \"type\": " + std::to_string(type) + ", \"uuid\": \"" +
                    BlockUuid(id) + "\"";
    if (!members.empty()) s += ", " + members;
    return s + "}";
}

std::string WireJson(const char* type, const char* input, uint32_t from, const char* output) {
    return std::string("{\"type\": \"") + type + "\", \"name\": \"" + input + "\", \"output\": \"" + output +
           "\", \"block\": " + std::to_string(from) + "}";
}

LogicHarness::LogicHarness(LogicHarnessOptions options) {
    if (options.ownWorkDir) workDir_ = std::make_unique<TempWorkDir>();
    if (options.ownClock) clock_ = std::make_unique<TestClock>();
    // ADD_FAILURE records a failure and carries on; the fatal ASSERT macros return from the
    // function and cannot be used in a constructor.
    if (Folder_CreateRecursive(kStorageFolder) != 0) ADD_FAILURE() << "cannot make " << kStorageFolder;
    LogicsBlockList_Initialize(&list_, nullptr, kStorageFolder);
}

// Blocks go first, as their inputs may point into the cells and their list at the settings.
LogicHarness::~LogicHarness() {
    Unload();
    ReleaseCells();
    jansson_free(settings_);
}

// Text that is not a JSON object is refused and the earlier settings stay. New settings reach the
// list at the next load.
bool LogicHarness::SetSettings(const std::string& json) {
    json_t* settings = jansson_parse(json.c_str());
    if (!json_is_object(settings)) {
        jansson_free(settings);
        return false;
    }
    jansson_free(settings_);
    settings_ = settings;
    return true;
}

void LogicHarness::ReleaseCells() {
    // The text is disposed whatever the cell's type, because Cell initializes it for all of them.
    for (InputCell& cell : cells_) wString_Dispose(&cell.text);
    cells_.clear();
}

void LogicHarness::Unload() {
    LogicsBlockList_Dispose(&list_);
    jansson_free(document_);
    document_ = nullptr;
}

// Returns the number of blocks created, or -1 when the text does not parse or holds no block
// array. The previous blocks are gone in either case. Accepted are a bare array, an object with
// "block", and an object whose "file" holds "block"; the last can also set the pulse and storage
// intervals, which are otherwise 1 and 60.
int LogicHarness::LoadText(const std::string& json) {
    LogicsBlockList_Dispose(&list_);
    jansson_free(document_);
    document_ = nullptr;
    json_t* doc = jansson_parse(json.c_str());
    if (!doc) return -1;
    json_t* blocks = nullptr;
    double storageInterval = 60.0;
    pulseInterval_ = 1.0;
    if (json_is_array(doc)) {
        blocks = doc;
    } else if (json_t* file = json_object_get(doc, "file"); json_is_object(file)) {
        blocks = json_object_get(file, "block");
        pulseInterval_ = JSON_getDouble(file, "pulseInterval", 1.0, nullptr);
        storageInterval = JSON_getDouble(file, "storageInterval", 60.0, nullptr);
    } else {
        blocks = json_object_get(doc, "block");
    }
    if (!json_is_array(blocks)) {
        jansson_free(doc);
        return -1;
    }
    // `blocks` is a borrowed part of this tree, so the tree is kept rather than freed after
    // reading. Reload writes it out again.
    document_ = doc;
    list_.settings = settings_;
    list_.storageInterval = storageInterval;
    // Set for the reading step alone, and importing_ is used up by it: a later Reload reads the
    // blocks as ordinary ones. A load that returned -1 above leaves importing_ set for the next.
    list_.importingTemplate = importing_ ? 1 : 0;
    const int created = LogicsBlockList_ReadBlocks(&list_, blocks);
    list_.importingTemplate = 0;
    importing_ = false;
    // Connecting comes before the loop below, so that a driven cell replaces whatever was put in
    // its slot. An input not found there is passed over without a test failure.
    LogicsBlockList_ConnectBlocks(&list_);
    // Inputs the test drives stay driven across a reload.
    for (InputCell& cell : cells_)
        if (cell.wired) Wire(cell.id, cell.type.c_str(), cell.input.c_str(), CellAddress(cell));
    return created;
}

// A fresh start: driven inputs are forgotten and pulses count from 1 again, whereas Reload keeps
// both the cells and the pulse schedule.
int LogicHarness::Load(const std::string& json) {
    ReleaseCells();
    nextPulse_ = 0.0;
    pulseCounter_ = 0;
    return LoadText(json);
}

int LogicHarness::Reload() {
    if (!document_) return -1;
    // The document as it stands now: a template import has written its new uuids into it.
    char* text = jansson_dumps(document_, JSON_COMPACT);
    // Copied because LoadText frees document_ before it parses the new text.
    std::string copy = text ? text : "";
    WAllocator_Free(text);
    return LoadText(copy);
}

TestClock& LogicHarness::Clock() {
    if (!clock_) {
        ADD_FAILURE() << "the harness was made without its own clock";
        // A reference has to be returned and there is no clock to refer to, so the test program
        // cannot go on.
        std::abort();
    }
    return *clock_;
}

void LogicHarness::SetEngineTime(double seconds) {
    // Rounded, not truncated: 1.005 * 1000 falls just below 1005 in floating point and would lose
    // a millisecond.
    Clock().SetMonotonic(static_cast<uint64_t>(std::llround(seconds * 1000.0)));
}

double LogicHarness::EngineTime() const { return static_cast<double>(SystemMonotonicMS()) / 1000.0; }

void LogicHarness::SetWallTime(uint64_t ms) { Clock().SetWall(ms); }

void LogicHarness::AdvanceMS(uint64_t ms) { Clock().Advance(ms); }

// Returns the pulse number handed to the blocks, or -1 for a pass without one. The first pass
// after Load has a pulse.
int32_t LogicHarness::Pass() {
    const double now = EngineTime();
    int32_t pulse = -1;
    if (nextPulse_ <= now) {
        // Counted from this pass, not from the time the pulse was due, so late passes are not made
        // up for. With an interval of 1 s, passes at 0, 0.4, 1.3 and 2.0 s give 1, -1, 2 and -1.
        nextPulse_ = now + pulseInterval_;
        pulse = ++pulseCounter_;
    }
    LogicsBlockList_Work(&list_, now, pulse);
    return pulse;
}

// Leaves the clock and the pulse schedule untouched; the caller chooses both values.
void LogicHarness::PassAt(double now, int32_t pulse) { LogicsBlockList_Work(&list_, now, pulse); }

void LogicHarness::Run(int passes, uint64_t stepMS) {
    for (int i = 0; i < passes; ++i) {
        // Time moves before the pass, so the first one already runs stepMS later than the present.
        AdvanceMS(stepMS);
        Pass();
    }
}

LogicsBlock* LogicHarness::Block(uint32_t id) const { return LogicsBlockList_GetBlock(&list_, id); }

// Finds the cell for this input or makes one, and marks it as wired so that LoadText restores it.
// Blocks hold addresses inside the cells, so cells_ must not move its elements when it grows.
LogicHarness::InputCell& LogicHarness::Cell(uint32_t id, const char* type, const char* input) {
    for (InputCell& cell : cells_) {
        if (cell.id == id && cell.type == type && cell.input == input) {
            cell.wired = true;
            return cell;
        }
    }
    InputCell& cell = cells_.emplace_back();
    cell.wired = true;
    cell.id = id;
    cell.type = type;
    cell.input = input;
    cell.byte = 0;
    cell.number = 0.0;
    cell.text = wString{};
    if (wString_Initialize(&cell.text, 16) != 0) ADD_FAILURE() << "no memory for an input text";
    return cell;
}

// The field must match what a block reads for the port type: a byte for BOOL, a double for DEC, a
// wString for the rest.
void* LogicHarness::CellAddress(InputCell& cell) {
    if (cell.type == LogicsPort_BOOL) return &cell.byte;
    if (cell.type == LogicsPort_DEC) return &cell.number;
    return &cell.text;
}

// Stores the address in the block's input slot, replacing any connection there; null disconnects
// it. The block reads through the pointer, so later changes to the cell need no new wiring.
bool LogicHarness::Wire(uint32_t id, const char* type, const char* input, void* address) {
    void** slot = nullptr;
    if (LogicsBlock_GetInput(Block(id), type, input, &slot) != 1 || !slot) return false;
    *slot = address;
    return true;
}

void LogicHarness::SetBool(uint32_t id, const char* input, uint8_t value) {
    InputCell& cell = Cell(id, LogicsPort_BOOL, input);
    cell.byte = value;
    if (!Wire(id, LogicsPort_BOOL, input, &cell.byte)) ADD_FAILURE() << "block #" << id << " has no BOOL input " << input;
}

void LogicHarness::SetDec(uint32_t id, const char* input, double value) {
    InputCell& cell = Cell(id, LogicsPort_DEC, input);
    cell.number = value;
    if (!Wire(id, LogicsPort_DEC, input, &cell.number)) ADD_FAILURE() << "block #" << id << " has no DEC input " << input;
}

void LogicHarness::SetString(uint32_t id, const char* input, const char* value) {
    InputCell& cell = Cell(id, LogicsPort_STRING, input);
    if (wString_Set(&cell.text, value) != 0) ADD_FAILURE() << "no memory for an input text";
    if (!Wire(id, LogicsPort_STRING, input, &cell.text))
        ADD_FAILURE() << "block #" << id << " has no STRING input " << input;
}

void LogicHarness::Unwire(uint32_t id, const char* type, const char* input) {
    for (InputCell& cell : cells_) {
        // Without this the next reload would connect the input again. The cell itself is kept.
        if (cell.id == id && cell.type == type && cell.input == input) cell.wired = false;
    }
    if (!Wire(id, type, input, nullptr)) ADD_FAILURE() << "block #" << id << " has no " << type << " input " << input;
}

// The pointer in the input slot, null when nothing is connected. It can be compared with
// OutputAddress to check a wire; a missing input also gives null but fails the test.
const void* LogicHarness::InputSource(uint32_t id, const char* type, const char* input) {
    void** slot = nullptr;
    if (LogicsBlock_GetInput(Block(id), type, input, &slot) != 1 || !slot) {
        ADD_FAILURE() << "block #" << id << " has no " << type << " input " << input;
        return nullptr;
    }
    return *slot;
}

// Null when there is no such output, without a test failure; Bool, Dec and String report that
// themselves.
void* LogicHarness::OutputAddress(uint32_t id, const char* type, const char* output) {
    void* address = nullptr;
    return LogicsBlock_GetOutput(Block(id), type, output, &address) == 1 ? address : nullptr;
}

uint8_t LogicHarness::Bool(uint32_t id, const char* output) {
    const void* p = OutputAddress(id, LogicsPort_BOOL, output);
    if (!p) {
        ADD_FAILURE() << "block #" << id << " has no BOOL output " << output;
        return 0;
    }
    return *static_cast<const uint8_t*>(p);
}

double LogicHarness::Dec(uint32_t id, const char* output) {
    const void* p = OutputAddress(id, LogicsPort_DEC, output);
    if (!p) {
        ADD_FAILURE() << "block #" << id << " has no DEC output " << output;
        return 0.0;
    }
    return *static_cast<const double*>(p);
}

std::string LogicHarness::String(uint32_t id, const char* output) {
    const void* p = OutputAddress(id, LogicsPort_STRING, output);
    if (!p) {
        ADD_FAILURE() << "block #" << id << " has no STRING output " << output;
        return "";
    }
    const char* text = static_cast<const wString*>(p)->text;
    return text ? text : "";
}

std::string LogicHarness::StoragePath(uint32_t id) const {
    const LogicsBlock* block = Block(id);
    char path[1024];
    // A loaded block gives its own path. The fallback, for instance after Unload, fits blocks
    // whose uuid came from BlockUuid, not those given a new one by a template import.
    if (block && LogicsBlock_GetStoragePath(block, path, sizeof(path)) == 0) return path;
    return std::string(kStorageFolder) + "/" + BlockUuid(id) + ".json";
}

std::string LogicHarness::StorageText(uint32_t id) const {
    const std::string path = StoragePath(id);
    return FileExists(path) ? ReadFile(path) : "";
}

// The value as compact JSON text, so a string keeps its quotes and a stored null gives "null". No
// file, unreadable JSON or a missing key gives nullopt.
std::optional<std::string> LogicHarness::StoredValue(uint32_t id, const char* key) const {
    const std::string text = StorageText(id);
    if (text.empty()) return std::nullopt;
    json_t* storage = jansson_parse(text.c_str());
    json_t* value = json_object_get(storage, key);
    std::optional<std::string> out;
    if (value) {
        // JSON_ENCODE_ANY is needed because the value may be a bare number or string, which
        // jansson otherwise refuses to dump. It must be dumped before `storage`, which owns it, is
        // freed.
        char* dumped = jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
        if (dumped) out = dumped;
        WAllocator_Free(dumped);
    }
    jansson_free(storage);
    return out;
}

// Lets allocation 1 fail, then 2, and so on, until a load creates the expected number of blocks.
// Returns how many tries failed before that: success at n = 8 gives 7, and that load stays in
// place. Returns -1 on a leak or when maxTries runs out.
int LoadUnderAllocationFailures(LogicHarness& h, const std::string& json, int blocks, int maxTries) {
    for (int n = 1; n <= maxTries; ++n) {
        h.Unload();
        // Taken after Unload, so that the count after the failed load and its own Unload can be
        // compared with it.
        const int64_t live = WAllocator_GetStats().live;
        WAllocator_FailAfter(static_cast<uint64_t>(n));
        const int created = h.Load(json);
        // Zero switches the failure off again before the cleanup and the checks.
        WAllocator_FailAfter(0);
        if (created == blocks) return n - 1;
        h.Unload();
        const int64_t leaked = WAllocator_GetStats().live - live;
        if (leaked != 0) {
            ADD_FAILURE() << "a load whose allocation #" << n << " failed left " << leaked << " allocations behind";
            return -1;
        }
    }
    ADD_FAILURE() << "no load succeeded in " << maxTries << " tries";
    return -1;
}

SilenceStdout::SilenceStdout() {
    // Text buffered earlier is pushed out first, or it would end up in /dev/null. The redirection
    // works on the descriptor, so it also covers output that bypasses stdio.
    std::fflush(stdout);
    savedFd_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

SilenceStdout::~SilenceStdout() {
    // Flushed while the descriptor still points at /dev/null, so silenced text left in the buffer
    // does not appear after the restore.
    std::fflush(stdout);
    if (savedFd_ >= 0) {
        dup2(savedFd_, STDOUT_FILENO);
        close(savedFd_);
    }
}

// Repeats the initialization with a later allocation failing each time until one succeeds, and
// counts the failed tries in `failures`. It returns void because the ASSERT macros require that.
void InitializeUnderAllocationFailures(LogicHarness& h, json_t* element, int* failures) {
    *failures = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const int64_t before = WAllocator_GetStats().live;
        LogicsBlock* block = nullptr;
        WAllocator_FailAfter(n);
        const int rc = LogicsBlock_Initialize(&h.List(), element, &block);
        WAllocator_FailAfter(0);
        if (rc == 0) {
            ASSERT_NE(block, nullptr);
            // A block that did succeed must give back its memory too, which the count below
            // checks.
            LogicsBlock_Dispose(block);
            EXPECT_EQ(WAllocator_GetStats().live, before);
            break;
        }
        // The record first, then what the type makes of its own.
        EXPECT_EQ(rc, n == 1 ? -1 : -2);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(WAllocator_GetStats().live, before);
        ++*failures;
        // Ends the loop if initialization keeps failing, which would otherwise run forever.
        ASSERT_LT(n, 50u);
    }
}

}  // namespace vz::test
