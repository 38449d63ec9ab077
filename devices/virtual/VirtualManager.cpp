/*
 * Keeps the lists of device models and virtual devices, carries values between points by address,
 * and answers the remote requests on them. A request enters through SessionJSON and reaches
 * VirtualManager_JSON_Received, which finds its row in kRequests, checks the sender's right and
 * runs the handler. Wire requests work on the device itself, while create, get, set and delete go
 * through a registered model to the module that owns it. The task's pass drives the devices, and
 * addressed pushes and pulls resolve the device and then the point on every call, so no pointer to
 * a target is kept here. The model functions work on g_VirtualManager, so
 * VirtualManager_InitializeGlobal must have succeeded before a module can register one.
 */
#include "devices/virtual/VirtualManager.h"

#include <cstdio>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/CloudClientNetwork.h"

// Set only after VirtualManager_Initialize has succeeded, so code that runs during the
// initialisation still sees null here. At the end it stays set until everything has been disposed.
VirtualManager* g_VirtualManager = nullptr;

namespace {

// A zeroed or empty wString may have a null text, which strcmp and "%s" must not be given.
const char* Text(const wString& s) { return s.text ? s.text : ""; }

// snprintf returns the length the whole text needs, without its terminator, so a result equal to
// the size already means it was cut. For the folder "virtual" the path has 19 characters: a buffer
// of 19 bytes fails and one of 20 is enough.
int ConfigPath(const VirtualManager* manager, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s/config.json", Text(manager->folder));
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Type and code must both match, with case. The first match in registration order wins, so a
// second model registered under the same pair stays hidden until the first is removed. A null
// manager is accepted, which lets VirtualManager_GetModel pass the global on unchecked.
VirtualModel* FindModel(VirtualManager* manager, const char* type, const char* model) {
    if (!manager || !type || !model) return nullptr;
    LinkedList_Foreach(&manager->models, node) {
        auto* m = static_cast<VirtualModel*>(node->item);
        if (std::strcmp(Text(m->type), type) == 0 && std::strcmp(Text(m->model), model) == 0) return m;
    }
    return nullptr;
}

// Also used for a model whose texts were only partly set up. That works because
// VirtualManager_AddModel zeroes the structure first. The owner's data is not touched.
void FreeModel(VirtualModel* model) {
    wString_Dispose(&model->type);
    wString_Dispose(&model->model);
    wString_Dispose(&model->name);
    WAllocator_Free(model);
}

// ---- the session ----

int SessionJSON(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now) {
    (void)now;
    return VirtualManager_JSON_Received(static_cast<VirtualManager*>(user), message, body, data);
}

int SessionRaw(void* user, ComMessage* message, uint64_t now) {
    (void)now;
    return VirtualManager_Received(static_cast<VirtualManager*>(user), message);
}

// The session keeps the manager's plain address as its user pointer, so the manager must not move
// or be freed while the session is open; VirtualManager_Dispose closes it before the memory goes.
// On failure the session is left null, which makes CloseSession do nothing.
int OpenSession(VirtualManager* manager, wComDevice* device) {
    ComValue id;
    ComValue instance;
    if (ComValue_Parse(VirtualManager_SessionID, &id) <= 0 || ComValue_Parse(VirtualManager_SessionInstance, &instance) <= 0 ||
        wComDevice_CreateSession(device, VirtualManager_SessionType, &id, &instance, nullptr, &manager->session) != 0) {
        manager->session = nullptr;
        return -1;
    }
    manager->session->m_Callbacks.user = manager;
    manager->session->m_Callbacks.json = SessionJSON;
    manager->session->m_Callbacks.received = SessionRaw;
    return 0;
}

// Clearing the pointer at the end lets a second disposal pass through without touching the session
// again.
void CloseSession(VirtualManager* manager) {
    if (!manager->session) return;
    // A session whose device was cleaned up lives on without it.
    if (manager->session->m_Device) {
        wComDevice_DestroySession(manager->session->m_Device, manager->session);
    } else {
        wComSession_Dispose(manager->session);
    }
    manager->session = nullptr;
}

// ---- remote requests ----

// The type and model of a model request: 0 and the model; -1 no "model"; -2 no such model.
int RequestModel(VirtualManager* manager, json_t* body, const char** type, const char** code, VirtualModel** out) {
    *type = JSON_getString(body, "type", "device", nullptr);
    *code = JSON_getString(body, "model", nullptr, nullptr);
    if (!*code) return -1;
    *out = FindModel(manager, *type, *code);
    return *out ? 0 : -2;
}

// Each VirtualDevice_GetData result is a new reference that json_array_append_new takes over, so
// only the array is handed to the caller. With no devices the answer is an empty array, not a
// missing one.
int List(VirtualManager* manager, json_t** data) {
    json_t* devices = json_array();
    LinkedList_Foreach(&manager->devices, node) {
        json_array_append_new(devices, VirtualDevice_GetData(static_cast<VirtualDevice*>(node->item)));
    }
    wrintf("VirtualManager_JSON_Received: list > devices = %u\r\n", static_cast<unsigned>(manager->devices.count));
    *data = devices;
    return 0;
}

// Makes or removes one wire, from the point named by "src" to the address in "dst". The early
// exits answer 0 and leave *data unset. Once the wire has been tried, *data is an empty object and
// the code is the device's result, so the presence of data tells the two kinds of 0 apart.
int Connect(VirtualManager* manager, json_t* body, bool connect, json_t** data) {
    const char* src = JSON_getString(body, "src", nullptr, nullptr);
    const char* dst = JSON_getString(body, "dst", nullptr, nullptr);
    if (!src || !dst) return 0;
    wrintf("VirtualManager_JSON_Received: connect > src = %s, dst = %s\r\n", src, dst);
    uuid srcID;
    uuid dstID;
    // Only the source device has to exist. The destination needs a readable uuid and nothing more,
    // because a wire may be made before its target is created.
    if (!uuid_tryParse(&srcID, src) || !uuid_tryParse(&dstID, dst)) {
        wrintf("VirtualManager_JSON_Received: connect > uuid_tryParse failed");
        return 0;
    }
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(manager, srcID.text, &device) != 0) {
        wrintf("VirtualManager_JSON_Received: connect > srcDevice not found");
        return 0;
    }
    // Uuid text has no dot, so the first one ends the device part and later ones belong to the
    // point name: "<uuid>.relay.0" names the point "relay.0".
    const char* dot = std::strchr(src, '.');
    if (!dot) {
        wrintf("Name not found in destination: \"%s\"", src);
        return 0;
    }
    if (dot[1] == '\0') {
        wrintf("Name to short in destination: \"%s\"", src);
        return 0;
    }
    const int r = connect ? VirtualDevice_ConnectPoint(device, dot + 1, dst)
                          : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
    wrintf("VirtualManager_JSON_Received: connect > result = %d\r\n", r);
    *data = json_object();
    return r;
}

// Answers 0 with the new device's data, -1 or -2 from RequestModel, -3 without a create handler,
// -4 when "data" is not an object and -5 when the handler fails. The handler's own error code goes
// only to the console.
int Create(VirtualManager* manager, json_t* body, json_t** data) {
    const char* type;
    const char* code;
    VirtualModel* model = nullptr;
    const int r = RequestModel(manager, body, &type, &code, &model);
    if (r != 0) return r;
    if (!model->create) {
        wrintf("Virtual %s/%s create function not implemented!", type, code);
        return -3;
    }
    // This is a borrowed reference that the body still owns. VirtualManager_CreateDevice takes
    // over the reference of the record it is given, so a create handler that passes this object on
    // has to take a reference of its own first.
    json_t* object = json_object_get(body, "data");
    if (!json_is_object(object)) return -4;
    // Starts as null because a handler may succeed without naming a device; the answer is then an
    // empty object.
    VirtualDevice* device = nullptr;
    const int created = model->create(model, model->owner, object, &device);
    if (created != 0) {
        wrintf("VirtualManager_JSON_Received: create > model->create failed: %i", created);
        return -5;
    }
    *data = device ? VirtualDevice_GetData(device) : json_object();
    return 0;
}

// The model's get returns a new reference, which becomes the answer's data without another count.
// Here -4 means that "id" is missing and -5 that the handler returned null.
int Get(VirtualManager* manager, json_t* body, json_t** data) {
    const char* type;
    const char* code;
    VirtualModel* model = nullptr;
    const int r = RequestModel(manager, body, &type, &code, &model);
    if (r != 0) return r;
    if (!model->get) {
        wrintf("Virtual %s/%s get function not implemented!", type, code);
        return -3;
    }
    const char* id = JSON_getString(body, "id", nullptr, nullptr);
    if (!id) return -4;
    json_t* value = model->get(model->owner, id);
    if (!value) {
        wrintf("VirtualManager_JSON_Received: model->get failed!");
        return -5;
    }
    *data = value;
    return 0;
}

// The id is checked before the data, so -4 is a missing "id", -5 a "data" that is not an object
// and -6 a failed handler. These codes stop short of VirtualManager_Refused (-7), so a refusal
// cannot be mistaken for one of them.
int Set(VirtualManager* manager, json_t* body, json_t** data) {
    const char* type;
    const char* code;
    VirtualModel* model = nullptr;
    const int r = RequestModel(manager, body, &type, &code, &model);
    if (r != 0) return r;
    if (!model->set) {
        wrintf("Virtual %s/%s set function not implemented!", type, code);
        return -3;
    }
    const char* id = JSON_getString(body, "id", nullptr, nullptr);
    if (!id) return -4;
    json_t* object = json_object_get(body, "data");
    if (!json_is_object(object)) return -5;
    const int set = model->set(model->owner, id, object);
    if (set != 0) {
        wrintf("VirtualManager_JSON_Received: model->set failed: %i", set);
        return -6;
    }
    *data = json_object();
    return 0;
}

// The device is not removed here: the owning module's destroy handler does it, since that module
// may hold pointers to the device and its points which it has to give up as well.
int Delete(VirtualManager* manager, json_t* body, json_t** data) {
    const char* type;
    const char* code;
    VirtualModel* model = nullptr;
    const int r = RequestModel(manager, body, &type, &code, &model);
    if (r != 0) return r;
    if (!model->destroy) {
        wrintf("Virtual %s/%s destroy function not implemented!", type, code);
        return -3;
    }
    const char* id = JSON_getString(body, "id", nullptr, nullptr);
    if (!id) return -4;
    const int destroyed = model->destroy(model->owner, id);
    if (destroyed != 0) {
        wrintf("VirtualManager_JSON_Received: model->destroy failed: %i", destroyed);
        return -5;
    }
    *data = json_object();
    return 0;
}

}  // namespace

