// Fuzz target of an App's configuration loader: the input is "apps/<uuid>/config.json" as found
// at registration. The App must register; a file it takes stays as it was and gives the flag,
// any other is kept whole as "config.json.bad" beside a fresh file, and the file left behind is
// always a version 1 object whose "enabled" is the App's flag.
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "fuzz/FuzzSupport.h"
#include "network/apps/Apps.h"

namespace {
char s_folder[] = "/tmp/vz-fuzz-appconfig-XXXXXX";
constexpr char kId[] = "11111111-2222-4333-8444-555555555555";
constexpr char kFolder[] = "apps/11111111-2222-4333-8444-555555555555";
constexpr char kFile[] = "apps/11111111-2222-4333-8444-555555555555/config.json";
constexpr char kBad[] = "apps/11111111-2222-4333-8444-555555555555/config.json.bad";

void RemoveFolder() {
    std::remove(kFile);
    std::remove(kBad);
    rmdir(kFolder);
    rmdir("apps");
    if (chdir("/") == 0) rmdir(s_folder);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(s_folder, RemoveFolder);
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    if (mkdir("apps", 0777) != 0 || mkdir(kFolder, 0777) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::remove(kBad);
    FuzzWriteFile(kFile, data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);

    const int enabledDefault = size > 0 ? data[0] & 1 : 0;
    App* app = nullptr;
    VZ_FUZZ_CHECK(App_InitializePtr(kId, "Fuzz", "0", enabledDefault, &app) == 0);
    VZ_FUZZ_CHECK(app != nullptr);

    std::string file, bad;
    VZ_FUZZ_CHECK(FuzzReadFile(kFile, &file));
    if (FuzzReadFile(kBad, &bad)) {
        // Refused: kept whole, and the fresh file carries the default.
        VZ_FUZZ_CHECK(bad == input);
        VZ_FUZZ_CHECK(app->enabled == enabledDefault);
    } else {
        // Taken: the file is left exactly as it was.
        VZ_FUZZ_CHECK(file == input);
    }
    json_error_t error;
    json_t* stored = json_loadb(file.data(), file.size(), 0, &error);
    VZ_FUZZ_CHECK(json_is_object(stored));
    const json_t* version = json_object_get(stored, "version");
    VZ_FUZZ_CHECK(!version || (json_is_integer(version) && json_integer_value(version) == 1));
    const json_t* enabled = json_object_get(stored, "enabled");
    VZ_FUZZ_CHECK(json_is_boolean(enabled) && (json_is_true(enabled) ? 1 : 0) == app->enabled);
    json_decref(stored);

    App_DisposePtr(&app);
    VZ_FUZZ_CHECK(app == nullptr);
    return 0;
}
