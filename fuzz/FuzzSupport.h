#pragma once
// Shared by the fuzz targets: quiet standard output (the decoders print diagnostics) and a
// check that ends the run as a crash when a property does not hold.
#include <cstdio>
#include <cstdlib>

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
