/*
 * Keeps named files and directories on a block memory: block 0 identifies the store, the next
 * blocks hold the entry table, and the rest are data blocks chained by 16-bit links.
 * HWFS_Initialize loads the table into m_Table; a path then resolves to a table index, and
 * HWFS_Open binds that entry to a slot in m_Files, whose index is the descriptor the other calls
 * take. Changes to the table are made in memory and written back one block at a time. New blocks
 * are written before anything names them and old chains are cleared only after nothing does, so an
 * interrupted change leaves at worst stray blocks, which mounting collects. Failures put this
 * module's own codes in errno.
 */
#include "devices/hardware/HWFS.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

namespace {

// A level takes at most 9 characters, so 126 * 9 = 1134 plus the closing zero fits.
constexpr uint32_t kPathBufferSize = 1200;  // 126 levels of 8-character names and their slashes
constexpr uint32_t kMaxAddressable = 65536;  // block numbers are 16 bits wide

// HWFS_Error_String uses the error code as the index, so the order of the texts must follow the
// values of the codes.
constexpr const char* kErrorTexts[] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

// Lets a function set the code and return in one statement. errno carries HWFS error codes here,
// not those of the C library, so strerror does not fit them.
int Fail(int error, int result = -1) {
    errno = error;
    return result;
}

// Numbers are stored high byte first, whatever the processor's own order: 0x1234 lies on the
// medium as 0x12, 0x34.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// An entry takes 17 bytes: type at 0, parent at 1, start block at 3, name at 5, size at 13. A name
// of full length has no closing zero on the medium, so one is added in memory. ParseEntry and
// StoreEntry must keep the same offsets.
void ParseEntry(const uint8_t* p, HWFS_Entry* e) {
    e->m_Type = p[0];
    e->m_Parent = Get16(p + 1);
    e->m_StartBlock = Get16(p + 3);
    std::memcpy(e->m_Name, p + 5, HWFS_NameLength);
    e->m_Name[HWFS_NameLength] = '\0';
    e->m_Size = Get32(p + 13);
}

void StoreEntry(uint8_t* p, const HWFS_Entry& e) {
    p[0] = e.m_Type;
    Put16(p + 1, e.m_Parent);
    Put16(p + 3, e.m_StartBlock);
    std::memset(p + 5, 0, HWFS_NameLength);
    std::memcpy(p + 5, e.m_Name, strnlen(e.m_Name, HWFS_NameLength));
    Put32(p + 13, e.m_Size);
}

// The version doubles as the "ready" mark: it is kept at 0 while the table is loaded or the medium
// is formatted, so that no descriptor works on a half-read table.
bool Mounted(const HWFS* hwfs) {
    return hwfs && hwfs->m_Memory && hwfs->m_Version == HWFS_Version && hwfs->m_Magic == HWFS_MagicValue;
}

// The blocks a chain may use: data blocks, and no more than 16-bit numbers reach.
uint32_t BlockLimit(const HWFS* hwfs) {
    const uint32_t count = hwfs->m_Memory->m_BlockCount;
    return count < kMaxAddressable ? count : kMaxAddressable;
}

// The lower bound keeps chains out of the start block and the table. It also leaves 0 free to mean
// "no block" in links and start blocks.
bool IsDataBlockNumber(const HWFS* hwfs, uint32_t b) { return b >= HWFS_FirstDataBlock && b < BlockLimit(hwfs); }

// Turns a descriptor into its open slot, or sets errno and returns null. A closed slot has m_Entry
// -1; 0 is a valid entry, the root. The table index is checked here, so callers use
// m_Table[f->m_Entry] without a further check.
HWFS_File* Slot(HWFS* hwfs, int fd) {
    if (!hwfs || fd < 0 || fd >= HWFS_MaxFiles) {
        errno = HWFS_Error_IndexOutOfRange;
        return nullptr;
    }
    HWFS_File* f = &hwfs->m_Files[fd];
    if (f->m_Entry < 0 || f->m_Entry >= static_cast<int>(HWFS_StoredEntries) || !Mounted(hwfs)) {
        errno = HWFS_Error_InvalidOperation;
        return nullptr;
    }
    return f;
}

// Reads data block b: its payload copied to `payload` (59 bytes) and its next block.
// 0, or -1 with errno (a damaged block is an IO read error, another block kind an invalid type).
int ReadDataBlock(HWFS* hwfs, uint32_t b, uint8_t* payload, uint32_t* next) {
    if (!IsDataBlockNumber(hwfs, b)) return Fail(HWFS_Error_InvalidBlockType);
    uint8_t* p = nullptr;
    if (HardwareMemory_ReadBlock(hwfs->m_Memory, b, &p) != 0) return Fail(HWFS_Error_IORead);
    if (p[0] != HWFS_BlockType_Data) return Fail(HWFS_Error_InvalidBlockType);
    const uint32_t n = Get16(p + 1);
    // A link that names no data block is an error here, so a reader never takes a broken chain for
    // the end of the file; ChainStep treats the same link as the end.
    if (n != 0 && !IsDataBlockNumber(hwfs, n)) return Fail(HWFS_Error_InvalidBlockType);
    // The copy includes the 3 bytes of type and link, so the file's bytes start at payload + 3.
    if (payload) std::memcpy(payload, p, HardwareMemory_PayloadSize);
    if (next) *next = n;
    return 0;
}

// Writes a whole payload: the caller must have set the type byte and the link as well as the data,
// since nothing of the block's former content is merged in.
int WriteDataBlock(HWFS* hwfs, uint32_t b, const uint8_t* payload) {
    uint8_t* w = HardwareMemory_GetWriteBuffer(hwfs->m_Memory);
    std::memcpy(w, payload, HardwareMemory_PayloadSize);
    return HardwareMemory_WriteBlock(hwfs->m_Memory, b) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

// A free data block, searching from the hint upwards and then from the first data block.
uint32_t FindFreeBlock(HWFS* hwfs, uint32_t hint) {
    // Returns 0 when no block is free. The block found is not reserved: until it is written,
    // another search can return it again.
    const uint32_t limit = BlockLimit(hwfs);
    if (limit <= HWFS_FirstDataBlock) return 0;
    if (hint < HWFS_FirstDataBlock || hint >= limit) hint = HWFS_FirstDataBlock;
    const uint32_t span = limit - HWFS_FirstDataBlock;
    for (uint32_t i = 0; i < span; i++) {
        uint32_t b = hint + i;
        // Wraps to the first data block. With data blocks 50 to 99 and hint 98 the span is 50, and
        // the search tries 98, 99, then 100 - 50 = 50 and on up to 97.
        if (b >= limit) b -= span;
        if (HardwareMemory_IsFree(HardwareMemory_ReadBlockHeader(hwfs->m_Memory, b))) return b;
    }
    return 0;
}

// One step along a chain: 0 when b is a readable data block (its next block in *next, 0 when
// it is the last or names no data block), -1 when it is not.
int ChainStep(HWFS* hwfs, uint32_t b, uint32_t* next) {
    uint8_t* p = nullptr;
    if (!IsDataBlockNumber(hwfs, b) || HardwareMemory_ReadBlock(hwfs->m_Memory, b, &p) != 0 ||
        p[0] != HWFS_BlockType_Data)
        return -1;
    const uint32_t n = Get16(p + 1);
    *next = IsDataBlockNumber(hwfs, n) ? n : 0;
    return 0;
}

// One bit for each block number: block 19 is bit 3 of byte 2.
void Mark(uint8_t* bits, uint32_t b) { bits[b / 8] = static_cast<uint8_t>(bits[b / 8] | (1u << (b % 8))); }
bool Marked(const uint8_t* bits, uint32_t b) { return (bits[b / 8] >> (b % 8)) & 1; }

// Clears the chain that starts at `start`, from its end back to its start: a cut part-way
// leaves a shorter chain that still ends in a cleared block, which the next clear or the next
// initialisation finishes. A chain that loops is followed once round.
void ClearChain(HWFS* hwfs, uint32_t start) {
    if (start == 0) return;
    const uint32_t limit = BlockLimit(hwfs);
    const size_t bitmapBytes = (limit + 7) / 8;
    // One allocation serves two uses: the 16-bit block numbers in walking order, then the bitmap
    // of blocks seen. The numbers come first so that they stay aligned. For 1000 blocks that is
    // 2000 + 125 bytes.
    auto* area = static_cast<uint8_t*>(WAllocator_Calloc(1, sizeof(uint16_t) * limit + bitmapBytes));
    auto* chain = reinterpret_cast<uint16_t*>(area);
    uint8_t* seen = area ? area + sizeof(uint16_t) * limit : nullptr;
    uint32_t count = 0;
    // The step limit bounds the walk even without the bitmap, as a chain cannot hold more
    // different blocks than there are.
    for (uint32_t b = start, steps = 0; b != 0 && steps < limit; steps++) {
        if (!IsDataBlockNumber(hwfs, b) || (area && Marked(seen, b))) break;
        // A block the chain names is the chain's even when damaged (a torn write): it goes too,
        // and the walk ends there. A free block or one marked bad is never touched.
        const HardwareMemory_BlockHeader* h = HardwareMemory_ReadBlockHeader(hwfs->m_Memory, b);
        if (!h || HardwareMemory_IsFree(h) || (h->m_Flags & HardwareMemory_Flag_Bad)) break;
        uint32_t next = 0;
        // The link has to be read before the block is cleared, because the way to the rest of the
        // chain is lost with it.
        const bool sound = ChainStep(hwfs, b, &next) == 0;
        if (!area) {
            HardwareMemory_ClearBlock(hwfs->m_Memory, b);  // no room to remember: front to back
        } else {
            Mark(seen, b);
            chain[count++] = static_cast<uint16_t>(b);
        }
        if (!sound) break;
        b = next;
    }
    for (uint32_t i = count; i > 0; i--) HardwareMemory_ClearBlock(hwfs->m_Memory, chain[i - 1]);
    WAllocator_Free(area);
}

// Points the entry at a new chain (size 0) and writes it, then clears the old chain.
int ReplaceChain(HWFS* hwfs, int entry, uint32_t newStart) {
    // The table write is the turning point: before it the old content stands, after it the file is
    // empty. A newStart of 0 leaves the file without any chain, and HWFS_Write then starts one.
    HWFS_Entry& e = hwfs->m_Table[entry];
    const HWFS_Entry before = e;
    e.m_StartBlock = static_cast<uint16_t>(newStart);
    e.m_Size = 0;
    if (HWFS_WriteTableIndex(hwfs, entry) != 0) {
        // Memory goes back to the former entry, and the old chain has not been touched, so the
        // file keeps its content. Giving back the new chain is left to the caller.
        e = before;
        return Fail(HWFS_Error_IOWrite);
    }
    // If power fails before this is finished, the remaining blocks belong to no entry and
    // ReclaimUnreachable clears them at the next mount.
    if (before.m_StartBlock != newStart) ClearChain(hwfs, before.m_StartBlock);
    return 0;
}

// The scan starts at 1 because the root is nobody's child, although its own parent field is 0.
int HasChildren(const HWFS* hwfs, int entry) {
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        if (static_cast<int>(i) == entry) continue;
        const HWFS_Entry& e = hwfs->m_Table[i];
        if (e.m_Type != HWFS_Type_Free && e.m_Parent == entry) return 1;
    }
    return 0;
}

// Whether anything behind the start block was ever written by this store: a block in use
// under the store's magic. 1 yes, 0 no, -1 the medium could not be read.
int HoldsRecords(HWFS* hwfs) {
    // Counts the table blocks too, and goes up to the full block count rather than BlockLimit, so
    // that records beyond the reach of 16-bit links also prevent a format.
    HardwareMemory* m = hwfs->m_Memory;
    for (uint32_t b = 1; b < m->m_BlockCount; b++) {
        const HardwareMemory_BlockHeader* h = HardwareMemory_ReadBlockHeader(m, b);
        if (!h) return -1;
        if (h->m_Magic == HardwareMemory_Magic && (h->m_Flags & HardwareMemory_Flag_InUse)) return 1;
    }
    return 0;
}

// Makes every chain end where it stops being sound, then clears the data blocks in use that no
// chain reaches (left by a power cut between linking and unlinking). A link to a free block, to
// a block of another chain or back into its own chain is cut, so that no block is ever handed
// out while a chain still names it. A block a chain names stays in use even when it is damaged
// (the file then reads as damaged, and its next rewrite gives the block back). Blocks marked bad
// are left alone.
void ReclaimUnreachable(HWFS* hwfs) {
    const uint32_t limit = BlockLimit(hwfs);
    auto* reached = static_cast<uint8_t*>(WAllocator_Calloc(1, (limit + 7) / 8));
    // Without the bitmap nothing can be told to be unreachable, so nothing is cleared; the next
    // mount tries again.
    if (!reached) return;
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        HWFS_Entry& e = hwfs->m_Table[i];
        if (e.m_Type != HWFS_Type_File) continue;
        // The last block that was read as sound, which is where a cut is made; 0 while the walk is
        // still at the start block.
        uint32_t prev = 0;
        bool cut = false;
        for (uint32_t b = e.m_StartBlock, steps = 0; b != 0 && steps < limit; steps++) {
            // Entries are walked in table order, so when two chains meet, the lower entry keeps
            // the shared block and the later one is cut before it. The same mark catches a chain
            // that turns back into itself.
            if (!IsDataBlockNumber(hwfs, b) || Marked(reached, b)) {
                cut = true;
                break;
            }
            const HardwareMemory_BlockHeader* h = HardwareMemory_ReadBlockHeader(hwfs->m_Memory, b);
            if (!h) break;
            if (HardwareMemory_IsFree(h)) {
                cut = true;
                break;
            }
            Mark(reached, b);
            uint32_t next = 0;
            if (ChainStep(hwfs, b, &next) != 0) break;
            prev = b;
            b = next;
        }
        if (!cut) continue;
        std::printf("HWFS: the chain of entry %u was cut at a broken link\r\n", i);
        // The start block itself is unusable, so the entry becomes an empty file without a chain.
        if (prev == 0) {
            e.m_StartBlock = 0;
            e.m_Size = 0;
            HWFS_WriteTableIndex(hwfs, static_cast<int>(i));
        } else {
            // Rewrites the last sound block with link 0 and keeps its data. The entry's size stays
            // as it was, so HWFS_Read reports the end of the file where the chain ends, even
            // though the size says more.
            HWFS_AllocateBlock(hwfs, prev, 0);
        }
    }
    // Runs only after all the files have been walked: with an incomplete bitmap it would clear
    // blocks that a later entry still names.
    for (uint32_t b = HWFS_FirstDataBlock; b < limit; b++) {
        if (Marked(reached, b)) continue;
        const HardwareMemory_BlockHeader* h = HardwareMemory_ReadBlockHeader(hwfs->m_Memory, b);
        if (h && (h->m_Flags & HardwareMemory_Flag_InUse) && !(h->m_Flags & HardwareMemory_Flag_Bad))
            HardwareMemory_ClearBlock(hwfs->m_Memory, b);
    }
    WAllocator_Free(reached);
}

