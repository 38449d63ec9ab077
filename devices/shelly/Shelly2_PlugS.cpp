/*
 * Drives one plug over HTTP on behalf of its virtual device: values written to the points Output,
 * On and Off become relay requests, and the power read from the plug's status goes to the point
 * Power. Shelly2_PlugS_Work does both at a fixed interval, without waiting for answers. A status
 * answer arrives later in a callback, when the instance may already be gone, so requests carry a
 * serial number that is looked up in the list of living instances. An instance enters that list as
 * the last step of its initialization and leaves it as the first step of its disposal.
 */
#include "devices/shelly/Shelly2_PlugS.h"

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/LinkedList.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/shelly/Shelly2Device.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/http/SimpleHTTPClient.h"

namespace {

// The living instances, so that an answer finds its instance by serial number or learns that it
// is gone.
LinkedList g_Instances;
// True from the first registration until the last instance leaves; the list must not be touched
// while it is false.
bool g_InstancesReady = false;
// Goes on counting when the list is emptied, so an answer meant for an old instance does not match
// a new one.
uint32_t g_NextSerial = 0;

// Called once all points exist, so an instance found through the list is complete.
void Register(Shelly2_PlugS* instance) {
    if (!g_InstancesReady) {
        LinkedList_Initialize(&g_Instances);
        g_InstancesReady = true;
    }
    // Zero is skipped when the counter wraps: after 4294967295 comes 0, which is passed over, and
    // the instance gets 1. Find treats 0 as no instance.
    do {
        instance->serial = ++g_NextSerial;
    } while (instance->serial == 0);
    (void)LinkedList_AddLast(&g_Instances, instance);
}

// Also called for instances whose initialization failed before they were registered; the removal
// then finds nothing.
void Unregister(Shelly2_PlugS* instance) {
    if (!g_InstancesReady) return;
    LinkedList_Remove(&g_Instances, instance);
    if (g_Instances.count == 0) {
        LinkedList_Dispose(&g_Instances);
        g_InstancesReady = false;
    }
}

// A null result is normal and means that the instance was disposed while its request was under
// way.
Shelly2_PlugS* Find(uint32_t serial) {
    if (!g_InstancesReady || serial == 0) return nullptr;
    LinkedList_Foreach(&g_Instances, node) {
        auto* instance = static_cast<Shelly2_PlugS*>(node->item);
        if (instance->serial == serial) return instance;
    }
    return nullptr;
}

// The user pointer carries a number, not an address, and must never be dereferenced. Going through
// uintptr_t keeps all 32 bits.
void* SerialToUser(uint32_t serial) { return reinterpret_cast<void*>(static_cast<uintptr_t>(serial)); }
uint32_t UserToSerial(void* user) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)); }

// Query words are the plug-in's own; a word of anything else is never sent.
bool IsWord(const char* text) {
    // An empty word is refused too, as it would leave the query without a key or a value.
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// For console lines only: this is the record's text unchecked, while requests take theirs from
// UsableAddress. It never returns null, so it can be printed directly.
const char* RecordIP(const Shelly2_PlugS* instance) {
    const char* ip = instance->device ? json_string_value(json_object_get(instance->device->record, "ip")) : nullptr;
    return ip ? ip : "";
}

// The "ip" the requests may use, or null (reported once per instance).
const char* UsableAddress(Shelly2_PlugS* instance) {
    const char* address = Shelly2Device_GetAddress(instance->device);
    // Work asks at every interval, so without this flag a bad address would fill the console. The
    // flag is not reset during the life of the instance.
    if (!address && !instance->addressReported) {
        wrintf("Shelly2_PlugS: the device's ip is not a host name or an IPv4 address, nothing is sent");
        instance->addressReported = 1;
    }
    return address;
}

// Returns -2 when the description cannot be built, otherwise the result of
// VirtualDevice_CreatePoint.
int CreatePoint(VirtualDevice* device, const char* name, int direction, uint8_t type, VirtualPoint** out) {
    json_t* json = json_pack("{s:s, s:i, s:i}", "name", name, "direction", direction, "type", static_cast<int>(type));
    if (!json) return -2;
    return VirtualDevice_CreatePoint(device, json, out);
}

}  // namespace

// The plug-in entry: the returned instance is the opaque pointer that the work and dispose entries
// expect back. Null means that nothing was kept.
void* Shelly2_PlugS_Plugin_Init(Shelly2Device* device) {
    Shelly2_PlugS* instance = nullptr;
    const int r = Shelly2_PlugS_InitializePtr(device, &instance);
    if (r != 0) {
        wrintf("Shelly2_PlugS_Initialize failed: %i", r);
        return nullptr;
    }
    return instance;
}

