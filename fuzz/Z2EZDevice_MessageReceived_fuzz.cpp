// The shared points' device on whatever a remote sends its service session. Input: one mode
// byte, then the body. Bits 0-2 choose the binary method ("Search", "Events", "GetValue",
// "GetCDB", "LoadList", "Test") or, with bit 3 set, the JSON method ("SetBindings", "write",
// "GetPoint", "SetPoint", "GetList", "GetBindings", "Discover", "Highspeed"), whose body is then
// read as JSON; bit 4 sends the request as type 5 instead of 8; bit 5 makes it signed by its
// sender (every right is granted by the default rights text).
//
// Whatever the body: nothing crashes or leaks; the three points stay registered with their ids,
// every binary answer starts with version 1 (but the echo of "Test"), and the device and its
// points work on and are disposed cleanly.
#include <jansson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/Folder.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "devices/z2ez/Z2EZ_Connections.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComTransport.h"

namespace {

char g_Folder[] = "/tmp/fuzz_z2ez_XXXXXX";
void Cleanup() {
    if (chdir("/tmp") == 0) (void)Folder_RemoveAll(g_Folder);
}

constexpr const char* kBinary[] = {"Search", "Events", "GetValue", "GetCDB", "LoadList", "Test", "Search", "Events"};
constexpr const char* kJSON[] = {"SetBindings", "write",       "GetPoint", "SetPoint",
                                 "GetList",     "GetBindings", "Discover", "Highspeed"};
constexpr const char* kPoints[] = {"a0000000-0000-4000-8000-00000000000a", "b0000000-0000-4000-8000-00000000000b",
                                   "c0000000-0000-4000-8000-00000000000c"};
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";
constexpr char kSender[] = "c11e0000-0000-4000-8000-0000000000c1";

ComValue UUIDValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    uuid id;
    VZ_FUZZ_CHECK(uuid_Parse(&id, text) == 0);
    v.type = ComValue_Type_UUID;
    v.length = 16;
    std::memcpy(v.value.uuid, id.data, 16);
    return v;
}

int MaxSize(void*, ComMessage*) { return 70000; }

// What the device's transport hands down; every binary answer's body.
std::vector<std::vector<uint8_t>> Drain(wComTransport* t, uint64_t now) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; i++) {
        ComMessage m;
        VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 0, -1) == 0);
        const int r = wComTransport_NextMessage(t, &m, now);
        if (r == 1 && m.type == 9 && m.contentType != ComMessage_ContentType_JSON)
            out.emplace_back(m.buffer.m_Buffer, m.buffer.m_Buffer + m.buffer.m_DataSize);
        ComMessage_Dispose(&m);
        if (r != 1) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_Folder, Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2000) return 0;
    const uint8_t mode = data[0];
    VZ_FUZZ_CHECK(StateMachineWorker_Initialize() == 0);
    wComTransport t{};
    wComTransport_Initialize(&t);
    t.m_FuncLower = {0, nullptr, MaxSize};
    const ComValue controller = UUIDValue(kController);
    wComDevice* rozo = nullptr;
    VZ_FUZZ_CHECK(wComTransport_CreateDevice(&t, &controller, nullptr, &rozo) == 0);
    VZ_FUZZ_CHECK(Z2EZDevice_InitializePtr("Z2EZ", "Fuzz", rozo, &g_Z2EZDevice) == 0);

    Z2EZ points[3];
    const int directions[3] = {Z2EZ_Direction_Input, Z2EZ_Direction_Output, Z2EZ_Direction_Input};
    const uint8_t types[3] = {ComValue_Type_I32, ComValue_Type_FLOAT, ComValue_Type_STRING};
    const unsigned scopes[3] = {5, 5, 3};
    json_t* logging = json_pack("{s:s}", "path", "fuzz");
    for (int i = 0; i < 3; i++) {
        const ComValue id = UUIDValue(kPoints[i]);
        VZ_FUZZ_CHECK(Z2EZ_Initialize(&points[i], &id, directions[i], types[i], scopes[i], logging) == 0);
    }
    json_decref(logging);
    (void)Z2EZ_SetData_Boolean(&points[1], "log_enabled", 1);
    (void)Z2EZ_SetData_Integer(&points[1], "log_interval", 60000);
    (void)Z2EZ_Setup(&points[1]);

    ComMessage m;
    VZ_FUZZ_CHECK(ComMessage_Initialize(&m, (mode & 0x10) ? 5 : 8, -1) == 0);
    const bool json = (mode & 0x08) != 0;
    const char* method = json ? kJSON[mode & 7] : kBinary[mode & 7];
    VZ_FUZZ_CHECK(ComMessage_SetMethodString(&m, method) == 0);
    m.source = UUIDValue(kSender);
    m.destination = controller;
    (void)ComValue_SetString(&m.sessionID, "Z2EZ", 0);
    ComValue_SetUInt8(&m.sessionInstance, 1);
    m.messageID.type = ComValue_Type_UI16;
    m.messageID.length = 2;
    m.messageID.value.ui16 = 7;
    if (mode & 0x20) {
        m.isSigned = 1;
        m.isVerified = 1;
        std::memcpy(m.signer, m.source.value.uuid, 16);
    }
    // A heap copy of exactly the body, so that a read past it is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    if (!body.empty()) VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())) == 0);
    const uint64_t now = 1000000;
    if (json) {
        m.contentType = ComMessage_ContentType_JSON;
        json_error_t e;
        json_t* object = json_loadb(reinterpret_cast<const char*>(body.data()), body.size(), 0, &e);
        if (json_is_object(object)) {
            json_t* answer = nullptr;
            (void)Z2EZDevice_JSONMessageReceived(g_Z2EZDevice, &m, object, &answer, now);
            json_decref(answer);
        }
        json_decref(object);
    } else {
        (void)Z2EZDevice_MessageReceived(g_Z2EZDevice, &m, now);
        for (const std::vector<uint8_t>& a : Drain(&t, now)) {
            if (std::strcmp(method, "Test") == 0) continue;
            VZ_FUZZ_CHECK(!a.empty() && a[0] == 1);
        }
    }
    ComMessage_Dispose(&m);

    for (int i = 0; i < 3; i++) {
        Z2EZ* found = nullptr;
        const ComValue id = UUIDValue(kPoints[i]);
        VZ_FUZZ_CHECK(Z2EZDevice_Get(g_Z2EZDevice, &id, &found) == 0 && found == &points[i]);
    }
    for (uint64_t step = 0; step < 5; step++) Z2EZDevice_Work(g_Z2EZDevice, now + 1000 * step);
    (void)Drain(&t, now + 5000);
    for (Z2EZ& p : points) Z2EZ_Dispose(&p);
    Z2EZDevice_DisposeGlobal();
    wComTransport_Dispose(&t);
    StateMachineWorker_Dispose();
    return 0;
}