// The lengths are compared first, so "ab" does not match "abc". Upper and lower case differ.
bool NameEquals(const HWFS_Entry& e, const char* name, size_t len) {
    return len <= HWFS_NameLength && strnlen(e.m_Name, HWFS_NameLength) == len && std::memcmp(e.m_Name, name, len) == 0;
}

}  // namespace

// The one buffer behind the path functions: each call overwrites the result of the one before, so
// a caller that needs two paths copies the first.
char g_HWFS_Buffer[kPathBufferSize];

const char* HWFS_Error_String(int error) {
    if (error < 0 || error >= static_cast<int>(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]))) return "General error";
    return kErrorTexts[error];
}

// Separates a medium that cannot be read (IORead) from content that is wrong (the other codes).
// HWFS_Initialize depends on this, as it may format only in the second case.
int HWFS_ReadStartBlock(HWFS* hwfs) {
    if (!hwfs || !hwfs->m_Memory) return Fail(HWFS_Error_General);
    uint8_t* p = nullptr;
    const int r = HardwareMemory_ReadBlock(hwfs->m_Memory, 0, &p);
    if (r == -1 || r == -6) return Fail(HWFS_Error_IORead);
    if (r != 0) return Fail(HWFS_Error_WrongSanity);
    if (p[0] != HWFS_Version) return Fail(HWFS_Error_UnknownVersion);
    if (Get32(p + 1) != HWFS_MagicValue) return Fail(HWFS_Error_WrongSanity);
    hwfs->m_Version = p[0];
    hwfs->m_Magic = HWFS_MagicValue;
    return 0;
}

