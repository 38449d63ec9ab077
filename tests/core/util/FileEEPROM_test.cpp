/*
 * Tests a byte store kept in a file: opening or creating it, reading and writing at offsets,
 * zeroing ranges, and the form that allocates its own record. Each test works in a temporary
 * directory and compares the store's answers with the file as read separately, so the known size
 * and the real contents are checked against each other. Data must be flushed or the store closed
 * before written bytes are compared this way. Failure cases look at return codes, captured
 * messages and allocation counts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/FileEEPROM.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

TEST(FileEEPROM, InitializeCreatesOnlyWhatIsMissing) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("empty.dat", ""));
    ASSERT_TRUE(WriteFile("full.dat", "0123456789"));
    struct Case {
        const char* path;
        int result;
        uint64_t size;
    };
    // The result is 1 for a store that starts out empty, whether the file was missing or had no
    // bytes, and 0 when there was data to keep.
    const Case cases[] = {{"new.dat", 1, 0}, {"empty.dat", 1, 0}, {"full.dat", 0, 10}};
    for (const Case& c : cases) {
        FileEEPROM s;
        EXPECT_EQ(c.result, FileEEPROM_Initialize(&s, c.path)) << c.path;
        EXPECT_EQ(c.size, s.size) << c.path;
        EXPECT_NE(nullptr, s.file);
        FileEEPROM_Dispose(&s);
        // Disposing twice must do no harm, since the first call has already cleared the record.
        FileEEPROM_Dispose(&s);
        EXPECT_EQ(nullptr, s.path);
    }
    EXPECT_TRUE(FileExists("new.dat"));
    EXPECT_EQ("0123456789", ReadFile("full.dat"));

    // Opening fails for another reason than a missing file: nothing is created or truncated.
    ASSERT_EQ(0, mkdir("folder.dat", 0777));
    ASSERT_TRUE(WriteFile("folder.dat/inside", "x"));
    // Opening a link whose target is missing reports the same error as a missing file. The store
    // has to tell them apart, or it would create a file where the link points.
    ASSERT_EQ(0, symlink("nowhere/at/all", "dangling.dat"));
    CaptureStdout out;
    FileEEPROM s;
    EXPECT_EQ(-2, FileEEPROM_Initialize(&s, "folder.dat"));
    FileEEPROM_Dispose(&s);
    EXPECT_EQ(-2, FileEEPROM_Initialize(&s, "dangling.dat")) << "not created through a link";
    FileEEPROM_Dispose(&s);
    EXPECT_EQ(-1, FileEEPROM_Initialize(&s, nullptr));
    // The temporary string lives until the call returns, so its pointer stays valid. A path of
    // 1024 characters is refused like a null one, with -1 and not the -2 of a failed open.
    EXPECT_EQ(-1, FileEEPROM_Initialize(&s, std::string(1024, 'p').c_str()));
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("Failed to open folder.dat\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Failed to open dangling.dat\r\n")) << text;
    EXPECT_EQ("x", ReadFile("folder.dat/inside"));
    EXPECT_FALSE(FileExists("nowhere"));
}

TEST(FileEEPROM, WritePastTheEndFillsWithZeros) {
    TempWorkDir dir;
    FileEEPROM s;
    ASSERT_EQ(1, FileEEPROM_Initialize(&s, "store.dat"));
    std::string block(64, '\0');
    // The values run from 0xA0 to 0xDF and contain no zero, so data cannot be mistaken for the
    // filled gap.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(0xA0 + i);
    EXPECT_EQ(64, FileEEPROM_Write(&s, 1000, block.data(), 64));
    EXPECT_EQ(1064u, s.size);
    // Without the flush, written bytes could still sit in the stream's buffer when the file is
    // read separately.
    FileEEPROM_Flush(&s);
    const std::string file = ReadFile("store.dat");
    ASSERT_EQ(1064u, file.size());
    EXPECT_EQ(std::string(1000, '\0'), file.substr(0, 1000));
    EXPECT_EQ(block, file.substr(1000));

    // A null buffer writes zeros; a write inside the store changes only its bytes.
    EXPECT_EQ(40, FileEEPROM_Write(&s, 1010, nullptr, 40));
    EXPECT_EQ(3, FileEEPROM_Write(&s, 5, "abc", 3));
    EXPECT_EQ(1064u, s.size);
    FileEEPROM_Close(&s);
    const std::string after = ReadFile("store.dat");
    ASSERT_EQ(1064u, after.size());
    EXPECT_EQ("abc", after.substr(5, 3));
    EXPECT_EQ(std::string(40, '\0'), after.substr(1010, 40));
    EXPECT_EQ(block.substr(50), after.substr(1050));
    EXPECT_EQ(block.substr(0, 10), after.substr(1000, 10));

    // Reopened, the store knows its size and data.
    ASSERT_EQ(0, FileEEPROM_Open(&s));
    EXPECT_EQ(1064u, s.size);
    char three[3];
    EXPECT_EQ(3, FileEEPROM_Read(&s, 5, three, 3));
    EXPECT_EQ("abc", std::string(three, 3));
    FileEEPROM_Dispose(&s);
}

TEST(FileEEPROM, ReadsAreCutAtTheEndAndZeroFilled) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("store.dat", "0123456789"));
    FileEEPROM s;
    ASSERT_EQ(0, FileEEPROM_Initialize(&s, "store.dat"));
    struct Case {
        uint32_t offset;
        uint32_t len;
        int result;
        std::string bytes;  // the whole buffer afterwards
    };
    // At offset 6 four bytes remain of the eight wanted: the result is 4 and the rest of the
    // buffer is zeroed. Starting at the end or beyond gives -2, and even then the buffer is
    // cleared.
    const Case cases[] = {
        {0, 4, 4, "0123"},
        {6, 8, 4, std::string("6789\0\0\0\0", 8)},
        {9, 1, 1, "9"},
        {10, 4, -2, std::string(4, '\0')},
        {4000000000u, 4, -2, std::string(4, '\0')},
        {3, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // The additional byte is a guard against writing past len, and it keeps the buffer
        // non-empty for the row with length 0.
        std::vector<char> buf(c.len + 1, 'x');
        EXPECT_EQ(c.result, FileEEPROM_Read(&s, c.offset, buf.data(), c.len)) << c.offset;
        EXPECT_EQ(c.bytes, std::string(buf.data(), c.len)) << c.offset;
        EXPECT_EQ('x', buf[c.len]) << "nothing past len";
    }
    // Another writer extended the file: the store looks at the file system again.
    FILE* other = std::fopen("store.dat", "ab");
    ASSERT_NE(nullptr, other);
    std::fputs("ABCDEF", other);
    std::fclose(other);
    char buf[8];
    // Offset 10 was the end of the store as last known. The read succeeds only because the size is
    // looked up again and grows to 16.
    EXPECT_EQ(6, FileEEPROM_Read(&s, 10, buf, 8));
    EXPECT_EQ(std::string("ABCDEF\0\0", 8), std::string(buf, 8));
    EXPECT_EQ(16u, s.size);
    FileEEPROM_Dispose(&s);

    CaptureStdout out;
    EXPECT_EQ(-1, FileEEPROM_Read(&s, 0, buf, 1)) << "closed";
    EXPECT_EQ(-1, FileEEPROM_Write(&s, 0, buf, 1));
    EXPECT_EQ(-1, FileEEPROM_Format(&s, 0, 1));
    EXPECT_EQ(-1, FileEEPROM_SetPosition(&s, 0));
    EXPECT_NE(std::string::npos, out.Stop().find("FileEEPROM_Write failed: File not opened!\r\n"));
}

TEST(FileEEPROM, FormatGrowsTheKnownSizeAndNeverShrinksIt) {
    TempWorkDir dir;
    FileEEPROM s;
    ASSERT_EQ(1, FileEEPROM_Initialize(&s, "ts.dat"));
    ASSERT_EQ(0, FileEEPROM_Format(&s, 0, 52));
    EXPECT_EQ(52u, s.size);
    // Starts beyond the end at 52, so the gap up to 100 has to be filled as well for the file to
    // be 120 zeros.
    ASSERT_EQ(0, FileEEPROM_Format(&s, 100, 20));
    EXPECT_EQ(120u, s.size) << "offset + count";
    EXPECT_EQ(std::string(120, '\0'), ReadFile("ts.dat"));
    ASSERT_EQ(5, FileEEPROM_Write(&s, 0, "hello", 5));
    // Zeroes one byte in the middle: "hello" becomes "he", a NUL and "lo", and the size does not
    // fall back to 3.
    ASSERT_EQ(0, FileEEPROM_Format(&s, 2, 1));
    EXPECT_EQ(120u, s.size);
    char buf[5];
    EXPECT_EQ(5, FileEEPROM_Read(&s, 0, buf, 5));
    EXPECT_EQ(std::string("he\0lo", 5), std::string(buf, 5));
    FileEEPROM_Dispose(&s);
}

TEST(FileEEPROM, PointerFormHandsOutOnlyGoodRecords) {
    TempWorkDir dir;
    FileEEPROM* s = nullptr;
    EXPECT_EQ(1, FileEEPROM_InitializePtr("a.dat", &s));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2, FileEEPROM_Write(s, 0, "hi", 2));
    FileEEPROM_DisposePtr(&s);
    EXPECT_EQ(nullptr, s);
    FileEEPROM_DisposePtr(&s);
    EXPECT_EQ("hi", ReadFile("a.dat"));

    ASSERT_EQ(0, mkdir("dir.dat", 0777));
    CaptureStdout out;
    EXPECT_EQ(-2, FileEEPROM_InitializePtr("dir.dat", &s));
    EXPECT_EQ(nullptr, s);
    // A null path gives -2 here, although FileEEPROM_Initialize answers -1. In this form -1 stands
    // for a record that could not be allocated, and -2 for one that could not be initialized.
    EXPECT_EQ(-2, FileEEPROM_InitializePtr(nullptr, &s));
    out.Stop();
    const auto before = WAllocator_GetStats();
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, FileEEPROM_InitializePtr("a.dat", &s));
    WAllocator_FailAfter(2);  // the record, then the path copy
    EXPECT_EQ(-2, FileEEPROM_InitializePtr("a.dat", &s));
    // Switches the forced failure off again, so it cannot reach code that runs later.
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(before.live, WAllocator_GetStats().live) << "nothing leaked";
}
