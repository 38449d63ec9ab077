#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(File_WriteStringToPath, ReplacesAStoredFileWholeOrNotAtAll) {
    vz::test::TempWorkDir dir;
    const std::string old(3000, 'o');
    ASSERT_TRUE(vz::test::WriteFile("state.txt", old));
    ASSERT_EQ(0, chmod("state.txt", 0600));
    // The medium fills up in the middle of the new text: the old one stays whole.
    const std::string big(100000, 'n');
    EXPECT_EQ(-2, vz::test::InChildWithFileSizeLimit(5000, [&] { return File_WriteStringToPath("state.txt", big.c_str(), 0); }));
    const std::string kept = vz::test::ReadFile("state.txt");
    EXPECT_EQ(old.size(), kept.size());
    EXPECT_TRUE(kept == old) << "the old content was written over";
    EXPECT_EQ("state.txt\n", vz::test::RunCommand("ls -A")) << "no temporary file left";

    // A replaced file keeps its permissions.
    EXPECT_EQ(0, File_WriteStringToPath("state.txt", "new", 0));
    EXPECT_EQ("new", vz::test::ReadFile("state.txt"));
    struct stat st {};
    ASSERT_EQ(0, stat("state.txt", &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("state.txt\n", vz::test::RunCommand("ls -A"));

    // What is not a stored file (a pipe here, a device on the board) takes the text in place.
    ASSERT_EQ(0, mkfifo("pipe", 0600));
    const int reader = open("pipe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(0, File_WriteStringToPath("pipe", "through", 0));
    char got[16] = {};
    EXPECT_EQ(7, read(reader, got, sizeof(got)));
    EXPECT_STREQ("through", got);
    close(reader);
    ASSERT_EQ(0, lstat("pipe", &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(-2, File_WriteStringToPath("/dev/full", "lost", 0));
}
