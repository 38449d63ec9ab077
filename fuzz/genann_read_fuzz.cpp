// Fuzz target of the neural network file reader: the input is a network file as genann_read
// finds it. Whatever it holds, the reader answers one of its codes without reading or allocating
// past what the file holds; a network it accepts has exactly the stated sizes, its weights are
// the file's bytes, and it runs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/AI/genann.h"
#include "core/WAllocator.h"
#include "fuzz/FuzzSupport.h"

namespace {
char s_folder[] = "/tmp/vz-fuzz-genann-XXXXXX";
constexpr const char* kFile = "net.ann";

void RemoveFolder() {
    std::remove(kFile);
    if (chdir("/") == 0) rmdir(s_folder);
}

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(s_folder, RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWriteFile(kFile, data, size);

    const int64_t liveBefore = WAllocator_GetStats().live;
    genann* ann = nullptr;
    const int rc = genann_read(&ann, kFile);
    VZ_FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2 || rc == -3 || rc == -99);
    if (rc != 0) {
        VZ_FUZZ_CHECK(ann == nullptr);
        VZ_FUZZ_CHECK(WAllocator_GetStats().live == liveBefore);
        if (size >= 1 && data[0] != 1) VZ_FUZZ_CHECK(rc == -1);
        return 0;
    }
    VZ_FUZZ_CHECK(ann != nullptr && size >= 18 && data[0] == 1 && data[1] == 2);
    VZ_FUZZ_CHECK(static_cast<uint32_t>(ann->inputs) == Be32(data + 2));
    VZ_FUZZ_CHECK(static_cast<uint32_t>(ann->hidden_layers) == Be32(data + 6));
    VZ_FUZZ_CHECK(static_cast<uint32_t>(ann->hidden) == Be32(data + 10));
    VZ_FUZZ_CHECK(static_cast<uint32_t>(ann->outputs) == Be32(data + 14));
    int weights = 0;
    VZ_FUZZ_CHECK(genann_sizes(ann->inputs, ann->hidden_layers, ann->hidden, ann->outputs, &weights, nullptr) == 0);
    VZ_FUZZ_CHECK(weights == ann->total_weights && weights <= GENANN_READ_MAX_WEIGHTS);
    VZ_FUZZ_CHECK(size >= 18 + 8 * static_cast<size_t>(weights));
    for (int i = 0; i < weights; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &ann->weight[i], 8);
        VZ_FUZZ_CHECK(bits == Be64(data + 18 + 8 * static_cast<size_t>(i)));
    }
    // Small networks are run and trained a step (large ones would only slow the fuzzer down).
    if (ann->total_neurons <= 4096 && weights <= 65536) {
        std::vector<double> in(static_cast<size_t>(ann->inputs), 0.5);
        std::vector<double> want(static_cast<size_t>(ann->outputs), 0.25);
        genann_run(ann, in.data());
        genann_train(ann, in.data(), want.data(), 0.1);
    }
    genann_free(ann);
    VZ_FUZZ_CHECK(WAllocator_GetStats().live == liveBefore);
    return 0;
}
