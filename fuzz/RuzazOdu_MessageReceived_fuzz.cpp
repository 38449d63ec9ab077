// The RuzazOdu handlers on whatever the devices of the line may send. The network starts with one
// device read from its file (one peripheral); the input is a series of messages, each
//   u8 mode | u8 length | length bytes of body
// Mode bits 0-1 choose the handler and method: "Bind" on the service session, "Peripheral" or
// "Heartbeat" on a device session, or (3) a method text taken from the front of the body; bit 2
// sends from the known device's address, otherwise from an address made of bits 3-7; bits 5-6
// choose the message type (8, 5, 2, 6).
//
// Whatever arrives: nothing crashes or leaks; afterwards no device holds more peripherals than it
// may and the network no more devices, every peripheral belongs to its device, every device file
// reads back as JSON with its "remote" and "peripherals", the devices work on for two minutes and
// the network is disposed cleanly.
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "devices/ruzazodu/RuzazOdu.h"
#include "devices/ruzazodu/RuzazOduDevice.h"
#include "devices/ruzazodu/RuzazOduPeripheral.h"
#include "devices/virtual/VirtualManager.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComSession.h"

namespace {

constexpr uint8_t kKnownMac[6] = {0x02, 0x52, 0x5A, 0x00, 0x00, 0x01};
constexpr char kKnownFile[] =
    "{\"version\": 1, \"function\": \"STRING(Lamp)\", \"channel\": \"UI8(3)\", \"power\": 1, "
    "\"remote\": \"MAC(02525a000001)\", \"peripherals\": [{\"id\": \"4b1d0001-0001-0109-0001-02525a000001\", "
    "\"local\": \"BOOL(True)\", \"remote\": \"BOOL(False)\"}]}";

FuzzClock* g_Clock = nullptr;
char g_Scratch[] = "/tmp/vz-ruzazodu-fuzz-XXXXXX";

void RemoveScratch() {
    if (chdir("/") == 0) (void)Folder_Remove(g_Scratch);
}

ComValue Mac(const uint8_t* bytes) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_MAC;
    v.length = 6;
    std::memcpy(v.value.mac, bytes, 6);
    return v;
}

void Check(RuzazOdu* net) {
    VZ_FUZZ_CHECK(net->m_Devices.count <= RuzazOdu_MaxDevices);
    for (LinkedListNode* n = net->m_Devices.first; n; n = n->next) {
        auto* d = static_cast<RuzazOduDevice*>(n->item);
        VZ_FUZZ_CHECK(d->m_Owner == net);
        VZ_FUZZ_CHECK(d->m_Session != nullptr);
        VZ_FUZZ_CHECK(d->m_Peripherals.count <= RuzazOduDevice_MaxPeripherals);
        for (LinkedListNode* q = d->m_Peripherals.first; q; q = q->next)
            VZ_FUZZ_CHECK(static_cast<RuzazOduPeripheral*>(q->item)->m_Device == d);
        if (!File_Exist(d->m_Path.text)) continue;
        json_error_t error;
        json_t* doc = json_load_file(d->m_Path.text, 0, &error);
        VZ_FUZZ_CHECK(json_is_object(doc));
        VZ_FUZZ_CHECK(json_is_string(json_object_get(doc, "remote")));
        VZ_FUZZ_CHECK(json_is_array(json_object_get(doc, "peripherals")));
        json_decref(doc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    // A scratch folder of its own: the handlers write device files.
    if (!mkdtemp(g_Scratch) || chdir(g_Scratch) != 0) std::abort();
    std::atexit(RemoveScratch);
    g_Clock = new FuzzClock();
    VZ_FUZZ_CHECK(StateMachineWorker_Initialize() == 0);
    RoreRava_BuildDeviceID(nullptr, &g_RoreRava.deviceID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    VZ_FUZZ_CHECK(Folder_Remove("RuzazOdu") == 0 || !File_Exist("RuzazOdu"));
    VZ_FUZZ_CHECK(Folder_Remove("virtual") == 0 || !File_Exist("virtual"));
    VZ_FUZZ_CHECK(Folder_Create("RuzazOdu") == 0);
    VZ_FUZZ_CHECK(File_WriteStringToPath("RuzazOdu/known.json", kKnownFile, 0) == 0);
    VZ_FUZZ_CHECK(VirtualManager_InitializeGlobal(nullptr) == 0);
    RuzazOdu* net = nullptr;
    VZ_FUZZ_CHECK(RuzazOdu_InitializePtr(RuzazOdu_Folder, "/nonexistent/ruzazodu-line", &net) == 0);
    VZ_FUZZ_CHECK(net->m_Devices.count == 1);

    size_t at = 0;
    for (int count = 0; count < 16 && at + 2 <= size; ++count) {
        const uint8_t mode = data[at];
        const size_t length = data[at + 1] <= size - at - 2 ? data[at + 1] : size - at - 2;
        const uint8_t* body = data + at + 2;
        at += 2 + length;

        ComMessage m;
        ComMessage_Clear(&m);
        uint8_t area[300];
        (void)Buffer_Set(&m.buffer, area, sizeof area);
        static constexpr uint32_t kTypes[] = {8, 5, 2, 6};
        m.type = kTypes[(mode >> 5) & 3];
        uint8_t mac[6];
        std::memcpy(mac, kKnownMac, 6);
        if (!(mode & 4)) mac[5] = static_cast<uint8_t>(0x80 | (mode >> 3));
        m.source = Mac(mac);
        size_t skip = 0;
        const char* method = nullptr;
        std::string text;
        switch (mode & 3) {
            case 0:
                method = "Bind";
                break;
            case 1:
                method = "Peripheral";
                break;
            case 2:
                method = "Heartbeat";
                break;
            default: {
                const void* nul = std::memchr(body, 0, length);
                skip = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - body) + 1 : length;
                text.assign(reinterpret_cast<const char*>(body), skip > 0 ? skip - (nul ? 1 : 0) : 0);
                method = text.c_str();
                break;
            }
        }
        if (*method) (void)ComMessage_SetMethodString(&m, method);
        (void)Buffer_AddBuffer(&m.buffer, body + skip, static_cast<uint32_t>(length - skip));
        g_Clock->now += 100;
        if ((mode & 3) == 0) {
            (void)RuzazOdu_MessageReceived(net, &m, g_Clock->now);
        } else if (RuzazOduDevice* d = RuzazOdu_GetDevice(net, &m.source)) {
            (void)RuzazOduDevice_MessageReceived(d, &m, g_Clock->now);
        }
        Check(net);
    }

    for (int step = 0; step < 120; ++step) {
        g_Clock->now += 1000;
        for (LinkedListNode* n = net->m_Devices.first; n; n = n->next)
            RuzazOduDevice_Work(static_cast<RuzazOduDevice*>(n->item), g_Clock->now);
        wComTransport_Work(&net->m_Transport, g_Clock->now);
        VZ_FUZZ_CHECK(net->m_Transport.m_Queue.count < wComTransport_QueueLimit);
    }
    Check(net);
    RuzazOdu_DisposePtr(&net);
    VirtualManager_DisposeGlobal();
    // The worker frees the deleted tasks when it next reaches them.
    for (int pass = 0; pass < 3; ++pass) (void)StateMachineWorker_Work(&g_Clock->now);
    return 0;
}
