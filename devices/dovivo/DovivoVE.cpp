/*
 * Keeps a time series of one value type in a single file: a 52-byte header, then groups of eight
 * slots, each group holding its values followed by two flag bytes. A slot's position follows from
 * its time alone, so DovivoVE_Calculate turns a time into the file offsets that reading and
 * writing share. Initialising opens or creates the file, and a new one needs DovivoVE_Create
 * before it takes values. Values are written in place, while header changes rebuild the file and
 * swap it in. The end time comes from the file size, not from the header.
 */
#include "devices/dovivo/DovivoVE.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/DateTime.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/Memory.h"
#include "core/util/crc16.h"
#include "core/wrintf.h"

namespace {

// Offsets are passed to the file store as 32-bit numbers, so this bounds both slot positions and
// the part of a file that ReplaceFile copies.
constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kFieldMax = 128;  // the widest value field (STRING)
constexpr uint32_t kBufferField = 17;
constexpr uint32_t kCopyChunk = 4096;

bool KnownType(uint8_t type) { return type < ComValue_TypeCount; }

// B: the type's size in bits, also the byte size of a group's eight values.
uint32_t Bits(uint8_t type) { return ComValue_GetBitSize(type); }
// Two flag bytes follow the eight values. A FLOAT has 32 bits, so its group takes 32 bytes of
// values plus 2, which is 34.
uint64_t GroupSize(uint8_t type) { return uint64_t{Bits(type)} + 2; }
// The bytes one slot's value field takes (BOOL: the group's one shared byte).
uint32_t FieldSize(uint8_t type) { return type == ComValue_Type_BOOL ? 1 : Bits(type) / 8; }

// Sums and products of times stop at the largest value instead of wrapping, so a huge interval
// gives a time far ahead and never one that seems to lie in the past.
uint64_t AddSat(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t MulSat(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A group cut short at the end of the file is not counted. With FLOAT values a file of 130 bytes
// has 78 after the header, which makes 2 whole groups of 34 and 10 bytes left over.
uint64_t WholeGroups(const DovivoVE* s) {
    const uint64_t size = s->m_File.size;
    return size > DovivoVE_HeaderSize ? (size - DovivoVE_HeaderSize) / GroupSize(s->m_Type) : 0;
}

const char* PathText(const DovivoVE* s) { return s->m_Path.text ? s->m_Path.text : ""; }

void Release(DovivoVE* s) {
    FileEEPROM_Dispose(&s->m_File);
    wString_Dispose(&s->m_Path);
}

// The raw field bytes of a value of the store's type. 0; -1 it does not encode.
int Encode(const ComValue* v, uint8_t* field) {
    const uint32_t n = FieldSize(v->type);
    // The whole field is cleared first, so a short string or buffer is followed by zeros and not
    // by leftover stack bytes when the field goes to the file.
    std::memset(field, 0, kFieldMax);
    if (v->type == ComValue_Type_STRING) {
        std::memcpy(field, v->value.text, strnlen(v->value.text, ComValue_MaxStringLength));
        return 0;
    }
    if (v->type == ComValue_Type_BUFFER) {
        std::memcpy(field, v->value.bytes, std::min<uint32_t>(v->length, kBufferField));
        return 0;
    }
    std::array<uint8_t, ComValue_AreaSize> raw{};
    const int r = ComValue_WriteToBuffer(v, raw.data(), static_cast<uint32_t>(raw.size()));
    if (r < 0 || static_cast<uint32_t>(r) < n) {
        std::printf("ComValue_WriteToBuffer: %i\r\n", r);
        return -1;
    }
    std::memcpy(field, raw.data(), n);
    return 0;
}

// A value of the type from its field bytes (BOOL: the bit already taken out). 0, or -1.
int Decode(uint8_t type, const uint8_t* field, ComValue* out) {
    ComValue_Clear(out);
    out->type = type;
    if (type == ComValue_Type_BUFFER) out->length = kBufferField;  // the stored length is not kept
    std::array<uint8_t, ComValue_AreaSize> raw{};
    std::memcpy(raw.data(), field, FieldSize(type));
    const int r = ComValue_ReadFromBuffer(out, raw.data(), static_cast<uint32_t>(raw.size()));
    if (r < 0) {
        std::printf("ComValue_ReadFromBuffer: %i\r\n", r);
        ComValue_Clear(out);
        return -1;
    }
    return 0;
}

// The value as the store keeps it (cut to its field): what a read of it gives back.
int StoredForm(const ComValue* v, ComValue* out) {
    uint8_t field[kFieldMax];
    if (Encode(v, field) != 0) return -1;
    // Encode's byte for a BOOL is replaced by a plain 0 or 1, the same form DovivoVE_ReadValue
    // gets by taking the bit out of the shared byte, so the two can be compared.
    if (v->type == ComValue_Type_BOOL) field[0] = v->value.boolean == 1 ? 1 : 0;
    return Decode(v->type, field, out);
}

// Both flag bytes of the slot's group, zeros for a group the file does not hold whole: what
// lies past the last whole group counts as not written, for writes as for reads. 0, or -1.
int ReadFlags(DovivoVE* s, const DovivoVE_Slot* slot, uint8_t flags[2]) {
    flags[0] = flags[1] = 0;
    if (uint64_t{slot->filledOffset} + 2 > s->m_File.size) return 0;
    const int r = FileEEPROM_Read(&s->m_File, slot->filledOffset, flags, 2);
    return r == 2 ? 0 : -1;
}

// Makes the file the header followed by the slot groups of the current file (or by nothing),
// in one step that a power cut cannot tear: a temporary file beside it, synced and renamed.
// 0; -1 the temporary file could not be made; -2 writing it failed; -3 it could not replace the
// file; -4 the new file could not be opened.
int ReplaceFile(DovivoVE* s, const uint8_t* header, bool keepSlots) {
    // The slots are copied through reads of the current file, so writes still pending are pushed
    // out before the copy begins.
    FileEEPROM_Flush(&s->m_File);
    FileReplace r;
    if (File_ReplaceBegin(&r, PathText(s), 0666) != 0) return -1;
    bool ok = std::fwrite(header, 1, DovivoVE_HeaderSize, r.file) == DovivoVE_HeaderSize;
    const uint64_t size = keepSlots && s->m_File.file ? std::min(s->m_File.size, kMaxOffset) : 0;
    std::array<uint8_t, kCopyChunk> chunk{};
    for (uint64_t at = DovivoVE_HeaderSize; ok && at < size;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), size - at));
        ok = FileEEPROM_Read(&s->m_File, static_cast<uint32_t>(at), chunk.data(), n) == static_cast<int>(n) &&
             std::fwrite(chunk.data(), 1, n, r.file) == n;
        at += n;
    }
    if (!ok) {
        // Up to this point only the temporary file has been touched: the current file and its open
        // stream stay as they were.
        File_ReplaceAbort(&r);
        return -2;
    }
    if (File_ReplaceCommit(&r) != 0) return -3;
    // The stream still shows the replaced file: open the new one.
    FileEEPROM_Close(&s->m_File);
    return FileEEPROM_Open(&s->m_File) < 0 ? -4 : 0;
}

