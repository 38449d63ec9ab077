/*
 * Keeps the Shelly devices of one server object: their JSON records on disk, their entries in the
 * virtual model, and a TCP receiver for the requests they send. Initialization builds the folders,
 * configuration, receiver, stored devices and models in that order and creates the work task last,
 * so the task meets a complete server. After that everything is driven by Shelly2Server_Work,
 * which retries the listen, serves the TCP server and its connections, then gives each device its
 * turn. Remote users reach the same device list through the create and destroy handlers put into
 * each registered model. The server owns its two lists, and whatever leaves a list must be
 * disposed by the one who took it out.
 */
#include "devices/shelly/Shelly2Server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/PrintSafe.h"
#include "core/util/jansson_extend.h"
#include "core/util/tinydir.h"
#include "core/wrintf.h"
#include "devices/shelly/Shelly2Connection.h"
#include "devices/shelly/Shelly2Device.h"
#include "devices/virtual/VirtualManager.h"
#include "network/apps/Apps.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPServer.h"

// Written only after a complete initialization and cleared again on disposal, so a non-null value
// means a finished server.
Shelly2Server* g_Shelly2Server = nullptr;

namespace {

// Returns a copy that the caller must release with WAllocator_Free, or null when the allocation
// fails. The text must not be null, since its length is taken without a check.
char* Dup(const char* text) {
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// Fails instead of handing out a shortened path. snprintf reports the length the full text needs,
// so "Shelly/config.json" with its 18 characters needs a buffer of 19; with 18 bytes the result
// equals the size and -1 is returned.
int ConfigPath(const Shelly2Server* server, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s/config.json", server->folder ? server->folder : "");
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

bool IsSecretKey(const char* key) {
    // The whole key is compared without regard to case, so "Auth" matches just as "auth" does.
    for (const char* secret : {"password", "pass", "auth"}) {
        if (strcasecmp(key, secret) == 0) return true;
    }
    return false;
}

// A copy of the record with its credentials masked, at every level.
json_t* Masked(const json_t* value) {
    // The const_cast here and in the object loop is needed because the jansson loops take a
    // non-const value; the record is only read.
    if (json_is_array(value)) {
        json_t* copy = json_array();
        size_t i;
        json_t* item;
        json_array_foreach(const_cast<json_t*>(value), i, item) {
            // A null from a nested Masked makes the append fail, so a failure at any depth gives
            // up the whole copy. A half-built text is never returned.
            if (!copy || json_array_append_new(copy, Masked(item)) != 0) {
                jansson_free(copy);
                return nullptr;
            }
        }
        return copy;
    }
    if (!json_is_object(value)) return json_deep_copy(value);
    json_t* copy = json_object();
    const char* key;
    json_t* item;
    json_object_foreach(const_cast<json_t*>(value), key, item) {
        // The key decides, not the type of its value: {"auth": {"user": "x"}} becomes {"auth":
        // "***"}, and the nested object is not descended into.
        json_t* part = IsSecretKey(key) ? json_string("***") : Masked(item);
        if (!copy || json_object_set_new(copy, key, part) != 0) {
            jansson_free(copy);
            return nullptr;
        }
    }
    return copy;
}

// Offers one virtual model per entry of the device list, with the server as owner; that owner is
// what the two handlers get back as their untyped argument. A model that cannot be added is
// skipped and the others are still offered.
void RegisterModels(Shelly2Server* server) {
    for (const Shelly2Plugin& entry : g_Shelly2Device_DeviceList) {
        VirtualModel* model = VirtualManager_AddModel(server, "device", entry.model, entry.name);
        if (!model) {
            wrintf("VirtualManager_AddModel(%s) failed", entry.model);
            continue;
        }
        model->create = Shelly2Server_CreateHandle;
        model->destroy = Shelly2Server_DestroyHandle;
    }
}

// Runs from Shelly2Server_Dispose, which is also called for a server that failed before its models
// were registered. The virtual manager may be absent by then, hence the first test.
void UnregisterModels(Shelly2Server* server) {
    if (!g_VirtualManager) return;
    for (const Shelly2Plugin& entry : g_Shelly2Device_DeviceList) {
        VirtualModel* model = VirtualManager_GetModel("device", entry.model);
        // The owner is compared because the lookup goes by model name alone: a model of the same
        // name registered by another owner has to stay.
        if (model && model->owner == server) VirtualManager_RemoveModel(model);
    }
}

// A template file: saved again under a fresh uuid (which goes into the record), then removed.
void AdoptTemplate(Shelly2Server* server, const tinydir_file& file, json_t* record) {
    uuid id;
    uuid_Generate(&id);
    // The record is changed in memory before anything is written, so the device that
    // Shelly2Server_LoadDevices makes from it carries the new id even when the saving below fails.
    if (json_object_set_new(record, "id", json_string(id.text)) != 0) return;
    wrintf("Assuming Shelly-file (%s) to be a template, generated new UUID: %s\r\n", file.name, id.text);
    char path[FOLDER_PATH_MAX];
    if (File_BuildPath(path, sizeof path, server->devicesFolder, id.text, ".json") != 0) return;
    char* text = jansson_dumps(record, JSON_INDENT(1));
    if (!text) return;
    const int written = File_ReplaceAll(path, text, std::strlen(text), 0600);
    WAllocator_Free(text);
    // The template is removed only after its replacement was written. An early return leaves the
    // old file in place, so the data is not lost and the file is adopted again at the next load.
    if (written != 0) return;
    wrintf("Saved new template to file: %s\r\n", path);
    char old[FOLDER_PATH_MAX];
    if (File_BuildPath(old, sizeof old, server->devicesFolder, file.name, "") == 0) File_Remove(old);
}

}  // namespace

// ---- the server ----

int Shelly2Server_InitializeGlobal() {
    if (g_Shelly2Server) return 1;
    return Shelly2Server_InitializePtr(Shelly2Server_Folder, &g_Shelly2Server);
}

void Shelly2Server_DisposeGlobal() { Shelly2Server_DisposePtr(&g_Shelly2Server); }

// The pointer behind out is written only on success. Every failure inside Shelly2Server_Initialize
// comes back as -2, with the detailed code only on the console.
int Shelly2Server_InitializePtr(const char* folder, Shelly2Server** out) {
    auto* server = static_cast<Shelly2Server*>(WAllocator_Alloc(sizeof(Shelly2Server)));
    if (!server) return -1;
    const int r = Shelly2Server_Initialize(server, folder);
    if (r != 0) {
        wrintf("Shelly2Server_Initialize failed with error code: %i\r\n", r);
        // Initialization zeroes the structure before its first possible failure, so this call can
        // release a server that was built only in part.
        Shelly2Server_Dispose(server);
        WAllocator_Free(server);
        return -2;
    }
    *out = server;
    return 0;
}

namespace {

// Makes the TCP server on the bind address. 0; -6 not made; -7 the address is no IPv4 address.
int MakeTCPServer(Shelly2Server* server) {
    const int made = TCPServer_InitializePtr(1, server, &server->tcpServer);
    if (made != 0) {
        wrintf("TCPServer_InitializePtr: %i\r\n", made);
        return -6;
    }
    const char* address = Settings_Get("shelly_address");
    // An empty setting skips the bind call and leaves the TCP server at its own default.
    if (address[0] && TCPServer_SetBindAddress(server->tcpServer, address) != 0) {
        wrintf("Shelly2Server: shelly_address (%s) is no IPv4 address\r\n", address);
        TCPServer_DisposePtr(&server->tcpServer);
        return -7;
    }
    return 0;
}

// Listens on the port (tcpServer stays set only while it listens). A failure is printed once for
// each different result and tried again after a pause that grows with every failure in a row.
void Listen(Shelly2Server* server, uint64_t now) {
    // At the start the TCP server has just been made and is used as it is. On a retry the pointer
    // is null, because a failed listen disposed it, and a new one is made first.
    int r = server->tcpServer ? 0 : MakeTCPServer(server);
    if (r == 0) {
        r = TCPServer_Listen(server->tcpServer, server->port, Shelly2Server_TCPRequest);
        if (r == 0) {
            // Clearing both fields starts the next trouble afresh: the pause is short again, and
            // an error seen before is printed once more.
            server->listenFailures = 0;
            server->listenError = 0;
            return;
        }
        // Results of -3, -3 and -5 in a row print two lines, since only a change from the last
        // result is reported.
        if (r != server->listenError) wrintf("TCPServer_Listen: %i\r\n", r);
        // The null pointer this leaves is what makes Shelly2Server_Work call here again once the
        // pause is over.
        TCPServer_DisposePtr(&server->tcpServer);
    }
    server->listenError = r;
    // The count stops at its maximum; a wrap to 0 would make a long run of failures look like
    // none.
    if (server->listenFailures < UINT32_MAX) ++server->listenFailures;
    server->listenRetryAt = now + App_RetryPause(server->listenFailures);
}

}  // namespace

// Each failing return leaves what was built so far in the structure; the caller must pass it to
// Shelly2Server_Dispose.
int Shelly2Server_Initialize(Shelly2Server* server, const char* folder) {
    std::memset(server, 0, sizeof *server);
    LinkedList_Initialize(&server->connections);
    LinkedList_Initialize(&server->devices);
    server->maxConnections = Shelly2Server_MaxConnections;
    // The result is 0 when the setting is empty and otherwise at most 65535, so the cast loses
    // nothing.
    server->port = static_cast<uint16_t>(Settings_GetInt("shelly_port", 0, 1, 65535));

    if (!folder || !(server->folder = Dup(folder))) return -1;
    // sizeof counts the terminating zero too: for "Shelly" this is 6 + 9 = 15 bytes, exactly
    // enough for the 14 characters of "Shelly/devices" and the zero.
    const size_t size = std::strlen(folder) + sizeof "/devices";
    server->devicesFolder = static_cast<char*>(WAllocator_Alloc(size));
    if (!server->devicesFolder) return -2;
    std::snprintf(server->devicesFolder, size, "%s/devices", folder);
    // The parent folder has to come first, as the devices folder lies inside it. Only a negative
    // result counts as a failure.
    if (Folder_Create(server->folder) < 0) return -3;
    if (Folder_Create(server->devicesFolder) < 0) return -4;

    json_t* config = nullptr;
    const int read = Shelly2Server_ReadConfig(server, &config);
    if (read != 0) {
        wrintf("Shelly2Server_ReadConfig failed with error code: %i\r\n", read);
        return -5;
    }

    if (server->port == 0) {
        wrintf("Shelly2Server: the setting shelly_port is empty, device requests are not received\r\n");
    } else {
        const int made = MakeTCPServer(server);
        // Unlike a failed listen, a TCP server that cannot be made or a bad bind address ends the
        // initialization.
        if (made != 0) return made;
        // A port taken at the start (another program, a socket of the last run not yet gone)
        // must not cost the devices: they are made all the same, and the listen is tried again.
        Listen(server, SystemMonotonicMS());
    }

    // Runs after the folders exist and before the models are offered, so the stored devices are
    // listed before a remote user can create or destroy one through the models.
    Shelly2Server_LoadDevices(server);
    RegisterModels(server);
    server->task = StateMachineWorker_CreateTask(server, Shelly2Server_WorkTask, Shelly2Server_TaskName, nullptr);
    return 0;
}

// Releases the contents but not the structure itself, which Shelly2Server_DisposePtr frees.
// Members are set to null as they go, and a server that was never completed is accepted.
void Shelly2Server_Dispose(Shelly2Server* server) {
    if (!server) return;
    // The models go first: their handlers work on the lists and folders released below, so no
    // create or destroy may arrive any more.
    UnregisterModels(server);
    WAllocator_Free(server->folder);
    server->folder = nullptr;
    TCPServer_DisposePtr(&server->tcpServer);
    while (server->connections.count > 0) {
        // Each item is taken out of the list before it is disposed, so the list never holds a
        // pointer to released memory. The devices below are handled alike.
        auto* connection = static_cast<Shelly2Connection*>(LinkedList_RemoveFirst(&server->connections));
        Shelly2Connection_DisposePtr(&connection);
    }
    LinkedList_Dispose(&server->connections);
    while (server->devices.count > 0) {
        auto* device = static_cast<Shelly2Device*>(LinkedList_RemoveFirst(&server->devices));
        Shelly2Device_DisposePtr(&device);
    }
    LinkedList_Dispose(&server->devices);
    jansson_free(server->config);
    server->config = nullptr;
    WAllocator_Free(server->devicesFolder);
    server->devicesFolder = nullptr;
    if (server->task) StateMachineWorker_DeleteTask(server->task);
    server->task = nullptr;
}

void Shelly2Server_DisposePtr(Shelly2Server** server) {
    if (!server || !*server) return;
    Shelly2Server_Dispose(*server);
    WAllocator_Free(*server);
    *server = nullptr;
}

// ---- configuration ----

int Shelly2Server_ReadConfig(Shelly2Server* server, json_t** out) {
    if (server->config && out) {
        *out = server->config;
        return 0;
    }
    char path[FOLDER_PATH_MAX];
    if (ConfigPath(server, path, sizeof path) != 0) return -1;
    json_t* config = nullptr;
    if (File_Exist(path)) {
        json_error_t error;
        config = jansson_load_file(path, 0, &error);
        // Covers an unreadable file, broken JSON and valid JSON of another type, such as an array,
        // since the test is false for null as well.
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
    jansson_free(server->config);
    server->config = nullptr;
    if (config) {
        server->config = config;
    } else {
        // Reached when the file is missing or was unusable. The default is also written to disk,
        // and a failed write is reported as -1.
        server->config = json_pack("{s:i}", "version", 1);
        if (!server->config) return -1;
        if (jansson_dump_file(server->config, path, JSON_INDENT(1)) != 0) return -1;
    }
    if (out) *out = server->config;
    return 0;
}

// A path that does not fit is passed on as null instead of a shortened one, so no file of a wrong
// name can be written.
int Shelly2Server_WriteConfig(Shelly2Server* server, json_t* config) {
    char path[FOLDER_PATH_MAX];
    const bool named = ConfigPath(server, path, sizeof path) == 0;
    return jansson_store_config(&server->config, config, named ? path : nullptr);
}

// The update is merged into a copy, so a failed merge leaves the current configuration as it was.
// The copy's reference is released here whether or not the store worked.
int Shelly2Server_UpdateConfig(Shelly2Server* server, json_t* update) {
    json_t* copy = jansson_merged_copy(server->config, update);
    if (!copy) return -1;
    const int r = Shelly2Server_WriteConfig(server, copy);
    jansson_free(copy);
    return r;
}

// ---- devices ----

void Shelly2Server_LoadDevices(Shelly2Server* server) {
    tinydir_dir dir;
    if (tinydir_open(&dir, server->devicesFolder) != 0) return;
    for (; dir.has_next; tinydir_next(&dir)) {
        tinydir_file file;
        if (tinydir_readfile(&dir, &file) != 0) continue;
        // Regular files only: a folder or a link in there is nobody's device.
        if (file.is_dir || !file.is_reg || file.is_link) continue;
        const size_t length = std::strlen(file.name);
        // Six characters are the least that leave one in front of ".json"; the length test also
        // keeps the pointer arithmetic from reaching before the start of the name.
        if (length < 6 || std::strcmp(file.name + length - 5, ".json") != 0) continue;
        if (!File_IsSafeName(file.name)) continue;
        json_error_t error;
        json_t* record = jansson_load_file(file.path, 0, &error);
        // A file that is damaged or holds no object is left on the disk untouched and gets no
        // device.
        if (!json_is_object(record)) {
            jansson_free(record);
            continue;
        }
        uuid id;
        // Must precede the creation of the device, because the device is made from the record and
        // has to see the new id.
        if (uuid_tryParse(&id, file.name) != 1) AdoptTemplate(server, file, record);
        Shelly2Device* device = nullptr;
        (void)Shelly2Server_AddDevice(server, record, &device);
        jansson_free(record);
    }
    tinydir_close(&dir);
}

char* Shelly2Server_RecordText(const json_t* record) {
    json_t* masked = Masked(record);
    if (!masked) return nullptr;
    char* text = jansson_dumps(masked, JSON_COMPACT);
    jansson_free(masked);
    return text;
}

int Shelly2Server_AddDevice(Shelly2Server* server, json_t* record, Shelly2Device** out) {
    // The console gets the masked text, never the record itself. A failed copy only empties the
    // log line and does not stop the device from being added.
    char* text = Shelly2Server_RecordText(record);
    wrintf("Shelly2Server_AddDevice: %s\r\n", text ? text : "");
    WAllocator_Free(text);
    Shelly2Device* device = nullptr;
    const int r = Shelly2Device_InitializePtr(server, record, &device);
    if (r != 0) {
        wrintf("Shelly2Device_InitializePtr: %i", r);
        return -1;
    }
    if (LinkedList_AddLast(&server->devices, device) != 0) {
        // A device that could not be listed would have no owner, so it is disposed here.
        Shelly2Device_DisposePtr(&device);
        return -1;
    }
    // The caller's pointer is borrowed: the device stays owned by the list.
    if (out) *out = device;
    return 0;
}

// Searches in list order. When nothing matches, out is left unchanged; it may be null when only
// the existence matters.
int Shelly2Server_GetDevice(Shelly2Server* server, const ComValue* id, Shelly2Device** out) {
    LinkedList_Foreach(&server->devices, node) {
        auto* device = static_cast<Shelly2Device*>(node->item);
        if (Shelly2Device_MatchComValue(device, id)) {
            if (out) *out = device;
            return 0;
        }
    }
    return -1;
}

// Only unlists the device. The caller must then dispose it, which Shelly2Server_DestroyDevice does
// in one step.
int Shelly2Server_RemoveDevice(Shelly2Server* server, Shelly2Device* device) {
    return LinkedList_Remove(&server->devices, device) ? 0 : -1;
}

int Shelly2Server_DestroyDevice(Shelly2Server* server, Shelly2Device** device) {
    // A device that is not in this server's list is not disposed, so a stale or foreign pointer
    // given here is refused with -1.
    if (!device || !*device || !LinkedList_Remove(&server->devices, *device)) return -1;
    Shelly2Device_DisposePtr(device);
    return 0;
}

int Shelly2Server_CreateHandle(VirtualModel* model, void* owner, json_t* data, VirtualDevice** out) {
    auto* server = static_cast<Shelly2Server*>(owner);
    if (!server || !model || !json_is_object(data)) return -1;
    // The request's own object stays the request's: the device keeps a copy.
    json_t* record = json_deep_copy(data);
    if (!record) return -1;
    // Overwrites any type in the request: the model that was called decides it. A failed
    // allocation of the string makes the set fail, which ok carries along.
    bool ok = json_object_set_new(record, "type", json_string(model->model.text ? model->model.text : "")) == 0;
    uuid id;
    const char* given = json_string_value(json_object_get(record, "id"));
    // An id that is missing, not a string or not a uuid is not an error; the device gets a new
    // one.
    if (!given || !uuid_Validate(given) || uuid_Parse(&id, given) != 0) {
        uuid_Generate(&id);
    }
    // The canonical text only: it names the device's file.
    ok = ok && json_object_set_new(record, "id", json_string(id.text)) == 0;
    Shelly2Device* device = nullptr;
    const int added = ok ? Shelly2Server_AddDevice(server, record, &device) : -1;
    jansson_free(record);
    if (added != 0) {
        wrintf("Shelly2Server_AddDevice failed: %i", added);
        return -1;
    }
    device->needsSave = 1;
    const int written = Shelly2Device_WriteData(device);
    if (written != 0) {
        wrintf("Shelly2Device_WriteData failed: %i", written);
        return -2;
    }
    if (out) *out = device->virtualDevice;
    return 0;
}

// Turns the id text into a typed value, so that devices are matched by the same
// Shelly2Device_MatchComValue as message destinations.
int Shelly2Server_DestroyHandle(void* owner, const char* id) {
    auto* server = static_cast<Shelly2Server*>(owner);
    if (!server || !id) return -2;
    ComValue value;
    ComValue_Clear(&value);
    uuid parsed;
    if (uuid_Validate(id) && uuid_Parse(&parsed, id) == 0) {
        value.type = ComValue_Type_UUID;
        value.length = 16;
        std::memcpy(value.value.uuid, parsed.data, 16);
    } else if (ComValue_Parse(id, nullptr) != static_cast<int>(std::strlen(id)) || ComValue_Parse(id, &value) <= 0) {
        if (ComValue_SetString(&value, id, 0) != 0) return -2;
    }
    Shelly2Device* device = nullptr;
    if (Shelly2Server_GetDevice(server, &value, &device) != 0) return -3;
    // The stored file goes before the device in memory. If it cannot be removed, the device stays
    // listed and agrees with what the next start would load.
    if (Shelly2Device_Delete(device) != 0) return -4;
    if (Shelly2Server_DestroyDevice(server, &device) != 0) return -5;
    return 0;
}

// ---- connections ----

namespace {

// All slots are taken: the connection that has waited longest without a complete head (the
// first such in the list, which is in the order of the accepts) gives its slot to the new one,
// so that senders that open connections and keep them waiting cannot shut the devices out.
// 0 a slot was freed; -1 every connection is answering a complete request.
int GiveWay(Shelly2Server* server) {
    LinkedList_Foreach(&server->connections, node) {
        auto* connection = static_cast<Shelly2Connection*>(node->item);
        // Relies on the order of the state values: those up to Reading still lack a complete head,
        // and later ones are being answered and must not be cut off.
        if (connection->state > Shelly2Connection_State_Reading) continue;
        // The limit concerns the message only; the slot is freed whether or not the line is
        // printed.
        if (LogLimit_Allow(&server->giveWayLog, SystemMonotonicMS()))
            wrintf("Shelly2Server_TCPRequest: all %i connections taken, the one waiting longest for its request gives way",
                   server->maxConnections);
        LinkedList_Remove(&server->connections, connection);
        Shelly2Connection_DisposePtr(&connection);
        return 0;
    }
    return -1;
}

}  // namespace

int Shelly2Server_TCPRequest(Socket* socket, void* owner) {
    auto* server = static_cast<Shelly2Server*>(owner);
    wrintf("Shelly2Server_TCPRequest");
    // With the limit of 5, the sixth request either replaces a waiting connection or is refused.
    if (static_cast<int>(server->connections.count) >= server->maxConnections && GiveWay(server) != 0) return -1;
    Shelly2Connection* connection = nullptr;
    const int r = Shelly2Connection_InitializePtr(server, socket, &connection);
    if (r != 0) {
        wrintf("Shelly2Connection_InitializePtr: %i", r);
        return -2;
    }
    if (Shelly2Server_AddConnection(server, connection) != 0) {
        // The socket goes back to the TCP server, which closes it.
        connection->socket = nullptr;
        Shelly2Connection_DisposePtr(&connection);
        return -2;
    }
    return 0;
}

int Shelly2Server_AddConnection(Shelly2Server* server, Shelly2Connection* connection) {
    return LinkedList_AddLast(&server->connections, connection) == 0 ? 0 : -1;
}

int Shelly2Server_RemoveConnection(Shelly2Server* server, Shelly2Connection* connection) {
    return LinkedList_Remove(&server->connections, connection) ? 0 : -1;
}

// An unknown destination is not an error: it is printed as such and the result is still 0.
int Shelly2Server_HandleIncomming(Shelly2Server* server, ComMessage* message, uint64_t now) {
    (void)now;
    ComMessage_Print("Shelly2Server_HandleIncomming", message);
    Shelly2Device* device = nullptr;
    const bool found = Shelly2Server_GetDevice(server, &message->destination, &device) == 0;
    // The value texts share one buffer: each is copied before the next is made. The destination
    // is the sender's text, shown as the console shows outside bytes.
    char from[64];
    std::snprintf(from, sizeof from, "%s", ComValue_ToString(&message->source));
    const char* destination = ComValue_ToString(&message->destination);
    // Sized for the worst case, in which every byte of the text grows to PrintSafe_MaxPerByte
    // characters.
    char shown[(ComValue_MaxStringLength + 16) * PrintSafe_MaxPerByte + 1];
    (void)PrintSafe_Text(destination, std::strlen(destination), shown, sizeof shown);
    // The device pointer is read only when the lookup succeeded, since it is null otherwise.
    wrintf("Shelly2Server_HandleIncomming: %s from %s: %s", shown, from, found ? device->uuid.text : "no such device");
    return 0;
}

// ---- work ----

void Shelly2Server_Work(Shelly2Server* server, uint64_t now) {
    // A port of 0 keeps the receiver off for good, while a null tcpServer with a port set means a
    // failed listen waiting for its next try.
    if (server->port != 0 && !server->tcpServer && now >= server->listenRetryAt) Listen(server, now);
    if (server->tcpServer) TCPServer_Work(server->tcpServer);
    LinkedList_Foreach(&server->connections, node) {
        auto* connection = static_cast<Shelly2Connection*>(node->item);
        // A closed connection is unlisted and disposed here, which frees its slot for the next
        // accept.
        if (Shelly2Connection_Work(connection, now) == Shelly2Connection_State_Closed) {
            LinkedList_Remove(&server->connections, connection);
            Shelly2Connection_DisposePtr(&connection);
        }
    }
    LinkedList_Foreach(&server->devices, node) {
        Shelly2Device_Work(static_cast<Shelly2Device*>(node->item), now);
    }
}

// The context is the server that was given to StateMachineWorker_CreateTask.
void Shelly2Server_WorkTask(StateMachineWorker* task, uint64_t now) {
    Shelly2Server_Work(static_cast<Shelly2Server*>(task->context), now);
}
