/*
 * Builds a device from its JSON record, keeps that record on disk and drives the plug-in for its
 * model. Initialize works in a fixed order: uuid, record, virtual device, plug-in, since each
 * later step uses what the earlier ones stored in the device. Work then saves the record when
 * needsSave is set and passes the time on to the plug-in. Dispose undoes the set-up in reverse and
 * copes with a device that was only partly built, which the failure path of InitializePtr relies
 * on.
 */
#include "devices/shelly/Shelly2Device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/shelly/Shelly2Server.h"
#include "devices/shelly/Shelly2_PlugS.h"
#include "devices/shelly/Shelly2_Plus_i4.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"

// SetupPlugin looks up the record's "type" here by exact text and copies the entry, so the
// instance pointer in the table stays null. A new model needs an entry here and a higher
// Shelly2Device_DeviceCount.
const Shelly2Plugin g_Shelly2Device_DeviceList[Shelly2Device_DeviceCount] = {
    {"SHPLG-S", "Shelly Plug S", nullptr, Shelly2_PlugS_Plugin_Init, Shelly2_PlugS_Plugin_Work,
     Shelly2_PlugS_Plugin_Dispose},
    {"SNSN-0024X", "Shelly Plus i4", nullptr, Shelly2_Plus_i4_Plugin_Init, Shelly2_Plus_i4_Plugin_Work,
     Shelly2_Plus_i4_Plugin_Dispose},
};

