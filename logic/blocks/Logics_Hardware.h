#pragma once
// What the six hardware blocks (DigitalInput, AnalogInput, DigitalOutput, AnalogOutput, RGB,
// InternalDigtalOutput) share: finding their peripheral on the board model g_Hardware, taking its
// single owner token with the block as owner, and giving it back.
//
// While a block holds no peripheral it searches on every pass (by type, channel and direction,
// or by name). A peripheral another owner holds is not taken; the block keeps searching. A
// peripheral the model let go of (the board reported fewer points, or the board App stopped) is
// given back at once and the block searches again.
#include <cstdint>

#include "devices/hardware/Peripheral.h"

enum Logics_HardwareFind : int {
    Logics_Hardware_Held = 0,      // the block holds its peripheral
    Logics_Hardware_NoBoard = 1,   // there is no board model
    Logics_Hardware_NotFound = 2,  // no such peripheral
    Logics_Hardware_Taken = 3,     // another owner holds it
};

struct Logics_HardwareHold {
    Peripheral* peripheral;  // held, or NULL
};

// One search step for a block holding none (a held peripheral answers Held at once).
int Logics_Hardware_Find(Logics_HardwareHold* hold, void* owner, uint8_t type, uint8_t channel, uint8_t direction);
int Logics_Hardware_FindByName(Logics_HardwareHold* hold, void* owner, const char* name);
// The output blocks' pass after their search answered `found`: with the peripheral held, the
// value is set on it and what it reported back is answered in feedback when it is of `type`
// (NULL: another type, the block shows an error). Answers `found`; for any answer but Held nothing
// is set and feedback is NULL.
int Logics_Hardware_SetOutput(Logics_HardwareHold* hold, int found, const ComValue& value, uint8_t type,
                              const ComValue** feedback);
// Gives the token back (the block's _Dispose).
void Logics_Hardware_Release(Logics_HardwareHold* hold, void* owner);

// Value builders for the set values.
ComValue Logics_Hardware_Bool(bool on);
// The number rounded to single precision; beyond the float range it is held at its ends.
ComValue Logics_Hardware_Float(double number);

// The analog input's conversions (single precision). Resistance in ohms to degrees Celsius:
// -50 at or below the first entry, the last temperature at or above the last entry, linear
// between entries.
float Logics_AnalogInput_PT1000_Lookup(float ohms);
float Logics_AnalogInput_NI_1000_LG_Lookup(float ohms);
// The colour of one LED: three bytes from "#RRGGBB" (a text longer than 6 characters beginning
// with "#"), else 0, 0, 0. The input's text when it is wired (non-null), else the constant's.
// Answers 3.
int Logics_RGB_SetColor(uint8_t* target, const char* input, const char* constant);