// A file whose header cannot be read is kept for inspection, never deleted: what replaces it
// starts from a fresh file.
void KeepAside(const char* path) {
    char bad[FOLDER_PATH_MAX];
    if (File_KeepAsBad(path, bad, sizeof bad) == 0) {
        wrintf("Warning! DovivoVE bad header in %s: kept as %s", path, bad);
    } else {
        wrintf("Warning! DovivoVE bad header in %s: it could not be kept aside", path);
    }
}

}  // namespace

// Returns 0 for an existing file with a good header and 1 for a newly created one. In the second
// case the interval is still 0 from the memset, so DovivoVE_Calculate refuses every time until
// DovivoVE_Create has set the start, interval and type.
int DovivoVE_Initialize(DovivoVE* s, const char* folder, const char* uuidText) {
    if (!s) return -5;
    std::memset(s, 0, sizeof *s);
    const char* dir = folder ? folder : DovivoVE_DefaultFolder;
    if (dir[0] != '\0' && _Folder_Create(dir) < 0) return -1;
    if (uuidText) {
        // The file is named by the record's own canonical text, never by the text given.
        if (uuid_Validate(uuidText) != 1 || uuid_Parse(&s->m_UUID, uuidText) != 0) return -2;
    } else {
        uuid_Generate(&s->m_UUID);
    }
    if (wString_Initialize(&s->m_Path, 64) != 0) return -5;
    if (wString_sprintf(&s->m_Path, "%s%s%s.cdb", dir, dir[0] != '\0' ? "/" : "", s->m_UUID.text) != 0) {
        Release(s);
        return -5;
    }
    const int r = FileEEPROM_Initialize(&s->m_File, s->m_Path.text);
    if (r < 0) {
        wrintf("FileEEPROM_Initialize: %i", r);
        Release(s);
        return r == -2 ? -3 : -5;
    }
    if (r == 1) {
        wrintf("DovivoVE Created file %s", s->m_Path.text);
        return 1;
    }
    if (DovivoVE_ReadHeader(s) != 0) {
        // The order matters: the stream is closed before the file is moved aside, and the path
        // text is released last because KeepAside still needs it.
        FileEEPROM_Close(&s->m_File);
        KeepAside(s->m_Path.text);
        Release(s);
        return -4;
    }
    return 0;
}

