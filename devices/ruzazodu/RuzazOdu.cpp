/*
 * Runs a network of devices over one serial port. RuzazOdu_Initialize stacks link, network and
 * transport on the port, opens one session, makes a device from each usable .json file under a
 * folder and starts a worker task that steps link, transport and devices. Later a "Bind" message
 * arriving through the session's callback can add a device, up to the same limit. The devices are
 * made on the shared session and kept in a list the network owns, so they must go before the
 * session, and the session before the layers under it.
 */
#include "devices/ruzazodu/RuzazOdu.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComID.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/tinydir.h"
#include "devices/ruzazodu/RuzazOduDevice.h"
#include "devices/ruzazodu/RuzazOduPeripheral.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"

namespace {

// A type at or beyond the known count is treated as none too, so a value with an unknown type is
// not taken for an address.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

// The area size bounds the comparison should the text fill its area without a terminator. The
// match is whole, not a prefix: "Binding" differs from "Bind" at the fifth character.
bool MethodIs(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, name, ComValue_AreaSize) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
    // The size test must come first, because the unsigned subtraction would wrap for a short name.
    // With ".json" (5), "a.json" (6) is compared from position 1, while "a.js" (4) is refused at
    // once.
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The device files of a folder and its subfolders, in name order. Links are not followed.
void FindFiles(const std::string& folder, int depth, std::vector<std::string>* files) {
    // The starting folder has depth 0, so RuzazOdu_MaxFolderDepth levels below it are still
    // searched; deeper ones are skipped silently, as is a folder that cannot be opened.
    if (depth > RuzazOdu_MaxFolderDepth) return;
    // The tinydir records carry whole path buffers, so they live on the heap rather than on the
    // stack of a recursive function.
    auto dir = std::make_unique<tinydir_dir>();
    if (tinydir_open(dir.get(), folder.c_str()) != 0) return;
    std::vector<std::string> here;
    std::vector<std::string> below;
    auto file = std::make_unique<tinydir_file>();
    while (dir->has_next) {
        if (tinydir_readfile(dir.get(), file.get()) == 0) {
            const std::string name = file->name;
            // Without the test for "." and ".." the search would enter the same folder again and
            // again until the depth limit, listing its files each time.
            if (file->is_dir && name != "." && name != "..")
                below.push_back(folder + "/" + name);
            else if (file->is_reg && EndsWith(name, ".json"))
                here.push_back(folder + "/" + name);
        }
        (void)tinydir_next(dir.get());
    }
    // Closed before going into the subfolders, so that only one folder is open at a time however
    // deep the search goes.
    tinydir_close(dir.get());
    std::sort(here.begin(), here.end());
    std::sort(below.begin(), below.end());
    // A folder's own files come before those of its subfolders: b.json precedes a/c.json.
    files->insert(files->end(), here.begin(), here.end());
    for (const std::string& sub : below) FindFiles(sub, depth + 1, files);
}

// Ends what Initialize made, from the last made back.
void Teardown(RuzazOdu* net) {
    // The task goes before the layers, since RuzazOdu_Work steps them. Every pointer here may
    // still be null, because a failed RuzazOdu_Initialize calls this at different stages.
    if (net->m_Task) StateMachineWorker_DeleteTask(net->m_Task);
    net->m_Task = nullptr;
    while (net->m_Devices.count > 0) {
        auto* d = static_cast<RuzazOduDevice*>(LinkedList_RemoveLast(&net->m_Devices));
        RuzazOduDevice_DisposePtr(&d);
    }
    (void)LinkedList_Dispose(&net->m_Devices);
    // The session is destroyed through its device, so it has to go while the device still exists.
    if (net->m_Session) {
        if (net->m_Device)
            wComDevice_DestroySession(net->m_Device, net->m_Session);
        else
            wComSession_Dispose(net->m_Session);
        net->m_Session = nullptr;
    }
    if (net->m_Device) wComTransport_RemoveDevice(&net->m_Transport, &net->m_Device);
    wComTransport_Dispose(&net->m_Transport);
    wComNetwork_Dispose(&net->m_Network);
    wComLink_Dispose(&net->m_Link);
    Serial_Dispose(&net->m_Serial);
    wString_Dispose(&net->m_Folder);
}

// Answers a "Bind": u8 1, the code, the controller's network ID.
void AnswerBind(RuzazOdu* net, const ComMessage* request, int8_t code) {
    if (request->type != 2 && request->type != 8) return;  // nothing to answer
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(net->m_Session, -1, request, &answer) != 0) return;
    // The first step that fails ends the chain, and the answer is then destroyed here. After a
    // successful send it is no longer touched.
    if (Buffer_AddUInt8(&answer->buffer, 1) != 0 || Buffer_AddInt8(&answer->buffer, code) != 0 ||
        Buffer_AddComValue(&answer->buffer, &g_RoreRava.networkId) != 0 ||
        wComSession_SendMessage(net->m_Session, answer, RuzazOdu_AnswerTimeoutMS, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(net->m_Session, answer);
}

}  // namespace

int RuzazOdu_SerialConnect(void* serial, uint64_t) { return Serial_Open(static_cast<Serial*>(serial)) == 0 ? 0 : -1; }

int RuzazOdu_SerialRead(void* serial, uint8_t* buffer, uint32_t max) {
    // A size above INT_MAX would turn negative in the cast, so it is cut: 3000000000 becomes
    // 2147483647. The caller has to go by the returned count, not by what it asked for.
    return Serial_Read(static_cast<Serial*>(serial), buffer, max > INT_MAX ? INT_MAX : static_cast<int>(max));
}

int RuzazOdu_SerialWrite(void* serial, const uint8_t* bytes, uint32_t length) {
    return Serial_Write(static_cast<Serial*>(serial), bytes, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}

int RuzazOdu_SerialDisconnect(void* serial) { return Serial_Close(static_cast<Serial*>(serial)); }

// Returns 0, -1 without memory, or -2 for any failure of RuzazOdu_Initialize, whose own code is
// not passed on. `out` is written only on success.
int RuzazOdu_InitializePtr(const char* folder, const char* path, RuzazOdu** out) {
    auto* net = static_cast<RuzazOdu*>(WAllocator_Alloc(sizeof(RuzazOdu)));
    if (!net) return -1;
    const int r = RuzazOdu_Initialize(net, folder, path);
    if (r != 0) {
        WAllocator_Free(net);
        return -2;
    }
    *out = net;
    return 0;
}

// Returns 0; -1 when the folder cannot be made or is not a folder; -2 when the task cannot be
// made; -3 for missing arguments or a failed string, serial port, device or session. Each failure
// after the layers are set up goes through Teardown, so the caller has only the record's memory to
// free.
int RuzazOdu_Initialize(RuzazOdu* net, const char* folder, const char* path) {
    std::memset(net, 0, sizeof *net);
    LinkedList_Initialize(&net->m_Devices);
    // The layers are set up before anything can fail, so that Teardown always finds them whole.
    (void)wComLink_Initialize(&net->m_Link, &net->m_Serial, RuzazOdu_SerialConnect, RuzazOdu_SerialRead,
                              RuzazOdu_SerialWrite, RuzazOdu_SerialDisconnect);
    (void)wComNetwork_Initialize(&net->m_Network, nullptr, nullptr);
    (void)wComTransport_Initialize(&net->m_Transport);
    // The memset left 0 here, which is a valid descriptor on POSIX; -1 says that no port is open
    // if Teardown runs before the port is set up.
    net->m_Serial.m_FD = -1;
    if (!folder || !path || wString_Initialize(&net->m_Folder, 16) != 0 || wString_Set(&net->m_Folder, folder) != 0) {
        Teardown(net);
        return -3;
    }
    // Something else standing under the folder's name counts as no folder.
    if (Folder_Create(folder) < 0 || Folder_Exists(folder) != 0) {
        Teardown(net);
        return -1;
    }
    if (Serial_Initialize(&net->m_Serial, path, RuzazOdu_Baud, 'n', 8, 1) != 0) {
        Teardown(net);
        return -3;
    }
    wComStack_Join(&net->m_Link, &net->m_Network, &net->m_Transport);

    ComValue deviceID;
    if (ComID_ToComValue(&g_RoreRava.deviceID, &deviceID) < 0) ComValue_Clear(&deviceID);
    if (wComTransport_CreateDevice(&net->m_Transport, &deviceID, &g_RoreRava.networkId, &net->m_Device) != 0 ||
        wComDevice_CreateSession(net->m_Device, RuzazOdu_SessionType, nullptr, nullptr, nullptr, &net->m_Session) !=
            0) {
        // Whatever the failed call left in the pointer must not reach Teardown, which would
        // destroy it as a session.
        net->m_Session = nullptr;
        Teardown(net);
        return -3;
    }
    // `net` comes back as the `user` argument of RuzazOdu_MessageReceived. The session has to
    // stand before the load below, which makes each device on it. The load's result is ignored: a
    // network without devices is a valid start, as "Bind" can add them.
    net->m_Session->m_Callbacks = {0, net, RuzazOdu_NextMessage, RuzazOdu_MessageReceived, nullptr};

    (void)RuzazOdu_Load(net, folder);

    // Made last, so that the first step finds the layers joined and the stored devices in the
    // list.
    net->m_Task = StateMachineWorker_CreatePrio(net, RuzazOdu_Work);
    if (!net->m_Task) {
        Teardown(net);
        return -2;
    }
    return 0;
}

void RuzazOdu_Work(StateMachineWorker* task, uint64_t now) {
    auto* net = static_cast<RuzazOdu*>(task->context);
    if (!net) return;
    wComLink_Work(&net->m_Link, now);
    wComTransport_Work(&net->m_Transport, now);
    // The next node is read after the device's step, so a step must not take its own device out of
    // the list.
    for (LinkedListNode* n = net->m_Devices.first; n; n = n->next)
        RuzazOduDevice_Work(static_cast<RuzazOduDevice*>(n->item), now);
}

// Returns the number of devices made, or -1 without a folder. A file that fails is reported and
// passed over: three files with one bad give 2.
int RuzazOdu_Load(RuzazOdu* net, const char* folder) {
    std::printf("RuzazOdu_Load: \"%s\"\r\n", folder ? folder : "");
    if (!folder || Folder_Exists(folder) != 0) return -1;
    std::vector<std::string> files;
    FindFiles(folder, 0, &files);
    RuzazOduDevice_Settings settings;
    RuzazOduDevice_ClearSettings(&settings);
    // The file fills in everything but the type.
    settings.type = RuzazOduDevice_Type_Master;
    int made = 0;
    for (const std::string& file : files) {
        std::printf("RuzazOdu: \"%s\"\r\n", file.c_str());
        if (RuzazOdu_CreateDevice(net, file.c_str(), &settings))
            ++made;
        else
            std::printf("RuzazOdu_CreateDevice failed!\r\n");
    }
    return made;
}

RuzazOduDevice* RuzazOdu_CreateDevice(RuzazOdu* net, const char* path, const RuzazOduDevice_Settings* settings) {
    if (net->m_Devices.count >= RuzazOdu_MaxDevices) {
        std::printf("Warning! The RuzazOdu network holds %u devices: no more are taken\r\n", RuzazOdu_MaxDevices);
        return nullptr;
    }
    RuzazOduDevice* d = nullptr;
    if (RuzazOduDevice_InitializePtr(net->m_Session, path, settings, &d) != 0) return nullptr;
    // The owner is set before the device enters the list, so a listed device always has one. If
    // the list refuses the device, it is still ours to dispose of.
    d->m_Owner = net;
    if (LinkedList_AddLast(&net->m_Devices, d) != 0) {
        RuzazOduDevice_DisposePtr(&d);
        return nullptr;
    }
    return d;
}

// Returns the first device whose session has this remote ID, or null. Devices without a session
// are passed over.
RuzazOduDevice* RuzazOdu_GetDevice(RuzazOdu* net, const ComValue* address) {
    if (!address) return nullptr;
    for (LinkedListNode* n = net->m_Devices.first; n; n = n->next) {
        auto* d = static_cast<RuzazOduDevice*>(n->item);
        if (d->m_Session && ComValue_Compare(&d->m_Session->m_RemoteID, address) == 0) return d;
    }
    return nullptr;
}

RuzazOduPeripheral* RuzazOdu_GetPeripheral(RuzazOdu* net, const char* uuidText) {
    ComID id;
    const int r = RuzazOduPeripheral_ParseUUID(uuidText, &id);
    if (r != 0) {
        std::printf("RuzazOduPeripheral_ParseUUID(%s) failed: %i\r\n", uuidText ? uuidText : "(null)", r);
        return nullptr;
    }
    // The first six bytes of the uuid's device ID are the address of the device that holds the
    // peripheral; that device then looks up the peripheral by the full text.
    ComValue mac;
    ComValue_Clear(&mac);
    mac.type = ComValue_Type_MAC;
    mac.length = 6;
    std::memcpy(mac.value.mac, id.deviceID, 6);
    RuzazOduDevice* d = RuzazOdu_GetDevice(net, &mac);
    if (!d) {
        std::printf("RuzazOdu_GetDevice failed: %s\r\n", ComValue_ToString(&mac));
        return nullptr;
    }
    return RuzazOduDevice_GetPeripheral(d, uuidText);
}

// Returns 1 once a "Bind" has been dealt with, else 0. The first "Bind" from an address makes a
// device and is answered with code 0; a repeat finds that device and gets code 1 without making a
// second. If the device cannot be made, no answer goes out.
int RuzazOdu_MessageReceived(void* user, ComMessage* m, uint64_t) {
    auto* net = static_cast<RuzazOdu*>(user);
    ComMessage_Print("RuzazOdu_MessageReceived", m);
    if (!net || !MethodIs(m, "Bind")) return 0;
    // Reading moves a copy of the buffer, so a body that turns out too short leaves the message as
    // it came.
    Buffer body = m->buffer;
    uint8_t version = 0;
    ComValue function;
    ComValue channel;
    if (Buffer_ReadUInt8(&body, &version) != 0 || Buffer_ReadComValue(&body, &function) != 0 ||
        Buffer_ReadComValue(&body, &channel) != 0)
        return 0;
    m->buffer = body;
    // A device is known by its address: without one there is nothing to bind.
    if (IsNone(m->source)) return 0;

    int8_t code = 1;
    if (!RuzazOdu_GetDevice(net, &m->source)) {
        RuzazOduDevice_Settings settings;
        RuzazOduDevice_ClearSettings(&settings);
        settings.type = RuzazOduDevice_Type_Master;
        settings.network = g_RoreRava.networkId;
        settings.function = function;
        settings.channel = channel;
        settings.remote = m->source;
        settings.power = RuzazOduDevice_Power_Unknown;
        // The file is named by the uuid of the address text, never by the address itself.
        uuid name;
        char text[1024];
        std::snprintf(text, sizeof text, "%s", ComValue_ToString(&m->source));
        uuid_GenerateHash(&name, text);
        char path[FOLDER_PATH_MAX];
        // The folder and the .json ending are those FindFiles looks for, and the same address text
        // gives the same name.
        if (File_BuildPath(path, sizeof path, net->m_Folder.text, name.text, ".json") != 0) return 0;
        if (!RuzazOdu_CreateDevice(net, path, &settings)) return 0;
        code = 0;
    }
    AnswerBind(net, m, code);
    return 1;
}

int RuzazOdu_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

void RuzazOdu_Dispose(RuzazOdu* net) {
    // The folder text marks a set-up network; a record without it is left alone.
    if (!net || !net->m_Folder.text) return;
    std::printf("RuzazOdu_Dispose(%p): %i\r\n", static_cast<void*>(net), static_cast<int>(net->m_Devices.count));
    // Devices first, in the order they were made; then the rest in the reverse order of making.
    while (net->m_Devices.count > 0) {
        auto* d = static_cast<RuzazOduDevice*>(LinkedList_RemoveFirst(&net->m_Devices));
        RuzazOduDevice_DisposePtr(&d);
    }
    if (net->m_Session && net->m_Device) wComDevice_DestroySession(net->m_Device, net->m_Session);
    // Cleared so that Teardown does not destroy the session a second time.
    net->m_Session = nullptr;
    Teardown(net);
}

// The record is freed even when RuzazOdu_Dispose finds nothing to do, so it must have come from
// WAllocator. The cleared pointer makes a second call harmless.
void RuzazOdu_DisposePtr(RuzazOdu** net) {
    if (!net || !*net) return;
    RuzazOdu_Dispose(*net);
    WAllocator_Free(*net);
    *net = nullptr;
}