void Shelly2_PlugS_Plugin_Work(void* instance, uint64_t now) { Shelly2_PlugS_Work(static_cast<Shelly2_PlugS*>(instance), now); }

void Shelly2_PlugS_Plugin_Dispose(void* instance) {
    auto* plug = static_cast<Shelly2_PlugS*>(instance);
    wrintf("Shelly2_PlugS_Dispose: %p\r\n", instance);
    // Only the local pointer is cleared; the caller has to drop its own.
    Shelly2_PlugS_DisposePtr(&plug);
}

int Shelly2_PlugS_InitializePtr(Shelly2Device* device, Shelly2_PlugS** out) {
    auto* instance = static_cast<Shelly2_PlugS*>(WAllocator_Alloc(sizeof(Shelly2_PlugS)));
    if (!instance) return -1;
    const int r = Shelly2_PlugS_Initialize(instance, device);
    if (r != 0) {
        // Works on a half-initialized instance because the structure is zeroed before anything can
        // fail.
        Shelly2_PlugS_Dispose(instance);
        WAllocator_Free(instance);
        return r;
    }
    *out = instance;
    return 0;
}

// Needs a device whose virtualDevice is already set, since the points are created in it.
int Shelly2_PlugS_Initialize(Shelly2_PlugS* instance, Shelly2Device* device) {
    std::memset(instance, 0, sizeof *instance);
    instance->device = device;
    wrintf("Shelly2_PlugS_Initialize: %p", static_cast<void*>(instance));
    VirtualDevice* virtualDevice = device ? device->virtualDevice : nullptr;
    if (!virtualDevice) return -1;
    // Ties each point's description to the member that receives it, so a further point takes one
    // line in the table.
    struct Spec {
        const char* name;
        int direction;
        uint8_t type;
        VirtualPoint** slot;
    };
    const Spec specs[] = {
        {"Output", VirtualPoint_Input, ComValue_Type_BOOL, &instance->output},
        {"On", VirtualPoint_Input, ComValue_Type_BOOL, &instance->on},
        {"Off", VirtualPoint_Input, ComValue_Type_BOOL, &instance->off},
        {"Power", VirtualPoint_Output, ComValue_Type_DOUBLE, &instance->power},
    };
    for (const Spec& spec : specs) {
        const int r = CreatePoint(virtualDevice, spec.name, spec.direction, spec.type, spec.slot);
        if (r != 0) {
            wrintf("VirtualDevice_CreatePoint failed: %i", r);
            // Points made before the failing one are not removed here; they stay with the virtual
            // device.
            return -1;
        }
    }
    Register(instance);
    return 0;
}

void Shelly2_PlugS_Work(Shelly2_PlugS* instance, uint64_t now) {
    // A zeroed nextWork lets the first call through at once. The next time is counted from now, so
    // after a long pause there is one pass and not a burst of missed ones.
    if (instance->nextWork != 0 && now < instance->nextWork) return;
    instance->nextWork = now + Shelly2_PlugS_IntervalMS;

    ComValue value;
    const bool outputNew = VirtualPoint_GetValue(instance->output, &value) == 0;
    // Output takes precedence: when it has a new value or is connected, On and Off are not read in
    // this pass. A connected Output is sent again at each interval, new value or not.
    if (outputNew || instance->output->connected) {
        if (value.type == ComValue_Type_BOOL) (void)Shelly2_PlugS_SendValue(instance, "turn", value.value.boolean ? "on" : "off");
    } else if (VirtualPoint_GetValue(instance->on, &value) == 0) {
        // Here and for Off the type is checked but the boolean is not used: the arrival of a value
        // is the trigger.
        if (value.type == ComValue_Type_BOOL) (void)Shelly2_PlugS_SendValue(instance, "turn", "on");
    } else if (VirtualPoint_GetValue(instance->off, &value) == 0) {
        if (value.type == ComValue_Type_BOOL) (void)Shelly2_PlugS_SendValue(instance, "turn", "off");
    }
    (void)Shelly2_PlugS_GetPower(instance);
}

// A result of 0 means that the HTTP client took the request, not that the relay has switched: no
// callback is set, so the answer is not looked at.
int Shelly2_PlugS_SendValue(Shelly2_PlugS* instance, const char* key, const char* value) {
    wrintf("Shelly2_PlugS_SendValue(%s): %s = %s", RecordIP(instance), key ? key : "", value ? value : "");
    const char* address = UsableAddress(instance);
    if (!address) return -1;
    // Both words go into the URL without escaping, so this check has to come before the URL is
    // built.
    if (!IsWord(key) || !IsWord(value)) return -2;
    SimpleHTTPClient_Request request;
    std::memset(&request, 0, sizeof request);
    // The key "turn" with the value "on" gives the path /relay/0?turn=on. A URL that does not fit
    // is refused below instead of being sent cut short.
    const int n = std::snprintf(request.URL, sizeof request.URL, "http://%s/relay/0?%s=%s", address, key, value);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof request.URL) return -2;
    request.timeout = Shelly2_PlugS_TimeoutMS;
    return SimpleHTTPClient_GET(&request) == 0 ? 0 : -3;
}