int DovivoVE_InitializePtr(const char* folder, const char* uuidText, DovivoVE** out) {
    auto* s = static_cast<DovivoVE*>(WAllocator_Alloc(sizeof(DovivoVE)));
    if (!s) return -1;
    const int r = DovivoVE_Initialize(s, folder, uuidText);
    if (r < 0) {
        wrintf("DovivoVE_Initialize: %i", r);
        WAllocator_Free(s);
        return -2;
    }
    // Without an out pointer nobody could own the store, so it is disposed of again. The file on
    // disk stays, and the result still tells whether it was created.
    if (out) {
        *out = s;
    } else {
        DovivoVE_Dispose(s);
        WAllocator_Free(s);
    }
    return r;
}

// Starts the store afresh: ReplaceFile is told not to keep slots, so values already in the file
// are dropped and the unit is cleared. A start of 0 means the current time.
int DovivoVE_Create(DovivoVE* s, uint64_t startMS, uint64_t intervalMS, uint8_t type) {
    if (!s || !s->m_Path.text) return -1;
    if (intervalMS == 0 || !KnownType(type)) return -2;
    s->m_Version = DovivoVE_Version;
    const uint64_t start = startMS != 0 ? startMS : SystemTimeMS();
    // The start is rounded down to a multiple of the interval, so slots fall on even times. A
    // start of 1234567 with an interval of 60000 becomes 1200000.
    s->m_StartTime = start - start % intervalMS;
    s->m_Interval = intervalMS;
    s->m_Type = type;
    std::memset(s->m_Unit, 0, sizeof s->m_Unit);
    s->m_EndTime = s->m_StartTime;
    s->m_CRC = 0;
    uint8_t header[DovivoVE_HeaderSize];
    if (DovivoVE_WriteHeaderToMemory(s, header, sizeof header) != static_cast<int>(DovivoVE_HeaderSize)) return -1;
    const int r = ReplaceFile(s, header, false);
    if (r != 0) {
        wrintf("FileEEPROM_Format: %i", r);
        return -1;
    }
    // The end time taken while the header was built still reflected the size of the replaced file,
    // so it is worked out again from the new, empty one.
    s->m_EndTime = DovivoVE_GetEndTime(s);
    return 0;
}

// Besides filling out, this refreshes m_EndTime and m_CRC in the store. The fields lie at fixed
// offsets that DovivoVE_ReadHeader relies on: version 0, UUID 1, start 17, end 25, interval 33,
// type 41, unit 42 and CRC 50.
int DovivoVE_WriteHeaderToMemory(DovivoVE* s, uint8_t* out, uint32_t size) {
    if (!s || !out || size < DovivoVE_HeaderSize) return -1;
    s->m_EndTime = DovivoVE_GetEndTime(s);
    Buffer b;
    Buffer_Set(&b, out, size);
    int e = Buffer_AddUInt8(&b, s->m_Version);
    e |= Buffer_AddBuffer(&b, s->m_UUID.data, 16);
    e |= Buffer_AddUInt64(&b, s->m_StartTime);
    e |= Buffer_AddUInt64(&b, s->m_EndTime);
    e |= Buffer_AddUInt64(&b, s->m_Interval);
    e |= Buffer_AddUInt8(&b, s->m_Type);
    e |= Buffer_AddBuffer(&b, s->m_Unit, DovivoVE_UnitSize);
    // The CRC covers the 49 bytes from offset 1 to 49, leaving out the version byte and the CRC
    // itself. It reads them from out, so it must come after the fields before it have been added.
    s->m_CRC = crc16(CRC16_SEED_FRAME, out + 1, DovivoVE_HeaderSize - 3);
    e |= Buffer_AddUInt16(&b, s->m_CRC);
    if (e != 0 || b.m_DataSize != DovivoVE_HeaderSize) {
        std::printf("DovivoVE: Calculated header size differs from defined size! %u != %u\r\n", b.m_DataSize,
                    DovivoVE_HeaderSize);
        return -1;
    }
    return static_cast<int>(DovivoVE_HeaderSize);
}

