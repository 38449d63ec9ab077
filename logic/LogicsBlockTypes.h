#pragma once
// The registry of block types: the 81 type numbers of the program format, each with its name,
// its constructor once the type is built, and its pulse divider. LogicsBlock_Initialize picks a
// type's constructor here; a number that is not listed, or whose type is not built, fails to load.
#include <cstddef>
#include <cstdint>
#include <span>

#include "logic/LogicsBlock.h"

struct LogicsBlockType {
    uint32_t number;                        // the "type" of a program file's block element
    const char* name;                       // the module is Logics_<name>
    LogicsBlock_InitializeFunc initialize;  // Logics_<name>_Initialize; null while not built
    int32_t divider;                        // 1: the type works only on pulse passes; 0: on every pass
};

inline constexpr size_t LogicsBlockTypes_Count = 81;

// The type of that number, or null when the number is not a block type.
const LogicsBlockType* LogicsBlockTypes_Find(uint32_t number);
// Every type, in ascending number order.
std::span<const LogicsBlockType> LogicsBlockTypes_All();
