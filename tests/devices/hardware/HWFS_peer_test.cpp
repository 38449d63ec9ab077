// The board store checked from the outside: an independent Python reader and writer of the
// documented layout (tests/peers/hwfs_decode/hwfs_decode.py) decodes the "hardware.dat" this
// code writes, and this code reads an image the Python side built.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/util/FileEEPROM.h"
#include "core/util/hex.h"
#include "devices/hardware/HWFS.h"
#include "tests/support/TestSupport.h"

using vz::test::ReadFile;
using vz::test::RunCommand;
using vz::test::ShellQuote;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {

// FileEEPROM returns the number of bytes moved, while the memory layer expects 0 for success.
// Anything but the full length, a short read included, becomes -1. The user pointer is the
// FileEEPROM handed over at initialisation.
int FileRead(void* user, uint32_t offset, uint8_t* buffer, uint32_t length) {
    return FileEEPROM_Read(static_cast<FileEEPROM*>(user), offset, buffer, length) == static_cast<int>(length) ? 0 : -1;
}
int FileWrite(void* user, uint32_t offset, const uint8_t* data, uint32_t length) {
    return FileEEPROM_Write(static_cast<FileEEPROM*>(user), offset, data, length) == static_cast<int>(length) ? 0 : -1;
}

std::string Script() { return std::string(vz::test::SourceDir()) + "/tests/peers/hwfs_decode/hwfs_decode.py"; }

// The caller owns the returned tree and must release it. NULL comes back when the output is not
// JSON, so callers check before using it. The image name goes into the shell line unquoted and
// must be a plain file name.
json_t* Decode(const char* image) {
    int status = -1;
    const std::string out = RunCommand("/usr/bin/python3 " + ShellQuote(Script()) + " decode " + image, &status);
    EXPECT_EQ(0, status) << out;
    json_error_t err;
    json_t* j = json_loads(out.c_str(), 0, &err);
    EXPECT_NE(nullptr, j) << out;
    return j;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    // The byte has to be unsigned: a negative char would shift to a negative index into the
    // digits.
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Byte i is 13*i + 17*seed + 3, cut to eight bits, so seed 1 starts 20, 33, 46. The sequence
// repeats only after 256 bytes, so neighbouring 56-byte blocks differ and a swapped or lost block
// shows up.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 17 + 3) & 0xFF);
    return s;
}

// A store on a real file, in three layers that each work through the one before. The lower layers
// are passed on by address, so the object has to stay where it was built.
struct FileStore {
    FileEEPROM file{};
    HardwareMemory memory{};
    HWFS hwfs{};
    int init = -1;
    explicit FileStore(const char* path) {
        // When the file cannot be opened, init stays -1 and the upper layers are never set up;
        // tests check init before they use the store.
        if (FileEEPROM_Initialize(&file, path) < 0) return;
        HardwareMemory_Initialize(&memory, &file, 32768, &FileRead, &FileWrite);
        init = HWFS_Initialize(&hwfs, &memory);
    }
    ~FileStore() { FileEEPROM_Dispose(&file); }
    // Returns 0 when all went well and a negative number when the file cannot be opened. Mode "w"
    // replaces what the file held.
    int Save(const char* path, const std::string& content) {
        const int fd = HWFS_Open(&hwfs, path, "w");
        if (fd < 0) return -1;
        const int r = HWFS_Write(&hwfs, fd, content.data(), static_cast<uint32_t>(content.size()));
        HWFS_Close(&hwfs, fd);
        return r;
    }
    // Errors come back as marker texts that match none of the test patterns, so a failed load
    // shows up in the comparison itself. An empty file is not read at all.
    std::string Load(const char* path) {
        const int fd = HWFS_Open(&hwfs, path, "r");
        if (fd < 0) return "<missing>";
        std::string out(HWFS_GetSize(&hwfs, fd), '\0');
        const int n = out.empty() ? 0 : HWFS_Read(&hwfs, fd, out.data(), static_cast<uint32_t>(out.size()));
        HWFS_Close(&hwfs, fd);
        return n < 0 ? "<unreadable>" : out.substr(0, static_cast<size_t>(n));
    }
};

}  // namespace

TEST(HWFSPeer, ZeroFilledHardwareDatIsFormattedAsDocumented) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("hardware.dat", std::string(32768, '\0')));
    {
        // The inner block ends the store's life and closes the file before the Python side reads
        // it.
        FileStore store("hardware.dat");
        ASSERT_EQ(0, store.init);
    }
    ASSERT_EQ(32768u, ReadFile("hardware.dat").size());
    json_t* j = Decode("hardware.dat");
    ASSERT_NE(nullptr, j);
    EXPECT_STREQ("56436001564f5245", json_string_value(json_object_get(json_object_get(j, "start"), "hex")));
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(j, "start"), "crc_ok")));
    EXPECT_EQ(42, json_integer_value(json_object_get(j, "table_ok")));
    EXPECT_EQ(0u, json_array_size(json_object_get(j, "bad_crc"))) << "every one of the 512 blocks checks";
    // The 32768 bytes are 512 blocks of 64. The start block and the 42 table blocks are taken,
    // which leaves 469.
    EXPECT_EQ(512 - 43, json_integer_value(json_object_get(j, "free")));
    json_t* entries = json_object_get(j, "entries");
    ASSERT_EQ(1u, json_object_size(entries));
    json_t* root = json_object_get(entries, "0");
    EXPECT_EQ(1, json_integer_value(json_object_get(root, "type")));
    EXPECT_STREQ("/", json_string_value(json_object_get(root, "name")));
    // The root is entry 0 and its own parent.
    EXPECT_EQ(0, json_integer_value(json_object_get(root, "parent")));
    json_decref(j);
}