int HWFS_WriteStartBlock(HWFS* hwfs) {
    if (!hwfs || !hwfs->m_Memory) return Fail(HWFS_Error_General);
    uint8_t* w = HardwareMemory_GetWriteBuffer(hwfs->m_Memory);
    w[0] = HWFS_Version;
    Put32(w + 1, HWFS_MagicValue);
    return HardwareMemory_WriteBlock(hwfs->m_Memory, 0) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

// Returns -2 when the medium failed, -1 when the block's content is damaged or the number is out
// of range. HWFS_LoadTableBlocks gives up on the first and wipes the block on the second, so the
// two must stay apart.
int HWFS_ReadTableBlock(HWFS* hwfs, uint32_t block) {
    if (!hwfs || !hwfs->m_Memory || block < 1 || block > HWFS_TableBlocks) return Fail(HWFS_Error_IndexOutOfRange);
    uint8_t* p = nullptr;
    const int r = HardwareMemory_ReadBlock(hwfs->m_Memory, block, &p);
    if (r == -1 || r == -6) return Fail(HWFS_Error_IORead, -2);
    if (r != 0) return Fail(HWFS_Error_IORead);
    for (uint32_t j = 0; j < HWFS_EntriesPerBlock; j++)
        ParseEntry(p + j * HWFS_EntrySize, &hwfs->m_Table[(block - 1) * HWFS_EntriesPerBlock + j]);
    return 0;
}

// Writes all the entries of the block from m_Table, not just the changed one, so the neighbours in
// memory must be right as well.
int HWFS_WriteTableBlock(HWFS* hwfs, uint32_t block) {
    if (!hwfs || !hwfs->m_Memory || block < 1 || block > HWFS_TableBlocks) return Fail(HWFS_Error_IndexOutOfRange);
    uint8_t* w = HardwareMemory_GetWriteBuffer(hwfs->m_Memory);
    for (uint32_t j = 0; j < HWFS_EntriesPerBlock; j++)
        StoreEntry(w + j * HWFS_EntrySize, hwfs->m_Table[(block - 1) * HWFS_EntriesPerBlock + j]);
    return HardwareMemory_WriteBlock(hwfs->m_Memory, block) == 0 ? 0 : Fail(HWFS_Error_IOWrite);
}

int HWFS_WriteTableIndex(HWFS* hwfs, int entry) {
    if (entry < 0 || entry >= static_cast<int>(HWFS_StoredEntries)) return Fail(HWFS_Error_IndexOutOfRange);
    // The + 1 steps over the start block. With 3 entries to a block, entry 7 lies in block 7 / 3 +
    // 1 = 3, which holds entries 6 to 8.
    return HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(entry) / HWFS_EntriesPerBlock + 1);
}

