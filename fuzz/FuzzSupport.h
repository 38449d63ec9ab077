#pragma once
// Shared by the fuzz targets: quiet standard output (the decoders print diagnostics), a check
// that ends the run as a crash when a property does not hold, and input shapers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/util/Memory.h"
#include "core/util/crc16.h"

#define VZ_FUZZ_CHECK(condition)                                                          \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Call from LLVMFuzzerInitialize: the decoders' console lines would slow the run to a crawl.
inline void FuzzQuietStdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A private working folder for a target that writes files: made from the mkdtemp template (which
// receives its name) and entered; `cleanup` runs at exit to remove what the target left there.
inline void FuzzEnterScratchFolder(char* folderTemplate, void (*cleanup)()) {
    if (!mkdtemp(folderTemplate) || chdir(folderTemplate) != 0) std::abort();
    std::atexit(cleanup);
}

// Writes the input as the file at path.
inline void FuzzWriteFile(const char* path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path, "wb");
    VZ_FUZZ_CHECK(f != nullptr);
    VZ_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

// The whole file into out (empty first); false when it cannot be opened.
inline bool FuzzReadFile(const char* path, std::string* out) {
    out->clear();
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
    std::fclose(f);
    return true;
}

// For readers of framed records (version u8, body length u16, body, CRC-16 of the body): the
// first input byte chooses whether the rest is taken as it is or first sealed with a correct
// length and CRC under `crcSeed`, so that the fields behind the CRC get explored too. Answers a
// heap copy of exactly the rest, so that any read past it is caught.
inline std::vector<uint8_t> FuzzMaybeSealed(const uint8_t* data, size_t size, uint16_t crcSeed) {
    std::vector<uint8_t> in(data + 1, data + size);
    if ((data[0] & 1) && in.size() >= 5) {
        const size_t body = in.size() - 5 > 0xFFFF ? 0xFFFF : in.size() - 5;
        Memory_UInt16ToBuffer(in.data() + 1, static_cast<uint16_t>(body));
        Memory_UInt16ToBuffer(in.data() + 3 + body, crc16(crcSeed, in.data() + 3, body));
    }
    return in;
}
