/*
 * Each reader asks the installed seam first and falls back to the operating system when no seam is
 * set or the matching pointer in it is null, so a seam may replace just some of the clocks. The
 * two wall-clock readers also remember their last answer to notice a step backwards; the monotonic
 * ones keep no state.
 */
#include "core/SystemClock.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

namespace {
const SystemClockSeam* s_seam = nullptr;
time_t s_lastTime = 0;
uint64_t s_lastTimeMS = 0;

uint64_t ReadClockMS(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Rounds down: 1 s and 2,999,999 ns give 1002 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t RealtimeMS() {
    if (s_seam && s_seam->realtimeMS) return s_seam->realtimeMS(s_seam->user);
    return ReadClockMS(CLOCK_REALTIME);
}
}  // namespace

time_t SystemTime() {
    time_t now = (s_seam && s_seam->realtimeMS) ? static_cast<time_t>(RealtimeMS() / 1000u) : time(nullptr);
    if (now < s_lastTime) std::printf("Warning! SystemTime har been reversed!\r\n");
    // Stored even after a step back, so one reversal gives one warning instead of one per call
    // until the old time is reached again.
    s_lastTime = now;
    return now;
}

uint64_t SystemTimeMS(uint64_t* out) {
    uint64_t now = RealtimeMS();
    if (now < s_lastTimeMS) std::printf("Warning! SystemTimeMS har been reversed!\r\n");
    s_lastTimeMS = now;
    if (out) *out = now;
    return now;
}

uint64_t SystemMonotonicMS(uint64_t* out) {
    uint64_t now = (s_seam && s_seam->monotonicMS) ? s_seam->monotonicMS(s_seam->user) : ReadClockMS(CLOCK_MONOTONIC);
    if (out) *out = now;
    return now;
}

uint32_t SystemMonotonic() { return static_cast<uint32_t>(SystemMonotonicMS() / 1000u); }

int SetSystemTimeMS(const uint64_t* ms) {
    if (!ms) return -1;
    if (s_seam && s_seam->setRealtimeMS) return s_seam->setRealtimeMS(s_seam->user, *ms) == 0 ? 0 : -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(*ms / 1000u);
    tv.tv_usec = static_cast<suseconds_t>((*ms % 1000u) * 1000u);
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

void SystemClock_SleepUS(uint32_t us) {
    if (s_seam && s_seam->sleepUS) {
        s_seam->sleepUS(s_seam->user, us);
        return;
    }
    usleep(us);
}

void SystemClock_SetSeam(const SystemClockSeam* seam) {
    s_seam = seam;
    // A new clock may start earlier than the old one; without this reset its first reading would
    // print a false warning.
    s_lastTime = 0;
    s_lastTimeMS = 0;
}