namespace {

// Leaving out '/', '?', '@', '%' and spaces is what keeps an address from carrying a path, a query
// or credentials.
bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

// "plug-1:8080" passes: the host is 6 characters long and the port 4 digits. "plug-1:" fails for
// want of digits, ":80" for want of a host, and "plug-1:70000" because the port exceeds 65535.
int Shelly2Device_IsValidAddress(const char* text) {
    if (!text) return 0;
    const size_t length = std::strlen(text);
    if (length == 0 || length > Shelly2Device_MaxAddress) return 0;
    const char* colon = std::strchr(text, ':');
    const size_t hostLength = colon ? static_cast<size_t>(colon - text) : length;
    if (hostLength == 0 || text[0] == '-' || text[0] == '.') return 0;
    for (size_t i = 0; i < hostLength; ++i) {
        if (!IsHostChar(text[i])) return 0;
    }
    if (!colon) return 1;
    const char* port = colon + 1;
    const size_t digits = std::strlen(port);
    // At most 5 digits, so the conversion below cannot overflow. A second colon is caught by the
    // digit loop.
    if (digits == 0 || digits > 5) return 0;
    for (size_t i = 0; i < digits; ++i) {
        if (port[i] < '0' || port[i] > '9') return 0;
    }
    const long value = std::strtol(port, nullptr, 10);
    return value >= 1 && value <= 65535 ? 1 : 0;
}

// Checks the record anew on each call, so a changed "ip" takes effect at once. The text belongs to
// the record: it must not be freed, nor used after the record is released or the key replaced.
const char* Shelly2Device_GetAddress(const Shelly2Device* device) {
    if (!device || !device->record) return nullptr;
    const char* ip = json_string_value(json_object_get(device->record, "ip"));
    return Shelly2Device_IsValidAddress(ip) ? ip : nullptr;
}

int Shelly2Device_InitializePtr(Shelly2Server* server, json_t* record, Shelly2Device** out) {
    auto* device = static_cast<Shelly2Device*>(WAllocator_Alloc(sizeof(Shelly2Device)));
    if (!device) return -1;
    // Initialize returns at the first failing step without cleaning up. Dispose can follow because
    // Initialize zeroes the device before anything else; the detailed code is reduced to -2.
    if (Shelly2Device_Initialize(device, server, record) != 0) {
        Shelly2Device_Dispose(device);
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

int Shelly2Device_Initialize(Shelly2Device* device, Shelly2Server* server, json_t* record) {
    std::memset(device, 0, sizeof *device);
    device->server = server;
    // A null record ends here too, as jansson returns null for a lookup in it.
    const char* id = json_string_value(json_object_get(record, "id"));
    if (!id) {
        wrintf("Shelly2Device_Initialize: id is NULL");
        return -1;
    }
    if (!uuid_Validate(id) || uuid_Parse(&device->uuid, id) != 0) {
        wrintf("Shelly2Device_Initialize: id (%s) is invalid", id);
        return -2;
    }
    // Takes its own reference, so the caller still has to release the one it holds.
    const int read = Shelly2Device_ReadData(device, record);
    if (read != 0) {
        wrintf("Shelly2Device_ReadData failed: %i", read);
        return -3;
    }

    json_t* virtualRecord = json_object();
    const char* model = json_string_value(json_object_get(device->record, "type"));
    const char* name = json_string_value(json_object_get(device->record, "name"));
    // json_object_set_new takes over the new value even when it fails, so only virtualRecord needs
    // releasing. A missing "name" is left out, while a missing "type" is passed as an empty model.
    if (!virtualRecord || json_object_set_new(virtualRecord, "id", json_string(device->uuid.text)) != 0 ||
        json_object_set_new(virtualRecord, "type", json_string("device")) != 0 ||
        json_object_set_new(virtualRecord, "model", json_string(model ? model : "")) != 0 ||
        (name && json_object_set_new(virtualRecord, "name", json_string(name)) != 0)) {
        jansson_free(virtualRecord);
        wrintf("VirtualManager_CreateDevice failed: %i", -1);
        return -4;
    }
    const int created = VirtualManager_CreateDevice(g_VirtualManager, virtualRecord, &device->virtualDevice);
    if (created != 0) {
        // Only a new device took the record over; an existing one is somebody else's.
        jansson_free(virtualRecord);
        // Dispose destroys whatever this pointer names, so it must be null when the virtual device
        // is not this device's own.
        device->virtualDevice = nullptr;
        wrintf("VirtualManager_CreateDevice failed: %i", created);
        return -4;
    }
    // Comes last because the plug-in's init receives the device and may use its record and virtual
    // device.
    const int plugged = Shelly2Device_SetupPlugin(device);
    if (plugged != 0) {
        wrintf("Shelly2Device_SetupPlugin failed: %i", plugged);
        return -5;
    }
    return 0;
}

// The file name comes from the parsed uuid, not from the record's raw "id" text.
int Shelly2Device_GetPath(const Shelly2Device* device, char* out, size_t size) {
    const char* folder = device->server ? device->server->devicesFolder : nullptr;
    if (!folder) return -1;
    return File_BuildPath(out, size, folder, device->uuid.text, ".json") == 0 ? 0 : -1;
}

int Shelly2Device_ReadData(Shelly2Device* device, json_t* record) {
    if (record) {
        // The new reference is taken before the old one is dropped: if both are the same record,
        // the reverse order could destroy it.
        json_incref(record);
        jansson_free(device->record);
        device->record = record;
        return 0;
    }
    char path[FOLDER_PATH_MAX];
    if (Shelly2Device_GetPath(device, path, sizeof path) != 0) return -1;
    json_error_t error;
    json_t* loaded = jansson_load_file(path, 0, &error);
    // json_is_object is false for null as well, so this covers a failed load and a file that
    // holds, say, an array.
    if (!json_is_object(loaded)) {
        wrintf("Shelly2Device_ReadData: %s\r\n", loaded ? "not a JSON object" : error.text);
        jansson_free(loaded);
        return -1;
    }
    // The old record is given up only once the new one has loaded, so a failed load leaves the
    // device as it was.
    jansson_free(device->record);
    device->record = loaded;
    return 0;
}

int Shelly2Device_SetupPlugin(Shelly2Device* device) {
    char* text = Shelly2Server_RecordText(device->record);
    wrintf("%s", text ? text : "");
    WAllocator_Free(text);
    const char* type = json_string_value(json_object_get(device->record, "type"));
    if (!type) return -1;
    for (const Shelly2Plugin& entry : g_Shelly2Device_DeviceList) {
        if (std::strcmp(entry.model, type) != 0) continue;
        // The entry is copied before init runs; its instance stays null until init returns.
        device->plugin = entry;
        device->plugin.instance = entry.init(device);
        if (!device->plugin.instance) {
            wrintf("Shelly2Device_SetupPlugin (%s) failed", entry.model);
            // Clears the callbacks too, so neither Work nor Dispose calls into a plug-in that
            // never started.
            std::memset(&device->plugin, 0, sizeof device->plugin);
            return -2;
        }
        return 0;
    }
    return -3;
}

// A uuid is compared by its 16 raw bytes, a text by exact, case-sensitive match with "name". A
// record without a "name" matches no text.
int Shelly2Device_MatchComValue(const Shelly2Device* device, const ComValue* value) {
    if (!device || !value) return 0;
    if (value->type == ComValue_Type_UUID) return std::memcmp(value->value.uuid, device->uuid.data, 16) == 0 ? 1 : 0;
    if (value->type == ComValue_Type_STRING) {
        const char* name = json_string_value(json_object_get(device->record, "name"));
        return name && std::strcmp(name, value->value.text) == 0 ? 1 : 0;
    }
    return 0;
}

int Shelly2Device_WriteData(Shelly2Device* device) {
    if (!device->needsSave) return 0;
    char path[FOLDER_PATH_MAX];
    if (Shelly2Device_GetPath(device, path, sizeof path) != 0) return -1;
    // The record may carry a device's credentials: the file is the owner's alone.
    char* text = jansson_dumps(device->record, JSON_INDENT(1));
    // If the record could not be turned into text, the existing file is left alone and the result
    // is -2.
    const int r = text ? File_ReplaceAll(path, text, std::strlen(text), 0600) : -1;
    WAllocator_Free(text);
    if (r != 0) {
        wrintf("jansson_dump_file failed: %i", r);
        return -2;
    }
    wrintf("Shelly2Device_WriteData: %s", path);
    // Cleared only after a successful write, so a failed one stays due.
    device->needsSave = 0;
    return 0;
}

void Shelly2Device_Work(Shelly2Device* device, uint64_t now) {
    // saveRetry starts at 0, so the first save is tried at once. If it fails at 50000, passes
    // before 60000 skip it. The plug-in runs whatever the outcome.
    if (device->needsSave && now >= device->saveRetry && Shelly2Device_WriteData(device) != 0) {
        device->saveRetry = now + Shelly2Device_SaveRetryMS;
    }
    if (device->plugin.work && device->plugin.instance) device->plugin.work(device->plugin.instance, now);
}

// Removes the file only; the device lives on until Dispose. A later Work with needsSave set would
// create the file again.
int Shelly2Device_Delete(Shelly2Device* device) {
    char path[FOLDER_PATH_MAX];
    if (Shelly2Device_GetPath(device, path, sizeof path) != 0 || File_Remove(path) != 0) {
        wrintf("Shelly2Device_Delete: %s", device->uuid.text);
        return -1;
    }
    return 0;
}

void Shelly2Device_Dispose(Shelly2Device* device) {
    if (!device) return;
    // The plug-in goes first, while the virtual device and the record it may use still exist.
    if (device->plugin.dispose && device->plugin.instance) device->plugin.dispose(device->plugin.instance);
    std::memset(&device->plugin, 0, sizeof device->plugin);
    // Without a manager the pointer is merely dropped.
    if (device->virtualDevice && g_VirtualManager) VirtualManager_DestroyDevice(g_VirtualManager, &device->virtualDevice);
    device->virtualDevice = nullptr;
    // Gives back this device's reference; other holders of the record keep theirs.
    jansson_free(device->record);
    device->record = nullptr;
}

void Shelly2Device_DisposePtr(Shelly2Device** device) {
    if (!device || !*device) return;
    Shelly2Device_Dispose(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}
