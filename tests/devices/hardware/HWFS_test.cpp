/*
 * Exercises the file system behind the HWFS_ functions on a medium held in memory, from formatting
 * to recovery. The tests save byte patterns, load them back and compare the content and the count
 * of free blocks. A restart is played by building a second store from the bytes of the first, so
 * what it finds must have reached the medium. The damage tests change those bytes, or stop the
 * writes part-way, before such a start. A shared check walks the chains of the file entries and
 * compares the blocks found with the free count.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/util/crc16.h"
#include "devices/hardware/HWFS.h"
#include "tests/support/MemoryMedium.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::MemoryMedium;
using vz::test::MemoryStore;

namespace {

// Of the 512 blocks, block 0 is the start block and 1 to 42 hold the table, which leaves 43 to
// 511, or 469 blocks, for file content. A data block has a payload of 59 bytes: three come first,
// the last two of them naming the next block, and 56 belong to the file.
constexpr uint32_t kDataBlocks = 512 - 43;

// The factor 7 is odd, so the pattern repeats after 256 bytes and not sooner; neighbouring 56-byte
// blocks therefore differ, and swapped ones show up. Seeds less than 256 apart differ at every
// position: seed 0 begins 1, 8, 15 and seed 1 begins 32, 39, 46. A file mixed from two patterns
// thus equals neither.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31 + 1) & 0xFF);
    return s;
}

// Writes a whole file ("w") and closes it. 0 or the failing step's result.
int Save(HWFS* fs, const char* path, const std::string& content) {
    // Opening with "w" also makes missing directories, which the tests rely on for paths such as
    // "/a/b/c/d". The close runs after a failed write too, since a slot left open for writing
    // would shut out the next writer of that file.
    const int fd = HWFS_Open(fs, path, "w");
    if (fd < 0) return -1;
    const int r = HWFS_Write(fs, fd, content.data(), static_cast<uint32_t>(content.size()));
    HWFS_Close(fs, fd);
    return r;
}

// Reads a whole file by its size; "<error N>" when it cannot be opened or read.
std::string Load(HWFS* fs, const char* path) {
    const int fd = HWFS_Open(fs, path, "r");
    if (fd < 0) return "<error " + std::to_string(errno) + ">";
    const uint32_t size = HWFS_GetSize(fs, fd);
    std::string out(size, '\0');
    int got = size ? HWFS_Read(fs, fd, out.data(), size) : 0;
    // Taken before the close, which might set errno itself, so that the text names the read's own
    // error.
    const int why = errno;
    HWFS_Close(fs, fd);
    if (got < 0) return "<error " + std::to_string(why) + ">";
    out.resize(static_cast<size_t>(got));
    return out;
}

// Every data block is either free or on exactly one file's chain, and no chain names a free block.
void ExpectNoLostOrSharedBlocks(HWFS* fs, const char* where) {
    // Indexed by block; holds the entry whose chain claimed it, or -1. A failing ASSERT leaves
    // this helper only, and the calling test goes on.
    std::vector<int> owner(512, -1);
    uint32_t used = 0;
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        const HWFS_Entry& e = fs->m_Table[i];
        if (e.m_Type != HWFS_Type_File) continue;
        // Block number 0 ends a chain, which works because block 0 is the start block and cannot
        // belong to a file. The range checks must come before owner[b] is indexed. A looping chain
        // fails at the first block it meets again; the step limit is a second stop.
        for (uint32_t b = e.m_StartBlock, steps = 0; b != 0 && steps < 512; steps++) {
            ASSERT_GE(b, 43u) << where;
            ASSERT_LT(b, 512u) << where;
            ASSERT_EQ(-1, owner[b]) << where << ": block " << b << " on two chains";
            owner[b] = static_cast<int>(i);
            used++;
            ASSERT_EQ(0, HardwareMemory_IsFree(HardwareMemory_ReadBlockHeader(fs->m_Memory, b)))
                << where << ": block " << b << " is named by a chain but free";
            uint8_t* p = nullptr;
            // The block has been counted as used by now, so a damaged one still belongs to its
            // file; what it cannot tell is which block follows.
            if (HardwareMemory_ReadBlock(fs->m_Memory, b, &p) != 0) break;  // damaged: the chain ends
            b = static_cast<uint32_t>((p[1] << 8) | p[2]);
        }
    }
    // What the chains do not hold must be free: a single file of 150 bytes takes 3 blocks, so 466
    // are expected. A lower count means blocks in use that no entry reaches.
    EXPECT_EQ(kDataBlocks - used, HardwareMemory_CountFreeBlocks(fs->m_Memory)) << where << ": blocks lost";
}

}  // namespace

TEST(HWFS, FreshZeroMediumIsFormattedWithStartBlockTableAndRoot) {
    MemoryStore s;
    ASSERT_EQ(0, s.initResult);
    const uint8_t start[] = {0x56, 0x43, 0x60, 0x01, 'V', 'O', 'R', 'E'};
    EXPECT_EQ(0, std::memcmp(start, s.medium.Block(0), sizeof start));
    for (uint32_t b = 0; b < 512; b++) {
        const uint8_t* p = s.medium.Block(b);
        // The CRC covers the first 62 bytes and is stored in the last two, high byte first.
        // Formatting gives free data blocks a valid one too.
        EXPECT_EQ(crc16(1337, p, 62), (p[62] << 8) | p[63]) << b;
        EXPECT_EQ(b <= 42 ? 0x60 : 0x40, p[2]) << b;
    }
    // Root: type 1, parent 0, start 0, "/" zero-padded, size 0.
    const uint8_t root[17] = {1, 0, 0, 0, 0, '/', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(root, s.medium.Block(1) + 3, 17));
    EXPECT_EQ(std::string(59 - 17, '\0'), std::string(reinterpret_cast<char*>(s.medium.Block(1) + 3 + 17), 42));
    EXPECT_EQ(kDataBlocks, HardwareMemory_CountFreeBlocks(&s.memory));
    const int fd = HWFS_Open(&s.hwfs, "/", "d");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, HWFS_IsRoot(&s.hwfs, fd));
    EXPECT_STREQ("/", HWFS_GetPath(&s.hwfs, fd));

    // A second start finds the store as it was: nothing is written again.
    const std::vector<uint8_t> before = s.medium.bytes;
    MemoryStore again(before);
    EXPECT_EQ(0, again.initResult);
    // This counts the writes made while the store starts, so the counter is not reset first as it
    // is where a later operation is measured.
    EXPECT_EQ(0u, again.medium.writes);
}

TEST(HWFS, FilesOfManyBlocksReadBackWholeAndInPieces) {
    MemoryStore s;
    ASSERT_EQ(0, s.initResult);
    ASSERT_EQ(0, HWFS_MakeDir(&s.hwfs, "/PIO"));
    struct Case {
        const char* path;
        size_t size;
    };
    // The sizes lie around the block border: 56 fills one block, 57 needs a second, 112 fills
    // exactly two. The seed is the row's position, so "big" has seed 4 and "/a/b/c/d" seed 5. Both
    // numbers are repeated in checks further down and shift if a row is put in before them.
    const Case cases[] = {{"device", 32}, {"/PIO/0.pio", 80}, {"/PIO/1.pio", 56}, {"/PIO/2.pio", 57},
                          {"big", 1000}, {"/a/b/c/d", 112}, {"empty", 0}};
    int seed = 0;
    for (const Case& c : cases) ASSERT_EQ(0, Save(&s.hwfs, c.path, Pattern(c.size, seed++))) << c.path;
    seed = 0;
    for (const Case& c : cases) EXPECT_EQ(Pattern(c.size, seed++), Load(&s.hwfs, c.path)) << c.path;

    // Pieces of every length, across block borders, and the offset after each.
    const std::string big = Pattern(1000, 4);
    // The last read may pass the size. With pieces of 300, three reads give 900 bytes and the
    // fourth gives the 108 left in the 18 blocks of 56, so 1008 bytes arrive and the comparison
    // takes the first 1000.
    for (uint32_t piece : {1u, 7u, 55u, 56u, 57u, 300u}) {
        const int fd = HWFS_Open(&s.hwfs, "big", "r");
        ASSERT_GE(fd, 0);
        std::string got;
        std::vector<char> buf(piece);
        for (;;) {
            const int n = HWFS_Read(&s.hwfs, fd, buf.data(), piece);
            if (n < 0) break;
            got.append(buf.data(), static_cast<size_t>(n));
            if (got.size() >= 1000) break;
        }
        EXPECT_EQ(big, got.substr(0, 1000)) << piece;
        HWFS_Close(&s.hwfs, fd);
    }

    // Writing in pieces and appending give the same file; a file's blocks follow each other.
    const std::string text = Pattern(500, 9);
    int fd = HWFS_Open(&s.hwfs, "pieces", "w");
    ASSERT_GE(fd, 0);
    // 100 bytes fill block 0 and 44 bytes of block 1. The next 13 fill the other 12 and put one
    // byte into block 2, so the append at offset 113 has to continue inside a partly filled block.
    ASSERT_EQ(0, HWFS_Write(&s.hwfs, fd, text.data(), 100));
    ASSERT_EQ(0, HWFS_Write(&s.hwfs, fd, text.data() + 100, 13));
    HWFS_Close(&s.hwfs, fd);
    fd = HWFS_Open(&s.hwfs, "pieces", "a");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(113u, HWFS_GetOffset(&s.hwfs, fd));
    ASSERT_EQ(0, HWFS_Write(&s.hwfs, fd, text.data() + 113, 387));
    EXPECT_EQ(500u, HWFS_GetSize(&s.hwfs, fd));
    const uint32_t first = HWFS_GetStartBlock(&s.hwfs, fd);
    EXPECT_EQ(first + 3, HWFS_GetBlockByIndex(&s.hwfs, fd, 3));
    EXPECT_EQ(0u, HWFS_GetBlockByIndex(&s.hwfs, fd, 9)) << "500 bytes fill 9 blocks: 0 to 8";
    HWFS_Close(&s.hwfs, fd);
    EXPECT_EQ(text, Load(&s.hwfs, "pieces"));

    // Rewriting shorter frees the blocks of the longer content.
    const uint32_t freeBefore = HardwareMemory_CountFreeBlocks(&s.memory);
    ASSERT_EQ(0, Save(&s.hwfs, "big", "short"));
    EXPECT_EQ("short", Load(&s.hwfs, "big"));
    EXPECT_EQ(freeBefore + 17, HardwareMemory_CountFreeBlocks(&s.memory)) << "1000 bytes took 18 blocks, 5 take 1";
    ExpectNoLostOrSharedBlocks(&s.hwfs, "after the rewrites");

    // Everything reads the same after a restart.
    MemoryStore again(s.medium.bytes);
    ASSERT_EQ(0, again.initResult);
    EXPECT_EQ(text, Load(&again.hwfs, "pieces"));
    EXPECT_EQ(Pattern(112, 5), Load(&again.hwfs, "/a/b/c/d"));
}

// A read fails when it starts past the size, but one that starts before it copies on to the end of
// the chain. So 46 bytes can be read from a file of 24, the rest being the zeros that pad its
// block, and the read after that fails at offset 46.
TEST(HWFS, ReadCopiesPastTheSizeToTheEndOfTheChain) {
    MemoryStore s;
    ASSERT_EQ(0, Save(&s.hwfs, "rec", Pattern(24, 1)));
    int fd = HWFS_Open(&s.hwfs, "rec", "r");
    ASSERT_GE(fd, 0);
    char buf[100];
    // With a fill byte other than zero, the 22 zeros checked below can only have been copied by
    // the read.
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(46, HWFS_Read(&s.hwfs, fd, buf, 46));
    EXPECT_EQ(Pattern(24, 1), std::string(buf, 24));
    EXPECT_EQ(std::string(22, '\0'), std::string(buf + 24, 22));
    EXPECT_EQ(46u, HWFS_GetOffset(&s.hwfs, fd));
    EXPECT_EQ(-1, HWFS_Read(&s.hwfs, fd, buf, 1));
    EXPECT_EQ(HWFS_Error_EndOfFile, errno);
    HWFS_Close(&s.hwfs, fd);
    fd = HWFS_Open(&s.hwfs, "rec", "r");
    EXPECT_EQ(56, HWFS_Read(&s.hwfs, fd, buf, 100)) << "the chain ends after one block";
    HWFS_Close(&s.hwfs, fd);

    fd = HWFS_Open(&s.hwfs, "rec", "r");
    EXPECT_EQ(0, HWFS_Seek(&s.hwfs, fd, 20));
    EXPECT_EQ(20u, HWFS_GetOffset(&s.hwfs, fd));
    // Seeking counts from the current offset: 20 plus 5 would be 25, one past the size. The call
    // fails, yet it moves the offset to the end, 24, instead of leaving it at 20.
    EXPECT_EQ(-1, HWFS_Seek(&s.hwfs, fd, 5));
    EXPECT_EQ(HWFS_Error_EndOfFile, errno);
    EXPECT_EQ(24u, HWFS_GetOffset(&s.hwfs, fd));
    HWFS_Close(&s.hwfs, fd);

    fd = HWFS_Open(&s.hwfs, "filled", "w");
    ASSERT_EQ(0, HWFS_Fill(&s.hwfs, fd, 0xAB, 150));
    HWFS_Close(&s.hwfs, fd);
    EXPECT_EQ(std::string(150, '\xAB'), Load(&s.hwfs, "filled"));
}

TEST(HWFS, NamesTableAndSlotLimits) {
    MemoryStore s;
    CaptureStdout quiet;
    // 8 characters are stored without a terminator and found again; 9 are refused.
    ASSERT_EQ(0, Save(&s.hwfs, "ABCDEFGH", "eight"));
    EXPECT_EQ("eight", Load(&s.hwfs, "/ABCDEFGH"));
    bool found = false;
    // Searches the 59 payload bytes behind each table block's 3-byte header. The pattern is the 8
    // name bytes and the size 5 in four bytes, high byte first; its length of 12 is given outright
    // because it contains zeros.
    for (uint32_t b = 1; b <= 42 && !found; b++)
        found = memmem(s.medium.Block(b) + 3, 59, "ABCDEFGH\0\0\0\x05", 12) != nullptr;
    EXPECT_TRUE(found) << "name bytes followed directly by the size";
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "ABCDEFGHI", "w"));
    EXPECT_EQ(HWFS_Error_NameTooLong, errno);
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "/newdir/ABCDEFGHI", "w"));
    EXPECT_EQ(-1, HWFS_TableFindName(&s.hwfs, 0, "newdir")) << "nothing is made for a path that cannot be";
    // HWFS_Make tells its failures apart by its result: -1 for a bad parent, -2 for a name that is
    // too long and -3 for a full table. HWFS_Open returns -1 for such failures and leaves the
    // reason in errno.
    EXPECT_EQ(-2, HWFS_Make(&s.hwfs, 0, "ABCDEFGHI", 0));
    EXPECT_EQ(-1, HWFS_Make(&s.hwfs, -1, "x", 0));
    EXPECT_EQ(-1, HWFS_Make(&s.hwfs, HWFS_TableFindName(&s.hwfs, 0, "ABCDEFGH"), "x", 0)) << "a file is no parent";

    // 126 entries: the root and 125 more; the next one is out of table.
    for (int i = 1; i < 125; i++) ASSERT_GT(HWFS_Make(&s.hwfs, 0, std::to_string(i).c_str(), 0), 0) << i;
    EXPECT_EQ(-3, HWFS_Make(&s.hwfs, 0, "last", 0));
    EXPECT_EQ(HWFS_Error_OutOfTable, errno);
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "another", "w"));
    EXPECT_EQ(HWFS_Error_OutOfTable, errno);

    // Sixteen slots; a writer excludes a second writer but not readers.
    int w = HWFS_Open(&s.hwfs, "1", "w");
    ASSERT_GE(w, 0);
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "1", "a"));
    EXPECT_EQ(HWFS_Error_AlreadyOpen, errno);
    std::vector<int> fds{w};
    for (int i = 0; i < 15; i++) {
        const int r = HWFS_Open(&s.hwfs, "1", "r");
        ASSERT_GE(r, 0) << i;
        fds.push_back(r);
    }
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "2", "r"));
    EXPECT_EQ(HWFS_Error_TooManyFiles, errno);
    EXPECT_EQ(15, fds.front()) << "the last free slot is taken first";
    for (int fd : fds) EXPECT_EQ(0, HWFS_Close(&s.hwfs, fd));
    EXPECT_EQ(-1, HWFS_Close(&s.hwfs, 16));
    EXPECT_EQ(HWFS_Error_IndexOutOfRange, errno);
    EXPECT_EQ(-1, HWFS_Close(&s.hwfs, -1));
}

TEST(HWFS, OpenModesPathsAndOperationErrors) {
    MemoryStore s;
    ASSERT_EQ(0, Save(&s.hwfs, "/dir/file", "data"));
    struct Case {
        const char* path;
        const char* mode;
        int error;
    };
    const Case cases[] = {
        {"/dir/file", "x", HWFS_Error_InvalidMode},
        {"/dir/file", "", HWFS_Error_InvalidMode},
        {"", "r", HWFS_Error_InvalidPath},
        {"/missing", "r", HWFS_Error_NotFound},
        {"/dir/missing/deeper", "r", HWFS_Error_NotFound},
        {"/dir", "r", HWFS_Error_InvalidOperation},
        {"/dir/file", "d", HWFS_Error_InvalidOperation},
        {"/dir/file/inside", "w", HWFS_Error_InvalidParent},
        {"/dir/abcdefghij", "r", HWFS_Error_NameTooLong},
    };
    for (const Case& c : cases) {
        // Cleared so that the error of the previous row cannot satisfy the check of this one.
        errno = 0;
        EXPECT_EQ(-1, HWFS_Open(&s.hwfs, c.path, c.mode)) << c.path << " " << c.mode;
        EXPECT_EQ(c.error, errno) << c.path << " " << c.mode << ": " << HWFS_Error_String(errno);
    }
    EXPECT_EQ("data", Load(&s.hwfs, "dir//file")) << "empty components are skipped";

    // Slots are handed out from 15 downwards, so these two opens hold 15 and 14, and slot 3, which
    // a row below reads, is closed.
    const int r = HWFS_Open(&s.hwfs, "/dir/file", "r");
    const int d = HWFS_Open(&s.hwfs, "/dir", "d");
    ASSERT_GE(r, 0);
    ASSERT_GE(d, 0);
    EXPECT_STREQ("/dir/file", HWFS_GetPath(&s.hwfs, r));
    EXPECT_STREQ("/dir", HWFS_GetParentPath(&s.hwfs, r));
    EXPECT_STREQ("file", HWFS_GetName(&s.hwfs, r));
    EXPECT_EQ(1, HWFS_IsDirectory(&s.hwfs, d));
    char buf[8];
    struct Op {
        const char* what;
        int (*run)(HWFS*, int r, int d, char* buf);
        int error;
    };
    const Op ops[] = {
        {"write to a read-only file", [](HWFS* f, int r, int, char*) { return HWFS_Write(f, r, "x", 1); },
         HWFS_Error_InvalidOperation},
        {"read a directory", [](HWFS* f, int, int d, char* b) { return HWFS_Read(f, d, b, 1); },
         HWFS_Error_InvalidOperation},
        {"seek a directory", [](HWFS* f, int, int d, char*) { return HWFS_Seek(f, d, 1); },
         HWFS_Error_InvalidOperation},
        {"delete a read-only file", [](HWFS* f, int r, int, char*) { return HWFS_Delete(f, r); },
         HWFS_Error_InvalidOperation},
        {"read a closed slot", [](HWFS* f, int, int, char* b) { return HWFS_Read(f, 3, b, 1); },
         HWFS_Error_InvalidOperation},
        {"read slot 16", [](HWFS* f, int, int, char* b) { return HWFS_Read(f, 16, b, 1); },
         HWFS_Error_IndexOutOfRange},
    };
    for (const Op& op : ops) {
        errno = 0;
        EXPECT_EQ(-1, op.run(&s.hwfs, r, d, buf)) << op.what;
        EXPECT_EQ(op.error, errno) << op.what;
    }
    HWFS_Close(&s.hwfs, r);
    HWFS_Close(&s.hwfs, d);
    const int w = HWFS_Open(&s.hwfs, "/dir/file", "a");
    EXPECT_EQ(-1, HWFS_Read(&s.hwfs, w, buf, 1));
    EXPECT_EQ(HWFS_Error_InvalidOperation, errno);
    HWFS_Close(&s.hwfs, w);

    const char* texts[][2] = {{"0", "OK"}, {"3", "No such file or directory"}, {"13", "Wrong sanity bytes"},
                              {"17", "End of file"}, {"21", "Index out of range"}};
    for (auto& t : texts) EXPECT_STREQ(t[1], HWFS_Error_String(std::atoi(t[0])));
}

TEST(HWFS, DeleteFreesFilesAndEmptyDirectoriesOnly) {
    MemoryStore s;
    ASSERT_EQ(0, Save(&s.hwfs, "/PIO/0.pio", Pattern(200, 2)));
    const uint32_t freeWithFile = HardwareMemory_CountFreeBlocks(&s.memory);

    int dir = HWFS_Open(&s.hwfs, "/PIO", "dw");
    ASSERT_GE(dir, 0);
    EXPECT_EQ(-1, HWFS_Delete(&s.hwfs, dir)) << "a directory with entries stays";
    EXPECT_EQ(HWFS_Error_InvalidOperation, errno);
    HWFS_Close(&s.hwfs, dir);
    EXPECT_EQ(Pattern(200, 2), Load(&s.hwfs, "/PIO/0.pio"));

    const int reader = HWFS_Open(&s.hwfs, "/PIO/0.pio", "r");
    int fd = HWFS_Open(&s.hwfs, "/PIO/0.pio", "w");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, HWFS_Delete(&s.hwfs, fd));
    // Opening with "w" has already truncated the file, so the count must cover both the old chain
    // (200 bytes: three full blocks and 32 bytes in a fourth) and the fresh block that the
    // truncating open took.
    EXPECT_EQ(freeWithFile + 4, HardwareMemory_CountFreeBlocks(&s.memory)) << "all four blocks of 200 bytes";
    char b[4];
    EXPECT_EQ(-1, HWFS_Read(&s.hwfs, reader, b, 4)) << "a reader's slot went with the file";
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "/PIO/0.pio", "r"));
    EXPECT_EQ(HWFS_Error_NotFound, errno);

    dir = HWFS_Open(&s.hwfs, "/PIO", "dw");
    ASSERT_GE(dir, 0);
    EXPECT_EQ(0, HWFS_Delete(&s.hwfs, dir));
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "/PIO", "d"));
    const int root = HWFS_Open(&s.hwfs, "/", "dw");
    ASSERT_GE(root, 0);
    EXPECT_EQ(-1, HWFS_Delete(&s.hwfs, root)) << "the root stays";
    HWFS_Close(&s.hwfs, root);
    EXPECT_EQ(kDataBlocks, HardwareMemory_CountFreeBlocks(&s.memory));

    MemoryStore again(s.medium.bytes);
    EXPECT_EQ(-1, HWFS_Open(&again.hwfs, "/PIO", "d"));
}

TEST(HWFS, OutOfSpaceLeavesTheStoredFilesAsTheyWere) {
    MemoryStore s;
    CaptureStdout quiet;
    ASSERT_EQ(0, Save(&s.hwfs, "keep", Pattern(100, 3)));
    // Fill every remaining data block, then one byte more.
    const uint32_t free = HardwareMemory_CountFreeBlocks(&s.memory);
    ASSERT_EQ(0, Save(&s.hwfs, "hog", Pattern(free * 56, 4)));
    EXPECT_EQ(0u, HardwareMemory_CountFreeBlocks(&s.memory));
    int fd = HWFS_Open(&s.hwfs, "hog", "a");
    EXPECT_EQ(-1, HWFS_Write(&s.hwfs, fd, "x", 1));
    EXPECT_EQ(HWFS_Error_OutOfSpace, errno);
    EXPECT_EQ(free * 56, HWFS_GetSize(&s.hwfs, fd));
    HWFS_Close(&s.hwfs, fd);
    EXPECT_EQ(-1, HWFS_Open(&s.hwfs, "keep", "w")) << "a truncating open needs a fresh block first";
    EXPECT_EQ(HWFS_Error_OutOfSpace, errno);
    EXPECT_EQ(-1, Save(&s.hwfs, "new", "y"));
    // The content survives because the truncating open asks for its fresh block before it gives up
    // the old chain.
    EXPECT_EQ(Pattern(100, 3), Load(&s.hwfs, "keep"));
    EXPECT_EQ(Pattern(free * 56, 4), Load(&s.hwfs, "hog"));
    ExpectNoLostOrSharedBlocks(&s.hwfs, "full");
}

TEST(HWFS, DamagedStartBlockFormatsOnlyAMediumWithoutRecords) {
    CaptureStdout out;
    MemoryStore s;
    ASSERT_EQ(0, Save(&s.hwfs, "/PIO/0.pio", Pattern(80, 1)));
    struct Case {
        const char* what;
        int byte;     // the byte of block 0 that is changed
        uint8_t value;
    };
    const Case cases[] = {{"CRC", 62, 0x00}, {"magic", 0, 'X'}, {"version", 3, 2}, {"sanity", 4, 'X'}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = s.medium.bytes;
        bytes[c.byte] = c.value;
        // After a field is changed the CRC is made right again, so that the start fails on the
        // field itself. Otherwise these three rows would just repeat the CRC row.
        if (c.byte != 62) {
            const uint16_t crc = crc16(1337, bytes.data(), 62);
            bytes[62] = static_cast<uint8_t>(crc >> 8);
            bytes[63] = static_cast<uint8_t>(crc);
        }
        MemoryStore damaged(bytes);
        EXPECT_EQ(-1, damaged.initResult) << c.what;
        EXPECT_EQ(0u, damaged.medium.writes) << c.what << ": nothing written over the records";
        EXPECT_EQ(bytes, damaged.medium.bytes) << c.what;
        // After a failed start the operations must refuse as well, or an open for writing could
        // put new entries over records that were not loaded.
        EXPECT_EQ(-1, HWFS_Open(&damaged.hwfs, "/PIO/0.pio", "w")) << c.what;
        EXPECT_EQ(-1, HWFS_MakeDir(&damaged.hwfs, "/x")) << c.what;
    }

    // Only cleared blocks behind a damaged start block (a format cut short): formatted.
    MemoryMedium cleared;
    HardwareMemory mem;
    cleared.Attach(&mem);
    ASSERT_EQ(0, HardwareMemory_Format(&mem));
    MemoryStore fresh(cleared.bytes);
    EXPECT_EQ(0, fresh.initResult);
    EXPECT_EQ(0, Save(&fresh.hwfs, "device", "x"));

    // A medium that cannot be read is not formatted either.
    MemoryStore unread(s.medium.bytes);
    unread.medium.failReads = true;
    unread.medium.writes = 0;
    EXPECT_EQ(-1, HWFS_Initialize(&unread.hwfs, &unread.memory));
    EXPECT_EQ(HWFS_Error_IORead, errno);
    EXPECT_EQ(0u, unread.medium.writes);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("but the store holds records: not formatted")) << text;
}

TEST(HWFS, DamagedTableBlocksLoseOnlyTheirEntriesAndTheRootIsMadeAgain) {
    MemoryStore s;
    CaptureStdout out;
    ASSERT_EQ(0, HWFS_MakeDir(&s.hwfs, "/PIO"));  // entry 1, block 1 with the root
    for (int i = 0; i < 6; i++) {
        const std::string path = "/PIO/" + std::to_string(i) + ".pio";  // entries 2 to 7
        ASSERT_EQ(0, Save(&s.hwfs, path.c_str(), Pattern(60, i)));
    }
    std::vector<uint8_t> bytes = s.medium.bytes;
    // Entry i lies in table block 1 + i / 3, and file n is entry n + 2: file 0 is in block 1,
    // files 1 to 3 in block 2, files 4 and 5 in block 3. One flipped byte without a matching CRC
    // spoils the whole block; in block 1 the flipped byte is part of the CRC itself.
    bytes[2 * 64 + 20] ^= 0xFF;  // block 2: entries 3, 4, 5 (files 1, 2, 3)
    bytes[1 * 64 + 62] ^= 0xFF;  // block 1: the root, "/PIO" and file 0
    MemoryStore damaged(bytes);
    ASSERT_EQ(0, damaged.initResult);
    // "/PIO" was lost with block 1, so its files are unreachable by path; the root is back.
    EXPECT_EQ(-1, HWFS_Open(&damaged.hwfs, "/PIO/4.pio", "r"));
    EXPECT_EQ(HWFS_Error_NotFound, errno);
    EXPECT_EQ(0, damaged.hwfs.m_Table[3].m_Type);
    // The directory made again takes the first free entry, the one "/PIO" had: the files of the
    // surviving block 3 (entries 6 and 7) are found under it again.
    ASSERT_EQ(0, HWFS_MakeDir(&damaged.hwfs, "/PIO"));
    EXPECT_EQ(Pattern(60, 4), Load(&damaged.hwfs, "/PIO/4.pio"));
    EXPECT_EQ(Pattern(60, 5), Load(&damaged.hwfs, "/PIO/5.pio"));
    EXPECT_EQ(-1, HWFS_Open(&damaged.hwfs, "/PIO/1.pio", "r"));
    for (uint32_t b = 1; b <= 42; b++) EXPECT_EQ(0, HardwareMemory_ReadBlock(&damaged.memory, b, nullptr)) << b;
    // The blocks of the lost files were given back; the survivors' blocks were not.
    ExpectNoLostOrSharedBlocks(&damaged.hwfs, "after the repair");
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("HWFS: table block 1 is damaged")) << text;
    EXPECT_NE(std::string::npos, text.find("HWFS: table block 2 is damaged")) << text;
    EXPECT_NE(std::string::npos, text.find("HWFS: the root entry was lost and is made again")) << text;
}

// A power cut at every write of an operation, the write where it strikes torn half-way or not
// made at all: after the next start the file holds what it held before, what the operation
// meant it to hold, or nothing (the board model then takes the record from the board again),
// never a mixture; the other files are untouched and no block is lost or shared.
TEST(HWFS, APowerCutAtAnyWriteNeverLeavesAMixedRecord) {
    // Both records have 80 bytes, so a mixture cannot be told by its size, but their bytes differ
    // at every position. The 70 extra bytes start 24 bytes into the second block and need a third.
    const std::string oldRecord = Pattern(80, 1);
    const std::string newRecord = Pattern(80, 2);
    const std::string extra = Pattern(70, 5);
    struct Op {
        const char* what;
        const char* path;
        int (*run)(HWFS*, const std::string& newRecord, const std::string& extra);
        std::string before, after;
    };
    const Op ops[] = {
        {"rewrite", "/PIO/7.pio", [](HWFS* f, const std::string& n, const std::string&) { return Save(f, "/PIO/7.pio", n); },
         oldRecord, newRecord},
        {"create", "/PIO/8.pio", [](HWFS* f, const std::string& n, const std::string&) { return Save(f, "/PIO/8.pio", n); },
         "<error 3>", newRecord},
        {"append", "/PIO/7.pio",
         [](HWFS* f, const std::string&, const std::string& x) {
             const int fd = HWFS_Open(f, "/PIO/7.pio", "a");
             const int r = fd < 0 ? -1 : HWFS_Write(f, fd, x.data(), static_cast<uint32_t>(x.size()));
             HWFS_Close(f, fd);
             return r;
         },
         oldRecord, oldRecord + extra},
        {"delete", "/PIO/7.pio",
         [](HWFS* f, const std::string&, const std::string&) {
             // Opening for writing truncates the file, so a cut between this and the deletion can
             // leave an empty file, which the check below accepts.
             const int fd = HWFS_Open(f, "/PIO/7.pio", "w");
             return fd < 0 ? -1 : HWFS_Delete(f, fd);
         },
         oldRecord, "<error 3>"},
    };
    // Entries: root, "/PIO" and "7.pio" share table block 1; "other" sits in block 2, filled up
    // so that a new file lands in block 3. (A table block torn in the middle loses its three
    // entries: the layout holds no second copy.)
    MemoryStore base;
    ASSERT_EQ(0, Save(&base.hwfs, "/PIO/7.pio", oldRecord));
    ASSERT_EQ(0, Save(&base.hwfs, "other", Pattern(130, 3)));
    ASSERT_EQ(0, HWFS_MakeDir(&base.hwfs, "/x4"));
    ASSERT_EQ(0, HWFS_MakeDir(&base.hwfs, "/x5"));
    // With entries 0 to 5 taken, a new file becomes entry 6 in block 3. If the calls above changed
    // their order, a torn table write could take "other" with it and fail the check on that file.
    ASSERT_EQ(3, HWFS_TableFindName(&base.hwfs, 0, "other"));

    for (const Op& op : ops) {
        // How many writes the operation makes.
        MemoryStore probe(base.medium.bytes);
        // A run without a cut counts the operation's writes, and the reset drops those made at the
        // start. The range of cuts follows from this count, so it adapts when an operation needs
        // more writes.
        probe.medium.writes = 0;
        ASSERT_EQ(0, op.run(&probe.hwfs, newRecord, extra)) << op.what;
        EXPECT_EQ(op.after, Load(&probe.hwfs, op.path)) << op.what;
        const uint32_t total = probe.medium.writes;
        ASSERT_GE(total, 2u) << op.what;

        int sawBefore = 0, sawAfter = 0;
        // The range includes the total itself, where the cut comes after the last write and the
        // operation is complete. With 32 torn bytes, half of the 64-byte block is written at the
        // cut.
        for (uint32_t cut = 0; cut <= total; cut++) {
            for (uint32_t torn : {0u, 32u}) {
                std::unique_ptr<MemoryStore> next;
                {
                    CaptureStdout quiet;  // the verify failures after the cut
                    MemoryStore run(base.medium.bytes);
                    run.medium.writes = 0;
                    run.medium.cutAfterWrites = cut;
                    run.medium.tornBytes = torn;
                    (void)op.run(&run.hwfs, newRecord, extra);
                    // Built while the output is still captured, since this start may report
                    // damage; the pointer carries the store out of the inner scope.
                    next = std::make_unique<MemoryStore>(run.medium.bytes);
                }
                MemoryStore& after = *next;
                const std::string where = std::string(op.what) + ", cut at write " + std::to_string(cut) +
                                          (torn ? " torn" : "");
                ASSERT_EQ(0, after.initResult) << where;
                const std::string got = Load(&after.hwfs, op.path);
                // An empty file or some other error text is accepted but counted in neither tally.
                // The two checks after the loops keep this from hiding an operation that loses the
                // record at every cut.
                if (got == op.before) sawBefore++;
                else if (got == op.after) sawAfter++;
                else if (!got.empty() && got.rfind("<error", 0) != 0)
                    ADD_FAILURE() << where << ": a mixed record of " << got.size() << " bytes";
                EXPECT_EQ(Pattern(130, 3), Load(&after.hwfs, "other")) << where;
                ExpectNoLostOrSharedBlocks(&after.hwfs, where.c_str());
                // And the store takes the record again.
                EXPECT_EQ(0, Save(&after.hwfs, op.path, newRecord)) << where;
                EXPECT_EQ(newRecord, Load(&after.hwfs, op.path)) << where;
                ExpectNoLostOrSharedBlocks(&after.hwfs, (where + ", saved again").c_str());
            }
        }
        EXPECT_GT(sawBefore, 0) << op.what;
        EXPECT_GT(sawAfter, 0) << op.what;
    }
}

TEST(HWFS, UnreachableBlocksInUseAreReclaimedAtStart) {
    MemoryStore s;
    ASSERT_EQ(0, Save(&s.hwfs, "kept", Pattern(150, 1)));
    // Three blocks in use that no entry reaches, and one marked bad, which is left alone.
    for (uint32_t b : {300u, 301u, 450u, 200u}) ASSERT_EQ(0, HWFS_AllocateBlock(&s.hwfs, b, 0));
    s.medium.Block(200)[2] = 0x70;
    const uint32_t freeBefore = HardwareMemory_CountFreeBlocks(&s.memory);
    MemoryStore again(s.medium.bytes);
    ASSERT_EQ(0, again.initResult);
    // "kept" has 3 blocks and 4 were taken by hand, so 462 were free before the start and 465 are
    // after it; block 200 is not given back.
    EXPECT_EQ(freeBefore + 3, HardwareMemory_CountFreeBlocks(&again.memory));
    EXPECT_EQ(0x70, again.medium.Block(200)[2]);
    EXPECT_EQ(Pattern(150, 1), Load(&again.hwfs, "kept"));
}

TEST(HWFS, ChainsThatLoopOrLeaveTheDataBlocksStopWithAnError) {
    MemoryStore s;
    CaptureStdout quiet;
    ASSERT_EQ(0, Save(&s.hwfs, "loop", Pattern(150, 1)));
    int fd = HWFS_Open(&s.hwfs, "loop", "r");
    const uint32_t first = HWFS_GetStartBlock(&s.hwfs, fd);
    const uint32_t third = HWFS_GetBlockByIndex(&s.hwfs, fd, 2);
    HWFS_Close(&s.hwfs, fd);
    struct Case {
        const char* what;
        uint32_t next;  // what the third block's next field is made to say
        int error;
    };
    const Case cases[] = {
        {"back to the first block", first, HWFS_Error_IORead},
        {"into the table", 5, HWFS_Error_InvalidBlockType},
        {"past the medium", 600, HWFS_Error_InvalidBlockType},
    };
    for (const Case& c : cases) {
        MemoryStore bad(s.medium.bytes);
        uint8_t* p = nullptr;
        ASSERT_EQ(0, HardwareMemory_ReadBlock(&bad.memory, third, &p));
        uint8_t payload[59];
        std::memcpy(payload, p, 59);
        payload[1] = static_cast<uint8_t>(c.next >> 8);
        payload[2] = static_cast<uint8_t>(c.next);
        // The changed payload goes back through HardwareMemory_WriteBlock, so the block itself
        // still reads well and the error comes from its link. The number is split high byte first:
        // 600 becomes 2 and 88.
        std::memcpy(HardwareMemory_GetWriteBuffer(&bad.memory), payload, 59);
        ASSERT_EQ(0, HardwareMemory_WriteBlock(&bad.memory, third));
        // The size claims more than the chain holds, so the read runs into the bad link.
        bad.hwfs.m_Table[HWFS_TableFindName(&bad.hwfs, 0, "loop")].m_Size = 40000;
        fd = HWFS_Open(&bad.hwfs, "loop", "r");
        ASSERT_GE(fd, 0);
        std::vector<char> buf(40000);
        EXPECT_EQ(-1, HWFS_Read(&bad.hwfs, fd, buf.data(), 40000)) << c.what;
        EXPECT_EQ(c.error, errno) << c.what;
        HWFS_Close(&bad.hwfs, fd);
        // Truncating has to let go of a chain without trusting its bad link. The check after the
        // next start shows that no block was lost by this and that no table block was taken for
        // data.
        fd = HWFS_Open(&bad.hwfs, "loop", "w");
        EXPECT_GE(fd, 0) << c.what << ": a broken chain can still be rewritten";
        HWFS_Close(&bad.hwfs, fd);
        MemoryStore after(bad.medium.bytes);
        EXPECT_EQ(0, after.initResult);
        ExpectNoLostOrSharedBlocks(&after.hwfs, c.what);
    }
}