// ---- the manager ----

int VirtualManager_InitializeGlobal(wComDevice* device) {
    if (g_VirtualManager) return 1;
    const int r = VirtualManager_InitializePtr(VirtualManager_Folder, device, &g_VirtualManager);
    if (r != 0) {
        wrintf("VirtualManager_InitializePtr failed with error code: %d", r);
        g_VirtualManager = nullptr;
        return -1;
    }
    return 0;
}

void VirtualManager_DisposeGlobal() { VirtualManager_DisposePtr(&g_VirtualManager); }

// A failed initialisation may stop after the session, the folder text or the configuration was set
// up. VirtualManager_Dispose releases whatever exists by then, and *out is not written.
int VirtualManager_InitializePtr(const char* folder, wComDevice* device, VirtualManager** out) {
    auto* manager = static_cast<VirtualManager*>(WAllocator_Alloc(sizeof(VirtualManager)));
    if (!manager) return -1;
    const int r = VirtualManager_Initialize(manager, folder, device);
    if (r != 0) {
        wrintf("VirtualManager_Initialize failed with error code: %d", r);
        VirtualManager_Dispose(manager);
        WAllocator_Free(manager);
        return -2;
    }
    *out = manager;
    return 0;
}

int VirtualManager_Initialize(VirtualManager* manager, const char* folder, wComDevice* device) {
    // Every later failure return leaves the clean-up to VirtualManager_Dispose, which can tell
    // what was set up only because all other fields are still zero. This must therefore stay ahead
    // of anything that can fail.
    std::memset(manager, 0, sizeof *manager);
    LinkedList_Initialize(&manager->models);
    LinkedList_Initialize(&manager->devices);
    // Remote users reach the model on the configured network of the central-server path unless
    // the caller names another device. Without either the model still serves its local owners
    // (the Shelly server, the programs), only no remote request reaches it.
    if (!device && g_CloudNetwork) device = g_CloudNetwork->m_Device;
    manager->device = device;
    if (device && OpenSession(manager, device) != 0) return -2;

    if (!folder || wString_Initialize(&manager->folder, 16) != 0 || wString_Set(&manager->folder, folder) != 0) {
        return -3;
    }
    if (Folder_Create(folder) < 0) {
        wrintf("Failed to create folder: %s", folder);
        return -4;
    }
    json_t* config = nullptr;
    // Nothing is held yet, so this call goes to the file. It must come after the folder has been
    // made, because a missing configuration is written there at once.
    const int r = VirtualManager_ReadConfig(manager, &config);
    if (r != 0) {
        wrintf("VirtualManager_ReadConfig failed with error code: %d", r);
        return -5;
    }
    // Created last, so the passes over the devices begin only when the session, the folder and the
    // configuration are in place.
    manager->task = StateMachineWorker_CreateTask(manager, VirtualManager_TaskWork, VirtualManager_TaskName, nullptr);
    if (!manager->task) return -6;
    return 0;
}

