#pragma once
// Floating point to integer without undefined behaviour, shared by every module that turns a
// double into an integer (values, JSON getters, logic blocks): NaN gives 0, a value beyond the
// integer's range gives the nearest end of the range (infinities included), every other value is
// truncated toward zero.
#include <concepts>
#include <cstdint>
#include <limits>

template <std::integral T>
constexpr T Saturate_FromDouble(double d) {
    if (d != d) return 0;  // NaN
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // The first value past the top of the range: 2^bits for unsigned types, 2^(bits-1) for
    // signed ones. Exact as a double, unlike the maximum itself for 64-bit types.
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

// The common cases by name.
constexpr int32_t Saturate_ToInt32(double d) { return Saturate_FromDouble<int32_t>(d); }
constexpr uint32_t Saturate_ToUInt32(double d) { return Saturate_FromDouble<uint32_t>(d); }
constexpr int64_t Saturate_ToInt64(double d) { return Saturate_FromDouble<int64_t>(d); }
constexpr uint64_t Saturate_ToUInt64(double d) { return Saturate_FromDouble<uint64_t>(d); }
