#pragma once
// A file used as a byte-addressable store: byte N of the store is byte N of the file (no header
// of its own). Writing past the end fills the gap with zeros. Data reaches the file on
// FileEEPROM_Flush, FileEEPROM_Close or when the stream's buffer fills.
#include <cstdint>
#include <cstdio>
#include <type_traits>

struct FileEEPROM {
    char* path;         // owned copy (WAllocator)
    FILE* file;         // open from a successful initialise to the dispose, or null
    uint64_t size;      // bytes the store is known to hold
    uint64_t position;  // the stream position last set
};
static_assert(std::is_trivially_copyable_v<FileEEPROM>);

// Copies the path, then opens. 1 the file is new or empty; 0 it holds data; -1 the path could
// not be copied (null, 1024 bytes or more, no memory); -2 the file was neither opened nor created.
[[nodiscard]] int FileEEPROM_Initialize(FileEEPROM* store, const char* path);
// Allocates and initialises a record, handed out through *out only on success. As
// FileEEPROM_Initialize, but -1 when the allocation fails and -2 for any failed initialisation.
[[nodiscard]] int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
// Opens the file read-write; creates it only when it does not exist (an existing file is never
// truncated). 0 already open or holding data; 1 empty; -1 after printing "Failed to open <path>".
int FileEEPROM_Open(FileEEPROM* store);
// The stream's result (0, or -1).
int FileEEPROM_SetPosition(FileEEPROM* store, uint32_t offset);
// Reads len bytes at offset into buf (all of it zeroed first; what lies past the end stays
// zero). The bytes read; -1 no stream; -2 offset at or past the end; -3 repeated empty reads;
// -4 read error.
[[nodiscard]] int FileEEPROM_Read(FileEEPROM* store, uint32_t offset, void* buf, uint32_t len);
// Writes len bytes (zeros for a null buf) at offset. len; -1 no stream (after printing
// "FileEEPROM_Write failed: File not opened!"); -2 repeated empty writes; -3 write error.
[[nodiscard]] int FileEEPROM_Write(FileEEPROM* store, uint32_t offset, const void* buf, uint32_t len);
// Writes count zero bytes at offset and flushes; the known size grows to offset + count.
// 0; -1 no stream; -2 a write failed.
[[nodiscard]] int FileEEPROM_Format(FileEEPROM* store, uint32_t offset, uint32_t count);
void FileEEPROM_Flush(FileEEPROM* store);
// Flushes and closes the stream when open.
void FileEEPROM_Close(FileEEPROM* store);
// Closes and frees the path; safe twice.
void FileEEPROM_Dispose(FileEEPROM* store);
// Disposes, frees the record and clears the pointer; nothing for a null pointer.
void FileEEPROM_DisposePtr(FileEEPROM** store);
