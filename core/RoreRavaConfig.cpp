/*
 * Keeps the configuration held in g_RoreRava.config in step with its JSON file, and appends
 * time-stamped lines to the log files. Reading loads the file or builds a default, corrects the id
 * and empty rights, takes the network id into the core record and writes back what changed. An
 * update is merged into a copy, which then replaces the held object and is written out. The device
 * ID must be set before the first read, because the file's id is compared with it and overwritten
 * when they differ.
 */
#include "core/RoreRavaConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/RoreRava.h"
#include "core/WAllocator.h"
#include "core/SystemClock.h"
#include "core/types/ComID.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/hex.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"

namespace {

// Compact text of a value for the console; "" when it cannot be formatted.
struct CompactText {
    explicit CompactText(const json_t* value) : text(jansson_dumps(value, JSON_COMPACT)) {}
    ~CompactText() { WAllocator_Free(text); }
    // A copy would free the same text twice.
    CompactText(const CompactText&) = delete;
    CompactText& operator=(const CompactText&) = delete;
    const char* c_str() const { return text ? text : ""; }
    char* text;
};

// Answers a new object that the caller owns. A network id generated here also stays in g_RoreRava,
// so the record and the file name the same network.
json_t* BuildDefault() {
    // A controller without a network of its own gets a fresh one.
    if (g_RoreRava.networkId.type != ComValue_Type_UUID) {
        uuid fresh;
        uuid_Generate(&fresh);
        ComValue_Clear(&g_RoreRava.networkId);
        g_RoreRava.networkId.type = ComValue_Type_UUID;
        g_RoreRava.networkId.length = static_cast<uint8_t>(ComValue_GetBitSize(ComValue_Type_UUID) / 8);
        std::memcpy(g_RoreRava.networkId.value.uuid, fresh.data, sizeof(g_RoreRava.networkId.value.uuid));
    }
    char id[40];
    std::snprintf(id, sizeof(id), "%s", ComID_ToString(&g_RoreRava.deviceID));
    // json_pack copies the strings, so the local id buffer may go out of scope afterwards.
    return json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:s}", "version", 1, "id", id, "network",
                     ComValue_ToString(&g_RoreRava.networkId), "name", RoreRava_DefaultName, "area", "",
                     "rights", RoreRava_DefaultRights, "location", "");
}

// Loads "config.json". A file that is there but does not load is moved aside, so that the
// default written next never destroys a half-written or hand-edited file.
json_t* LoadConfigFile() {
    // Asked before loading, so that a missing file leads quietly to the default while an
    // unreadable one is reported and moved aside.
    const bool exists = File_Exist(RoreRava_ConfigFile) == 1;
    json_error_t error;
    json_t* config = jansson_load_file(RoreRava_ConfigFile, 0, &error);
    // Valid JSON such as [1,2] also loads, but the settings are looked up by key. The load left no
    // error message in this case, so one is supplied for the warning below.
    if (config && !json_is_object(config)) {
        std::snprintf(error.text, sizeof(error.text), "not an object");
        jansson_free(config);
        config = nullptr;
    }
    if (!config && exists) {
        const int moved = File_KeepAsBad(RoreRava_ConfigFile);
        wrintf("Warning! %s could not be read (%s); %s\r\n", RoreRava_ConfigFile, error.text,
               moved == 0 ? "kept as config.json.bad" : "it could not be kept aside");
    }
    return config;
}

void AppendLogLine(const char* file, const char* format, va_list ap) {
    // The message first: arguments may point into the shared text buffer the line is built in.
    char message[4096];
    int n = std::vsnprintf(message, sizeof(message), format, ap);
    // vsnprintf answers the length the full text would have had: 5000 becomes 4095 here, and a
    // negative result gives an empty message.
    size_t messageLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(message) - 1);
    time_t secs = static_cast<time_t>(SystemTimeMS() / 1000u);
    tm t{};
    gmtime_r(&secs, &t);
    char stamp[32];
    size_t stampLength = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &t);

    // At most 1023 characters, the line end always among them: a long message loses its end.
    constexpr size_t kMaxLine = 1023;
    static_assert(kMaxLine < STRING_BUFFER_SIZE);
    // Each logged line overwrites what the shared buffer held before.
    char* line = g_StringBuffer;
    size_t length = 0;
    auto put = [&](const char* text, size_t count) {
        // Two places stay reserved for the line end. After the 19-character stamp and the
        // separator, 22 are used, so the message gets at most 1021 - 22 = 999 characters.
        count = std::min(count, kMaxLine - 2 - length);
        std::memcpy(line + length, text, count);
        length += count;
    };
    put(stamp, stampLength);
    put(" - ", 3);
    put(message, messageLength);
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';

    // Opened and closed for each line, so nothing stays buffered in the process. When the file
    // cannot be opened the line is dropped without a report.
    FILE* f = std::fopen(file, "ab");
    if (!f) return;
    std::fwrite(line, 1, length, f);
    std::fclose(f);
}

}  // namespace

