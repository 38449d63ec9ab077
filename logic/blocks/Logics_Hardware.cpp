/*
 * Lets a logic block claim one peripheral by its owner token and keep it from pass to pass. Both
 * finders first check the peripheral already held and search the board only when that check fails.
 * Their answer is then handed to the set step, which relies on it and does not check the hold
 * again. The builders at the end make the values that the output blocks set.
 */
#include "logic/blocks/Logics_Hardware.h"

#include <cfloat>
#include <cmath>

#include "devices/hardware/Hardware.h"

namespace {

// A held peripheral its model let go of is of no use any more: it goes, and the block searches.
bool StillHeld(Logics_HardwareHold* hold, void* owner) {
    if (!hold->peripheral) return false;
    if (hold->peripheral->m_Owner != owner) {
        // The token is no longer ours: what the peripheral holds is not this block's to read.
        hold->peripheral = nullptr;
        return false;
    }
    // A detached peripheral still carries this block's token, so the token goes back before the
    // pointer is dropped; the hold is the only record here of what to release.
    if (!Peripheral_IsDetached(hold->peripheral)) return true;
    (void)Peripheral_ReleaseOwnership(hold->peripheral, nullptr, owner);
    hold->peripheral = nullptr;
    return false;
}

int Take(Logics_HardwareHold* hold, void* owner, Peripheral* p) {
    if (!p) return Logics_Hardware_NotFound;
    // When the token is refused the hold stays empty, so the next find searches again.
    if (Peripheral_TakeOwnership(p, nullptr, owner) < 0) return Logics_Hardware_Taken;
    hold->peripheral = p;
    return Logics_Hardware_Held;
}

}  // namespace

int Logics_Hardware_Find(Logics_HardwareHold* hold, void* owner, uint8_t type, uint8_t channel, uint8_t direction) {
    if (StillHeld(hold, owner)) return Logics_Hardware_Held;
    if (!g_Hardware) return Logics_Hardware_NoBoard;
    return Take(hold, owner, Hardware_SearchPeripheral(g_Hardware, type, channel, direction));
}

int Logics_Hardware_FindByName(Logics_HardwareHold* hold, void* owner, const char* name) {
    if (StillHeld(hold, owner)) return Logics_Hardware_Held;
    if (!g_Hardware) return Logics_Hardware_NoBoard;
    return Take(hold, owner, Hardware_SearchPeripheralByName(g_Hardware, name));
}

int Logics_Hardware_SetOutput(Logics_HardwareHold* hold, int found, const ComValue& value, uint8_t type,
                              const ComValue** feedback) {
    *feedback = nullptr;
    // Held is what vouches for a non-null peripheral below, so pass the answer of a find made on
    // this same hold in the same pass.
    if (found != Logics_Hardware_Held) return found;
    Peripheral* p = hold->peripheral;
    (void)Peripheral_SetValue(p, &value);
    // The answer points into the peripheral and is no copy, so read it while the peripheral is
    // still held.
    if (p->m_ReceivedValue.type == type) *feedback = &p->m_ReceivedValue;
    return found;
}

void Logics_Hardware_Release(Logics_HardwareHold* hold, void* owner) {
    if (!hold->peripheral) return;
    (void)Peripheral_ReleaseOwnership(hold->peripheral, nullptr, owner);
    hold->peripheral = nullptr;
}

ComValue Logics_Hardware_Bool(bool on) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.length = 1;
    v.value.boolean = on ? 1 : 0;
    return v;
}

ComValue Logics_Hardware_Float(double number) {
    float f;
    // NaN fails both range tests, so it is picked out first and passed on as NaN. The limits come
    // before the cast because converting a double outside the float range is undefined; 1e39, for
    // example, becomes FLT_MAX.
    if (std::isnan(number)) f = NAN;
    else if (number > FLT_MAX) f = FLT_MAX;
    else if (number < -FLT_MAX) f = -FLT_MAX;
    else f = static_cast<float>(number);
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    v.length = 4;
    v.value.f = f;
    return v;
}
