#pragma once
// DovivoVE: one time series of ComValue samples of a fixed type in one file, one slot per fixed
// interval from a start time. It logs shared points (one store per point in "cdb"), holds the
// hourly spot prices and carries exports of a time range (a temporary store in "/tmp").
//
// File "<folder>/<uuid>.cdb", all multi-byte fields big-endian:
//   0   u8      version (2)
//   1   16      uuid bytes
//   17  u64     start time, wall-clock ms (a multiple of the interval)
//   25  u64     end time: start + 8 x interval x the whole slot groups in the file
//   33  u64     interval, ms
//   41  u8      value type (ComValue type code)
//   42  8       unit text, NUL-padded (no terminator when 8 characters long)
//   50  u16     CRC-16 (crc16, seed 0xFFFF) over bytes 1 to 49
//   52  ...     slot groups
// Slot n covers [start + n x interval, start + (n + 1) x interval). Group g = n / 8 holds slots
// 8g..8g+7 at 52 + g x (B + 2), B the type's size in bits (the byte size of eight values): eight
// value fields of B / 8 bytes (BOOL: one byte, bit k for slot k), a filled byte (bit k: slot k
// holds a value) and a second flag byte (bit k cleared whenever slot k is written). Zero bytes
// read as empty slots, so a slot far ahead is written at once and the gap reads empty.
// Values are their raw big-endian bytes; a STRING slot keeps the first 128 bytes of the text, a
// BUFFER slot the first 17 bytes of the data (read back as 17 bytes).
//
// Safety of the file: the header is only ever replaced whole (a temporary file beside it, synced
// and renamed), so a power cut leaves the old or the new header, never a torn one; samples are
// written in place, the value before its flags. A file whose header does not read back (short,
// newer version, CRC, an interval of 0) is moved aside to "<path>.bad" and reported, never
// deleted. Store files are named only by the canonical text of a parsed uuid. Every offset is
// computed in 64 bits and refused when it leaves the 32-bit range of the file store.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/FileEEPROM.h"
#include "core/util/wString.h"

inline constexpr uint8_t DovivoVE_Version = 2;
inline constexpr uint32_t DovivoVE_HeaderSize = 52;
inline constexpr uint32_t DovivoVE_UnitSize = 8;
inline constexpr char DovivoVE_DefaultFolder[] = "cdb";
// The largest file an export may make: the export travels whole in an answer whose size field
// has 16 bits, and its range, interval and so its size come from a remote request.
inline constexpr uint64_t DovivoVE_ExportMaxSize = 65535;

struct DovivoVE {
    uuid m_UUID;             // the store's identity and file name
    wString m_Path;          // "<folder>/<uuid>.cdb"
    uint8_t m_Version;
    uint64_t m_StartTime;    // wall-clock ms
    uint64_t m_EndTime;      // recomputed from the file size
    uint64_t m_Interval;     // ms, never 0 in an open store
    uint8_t m_Type;          // ComValue type code
    char m_Unit[DovivoVE_UnitSize + 1];
    uint16_t m_CRC;
    FileEEPROM m_File;
};
static_assert(std::is_trivially_copyable_v<DovivoVE>);

// Where a time falls in the file.
struct DovivoVE_Slot {
    uint64_t index;         // n
    uint64_t time;          // the slot's start time
    uint64_t group;         // n / 8
    uint8_t bit;            // n mod 8
    uint32_t groupOffset;
    uint32_t valueOffset;
    uint32_t filledOffset;  // the filled byte; the second flag byte follows it
};