// Saves the header by rebuilding the whole file with its slots copied over, so the cost grows with
// the file. Writing a value does not need it.
int DovivoVE_WriteHeader(DovivoVE* s) {
    if (!s) return -1;
    uint8_t header[DovivoVE_HeaderSize];
    const int n = DovivoVE_WriteHeaderToMemory(s, header, sizeof header);
    if (n != static_cast<int>(DovivoVE_HeaderSize)) {
        std::printf("DovivoVE_WriteHeaderToMemory: %i\r\n", n);
        return -1;
    }
    return ReplaceFile(s, header, true) == 0 ? 0 : -2;
}

int DovivoVE_ExportHeaderToBuffer(DovivoVE* s, Buffer* buffer) {
    uint8_t header[DovivoVE_HeaderSize];
    if (!buffer || DovivoVE_WriteHeaderToMemory(s, header, sizeof header) != static_cast<int>(DovivoVE_HeaderSize))
        return -1;
    return Buffer_AddBuffer(buffer, header, DovivoVE_HeaderSize) == 0 ? 0 : -1;
}

// The store's fields are changed only after all checks have passed, so a refused header leaves
// them as they were. Lower version numbers are accepted and read with the same layout.
int DovivoVE_ReadHeader(DovivoVE* s) {
    if (!s) return -1;
    uint8_t h[DovivoVE_HeaderSize];
    const int n = FileEEPROM_Read(&s->m_File, 0, h, sizeof h);
    if (n != static_cast<int>(DovivoVE_HeaderSize)) {
        std::printf("FileEEPROM_Read: %i\r\n", n);
        return -1;
    }
    if (h[0] > DovivoVE_Version) {
        std::printf("DovivoVE version missmatch! %u != %u\r\n", unsigned{h[0]}, unsigned{DovivoVE_Version});
        return -2;
    }
    uint16_t stored = 0;
    Memory_ParseUInt16(h + 50, &stored);
    const uint16_t computed = crc16(CRC16_SEED_FRAME, h + 1, DovivoVE_HeaderSize - 3);
    if (stored != computed) {
        std::printf("crc error: %u != %u\r\n", unsigned{stored}, unsigned{computed});
        return -3;
    }
    uint64_t interval = 0;
    Memory_ParseUInt64(h + 33, &interval);
    if (interval == 0) {
        // Every slot position divides by it: a store without one cannot be read.
        std::printf("DovivoVE interval 0 in %s\r\n", PathText(s));
        return -4;
    }
    s->m_Version = h[0];
    Memory_ParseUInt64(h + 17, &s->m_StartTime);
    s->m_Interval = interval;
    s->m_Type = h[41];
    std::memcpy(s->m_Unit, h + 42, DovivoVE_UnitSize);
    s->m_Unit[DovivoVE_UnitSize] = '\0';
    s->m_CRC = stored;
    // The end time held in the header is passed over: DovivoVE_WriteValue adds groups without
    // rewriting the header, so only the file size tells the current end.
    s->m_EndTime = DovivoVE_GetEndTime(s);
    return 0;
}

// Text beyond DovivoVE_UnitSize bytes is cut off and NULL clears the unit. The change is saved at
// once, which copies the file through DovivoVE_WriteHeader.
int DovivoVE_SetUnit(DovivoVE* s, const char* text) {
    if (!s) return -1;
    std::memset(s->m_Unit, 0, sizeof s->m_Unit);
    if (text) std::memcpy(s->m_Unit, text, strnlen(text, DovivoVE_UnitSize));
    return DovivoVE_WriteHeader(s);
}

// Counts every slot of the whole groups, filled or not, so the first value in a new group moves
// the end by eight intervals. With 2 groups and an interval of 1000 the end is the start plus
// 16000.
uint64_t DovivoVE_GetEndTime(const DovivoVE* s) {
    return AddSat(s->m_StartTime, MulSat(MulSat(8, s->m_Interval), WholeGroups(s)));
}

// Leaves the last seven whole groups out of the count: 10 groups at an interval of 1000 give the
// start plus 24000, and 7 or fewer give the start itself.
uint64_t DovivoVE_GetMinEndTime(const DovivoVE* s) {
    const uint64_t g = WholeGroups(s);
    return g <= 7 ? s->m_StartTime : AddSat(s->m_StartTime, MulSat(MulSat(8, s->m_Interval), g - 7));
}

