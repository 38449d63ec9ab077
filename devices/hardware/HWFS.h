#pragma once
// HWFS: the small file system of the board store, laid over a HardwareMemory.
//
// Layout: block 0 is the start block (payload: version 1, "VORE"); blocks 1 to 42 hold the table,
// three 17-byte entries each (u8 type 0 free / 1 directory / 2 file, u16 parent entry, u16 start
// block, 8 name bytes zero-padded, u32 size); every other block is a data block (u8 type 3, u16
// next block or 0, 56 data bytes). Entry 0 is the root "/", its own parent. Big-endian throughout.
//
// Failures answer -1 (a few answer other negative values) and leave one of the HWFS_Error_*
// numbers in errno; HWFS_Error_String gives its text.
//
// Power cuts: a write puts its data blocks first and the entry (size, start block) last, and a
// chain is unlinked from its entry before its blocks are cleared; so a cut never leaves an entry
// that reaches blocks of another file or bytes that were not written. Blocks a cut leaves
// unreachable are reclaimed when the store is next initialised.
#include <cstdint>
#include <type_traits>

#include "devices/hardware/HardwareMemory.h"

inline constexpr uint8_t HWFS_Version = 1;
inline constexpr uint32_t HWFS_MagicValue = 0x564F5245;  // "VORE"
inline constexpr uint32_t HWFS_TableBlocks = 42;          // blocks 1 to 42
inline constexpr uint32_t HWFS_EntriesPerBlock = 3;
inline constexpr uint32_t HWFS_EntrySize = 17;            // stored form
inline constexpr uint32_t HWFS_StoredEntries = 126;
inline constexpr uint32_t HWFS_TableEntries = 128;        // in memory
inline constexpr uint32_t HWFS_NameLength = 8;
inline constexpr uint32_t HWFS_DataSize = 56;             // data bytes of a data block
inline constexpr uint8_t HWFS_BlockType_Data = 3;
inline constexpr uint32_t HWFS_FirstDataBlock = 1 + HWFS_TableBlocks;
inline constexpr int HWFS_MaxFiles = 16;

inline constexpr uint8_t HWFS_Type_Free = 0;
inline constexpr uint8_t HWFS_Type_Directory = 1;
inline constexpr uint8_t HWFS_Type_File = 2;

enum HWFS_Error : int {
    HWFS_Error_OK = 0,
    HWFS_Error_General = 1,
    HWFS_Error_OutOfTable = 2,
    HWFS_Error_NotFound = 3,
    HWFS_Error_OutOfSpace = 4,
    HWFS_Error_NameTooLong = 5,
    HWFS_Error_InvalidMode = 6,
    HWFS_Error_InvalidPath = 7,
    HWFS_Error_InvalidParent = 8,
    HWFS_Error_OutOfMemory = 9,
    HWFS_Error_IOWrite = 10,
    HWFS_Error_IORead = 11,
    HWFS_Error_UnknownVersion = 12,
    HWFS_Error_WrongSanity = 13,
    HWFS_Error_AlreadyOpen = 14,
    HWFS_Error_InvalidOperation = 15,
    HWFS_Error_InvalidBlockType = 16,
    HWFS_Error_EndOfFile = 17,
    HWFS_Error_StartOfFile = 18,
    HWFS_Error_RootNotFound = 19,
    HWFS_Error_TooManyFiles = 20,
    HWFS_Error_IndexOutOfRange = 21,
};

struct HWFS_Entry {
    uint8_t m_Type;
    uint16_t m_Parent;
    uint16_t m_StartBlock;  // 0 = none
    char m_Name[HWFS_NameLength + 1];
    uint32_t m_Size;
};
static_assert(sizeof(HWFS_Entry) == 20);

struct HWFS_File {
    int32_t m_Entry;  // -1 = free slot
    uint8_t m_Directory;
    uint8_t m_Writable;
    uint32_t m_Offset;
};
static_assert(sizeof(HWFS_File) == 12);

struct HWFS {
    HardwareMemory* m_Memory;
    uint8_t m_Version;  // 1 once the store is in use; 0 when it could not be taken into use
    uint32_t m_Magic;
    HWFS_Entry m_Table[HWFS_TableEntries];
    HWFS_File m_Files[HWFS_MaxFiles];
};
static_assert(std::is_trivially_copyable_v<HWFS>);

