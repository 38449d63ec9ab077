/*
 * Converts the per-type part of a peripheral's record between its in-memory form and its byte
 * form, and publishes tables that pick the right functions by type byte. A caller indexes a table
 * with the type, makes a zeroed record through the Init entry, fills it through Read, emits it
 * through Write and frees it through Dispose. The typed readers and writers come first; a macro
 * then wraps each pair in functions taking void pointers, so that all record types fit the same
 * tables. The tables do no bounds check, so the type must be below Peripheral_TypeCount, and an
 * entry may be null.
 */
#include "devices/hardware/PeripheralTypes.h"

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComValue.h"
#include "core/util/Buffer.h"

namespace {

// The version byte of per-type data: 0 it is 1; -1 it cannot be read; `wrong` another version.
int ReadVersion(Buffer* data, int wrong) {
    // Reading the version consumes it, so the caller goes on with the first field after it. The
    // readers do not check that the data ends after their last field; extra bytes stay in the
    // buffer and raise no error.
    uint8_t version = 0;
    if (Buffer_ReadUInt8(data, &version) != 0) return -1;
    return version == Peripheral_DataVersion ? 0 : wrong;
}

// The digital records: u8 mode, four u64. The record changes only when all of it was read.
template <typename Record>
int ReadDigital(Record* r, Buffer* data) {
    // Passing -1 gives a missing version byte and a foreign version the same result. Data that
    // starts with 2 therefore returns -1 here, but -2 from the analog readers.
    const int v = ReadVersion(data, -1);
    if (v != 0) return v;
    // The working copy starts from the current record because m_Peripheral does not travel in the
    // data and must survive the final assignment. If the data holds 18 bytes (version, mode and
    // two values), the third value fails, -3 is returned and *r still has its old mode and values.
    Record next = *r;
    if (Buffer_ReadUInt8(data, &next.m_Mode) != 0) return -3;
    for (uint64_t& value : next.m_Values)
        if (Buffer_ReadUInt64(data, &value) != 0) return -3;
    *r = next;
    return 0;
}

template <typename Record>
int WriteDigital(const Record* r, Buffer* out) {
    int e = Buffer_AddUInt8(out, Peripheral_DataVersion) | Buffer_AddUInt8(out, r->m_Mode);
    // Results are combined with OR, so one non-zero result keeps e non-zero whatever the later
    // calls return. A failure does not stop the loop, and bytes already added are not taken back:
    // after -1 the content of out must not be used as a record.
    for (uint64_t value : r->m_Values) e |= Buffer_AddUInt64(out, value);
    return e == 0 ? 0 : -1;
}

int ReadWords(uint32_t (&words)[3], Buffer* data) {
    // The words are collected locally and copied only once all three have arrived.
    // ReadAnalogOutput relies on this, since it hands over its live record without a working copy
    // of its own.
    uint32_t next[3];
    for (uint32_t& w : next)
        if (Buffer_ReadUInt32(data, &w) != 0) return -3;
    std::memcpy(words, next, sizeof next);
    return 0;
}

int WriteWords(const uint32_t (&words)[3], Buffer* out) {
    // Returns the raw OR of the three results, not 0 or -1; the callers fold it into their own
    // result and turn any non-zero value into -1.
    int e = 0;
    for (uint32_t w : words) e |= Buffer_AddUInt32(out, w);
    return e;
}

int ReadAnalogInput(Peripheral_AnalogInput* r, Buffer* data) {
    const int v = ReadVersion(data, -2);
    if (v != 0) return v;
    Peripheral_AnalogInput next = *r;
    // The || fixes the order, mode before words, and skips the words when the mode is missing.
    // Both cases return -3 before the record is assigned.
    if (Buffer_ReadUInt8(data, &next.m_Mode) != 0 || ReadWords(next.m_Values, data) != 0) return -3;
    *r = next;
    return 0;
}

int WriteAnalogInput(const Peripheral_AnalogInput* r, Buffer* out) {
    const int e = Buffer_AddUInt8(out, Peripheral_DataVersion) | Buffer_AddUInt8(out, r->m_Mode) |
                  WriteWords(r->m_Values, out);
    return e == 0 ? 0 : -1;
}

int ReadAnalogOutput(Peripheral_AnalogOutput* r, Buffer* data) {
    const int v = ReadVersion(data, -2);
    if (v != 0) return v;
    return ReadWords(r->m_Values, data);
}

int WriteAnalogOutput(const Peripheral_AnalogOutput* r, Buffer* out) {
    const int e = Buffer_AddUInt8(out, Peripheral_DataVersion) | WriteWords(r->m_Values, out);
    return e == 0 ? 0 : -1;
}

// Only the version byte is checked. The record is not touched, so the parameter has no name.
int ReadRGB(Peripheral_RGB*, Buffer* data) { return ReadVersion(data, -1); }

int WriteRGB(const Peripheral_RGB*, Buffer* out) { return Buffer_AddUInt8(out, Peripheral_DataVersion) == 0 ? 0 : -1; }

int ReadRTC(Peripheral_RTC* r, Buffer* data) {
    const int v = ReadVersion(data, -1);
    if (v != 0) return v;
    // Read into a local first, so that short data leaves m_Value as it was.
    uint16_t value = 0;
    if (Buffer_ReadUInt16(data, &value) != 0) return -3;
    r->m_Value = value;
    return 0;
}

int WriteRTC(const Peripheral_RTC* r, Buffer* out) {
    return (Buffer_AddUInt8(out, Peripheral_DataVersion) | Buffer_AddUInt16(out, r->m_Value)) == 0 ? 0 : -1;
}

// These four forwarders give the shared digital templates the per-type names that the macro below
// builds by pasting Read or Write before the type name.
int ReadDigitalInput(Peripheral_DigitalInput* r, Buffer* data) { return ReadDigital(r, data); }
int WriteDigitalInput(const Peripheral_DigitalInput* r, Buffer* out) { return WriteDigital(r, out); }
int ReadDigitalOutput(Peripheral_DigitalOutput* r, Buffer* data) { return ReadDigital(r, data); }
int WriteDigitalOutput(const Peripheral_DigitalOutput* r, Buffer* out) { return WriteDigital(r, out); }

}  // namespace

