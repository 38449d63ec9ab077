/*
 * Keeps one value of a device in two copies: the one the owner writes and an output sends out, and
 * the one where pushes and pulls leave what arrived until the owner collects it. A work pass first
 * ends a timed value that has run out, so that the restored value can go out in the same pass, and
 * then pushes or pulls as the direction says. A write only sets a flag, which a later pass turns
 * into a push. Changes to the wiring mark the device dirty. No lock is taken here.
 */
#include "devices/virtual/VirtualPoint.h"

#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"

namespace {

const char* Name(const VirtualPoint* point) { return point->name.text ? point->name.text : ""; }

// The cleared value of a type: zero bytes, with the type and the length that type carries.
void ClearedValue(ComValue* value, uint8_t type) {
    ComValue_Clear(value);
    value->type = type;
    ComValue_GetSize(value);
}

void UpdateConnected(VirtualPoint* point) {
    point->connected = 0;
    for (const char* slot : point->connections) {
        if (slot) point->connected = 1;
    }
}

void EndTimedValue(VirtualPoint* point) {
    point->timedPending = 0;
    ComValue_Clear(&point->savedValue);
    point->restoreTime = 0;
}

}  // namespace

int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* json) {
    // The memory is overwritten without releasing anything, so a point that already holds a name
    // or connections must be disposed before it is initialised again.
    std::memset(point, 0, sizeof *point);
    point->device = device;

    const int direction = JSON_getInt(json, "direction", VirtualPoint_Input, nullptr);
    point->direction = direction == VirtualPoint_Output ? VirtualPoint_Output : VirtualPoint_Input;

    const int typeNumber = JSON_getInt(json, "type", ComValue_Type_NONE, nullptr);
    // The range is checked before the cast, because narrowing alone would turn 258 into the
    // valid-looking type 2.
    const uint8_t type =
        typeNumber >= 0 && typeNumber < ComValue_TypeCount ? static_cast<uint8_t>(typeNumber) : uint8_t{ComValue_Type_NONE};

    ComValue parsed;
    if (ComValue_ParseJSON(json, "value", &parsed) > 0 && parsed.type == type) {
        point->value = parsed;
    } else {
        ClearedValue(&point->value, type);
    }
    // Both copies start equal, so that a first VirtualPoint_GetValue does not replace the value
    // from the JSON with an empty one.
    point->received = point->value;

    const char* name = JSON_getString(json, "name", VirtualPoint_DefaultName, nullptr);
    if (wString_Initialize(&point->name, 16) != 0 || wString_Set(&point->name, name) != 0) {
        wString_Dispose(&point->name);
        return -1;
    }
    return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* json, VirtualPoint** out) {
    auto* point = static_cast<VirtualPoint*>(WAllocator_Alloc(sizeof(VirtualPoint)));
    if (!point) return -1;
    if (VirtualPoint_Initialize(point, device, json) != 0) {
        WAllocator_Free(point);
        return -2;
    }
    *out = point;
    return 0;
}

void VirtualPoint_Dispose(VirtualPoint* point) {
    if (!point) return;
    wString_Dispose(&point->name);
    for (char*& slot : point->connections) {
        WAllocator_Free(slot);
        slot = nullptr;
    }
    point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point) {
    if (!point || !*point) return;
    VirtualPoint_Dispose(*point);
    WAllocator_Free(*point);
    *point = nullptr;
}

json_t* VirtualPoint_GetData(const VirtualPoint* point) {
    json_t* data = json_object();
    if (!data) return nullptr;
    // A text that is not UTF-8 cannot be a JSON string: its member is left out.
    json_object_set_new(data, "name", json_string(Name(point)));
    json_object_set_new(data, "direction", json_integer(point->direction));
    json_object_set_new(data, "type", json_integer(point->value.type));
    json_object_set_new(data, "value", json_string(ComValue_ToString(&point->value)));
    json_t* connections = json_array();
    for (const char* slot : point->connections) {
        // Empty slots are skipped, so the array has no gaps and an address's place in it need not
        // match its slot.
        if (slot) json_array_append_new(connections, json_string(slot));
    }
    json_object_set_new(data, "connections", connections);
    return data;
}

int VirtualPoint_IsConnected(const VirtualPoint* point, const char* address) {
    for (const char* slot : point->connections) {
        if (slot && (!address || std::strcmp(slot, address) == 0)) return 1;
    }
    return 0;
}

