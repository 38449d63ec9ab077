/*
 * Runs the file helpers against real files and pins their return codes, the bytes they leave
 * behind and the text they print. Each test first makes a TempWorkDir, and the relative names it
 * uses afterwards live in there. Failures of a full medium or a dying process are played in a
 * forked child, so that limits and sudden exits do not touch the test process. The replacement
 * tests follow one path: begin opens a temporary file, the caller writes to its stream, and commit
 * puts it in place or abort drops it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::TempWorkDir;
using vz::test::WriteFile;

namespace {
// The names in a folder, sorted, separated by blanks.
std::string Listing(const char* folder) { return vz::test::RunCommand(std::string("ls -A ") + folder + " | tr '\\n' ' '"); }

// Takes ints so that values above 0x7F need no cast at the call. Zero bytes are kept too, where a
// plain string literal would end at the first one.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Runs fn in a child process whose files cannot grow beyond `bytes` (as root too), and answers
// fn's result.
template <typename Fn>
int InChildWithFileSizeLimit(rlim_t bytes, Fn fn) {
    // Text still buffered here would be copied into the child by fork and printed a second time
    // when the child flushes.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // The default action of SIGXFSZ kills the process. Ignored, the write that passes the
        // limit fails with an error instead, and that is what fn has to notice.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int r = fn();
        std::fflush(stdout);
        // _exit skips the destructors and exit handlers of the copied test process, so the child
        // cannot remove the parent's working folder. Only eight bits reach the parent: -3 leaves
        // as 0xFD, which is 253.
        _exit(r & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The int8_t cast brings the sign back: 253 becomes -3. Results of fn must therefore lie in
    // -128..127. A child ended by a signal gives 1000, which no real result can equal.
    return WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : 1000;
}

// A failed stat gives 0xFFFF, which lies outside the 07777 mask and so never equals a real mode.
unsigned Mode(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}
}  // namespace

// Writes one value of each type, compares the raw bytes, then reads the values back in the same
// order. The results are byte counts: 15 unsigned, 15 signed and 12 floating point make a file of
// 42 bytes.
TEST(File, TypedValuesAreBigEndianAndRoundTrip) {
    TempWorkDir dir;
    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "typed.bin", "w+b"));
    EXPECT_EQ(1, File_WriteUInt8(f, 0xA1));
    EXPECT_EQ(2, File_WriteUInt16(f, 0xB2C3));
    EXPECT_EQ(4, File_WriteUInt32(f, 0xD4E5F607u));
    EXPECT_EQ(8, File_WriteUInt64(f, 0x0102030405060708ull));
    EXPECT_EQ(1, File_WriteInt8(f, -2));
    EXPECT_EQ(2, File_WriteInt16(f, -3));
    EXPECT_EQ(4, File_WriteInt32(f, -4));
    EXPECT_EQ(8, File_WriteInt64(f, -5));
    EXPECT_EQ(4, File_WriteFloat(f, -1.5f));
    EXPECT_EQ(8, File_WriteDouble(f, -2.0));
    File_Close(f);

    // High byte first: 0xB2C3 is stored as B2 C3, and -3 in two's complement as FF FD. Floating
    // point values are stored as their IEEE bits, so -1.5f gives BF C0 00 00.
    EXPECT_EQ(Bytes({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFC,
                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xBF, 0xC0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}),
              ReadFile("typed.bin"));

    ASSERT_EQ(0, File_Open(&f, "typed.bin", "rb"));
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float fl;
    double db;
    EXPECT_EQ(1, File_ReadUInt8(f, &u8));
    EXPECT_EQ(2, File_ReadUInt16(f, &u16));
    EXPECT_EQ(4, File_ReadUInt32(f, &u32));
    EXPECT_EQ(8, File_ReadUInt64(f, &u64));
    EXPECT_EQ(1, File_ReadInt8(f, &i8));
    EXPECT_EQ(2, File_ReadInt16(f, &i16));
    EXPECT_EQ(4, File_ReadInt32(f, &i32));
    EXPECT_EQ(8, File_ReadInt64(f, &i64));
    EXPECT_EQ(4, File_ReadFloat(f, &fl));
    EXPECT_EQ(8, File_ReadDouble(f, &db));
    EXPECT_EQ(0xA1, u8);
    EXPECT_EQ(0xB2C3, u16);
    EXPECT_EQ(0xD4E5F607u, u32);
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(-2, i8);
    EXPECT_EQ(-3, i16);
    EXPECT_EQ(-4, i32);
    EXPECT_EQ(-5, i64);
    EXPECT_EQ(-1.5f, fl);
    EXPECT_EQ(-2.0, db);
    // A value cut short by the end of the file is not read.
    EXPECT_EQ(-1, File_ReadUInt8(f, &u8));
    // From offset 39 of 42 only three bytes are left, one too few for a 32-bit value.
    File_SetPosition(f, 39);
    EXPECT_EQ(-1, File_ReadUInt32(f, &u32));
    EXPECT_EQ(0xD4E5F607u, u32) << "out-parameter untouched";
    File_Close(f);
}

TEST(File, ReadsWritesAndTheEndOfFileMark) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("data.txt", "hello world"));
    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "data.txt", "rb"));
    // Moves away from the start, so that the position of 0 seen below must come from File_GetSize
    // and not from opening.
    File_SetPosition(f, 6);
    EXPECT_EQ(11, File_GetSize(f));
    EXPECT_EQ(0, ftello(f)) << "the size leaves the position at 0";
    char buf[32];
    EXPECT_EQ(11u, File_Read(f, buf, sizeof(buf)));
    // Cleared first, so that the mark found below can only come from the second read. A count of 0
    // alone does not tell the caller why nothing came.
    errno = 0;
    EXPECT_EQ(0u, File_Read(f, buf, sizeof(buf)));
    EXPECT_EQ(FILE_ERRNO_END, errno);
    EXPECT_EQ(-7, FILE_ERRNO_END);

    std::memset(buf, 'x', sizeof(buf));
    // The stream stands at its end here, yet all 11 bytes arrive: File_ReadAll starts from the
    // beginning by itself, unlike File_Read and File_ReadString, which go on from the current
    // position.
    EXPECT_EQ(11, File_ReadAll(f, buf, sizeof(buf)));
    EXPECT_EQ("hello world", std::string(buf, 11));
    EXPECT_EQ(5, File_ReadAll(f, buf, 5)) << "at most the buffer";
    EXPECT_EQ(1, File_ReadAll(f, nullptr, 5));
    File_SetPosition(f, 6);
    // The result counts the text without its terminator: five letters from offset 6, although the
    // buffer has room for more.
    EXPECT_EQ(5, File_ReadString(f, buf, 10));
    EXPECT_STREQ("world", buf);
    EXPECT_EQ(-1, File_ReadString(f, buf, 10)) << "nothing left";
    EXPECT_EQ(-1, File_ReadString(f, nullptr, 10));
    File_Close(f);

    ASSERT_EQ(0, File_Open(&f, "out.bin", "wb"));
    // The terminating zero is written and counted too: three letters give 4. File_WriteAll adds
    // nothing, so the file ends up with 4 + 3 = 7 bytes.
    EXPECT_EQ(4, File_WriteString(f, "abc"));
    EXPECT_EQ(-1, File_WriteString(f, nullptr));
    EXPECT_EQ(3, File_WriteAll(f, "\0\1\2", 3));
    File_Close(f);
    EXPECT_EQ(std::string("abc\0\0\1\2", 7), ReadFile("out.bin"));

    ASSERT_TRUE(WriteFile("empty.txt", ""));
    ASSERT_EQ(0, File_Open(&f, "empty.txt", "rb"));
    EXPECT_EQ(0, File_ReadAll(f, buf, sizeof(buf)));
    File_Close(f);
}

TEST(File, OpenAndLoadStringFailuresArePrinted) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("empty.txt", ""));
    ASSERT_TRUE(WriteFile("text.txt", "line 1\nline 2\n"));
    // The text comes from WAllocator, and the caller owns it and must give it back with
    // WAllocator_Free. An empty file gives an empty text and not null, which is kept for failures.
    char* text = File_LoadString("empty.txt");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    WAllocator_Free(text);
    text = File_LoadString("text.txt");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("line 1\nline 2\n", text);
    WAllocator_Free(text);

    CaptureStdout out;
    EXPECT_EQ(nullptr, File_LoadString("missing.txt"));
    // A non-null start value proves that a failed File_Open clears the caller's pointer. The value
    // is never used as a stream.
    FILE* f = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(-1, File_Open(&f, "no/such/file", "r"));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ("File_Open(missing.txt, r): No such file or directory\r\n"
              "File_Open(no/such/file, r): No such file or directory\r\n",
              out.Stop());

    // The allocation fails: no text, no leak.
    WAllocator_FailAfter(1);
    // The file is there and readable, so null can only come from the allocation made to fail
    // above.
    EXPECT_EQ(nullptr, File_LoadString("text.txt"));
    // Switched off again, because the setting would otherwise reach later tests in the same
    // process.
    WAllocator_FailAfter(0);
}

// File_KeepAsBad renames a file to its own name plus ".bad". The buffer for the new name is
// optional, and just one bad file is kept per name.
TEST(File, AFileKeptAsBadReplacesTheOlderOneAndItsNameIsAnswered) {
    TempWorkDir dir;
    ASSERT_TRUE(WriteFile("store.json", "new damage"));
    ASSERT_TRUE(WriteFile("store.json.bad", "old damage"));
    char bad[FOLDER_PATH_MAX] = "";
    EXPECT_EQ(0, File_KeepAsBad("store.json", bad, sizeof bad));
    EXPECT_STREQ("store.json.bad", bad);
    EXPECT_FALSE(FileExists("store.json"));
    EXPECT_EQ("new damage", ReadFile("store.json.bad"));

    // Not there: the rename says why; the name is still answered for the caller's text.
    {
        CaptureStdout out;
        char name[32] = "";
        // The new name is built before the rename is tried, which is why it is filled in even
        // though the result is -1.
        EXPECT_EQ(-1, File_KeepAsBad("missing", name, sizeof name));
        EXPECT_STREQ("missing.bad", name);
        EXPECT_EQ("Rename failed: No such file or directory\r\n", out.Stop());
    }
    // A name that does not fit is never cut, and the file stays where it is, quietly.
    ASSERT_TRUE(WriteFile("short", "x"));
    {
        CaptureStdout out;
        char small[8] = "";
        // "short.bad" needs 9 characters and a terminator, 10 bytes in all, and the buffer has 8.
        // The name is checked before the rename, so the file has not moved.
        EXPECT_EQ(-1, File_KeepAsBad("short", small, sizeof small));
        // 1021 bytes would pass as a path, but with the four of ".bad" the new name has 1025 and
        // is too long.
        EXPECT_EQ(-1, File_KeepAsBad(std::string(1021, 'c').c_str()));
        EXPECT_EQ(-1, File_KeepAsBad(nullptr));
        EXPECT_EQ("", out.Stop());
    }
    EXPECT_EQ("x", ReadFile("short"));
    EXPECT_EQ(0, File_KeepAsBad("short"));
    EXPECT_EQ("x", ReadFile("short.bad"));
}

// Paths may have at most 1023 bytes, so that they fit 1024 with the terminator. Every helper
// called here must answer its own error code before it touches the disk.
TEST(File, LongPathsAreRefusedNeverCut) {
    TempWorkDir dir;
    // A name cut at 1023 bytes would be a different, valid file: make that file exist.
    const std::string longName(1030, 'a');
    const std::string cut = longName.substr(0, 1023);
    ASSERT_EQ(0, mkdir(std::string(250, 'a').c_str(), 0777));
    // Folder_GetFullPath reports a refusal as an empty text, not as null, so callers have to test
    // the first character.
    EXPECT_STREQ("", Folder_GetFullPath(longName.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", Folder_GetFullPath(std::string(1024, 'b').c_str()));
    // The longest path that is still taken; it comes back unchanged.
    EXPECT_EQ(std::string(1023, 'b'), Folder_GetFullPath(std::string(1023, 'b').c_str()));
    EXPECT_STREQ("", Folder_GetFullPath(nullptr));

    CaptureStdout out;
    FILE* f = nullptr;
    EXPECT_EQ(-1, File_Open(&f, longName.c_str(), "w"));
    EXPECT_EQ(nullptr, File_LoadString(longName.c_str()));
    uint8_t digest[16];
    // Answered like a file that cannot be opened; -1 is what File_Hash gives when it gets neither
    // a stream nor a path.
    EXPECT_EQ(-2, File_Hash(nullptr, longName.c_str(), digest));
    EXPECT_EQ(-1, File_Remove(longName.c_str()));
    EXPECT_EQ(-1, File_Rename("x", longName.c_str()));
    EXPECT_EQ(-1, File_Copy(longName.c_str(), "y"));
    EXPECT_EQ(-1, Folder_Create(longName.c_str()));
    EXPECT_EQ(-1, Folder_Exists(longName.c_str()));
    EXPECT_EQ(-1, Folder_CreateRecursive(longName.c_str()));
    EXPECT_EQ(-1, File_ReplaceAll(longName.c_str(), "x", 1, 0644));
    out.Stop();
    EXPECT_FALSE(FileExists(cut));
    // The folder made at the start is still the only entry, so none of the refused calls created
    // anything.
    EXPECT_EQ(std::string(250, 'a') + " ", Listing("."));
}

// File_Hash reads a stream from its beginning whatever its position is, and then puts the position
// back. File_Validate compares that digest with raw bytes or with hex text.
TEST(File, HashKeepsTheStreamPositionAndValidates) {
    TempWorkDir dir;
    std::string content(300, '\0');
    // The factor 7 is odd, so the first 256 bytes take every value once, zero and those above 0x7F
    // included.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFile("blob.bin", content));
    uint8_t byPath[16], byStream[16];
    ASSERT_EQ(0, File_Hash(nullptr, "blob.bin", byPath));
    FILE* f = nullptr;
    ASSERT_EQ(0, File_Open(&f, "blob.bin", "rb"));
    // Starts in the middle: an equal digest shows that the first 100 bytes were hashed too, and
    // the position must still be 100 afterwards.
    File_SetPosition(f, 100);
    ASSERT_EQ(0, File_Hash(f, nullptr, byStream));
    EXPECT_EQ(100, ftello(f));
    EXPECT_EQ(0, std::memcmp(byPath, byStream, 16));
    fseeko(f, 0, SEEK_END);
    // With both given, the stream wins and the path is not opened; no file of that name exists
    // here. The stream stands at its end, the other edge for restoring the position.
    ASSERT_EQ(0, File_Hash(f, "ignored-when-a-stream-is-given", byStream));
    EXPECT_EQ(300, ftello(f));

    char hex[33];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The last one lands in hex[32], hence the size of 33.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", byPath[i]);
    struct Case {
        const char* hextext;
        int result;
    };
    std::string upper(hex);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other(hex);
    // Changes just the last digit, so a comparison that stops early would miss it. The wrong raw
    // digest further down differs in its first byte instead.
    other[31] = other[31] == '0' ? '1' : '0';
    const std::string shorter = std::string(hex).substr(0, 30), longer = std::string(hex) + "00";
    // 0 is a match, 1 a different digest and -2 a text that is not exactly 32 hex digits. Letters
    // may be upper or lower case.
    const Case cases[] = {
        {hex, 0},
        {upper.c_str(), 0},
        {other.c_str(), 1},
        {"", -2},
        {"00", -2},                                  // two bytes must not compare as a digest
        {shorter.c_str(), -2},
        {"zz000000000000000000000000000000", -2},
        {longer.c_str(), -2},
    };
    // The same stream serves all cases without a rewind, because each call starts at the beginning
    // by itself.
    for (const Case& c : cases) EXPECT_EQ(c.result, File_Validate(f, nullptr, c.hextext)) << c.hextext;
    EXPECT_EQ(0, File_Validate(f, byPath, nullptr));
    uint8_t wrong[16];
    std::memcpy(wrong, byPath, 16);
    wrong[0] ^= 1;
    EXPECT_EQ(1, File_Validate(f, wrong, nullptr));
    EXPECT_EQ(-1, File_Validate(nullptr, byPath, nullptr));
    File_Close(f);

    EXPECT_EQ(-1, File_Hash(nullptr, nullptr, byPath));
    EXPECT_EQ(-2, File_Hash(nullptr, "missing.bin", byPath));
    // A stream that cannot be rewound: a pipe.
    FILE* pipe = popen("echo x", "r");
    // Seeking in a pipe fails, and File_Hash answers -3 without having read from it.
    ASSERT_NE(nullptr, pipe);
    EXPECT_EQ(-3, File_Hash(pipe, nullptr, byPath));
    pclose(pipe);
    // A stream opened for writing only cannot be read.
    ASSERT_EQ(0, File_Open(&f, "wo.bin", "wb"));
    // Seeking works on this stream and only the reading fails, so the code is -5 and not the -3 of
    // the pipe.
    EXPECT_EQ(-5, File_Hash(f, nullptr, byPath));
    File_Close(f);
}

// The codes of File_Copy name the step that failed: -1 the source cannot be opened, -2 the
// destination cannot, -3 the writing went wrong.
TEST(File, CopyRenameRemoveAndExecutable) {
    TempWorkDir dir;
    std::string content(1001, '\0');
    // A period of 251 does not divide block sizes that are powers of two, so a block copied twice
    // or to the wrong place would change the content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(WriteFile("src.bin", content));
    ASSERT_TRUE(WriteFile("dst.bin", std::string(5000, 'x')));
    EXPECT_EQ(0, File_Copy("src.bin", "dst.bin"));
    EXPECT_EQ(content, ReadFile("dst.bin")) << "the old, longer destination is replaced";
    ASSERT_TRUE(WriteFile("empty", ""));
    EXPECT_EQ(0, File_Copy("empty", "copy-of-empty"));
    EXPECT_TRUE(FileExists("copy-of-empty"));
    EXPECT_EQ("", ReadFile("copy-of-empty"));
    // The source is opened before the destination is created, so a missing source leaves no empty
    // file behind.
    EXPECT_EQ(-1, File_Copy("missing", "x"));
    EXPECT_FALSE(FileExists("x"));
    EXPECT_EQ(-2, File_Copy("src.bin", "no/such/folder/x"));
    // Write failures (here the file size limit) show at the latest when the copy is closed.
    {
        CaptureStdout out;
        // The 1001 bytes run into the limit of 100. The message is printed in the child and
        // reaches this capture because the child flushes stdout before it leaves.
        EXPECT_EQ(-3, InChildWithFileSizeLimit(100, [] { return File_Copy("src.bin", "limited.bin"); }));
        EXPECT_NE(std::string::npos, out.Stop().find("Write to file \"limited.bin\" failed! (0)"));
    }

    EXPECT_EQ(0, File_Rename("dst.bin", "renamed.bin"));
    EXPECT_FALSE(FileExists("dst.bin"));
    EXPECT_EQ(content, ReadFile("renamed.bin"));
    EXPECT_EQ(0, File_Move("renamed.bin", "moved.bin"));
    {
        CaptureStdout out;
        EXPECT_EQ(-1, File_Rename("missing", "other"));
        EXPECT_EQ("Rename failed: No such file or directory\r\n", out.Stop());
    }
    EXPECT_EQ(0, File_Executable("moved.bin"));
    // Exactly 0700: the old permissions are replaced, not added to, and group and others get
    // nothing.
    EXPECT_EQ(0700u, Mode("moved.bin"));
    EXPECT_EQ(-1, File_Executable("missing"));
    EXPECT_EQ(0, File_Remove("moved.bin"));
    EXPECT_FALSE(FileExists("moved.bin"));
    EXPECT_EQ(-1, File_Remove("moved.bin"));
}

// File_ReplaceAll does in one call what begin, write and commit do in steps. Both put the new text
// under a temporary name in the target's own folder first.
TEST(FileReplace, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempWorkDir dir;
    ASSERT_EQ(0, mkdir("store", 0777));
    ASSERT_TRUE(WriteFile("store/config.json", "{\"version\":1,\"old\":true}"));
    // 13 is the length of the new text without terminator. The old text is longer, so a tail left
    // over from it would show.
    EXPECT_EQ(0, File_ReplaceAll("store/config.json", "{\"version\":1}", 13, 0666));
    EXPECT_EQ("{\"version\":1}", ReadFile("store/config.json"));
    EXPECT_EQ("config.json ", Listing("store"));

    // A new file, and a streamed writer in the working folder itself.
    FileReplace r;
    // After a begin that answers 0, the caller writes to r.file and must then end with commit or
    // abort.
    ASSERT_EQ(0, File_ReplaceBegin(&r, "fresh.txt", 0666));
    std::fprintf(r.file, "%s-%d", "streamed", 42);
    EXPECT_FALSE(FileExists("fresh.txt")) << "not visible before the commit";
    ASSERT_EQ(0, File_ReplaceCommit(&r));
    EXPECT_EQ("streamed-42", ReadFile("fresh.txt"));
    EXPECT_EQ("fresh.txt store ", Listing("."));
    EXPECT_EQ(-1, File_ReplaceCommit(&r)) << "nothing begun any more";
    // Abort after a commit, and a second abort further down, must do nothing, so clean-up code can
    // call it without knowing how far things went.
    File_ReplaceAbort(&r);

    // Abort keeps the old content.
    ASSERT_EQ(0, File_ReplaceBegin(&r, "store/config.json", 0666));
    std::fputs("half", r.file);
    File_ReplaceAbort(&r);
    File_ReplaceAbort(&r);
    EXPECT_EQ("{\"version\":1}", ReadFile("store/config.json"));
    EXPECT_EQ("config.json ", Listing("store"));

    // Empty content is a valid replacement.
    EXPECT_EQ(0, File_ReplaceAll("store/config.json", nullptr, 0, 0666));
    EXPECT_EQ("", ReadFile("store/config.json"));
}

// The mode given to begin applies when the temporary file is created, not only after the rename,
// so the content is at no moment readable by others.
TEST(FileReplace, SecretsAreCreatedPrivateFromTheStart) {
    TempWorkDir dir;
    // Fixes the umask so that the result does not depend on the environment: 0666 without 022
    // gives 0644, while 0600 loses nothing.
    const mode_t old = umask(022);
    FileReplace r;
    ASSERT_EQ(0, File_ReplaceBegin(&r, "device.pwd", 0600));
    struct stat st {};
    // Asks through the open stream, because the target name does not exist before the commit.
    ASSERT_EQ(0, fstat(fileno(r.file), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "private while being written";
    std::fputs("secret", r.file);
    ASSERT_EQ(0, File_ReplaceCommit(&r));
    EXPECT_EQ(0600u, Mode("device.pwd"));
    EXPECT_EQ(0, File_ReplaceAll("shared.json", "{}", 2, 0666));
    EXPECT_EQ(0644u, Mode("shared.json")) << "the umask applies";
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(old);
}

// -1 stands for an argument or path that cannot be used, -2 for a temporary file that cannot be
// created or written, and -4 for a failed rename. The target stays as it was in each case.
TEST(FileReplace, FailuresKeepTheOldFile) {
    TempWorkDir dir;
    EXPECT_EQ(-1, File_ReplaceBegin(nullptr, "x", 0666));
    FileReplace r;
    EXPECT_EQ(-1, File_ReplaceBegin(&r, "", 0666));
    EXPECT_EQ(-1, File_ReplaceBegin(&r, "folder/", 0666));
    EXPECT_EQ(-1, File_ReplaceBegin(&r, nullptr, 0666));
    EXPECT_EQ(-2, File_ReplaceAll("no/such/folder/file", "x", 1, 0666));
    // The temporary name must fit too: a path of 1015 bytes leaves no room for it.
    std::string deep;
    while (deep.size() < 1000) deep += "d/";
    // 500 times "d/" and 15 letters make 1015 bytes, which is short enough for a path itself. The
    // folders do not exist, which would give -2, so -1 shows that the length is checked first.
    deep += std::string(1015 - deep.size(), 'n');
    EXPECT_EQ(-1, File_ReplaceAll(deep.c_str(), "x", 1, 0666));

    // The rename fails: the target is a folder that holds something.
    ASSERT_EQ(0, mkdir("target", 0777));
    ASSERT_TRUE(WriteFile("target/keep", "kept"));
    // Writing the temporary file works here and just the last step fails. The listing below shows
    // that the temporary file is removed even then.
    EXPECT_EQ(-4, File_ReplaceAll("target", "new", 3, 0666));
    EXPECT_EQ("kept", ReadFile("target/keep"));
    EXPECT_EQ("target ", Listing("."));

    // Writes that fail (the medium is full: here the file size limit) are reported, and the
    // short file is not renamed into place.
    ASSERT_TRUE(WriteFile("old.txt", "old"));
    const std::string big(100000, 'b');
    EXPECT_EQ(-2, InChildWithFileSizeLimit(5000, [&] { return File_ReplaceAll("old.txt", big.data(), big.size(), 0666); }));
    // The same failure through the streamed form: 3000 + 3000 bytes pass the limit of 5000. The
    // results of fwrite are not looked at, so the commit has to notice the loss itself.
    EXPECT_EQ(-2, InChildWithFileSizeLimit(5000, [&] {
        FileReplace s;
        // 99 fits the eight bits of the exit status and differs from the expected -2, so a failed
        // begin cannot pass as the failure tested here.
        if (File_ReplaceBegin(&s, "old.txt", 0666) != 0) return 99;
        std::fwrite(big.data(), 1, 3000, s.file);  // still in the stream's buffer
        std::fwrite(big.data(), 1, 3000, s.file);
        return File_ReplaceCommit(&s);
    }));
    EXPECT_EQ("old", ReadFile("old.txt"));
    EXPECT_EQ("old.txt target ", Listing("."));
}

TEST(FileReplace, PowerCutLeavesTheOldFileWhole) {
    TempWorkDir dir;
    const std::string old(10000, 'o');
    ASSERT_TRUE(WriteFile("state.json", old));
    // A child process begins a replacement, writes half of it and dies without committing.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FileReplace r;
        if (File_ReplaceBegin(&r, "state.json", 0666) != 0) _exit(2);
        std::string half(5000, 'n');
        std::fwrite(half.data(), 1, half.size(), r.file);
        // _exit does not flush stdio buffers. Without this the leftover file could be empty
        // instead of half written.
        std::fflush(r.file);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The child leaves with 2 if the begin failed; without this check the old file would look
    // whole merely because nothing had been tried.
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(old, ReadFile("state.json"));
    // The leftover is a hidden .tmp beside it, never the stored name.
    const std::string names = Listing(".");
    // Both searches together ask for one order: the leftover comes first, begins with
    // ".state.json." and ends in ".tmp", directly followed by the stored name.
    EXPECT_EQ(0u, names.find(".state.json.")) << names;
    EXPECT_NE(std::string::npos, names.find(".tmp state.json "));
    // The next replacement works and does not trip over the leftover.
    EXPECT_EQ(0, File_ReplaceAll("state.json", "new", 3, 0666));
    EXPECT_EQ("new", ReadFile("state.json"));
}

// File_IsSafeName decides whether a text may serve as one file name, and File_BuildPath applies
// such a check before it joins folder, name and ending.
TEST(FileNames, OnlySafeNamesFromOutsideInput) {
    struct Case {
        // A std::string can hold the case with a zero byte inside; c_str() then hands it over, and
        // the function sees the text only up to that zero.
        std::string name;
        int safe;
    };
    // Accepted are 1 to 255 bytes of letters, digits, dot, dash and underscore. A leading dot is
    // fine, but "." and two dots in a row are refused, even inside a name such as "a..b".
    const Case cases[] = {
        {"d1cf51a8-2fe9-4b7c-9a3a-1b2c3d4e5f60", 1},
        {"program_1.wlogic", 1},
        {"a", 1},
        {".hidden", 1},
        {"A-Z_a-z.0-9", 1},
        {std::string(255, 'x'), 1},
        {std::string(256, 'x'), 0},
        {"", 0},
        {".", 0},
        {"..", 0},
        {"a..b", 0},
        {"../etc/passwd", 0},
        {"a/b", 0},
        {"/abs", 0},
        {"a b", 0},
        {"a\\b", 0},
        {"na\xc3\xafve", 0},
        {std::string("a\0b", 3), 1},  // read as the text "a"
        {"x\n", 0},
        {"$(id)", 0},
        {"*", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.safe, File_IsSafeName(c.name.c_str())) << c.name;
    EXPECT_EQ(0, File_IsSafeName(nullptr));

    char out[64];
    // A slash is put between folder and name unless the folder already ends with one. A null
    // folder leaves the slash out, and a null ending adds nothing.
    EXPECT_EQ(0, File_BuildPath(out, sizeof(out), "apps", "1234", ".wlogic"));
    EXPECT_STREQ("apps/1234.wlogic", out);
    EXPECT_EQ(0, File_BuildPath(out, sizeof(out), "certs/", "k", nullptr));
    EXPECT_STREQ("certs/k", out);
    EXPECT_EQ(0, File_BuildPath(out, sizeof(out), nullptr, "k", ".pwd"));
    EXPECT_STREQ("k.pwd", out);
    // -1 is an unsafe name and -2 a path that does not fit. In both cases the buffer is emptied,
    // so the path of the call before cannot be used by mistake.
    EXPECT_EQ(-1, File_BuildPath(out, sizeof(out), "apps", "../config", ".json"));
    EXPECT_STREQ("", out);
    // "apps/1234.wlogic" has 16 characters and needs 17 bytes with its terminator, and only 10 are
    // offered.
    EXPECT_EQ(-2, File_BuildPath(out, 10, "apps", "1234", ".wlogic"));
    EXPECT_STREQ("", out) << "never a cut path";
    std::vector<char> big(4096);
    // 900 + 1 + 200 = 1101 characters would fit the 4096 bytes, and the name alone is acceptable.
    // The refusal comes from a limit on the path itself, not from the buffer.
    EXPECT_EQ(-2, File_BuildPath(big.data(), big.size(), std::string(900, 'f').c_str(), std::string(200, 'n').c_str(), ""));
}