// Each device leaves the list before it is disposed, so a lookup by id or name made meanwhile no
// longer finds it. Emptied lists and cleared pointers are what make a second call harmless.
// Pointers that modules still hold to their models, devices or points are dead afterwards.
void VirtualManager_Dispose(VirtualManager* manager) {
    if (!manager) return;
    wString_Dispose(&manager->folder);
    while (manager->devices.count > 0) {
        auto* device = static_cast<VirtualDevice*>(LinkedList_RemoveFirst(&manager->devices));
        VirtualDevice_DisposePtr(&device);
    }
    LinkedList_Dispose(&manager->devices);
    while (manager->models.count > 0) FreeModel(static_cast<VirtualModel*>(LinkedList_RemoveFirst(&manager->models)));
    LinkedList_Dispose(&manager->models);
    CloseSession(manager);
    manager->device = nullptr;
    if (manager->task) StateMachineWorker_DeleteTask(manager->task);
    manager->task = nullptr;
    jansson_free(manager->config);
    manager->config = nullptr;
}

void VirtualManager_DisposePtr(VirtualManager** manager) {
    if (!manager || !*manager) return;
    VirtualManager_Dispose(*manager);
    WAllocator_Free(*manager);
    *manager = nullptr;
}

// ---- models ----

VirtualModel* VirtualManager_AddModel(void* owner, const char* type, const char* model, const char* name) {
    if (!g_VirtualManager) return nullptr;
    auto* m = static_cast<VirtualModel*>(WAllocator_Alloc(sizeof(VirtualModel)));
    if (!m) return nullptr;
    std::memset(m, 0, sizeof *m);
    m->owner = owner;
    // The chain stops at the first failure, which leaves the later texts zeroed for FreeModel.
    const bool ok = wString_Initialize(&m->type, 16) == 0 && wString_Set(&m->type, type) == 0 &&
                    wString_Initialize(&m->model, 16) == 0 && wString_Set(&m->model, model) == 0 &&
                    wString_Initialize(&m->name, 16) == 0 && wString_Set(&m->name, name) == 0;
    if (!ok || LinkedList_AddLast(&g_VirtualManager->models, m) != 0) {
        FreeModel(m);
        return nullptr;
    }
    return m;
}