// Translates the next slot boundary from system time to the caller's monotonic clock by adding the
// remaining wait. With start 1000, interval 1000 and a system time of 3500 the boundary is 4000,
// so the result is monotonicNow plus 500. A time exactly on a boundary waits a full interval, and
// one before the start waits for the start.
uint64_t DovivoVE_GetNextMonTime(const DovivoVE* s, uint64_t monotonicNow) {
    const uint64_t now = SystemTimeMS();
    if (s->m_Interval == 0) return monotonicNow;
    uint64_t next = s->m_StartTime;
    if (now >= s->m_StartTime) {
        const uint64_t n = (now - s->m_StartTime) / s->m_Interval;
        next = AddSat(s->m_StartTime, MulSat(n + 1, s->m_Interval));
    }
    return AddSat(monotonicNow, next - now);
}

// Does arithmetic only and never looks at the file, so a slot it returns may lie past the end. For
// FLOAT, start 0, interval 1000 and time 9500: index 9, slot time 9000, group 1, bit 1, group
// offset 52 + 34 = 86, value offset 90 and flags at 118. On failure out is left alone.
int DovivoVE_Calculate(const DovivoVE* s, uint64_t t, DovivoVE_Slot* out) {
    if (s->m_Interval == 0) return -2;
    if (t < s->m_StartTime) return -1;
    DovivoVE_Slot slot{};
    slot.index = (t - s->m_StartTime) / s->m_Interval;
    slot.time = s->m_StartTime + slot.index * s->m_Interval;
    slot.group = slot.index / 8;
    slot.bit = static_cast<uint8_t>(slot.index % 8);
    const uint64_t size = GroupSize(s->m_Type);
    // The whole group must lie within the file store's 32-bit offsets.
    if (slot.group > (kMaxOffset - DovivoVE_HeaderSize) / size - 1) return -3;
    const uint64_t at = DovivoVE_HeaderSize + slot.group * size;
    const uint32_t bits = Bits(s->m_Type);
    slot.groupOffset = static_cast<uint32_t>(at);
    slot.valueOffset = static_cast<uint32_t>(at + (s->m_Type == ComValue_Type_BOOL ? 0 : slot.bit * (bits / 8)));
    slot.filledOffset = static_cast<uint32_t>(at + bits);
    *out = slot;
    return 0;
}

// Does not look at the flags, so callers must first make sure that the slot is filled. A field
// that cannot be read in full gives -1, and one that does not decode gives -2.
int DovivoVE_ReadValue(DovivoVE* s, const DovivoVE_Slot* slot, ComValue* out) {
    uint8_t field[kFieldMax] = {};
    const uint32_t n = FieldSize(s->m_Type);
    if (n > 0 && FileEEPROM_Read(&s->m_File, slot->valueOffset, field, n) != static_cast<int>(n)) return -1;
    if (s->m_Type == ComValue_Type_BOOL) field[0] = static_cast<uint8_t>((field[0] >> slot->bit) & 1);
    return Decode(s->m_Type, field, out) == 0 ? 0 : -2;
}