int HWFS_LoadTableBlocks(HWFS* hwfs) {
    if (!hwfs || !hwfs->m_Memory) return Fail(HWFS_Error_General);
    for (uint32_t b = 1; b <= HWFS_TableBlocks; b++) {
        const int r = HWFS_ReadTableBlock(hwfs, b);
        if (r == 0) continue;
        if (r == -2) return -1;  // the medium itself failed: nothing is rewritten on a guess
        std::printf("HWFS: table block %u is damaged, its entries are lost\r\n", b);
        // The zeroed entries count as free. Chains that belonged to the lost files are then named
        // by no entry, and ReclaimUnreachable clears them later in the mount.
        std::memset(&hwfs->m_Table[(b - 1) * HWFS_EntriesPerBlock], 0, sizeof(HWFS_Entry) * HWFS_EntriesPerBlock);
        if (HWFS_WriteTableBlock(hwfs, b) != 0) return -1;
    }
    return 0;
}

int HWFS_Format(HWFS* hwfs) {
    if (!hwfs || !hwfs->m_Memory) return Fail(HWFS_Error_General);
    // Taken out of use first and back in only at the end, so a format that fails part-way leaves
    // every descriptor refused.
    hwfs->m_Version = 0;
    hwfs->m_Magic = 0;
    for (HWFS_File& f : hwfs->m_Files) f = HWFS_File{-1, 0, 0, 0};
    std::memset(hwfs->m_Table, 0, sizeof(hwfs->m_Table));
    if (hwfs->m_Memory->m_BlockCount <= HWFS_FirstDataBlock) return Fail(HWFS_Error_OutOfSpace);
    if (HardwareMemory_Format(hwfs->m_Memory) != 0) return Fail(HWFS_Error_IOWrite);
    if (HWFS_WriteStartBlock(hwfs) != 0) return -1;
    // The table was zeroed, so the root's parent is 0, the root itself; the walk from an entry up
    // to the root ends there.
    HWFS_Entry& root = hwfs->m_Table[0];
    root.m_Type = HWFS_Type_Directory;
    root.m_Name[0] = '/';
    for (uint32_t b = 1; b <= HWFS_TableBlocks; b++)
        if (HWFS_WriteTableBlock(hwfs, b) != 0) return -1;
    hwfs->m_Version = HWFS_Version;
    hwfs->m_Magic = HWFS_MagicValue;
    return 0;
}

int HWFS_Initialize(HWFS* hwfs, HardwareMemory* memory) {
    if (!hwfs) return Fail(HWFS_Error_General);
    std::memset(hwfs, 0, sizeof(*hwfs));
    for (HWFS_File& f : hwfs->m_Files) f.m_Entry = -1;
    hwfs->m_Memory = memory;
    if (!memory) return Fail(HWFS_Error_General);
    if (memory->m_BlockCount <= HWFS_FirstDataBlock) return Fail(HWFS_Error_OutOfSpace);
    if (HWFS_ReadStartBlock(hwfs) != 0) {
        // Kept aside because HoldsRecords and printf can change errno before it is reported.
        const int why = errno;
        if (why == HWFS_Error_IORead) {
            std::printf("HWFS: the start block cannot be read: %s\r\n", HWFS_Error_String(why));
            return Fail(why);
        }
        // Only a medium without a single block in use under the store's magic is taken for new and
        // formatted. A failed scan (-1) counts as "may hold records" and also prevents it.
        const int held = HoldsRecords(hwfs);
        if (held != 0) {
            // Formatting would lose every record; the medium is left as it is.
            std::printf("HWFS: the start block is damaged (%s) but the store holds records: not formatted\r\n",
                        HWFS_Error_String(why));
            return Fail(held < 0 ? HWFS_Error_IORead : why);
        }
        return HWFS_Format(hwfs);
    }
    hwfs->m_Version = 0;  // in use only once the table is in
    if (HWFS_LoadTableBlocks(hwfs) != 0) return -1;
    HWFS_Entry& root = hwfs->m_Table[0];
    if (root.m_Type != HWFS_Type_Directory || root.m_Parent != 0) {
        // Without the root no path resolves; the entries below it still name it as parent.
        std::printf("HWFS: the root entry was lost and is made again\r\n");
        root = HWFS_Entry{};
        root.m_Type = HWFS_Type_Directory;
        root.m_Name[0] = '/';
        if (HWFS_WriteTableIndex(hwfs, 0) != 0) return -1;
    }
    hwfs->m_Version = HWFS_Version;
    // Needs the complete table: whatever no entry names is taken for left over and cleared. That
    // is why a failed load has to return before this point.
    ReclaimUnreachable(hwfs);
    return 0;
}

// Returns -1 when there is no memory and -2 when mounting failed, with errno from the mount kept
// across the free. On success *out belongs to the caller, who ends it with HWFS_DisposePtr.
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out) {
    auto* hwfs = static_cast<HWFS*>(WAllocator_Alloc(sizeof(HWFS)));
    if (!hwfs) return Fail(HWFS_Error_OutOfMemory);
    if (HWFS_Initialize(hwfs, memory) != 0) {
        const int why = errno;
        WAllocator_Free(hwfs);
        return Fail(why, -2);
    }
    // Without an out pointer the object is freed again, but the mount has still had its effect on
    // the medium, such as a format or a repair.
    if (out) *out = hwfs;
    else WAllocator_Free(hwfs);
    return 0;
}

