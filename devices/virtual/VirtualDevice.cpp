/*
 * Keeps a device's points in a list and their connections as "point>address" texts in its JSON
 * record, which is mirrored to a file named after the device's uuid. Initialize reads the id, then
 * merges the stored connections or writes a fresh file. Points are created afterwards, and each
 * creation runs ConnectPoints to tie the stored texts to points that now exist. Work drives the
 * points and saves when the dirty flag is set, with growing pauses after failures. The device owns
 * its points, and its record once Initialize has succeeded.
 */
#include "devices/virtual/VirtualDevice.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/virtual/VirtualPoint.h"

namespace {

const char* FolderOf(const VirtualDevice* device) {
    return device->manager && device->manager->folder.text ? device->manager->folder.text : VirtualManager_Folder;
}

// The empty string stands in for a missing name, so callers can use strlen and %s without a check.
const char* PointName(const VirtualPoint* point) { return point->name.text ? point->name.text : ""; }

// The length of the part of a name or stored connection text that names the point.
size_t NameLength(const char* text) {
    // "Button1>abc" gives 7; a text without the mark counts in full.
    const char* mark = std::strchr(text, '>');
    return mark ? static_cast<size_t>(mark - text) : std::strlen(text);
}

// The pause before the next try after `failures` failed saves in a row.
uint64_t RetryDelay(uint32_t failures) {
    // The first failure waits the minimum, the second twice and the third four times that, up to
    // the maximum. The limit of 16 keeps a long run of failures from shifting by 64 bits or more,
    // which is undefined.
    const uint32_t shift = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 16);
    return std::min<uint64_t>(VirtualDevice_SaveRetryMinMS << shift, VirtualDevice_SaveRetryMaxMS);
}

}  // namespace

int VirtualDevice_Initialize(VirtualDevice* device, VirtualManager* manager, json_t* record) {
    std::memset(device, 0, sizeof *device);
    device->manager = manager;
    device->record = record;
    LinkedList_Initialize(&device->points);

    // Has to come before LoadFile, because the file path is built from the uuid read here.
    int r = VirtualDevice_ReadData(device);
    if (r != 0) {
        wrintf("VirtualDevice_ReadData failed with error code: %d", r);
        // On failure the record stays with the caller, so the device lets go of it without
        // releasing it.
        device->record = nullptr;
        return -3;
    }
    r = VirtualDevice_LoadFile(device);
    if (r != 0) {
        wrintf("VirtualDevice_LoadFile failed with error code: %d", r);
        // No points exist yet, so the fresh file gets an empty "connections" list.
        r = VirtualDevice_SaveFile(device);
        if (r != 0) {
            wrintf("VirtualDevice_SaveFile failed with error code: %d", r);
            device->record = nullptr;
            return -4;
        }
    }
    return 0;
}