// Expects a value already of the store's type, which DovivoVE_SetValue ensures. Returns 0 when
// written and 1 when the slot holds the same value already, in which case the file is not touched.
int DovivoVE_WriteValue(DovivoVE* s, const DovivoVE_Slot* slot, const ComValue* value) {
    uint8_t flags[2] = {};
    if (ReadFlags(s, slot, flags) != 0) return -1;
    const auto mask = static_cast<uint8_t>(1u << slot->bit);
    if (flags[0] & mask) {
        ComValue stored;
        const int r = DovivoVE_ReadValue(s, slot, &stored);
        if (r == -1) return -2;
        if (r != 0) return -4;
        ComValue fresh;
        // The new value is compared in the form it would have after storing. Otherwise a string
        // longer than its field would differ from its own shortened copy and be written again each
        // time.
        if (StoredForm(value, &fresh) != 0) return -5;
        if (ComValue_Compare(&stored, &fresh) == 0) return 1;
    }
    uint8_t field[kFieldMax];
    const uint32_t n = FieldSize(s->m_Type);
    if (s->m_Type == ComValue_Type_BOOL) {
        // The byte holds the group's other seven values too.
        field[0] = 0;
        // With no slot marked, the byte has nothing to keep and may lie past the end of the file,
        // so it starts from 0. Otherwise only one bit changes: setting bit 2 in a byte of 1 gives
        // 5.
        if (flags[0] != 0 && FileEEPROM_Read(&s->m_File, slot->valueOffset, field, 1) < 0) return -2;
        field[0] = value->value.boolean == 1 ? static_cast<uint8_t>(field[0] | mask)
                                             : static_cast<uint8_t>(field[0] & ~mask);
    } else if (Encode(value, field) != 0) {
        return -5;
    }
    // The value before its flags: a write cut short leaves the slot as it was marked.
    if (n > 0 && FileEEPROM_Write(&s->m_File, slot->valueOffset, field, n) != static_cast<int>(n)) return -3;
    // The first flag byte marks filled slots and is what readers test; the slot's bit in the
    // second is cleared with each write. As the flags end the group, writing them also makes a new
    // group whole.
    flags[0] = static_cast<uint8_t>(flags[0] | mask);
    flags[1] = static_cast<uint8_t>(flags[1] & ~mask);
    if (FileEEPROM_Write(&s->m_File, slot->filledOffset, flags, 2) != 2) return -3;
    FileEEPROM_Flush(&s->m_File);
    s->m_EndTime = DovivoVE_GetEndTime(s);
    return 0;
}

// Without force a filled slot is left alone and gives 2; with force it is overwritten, or gives 1
// if the value is the same. A null or zero time means now.
int DovivoVE_SetValue(DovivoVE* s, uint64_t* timeMS, const ComValue* value, int force) {
    if (!s || !value) return -1;
    if (!KnownType(s->m_Type)) return -2;
    ComValue v = *value;
    if (v.type == ComValue_Type_DOUBLE && s->m_Type == ComValue_Type_FLOAT) {
        // Clearing v wipes the number as well, so the conversion takes it from the caller's value.
        // Only FLOAT and DOUBLE are converted into each other; for other types a mismatch is
        // refused.
        ComValue_Clear(&v);
        v.type = ComValue_Type_FLOAT;
        v.length = 4;
        v.value.f = static_cast<float>(value->value.d);
    } else if (v.type == ComValue_Type_FLOAT && s->m_Type == ComValue_Type_DOUBLE) {
        ComValue_Clear(&v);
        v.type = ComValue_Type_DOUBLE;
        v.length = 8;
        v.value.d = value->value.f;
    }
    if (v.type != s->m_Type) {
        std::printf("%s != %s\r\n", ComValue_Type_ToString(value->type), ComValue_Type_ToString(s->m_Type));
        return -1;
    }
    const uint64_t t = timeMS && *timeMS != 0 ? *timeMS : SystemTimeMS();
    DovivoVE_Slot slot;
    const int c = DovivoVE_Calculate(s, t, &slot);
    if (c != 0) {
        std::printf("DovivoVE_Calculate: %i\r\n", c);
        return -3;
    }
    // The caller gets the slot's own start time back, even if the slot then turns out to be filled
    // or the write fails.
    if (timeMS) *timeMS = slot.time;
    if (!force) {
        uint8_t flags[2] = {};
        if (ReadFlags(s, &slot, flags) != 0) {
            std::printf("DovivoVE_WriteValue: %i\r\n", -1);
            return -4;
        }
        if (flags[0] & (1u << slot.bit)) return 2;
    }
    const int w = DovivoVE_WriteValue(s, &slot, &v);
    if (w < 0) {
        std::printf("DovivoVE_WriteValue: %i\r\n", w);
        return -4;
    }
    return w;
}

// On success timeMS receives the start of the slot that was read, which may be earlier than asked.
// With stepBack a time past the last whole group moves to that group's last slot, but an unfilled
// slot inside the file still gives -3.
int DovivoVE_GetValue(DovivoVE* s, uint64_t* timeMS, ComValue* out, int stepBack) {
    if (!s || !timeMS || !out) return -2;
    if (!KnownType(s->m_Type)) return -1;
    uint64_t t = *timeMS;
    if (t < s->m_StartTime) return -4;
    if (s->m_Interval == 0) {
        std::printf("DovivoVE_Calculate: %i\r\n", -2);
        return -2;
    }
    // Stepping back one interval at a time only passes slots the file does not hold yet; the
    // first slot it reaches is the last slot of the last whole group, so go there at once.
    const uint64_t index = (t - s->m_StartTime) / s->m_Interval;
    const uint64_t groups = WholeGroups(s);
    if (index / 8 >= groups) {
        if (!stepBack) return -3;
        if (groups == 0) return -4;
        // With 2 whole groups the last slot is 15, so a request for index 20 goes back 5
        // intervals.
        t -= (index - (groups * 8 - 1)) * s->m_Interval;
    }
    DovivoVE_Slot slot;
    const int c = DovivoVE_Calculate(s, t, &slot);
    if (c != 0) {
        std::printf("DovivoVE_Calculate: %i\r\n", c);
        return c == -1 ? -4 : -2;
    }
    uint8_t flags[2] = {};
    if (ReadFlags(s, &slot, flags) != 0 || !(flags[0] & (1u << slot.bit))) return -3;
    if (DovivoVE_ReadValue(s, &slot, out) != 0) return -3;
    *timeMS = slot.time;
    return 0;
}