// Looks at the direct children of parent only, and returns the table index or -1. The root is
// never found by name, since the scan starts at 1.
int HWFS_TableFindName(HWFS* hwfs, int parent, const char* name) {
    if (!hwfs || !name) return Fail(HWFS_Error_InvalidPath);
    const size_t len = std::strlen(name);
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        const HWFS_Entry& e = hwfs->m_Table[i];
        if (static_cast<int>(i) == parent || e.m_Parent != parent) continue;
        if ((e.m_Type == HWFS_Type_Directory || e.m_Type == HWFS_Type_File) && NameEquals(e, name, len))
            return static_cast<int>(i);
    }
    return Fail(HWFS_Error_NotFound);
}

// Takes the first free entry and returns its index, which is at least 1. It does not look for an
// entry of the same name: the caller does so first, as HWFS_TableFindPath does. Failures are -1
// for the parent, -2 for the name, -3 for a full table and -4 for the write.
int HWFS_Make(HWFS* hwfs, int parent, const char* name, int directory) {
    if (!hwfs || parent < 0 || parent >= static_cast<int>(HWFS_StoredEntries) ||
        hwfs->m_Table[parent].m_Type != HWFS_Type_Directory)
        return Fail(HWFS_Error_InvalidParent, -1);
    const size_t len = name ? std::strlen(name) : 0;
    if (len == 0 || std::memchr(name, '/', len)) return Fail(HWFS_Error_InvalidPath, -2);
    if (len > HWFS_NameLength) return Fail(HWFS_Error_NameTooLong, -2);
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        HWFS_Entry& e = hwfs->m_Table[i];
        if (e.m_Type != HWFS_Type_Free) continue;
        // The start block stays 0, so a new file takes no data block until it is written or opened
        // with 'w'.
        e = HWFS_Entry{};
        e.m_Type = directory ? HWFS_Type_Directory : HWFS_Type_File;
        e.m_Parent = static_cast<uint16_t>(parent);
        std::memcpy(e.m_Name, name, len);
        if (HWFS_WriteTableIndex(hwfs, static_cast<int>(i)) != 0) {
            e = HWFS_Entry{};
            return Fail(HWFS_Error_IOWrite, -4);
        }
        return static_cast<int>(i);
    }
    return Fail(HWFS_Error_OutOfTable, -3);
}

// Resolves a path to a table index, from the root when it begins with '/', otherwise from start.
// Repeated and trailing slashes are skipped, so "//a//b/" is "/a/b". "." and ".." have no special
// meaning and are names like others.
int HWFS_TableFindPath(HWFS* hwfs, int start, const char* path, int create, int directory) {
    if (!hwfs || !path || !path[0]) return Fail(HWFS_Error_InvalidPath);
    if (hwfs->m_Table[0].m_Type != HWFS_Type_Directory) return Fail(HWFS_Error_RootNotFound);
    int cur = path[0] == '/' ? 0 : start;
    if (cur < 0 || cur >= static_cast<int>(HWFS_StoredEntries) || hwfs->m_Table[cur].m_Type != HWFS_Type_Directory)
        return Fail(HWFS_Error_InvalidParent);
    // Every component is checked before anything is created.
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        const char* end = p;
        while (*end && *end != '/') end++;
        // This check also protects the copy into name below, which has room for HWFS_NameLength
        // characters and the closing zero.
        if (static_cast<size_t>(end - p) > HWFS_NameLength) return Fail(HWFS_Error_NameTooLong);
        p = end;
    }
    char name[HWFS_NameLength + 1];
    for (const char* p = path;;) {
        while (*p == '/') p++;
        if (!*p) return cur;
        const char* end = p;
        while (*end && *end != '/') end++;
        const size_t len = static_cast<size_t>(end - p);
        std::memcpy(name, p, len);
        name[len] = '\0';
        const char* rest = end;
        while (*rest == '/') rest++;
        const bool last = *rest == '\0';
        if (hwfs->m_Table[cur].m_Type != HWFS_Type_Directory) return Fail(HWFS_Error_InvalidParent);
        int next = HWFS_TableFindName(hwfs, cur, name);
        if (next < 0) {
            if (!create) return Fail(HWFS_Error_NotFound);
            // Only the last component takes the requested kind; those before it have to be
            // directories. Creating "/a/b" as a file makes directory a, then file b. If a later
            // step fails, the directories already made stay.
            next = HWFS_Make(hwfs, cur, name, last ? directory : 1);
            if (next < 0) return -1;
        }
        cur = next;
        p = end;
    }
}

// Starts a chain (next 0) or links next, as a new empty last block, behind block. The content of
// next is overwritten, so it must be a free block and not the head of an existing chain.
int HWFS_AllocateBlock(HWFS* hwfs, uint32_t block, uint32_t next) {
    if (!hwfs || !hwfs->m_Memory || !IsDataBlockNumber(hwfs, block) || (next && !IsDataBlockNumber(hwfs, next)))
        return Fail(HWFS_Error_InvalidBlockType);
    uint8_t payload[HardwareMemory_PayloadSize] = {};
    if (next) {
        // The new last block exists before anything points at it.
        payload[0] = HWFS_BlockType_Data;
        if (WriteDataBlock(hwfs, next, payload) != 0) return -1;
    }
    uint8_t* p = nullptr;
    // Keeps the block's data and changes only its link. A block that cannot be read or is no data
    // block starts out with zeros.
    if (HardwareMemory_ReadBlock(hwfs->m_Memory, block, &p) == 0 && p[0] == HWFS_BlockType_Data)
        std::memcpy(payload, p, HardwareMemory_PayloadSize);
    else std::memset(payload, 0, sizeof payload);
    payload[0] = HWFS_BlockType_Data;
    Put16(payload + 1, next);
    return WriteDataBlock(hwfs, block, payload);
}