int _RoreRava_UpdateConfigNode(json_t* source, json_t* target) { return jansson_update(source, target); }

// With NULL, writes the held configuration, building the default when there is none. A given
// object replaces the held one, and the caller keeps its own reference. The replacement stays in
// memory even when writing the file fails (-2).
int RoreRava_WriteConfig(json_t* config) {
    if (config) {
        // Taken before the old object is released: if the caller passes the held object itself,
        // its last reference must not go first.
        json_incref(config);
        jansson_free(g_RoreRava.config);
        g_RoreRava.config = config;
    } else if (!g_RoreRava.config) {
        g_RoreRava.config = BuildDefault();
    }
    if (!g_RoreRava.config) return -1;
    wrintf("Writing config to file...\r\n");
    {
        CompactText data(g_RoreRava.config);
        wrintf("Data: %s\r\n", data.c_str());
    }
    int rc = jansson_dump_file(g_RoreRava.config, RoreRava_ConfigFile, JSON_INDENT(1));
    if (rc != 0) {
        wrintf("jansson_dump_file: %i\r\n", rc);
        return -2;
    }
    return 0;
}

int RoreRava_ReadConfig(json_t** out) {
    // A held configuration is answered without touching the file; passing NULL for out forces a
    // reload. The caller gets a borrowed pointer, which a later write or dispose may invalidate.
    if (g_RoreRava.config && out) {
        *out = g_RoreRava.config;
        return 0;
    }
    jansson_free(g_RoreRava.config);
    g_RoreRava.config = LoadConfigFile();
    bool changed = false;
    if (!g_RoreRava.config) {
        RoreRava_WriteConfig(nullptr);
        changed = true;
    }
    json_t* config = g_RoreRava.config;
    if (config) {
        char id[40];
        std::snprintf(id, sizeof(id), "%s", ComID_ToString(&g_RoreRava.deviceID));
        if (std::strcmp(JSON_getString(config, "id", "", nullptr), id) != 0) {
            wrintf("Warning! Device ID in config.json does not match the current device ID!\r\n");
            json_object_set_new(config, "id", json_string(id));
            changed = true;
        }

        const char* network = JSON_getString(config, "network", nullptr, nullptr);
        wrintf("Network: \"%s\"\r\n", network ? network : "(null)");
        ComValue parsed;
        // A missing entry counts as a failed parse. Without a positive count, networkId keeps its
        // earlier value.
        int count = network ? ComValue_Parse(network, &parsed) : -1;
        if (count > 0) {
            g_RoreRava.networkId = parsed;
        } else {
            wrintf("Warning! Not a valid network id! (%i)\r\n", count);
            changed = true;
        }

        const char* rights = JSON_getString(config, "rights", "", nullptr);
        // Missing and empty rights are treated alike.
        if (rights[0] == '\0') {
            json_object_set_new(config, "rights", json_string(RoreRava_DefaultRights));
            changed = true;
        }

        CompactText text(config);
        wrintf("%s\r\n", text.c_str());
        // The edits above were made in the held object itself, so NULL is enough to write them.
        if (changed) RoreRava_WriteConfig(nullptr);
    }
    if (out) *out = g_RoreRava.config;
    return 0;
}

int RoreRava_UpdateConfig(json_t* update) {
    if (!update) {
        wrintf("RoreRava_UpdateConfig: _Config is NULL\r\n");
        return -1;
    }
    // Merging into a deep copy leaves the held configuration untouched when the merge fails. With
    // no configuration held there is no copy either, and the answer is -2.
    json_t* copy = json_deep_copy(g_RoreRava.config);
    if (!copy || _RoreRava_UpdateConfigNode(update, copy) != 0) {
        jansson_free(copy);
        return -2;
    }
    {
        CompactText original(g_RoreRava.config), change(update), merged(copy);
        wrintf("Original: %s\r\n", original.c_str());
        wrintf("Update: %s\r\n", change.c_str());
        wrintf("New: %s\r\n", merged.c_str());
    }
    int rc = RoreRava_WriteConfig(copy);
    jansson_free(copy);  // the held configuration keeps its own reference
    return rc == 0 ? 0 : -2;
}

void RoreRava_DisposeConfig() {
    jansson_free(g_RoreRava.config);
    // With the pointer cleared, the next RoreRava_ReadConfig loads the file again.
    g_RoreRava.config = nullptr;
}

void RoreRava_Log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    AppendLogLine(RoreRava_LogFile, format, ap);
    va_end(ap);
}

// Uses stdio and the shared buffer, so it must not be called from a signal handler.
void Daemon_Log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    AppendLogLine(Daemon_LogFile, format, ap);
    va_end(ap);
}
