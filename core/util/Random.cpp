/*
 * Draws numbers from two independent sources: the C library's rand sequence, shared by the whole
 * process, and libuuid. Only the integer range helpers seed rand, on their first call, and the
 * unique id gets its seeding through them; the uuid-based fill neither needs nor disturbs that
 * state.
 */
#include "core/util/Random.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

#include "core/SystemClock.h"

uint64_t g_LastRandomSeedNumber = 0;

namespace {
void SeedOnce() {
    // The published seed value doubles as the "already seeded" flag, so setting it back to 0 would
    // restart the sequence.
    if (g_LastRandomSeedNumber != 0) return;
    uint64_t now = SystemMonotonicMS();
    std::srand(static_cast<unsigned>(now & 0xFFFFFFFFu));
    // A clock reading of 0 must still count as seeded.
    g_LastRandomSeedNumber = now ? now : 1;
}

// min..max inclusive; the span fits in an int for both widths.
unsigned Between(unsigned min, unsigned max) {
    SeedOnce();
    if (max <= min) return min;
    // For 10 to 12 the span is 3, and a rand() of 7 gives 10 + 7 % 3 = 11. The early return above
    // keeps the span from being 0 here.
    const unsigned span = max - min + 1;
    return min + static_cast<unsigned>(std::rand()) % span;
}
}  // namespace

uint8_t getRandomUInt8(uint8_t min, uint8_t max) { return static_cast<uint8_t>(Between(min, max)); }

uint16_t getRandomUInt16(uint16_t min, uint16_t max) { return static_cast<uint16_t>(Between(min, max)); }

double getRandomFloat(double min, double max) {
    if (min == max) return min;
    if (max < min) return 0;
    return min + static_cast<double>(std::rand()) * (1.0 / 2147483648.0) * (max - min);
}

void generateRandom(void* buf, size_t n) {
    if (!buf) return;
    auto* out = static_cast<uint8_t*>(buf);
    while (n > 0) {
        uuid_t id;
        uuid_generate_random(id);
        // A uuid has 16 bytes, of which the last is left unused; a request for 20 bytes takes 15
        // from one uuid and 5 from the next.
        const size_t take = n < 15 ? n : 15;
        std::memcpy(out, id, take);
        out += take;
        n -= take;
    }
}

int Random_Buffer(void* buf, size_t n) {
    if (!buf) return 0;
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::rand() & 0xFF);
    return 0;
}

void GenerateUniqueID(uint8_t out[8]) {
    const uint32_t now = static_cast<uint32_t>(SystemMonotonicMS());
    out[0] = static_cast<uint8_t>(now >> 24);
    out[1] = static_cast<uint8_t>(now >> 16);
    out[2] = static_cast<uint8_t>(now >> 8);
    out[3] = static_cast<uint8_t>(now);
    const uint16_t r1 = getRandomUInt16(0, 0xFFFF);
    const uint16_t r2 = getRandomUInt16(0, 0xFFFF);
    out[4] = static_cast<uint8_t>(r1 >> 8);
    out[5] = static_cast<uint8_t>(r1);
    out[6] = static_cast<uint8_t>(r2 >> 8);
    out[7] = static_cast<uint8_t>(r2);
    // The products are made in place, so the second half uses already changed bytes: byte 0
    // becomes b0 * b7, and byte 7 later becomes b7 * (b0 * b7).
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(out[i] * out[7 - i]);
}
