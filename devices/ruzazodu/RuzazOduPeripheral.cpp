/*
 * Keeps one value of a device in step with the far side by holding a local and a remote copy.
 * SetDevice links a device and may claim its virtual point; Work then feeds an input point's BOOL
 * into the local value, MessageReceived feeds the remote one, and BuildMessage writes both into a
 * message. After initialisation both values change through the two setters, which also print and
 * ask for a save. Work and MessageReceived raise m_Changed but send nothing themselves.
 */
#include "devices/ruzazodu/RuzazOduPeripheral.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/ruzazodu/RuzazOduDevice.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"

namespace {

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

// The device's point, when no other peripheral holds it.
bool PointTaken(const RuzazOduDevice* device, const VirtualPoint* point) {
    // The asking peripheral may be in this list too, but it cannot match itself: SetDevice returns
    // early once m_Point is set, so its own is still null here.
    for (LinkedListNode* n = device->m_Peripherals.first; n; n = n->next)
        if (static_cast<const RuzazOduPeripheral*>(n->item)->m_Point == point) return true;
    return false;
}

}  // namespace

int RuzazOduPeripheral_Initialize(RuzazOduPeripheral* p, const char* uuidText) {
    // Zeroing comes first because InitializePtr passes raw memory; it leaves no device, no point
    // and m_LastSend at 0, even when the uuid is refused below.
    std::memset(p, 0, sizeof *p);
    std::printf("RuzazOduPeripheral_Initialize: %s\r\n", uuidText ? uuidText : "(null)");
    if (!uuidText || uuid_Validate(uuidText) != 1 || uuid_Parse(&p->m_ID, uuidText) != 0) return -1;
    // Not every uuid is a valid ComID; such a peripheral counts as not writable.
    if (ComID_Parse(p->m_ID.text, &p->m_ComID) != 1) ComID_Clear(&p->m_ComID);
    ComValue_Clear(&p->m_Local);
    ComValue_Clear(&p->m_Remote);
    p->m_MinResendMS = RuzazOduPeripheral_MinResendMS;
    p->m_MaxSilenceMS = RuzazOduPeripheral_MaxSilenceMS;
    p->m_Changed = 1;
    return 0;
}