// Opens the store of the uuid in the folder (null: "cdb"; a non-empty folder is created first),
// a new random uuid for a null text. 0 opened (header read); 1 the file did not exist and was
// created empty ("DovivoVE Created file %s"): the caller must call DovivoVE_Create; -1 the folder
// was not created; -2 the text is not exactly one uuid; -3 the file could not be opened
// ("FileEEPROM_Initialize: %i"); -4 the header was bad: the file is moved aside to "<path>.bad";
// -5 another result of the file layer (a path of 1024 bytes or more). On failure the record
// holds nothing.
[[nodiscard]] int DovivoVE_Initialize(DovivoVE* store, const char* folder, const char* uuidText);
// Allocates a record. 0 or 1 as DovivoVE_Initialize; -1 no memory; -2 DovivoVE_Initialize failed
// ("DovivoVE_Initialize: %i", the record is freed).
[[nodiscard]] int DovivoVE_InitializePtr(const char* folder, const char* uuidText, DovivoVE** out);
// Makes the file a new empty series: version 2, start (0: now) rounded down to a multiple of the
// interval, end = start, no unit. 0; -1 the file could not be reset ("FileEEPROM_Format: %i");
// -2 an interval of 0 or a type code above 17.
[[nodiscard]] int DovivoVE_Create(DovivoVE* store, uint64_t startMS, uint64_t intervalMS, uint8_t type);
// Replaces the header (the samples are kept). 0; -1 the header could not be built
// ("DovivoVE_WriteHeaderToMemory: %i"); -2 the file could not be rewritten.
[[nodiscard]] int DovivoVE_WriteHeader(DovivoVE* store);
// The 52 header bytes into buffer, after recomputing the end time; stores the new CRC. 52; -1
// fewer than 52 bytes of room.
int DovivoVE_WriteHeaderToMemory(DovivoVE* store, uint8_t* buffer, uint32_t size);
// Appends the 52 header bytes. 0; -1 building or appending failed.
int DovivoVE_ExportHeaderToBuffer(DovivoVE* store, Buffer* buffer);
// Reads and checks the header. 0; -1 fewer than 52 bytes ("FileEEPROM_Read: %i\r\n"); -2 version
// above 2 ("DovivoVE version missmatch! %u != %u\r\n"); -3 CRC mismatch ("crc error: %u != %u\r\n",
// stored, computed); -4 an interval of 0. On success the fields are taken and the end time
// recomputed from the file size; on failure the record's header fields are unchanged.
int DovivoVE_ReadHeader(DovivoVE* store);
// unit := the first 8 bytes of the text; the header is rewritten: DovivoVE_WriteHeader's result.
int DovivoVE_SetUnit(DovivoVE* store, const char* text);
// start + 8 x interval x floor((file size - 52) / (B + 2)), at most UINT64_MAX.
uint64_t DovivoVE_GetEndTime(const DovivoVE* store);
// start + 8 x interval x (G - 7) for G whole groups, the start while G < 8: the end of the part
// of the series that lies a full eight groups behind the written end.
uint64_t DovivoVE_GetMinEndTime(const DovivoVE* store);
// The monotonic time of the next slot boundary after the current wall-clock time (the start
// itself while the wall clock is before it).
uint64_t DovivoVE_GetNextMonTime(const DovivoVE* store, uint64_t monotonicNow);
// Stores a value into the slot of *timeMS (null or 0: now); *timeMS becomes the slot's start.
// 0 written; 1 the slot already held an equal value; 2 the slot was filled and force was 0
// (kept); -1 type mismatch ("%s != %s\r\n"; DOUBLE and FLOAT are converted); -2 the store's type
// is unknown; -3 the slot cannot be computed ("DovivoVE_Calculate: %i\r\n"); -4 write failure
// ("DovivoVE_WriteValue: %i\r\n").
int DovivoVE_SetValue(DovivoVE* store, uint64_t* timeMS, const ComValue* value, int force);
// The value of the slot holding *timeMS; *timeMS becomes the slot's start. With stepBack a time
// past the last whole group walks back to that group's last slot. 0 with the value; -1 the
// store's type is unknown; -2 the slot cannot be computed ("DovivoVE_Calculate: %i\r\n"); -3 the
// slot is empty (or past the file without stepBack), or a read failed; -4 the time is before
// the start (stepping back included).
int DovivoVE_GetValue(DovivoVE* store, uint64_t* timeMS, ComValue* out, int stepBack);
// Copies the samples of [start, end) into destination (an initialised store), created with the
// source's type and unit and an interval of intervalMS; a larger interval samples every n-th
// source slot. 0; -1 the range is empty; -2 the destination could not be created
// ("DovivoVE_Create: %i\r\n"); -3 the destination would be larger than DovivoVE_ExportMaxSize.
int DovivoVE_Export(DovivoVE* source, uint64_t startMS, uint64_t endMS, uint64_t intervalMS, DovivoVE* destination);
// Closes and removes the file. 0 ("DovivoVE Removed file %s"); -1 ("DovivoVE Failed to remove file %s").
int DovivoVE_Delete(DovivoVE* store);
// Closes the file and releases the path; safe twice.
void DovivoVE_Dispose(DovivoVE* store);
// Disposes, frees the record and clears the pointer; nothing for a null pointer.
void DovivoVE_DisposePtr(DovivoVE** store);
// The header and the growth figures on standard output.
void DovivoVE_Print(DovivoVE* store);
// "%s: (%s)%s": the text, "DST" or "NO", asctime of the epoch seconds (UTC when utc is 1).
void DovivoVE_PrintTime(const char* text, int64_t epochSeconds, int utc);

// Internal steps, open for tests.
// 0 and the slot; -1 the time is before the start; -2 no interval; -3 the slot lies beyond the
// 32-bit range of the file store.
int DovivoVE_Calculate(const DovivoVE* store, uint64_t timeMS, DovivoVE_Slot* out);
// Writes the value (already of the store's type) into the slot. 0 written; 1 equal value kept;
// -1 the flags could not be read; -2 the stored value could not be read; -3 a write failed;
// -4 the stored value does not decode ("ComValue_ReadFromBuffer: %i\r\n"); -5 the value does not
// encode ("ComValue_WriteToBuffer: %i\r\n").
int DovivoVE_WriteValue(DovivoVE* store, const DovivoVE_Slot* slot, const ComValue* value);
// The value of a filled slot. 0; -1 a read failed; -2 it does not decode.
int DovivoVE_ReadValue(DovivoVE* store, const DovivoVE_Slot* slot, ComValue* out);
// A bit count as a figure and its unit ("bits", "bytes", "kB", "MB", "GB").
double DovivoVE_BitsToPrint(double bits, const char** unit);