int HWFS_TruncateFileBlocks(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return -1;
    if (f->m_Directory || !f->m_Writable) return Fail(HWFS_Error_InvalidOperation);
    if (ReplaceChain(hwfs, f->m_Entry, 0) != 0) return -1;
    f->m_Offset = 0;
    return 0;
}

// With 56 data bytes to a block, offset 55 is in block 0 of the chain and offset 56 in block 1.
uint32_t HWFS_GetBlockIndexByOffset(uint32_t offset) { return offset / HWFS_DataSize; }

// Index 0 is the start block. The answer 0 stands for a chain that ended sooner as well as for a
// bad descriptor or a damaged block.
uint32_t HWFS_GetBlockByIndex(HWFS* hwfs, int fd, uint32_t index) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return 0;
    uint32_t b = hwfs->m_Table[f->m_Entry].m_StartBlock;
    const uint32_t limit = BlockLimit(hwfs);
    for (uint32_t i = 0; i < index; i++) {
        if (b == 0 || i >= limit) return 0;
        uint32_t next = 0;
        if (ReadDataBlock(hwfs, b, nullptr, &next) != 0) return 0;
        b = next;
    }
    return b;
}

// The mode letters may stand in any order. 'w' empties the file, 'a' continues at its end, 'd'
// asks for a directory and 'r' alone only reads. 'w' and 'a' also create what is missing, parents
// included. A writable slot cannot be read from, even with "rw".
int HWFS_Open(HWFS* hwfs, const char* path, const char* mode) {
    if (!hwfs) return Fail(HWFS_Error_General);
    const bool w = mode && std::strchr(mode, 'w');
    const bool a = mode && std::strchr(mode, 'a');
    const bool r = mode && std::strchr(mode, 'r');
    const bool d = mode && std::strchr(mode, 'd');
    if (!w && !a && !r && !d) return Fail(HWFS_Error_InvalidMode);
    const bool writable = w || a;
    if (!Mounted(hwfs)) return Fail(HWFS_Error_RootNotFound);
    if (!path || !path[0]) return Fail(HWFS_Error_InvalidPath);
    const int entry = HWFS_TableFindPath(hwfs, 0, path, writable ? 1 : 0, d ? 1 : 0);
    if (entry < 0) return -1;
    const uint8_t type = hwfs->m_Table[entry].m_Type;
    if ((d && type != HWFS_Type_Directory) || (!d && type != HWFS_Type_File)) return Fail(HWFS_Error_InvalidOperation);
    int fd = -1;
    for (int i = HWFS_MaxFiles - 1; i >= 0; i--) {
        if (hwfs->m_Files[i].m_Entry < 0) {
            fd = i;
            break;
        }
    }
    if (fd < 0) return Fail(HWFS_Error_TooManyFiles);
    if (writable) {
        // Writers exclude one another on an entry; readers are not counted, so a file can be open
        // for reading while it is written.
        for (const HWFS_File& f : hwfs->m_Files)
            if (f.m_Entry == entry && f.m_Writable) return Fail(HWFS_Error_AlreadyOpen);
    }
    HWFS_File& f = hwfs->m_Files[fd];
    f.m_Entry = entry;
    f.m_Directory = d ? 1 : 0;
    f.m_Writable = writable ? 1 : 0;
    f.m_Offset = 0;
    if (w && !d) {
        // A fresh empty start block first, then the entry points at it, then the old chain goes.
        const HWFS_Entry& e = hwfs->m_Table[entry];
        // The old chain is still in use here, so emptying a file needs one free block more. On a
        // full medium the open fails and the old content stays.
        const uint32_t b = FindFreeBlock(hwfs, e.m_StartBlock ? e.m_StartBlock : HWFS_FirstDataBlock);
        if (b == 0) {
            f.m_Entry = -1;
            return Fail(HWFS_Error_OutOfSpace);
        }
        // ReplaceChain puts the entry back when it fails, so the new block is named by nothing and
        // can be cleared.
        if (HWFS_AllocateBlock(hwfs, b, 0) != 0 || ReplaceChain(hwfs, entry, b) != 0) {
            const int why = errno;
            HardwareMemory_ClearBlock(hwfs->m_Memory, b);
            f.m_Entry = -1;
            return Fail(why);
        }
    }
    if (a) f.m_Offset = hwfs->m_Table[entry].m_Size;
    return fd;
}

// Nothing is left to flush, because HWFS_Write has put data and entry on the medium before it
// returns. Closing a slot that is already closed succeeds.
int HWFS_Close(HWFS* hwfs, int fd) {
    if (!hwfs || fd < 0 || fd >= HWFS_MaxFiles) return Fail(HWFS_Error_IndexOutOfRange);
    hwfs->m_Files[fd] = HWFS_File{-1, 0, 0, 0};
    return 0;
}

// Returns the number of bytes copied. An offset at or past the size gives -1 with EndOfFile, not
// 0. When a block fails part-way the answer is -1 and the offset does not move, though the buffer
// may already be partly filled.
int HWFS_Read(HWFS* hwfs, int fd, void* buffer, uint32_t n) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return -1;
    if (f->m_Directory || f->m_Writable || (!buffer && n)) return Fail(HWFS_Error_InvalidOperation);
    const HWFS_Entry& e = hwfs->m_Table[f->m_Entry];
    if (f->m_Offset >= e.m_Size) return Fail(HWFS_Error_EndOfFile);
    if (n == 0) return 0;
    // The count is returned as an int, so a larger request is cut to what an int can hold.
    if (n > INT32_MAX) n = INT32_MAX;
    const uint32_t limit = BlockLimit(hwfs);
    const uint32_t index = HWFS_GetBlockIndexByOffset(f->m_Offset);
    if (index >= limit) return Fail(HWFS_Error_EndOfFile);
    uint32_t b = e.m_StartBlock;
    uint8_t payload[HardwareMemory_PayloadSize];
    for (uint32_t i = 0; i < index; i++) {
        uint32_t next = 0;
        if (b == 0) return Fail(HWFS_Error_EndOfFile);
        if (ReadDataBlock(hwfs, b, payload, &next) != 0) return -1;
        b = next;
    }
    if (b == 0) return Fail(HWFS_Error_EndOfFile);
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t pos = f->m_Offset % HWFS_DataSize;
    uint32_t copied = 0;
    for (uint32_t steps = 0; b != 0 && copied < n; steps++) {
        if (steps >= limit) return Fail(HWFS_Error_IORead);  // a chain that loops
        uint32_t next = 0;
        if (ReadDataBlock(hwfs, b, payload, &next) != 0) return -1;
        // Only the first block is entered in its middle. With 56 data bytes to a block, offset 100
        // and n 50: block 1 of the chain, pos 44, take 12, then 38 from the start of the next
        // block.
        uint32_t take = HWFS_DataSize - pos;
        if (take > n - copied) take = n - copied;
        std::memcpy(out + copied, payload + 3 + pos, take);
        copied += take;
        pos = 0;
        b = next;
    }
    const uint64_t offset = static_cast<uint64_t>(f->m_Offset) + copied;
    f->m_Offset = offset > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(offset);
    return static_cast<int>(copied);
}

