#pragma once
// The I/O board's side of the board link, for tests: there is no board here. It speaks over a
// byte stream (a pseudo-terminal, or an in-memory stream) with the project's own rOzo layers
// (link, network layer, transport, one device and one session), keeps its own hardware settings
// record and peripheral records, answers "Device" and "Peripheral" as a board does, sends input
// values, and records every request and value it receives.
//
// The records are encoded and decoded here from the documented layouts alone, not with the
// controller's model, so that the two sides check each other:
//   settings: u8 4 | u64 save time | u16 count | u32 firmware target | 17 bytes release
//   PIO:      u8 2 | u64 save time | u8 type | u8 channel | u8 direction | u8 fourth | name NUL |
//             per-type data
// A board answers a "Device" whose count differs from its own with code 3 and its record; else,
// and for "Peripheral", the newer save time wins: 0 it took the controller's, 1 equal, 2 its own
// is newer (and follows).
//
// TestBoard: a board model (g_Hardware, master) on a store in memory with peripherals set up
// directly, for tests of what sits on the model (the hardware blocks).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types/ComValue.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"
#include "tests/support/MemoryMedium.h"

struct ComMessage;
struct Peripheral;
struct wComDevice;
struct wComSession;

namespace vz::test {

struct BoardSettings {
    uint64_t saveTime = 0;
    uint16_t count = 0;
    uint32_t target = 0;
    std::string release = "develop";
};

struct BoardRecord {
    uint64_t saveTime = 0;
    uint8_t type = 0;
    uint8_t channel = 0;
    uint8_t direction = 0;
    uint8_t fourth = 0;
    std::string name;
    std::vector<uint8_t> data;  // per-type data, its version byte included
};

// A request the board received, and what it answered (no answer: code 127).
struct BoardRequest {
    uint64_t at = 0;  // monotonic ms
    std::string method;
    uint32_t type = 0;
    std::vector<uint8_t> body;
    int8_t code = 127;
};

struct BoardValue {
    uint64_t at = 0;
    uint16_t index = 0;
    ComValue value{};
};

// A request the board sent, and the answer it got (code 127 while none).
struct BoardAnswer {
    std::string method;
    int8_t code = 127;
    std::vector<uint8_t> rest;  // what follows the code
    bool finished = false;
};

std::vector<uint8_t> BoardEncodeSettings(const BoardSettings& s);
bool BoardDecodeSettings(const uint8_t* bytes, size_t n, BoardSettings* out);
std::vector<uint8_t> BoardEncodeRecord(const BoardRecord& r);
// The record and the bytes after its name (the per-type data); false when it does not parse.
bool BoardDecodeRecord(const uint8_t* bytes, size_t n, BoardRecord* out);

class BoardSimulator {
public:
    BoardSimulator(void* context, wComLink_ReadFunc read, wComLink_WriteFunc write);
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    BoardSettings settings;
    std::map<uint16_t, BoardRecord> records;
    std::vector<BoardRequest> requests;
    std::vector<BoardValue> values;
    std::vector<std::unique_ptr<BoardAnswer>> sent;
    bool answering = true;  // false: requests are recorded, not answered

    // A record at the next index; the settings' count follows the records.
    void Add(const BoardRecord& record);
    // One pass of the board's link and layers.
    void Work(uint64_t now);
    // Queues a value message (u16 index, value). False when it could not be queued.
    bool SendValue(uint16_t index, const ComValue& value);
    // Queues a request (type 8) of the board's own; its answer is kept in `sent`.
    BoardAnswer* SendRequest(const char* method, const std::vector<uint8_t>& body);

    // What was received, by kind.
    std::vector<BoardRequest> Requests(const std::string& method) const;
    std::vector<BoardValue> Values(uint16_t index) const;

    wComLink link{};
    wComNetwork network{};
    wComTransport transport{};
    wComDevice* device = nullptr;
    wComSession* session = nullptr;

private:
    static int Received(void* user, ComMessage* m, uint64_t now);
    static int AnswerEvent(void* user, int event, ComMessage* m, ComMessage* answer, uint64_t now);
    void Answer(const ComMessage* request, int8_t code, const std::vector<uint8_t>& record);
    uint64_t now_ = 0;
};

class TestBoard {
public:
    // A board model with `count` empty peripherals; the store's console lines are dropped.
    explicit TestBoard(uint16_t count);
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    // Gives peripheral `index` its record (type, channel, direction, name) and per-type record.
    Peripheral* Setup(uint16_t index, uint8_t type, uint8_t channel, uint8_t direction, const char* name = "");
    Peripheral* Get(uint16_t index) const;
    // The value the board reports for the peripheral.
    void Report(uint16_t index, const ComValue& value);
    // Disposes the model now (g_Hardware becomes NULL), as a stopped board App does.
    void Stop();

    MemoryStore store;
};

// ComValue builders for tests.
ComValue BoolValue(bool on);
ComValue FloatValue(float f);
ComValue DoubleValue(double d);
ComValue UI64Value(uint64_t v);
ComValue BufferValue(const std::vector<uint8_t>& bytes);

}  // namespace vz::test