int RuzazOduPeripheral_InitializePtr(const char* uuidText, RuzazOduPeripheral** out) {
    auto* p = static_cast<RuzazOduPeripheral*>(WAllocator_Alloc(sizeof(RuzazOduPeripheral)));
    if (!p) return -1;
    if (RuzazOduPeripheral_Initialize(p, uuidText) != 0) {
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return 0;
}

int RuzazOduPeripheral_ParseUUID(const char* uuidText, ComID* out) {
    if (!uuidText || uuid_Validate(uuidText) != 1) return -1;
    uuid id;
    if (uuid_Parse(&id, uuidText) != 0) return -1;
    // Initialize parses the same normalised text, so both reach the same ComID; here a failure is
    // reported as -2, whereas Initialize clears the ComID and carries on.
    return ComID_Parse(id.text, out) == 1 ? 0 : -2;
}

void RuzazOduPeripheral_SetDevice(RuzazOduPeripheral* p, RuzazOduDevice* device) {
    p->m_Device = device;
    if (!device || !device->m_VirtualDevice || p->m_Point) return;
    VirtualDevice* vd = device->m_VirtualDevice;
    // Every peripheral asks for the same point name: the device has one point, and it belongs to
    // the first peripheral that asked (again its own after a restart of the virtual device).
    VirtualPoint* existing = nullptr;
    if (VirtualDevice_GetPoint(vd, RuzazOduPeripheral_PointName, &existing) == 0) {
        if (!PointTaken(device, existing)) p->m_Point = existing;
        return;
    }
    // m_ComID must be settled by now, since its writable flag fixes the direction of a new point,
    // and Work reads input points only.
    const int direction = (p->m_ComID.S1 & ComID_S1_Writable) ? VirtualPoint_Input : VirtualPoint_Output;
    json_t* record = json_pack("{s:i, s:i, s:s}", "direction", direction, "type", static_cast<int>(ComValue_Type_BOOL),
                               "name", RuzazOduPeripheral_PointName);
    VirtualPoint* point = nullptr;
    const int r = record ? VirtualDevice_CreatePoint(vd, record, &point) : -2;
    if (r != 0) {
        std::printf("VirtualDevice_CreatePoint failed: %i\r\n", r);
        return;
    }
    p->m_Point = point;
}

int RuzazOduPeripheral_SetLocalValue(RuzazOduPeripheral* p, const ComValue* value) {
    if (ComValue_Compare(&p->m_Local, value) == 0) return 1;
    std::printf("RuzazOduPeripheral_SetLocalValue: %s\r\n", ComValue_ToString(value));
    // Stored before the save is requested, so that the save can see the new value; it stays in
    // memory whatever the save returns.
    p->m_Local = *value;
    if (p->m_Device) (void)RuzazOduDevice_Save(p->m_Device, 0);
    return 0;
}

int RuzazOduPeripheral_SetRemoteValue(RuzazOduPeripheral* p, const ComValue* value) {
    if (ComValue_Compare(&p->m_Remote, value) == 0) return 1;
    std::printf("RuzazOduPeripheral_SetRemoteValue: %s\r\n", ComValue_ToString(value));
    p->m_Remote = *value;
    if (p->m_Device) (void)RuzazOduDevice_Save(p->m_Device, 0);
    return 0;
}

int RuzazOduPeripheral_MessageReceived(RuzazOduPeripheral* p, ComMessage* m, uint64_t) {
    // Read on a copy: a message that is not whole changes nothing.
    Buffer body = m->buffer;
    uint8_t a = 0;
    uint8_t b = 0;
    ComValue hisLocal;
    ComValue hisRemote;
    if (Buffer_ReadUInt8(&body, &a) != 0 || Buffer_ReadUInt8(&body, &b) != 0 || a != 1 || b != 1) return 0;
    if (Buffer_ReadComValue(&body, &hisLocal) != 0 || Buffer_ReadComValue(&body, &hisRemote) != 0) return 0;
    m->buffer = body;

    std::printf("------------------\r\nRX (%s)\r\n", p->m_ID.text);
    std::printf("His Local: %s\r\n", ComValue_ToString(&hisLocal));
    std::printf("His Remote: %s\r\n", ComValue_ToString(&hisRemote));
    std::printf("My Local: %s\r\n", ComValue_ToString(&p->m_Local));
    std::printf("My Remote: %s\r\n----------------\r\n", ComValue_ToString(&p->m_Remote));

    (void)RuzazOduPeripheral_SetRemoteValue(p, &hisLocal);
    const bool master = p->m_Device && p->m_Device->m_Settings.type == RuzazOduDevice_Type_Master;
    if (master && IsNone(p->m_Local)) {
        // A value the controller never had: the device's own becomes it.
        (void)RuzazOduPeripheral_SetLocalValue(p, &hisLocal);
        // Needed because local and remote are now equal, so Work would not raise the flag.
        // Example: the device sends local true, remote NONE; both values here become true, yet the
        // device still has to hear that.
        p->m_Changed = 1;
        return 1;
    }
    // The device has not got this side's value yet.
    if (ComValue_Compare(&hisRemote, &p->m_Local) != 0) p->m_Changed = 1;
    return 1;
}

int RuzazOduPeripheral_BuildMessage(const RuzazOduPeripheral* p, ComMessage* m) {
    Buffer* b = &m->buffer;
    // The order of these calls is the wire layout: 1 + 16 + 1 + 1 = 19 bytes, then the two values.
    // The first call that fails ends the chain, and what was added before it stays in the buffer.
    if (Buffer_AddUInt8(b, RuzazOduPeripheral_Version) != 0 || Buffer_AddBuffer(b, p->m_ID.data, 16) != 0 ||
        Buffer_AddUInt8(b, 1) != 0 || Buffer_AddUInt8(b, 1) != 0 || Buffer_AddComValue(b, &p->m_Local) != 0 ||
        Buffer_AddComValue(b, &p->m_Remote) != 0)
        return -1;
    return 0;
}

void RuzazOduPeripheral_Work(RuzazOduPeripheral* p, uint64_t) {
    // A pair that is NONE on both sides still counts as changed. The test runs before the point is
    // read, so a value taken below raises the flag on the next call: with true/true held and false
    // read, this call leaves m_Changed alone.
    if (IsNone(p->m_Local) || IsNone(p->m_Remote) || ComValue_Compare(&p->m_Local, &p->m_Remote) != 0) p->m_Changed = 1;
    VirtualPoint* point = p->m_Point;
    if (!point || point->direction != VirtualPoint_Input) return;
    ComValue value;
    const int fresh = VirtualPoint_GetValue(point, &value);
    if ((fresh == 0 || point->connected) && value.type == ComValue_Type_BOOL)
        (void)RuzazOduPeripheral_SetLocalValue(p, &value);
}

void RuzazOduPeripheral_Dispose(RuzazOduPeripheral*) {}

void RuzazOduPeripheral_DisposePtr(RuzazOduPeripheral** p) {
    if (!p || !*p) return;
    RuzazOduPeripheral_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}
