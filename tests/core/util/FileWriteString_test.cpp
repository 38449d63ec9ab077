#include <gtest/gtest.h>

#include <string>

#include "core/util/File.h"
#include "tests/support/TestSupport.h"

TEST(File_WriteStringToPath, CreatesTruncatesAppendsAndReportsFailures) {
    vz::test::TempWorkDir dir;
    EXPECT_EQ(0, File_Exist("note.txt"));
    EXPECT_EQ(0, File_WriteStringToPath("note.txt", "first", 0));
    EXPECT_EQ(1, File_Exist("note.txt"));
    EXPECT_EQ(0, File_WriteStringToPath("note.txt", " second", 1));
    EXPECT_EQ("first second", vz::test::ReadFile("note.txt"));
    EXPECT_EQ(0, File_WriteStringToPath("note.txt", "new", 0));
    EXPECT_EQ("new", vz::test::ReadFile("note.txt"));
    // Any flag other than 1 truncates.
    EXPECT_EQ(0, File_WriteStringToPath("note.txt", "two", 2));
    EXPECT_EQ("two", vz::test::ReadFile("note.txt"));
    EXPECT_EQ(0, File_WriteStringToPath("empty.txt", "", 0));
    EXPECT_EQ(1, File_Exist("empty.txt"));
    EXPECT_EQ("", vz::test::ReadFile("empty.txt"));

    EXPECT_EQ(-1, File_WriteStringToPath("no/such/folder/x", "x", 0));
    EXPECT_EQ(-1, File_WriteStringToPath("null.txt", nullptr, 0));
    // A device that takes no bytes: the loss shows at the latest when the stream is closed.
    EXPECT_EQ(-2, File_WriteStringToPath("/dev/full", "lost", 1));

    // A folder exists too; a path of 1024 bytes or more is refused, not cut.
    EXPECT_EQ(1, File_Exist("."));
    const std::string longPath(1024, 'a');
    EXPECT_EQ(0, File_Exist(longPath.c_str()));
    EXPECT_EQ(-1, File_WriteStringToPath(longPath.c_str(), "x", 0));
    EXPECT_EQ(0, File_Exist(nullptr));
}
