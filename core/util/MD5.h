#pragma once
// MD5 digest (RFC 1321). The digest is 16 bytes; the text form is 32 lower-case hex digits.
// Used for file checks, the central data digest and uuid derivation, never for secrets.
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct MD5Context {
    uint32_t lo;   // byte count, low 29 bits
    uint32_t hi;   // byte count, high part
    uint32_t a, b, c, d;
    uint8_t buffer[64];
    uint32_t block[16];
};
static_assert(std::is_trivially_copyable_v<MD5Context>);

// The last MD5_HashToString result (32 hex digits and a NUL); valid until the next call.
extern char g_MD5_String[33];

void MD5_Init(MD5Context* ctx);
void MD5_Update(MD5Context* ctx, const void* data, size_t len);
// Pads, writes the 16-byte digest and wipes the whole context.
void MD5_Final(uint8_t digest[16], MD5Context* ctx);

// MD5 of the bytes as text in g_MD5_String.
const char* MD5_HashToString(const void* data, size_t len);
// The same into the caller's buffer, which is cleared first. 0; -1 (nothing written) when
// buflen is below 33 or buf is null.
[[nodiscard]] int MD5_HashToStringBuffer(const void* data, size_t len, char* buf, size_t buflen);

// Digests of files (through File_Hash).
// The file's digest as 32 hex digits in the shared scratch text g_StringBuffer; 32 zeros when
// the file cannot be hashed.
const char* MD5_HashFileToString(const char* path);
// 0 the two files have equal digests; 1 they differ; -1 the first, -2 the second file cannot
// be hashed (an unreadable file is never "equal").
[[nodiscard]] int MD5_CompareFiles(const char* path1, const char* path2);
// 1 the file's MD5 equals the 16 given bytes; 0 it differs; 255 the file cannot be hashed.
[[nodiscard]] int MD5_ValidateFile(const char* path, const uint8_t digest[16]);
