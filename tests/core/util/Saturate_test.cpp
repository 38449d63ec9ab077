/*
 * Checks that turning a double into an integer has one fixed answer for any input: NaN gives 0, a
 * value beyond the type's range gives the nearer end, and the rest lose their fraction toward
 * zero. Two assertions hold at compile time; the test then runs each table row through six integer
 * types.
 */
#include "core/util/Saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Usable where a constant is needed.
static_assert(Saturate_ToUInt32(-1.0) == 0);
// The fraction goes before the limit matters: 255.9 becomes 255 by truncation, not by clamping.
static_assert(Saturate_FromDouble<uint8_t>(255.9) == 255);

}  // namespace

TEST(Saturate, EveryDoubleHasADefinedInteger) {
    struct Case {
        double in;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        int8_t i8;
        uint8_t u8;
    };
    constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
    constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
    // 9223372036854775808 does not fit int64_t, so the minimum cannot be written as a plain
    // negative literal in the table.
    constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
    constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
    // One input can be cut in one column and clamped in the next: 255.5 is 255 in the wider types
    // and in uint8_t, but 127 in int8_t. A plain C++ cast is undefined for the out-of-range rows,
    // so the limits have to be tested before the cast.
    const Case cases[] = {
        {kNaN, 0, 0, 0, 0, 0, 0},
        {-kNaN, 0, 0, 0, 0, 0, 0},
        {kInf, kI32Max, UINT32_MAX, kI64Max, kU64Max, 127, 255},
        {-kInf, kI32Min, 0, kI64Min, 0, -128, 0},
        {0.0, 0, 0, 0, 0, 0, 0},
        {-0.0, 0, 0, 0, 0, 0, 0},
        {2.9, 2, 2, 2, 2, 2, 2},
        {-2.9, -2, 0, -2, 0, -2, 0},
        {-0.5, 0, 0, 0, 0, 0, 0},
        {127.99, 127, 127, 127, 127, 127, 127},
        {128.0, 128, 128, 128, 128, 127, 128},
        {255.5, 255, 255, 255, 255, 127, 255},
        {256.0, 256, 256, 256, 256, 127, 255},
        {-128.5, -128, 0, -128, 0, -128, 0},
        {-129.0, -129, 0, -129, 0, -128, 0},
        // Just inside and at the ends of the 32-bit ranges.
        {2147483646.5, 2147483646, 2147483646u, 2147483646, 2147483646u, 127, 255},
        {2147483647.9, kI32Max, 2147483647u, 2147483647, 2147483647u, 127, 255},
        {2147483648.0, kI32Max, 2147483648u, 2147483648, 2147483648u, 127, 255},
        {-2147483648.9, kI32Min, 0, -2147483648, 0, -128, 0},
        {-2147483649.0, kI32Min, 0, -2147483649, 0, -128, 0},
        {4294967295.5, kI32Max, UINT32_MAX, 4294967295, 4294967295u, 127, 255},
        {4294967296.0, kI32Max, UINT32_MAX, 4294967296, 4294967296u, 127, 255},
        // The 64-bit ends: 2^63 and 2^64 are the first doubles past the ranges.
        {9223372036854774784.0, kI32Max, UINT32_MAX, 9223372036854774784, 9223372036854774784u, 127, 255},
        {9223372036854775808.0, kI32Max, UINT32_MAX, kI64Max, 9223372036854775808u, 127, 255},
        {-9223372036854775808.0, kI32Min, 0, kI64Min, 0, -128, 0},
        {18446744073709549568.0, kI32Max, UINT32_MAX, kI64Max, 18446744073709549568u, 127, 255},
        {18446744073709551616.0, kI32Max, UINT32_MAX, kI64Max, kU64Max, 127, 255},
        {1e300, kI32Max, UINT32_MAX, kI64Max, kU64Max, 127, 255},
        {-1e300, kI32Min, 0, kI64Min, 0, -128, 0},
    };
    for (const Case& c : cases) {
        // Adds the input to each failure message of this round, as the comparisons below do not
        // print it.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Saturate_ToInt32(c.in), c.i32);
        EXPECT_EQ(Saturate_ToUInt32(c.in), c.u32);
        EXPECT_EQ(Saturate_ToInt64(c.in), c.i64);
        EXPECT_EQ(Saturate_ToUInt64(c.in), c.u64);
        EXPECT_EQ(Saturate_FromDouble<int8_t>(c.in), c.i8);
        EXPECT_EQ(Saturate_FromDouble<uint8_t>(c.in), c.u8);
    }
}