// Returns 0 when all n bytes were written, not a count. On failure the offset and size stay as
// they were, but bytes already overwritten inside existing blocks keep their new values.
int HWFS_Write(HWFS* hwfs, int fd, const void* data, uint32_t n) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return -1;
    if (f->m_Directory || !f->m_Writable || (!data && n)) return Fail(HWFS_Error_InvalidOperation);
    if (n == 0) return 0;
    // Added in 64 bits so that a large n cannot wrap. The bound that follows is generous, as limit
    // also counts the start and table blocks; a medium that is really full shows when
    // FindFreeBlock returns 0.
    const uint64_t end = static_cast<uint64_t>(f->m_Offset) + n;
    const uint32_t limit = BlockLimit(hwfs);
    if (end > static_cast<uint64_t>(limit) * HWFS_DataSize) return Fail(HWFS_Error_OutOfSpace);
    HWFS_Entry& e = hwfs->m_Table[f->m_Entry];
    uint32_t start = e.m_StartBlock;
    if (start == 0) {
        start = FindFreeBlock(hwfs, HWFS_FirstDataBlock);
        if (start == 0) return Fail(HWFS_Error_OutOfSpace);
        if (HWFS_AllocateBlock(hwfs, start, 0) != 0) {
            HardwareMemory_ClearBlock(hwfs->m_Memory, start);
            return -1;
        }
    }
    // A chain begun here that the entry never came to name is given back on failure.
    auto fail = [&](int error) {
        // A start that differs from the entry's is a chain only this call knows. Blocks added to
        // the file's own chain stay linked beyond its size, and a later write uses them.
        if (start != e.m_StartBlock) ClearChain(hwfs, start);
        return error ? Fail(error) : -1;
    };
    uint8_t payload[HardwareMemory_PayloadSize];
    // Walk to the offset's block, growing the chain where it ends.
    uint32_t b = start;
    const uint32_t index = HWFS_GetBlockIndexByOffset(f->m_Offset);
    for (uint32_t i = 0; i < index; i++) {
        uint32_t next = 0;
        if (ReadDataBlock(hwfs, b, payload, &next) != 0) return fail(errno);
        // Happens when the offset lies just behind a full last block: at 56 bytes a block, a file
        // of 56 bytes written on at offset 56 has index 1 but only one block.
        if (next == 0) {
            // Searching from the current block tends to keep a file's blocks next to each other.
            next = FindFreeBlock(hwfs, b);
            if (next == 0) return fail(HWFS_Error_OutOfSpace);
            if (HWFS_AllocateBlock(hwfs, b, next) != 0) return fail(errno);
        }
        b = next;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t pos = f->m_Offset % HWFS_DataSize;
    uint32_t done = 0;
    while (done < n) {
        uint32_t next = 0;
        // The block is read first so that the bytes before and after the written range, and the
        // link, survive the rewrite of the whole block.
        if (ReadDataBlock(hwfs, b, payload, &next) != 0) return fail(errno);
        uint32_t take = HWFS_DataSize - pos;
        if (take > n - done) take = n - done;
        std::memcpy(payload + 3 + pos, in + done, take);
        done += take;
        // done already counts this block, so data that ends exactly at a block's end adds no empty
        // block behind it.
        if (done < n && next == 0) {
            next = FindFreeBlock(hwfs, b);
            if (next == 0) return fail(HWFS_Error_OutOfSpace);
            uint8_t empty[HardwareMemory_PayloadSize] = {HWFS_BlockType_Data};
            // The new block goes out before the current one links to it, so no link names an
            // unwritten block. The next round reads it back and fills it.
            if (WriteDataBlock(hwfs, next, empty) != 0) return fail(errno);
            Put16(payload + 1, next);
        }
        if (WriteDataBlock(hwfs, b, payload) != 0) return fail(errno);
        pos = 0;
        b = next;
    }
    // The data is in place; only now does the entry say so.
    const uint32_t newEnd = static_cast<uint32_t>(end);
    // Overwriting inside the file changes neither start nor size, so the table write is spared.
    // The size only grows here; it shrinks by truncating or by opening with 'w'.
    if (start != e.m_StartBlock || newEnd > e.m_Size) {
        const HWFS_Entry before = e;
        e.m_StartBlock = static_cast<uint16_t>(start);
        if (newEnd > e.m_Size) e.m_Size = newEnd;
        if (HWFS_WriteTableIndex(hwfs, f->m_Entry) != 0) {
            // Must come before fail, which compares start with the entry's start block: with the
            // new entry still in place it would not give back the new chain.
            e = before;
            return fail(HWFS_Error_IOWrite);
        }
    }
    f->m_Offset = newEnd;
    return 0;
}

// Makes missing parents too, and succeeds when the directory is already there. A file of that name
// is an error.
int HWFS_MakeDir(HWFS* hwfs, const char* path) {
    if (!Mounted(hwfs)) return Fail(HWFS_Error_RootNotFound);
    const int entry = HWFS_TableFindPath(hwfs, 0, path, 1, 1);
    if (entry < 0) return -1;
    if (hwfs->m_Table[entry].m_Type != HWFS_Type_Directory) return Fail(HWFS_Error_InvalidOperation);
    return 0;
}