int VirtualDevice_InitializePtr(VirtualManager* manager, json_t* record, VirtualDevice** out) {
    auto* device = static_cast<VirtualDevice*>(WAllocator_Alloc(sizeof(VirtualDevice)));
    if (!device) return -1;
    const int r = VirtualDevice_Initialize(device, manager, record);
    if (r != 0) {
        wrintf("VirtualDevice_InitializePtr failed with error code: %d", r);
        // Freeing the memory is enough: a failed Initialize has created no points and has already
        // given up the record.
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

void VirtualDevice_Dispose(VirtualDevice* device) {
    if (!device) return;
    // Each point leaves the list before it is released, so the list does not hold a freed one.
    while (device->points.count > 0) {
        auto* point = static_cast<VirtualPoint*>(LinkedList_RemoveFirst(&device->points));
        VirtualPoint_DisposePtr(&point);
    }
    LinkedList_Dispose(&device->points);
    jansson_free(device->record);
    device->record = nullptr;
}

void VirtualDevice_DisposePtr(VirtualDevice** device) {
    if (!device || !*device) return;
    VirtualDevice_Dispose(*device);
    WAllocator_Free(*device);
    *device = nullptr;
}

int VirtualDevice_ReadData(VirtualDevice* device) {
    if (!device->record) return -1;
    const char* id = JSON_getString(device->record, "id", nullptr, nullptr);
    if (!id || uuid_Parse(&device->uuid, id) != 0) return -2;
    return 0;
}

int VirtualDevice_GetPath(const VirtualDevice* device, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s/%s.json", FolderOf(device), device->uuid.text);
    // snprintf reports the length it wanted, so a cut path is refused instead of naming a
    // different file. The output is then emptied, provided it has room for the zero.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= FOLDER_PATH_MAX) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    return 0;
}

int VirtualDevice_LoadFile(VirtualDevice* device) {
    char path[FOLDER_PATH_MAX];
    if (VirtualDevice_GetPath(device, path, sizeof path) != 0) return -1;
    wrintf("VirtualDevice_LoadFile: %s", path);
    if (!File_Exist(path)) return -1;

    json_error_t error;
    json_t* stored = jansson_load_file(path, 0, &error);
    // Valid JSON that is not an object, such as an array, is handled like an unreadable file.
    if (!stored || !json_is_object(stored)) {
        jansson_free(stored);
        // Keep what cannot be read: the fresh file written next must not destroy it.
        char bad[FOLDER_PATH_MAX];
        if (File_KeepAsBad(path, bad, sizeof bad) == 0) {
            wrintf("Warning! %s could not be read and was kept as %s", path, bad);
        }
        return -1;
    }
    json_t* connections = json_object_get(stored, "connections");
    // Just the connections come from the file; the other fields keep the record's values.
    // json_object_set takes its own reference, so the array outlives the release of the loaded
    // tree. A file without such an array still counts as loaded.
    if (json_is_array(connections)) json_object_set(device->record, "connections", connections);
    jansson_free(stored);
    return 0;
}

int VirtualDevice_SaveFile(VirtualDevice* device) {
    if (!device->record) return -1;
    json_t* connections = json_object_get(device->record, "connections");
    if (!json_is_array(connections)) {
        connections = json_array();
        // json_object_set_new takes over the array and fails on null, so this check also catches a
        // failed json_array.
        if (json_object_set_new(device->record, "connections", connections) != 0) return -2;
    }
    // The list is rebuilt from the points that exist now, so a stored text whose point has not
    // been created yet is not carried over.
    json_array_clear(connections);
    LinkedList_Foreach(&device->points, node) {
        const auto* point = static_cast<const VirtualPoint*>(node->item);
        for (const char* slot : point->connections) {
            if (!slot) continue;
            wString text;
            if (wString_Initialize(&text, 64) != 0) return -2;
            // A point "Button1" connected to "abc" is stored as "Button1>abc", the form
            // ConnectPoints splits again.
            const int r = wString_sprintf(&text, "%s>%s", PointName(point), slot);
            json_t* item = r == 0 ? json_string(text.text) : nullptr;
            // json_string has made its own copy, so the text can go before the result is checked,
            // which covers the error path as well.
            wString_Dispose(&text);
            if (!item || json_array_append_new(connections, item) != 0) return -2;
        }
    }

    char path[FOLDER_PATH_MAX];
    if (VirtualDevice_GetPath(device, path, sizeof path) != 0) return -2;
    // A run of failed saves is reported by its first one.
    const bool report = device->saveFailures == 0;
    if (report) wrintf("VirtualDevice_SaveFile: %s", path);
    const int r = jansson_dump_file(device->record, path, JSON_INDENT(1));
    if (r != 0) {
        if (report) wrintf("jansson_dump_file: %i\r\n", r);
        return -2;
    }
    // Cleared after a successful write alone, so a failed save stays due and Work tries it again.
    device->dirty = 0;
    return 0;
}

// Takes over the JSON and releases it on success and failure alike. Returns -1 for null or a
// missing name, -2 when the point could not be made or listed; out may be null.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* json, VirtualPoint** out) {
    int error = 0;
    // Called for its error flag alone; the name itself is not used here.
    JSON_getString(json, "name", nullptr, &error);
    if (!json || error != 0) {
        wrintf("VirtualDevice_CreatePoint: name not found in _Data");
        jansson_free(json);
        return -1;
    }
    VirtualPoint* point = nullptr;
    int r = VirtualPoint_InitializePtr(device, json, &point);
    jansson_free(json);
    if (r != 0) {
        wrintf("VirtualPoint_InitializePtr failed with error code: %d", r);
        return -2;
    }
    if (LinkedList_AddLast(&device->points, point) != 0) {
        VirtualPoint_DisposePtr(&point);
        return -2;
    }
    // Stored connections can be tied once their point exists, so the whole stored list is gone
    // through again after each new point.
    VirtualDevice_ConnectPoints(device);
    if (out) *out = point;
    return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point) {
    if (!point || !*point) return -1;
    // The point must leave the list before it is released, or Work and the searches would reach
    // freed memory.
    LinkedList_Remove(&device->points, *point);
    VirtualPoint_DisposePtr(point);
    return 0;
}

// Accepts a plain name or a whole stored text, of which the part before the mark counts. Returns 1
// for null or an unknown name; with duplicate names the first in the list wins.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out) {
    if (!name) return 1;
    const size_t length = NameLength(name);
    LinkedList_Foreach(&device->points, node) {
        auto* point = static_cast<VirtualPoint*>(node->item);
        const char* own = PointName(point);
        // Comparing the lengths first keeps "Button1" from matching "Button10".
        if (std::strlen(own) == length && std::strncmp(own, name, length) == 0) {
            if (out) *out = point;
            return 0;
        }
    }
    return 1;
}