// Copies a time range into dst with another interval, replacing what dst held. Values are sampled
// and not averaged: with a coarser interval the source slots between two steps are skipped.
int DovivoVE_Export(DovivoVE* src, uint64_t startMS, uint64_t endMS, uint64_t intervalMS, DovivoVE* dst) {
    if (!src || !dst || src->m_Interval == 0) return -1;
    const uint64_t start = std::max(startMS, src->m_StartTime);
    const uint64_t end = std::min(endMS, DovivoVE_GetEndTime(src));
    if (start >= end) return -1;
    const uint64_t first = start - start % src->m_Interval;
    // A zero interval skips the size check, which would divide by it, and is then refused by
    // DovivoVE_Create.
    if (intervalMS != 0) {
        // The largest file the range can make, before anything is written.
        const uint64_t origin = first - first % intervalMS;
        // Uses the last millisecond inside the range. With origin 0, end 20000 and interval 1000
        // that is slot 19 in group 2, so 3 groups; for FLOAT the file takes 52 + 3 * 34 = 154
        // bytes.
        const uint64_t groups = (end - 1 - origin) / intervalMS / 8 + 1;
        const uint64_t size = AddSat(DovivoVE_HeaderSize, MulSat(groups, GroupSize(src->m_Type)));
        if (size > DovivoVE_ExportMaxSize) {
            std::printf("DovivoVE_Export: %llu bytes is more than %llu\r\n", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(DovivoVE_ExportMaxSize));
            return -3;
        }
    }
    const int c = DovivoVE_Create(dst, first, intervalMS, src->m_Type);
    if (c != 0) {
        std::printf("DovivoVE_Create: %i\r\n", c);
        return -2;
    }
    const int u = DovivoVE_SetUnit(dst, src->m_Unit);
    // A unit that could not be saved is only reported, and the values are still copied.
    if (u != 0) std::printf("DovivoVE_SetUnit: %i\r\n", u);
    for (uint64_t t = first; t < end;) {
        ComValue value;
        uint64_t at = t;
        const int g = DovivoVE_GetValue(src, &at, &value, 1);
        // A slot without a value is reported and stays unfilled in dst; the export goes on.
        if (g != 0) {
            std::printf("DovivoVE_GetValue: %i\r\n", g);
        } else {
            const int r = DovivoVE_SetValue(dst, &at, &value, 1);
            if (r != 0 && r != 1) std::printf("DovivoVE_SetValue: %i\r\n", r);
        }
        uint64_t next = AddSat(t, intervalMS);
        // Rounding first down can put it before the source's start if that start is no multiple of
        // the interval, and the subtraction below would then wrap.
        if (t >= src->m_StartTime) {
            // The later steps inside the same source slot would find the same value again and
            // store it into the same slot: go on from the first step in the next source slot.
            const uint64_t slot = (t - src->m_StartTime) / src->m_Interval;
            const uint64_t nextSlot = AddSat(src->m_StartTime, MulSat(slot + 1, src->m_Interval));
            if (next < nextSlot) {
                // Rounds up to a whole number of steps from first. With first and source start 0,
                // a source interval of 60000 and steps of 25000, the next source slot begins at
                // 60000, so 3 steps lead to 75000.
                const uint64_t steps = (nextSlot - first + intervalMS - 1) / intervalMS;
                next = AddSat(first, MulSat(steps, intervalMS));
            }
        }
        // The time must grow with each turn, or the loop would not end.
        if (next <= t) break;
        t = next;
    }
    return 0;
}

