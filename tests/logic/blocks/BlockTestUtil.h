#pragma once
// Small helpers for the block-type tests: block lists, feeding inputs from case tables (with
// "unwired" as a value), quiet loads, stored files and the check that a type answers exactly the
// ports of its table.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

// A BOOL input fed from a case table: a byte, or kUnwired.
inline constexpr int kUnwired = -1;

inline std::string BlockList(const std::vector<std::string>& blocks) {
    std::string s = "[";
    for (size_t i = 0; i < blocks.size(); ++i) s += (i ? ", " : "") + blocks[i];
    return s + "]";
}

inline std::string ConstantMembers(const std::string& members) { return "\"constant\": {" + members + "}"; }

inline void FeedBool(LogicHarness& h, uint32_t id, const char* input, int value) {
    if (value == kUnwired) {
        h.Unwire(id, "BOOL", input);
    } else {
        h.SetBool(id, input, static_cast<uint8_t>(value));
    }
}

// A DEC input fed from a case table: a number, or nullopt for unwired.
inline void FeedDec(LogicHarness& h, uint32_t id, const char* input, std::optional<double> value) {
    if (value) {
        h.SetDec(id, input, *value);
    } else {
        h.Unwire(id, "DEC", input);
    }
}

// Loads block #1 of the type quietly (creation prints a line per block).
inline void LoadOne(LogicHarness& h, uint32_t type, const std::string& members = "") {
    SilenceStdout quiet;
    ASSERT_EQ(h.Load(BlockList({BlockJson(1, type, members)})), 1);
}

// Writes block #id's storage file before a load.
inline void WriteBlockStorage(uint32_t id, const std::string& json) {
    WriteFile(std::string(LogicHarness::kStorageFolder) + "/" + BlockUuid(id) + ".json", json);
}

struct PortCase {
    const char* type;  // "BOOL" or "DEC"
    const char* name;
    bool input;
};

// Every port of the table is found with its type; the same name with the other type, with a
// lower-case first letter or with a digit after it is not, nor in the other direction.
inline void ExpectExactlyThesePorts(LogicsBlock* block, const std::vector<PortCase>& ports) {
    ASSERT_NE(block, nullptr);
    for (const PortCase& p : ports) {
        SCOPED_TRACE(testing::Message() << "type " << block->type << (p.input ? " input " : " output ") << p.type
                                        << " " << p.name);
        const std::string other = std::string(p.type) == "BOOL" ? "DEC" : "BOOL";
        std::string lower = p.name;
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        const std::string longer = std::string(p.name) + "9";
        void** slot = nullptr;
        void* out = nullptr;
        if (p.input) {
            EXPECT_EQ(LogicsBlock_GetInput(block, p.type, p.name, &slot), 1);
            EXPECT_NE(slot, nullptr);
            EXPECT_EQ(LogicsBlock_GetInput(block, other.c_str(), p.name, &slot), 0);
            EXPECT_EQ(LogicsBlock_GetInput(block, p.type, lower.c_str(), &slot), 0);
            EXPECT_EQ(LogicsBlock_GetInput(block, p.type, longer.c_str(), &slot), 0);
            EXPECT_EQ(LogicsBlock_GetOutput(block, p.type, p.name, &out), 0);
        } else {
            EXPECT_EQ(LogicsBlock_GetOutput(block, p.type, p.name, &out), 1);
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(LogicsBlock_GetOutput(block, other.c_str(), p.name, &out), 0);
            EXPECT_EQ(LogicsBlock_GetOutput(block, p.type, lower.c_str(), &out), 0);
            EXPECT_EQ(LogicsBlock_GetOutput(block, p.type, longer.c_str(), &out), 0);
            EXPECT_EQ(LogicsBlock_GetInput(block, p.type, p.name, &slot), 0);
        }
    }
}

}  // namespace vz::test
