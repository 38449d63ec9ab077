#pragma once
// Non-secret random helpers over the system library's generator (rand). Keys, IVs, salts,
// nonces and masks never come from here: they use arc4random_buf.
#include <cstddef>
#include <cstdint>

// The monotonic ms value the generator was seeded with; 0 until the first getRandomUInt8/16.
extern uint64_t g_LastRandomSeedNumber;

// A value from min to max, both included; min when max <= min. The first call of either seeds
// the generator (once per run) with the monotonic millisecond clock.
uint8_t getRandomUInt8(uint8_t min, uint8_t max);
uint16_t getRandomUInt16(uint16_t min, uint16_t max);
// min when equal; 0 when max < min; else min + rand() * 2^-31 * (max - min).
double getRandomFloat(double min, double max);
// Fills buf with bytes 0..14 of fresh random uuids (libuuid), a new uuid every 15 bytes.
void generateRandom(void* buf, size_t n);
// Each byte the low 8 bits of one rand() call; 0.
int Random_Buffer(void* buf, size_t n);
// Bytes 0..3 the low 32 bits of the monotonic ms clock (big-endian), bytes 4..7 two
// getRandomUInt16(0, 0xFFFF) values big-endian; then each byte i (0..7 in turn) is multiplied,
// modulo 256, by the value byte 7 - i holds at that moment.
void GenerateUniqueID(uint8_t out[8]);