// Removes the file but keeps the path and the store itself, so DovivoVE_Dispose is still needed
// afterwards.
int DovivoVE_Delete(DovivoVE* s) {
    if (!s) return -1;
    FileEEPROM_Close(&s->m_File);
    if (File_Remove(PathText(s)) != 0) {
        wrintf("DovivoVE Failed to remove file %s", PathText(s));
        return -1;
    }
    wrintf("DovivoVE Removed file %s", PathText(s));
    return 0;
}

void DovivoVE_Dispose(DovivoVE* s) {
    if (!s) return;
    Release(s);
}

void DovivoVE_DisposePtr(DovivoVE** s) {
    if (!s || !*s) return;
    DovivoVE_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}

// Figures below 8 stay in bits; larger ones are divided by 8 and then by steps of 1024. So 20480
// bits are 2560 bytes and come out as 2.5 kB.
double DovivoVE_BitsToPrint(double bits, const char** unit) {
    const char* u = "bits";
    double figure = bits;
    if (bits >= 8) {
        const double bytes = bits / 8;
        if (bytes < 1024) {
            u = "bytes";
            figure = bytes;
        } else if (bytes < 1048576) {
            u = "kB";
            figure = bytes / 1024;
        } else if (bytes < 1073741824) {
            u = "MB";
            figure = bytes / 1048576;
        } else {
            u = "GB";
            figure = bytes / 1073741824;
        }
    }
    if (unit) *unit = u;
    return figure;
}

void DovivoVE_Print(DovivoVE* s) {
    if (!s) return;
    char start[64];
    char end[64];
    ms_time_to_string("%Y-%m-%d %H:%M:%S", s->m_StartTime, 1, start, sizeof start);
    const uint64_t endTime = DovivoVE_GetEndTime(s);
    ms_time_to_string("%Y-%m-%d %H:%M:%S", endTime, 1, end, sizeof end);
    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("---------------DovivoVE_Header---------------\r\n");
    std::printf("version: %u\r\n", unsigned{s->m_Version});
    std::printf("uuid: %s\r\n", s->m_UUID.text);
    std::printf("startTime (UTC): %s.%llu (%llu)\r\n", start, ull(s->m_StartTime % 1000), ull(s->m_StartTime));
    std::printf("endTime (UTC): %s (%llu)\r\n", end, ull(endTime));
    std::printf("interval: %llums\r\n", ull(s->m_Interval));
    if (KnownType(s->m_Type)) {
        std::printf("type: %s (%u bits)\r\n", ComValue_Type_ToString(s->m_Type), Bits(s->m_Type));
    } else {
        std::printf("type: UNKNOWN!\r\n");
    }
    std::printf("unit: %.8s\r\n", s->m_Unit);
    std::printf("crc: %u\r\n", unsigned{s->m_CRC});
    std::printf("--------------------Stats--------------------\r\n");
    const char* unit = nullptr;
    double figure = DovivoVE_BitsToPrint(static_cast<double>(s->m_File.size) * 8, &unit);
    std::printf("FileSize:   %2.2lf %s\r\n", figure, unit);
    static constexpr struct {
        double ms;
        const char* name;
    } kPeriods[] = {{1000.0, "second"},       {60000.0, "minute"},     {3600000.0, "hour"},
                    {86400000.0, "day"},      {604800000.0, "week"},   {2678400000.0, "month"},
                    {31536000000.0, "year"}};
    for (const auto& p : kPeriods) {
        // A group's size in bytes covers eight slots, so the same number is the bits per slot,
        // flags included. FLOAT at an interval of 1000 gives 60 * 34 = 2040 bits a minute, printed
        // as 255 bytes.
        const double bits =
            s->m_Interval != 0 ? p.ms / static_cast<double>(s->m_Interval) * static_cast<double>(GroupSize(s->m_Type)) : 0;
        figure = DovivoVE_BitsToPrint(bits, &unit);
        std::printf("Accumulates %2.2lf %s/%s\r\n", figure, unit, p.name);
    }
    std::printf("---------------------------------------------\r\n");
}

void DovivoVE_PrintTime(const char* text, int64_t epochSeconds, int utc) {
    const auto t = static_cast<time_t>(epochSeconds);
    struct tm tm {};
    if ((utc == 1 ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return;
    char when[64];
    if (!asctime_r(&tm, when)) return;
    // asctime_r ends its text with a newline, so the format adds none.
    std::printf("%s: (%s)%s", text ? text : "", tm.tm_isdst > 0 ? "DST" : "NO", when);
}
