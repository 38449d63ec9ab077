// Fuzz target of the configuration loader: the input is "config.json" as found at start-up. It
// is loaded, repaired and written back as start-up does, in a private folder; the held object
// must then be an object with the repaired keys, and every byte of the input must survive either
// in the written file's source or in "config.json.bad".
#include <jansson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/WAllocator.h"
#include "core/types/ComID.h"
#include "core/util/jansson_extend.h"
#include "fuzz/FuzzSupport.h"

namespace {
char s_folder[] = "/tmp/vz-fuzz-config-XXXXXX";

void RemoveFolder() {
    std::remove(RoreRava_ConfigFile);
    std::remove(RoreRava_ConfigBadFile);
    if (chdir("/") == 0) rmdir(s_folder);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(s_folder, RemoveFolder);
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::remove(RoreRava_ConfigBadFile);
    FuzzWriteFile(RoreRava_ConfigFile, data, size);

    std::memset(&g_RoreRava, 0, sizeof(g_RoreRava));
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    RoreRava_BuildDeviceID(mac, &g_RoreRava.deviceID);
    json_t* config = nullptr;
    VZ_FUZZ_CHECK(RoreRava_ReadConfig(&config) == 0);
    VZ_FUZZ_CHECK(json_is_object(config));
    VZ_FUZZ_CHECK(std::strcmp(jansson_readString(config, "id"), ComID_ToString(&g_RoreRava.deviceID)) == 0);
    VZ_FUZZ_CHECK(jansson_readString(config, "rights")[0] != '\0');

    // The written file reads back as the held object.
    json_error_t error;
    json_t* back = jansson_load_file(RoreRava_ConfigFile, 0, &error);
    VZ_FUZZ_CHECK(back != nullptr && json_equal(back, config));
    json_decref(back);

    // An input that did not load is kept whole beside the new file.
    std::string kept;
    if (FuzzReadFile(RoreRava_ConfigBadFile, &kept)) {
        VZ_FUZZ_CHECK(kept.size() == size && std::memcmp(kept.data(), data, size) == 0);
    }
    RoreRava_DisposeConfig();
    return 0;
}
