#pragma once
// The per-type records of the board's peripherals and the tables that select their functions by
// the peripheral type byte (0 to 10). A type whose entries are empty has no per-type record.
//
//   type  record                      per-type data (bytes)  value type
//    0    none                         0                     NONE
//    1    none                         0                     BUFFER
//    2    Peripheral_DigitalInput     34                     BOOL
//    3    Peripheral_DigitalOutput    34                     BOOL
//    4    none                         0                     BOOL
//    5    Peripheral_AnalogInput      14                     FLOAT
//    6    Peripheral_AnalogOutput     13                     FLOAT
//    7    none                         0                     FLOAT
//    8    none                         0                     BUFFER
//    9    Peripheral_RGB               1                     BUFFER
//   10    Peripheral_RTC               3                     UI64
//
// Per-type data on the wire and in the store: u8 version 1, then the fields below, big-endian.
// They are exchanged with the board and stored unchanged; only the analog input's mode is
// written by this system (by the analog input block).
#include <cstdint>
#include <type_traits>

struct Buffer;
struct Peripheral;

inline constexpr uint8_t Peripheral_TypeCount = 11;
inline constexpr uint8_t Peripheral_DataVersion = 1;

struct Peripheral_DigitalInput {
    Peripheral* m_Peripheral;
    uint8_t m_Mode;
    uint64_t m_Values[4];
};
struct Peripheral_DigitalOutput {
    Peripheral* m_Peripheral;
    uint8_t m_Mode;
    uint64_t m_Values[4];
};
struct Peripheral_AnalogInput {
    Peripheral* m_Peripheral;
    uint8_t m_Mode;  // the measurement mode the analog input block sets
    uint32_t m_Values[3];
};
struct Peripheral_AnalogOutput {
    Peripheral* m_Peripheral;
    uint32_t m_Values[3];
};
struct Peripheral_RGB {
    Peripheral* m_Peripheral;
    uint32_t m_Reserved;  // always 0; no data travels
};
struct Peripheral_RTC {
    Peripheral* m_Peripheral;
    uint16_t m_Value;
};
static_assert(std::is_trivially_copyable_v<Peripheral_DigitalInput>);
static_assert(std::is_trivially_copyable_v<Peripheral_AnalogInput>);

// Table entries. Init: 0, -1 no memory, -2 (printed) the record could not be made. Read: 0, or
// negative (the record is left as it was). Write: 0 or -1. Work: 0. Dispose frees the record and
// clears the pointer.
typedef int (*Peripheral_InitFunc)(Peripheral* p, void** record);
typedef int (*Peripheral_ReadFunc)(void* record, Buffer* data);
typedef int (*Peripheral_WriteFunc)(void* record, Buffer* out);
typedef int (*Peripheral_WorkFunc)(void* record, uint64_t now);
typedef void (*Peripheral_DisposeFunc)(void** record);

extern const Peripheral_InitFunc Peripheral_Functions_Init[Peripheral_TypeCount];
extern const Peripheral_ReadFunc Peripheral_Functions_Read[Peripheral_TypeCount];
extern const Peripheral_WriteFunc Peripheral_Functions_Write[Peripheral_TypeCount];
extern const Peripheral_WorkFunc Peripheral_Functions_Work[Peripheral_TypeCount];
extern const Peripheral_DisposeFunc Peripheral_Functions_Dispose[Peripheral_TypeCount];
// Bytes of per-type data (its version byte included).
extern const uint32_t Peripheral_Function_FileSize[Peripheral_TypeCount];
// The ComValue type of each peripheral type's values.
extern const uint8_t Peripheral_Type_ComValue[Peripheral_TypeCount];

// The functions of each type: Initialize (the record zeroed, its owner set: 0), InitializePtr
// (-1 no memory, -2 Initialize failed), Work (0), Dispose (nothing held), DisposePtr (frees the
// record and clears the pointer), and the five table entries. Readers: -1 the version byte cannot
// be read; a version other than 1: -2 for the analog types, -1 for the others; -3 the data is cut
// short.
#define PERIPHERAL_TYPE_FUNCTIONS(Name)                                                          \
    int Peripheral_##Name##_Initialize(Peripheral_##Name* record, Peripheral* p);                \
    [[nodiscard]] int Peripheral_##Name##_InitializePtr(Peripheral* p, Peripheral_##Name** out); \
    int Peripheral_##Name##_Work(Peripheral_##Name* record, uint64_t now);                       \
    void Peripheral_##Name##_Dispose(Peripheral_##Name* record);                                 \
    void Peripheral_##Name##_DisposePtr(Peripheral_##Name** record);                             \
    int Peripheral_##Name##_Function_Init(Peripheral* p, void** record);                         \
    int Peripheral_##Name##_Function_Read(void* record, Buffer* data);                           \
    int Peripheral_##Name##_Function_Write(void* record, Buffer* out);                           \
    int Peripheral_##Name##_Function_Work(void* record, uint64_t now);                           \
    void Peripheral_##Name##_Function_Dispose(void** record);

PERIPHERAL_TYPE_FUNCTIONS(DigitalInput)
PERIPHERAL_TYPE_FUNCTIONS(DigitalOutput)
PERIPHERAL_TYPE_FUNCTIONS(AnalogInput)
PERIPHERAL_TYPE_FUNCTIONS(AnalogOutput)
PERIPHERAL_TYPE_FUNCTIONS(RGB)
PERIPHERAL_TYPE_FUNCTIONS(RTC)

#undef PERIPHERAL_TYPE_FUNCTIONS