VirtualModel* VirtualManager_GetModel(const char* type, const char* model) {
    return FindModel(g_VirtualManager, type, model);
}

void VirtualManager_RemoveModel(VirtualModel* model) {
    // Only a listed model is freed: one left over from a manager that is gone is not touched.
    if (!g_VirtualManager || !model || !LinkedList_Remove(&g_VirtualManager->models, model)) return;
    FreeModel(model);
}

// ---- devices ----

int VirtualManager_CreateDevice(VirtualManager* manager, json_t* record, VirtualDevice** out) {
    if (!manager || !json_is_object(record)) return -2;
    VirtualDevice* found = nullptr;
    uuid id;
    const char* idText = JSON_getString(record, "id", nullptr, nullptr);
    if (idText && uuid_Parse(&id, idText) == 0) {
        VirtualManager_GetDeviceByID(manager, id.text, &found);
    } else {
        const char* type = JSON_getString(record, "type", nullptr, nullptr);
        if (!type || !*type) {
            wrintf("VirtualManager_CreateDevice: Device type is empty or not set.");
            return -1;
        }
        const char* name = JSON_getString(record, "name", nullptr, nullptr);
        if (!name || !*name) {
            wrintf("VirtualManager_CreateDevice: Device name is empty or not set.");
            return -2;
        }
        VirtualManager_GetDeviceByName(manager, type, name, &found);
        if (!found) {
            // The new id goes into the caller's record, and stays there even if the creation then
            // fails. It also names the device file, so a creator that wants the stored wires back
            // later has to keep this id and give it again.
            uuid_Generate(&id);
            json_object_set_new(record, "id", json_string(id.text));
        }
    }
    if (found) {
        if (out) *out = found;
        return 1;
    }
    VirtualDevice* device = nullptr;
    const int r = VirtualDevice_InitializePtr(manager, record, &device);
    if (r != 0) {
        wrintf("VirtualDevice_InitializePtr failed with error code: %d", r);
        return -2;
    }
    // By now the device holds the caller's reference. With a count of 1, the increment makes it 2
    // and the disposal takes it back to 1, so the caller can still use and release the record as
    // after any other failure.
    if (LinkedList_AddLast(&manager->devices, device) != 0) {
        json_incref(record);  // the record goes back to the caller
        VirtualDevice_DisposePtr(&device);
        return -2;
    }
    if (out) *out = device;
    return 0;
}

