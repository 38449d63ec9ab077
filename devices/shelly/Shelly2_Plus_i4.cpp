/*
 * Publishes four boolean button points on the device's virtual device and can send a key and value
 * to the device as an HTTP GET. The plug-in entry points wrap the typed functions and pass the
 * instance as an opaque pointer. A non-null client marks a request in flight: SendValue sets it
 * and refuses a second request, and TurnCallback or Dispose releases it. The points belong to the
 * virtual device's list, so the instance merely borrows them.
 */
#include "devices/shelly/Shelly2_Plus_i4.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/shelly/Shelly2Device.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/http/HTTPClient.h"

namespace {

// Limits keys and values to ASCII letters, digits and underscores, so they need no URL escaping
// and cannot add a further parameter: "input_1" passes, "a&b" does not. Null and empty text are
// refused as well.
bool IsWord(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

void* Shelly2_Plus_i4_Plugin_Init(Shelly2Device* device) {
    Shelly2_Plus_i4* instance = nullptr;
    const int r = Shelly2_Plus_i4_InitializePtr(device, &instance);
    if (r != 0) {
        wrintf("Shelly2_Plus_i4_Initialize failed: %i", r);
        return nullptr;
    }
    return instance;
}

void Shelly2_Plus_i4_Plugin_Work(void* instance, uint64_t now) {
    Shelly2_Plus_i4_Work(static_cast<Shelly2_Plus_i4*>(instance), now);
}

// The pointer is cleared in the local copy alone, so the caller must not use its own instance
// pointer afterwards.
void Shelly2_Plus_i4_Plugin_Dispose(void* instance) {
    auto* plus = static_cast<Shelly2_Plus_i4*>(instance);
    wrintf("Shelly2_Plus_i4_Dispose: %p\r\n", instance);
    Shelly2_Plus_i4_DisposePtr(&plus);
}

// Writes the out pointer on success alone; a failed allocation and a failed Initialize both give
// -1.
int Shelly2_Plus_i4_InitializePtr(Shelly2Device* device, Shelly2_Plus_i4** out) {
    auto* instance = static_cast<Shelly2_Plus_i4*>(WAllocator_Alloc(sizeof(Shelly2_Plus_i4)));
    if (!instance) return -1;
    const int r = Shelly2_Plus_i4_Initialize(instance, device);
    if (r != 0) {
        Shelly2_Plus_i4_Dispose(instance);
        WAllocator_Free(instance);
        return r;
    }
    *out = instance;
    return 0;
}

int Shelly2_Plus_i4_Initialize(Shelly2_Plus_i4* instance, Shelly2Device* device) {
    // Zeroing comes first because Dispose, which also runs after a failed Initialize, tests the
    // client pointer.
    std::memset(instance, 0, sizeof *instance);
    instance->device = device;
    wrintf("Shelly2_Plus_i4_Initialize: %p", static_cast<void*>(instance));
    VirtualDevice* virtualDevice = device ? device->virtualDevice : nullptr;
    if (!virtualDevice) return -1;
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Button%d", i + 1);
        json_t* json = json_pack("{s:s, s:i, s:i}", "name", name, "direction", VirtualPoint_Output, "type",
                                 static_cast<int>(ComValue_Type_BOOL));
        // CreatePoint releases the JSON whether it succeeds or fails, so it must not be freed
        // here. The -2 for a failed pack shows up in the log; the caller gets -1 for either
        // failure.
        const int r = json ? VirtualDevice_CreatePoint(virtualDevice, json, &instance->buttons[i]) : -2;
        if (r != 0) {
            wrintf("VirtualDevice_CreatePoint failed: %i", r);
            return -1;
        }
    }
    return 0;
}

void Shelly2_Plus_i4_Work(Shelly2_Plus_i4* instance, uint64_t now) {
    // The buttons are published for wiring; nothing here sets them.
    if (instance->nextWork != 0 && now < instance->nextWork) return;
    // Counts from the current time, so a late call does not lead to a burst of catch-up runs: a
    // pass at 5000 sets 6000, and calls up to 5999 return early.
    instance->nextWork = now + Shelly2_Plus_i4_IntervalMS;
}

int Shelly2_Plus_i4_SendValue(Shelly2_Plus_i4* instance, const char* key, const char* value) {
    wrintf("Shelly2_Plus_i4_SendValue: %s = %s", key ? key : "", value ? value : "");
    if (instance->client) return -1;
    const char* address = Shelly2Device_GetAddress(instance->device);
    if (!address || !IsWord(key) || !IsWord(value)) return -1;
    char url[1024];
    const int n = std::snprintf(url, sizeof url, "http://%s/?%s=%s", address, key, value);
    // snprintf returns the length it wanted, so 1024 or more means the URL was cut; a cut URL is
    // not sent.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof url) return -1;
    if (HTTPClient_Initialize(&instance->client) != 0) {
        instance->client = nullptr;
        return -1;
    }
    if (HTTPClient_GET(instance->client, url, Shelly2_Plus_i4_TurnCallback, Shelly2_Plus_i4_TimeoutMS, instance) != 0) {
        HTTPClient_Dispose(instance->client);
        // Without this reset the in-flight check would refuse every later send.
        instance->client = nullptr;
        return -2;
    }
    return 0;
}

int Shelly2_Plus_i4_TurnCallback(HTTPClient* client, int event, void* data, void* user) {
    auto* instance = static_cast<Shelly2_Plus_i4*>(user);
    if (event == HTTPClient_Event_Done) {
        auto* response = static_cast<HTTPClient_Response*>(data);
        json_error_t error;
        // json_loadb takes the length, so the body needs no terminating zero.
        json_t* body = response ? json_loadb(reinterpret_cast<const char*>(response->body.m_Buffer), response->body.m_DataSize, 0, &error)
                                : nullptr;
        jansson_free(body);
    }
    if (event == HTTPClient_Event_Done || event == HTTPClient_Event_Timeout || event == HTTPClient_Event_Status) {
        HTTPClient_Dispose(client);
        // The comparison keeps the end of one request from clearing the pointer of another.
        if (instance && instance->client == client) instance->client = nullptr;
    }
    return 0;
}

int Shelly2_Plus_i4_MessageReceived(Shelly2_Plus_i4* instance, ComMessage* message) {
    (void)instance;
    (void)message;
    return 1;
}

// Leaves the points alone, since VirtualDevice_Dispose releases them from its list. A second call
// does nothing harmful, as the client is cleared after its release.
void Shelly2_Plus_i4_Dispose(Shelly2_Plus_i4* instance) {
    if (!instance) return;
    if (instance->client) HTTPClient_Dispose(instance->client);
    instance->client = nullptr;
    for (VirtualPoint*& button : instance->buttons) button = nullptr;
    instance->device = nullptr;
}

void Shelly2_Plus_i4_DisposePtr(Shelly2_Plus_i4** instance) {
    if (!instance || !*instance) return;
    Shelly2_Plus_i4_Dispose(*instance);
    WAllocator_Free(*instance);
    *instance = nullptr;
}