// Returns -1 for an unknown point, otherwise the result of VirtualPoint_Connect.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address) {
    wrintf("VirtualDevice_ConnectPoint: %s > %s", name ? name : "", address ? address : "");
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return -1;
    return VirtualPoint_Connect(point, address);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address) {
    wrintf("VirtualDevice_DisconnectPoint: %s > %s", name ? name : "", address ? address : "");
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) return -1;
    return VirtualPoint_Disconnect(point, address);
}

int VirtualDevice_ConnectPoints(VirtualDevice* device) {
    int made = 0;
    json_t* connections = json_object_get(device->record, "connections");
    size_t index;
    json_t* item;
    // With no "connections" in the record the array is null, which jansson treats as having size
    // 0, so the loop does not run.
    json_array_foreach(connections, index, item) {
        const char* text = json_string_value(item);
        // Splits at the first mark, so an address may contain further ones. Items that are not
        // strings or have no mark are skipped.
        const char* mark = text ? std::strchr(text, '>') : nullptr;
        if (!mark) continue;
        VirtualPoint* point = nullptr;
        if (VirtualDevice_GetPoint(device, text, &point) == 0 && VirtualPoint_Connect(point, mark + 1) == 0) ++made;
    }
    wrintf("%s: %i new connections made", device->uuid.text, made);
    return made;
}

int VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address) {
    return VirtualManager_TransmitPoint(device->manager, point, address);
}

int VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* out) {
    return VirtualManager_ReceivePoint(device->manager, address, out);
}

// Builds a new object whose reference passes to the caller. Missing record fields get fallbacks,
// for example "No name!" for the name.
json_t* VirtualDevice_GetData(const VirtualDevice* device) {
    json_t* data = json_object();
    if (!data) return nullptr;
    json_object_set_new(data, "id", json_string(device->uuid.text));
    json_object_set_new(data, "type", json_string(JSON_getString(device->record, "type", "device", nullptr)));
    json_object_set_new(data, "model", json_string(JSON_getString(device->record, "model", "", nullptr)));
    json_object_set_new(data, "name", json_string(JSON_getString(device->record, "name", "No name!", nullptr)));
    json_t* points = json_array();
    LinkedList_Foreach(&device->points, node) {
        // jansson refuses a null value, so a point whose data could not be built is left out of
        // the array.
        json_array_append_new(points, VirtualPoint_GetData(static_cast<const VirtualPoint*>(node->item)));
    }
    json_object_set_new(data, "points", points);
    return data;
}

void VirtualDevice_Work(VirtualDevice* device, uint64_t now) {
    // The points run first, so a change that marks the device dirty in this pass can be saved in
    // the same pass.
    LinkedList_Foreach(&device->points, node) { VirtualPoint_Work(static_cast<VirtualPoint*>(node->item), now); }
    if (!device->dirty || now < device->saveTime) return;
    if (VirtualDevice_SaveFile(device) == 0) {
        if (device->saveFailures > 0) {
            wrintf("VirtualDevice_SaveFile: %s saved after %" PRIu32 " failed attempts", device->uuid.text,
                   device->saveFailures);
        }
        // Resetting the count ends the run of failures, so the next failed save is logged again
        // and starts from the shortest pause.
        device->saveFailures = 0;
        device->saveTime = 0;
        return;
    }
    // Counted before the delay is computed, so the first failure passes 1 to RetryDelay and gets
    // the minimum pause.
    ++device->saveFailures;
    device->saveTime = now + RetryDelay(device->saveFailures);
}