// The pointer is cleared even when the device was not listed, so the caller ends up with null
// whenever 0 is returned.
int VirtualManager_DestroyDevice(VirtualManager* manager, VirtualDevice** device) {
    if (!manager || !device || !*device) return -1;
    // Only a listed device is disposed: a pointer the manager does not know is left alone.
    if (LinkedList_Remove(&manager->devices, *device)) VirtualDevice_DisposePtr(device);
    *device = nullptr;
    return 0;
}

// Text that is no uuid gives the same 1 as an unknown device. *out is written only on success, so
// callers set it to null beforehand.
int VirtualManager_GetDeviceByID(VirtualManager* manager, const char* id, VirtualDevice** out) {
    uuid wanted;
    if (!manager || !id || uuid_Parse(&wanted, id) != 0) return 1;
    LinkedList_Foreach(&manager->devices, node) {
        auto* device = static_cast<VirtualDevice*>(node->item);
        if (std::memcmp(device->uuid.data, wanted.data, sizeof wanted.data) == 0) {
            if (out) *out = device;
            return 0;
        }
    }
    return 1;
}

int VirtualManager_GetDeviceByName(VirtualManager* manager, const char* type, const char* name,
                                   VirtualDevice** out) {
    if (!manager || !type || !name) return 1;
    // The wildcards apply to the type asked for, not to the one in a device's record. With either
    // of them a device without a type can match too, while one without a name never does.
    const bool anyType = std::strcmp(type, "any") == 0 || std::strcmp(type, "*") == 0;
    LinkedList_Foreach(&manager->devices, node) {
        auto* device = static_cast<VirtualDevice*>(node->item);
        const char* ownType = JSON_getString(device->record, "type", nullptr, nullptr);
        const char* ownName = JSON_getString(device->record, "name", nullptr, nullptr);
        if (!anyType && (!ownType || std::strcmp(ownType, type) != 0)) continue;
        if (!ownName || std::strcmp(ownName, name) != 0) continue;
        if (out) *out = device;
        return 0;
    }
    return 1;
}