const char* HWFS_Error_String(int error);

// Reads the start block and the table. A medium that never held this store (no block in use
// behind the start block) is formatted; a damaged start block in front of records is not: the
// store is then left unused (-1, the records untouched) so that they can be saved elsewhere.
// A damaged table block is rewritten empty. 0 or -1.
int HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory);
[[nodiscard]] int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
// Clears every block, writes the start block, the empty table and the root. 0 or -1.
int HWFS_Format(HWFS* hwfs);

// mode: 'r' read, 'w' write (truncates a file), 'a' append, 'd' a directory; a writable open
// creates what is missing. The open-file slot (0 to 15), or -1.
int HWFS_Open(HWFS* hwfs, const char* path, const char* mode);
int HWFS_Close(HWFS* hwfs, int fd);
// Bytes copied from the offset onwards (not bounded by the size within the last block), or -1.
int HWFS_Read(HWFS* hwfs, int fd, void* buffer, uint32_t n);
// 0 or -1; the offset moves past what was written.
int HWFS_Write(HWFS* hwfs, int fd, const void* data, uint32_t n);
int HWFS_MakeDir(HWFS* hwfs, const char* path);
// A file or an empty directory open for writing; its entry is freed and its slot released.
int HWFS_Delete(HWFS* hwfs, int fd);
int HWFS_Seek(HWFS* hwfs, int fd, uint32_t n);
int HWFS_Fill(HWFS* hwfs, int fd, uint8_t byte, uint32_t n);
// The new entry; -1 invalid parent, -2 name too long (or empty), -3 out of table, -4 the table
// block could not be written.
int HWFS_Make(HWFS* hwfs, int parent, const char* name, int directory);
int HWFS_TableFindPath(HWFS* hwfs, int start, const char* path, int create, int directory);
int HWFS_TableFindName(HWFS* hwfs, int parent, const char* name);

int HWFS_ReadStartBlock(HWFS* hwfs);
int HWFS_WriteStartBlock(HWFS* hwfs);
// Block b of the table (1 to 42).
int HWFS_ReadTableBlock(HWFS* hwfs, uint32_t block);
int HWFS_WriteTableBlock(HWFS* hwfs, uint32_t block);
int HWFS_LoadTableBlocks(HWFS* hwfs);
int HWFS_WriteTableIndex(HWFS* hwfs, int entry);
// Makes `block` a data block pointing to `next`, keeping its data when it could be read; a
// non-zero `next` is first written as an empty last block. 0 or -1.
int HWFS_AllocateBlock(HWFS* hwfs, uint32_t block, uint32_t next);
// Unlinks the open file's chain from its entry (size 0, no start block), then clears its blocks.
int HWFS_TruncateFileBlocks(HWFS* hwfs, int fd);
// The block holding the index-th 56 bytes of the open file; 0 when the chain ends before it.
uint32_t HWFS_GetBlockByIndex(HWFS* hwfs, int fd, uint32_t index);
uint32_t HWFS_GetBlockIndexByOffset(uint32_t offset);

// Getters; the paths are built in one shared buffer, valid until the next such call.
const char* HWFS_GetPath(HWFS* hwfs, int fd);
const char* HWFS_GetParentPath(HWFS* hwfs, int fd);
const char* HWFS_GetPathFromTableIndex(HWFS* hwfs, int entry);
const char* HWFS_GetName(HWFS* hwfs, int fd);
uint32_t HWFS_GetSize(HWFS* hwfs, int fd);
uint32_t HWFS_GetOffset(HWFS* hwfs, int fd);
uint32_t HWFS_GetStartBlock(HWFS* hwfs, int fd);
int HWFS_IsRoot(HWFS* hwfs, int fd);
// 1 when the open slot is a directory.
int HWFS_IsDirectory(HWFS* hwfs, int fd);

void HWFS_Dispose(HWFS* hwfs);
void HWFS_DisposePtr(HWFS** hwfs);

extern char g_HWFS_Buffer[];