// Needs a writable slot, for a directory one opened with 'd' and 'w' or 'a'. The root and
// directories with children are refused. The descriptor is closed by a successful call.
int HWFS_Delete(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return -1;
    const int entry = f->m_Entry;
    if (!f->m_Writable || entry == 0) return Fail(HWFS_Error_InvalidOperation);
    HWFS_Entry& e = hwfs->m_Table[entry];
    if (e.m_Type == HWFS_Type_Directory && HasChildren(hwfs, entry)) return Fail(HWFS_Error_InvalidOperation);
    const HWFS_Entry before = e;
    e = HWFS_Entry{};
    // The entry is freed on the medium before its chain is cleared, so no entry ever names cleared
    // blocks; a cut in between leaves only unreachable ones.
    if (HWFS_WriteTableIndex(hwfs, entry) != 0) {
        e = before;
        return Fail(HWFS_Error_IOWrite);
    }
    // Every slot on the entry goes with it: a later entry in its place is another file.
    for (HWFS_File& other : hwfs->m_Files)
        if (other.m_Entry == entry) other = HWFS_File{-1, 0, 0, 0};
    if (before.m_Type == HWFS_Type_File) ClearChain(hwfs, before.m_StartBlock);
    return 0;
}

// Moves forward from the current offset, not to an absolute place. With size 40 and offset 30, n
// 10 arrives at 40 and succeeds, while n 20 stops at 40 and returns -1 with EndOfFile.
int HWFS_Seek(HWFS* hwfs, int fd, uint32_t n) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) return -1;
    if (f->m_Directory) return Fail(HWFS_Error_InvalidOperation);
    const uint32_t size = hwfs->m_Table[f->m_Entry].m_Size;
    const uint64_t to = static_cast<uint64_t>(f->m_Offset) + n;
    if (to > size) {
        f->m_Offset = size;
        return Fail(HWFS_Error_EndOfFile);
    }
    f->m_Offset = static_cast<uint32_t>(to);
    return 0;
}

// Writes in pieces of one block's data: at 56 bytes a block, n 130 becomes 56, 56 and 18. When a
// piece fails, those before it stay written and the offset stands behind them.
int HWFS_Fill(HWFS* hwfs, int fd, uint8_t byte, uint32_t n) {
    uint8_t chunk[HWFS_DataSize];
    std::memset(chunk, byte, sizeof chunk);
    if (!Slot(hwfs, fd)) return -1;
    while (n > 0) {
        const uint32_t c = n < HWFS_DataSize ? n : HWFS_DataSize;
        if (HWFS_Write(hwfs, fd, chunk, c) != 0) return -1;
        n -= c;
    }
    return 0;
}

// Follows the parents up to the root, then prints the names in reverse: for "/a/b" the chain holds
// b, a. The root gives "/", a bad index or a parent loop the empty string.
const char* HWFS_GetPathFromTableIndex(HWFS* hwfs, int entry) {
    g_HWFS_Buffer[0] = '\0';
    if (!hwfs || entry < 0 || entry >= static_cast<int>(HWFS_StoredEntries)) return g_HWFS_Buffer;
    int chain[HWFS_StoredEntries];
    uint32_t depth = 0;
    for (int e = entry; e != 0; e = hwfs->m_Table[e].m_Parent) {
        if (depth >= HWFS_StoredEntries || e >= static_cast<int>(HWFS_StoredEntries)) return g_HWFS_Buffer;  // a loop
        chain[depth++] = e;
    }
    size_t len = 0;
    if (depth == 0) {
        std::snprintf(g_HWFS_Buffer, kPathBufferSize, "/");
        return g_HWFS_Buffer;
    }
    for (uint32_t i = depth; i > 0; i--) {
        const HWFS_Entry& e = hwfs->m_Table[chain[i - 1]];
        const int w = std::snprintf(g_HWFS_Buffer + len, kPathBufferSize - len, "/%.8s", e.m_Name);
        if (w < 0 || static_cast<size_t>(w) >= kPathBufferSize - len) break;
        len += static_cast<size_t>(w);
    }
    return g_HWFS_Buffer;
}

const char* HWFS_GetPath(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) {
        g_HWFS_Buffer[0] = '\0';
        return g_HWFS_Buffer;
    }
    return HWFS_GetPathFromTableIndex(hwfs, f->m_Entry);
}

// The root's parent is the root, so its parent path is "/". The result shares the buffer of
// HWFS_GetPath and replaces a path obtained from it.
const char* HWFS_GetParentPath(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    if (!f) {
        g_HWFS_Buffer[0] = '\0';
        return g_HWFS_Buffer;
    }
    return HWFS_GetPathFromTableIndex(hwfs, hwfs->m_Table[f->m_Entry].m_Parent);
}

// Points into the table, so the text changes when the entry is deleted or used again.
const char* HWFS_GetName(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f ? hwfs->m_Table[f->m_Entry].m_Name : "";
}

// 0 stands for an empty file and also for a bad descriptor; only in the second case does Slot set
// errno.
uint32_t HWFS_GetSize(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f ? hwfs->m_Table[f->m_Entry].m_Size : 0;
}

uint32_t HWFS_GetOffset(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f ? f->m_Offset : 0;
}

uint32_t HWFS_GetStartBlock(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f ? hwfs->m_Table[f->m_Entry].m_StartBlock : 0;
}

int HWFS_IsRoot(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f && f->m_Entry == 0 ? 1 : 0;
}

int HWFS_IsDirectory(HWFS* hwfs, int fd) {
    HWFS_File* f = Slot(hwfs, fd);
    return f && f->m_Directory ? 1 : 0;
}

// Writes nothing to the medium and leaves the memory object to its owner. With the version at 0
// every descriptor is refused until the store is initialised again.
void HWFS_Dispose(HWFS* hwfs) {
    if (!hwfs) return;
    for (HWFS_File& f : hwfs->m_Files) f = HWFS_File{-1, 0, 0, 0};
    hwfs->m_Version = 0;
    hwfs->m_Magic = 0;
}

// The caller's pointer is set to null, so a second call does nothing.
void HWFS_DisposePtr(HWFS** hwfs) {
    if (!hwfs || !*hwfs) return;
    HWFS_Dispose(*hwfs);
    WAllocator_Free(*hwfs);
    *hwfs = nullptr;
}