// ---- push and pull ----

int VirtualManager_ParseDestination(const char* address, char deviceID[37], const char** pointName) {
    if (!address) return -1;
    const char* dot = std::strchr(address, '.');
    if (!dot) return -4;
    uuid id;
    if (uuid_Parse_(&id, address, static_cast<uint32_t>(std::strlen(address))) != uuid_TextLength) return -5;
    std::memcpy(deviceID, id.text, uuid_TextLength + 1);
    *pointName = dot + 1;
    return 0;
}

int VirtualManager_TransmitPoint(VirtualManager* manager, VirtualPoint* source, const char* address) {
    char id[uuid_TextLength + 1];
    const char* name = nullptr;
    const int parsed = VirtualManager_ParseDestination(address, id, &name);
    if (parsed != 0) {
        wrintf("VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: %d", parsed);
        return -1;
    }
    VirtualDevice* device = nullptr;
    // A null manager or source also ends here with 0. The address has been parsed by then, so a
    // malformed one is reported even when there is nothing to deliver to.
    if (!manager || !source || VirtualManager_GetDeviceByID(manager, id, &device) != 0) return 0;
    VirtualPoint* target = nullptr;
    if (VirtualDevice_GetPoint(device, name, &target) != 0) {
        wrintf("VirtualManager_TransmitPoint: VirtualDevice_GetPoint failed");
        return -2;
    }
    // The target is given the address of the source's own value, not a copy made here.
    const int r = VirtualPoint_ReceivedValue(target, &source->value);
    if (r == 0) return 0;
    wrintf("VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: %i", r);
    return -3;
}

// Unlike a push, a pull reports an unknown device, with 1, because the caller would otherwise take
// an unwritten *out for a value. *out is written only when 0 is returned.
int VirtualManager_ReceivePoint(VirtualManager* manager, const char* address, ComValue* out) {
    if (!out) return -1;
    char id[uuid_TextLength + 1];
    const char* name = nullptr;
    const int parsed = VirtualManager_ParseDestination(address, id, &name);
    if (parsed != 0) {
        wrintf("VirtualManager_ReceivePoint: VirtualManager_ParseDestination failed with error code: %d", parsed);
        return -1;
    }
    VirtualDevice* device = nullptr;
    if (!manager || VirtualManager_GetDeviceByID(manager, id, &device) != 0) return 1;
    VirtualPoint* target = nullptr;
    if (VirtualDevice_GetPoint(device, name, &target) != 0) {
        wrintf("VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed");
        return -2;
    }
    *out = target->value;
    return 0;
}

void VirtualManager_Work(VirtualManager* manager, uint64_t now) {
    if (!manager) return;
    LinkedList_Foreach(&manager->devices, node) { VirtualDevice_Work(static_cast<VirtualDevice*>(node->item), now); }
}

void VirtualManager_TaskWork(StateMachineWorker* task, uint64_t now) {
    VirtualManager_Work(static_cast<VirtualManager*>(task->context), now);
}

// ---- configuration ----

