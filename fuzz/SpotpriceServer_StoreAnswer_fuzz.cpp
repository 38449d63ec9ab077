// The spot-price web service's answer comes from the network. Whatever its bytes, storing it
// answers -1 exactly when it is not a JSON array, else the number of prices taken (never more than
// the array's elements), and never grows the price store past three days ahead of now (plus the
// store's one slot group).
#include <ftw.h>
#include <unistd.h>

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "fuzz/FuzzSupport.h"
#include "services/spotprice/Spotprice.h"

namespace {

char g_Folder[] = "/tmp/vz_fuzz_spotprice_XXXXXX";
Spotprice* g_Service = nullptr;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void Cleanup() {
    Spotprice_DisposePtr(&g_Service);
    Z2EZDevice_DisposeGlobal();
    StateMachineWorker_Dispose();
    (void)nftw(g_Folder, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_Folder, Cleanup);
    if (StateMachineWorker_Initialize() != 0) std::abort();
    if (Z2EZDevice_InitializePtr("Z2EZ", "Fuzz", nullptr, &g_Z2EZDevice) != 0) std::abort();
    if (Spotprice_InitializePtr(nullptr, &g_Service) != 0 || !g_Service->m_Store) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::vector<char> body(data, data + size);  // exactly the input, so a read past it is caught
    const int r = SpotpriceServer_StoreAnswer(g_Service, body.data(), body.size());
    VZ_FUZZ_CHECK(r >= -1);
    json_error_t error;
    json_t* root = json_loadb(body.data(), body.size(), 0, &error);
    VZ_FUZZ_CHECK((r == -1) == !json_is_array(root));
    VZ_FUZZ_CHECK(r < 0 || static_cast<size_t>(r) <= json_array_size(root));
    json_decref(root);
    const uint64_t limit = SystemTimeMS() + 3ull * 24 * Spotprice_StoreIntervalMS + 8 * Spotprice_StoreIntervalMS;
    VZ_FUZZ_CHECK(DovivoVE_GetEndTime(g_Service->m_Store) <= limit);
    return 0;
}
