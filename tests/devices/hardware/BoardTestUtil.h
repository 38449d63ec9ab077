#pragma once
// The board link in memory for tests: the controller's board model (g_Hardware, master) on a
// store in memory and a link over an in-memory stream, with the board simulator on the other
// end, driven by a test clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/Hardware.h"
#include "network/rozo/wComLink.h"
#include "tests/support/BoardSimulator.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/MemoryMedium.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

struct BoardLink {
    TempWorkDir dir;
    TestClock clock;
    MemoryStore store;
    MemoryStreamPair pair;
    wComLink link{};
    BoardSimulator sim{&pair.b, MemoryStreamEnd::Read, MemoryStreamEnd::Write};
    int initResult = -1;
    bool quiet = true;  // the controller's lines are dropped while passes run

    explicit BoardLink(int role = Hardware_Role_Master) {
        SilenceStdout quiet;
        wComLink_Initialize(&link, &pair.a, nullptr, MemoryStreamEnd::Read, MemoryStreamEnd::Write, nullptr);
        initResult = Hardware_InitializeGlobal(role, &link, &store.hwfs);
    }
    ~BoardLink() {
        SilenceStdout quiet;
        Hardware_DisposeGlobal();
    }
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    Hardware* hw() const { return g_Hardware; }
    uint64_t Now() const { return clock.Monotonic(); }

    // One pass of both sides, stepMS after the last.
    void Pass(uint64_t stepMS = 10) {
        clock.Advance(stepMS);
        std::unique_ptr<SilenceStdout> silence;
        if (quiet) silence = std::make_unique<SilenceStdout>();
        const uint64_t now = clock.Monotonic();
        if (g_Hardware) {
            wComLink_Work(&link, now);
            Hardware_Work(g_Hardware, now);
        }
        sim.Work(now);
    }
    void Run(uint64_t ms, uint64_t stepMS = 10) {
        for (uint64_t t = 0; t < ms; t += stepMS) Pass(stepMS);
    }
    // Passes until the condition holds (true) or maxMS went by (false).
    bool RunUntil(const std::function<bool()>& done, uint64_t maxMS, uint64_t stepMS = 10) {
        for (uint64_t t = 0; t <= maxMS; t += stepMS) {
            if (done()) return true;
            Pass(stepMS);
        }
        return done();
    }
    // Until every peripheral of the model is synchronised.
    bool RunUntilSynced(uint64_t maxMS = 30000) {
        return RunUntil(
            [] {
                if (!g_Hardware || !g_Hardware->m_Synced) return false;
                for (LinkedListNode* n = g_Hardware->m_Peripherals.first; n; n = n->next)
                    if (static_cast<Peripheral*>(n->item)->m_SyncState != Peripheral_Sync_Done) return false;
                return true;
            },
            maxMS);
    }
};

// A board record as the tests use it.
inline BoardRecord Record(uint64_t saveTime, uint8_t type, uint8_t channel, uint8_t direction, const std::string& name,
                          std::vector<uint8_t> data = {}) {
    BoardRecord r;
    r.saveTime = saveTime;
    r.type = type;
    r.channel = channel;
    r.direction = direction;
    r.name = name;
    r.data = std::move(data);
    return r;
}

// The per-type data of each type, as a board keeps it (version 1 first).
inline std::vector<uint8_t> DigitalData(uint8_t mode) {
    std::vector<uint8_t> d{1, mode};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b) d.push_back(static_cast<uint8_t>(i * 16 + b));
    return d;
}
inline std::vector<uint8_t> AnalogInputData(uint8_t mode) {
    return {1, mode, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
}

// The bytes of a store file ("" when it cannot be opened).
inline std::string StoreFile(HWFS* hwfs, const char* path) {
    const int fd = HWFS_Open(hwfs, path, "r");
    if (fd < 0) return "";
    std::string out(HWFS_GetSize(hwfs, fd), '\0');
    if (!out.empty() && HWFS_Read(hwfs, fd, out.data(), static_cast<uint32_t>(out.size())) < 0) out.clear();
    HWFS_Close(hwfs, fd);
    return out;
}

// A message as the layers hand it up: type, method (NULL: none) and body.
struct TestMessage {
    ComMessage m{};
    uint8_t area[600]{};
    TestMessage(uint32_t type, const char* method, const std::vector<uint8_t>& body) {
        ComMessage_Clear(&m);
        m.type = type;
        if (method) (void)ComMessage_SetMethodString(&m, method);
        (void)Buffer_Set(&m.buffer, area, sizeof area);
        (void)Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size()));
    }
};

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vz::test
