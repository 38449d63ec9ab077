/*
 * Runs typed commands against a HWFS store and prints the results, keeping one current directory
 * and at most one open file as slots between commands. HWFS_NewGUI has to come first, since it
 * sets both slots; after that HWFS_GUI_RunCommand splits a line with HWFS_GUI_ParseWords, picks a
 * branch by the first word and turns path arguments into absolute ones through Resolve. Store
 * failures are printed from errno and do not end the session. The listing walks the table in
 * memory instead of opening directories. HWFS_GUI_Dispose closes both slots and leaves the store
 * to the caller.
 */
#include "devices/hardware/HWFS_GUI.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// HWFS_TableListImpl shifts 1u by the depth, so the depth has to stay at 31 or less; a shift by 32
// would be undefined. The same limit ends the recursion should parent numbers ever form a loop.
constexpr int kMaxDepth = 32;  // the tree's last-child marks fit one 32-bit word

// errno holds the reason only until another call sets it, so ask for the text directly after the
// store call that failed.
const char* ErrorText() { return HWFS_Error_String(errno); }

// A path relative to the current directory (or absolute), in the caller's buffer.
const char* Resolve(HWFS_GUI* c, const char* name, char* out, size_t size) {
    if (name[0] == '/') {
        std::snprintf(out, size, "%s", name);
        return out;
    }
    // HWFS_GetPath answers in the buffer shared by the path getters, so the text is copied into
    // `out` at once. Without a current directory, names count from the root.
    const char* here = c->m_Directory >= 0 ? HWFS_GetPath(c->m_HWFS, c->m_Directory) : "/";
    // A slash is put in unless the directory ends with one: "/" and "a" give "/a", "/a" and "b"
    // give "/a/b". snprintf cuts a path that does not fit `size`.
    std::snprintf(out, size, "%s%s%s", here, here[0] && here[std::strlen(here) - 1] == '/' ? "" : "/", name);
    return out;
}

bool NeedFile(HWFS_GUI* c) {
    if (c->m_File >= 0) return true;
    std::printf("No file open!\r");
    return false;
}

// The new directory is opened before the old one is closed, so a failed change leaves the current
// directory as it was. For that moment two slots are in use, and one has to be free.
void ChangeDirectory(HWFS_GUI* c, const char* target) {
    const int fd = HWFS_Open(c->m_HWFS, target, "d");
    if (fd < 0) {
        std::printf("%s\r\n", ErrorText());
        return;
    }
    if (c->m_Directory >= 0) HWFS_Close(c->m_HWFS, c->m_Directory);
    c->m_Directory = fd;
}

}  // namespace

// The console borrows `hwfs`, which must outlive it. On -1 the directory slot stays negative,
// which HWFS_GUI_Dispose skips.
int HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* console) {
    if (!console) return -1;
    console->m_HWFS = hwfs;
    console->m_File = -1;
    console->m_Directory = HWFS_Open(hwfs, "/", "d");
    return console->m_Directory >= 0 ? 0 : -1;
}

void HWFS_GUI_Dispose(HWFS_GUI* console) {
    if (!console) return;
    if (console->m_File >= 0) HWFS_Close(console->m_HWFS, console->m_File);
    if (console->m_Directory >= 0) HWFS_Close(console->m_HWFS, console->m_Directory);
    // Both slots are marked as none, so that a second call does not close a slot someone else may
    // have got since.
    console->m_File = -1;
    console->m_Directory = -1;
}

int HWFS_GUI_ParseWords(const char* line, char words[][HWFS_GUI_MaxWordLength], int max) {
    int count = 0;
    const char* p = line ? line : "";
    while (*p && count < max) {
        while (*p == ' ') p++;
        // Spaces at the end of the line lead here; without this check they would add an empty
        // word.
        if (!*p) break;
        int len = 0;
        bool quoted = false;
        // A quote only switches whether spaces end the word, so it may stand anywhere: ab"c d"e
        // becomes the one word abc de, and "" gives an empty word. A quote left open runs to the
        // end of the line.
        for (; *p && (quoted || *p != ' '); p++) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            if (*p == '\r' || *p == '\n') continue;
            // Characters past the limit are still consumed, so the tail of a long word does not
            // turn up as the next word. One place is kept for the terminator.
            if (len < HWFS_GUI_MaxWordLength - 1) words[count][len++] = *p;
        }
        words[count][len] = '\0';
        count++;
    }
    return count;
}

// Bit d of the mask says that the ancestor at level d was the last child, so no line runs down
// past it. With depth 2 and mask 1 a row begins with blanks for level 0 and a bar for level 1.
void printIndent(int depth, uint32_t lastMask) {
    for (int d = 0; d < depth; d++) std::printf("%s", (lastMask >> d) & 1 ? "     " : " │   ");
}