int VirtualPoint_Connect(VirtualPoint* point, const char* address) {
    if (!address) return -1;
    wrintf("VirtualPoint_Connect: %s.%s > %s", point->device ? point->device->uuid.text : "", Name(point), address);
    // Checked before a slot is taken, so an address fills one slot at most.
    // VirtualPoint_Disconnect relies on this, as it stops at the first match.
    if (VirtualPoint_IsConnected(point, address)) return 1;
    for (char*& slot : point->connections) {
        if (slot) continue;
        const size_t n = std::strlen(address) + 1;
        slot = static_cast<char*>(WAllocator_Alloc(n));
        if (!slot) return -1;
        std::memcpy(slot, address, n);
        point->connected = 1;
        if (point->device) point->device->dirty = 1;
        return 0;
    }
    return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* address) {
    if (!address) return 1;
    for (char*& slot : point->connections) {
        if (slot && std::strcmp(slot, address) == 0) {
            WAllocator_Free(slot);
            slot = nullptr;
            // Worked out again rather than set to 0: with two wires, removing one must leave the
            // flag at 1.
            UpdateConnected(point);
            if (point->device) point->device->dirty = 1;
            return 0;
        }
    }
    return 1;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value) {
    if (value->type != point->value.type) return -1;
    if (!ComValue_IsFinite(value)) return -1;
    // An equal value returns here, before the changed flag is set and before a running timed value
    // is ended.
    if (ComValue_Compare(&point->value, value) == 0) return 1;
    point->value = *value;
    point->changed = 1;
    EndTimedValue(point);
    return 0;
}

int VirtualPoint_SetTimedValue(VirtualPoint* point, const ComValue* value, const ComValue* restore,
                               uint64_t durationMS) {
    if (value->type != point->value.type || restore->type != point->value.type) return -1;
    if (!ComValue_IsFinite(value) || !ComValue_IsFinite(restore)) return -1;
    if (ComValue_Compare(&point->value, value) == 0) return 1;
    // The fields are written directly because VirtualPoint_SetValue would end the timed value at
    // once. A second timed value replaces the restore value and end time of the first. At 10000 ms
    // with a duration of 3000, the restore is due from 13000.
    point->savedValue = *restore;
    point->restoreTime = SystemMonotonicMS() + durationMS;
    point->timedPending = 1;
    point->value = *value;
    point->changed = 1;
    return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value) {
    if (point->direction == VirtualPoint_Input && point->connected) return 2;
    if (value->type != point->received.type) return -1;
    if (!ComValue_IsFinite(value)) return -1;
    if (ComValue_Compare(&point->received, value) == 0) return 1;
    point->received = *value;
    return 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out) {
    int result = 1;
    if (ComValue_Compare(&point->received, &point->value) != 0) {
        // The changed flag is left alone, so taking over a received value does not by itself cause
        // a push.
        point->value = point->received;
        result = 0;
    }
    if (out) *out = point->value;
    return result;
}

void VirtualPoint_Work(VirtualPoint* point, uint64_t now) {
    if (point->timedPending && now >= point->restoreTime) {
        // A copy, because VirtualPoint_SetValue clears savedValue through EndTimedValue while its
        // argument is still in scope.
        const ComValue saved = point->savedValue;
        wrintf("Restoring value %s to %s", Name(point), ComValue_ToString(&saved));
        const int r = VirtualPoint_SetValue(point, &saved);
        wrintf("VirtualPoint_SetValue: %i", r);
        // Needed when the restore value equals the current one: VirtualPoint_SetValue then returns
        // 1 without ending the timed value, and the restore would run again in the next pass.
        EndTimedValue(point);
    }
    // The first pass only starts the clock: if it runs at 5000, an input pulls from 6000 and an
    // output pushes from 5500 at the earliest.
    if (point->lastWork == 0) point->lastWork = now;

    VirtualManager* manager = point->device ? point->device->manager : nullptr;
    if (point->direction == VirtualPoint_Output) {
        // lastWork moves only with a push, so a change after a quiet time goes out in the next
        // pass. After a push at 9000, changes at 9100 and 9300 leave together from 9500, with the
        // latest value only.
        if (now >= point->lastWork + VirtualPoint_PushIntervalMS && point->changed) {
            for (const char* slot : point->connections) {
                if (slot) VirtualManager_TransmitPoint(manager, point, slot);
            }
            point->lastWork = now;
            point->changed = 0;
        }
        return;
    }
    if (now >= point->lastWork + VirtualPoint_PullIntervalMS) {
        for (const char* slot : point->connections) {
            ComValue value;
            // With several wires the last slot that delivers wins; a slot that fails leaves the
            // earlier received value in place.
            if (slot && VirtualManager_ReceivePoint(manager, slot, &value) == 0) point->received = value;
        }
        // Moved even when no slot delivered, so a failed pull waits a full interval before the
        // next try.
        point->lastWork = now;
    }
}