int Shelly2_PlugS_GetPower(Shelly2_PlugS* instance) {
    // At most one status request is under way per instance, so a slow plug does not pile up
    // requests from pass to pass.
    if (instance->statusPending) return 1;
    wrintf("Shelly2_PlugS_GetPower(%s)", RecordIP(instance));
    const char* address = UsableAddress(instance);
    if (!address) return -1;
    SimpleHTTPClient_Request request;
    std::memset(&request, 0, sizeof request);
    const int n = std::snprintf(request.URL, sizeof request.URL, "http://%s/status", address);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof request.URL) return -2;
    request.timeout = Shelly2_PlugS_TimeoutMS;
    request.user = SerialToUser(instance->serial);
    request.callback = Shelly2_PlugS_GetPower_Callback;
    if (SimpleHTTPClient_GET(&request) != 0) return -3;
    // Set only after the client accepted the request; a refused one leaves the flag clear and the
    // next pass tries again.
    instance->statusPending = 1;
    return 0;
}

// Returns 0 when the power was stored, 1 when the status is valid but gave no stored value, and -1
// when it is no JSON object. The body {"meters": [{"power": 12.5}]} sets Power to 12.5, while
// {"meters": []} returns 1 and leaves the point as it was.
int Shelly2_PlugS_ApplyStatus(Shelly2_PlugS* instance, const char* body, uint32_t length) {
    json_error_t error;
    // The length is limited before parsing, and json_loadb reads by length, so the body needs no
    // terminating zero. A null body ends in the same failure as broken JSON.
    json_t* status = body && length <= Shelly2_PlugS_MaxStatus ? json_loadb(body, length, 0, &error) : nullptr;
    if (!json_is_object(status)) {
        jansson_free(status);
        wrintf("Shelly2_PlugS_GetPower_Callback: Failed to parse JSON response.\r\n");
        return -1;
    }
    int result = 1;
    json_t* meters = json_object_get(status, "meters");
    json_t* power = json_is_array(meters) && json_array_size(meters) > 0
                        ? json_object_get(json_array_get(meters, 0), "power")
                        : nullptr;
    // Accepts integers as well as reals; json_number_value turns 12 into 12.0.
    if (json_is_number(power)) {
        ComValue value;
        ComValue_Clear(&value);
        ComValue_SetDouble(&value, json_number_value(power), 1);
        value.length = sizeof(double);
        result = VirtualPoint_SetValue(instance->power, &value) >= 0 ? 0 : 1;
    }
    // The meter values are borrowed from the status object, so it may be released only after the
    // power was read.
    jansson_free(status);
    return result;
}

void Shelly2_PlugS_GetPower_Callback(void* user, int isError, SimpleHTTPClient* client) {
    Shelly2_PlugS* instance = Find(UserToSerial(user));
    if (!instance) return;  // its device is gone
    // Cleared before any check of the outcome: if an error left it set, Shelly2_PlugS_GetPower
    // would never ask again.
    instance->statusPending = 0;
    if (isError) {
        wrintf("Shelly2_PlugS_GetPower_Callback: SimpleHTTPClient_Event_Error\r\n");
        return;
    }
    if (client->status < 200 || client->status > 299) {
        wrintf("Shelly2_PlugS_GetPower_Callback: HTTP status %i\r\n", client->status);
        return;
    }
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(client, &length);
    (void)Shelly2_PlugS_ApplyStatus(instance, body, length);
}

// Messages are not used by this plug-in, which gets its values by polling in Shelly2_PlugS_Work.
int Shelly2_PlugS_MessageReceived(Shelly2_PlugS* instance, ComMessage* message) {
    (void)instance;
    (void)message;
    return 1;
}

void Shelly2_PlugS_Dispose(Shelly2_PlugS* instance) {
    if (!instance) return;
    // From here on a late status answer no longer finds the instance, so the memory can be freed
    // after this call.
    Unregister(instance);
    // The points belong to the virtual device, which releases them with itself.
    instance->output = instance->on = instance->off = instance->power = nullptr;
    instance->device = nullptr;
}

// Frees the memory as well and clears the caller's pointer, so a second call does nothing.
void Shelly2_PlugS_DisposePtr(Shelly2_PlugS** instance) {
    if (!instance || !*instance) return;
    Shelly2_PlugS_Dispose(*instance);
    WAllocator_Free(*instance);
    *instance = nullptr;
}