TEST(HWFSPeer, FilesWrittenHereDecodeThereWithTheirChains) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("hardware.dat", std::string(32768, '\0')));
    struct Case {
        const char* path;
        std::string content;
    };
    // No directory is made beforehand, so saving also has to create /PIO and the nested /logs/a.
    // The sizes cover a part block, several blocks and no content.
    const Case cases[] = {
        {"/device", Pattern(32, 1)},      {"/PIO/0.pio", Pattern(80, 2)}, {"/PIO/12.pio", Pattern(46, 3)},
        {"/logs/a/ABCDEFGH", Pattern(700, 4)}, {"/empty", ""},
    };
    uint32_t freeBlocks = 0;
    {
        FileStore store("hardware.dat");
        ASSERT_EQ(0, store.init);
        for (const Case& c : cases) ASSERT_EQ(0, store.Save(c.path, c.content)) << c.path;
        ASSERT_EQ(0, store.Save("/PIO/0.pio", Pattern(80, 5)));  // rewritten: the old chain goes
        // 700 bytes fill twelve blocks of 56 and 28 bytes of a thirteenth, so the four added bytes
        // fit there and the chain stays at 13.
        const int fd = HWFS_Open(&store.hwfs, "/logs/a/ABCDEFGH", "a");
        ASSERT_EQ(0, HWFS_Write(&store.hwfs, fd, "tail", 4));
        HWFS_Close(&store.hwfs, fd);
        // Counted while the store is still open and compared below with the Python side's own
        // count. A block left behind by the rewritten file would show up as a difference.
        freeBlocks = HardwareMemory_CountFreeBlocks(&store.memory);
    }
    json_t* j = Decode("hardware.dat");
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(0u, json_array_size(json_object_get(j, "bad_crc")));
    json_t* files = json_object_get(j, "files");
    for (const Case& c : cases) {
        std::string want = c.content;
        if (std::strcmp(c.path, "/PIO/0.pio") == 0) want = Pattern(80, 5);
        if (std::strcmp(c.path, "/logs/a/ABCDEFGH") == 0) want += "tail";
        const char* got = json_string_value(json_object_get(files, c.path));
        ASSERT_NE(nullptr, got) << c.path;
        EXPECT_EQ(Hex(want), got) << c.path;
    }
    EXPECT_EQ(5u, json_object_size(files));
    EXPECT_EQ(13u, json_array_size(json_object_get(json_object_get(j, "chains"), "/logs/a/ABCDEFGH")))
        << "704 bytes in 56-byte blocks";
    EXPECT_EQ(static_cast<json_int_t>(freeBlocks), json_integer_value(json_object_get(j, "free")));
    json_decref(j);
}

TEST(HWFSPeer, AnImageBuiltFromTheLayoutReadsBackHere) {
    TempWorkDir dir;
    // 150 bytes need three blocks of 56, as many as the chain of LONGNAME names; the 80-byte file
    // has two and the 32-byte one has one.
    const std::string big = Pattern(150, 7);
    // A chain that runs backwards and jumps, a name of exactly 8 characters, a nested directory.
    const std::string plan = std::string("{\"dirs\": [[1, 0, \"PIO\"], [5, 1, \"sub\"]], \"files\": [") +
                             "[2, 1, \"0.pio\", \"" + Hex(Pattern(80, 8)) + "\", [300, 77]]," +
                             "[4, 0, \"device\", \"" + Hex(Pattern(32, 9)) + "\", [44]]," +
                             "[9, 5, \"LONGNAME\", \"" + Hex(big) + "\", [511, 43, 200]]]}";
    int status = -1;
    // In the plan a directory is its entry number, its parent's number and its name; a file adds
    // its content in hex and its chain of blocks. Entry 9 lies under 5 (sub), which lies under 1
    // (PIO), and so becomes /PIO/sub/LONGNAME.
    const std::string out = RunCommand("/usr/bin/python3 " + ShellQuote(Script()) + " build hardware.dat " +
                                       ShellQuote(plan), &status);
    ASSERT_EQ(0, status) << out;
    FileStore store("hardware.dat");
    ASSERT_EQ(0, store.init);
    EXPECT_EQ(Pattern(80, 8), store.Load("/PIO/0.pio"));
    // A path without a leading slash is found from the root.
    EXPECT_EQ(Pattern(32, 9), store.Load("device"));
    EXPECT_EQ(big, store.Load("/PIO/sub/LONGNAME"));
    // The 6 are the blocks of the three chains: 2 + 1 + 3. A smaller or larger count would mean
    // that opening the image had changed it.
    EXPECT_EQ(512u - 43 - 6, HardwareMemory_CountFreeBlocks(&store.memory)) << "nothing reclaimed from the files";
    // A read of 46 bytes from the 32-byte record copies the zeros behind it.
    const int fd = HWFS_Open(&store.hwfs, "device", "r");
    char buf[46];
    // The result is the length asked for, not the 32 bytes the file holds, so a reader who needs
    // the true length must take it from HWFS_GetSize.
    EXPECT_EQ(46, HWFS_Read(&store.hwfs, fd, buf, 46));
    EXPECT_EQ(std::string(14, '\0'), std::string(buf + 32, 14));
    HWFS_Close(&store.hwfs, fd);
}
