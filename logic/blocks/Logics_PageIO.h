#pragma once
// What the program input blocks (BooleanInput, DecimalInput, StringInput) and the program output
// blocks (BooleanOutput, DecimalOutput, StringOutput) share: one record, their ports and their
// operations. Each type's own module supplies only its constructor, naming its value type and
// its direction.
//
// An input block brings a value into its program through its source pointer: the address of a
// value of its port type, filled by the page block of the surrounding program (a wire into the
// page's port stores the surrounding output's address there) or, with "Scope" 1, by the link to
// the output block of the same program that its element's "link" names. An output block takes
// the value of its wired "Value" input and shows it on its "Value" output, where the page block
// and linked input blocks read it.
//
// Ports, by value type T (BOOL, DEC or STRING):
//   input blocks:  outputs "Value" (T), "Error" (BOOL, on when the link failed); no inputs
//   output blocks: input "Value" (T; unwired: the block does nothing); outputs "Online" (BOOL,
//                  never changes), "Value" (T), "Error" (BOOL, never changes)
// Constants: "Scope" (0 to 5; anything else counts as 0), "Name" ("NoName"), "Description" ("")
// and, for the decimal types, "Unit" ("").
//
// Scope 3 to 5 also publishes the block's value as a Z2EZ point whose id is the block's uuid and
// whose scope is the block's (its metadata: "path" "<program's full name>/<Name>", "description",
// "unit"), and makes the block a point of its top-level program's virtual device, named by
// "Name". An output block sets both to its value on every pass (they report only changes). An
// input block without a source follows its published point, so that a network write shows on
// "Value"; it takes what its virtual point received, follows the point that one is wired to, and
// lets the network write its published point only while nothing in the program drives it. With a
// source it publishes the value it held before the pass's copy.
#include <cstdint>

#include "core/types/ComValue.h"
#include "core/util/wString.h"
#include "devices/z2ez/Z2EZ.h"
#include "logic/LogicsBlock.h"

enum Logics_PageIO_ValueType : uint8_t {
    Logics_PageIO_Bool = 0,
    Logics_PageIO_Dec = 1,
    Logics_PageIO_String = 2,
};

// The block type numbers: an input type and its output type follow each other.
inline constexpr uint32_t Logics_PageIO_BooleanInput = 2;
inline constexpr uint32_t Logics_PageIO_BooleanOutput = 3;
inline constexpr uint32_t Logics_PageIO_DecimalInput = 4;
inline constexpr uint32_t Logics_PageIO_DecimalOutput = 5;
inline constexpr uint32_t Logics_PageIO_StringInput = 6;
inline constexpr uint32_t Logics_PageIO_StringOutput = 7;

inline constexpr uint32_t Logics_PageIO_ScopeLinked = 1;
// From this scope on the block publishes its value on the network and on the program's virtual
// device.
inline constexpr uint32_t Logics_PageIO_ScopePublished = 3;
inline constexpr uint32_t Logics_PageIO_ScopeMax = 5;

struct VirtualPoint;

struct Logics_PageIO {
    LogicsBlock* block;
    // Output blocks: the "Value" input slot. Input blocks: the source pointer, which the page
    // block hands out as the slot of the page's input port.
    LogicsInput Input;
    uint8_t Online;
    uint8_t Error;
    uint8_t BoolValue;
    double DecValue;
    wString TextValue;
    uint8_t valueType;    // Logics_PageIO_ValueType
    uint8_t isOutput;     // 1 for the output types
    uint8_t linkTried;    // the "link" look-up was made (it is made once)
    uint32_t scope;
    LogicsBlock* linked;  // the block "link" named, or null
    uint8_t published;           // `point` is registered (Scope 3 to 5)
    Z2EZ point;                  // the point published on the network
    VirtualPoint* virtualPoint;  // on the program's virtual device (Scope 3 to 5), or null
};

// Allocates and fills the record, reads the constants, publishes the point and installs the
// shared operations. 0; -1 the record cannot be allocated; -2 the point could not be published
// ("Z2EZ_Initialize(<block uuid>): <code>").
int Logics_PageIO_Initialize(LogicsBlock* base, void** instance, Logics_PageIO_ValueType valueType, bool isOutput);

// The address of the "Value" output field of an input or output block's record.
void* Logics_PageIO_ValueAddress(Logics_PageIO* io);
// The port type text of a value type ("BOOL", "DEC", "STRING").
const char* Logics_PageIO_PortType(Logics_PageIO_ValueType valueType);
