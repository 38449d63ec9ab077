// File digests and copies checked against md5sum, cmp and diff.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/hex.h"
#include "tests/support/TestSupport.h"

using vz::test::RunCommand;

namespace {
// md5sum prints the digest, blanks and then the name, so the text before the first blank is the
// digest. A failed run is reported here, but the test goes on.
std::string Md5sum(const std::string& path) {
    int status = -1;
    const std::string out = RunCommand("md5sum " + vz::test::ShellQuote(path), &status);
    EXPECT_EQ(0, status) << path;
    return out.substr(0, out.find(' '));
}
}  // namespace

TEST(FilesWithTools, HashesOfFilesMatchMd5sumAndThePositionComesBack) {
    vz::test::TempWorkDir dir;
    // A fixed seed gives the same sizes and contents in every run, so a failure can be repeated.
    std::mt19937 rng(1120);
    // The sizes lie just below, on and just above multiples of 8192, where reading in blocks most
    // easily loses or repeats a byte, plus the empty file.
    std::vector<size_t> sizes = {0, 1, 8191, 8192, 8193, 16384, 16385, 100000};
    for (int i = 0; i < 8; ++i) sizes.push_back(rng() % 40000);
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        const std::string name = "f" + std::to_string(size);
        ASSERT_TRUE(vz::test::WriteFile(name, data));
        const std::string expect = Md5sum(name);

        EXPECT_EQ(expect, MD5_HashFileToString(name.c_str())) << size;
        // The text is left in the shared g_StringBuffer, so a caller that needs it for longer
        // should keep a copy.
        EXPECT_EQ(g_StringBuffer, std::string(expect));

        FILE* f = nullptr;
        ASSERT_EQ(0, File_Open(&f, name.c_str(), "rb"));
        for (long pos : {0L, 100L, static_cast<long>(size / 2), static_cast<long>(size)}) {
            // Small files have no offset 100. For the empty file just position 0 remains.
            if (static_cast<size_t>(pos) > size) continue;
            fseeko(f, pos, SEEK_SET);
            uint8_t digest[16];
            ASSERT_EQ(0, File_Hash(f, nullptr, digest));
            char text[33];
            EXPECT_EQ(expect, hex_toString(digest, 16, text, sizeof(text))) << size << " at " << pos;
            EXPECT_EQ(pos, ftello(f)) << "position restored, size " << size;
            EXPECT_EQ(0, File_Validate(f, nullptr, expect.c_str()));
            EXPECT_EQ(pos, ftello(f));
            // MD5_ValidateFile answers 1 for a match, the reverse of File_Validate, which answers
            // 0.
            EXPECT_EQ(1, MD5_ValidateFile(name.c_str(), digest));
            // One changed bit in the last byte must be enough for a mismatch. The digest is
            // computed anew for the next position.
            digest[15] ^= 0x80;
            EXPECT_EQ(0, MD5_ValidateFile(name.c_str(), digest));
        }
        File_Close(f);

        // A copy is byte for byte the same file.
        const std::string copy = name + ".copy";
        ASSERT_EQ(0, File_Copy(name.c_str(), copy.c_str()));
        int status = -1;
        RunCommand("cmp -s " + name + " " + copy, &status);
        EXPECT_EQ(0, status) << size;
        EXPECT_EQ(0, MD5_CompareFiles(name.c_str(), copy.c_str()));
    }
    // 0 means equal and 1 different; -1 and -2 tell whether the first or the second file could not
    // be read, and the first is looked at first.
    EXPECT_EQ(1, MD5_CompareFiles("f0", "f1"));
    EXPECT_EQ(std::string(32, '0'), MD5_HashFileToString("missing"));
    EXPECT_EQ(-1, MD5_CompareFiles("missing", "f1")) << "an unreadable file is not equal to anything";
    EXPECT_EQ(-2, MD5_CompareFiles("f1", "missing"));
    EXPECT_EQ(-1, MD5_CompareFiles("missing", "missing"));
    uint8_t zero[16] = {};
    // A missing file hashes to a text of zeros, yet a digest of zeros does not validate it: the
    // answer is 255, not 1.
    EXPECT_EQ(255, MD5_ValidateFile("missing", zero));
}

TEST(FilesWithTools, FolderCopyMatchesDiff) {
    vz::test::TempWorkDir dir;
    std::mt19937 rng(77);
    ASSERT_EQ(0, Folder_CreateRecursive("tree/a/b/c"));
    ASSERT_EQ(0, Folder_CreateRecursive("tree/empty"));
    for (const char* name : {"tree/1.json", "tree/a/2.bin", "tree/a/b/3", "tree/a/b/c/4.txt"}) {
        std::string data(rng() % 3000, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        ASSERT_TRUE(vz::test::WriteFile(name, data));
    }
    // A relative link to a folder. With --no-dereference diff compares the links themselves, so a
    // link copied as a real folder would be reported.
    ASSERT_EQ(0, symlink("a/b", "tree/link"));
    vz::test::CaptureStdout out;
    ASSERT_EQ(0, Folder_Copy("tree", "copy"));
    out.Stop();
    int status = -1;
    const std::string diff = RunCommand("diff -r --no-dereference tree copy 2>&1", &status);
    // diff ends with 0 only when it finds no difference, and the empty folder counts too. Its
    // error output is merged into the text shown on failure.
    EXPECT_EQ(0, status) << diff;
    EXPECT_EQ("", diff);
}