void HWFS_TableListImpl(HWFS* hwfs, int entry, int depth, uint32_t lastMask, int* files, int* directories) {
    if (depth >= kMaxDepth) return;
    // The children are gathered before anything is printed, because the branch sign depends on
    // knowing which one is last. The array can hold every stored entry.
    int children[HWFS_StoredEntries];
    int n = 0;
    // Counting starts at 1 because entry 0 is the root, which is its own parent and would
    // otherwise list itself without end.
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        const HWFS_Entry& e = hwfs->m_Table[i];
        if (static_cast<int>(i) != entry && e.m_Parent == entry &&
            (e.m_Type == HWFS_Type_File || e.m_Type == HWFS_Type_Directory))
            children[n++] = static_cast<int>(i);
    }
    for (int k = 0; k < n; k++) {
        const HWFS_Entry& e = hwfs->m_Table[children[k]];
        const bool last = k == n - 1;
        printIndent(depth, lastMask);
        std::printf("%s", last ? " └──" : " ├──");
        if (e.m_Type == HWFS_Type_Directory) {
            std::printf("📁 %s\n", e.m_Name);
            (*directories)++;
            // Only the mask handed down gets the new bit; the siblings still to come use the
            // unchanged one. A last child at depth 0 sets bit 0, so the rows below it start with
            // blanks.
            HWFS_TableListImpl(hwfs, children[k], depth + 1, lastMask | (last ? 1u << depth : 0u), files, directories);
        } else {
            std::printf("📄 %s\n", e.m_Name);
            (*files)++;
        }
    }
}

void HWFS_TableList(HWFS* hwfs, int entry, int* files, int* directories) {
    HWFS_TableListImpl(hwfs, entry, 0, 0, files, directories);
}

void HWFS_LS(HWFS_GUI* console) {
    if (!console || !console->m_HWFS) return;
    HWFS* fs = console->m_HWFS;
    const int fd = console->m_Directory;
    // A slot whose entry is -1 is free; that case and a missing directory both fall back to entry
    // 0, the root.
    const int entry = fd >= 0 ? fs->m_Files[fd].m_Entry : 0;
    std::printf("Listing: %s\n", HWFS_GetPathFromTableIndex(fs, entry < 0 ? 0 : entry));
    int files = 0, directories = 0;
    HWFS_TableList(fs, entry < 0 ? 0 : entry, &files, &directories);
    std::printf("Files: %i, Directories: %i, Free: %i\n", files, directories,
                static_cast<int>(HardwareMemory_CountFreeBlocks(fs->m_Memory)));
}