int VirtualManager_ReadConfig(VirtualManager* manager, json_t** out) {
    // Asking with an out pointer is cheap once a configuration is held. Passing null forces a
    // fresh read, which replaces the held object, so pointers got from earlier calls must not be
    // used after that. The returned pointer is borrowed.
    if (manager->config && out) {
        *out = manager->config;
        return 0;
    }
    char path[FOLDER_PATH_MAX];
    if (ConfigPath(manager, path, sizeof path) != 0) return -1;
    json_t* config = nullptr;
    // A missing file and an unusable one both leave config null and lead to the default below;
    // only the unusable one is set aside first. JSON that parses but is not an object, such as
    // [1], counts as unusable.
    if (File_Exist(path)) {
        json_error_t error;
        config = jansson_load_file(path, 0, &error);
        if (!json_is_object(config)) {
            jansson_free(config);
            config = nullptr;
            // Kept, not overwritten: the default written next must not destroy a damaged file.
            char bad[FOLDER_PATH_MAX];
            if (File_KeepAsBad(path, bad, sizeof bad) == 0) {
                wrintf("Warning! %s could not be read and was kept as %s", path, bad);
            }
        }
    }
    if (config) {
        jansson_free(manager->config);
        manager->config = config;
    } else {
        config = json_pack("{s:i}", "version", 1);
        if (!config) return -1;
        jansson_free(manager->config);
        manager->config = config;
        // The default is already held when the write is tried, so after a -1 the manager still has
        // {"version": 1} in memory and a later call with an out pointer returns it with 0.
        if (jansson_dump_file(config, path, JSON_INDENT(1)) != 0) return -1;
    }
    if (out) *out = manager->config;
    return 0;
}

// A path that does not fit is passed on as null instead of ending the call early, as
// VirtualManager_ReadConfig does.
int VirtualManager_WriteConfig(VirtualManager* manager, json_t* config) {
    char path[FOLDER_PATH_MAX];
    const bool named = ConfigPath(manager, path, sizeof path) == 0;
    return jansson_store_config(&manager->config, config, named ? path : nullptr);
}

// Merging into a copy keeps the held configuration unchanged when the merge fails. The copy is
// released here whatever the result, because VirtualManager_WriteConfig does not use up the
// caller's reference.
int VirtualManager_UpdateConfig(VirtualManager* manager, json_t* update) {
    json_t* copy = jansson_merged_copy(manager->config, update);
    if (!copy) return -1;
    const int r = VirtualManager_WriteConfig(manager, copy);
    jansson_free(copy);
    return r;
}

// ---- requests ----

namespace {

// Listing and reading are open to whom the rights text lets in; what changes the model needs a
// verified signer granted the letter.
using RequestHandler = int (*)(VirtualManager* manager, json_t* body, json_t** data);
// One row for each method: its name, the letter of the right it needs and its handler. The lambdas
// fit List and Connect to the common signature, and the flag is all that separates "connect" from
// "disconnect". A request added here gets its rights check without further code.
constexpr wComAccess_Request<RequestHandler> kRequests[] = {
    {"list", 'L', [](VirtualManager* m, json_t*, json_t** data) { return List(m, data); }},
    {"connect", 'W', [](VirtualManager* m, json_t* body, json_t** data) { return Connect(m, body, true, data); }},
    {"disconnect", 'W', [](VirtualManager* m, json_t* body, json_t** data) { return Connect(m, body, false, data); }},
    {"create", 'C', Create},
    {"get", 'R', Get},
    {"set", 'W', Set},
    {"delete", 'D', Delete},
};

}  // namespace

// The right is checked before the handler sees the body, so a refused sender learns nothing about
// models or devices from the answer. An unknown method returns 0 with *data untouched.
int VirtualManager_JSON_Received(VirtualManager* manager, ComMessage* message, json_t* body, json_t** data) {
    if (!manager || !message || !data) return 0;
    const auto* row = wComAccess_Find(kRequests, message);
    if (!row) return 0;
    if (wComAccess_Check(message, row->letter) != 0) return VirtualManager_Refused;
    return row->handler(manager, body, data);
}

int VirtualManager_Received(VirtualManager* manager, ComMessage* message) {
    (void)manager;
    (void)message;
    return 0;
}
