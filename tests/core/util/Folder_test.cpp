/*
 * Checks creating, listing, copying, moving and removing folders on real trees in a temporary
 * working folder. MakeSource builds the tree shared by the reader, copy and removal tests, with
 * links that lead to a folder outside it. Those tests then look at that outside folder to prove
 * that no operation went through a link. The remaining tests pin the return codes, which differ
 * from function to function, and the limit on path length.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/tinydir.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {
// Changes into the folder first, so the paths are relative and two trees can be compared. find
// lists links but does not enter them, and every entry is followed by a blank, the last one too.
std::string Tree(const char* folder) {
    return vz::test::RunCommand(std::string("cd ") + folder + " && find . -mindepth 1 | sort | tr '\\n' ' '");
}

bool IsLink(const char* path) {
    // lstat looks at the link itself; stat would follow it and fail on the dangling one.
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder with files, a nested subfolder, a link to a folder outside, a link to a file
// outside and a dangling link.
void MakeSource(TempWorkDir& dir) {
    // The removal test builds the source twice in one working folder. The outside folder survives
    // the first round, and creating it again would fail.
    if (!FileExists("outside")) {
        ASSERT_EQ(0, mkdir("outside", 0777));
        ASSERT_TRUE(WriteFile("outside/precious.txt", "keep me"));
    }
    ASSERT_EQ(0, mkdir("src", 0777));
    ASSERT_EQ(0, mkdir("src/sub", 0777));
    ASSERT_EQ(0, mkdir("src/sub/deeper", 0777));
    ASSERT_TRUE(WriteFile("src/a.txt", "A"));
    ASSERT_TRUE(WriteFile("src/sub/b.json", "{}"));
    ASSERT_TRUE(WriteFile("src/sub/deeper/c", std::string(5000, 'c')));
    // The target is absolute, so the link still leads to the outside folder after it has been
    // copied to another place.
    ASSERT_EQ(0, symlink((dir.Path() + "/outside").c_str(), "src/to-outside"));
    ASSERT_EQ(0, symlink((dir.Path() + "/outside/precious.txt").c_str(), "src/sub/file-link"));
    ASSERT_EQ(0, symlink("nowhere", "src/dangling"));
}
}  // namespace

TEST(Folder, CreateExistsAndEmpty) {
    TempWorkDir dir;
    {
        CaptureStdout out;
        EXPECT_EQ(0, Folder_Create("apps"));
        // 1 means the folder was already there, which callers can treat as success; -1 is a real
        // failure.
        EXPECT_EQ(1, Folder_Create("apps"));
        EXPECT_EQ(-1, Folder_Create("no/such"));
        EXPECT_EQ("Folder_Create(apps): 0\r\nFolder_Create(apps): 1\r\nFolder_Create(no/such): -1\r\n", out.Stop());
    }
    {
        CaptureStdout out;
        EXPECT_EQ(1, _Folder_Create("apps"));
        EXPECT_EQ("", out.Stop()) << "the quiet form prints nothing";
    }
    ASSERT_TRUE(WriteFile("plain", "x"));
    ASSERT_EQ(0, symlink("apps", "link-to-apps"));
    struct Case {
        const char* path;
        int exists;
        int empty;
    };
    // Folder_Exists answers 0 for a folder, 1 for nothing there and -1 for anything else, so it
    // must not be read as a truth value. Folder_isEmpty answers 1, 0 or -1 for not known, and a
    // link to a folder counts as no folder in both.
    const Case cases[] = {
        {"apps", 0, 1},
        {"missing", 1, -1},  // not known to be empty
        {"plain", -1, -1},
        {"link-to-apps", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.exists, Folder_Exists(c.path)) << c.path;
        EXPECT_EQ(c.empty, Folder_isEmpty(c.path)) << c.path;
    }
    EXPECT_EQ(-1, Folder_isEmpty(nullptr));
    // A hidden file counts as content.
    ASSERT_TRUE(WriteFile("apps/.hidden", ""));
    EXPECT_EQ(0, Folder_isEmpty("apps"));
}

TEST(Folder, CreateRecursiveReportsFailures) {
    TempWorkDir dir;
    {
        CaptureStdout out;
        EXPECT_EQ(0, Folder_CreateRecursive("a/b/c"));
        // One line for each level, from the top down: every parent must exist before its child can
        // be made.
        EXPECT_EQ("Folder_Create(a): 0\r\nFolder_Create(a/b): 0\r\nFolder_Create(a/b/c): 0\r\n", out.Stop());
    }
    CaptureStdout out;
    EXPECT_EQ(0, Folder_CreateRecursive("a/b/c/"));
    // An absolute path works too; the levels that exist already are no failure.
    EXPECT_EQ(0, Folder_CreateRecursive((dir.Path() + "/abs/x").c_str()));
    EXPECT_EQ(0, Folder_Exists("abs/x"));
    ASSERT_TRUE(WriteFile("a/file", "x"));
    EXPECT_EQ(-1, Folder_CreateRecursive("a/file/d")) << "a file is in the way";
    EXPECT_EQ(-1, Folder_CreateRecursive("a/file")) << "already there, but not a folder";
    EXPECT_EQ(-1, Folder_CreateRecursive(""));
    EXPECT_EQ(-1, Folder_CreateRecursive(nullptr));
    out.Stop();
    EXPECT_EQ(0, Folder_Exists("a/b/c"));
}

TEST(Folder, ReaderListsWithoutFollowingLinks) {
    TempWorkDir dir;
    MakeSource(dir);
    tinydir_dir d;
    ASSERT_EQ(0, tinydir_open(&d, "src"));
    std::string seen;
    // The order of use is open, then readfile and next while has_next is set, then close.
    for (; d.has_next; tinydir_next(&d)) {
        tinydir_file f;
        ASSERT_EQ(0, tinydir_readfile(&d, &f));
        // The entries for the folder itself and its parent are no content; a walk that entered
        // them would not end or would leave the tree.
        if (std::string(f.name) == "." || std::string(f.name) == "..") continue;
        // Puts each entry into the form name:kind:extension, such as "a.txt:f:txt". A link to a
        // folder shows just "l", so code that descends on is_dir does not enter it.
        seen += std::string(f.name) + ":" + (f.is_dir ? "d" : "") + (f.is_reg ? "f" : "") + (f.is_link ? "l" : "") + ":" +
                f.extension + " ";
        EXPECT_EQ("src/" + std::string(f.name), f.path);
    }
    tinydir_close(&d);
    // A second close does no harm, and the closed reader then refuses to go on with ENOENT.
    tinydir_close(&d);
    EXPECT_EQ(-1, tinydir_next(&d));
    EXPECT_EQ(ENOENT, errno);
    // Listing order is the platform's: compare as a set.
    for (const char* entry : {"a.txt:f:txt ", "sub:d: ", "to-outside:l: ", "dangling:l: "})
        EXPECT_NE(std::string::npos, seen.find(entry)) << entry << " in " << seen;

    EXPECT_EQ(-1, tinydir_open(&d, "src/to-outside"));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << "a link is not opened as a folder";
    EXPECT_EQ(-1, tinydir_open(&d, ""));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, tinydir_open(&d, std::string(4096, 'p').c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(-1, tinydir_open(&d, "missing"));
    EXPECT_EQ(ENOENT, errno);
}

TEST(Folder, CopyNeverFollowsLinksAndFillsExistingFolders) {
    TempWorkDir dir;
    MakeSource(dir);
    ASSERT_EQ(0, mkfifo("src/pipe", 0666));  // copying it would block: it is skipped
    CaptureStdout out;
    EXPECT_EQ(0, Folder_Copy("src", "dst"));
    // The pipe is missing from the copy although the result is 0: skipping it does not count as a
    // failure.
    EXPECT_EQ("./a.txt ./dangling ./sub ./sub/b.json ./sub/deeper ./sub/deeper/c ./sub/file-link ./to-outside ", Tree("dst"));
    EXPECT_EQ(std::string(5000, 'c'), ReadFile("dst/sub/deeper/c"));
    EXPECT_TRUE(IsLink("dst/to-outside"));
    EXPECT_TRUE(IsLink("dst/sub/file-link"));
    EXPECT_TRUE(IsLink("dst/dangling"));
    EXPECT_EQ("./precious.txt ", Tree("outside")) << "nothing copied out of or into the outside folder";

    // Copying again into the now existing folders goes on and refreshes the files.
    ASSERT_TRUE(WriteFile("src/sub/b.json", "{\"v\":2}"));
    ASSERT_TRUE(WriteFile("dst/extra", "stays"));
    // Copying merges: files of the same name are overwritten and others in the destination stay. A
    // slash at the end of the destination is accepted.
    EXPECT_EQ(0, Folder_Copy("src", "dst/"));
    EXPECT_EQ("{\"v\":2}", ReadFile("dst/sub/b.json"));
    EXPECT_EQ("stays", ReadFile("dst/extra"));

    // Failures are answered.
    EXPECT_EQ(-4, Folder_Copy("missing", "dst2"));
    EXPECT_EQ(-4, Folder_Copy("src/to-outside", "dst3")) << "a link is not copied as a folder";
    ASSERT_TRUE(WriteFile("blocker", "x"));
    EXPECT_EQ(-5, Folder_Copy("src", "blocker/inside"));
    ASSERT_EQ(0, mkdir("dst4", 0777));
    ASSERT_TRUE(WriteFile("dst4/sub", "a file where the subfolder goes"));
    EXPECT_EQ(-2, Folder_Copy("src", "dst4")) << "the inner copy cannot fill a file";
    out.Stop();
}

TEST(Folder, RemovalNeverFollowsLinks) {
    TempWorkDir dir;
    MakeSource(dir);
    // Folder_RemoveAll empties the folder but leaves the folder itself; Folder_Remove takes that
    // away as well.
    EXPECT_EQ(0, Folder_RemoveAll("src"));
    EXPECT_EQ(0, Folder_Exists("src"));
    EXPECT_EQ(1, Folder_isEmpty("src"));
    EXPECT_EQ("./precious.txt ", Tree("outside"));
    EXPECT_EQ("keep me", ReadFile("outside/precious.txt"));

    // rmdir takes only an empty folder, and MakeSource needs the name to be free before it builds
    // the tree again.
    ASSERT_EQ(0, rmdir("src"));
    MakeSource(dir);
    EXPECT_EQ(0, Folder_Remove("src"));
    EXPECT_EQ(1, Folder_Exists("src"));
    EXPECT_EQ("keep me", ReadFile("outside/precious.txt"));

    // A link in place of the folder: removed as a link, the target untouched.
    ASSERT_EQ(0, symlink("outside", "alias"));
    // Emptying a link is refused, because that would delete the content of its target.
    // Folder_Remove takes away just the link.
    EXPECT_EQ(-3, Folder_RemoveAll("alias"));
    EXPECT_EQ(0, Folder_Remove("alias"));
    EXPECT_FALSE(FileExists("alias"));
    EXPECT_EQ("keep me", ReadFile("outside/precious.txt"));

    // For emptying, a missing folder is already the wanted state and gives 0; for Folder_Remove it
    // is an error.
    EXPECT_EQ(0, Folder_RemoveAll("missing")) << "nothing there to remove";
    EXPECT_EQ(-2, Folder_Remove("missing"));
    ASSERT_TRUE(WriteFile("plain", "x"));
    EXPECT_EQ(-3, Folder_RemoveAll("plain"));
}

TEST(Folder, RemovalReportsWhatItCouldNotRemove) {
    TempWorkDir dir;
    // Entries whose paths reach 1024 bytes are refused, never cut: they cannot be removed.
    const std::string n(250, 'n');
    ASSERT_EQ(0, mkdir("top", 0777));
    std::string path = "top";
    for (int i = 0; i < 5; ++i) {
        path += "/" + n;
        ASSERT_EQ(0, mkdir(path.c_str(), 0777));
    }
    // Each level adds 251 bytes: after four the path has 3 + 1004 = 1007 and still fits, and the
    // fifth makes 1258. The entry that is too long is thus a folder, which gives -2.
    ASSERT_GT(path.size(), 1024u);
    ASSERT_TRUE(WriteFile(path + "/f", "deep"));
    EXPECT_EQ(-2, Folder_RemoveAll("top"));
    EXPECT_EQ("deep", ReadFile(path + "/f"));
    {
        CaptureStdout out;
        // Folder_Remove empties the folder first. When that fails it keeps the folder, answers its
        // own -1 and prints the inner code.
        EXPECT_EQ(-1, Folder_Remove("top"));
        const std::string text = out.Stop();
        EXPECT_NE(std::string::npos, text.find("Failed to remove folder top. Folder_RemoveAll returned errorcode: -2\r\n")) << text;
    }
    // A file at that depth is reported as a file that was not removed.
    std::string shallow = "top2";
    for (int i = 0; i < 4; ++i) shallow += "/" + std::string(250, 's');
    ASSERT_EQ(0, Folder_CreateRecursive(shallow.c_str()));
    // The folders take 4 + 4 * 251 = 1008 bytes and stay below the limit. With a slash and a name
    // of 22 letters the file's path has 1031, so just the file is refused and the code is -1.
    const std::string file = shallow + "/" + std::string(1030 - shallow.size(), 'f');
    ASSERT_TRUE(WriteFile(file, "x"));
    EXPECT_EQ(-1, Folder_RemoveAll("top2"));
    EXPECT_TRUE(FileExists(file));
}

TEST(Folder, MoveAndRename) {
    TempWorkDir dir;
    ASSERT_EQ(0, mkdir("one", 0777));
    ASSERT_TRUE(WriteFile("one/x", "x"));
    EXPECT_EQ(0, Folder_Move("one", "two"));
    EXPECT_EQ(0, Folder_Rename("two", "three"));
    EXPECT_EQ("x", ReadFile("three/x"));
    // "one" was moved away above, so there is no source any more.
    EXPECT_EQ(-1, Folder_Move("one", "four"));
    // The new name has 1100 bytes and is refused for its length.
    EXPECT_EQ(-1, Folder_Rename("three", std::string(1100, 'r').c_str()));
}