// A command that fails or is unknown still returns 0, so a caller looping on the result stops only
// for the quit words.
int HWFS_GUI_RunCommand(HWFS_GUI* c, const char* line) {
    if (!c) return -1;
    char w[HWFS_GUI_MaxWords][HWFS_GUI_MaxWordLength];
    const int n = HWFS_GUI_ParseWords(line, w, HWFS_GUI_MaxWords);
    if (n == 0) return -1;
    HWFS* fs = c->m_HWFS;
    const std::string cmd = w[0];
    char path[1200];

    if (cmd == "q" || cmd == "quit" || cmd == "exit") return 1;
    if (cmd == "format") {
        std::printf("Formatting filesystem... ");
        if (HWFS_Format(fs) != 0) {
            std::printf("error: %s\r\n", ErrorText());
            return 0;
        }
        c->m_File = -1;  // every slot went with the format
        // The old directory number is overwritten without a close, as it no longer names an open
        // slot. If the root cannot be opened, -1 is kept, and Resolve and HWFS_LS then work from
        // "/".
        c->m_Directory = HWFS_Open(fs, "/", "d");
        std::printf("done.\r");
    } else if (cmd == "ls") {
        HWFS_LS(c);
    } else if (cmd == "cd") {
        if (n < 2) ChangeDirectory(c, "/");
        else if (std::strcmp(w[1], "..") == 0) {
            // The parent path is copied into a string because it lies in the shared path buffer,
            // which a later getter call may overwrite while the directory is being opened.
            const std::string parent = c->m_Directory >= 0 ? HWFS_GetParentPath(fs, c->m_Directory) : "/";
            ChangeDirectory(c, parent.empty() ? "/" : parent.c_str());
        } else ChangeDirectory(c, Resolve(c, w[1], path, sizeof path));
    } else if (cmd == "mkdir") {
        if (n < 2) {
            std::printf("Usage: mkdir <path>\r");
            return 0;
        }
        std::printf("Creating directory... ");
        if (HWFS_MakeDir(fs, Resolve(c, w[1], path, sizeof path)) == 0) std::printf("done.\r");
        else std::printf("error: %s\r\n", ErrorText());
    } else if (cmd == "open") {
        if (c->m_File >= 0) {
            std::printf("A file is already open!\r");
            return 0;
        }
        if (n < 3) {
            std::printf("Usage: open <path> <mode>\r");
            return 0;
        }
        std::printf("Opening file (%s)... ", w[1]);
        const int fd = HWFS_Open(fs, Resolve(c, w[1], path, sizeof path), w[2]);
        if (fd < 0) {
            std::printf("error: %s\r\n", ErrorText());
            return 0;
        }
        c->m_File = fd;
        std::printf("done. (IsDir: %s)\r\n", HWFS_IsDirectory(fs, fd) ? "True" : "False");
    } else if (cmd == "write") {
        if (!NeedFile(c)) return 0;
        if (n < 2) {
            std::printf("Usage: write <data>\r");
            return 0;
        }
        std::printf("Writing data... ");
        // One word is written, without its terminator; text with spaces needs quotes. The word
        // limit makes 127 bytes the most a single command can write.
        const uint32_t len = static_cast<uint32_t>(std::strlen(w[1]));
        if (HWFS_Write(fs, c->m_File, w[1], len) == 0) std::printf("done. (%i bytes written)\r\n", static_cast<int>(len));
        else std::printf("error: %s\r\n", ErrorText());
    } else if (cmd == "read") {
        if (!NeedFile(c)) return 0;
        long want = n >= 2 ? std::strtol(w[1], nullptr, 10) : 0;
        const uint32_t size = HWFS_GetSize(fs, c->m_File);
        // The request is held between 0 and the file size before the buffer is made: "read 500" on
        // a file of 120 bytes asks for 120. Without a number nothing is read.
        if (want < 0) want = 0;
        if (static_cast<uint64_t>(want) > size) want = size;
        std::printf("Reading data... ");
        std::string buf(static_cast<size_t>(want), '\0');
        const int got = want ? HWFS_Read(fs, c->m_File, buf.data(), static_cast<uint32_t>(want)) : 0;
        if (got < 0) {
            std::printf("error: %s\r\n", ErrorText());
            return 0;
        }
        std::printf("done. (%i bytes read)\r\n", got);
        for (int i = 0; i < got; i++) std::printf("%02X ", static_cast<unsigned char>(buf[static_cast<size_t>(i)]));
        std::printf("\r\n");
    } else if (cmd == "seek") {
        if (!NeedFile(c)) return 0;
        const long by = n >= 2 ? std::strtol(w[1], nullptr, 10) : 0;
        std::printf("Seeking %i... ", static_cast<int>(by));
        if (by < 0 || HWFS_Seek(fs, c->m_File, static_cast<uint32_t>(by)) != 0) std::printf("error: %s\r\n", ErrorText());
        else std::printf("done. (Offset is %i)\r\n", static_cast<int>(HWFS_GetOffset(fs, c->m_File)));
    } else if (cmd == "fill") {
        if (!NeedFile(c)) return 0;
        if (n < 3) {
            std::printf("Usage: fill <offset> <length>\r");
            return 0;
        }
        // The first argument is the byte to write and the second the count. Base 0 accepts 255 as
        // well as 0xFF, and the cast below keeps the low eight bits, so 256 writes 0.
        const long byte = std::strtol(w[1], nullptr, 0);
        const long len = std::strtol(w[2], nullptr, 10);
        std::printf("Filling... ");
        if (len < 0 || HWFS_Fill(fs, c->m_File, static_cast<uint8_t>(byte), static_cast<uint32_t>(len)) != 0)
            std::printf("error: %s\r\n", ErrorText());
        else std::printf("done.\r");
    } else if (cmd == "offset") {
        if (NeedFile(c)) std::printf("File offset: %u\r\n", HWFS_GetOffset(fs, c->m_File));
    } else if (cmd == "size") {
        if (NeedFile(c)) std::printf("File size: %u\r\n", HWFS_GetSize(fs, c->m_File));
    } else if (cmd == "block") {
        if (NeedFile(c)) std::printf("File start block: %u\r\n", HWFS_GetStartBlock(fs, c->m_File));
    } else if (cmd == "file") {
        if (NeedFile(c)) std::printf("File name: %s\r\n", HWFS_GetName(fs, c->m_File));
    } else if (cmd == "directory") {
        if (c->m_Directory < 0) std::printf("No directory open!\r");
        else std::printf("Directory name: %s\r\n", HWFS_GetName(fs, c->m_Directory));
    } else if (cmd == "delete") {
        if (!NeedFile(c)) return 0;
        std::printf("Deleting file... ");
        // Both entry numbers are read before the delete, because it releases the file's slot and
        // the entry can then no longer be looked up through it.
        const int cwdEntry = c->m_Directory >= 0 ? fs->m_Files[c->m_Directory].m_Entry : -1;
        const int fileEntry = fs->m_Files[c->m_File].m_Entry;
        if (HWFS_Delete(fs, c->m_File) != 0) {
            std::printf("error: %s\r\n", ErrorText());
            return 0;
        }
        c->m_File = -1;
        if (cwdEntry == fileEntry) c->m_Directory = HWFS_Open(fs, "/", "d");  // the current one went
        std::printf("done.\r");
    } else if (cmd == "close") {
        if (!NeedFile(c)) return 0;
        HWFS_Close(fs, c->m_File);
        c->m_File = -1;
    } else if (cmd == "free") {
        const uint32_t free = HardwareMemory_CountFreeBlocks(fs->m_Memory);
        // Only the 56 data bytes of a block count, not its header: 100 free blocks show as 5.47
        // kb.
        std::printf("Free blocks: %i (%2.2f kb)\r\n", static_cast<int>(free), free * 56.0 / 1024.0);
    } else {
        std::printf("Unknown command \"%s\"\r\n", w[0]);
    }
    return 0;
}
