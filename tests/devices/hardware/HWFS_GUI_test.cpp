/*
 * Runs the store's text console on a store in memory and checks both the printed text and the
 * return code of each command. One table covers the splitting of a line into words, another plays
 * a whole session, and the last test compares complete listings. The console object keeps the
 * current directory and the open file between commands, so the steps of a session depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices/hardware/HWFS_GUI.h"
#include "tests/support/MemoryMedium.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::MemoryStore;

namespace {
// Captures standard output around a single command, so the text returned belongs to that command
// alone. The return code is passed on only when asked for.
std::string Console(HWFS_GUI* gui, const char* line, int* result = nullptr) {
    CaptureStdout out;
    const int r = HWFS_GUI_RunCommand(gui, line);
    if (result) *result = r;
    return out.Stop();
}
}  // namespace

TEST(HWFSConsole, WordsSplitAtSpacesAndQuotesGroupThem) {
    char w[HWFS_GUI_MaxWords][HWFS_GUI_MaxWordLength];
    struct Case {
        const char* line;
        int count;
        const char* second;
    };
    // Quotes can make an empty word that still counts, and ten words stop at the limit of eight.
    const Case cases[] = {
        {"write hello", 2, "hello"},       {"  write   hello  ", 2, "hello"},
        {"write \"two words\" x", 3, "two words"}, {"write \"\"", 2, ""},
        {"ls", 1, nullptr},                {"", 0, nullptr},
        {"a b c d e f g h i j", 8, "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.count, HWFS_GUI_ParseWords(c.line, w, HWFS_GUI_MaxWords)) << c.line;
        // The word array is reused from case to case, so the second word is checked only where the
        // line has one.
        if (c.second) {
            EXPECT_STREQ(c.second, w[1]) << c.line;
        }
    }
}

TEST(HWFSConsole, ASessionMakesReadsAndListsFiles) {
    MemoryStore s;
    ASSERT_EQ(0, s.initResult);
    HWFS_GUI gui;
    ASSERT_EQ(0, HWFS_NewGUI(&s.hwfs, &gui));

    // The result is 0 even for a command that reports an error, -1 for an empty line and 1 for the
    // words that end the session.
    struct Step {
        const char* line;
        const char* expect;  // a part of what the command prints
        int result;
    };
    // Seeking is relative: reading 5 bytes and seeking 3 gives offset 8, where "rld" (72 6C 64)
    // begins. At the end 0.pio still holds one block of the 469 in an empty store, and the deleted
    // file has given its blocks back. That leaves 468, and 468 times 56 bytes is 25.59 kb.
    const Step steps[] = {
        {"mkdir PIO", "Creating directory... done.\r", 0},
        {"mkdir", "Usage: mkdir <path>\r", 0},
        {"cd PIO", "", 0},
        {"directory", "Directory name: PIO\r\n", 0},
        {"write x", "No file open!\r", 0},
        {"open 0.pio w", "Opening file (0.pio)... done. (IsDir: False)\r\n", 0},
        {"open other w", "A file is already open!\r", 0},
        {"write \"hello world\"", "Writing data... done. (11 bytes written)\r\n", 0},
        {"size", "File size: 11\r\n", 0},
        {"file", "File name: 0.pio\r\n", 0},
        {"close", "", 0},
        {"open 0.pio r", "done. (IsDir: False)", 0},
        {"read 5", "Reading data... done. (5 bytes read)\r\n68 65 6C 6C 6F \r\n", 0},
        {"offset", "File offset: 5\r\n", 0},
        {"seek 3", "Seeking 3... done. (Offset is 8)\r\n", 0},
        {"read 100", "done. (11 bytes read)\r\n72 6C 64 ", 0},
        {"close", "", 0},
        {"open big w", "done.", 0},
        {"fill 0x41 120", "Filling... done.\r", 0},
        {"size", "File size: 120\r\n", 0},
        {"delete", "Deleting file... done.\r", 0},
        {"open /missing r", "Opening file (/missing)... error: No such file or directory\r\n", 0},
        {"cd nowhere", "No such file or directory\r\n", 0},
        {"cd ..", "", 0},
        {"directory", "Directory name: /\r\n", 0},
        {"free", "Free blocks: 468 (25.59 kb)\r\n", 0},
        {"bogus", "Unknown command \"bogus\"\r\n", 0},
        {"", "", -1},
        {"quit", "", 1},
        {"q", "", 1},
        {"exit", "", 1},
    };
    for (const Step& step : steps) {
        // 99 is none of the expected codes.
        int r = 99;
        const std::string text = Console(&gui, step.line, &r);
        EXPECT_EQ(step.result, r) << step.line;
        // An empty expected text is found in any output, so those steps check only the return
        // code.
        EXPECT_NE(std::string::npos, text.find(step.expect)) << step.line << " printed: " << text;
    }
    HWFS_GUI_Dispose(&gui);
}

TEST(HWFSConsole, ListingDrawsTheTreeAndCounts) {
    MemoryStore s;
    HWFS_GUI gui;
    ASSERT_EQ(0, HWFS_NewGUI(&s.hwfs, &gui));
    // "mkdir logs/old" also makes logs, hence three directories. Each file opened for writing
    // takes a block even when nothing is written, and directories take none: 469 less 3 is 466.
    for (const char* line : {"mkdir PIO", "mkdir logs/old", "open device w", "close", "open PIO/0.pio w", "close",
                             "open PIO/1.pio w", "close"})
        Console(&gui, line);
    const std::string text = Console(&gui, "ls");
    const std::string expected =
        "Listing: /\n"
        " ├──📁 PIO\n"
        " │    ├──📄 0.pio\n"
        " │    └──📄 1.pio\n"
        " ├──📁 logs\n"
        " │    └──📁 old\n"
        " └──📄 device\n"
        "Files: 3, Directories: 3, Free: 466\n";
    EXPECT_EQ(expected, text);
    Console(&gui, "cd PIO");
    // The file and directory counts cover the listed directory, while the free count is for the
    // whole store.
    EXPECT_EQ("Listing: /PIO\n ├──📄 0.pio\n └──📄 1.pio\nFiles: 2, Directories: 0, Free: 466\n", Console(&gui, "ls"));
    EXPECT_NE(std::string::npos, Console(&gui, "format").find("Formatting filesystem... done.\r"));
    // The format was given inside PIO, so this also shows that the console is back at the root.
    EXPECT_EQ("Listing: /\nFiles: 0, Directories: 0, Free: 469\n", Console(&gui, "ls"));
    HWFS_GUI_Dispose(&gui);
}