// The ten functions of one type, over its reader and writer above.
#define PERIPHERAL_TYPE_DEFINE(Name)                                                                        \
    int Peripheral_##Name##_Initialize(Peripheral_##Name* record, Peripheral* p) {                          \
        std::memset(record, 0, sizeof *record);                                                             \
        record->m_Peripheral = p;                                                                           \
        return 0;                                                                                           \
    }                                                                                                       \
    int Peripheral_##Name##_InitializePtr(Peripheral* p, Peripheral_##Name** out) {                         \
        auto* record = static_cast<Peripheral_##Name*>(WAllocator_Alloc(sizeof(Peripheral_##Name)));        \
        if (!record) return -1;                                                                             \
        if (Peripheral_##Name##_Initialize(record, p) != 0) {                                               \
            WAllocator_Free(record);                                                                        \
            return -2;                                                                                      \
        }                                                                                                   \
        *out = record;                                                                                      \
        return 0;                                                                                           \
    }                                                                                                       \
    int Peripheral_##Name##_Work(Peripheral_##Name*, uint64_t) { return 0; }                                \
    void Peripheral_##Name##_Dispose(Peripheral_##Name*) {}                                                 \
    void Peripheral_##Name##_DisposePtr(Peripheral_##Name** record) {                                       \
        if (!record || !*record) return;                                                                    \
        Peripheral_##Name##_Dispose(*record);                                                               \
        WAllocator_Free(*record);                                                                           \
        *record = nullptr;                                                                                  \
    }                                                                                                       \
    int Peripheral_##Name##_Function_Init(Peripheral* p, void** record) {                                   \
        Peripheral_##Name* made = nullptr;                                                                  \
        const int r = Peripheral_##Name##_InitializePtr(p, &made);                                          \
        if (r != 0) {                                                                                       \
            std::printf("Hardware: Peripheral_" #Name "_InitializePtr: %i\r\n", r);                         \
            return r == -1 ? -1 : -2;                                                                       \
        }                                                                                                   \
        *record = made;                                                                                     \
        return 0;                                                                                           \
    }                                                                                                       \
    int Peripheral_##Name##_Function_Read(void* record, Buffer* data) {                                     \
        return Read##Name(static_cast<Peripheral_##Name*>(record), data);                                   \
    }                                                                                                       \
    int Peripheral_##Name##_Function_Write(void* record, Buffer* out) {                                     \
        return Write##Name(static_cast<const Peripheral_##Name*>(record), out);                             \
    }                                                                                                       \
    int Peripheral_##Name##_Function_Work(void* record, uint64_t now) {                                     \
        return Peripheral_##Name##_Work(static_cast<Peripheral_##Name*>(record), now);                      \
    }                                                                                                       \
    void Peripheral_##Name##_Function_Dispose(void** record) {                                              \
        auto* typed = static_cast<Peripheral_##Name*>(*record);                                             \
        Peripheral_##Name##_DisposePtr(&typed);                                                             \
        *record = nullptr;                                                                                  \
    }

