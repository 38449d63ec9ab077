#pragma once
// SHA-1 digest (FIPS 180-1), used for the WebSocket handshake. The digest stays in the five
// words; SHA1Reverse turns them into the 20 digest bytes in memory.
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct SHA1Context {
    uint32_t Message_Digest[5];
    uint32_t Length_Low;   // message length in bits
    uint32_t Length_High;
    uint8_t Message_Block[64];
    int Message_Block_Index;
    int Computed;
    int Corrupted;
};
static_assert(std::is_trivially_copyable_v<SHA1Context>);

void SHA1Reset(SHA1Context* ctx);
// Nothing for len 0. After the result was taken, or once corrupted, only sets the corrupted
// flag; a message of 2^64 bits or more sets it too.
void SHA1Input(SHA1Context* ctx, const void* data, size_t len);
// 1 when the digest is in Message_Digest; 0 when the context is corrupted.
[[nodiscard]] int SHA1Result(SHA1Context* ctx);
void SHA1PadMessage(SHA1Context* ctx);
void SHA1ProcessMessageBlock(SHA1Context* ctx);
// Rewrites the five words in place so that their 20 bytes in memory are the digest
// (each word most significant byte first), whatever the machine's byte order.
void SHA1Reverse(uint32_t words[5]);
