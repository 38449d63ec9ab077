#pragma once
// LogLimit: a console line that a peer can cause once per frame, datagram or request is printed
// at most once a second. The lines left out in between are counted, and the next line printed
// is preceded by "... (N more)\r\n", so that a flood costs a line a second and nothing is hidden.
// One LogLimit per line text, kept in the record of whoever prints it (a link, a server).
#include <cstdint>
#include <type_traits>

inline constexpr uint64_t LogLimit_IntervalMS = 1000;

struct LogLimit {
    uint64_t last;  // monotonic ms of the line printed last
    uint32_t held;  // lines left out since
    uint8_t printed;
};
static_assert(std::is_trivially_copyable_v<LogLimit>);

// 1: print the line now (the count of the lines held back before it has just been printed);
// 0: leave it out, it is counted.
[[nodiscard]] int LogLimit_Allow(LogLimit* limit, uint64_t now);