// Each line needs a Peripheral_ struct with an m_Peripheral field, plus a Read and a Write
// function of that name defined above. Function_Init sets the caller's pointer only on success and
// prints either failure. Function_Dispose accepts a pointer that is already null, so disposing
// twice through the same variable is harmless.
PERIPHERAL_TYPE_DEFINE(DigitalInput)
PERIPHERAL_TYPE_DEFINE(DigitalOutput)
PERIPHERAL_TYPE_DEFINE(AnalogInput)
PERIPHERAL_TYPE_DEFINE(AnalogOutput)
PERIPHERAL_TYPE_DEFINE(RGB)
PERIPHERAL_TYPE_DEFINE(RTC)

#undef PERIPHERAL_TYPE_DEFINE

#define PERIPHERAL_NONE nullptr
#define PERIPHERAL_ROW(part)                                                                                   \
    {                                                                                                          \
        PERIPHERAL_NONE, PERIPHERAL_NONE, &Peripheral_DigitalInput_Function_##part,                            \
            &Peripheral_DigitalOutput_Function_##part, PERIPHERAL_NONE, &Peripheral_AnalogInput_Function_##part, \
            &Peripheral_AnalogOutput_Function_##part, PERIPHERAL_NONE, PERIPHERAL_NONE,                        \
            &Peripheral_RGB_Function_##part, &Peripheral_RTC_Function_##part                                   \
    }

const Peripheral_InitFunc Peripheral_Functions_Init[Peripheral_TypeCount] = PERIPHERAL_ROW(Init);
// All five tables expand the same row, so their null entries fall at the same types (0, 1, 4, 7
// and 8): a type with an Init entry has the other four too. A new record type must go into the row
// at the position equal to its type byte.
const Peripheral_ReadFunc Peripheral_Functions_Read[Peripheral_TypeCount] = PERIPHERAL_ROW(Read);
const Peripheral_WriteFunc Peripheral_Functions_Write[Peripheral_TypeCount] = PERIPHERAL_ROW(Write);
const Peripheral_WorkFunc Peripheral_Functions_Work[Peripheral_TypeCount] = PERIPHERAL_ROW(Work);
const Peripheral_DisposeFunc Peripheral_Functions_Dispose[Peripheral_TypeCount] = PERIPHERAL_ROW(Dispose);

#undef PERIPHERAL_ROW
#undef PERIPHERAL_NONE

// Must agree with what the writers emit. Digital: 1 version + 1 mode + 4 x 8 = 34; analog input: 1
// + 1 + 3 x 4 = 14; analog output has no mode, so 13; RTC: 1 + 2 = 3. A larger entry than 34 would
// also exceed Peripheral_DataMax.
const uint32_t Peripheral_Function_FileSize[Peripheral_TypeCount] = {0, 0, 34, 34, 0, 14, 13, 0, 0, 1, 3};

// Indexed by type like the function tables, but types 1, 4, 7 and 8 have a value type here
// although they have no record, so a null function entry does not mean that the type carries no
// value.
const uint8_t Peripheral_Type_ComValue[Peripheral_TypeCount] = {
    ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,   ComValue_Type_BOOL,
    ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};
