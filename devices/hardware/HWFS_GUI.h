#pragma once
// An interactive console on a board store (format, ls, cd, mkdir, open, read, write, ...), for
// looking into a store by hand. Nothing in the controller starts it.
#include <cstdint>

#include "devices/hardware/HWFS.h"

inline constexpr int HWFS_GUI_MaxWords = 8;
inline constexpr int HWFS_GUI_MaxWordLength = 128;

struct HWFS_GUI {
    HWFS* m_HWFS;
    int m_Directory;  // slot of the current directory, -1 when none
    int m_File;       // slot of the open file, -1 when none
};

// Opens "/" as the current directory. 0, or -1 when it cannot be opened.
int HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* console);
// Closes what the console holds open.
void HWFS_GUI_Dispose(HWFS_GUI* console);
// Runs one command line: 1 for "q", "quit" or "exit"; -1 for an empty line; else 0.
int HWFS_GUI_RunCommand(HWFS_GUI* console, const char* line);
// Splits a line into words at spaces; double quotes group words (and are dropped). Words longer
// than HWFS_GUI_MaxWordLength - 1 are cut there. The number of words (at most `max`).
int HWFS_GUI_ParseWords(const char* line, char words[][HWFS_GUI_MaxWordLength], int max);
// The tree under the current directory, with the counts of files, directories and free blocks.
void HWFS_LS(HWFS_GUI* console);
// The tree below one entry; the number of files and directories under it added to the counts.
void HWFS_TableList(HWFS* hwfs, int entry, int* files, int* directories);
void HWFS_TableListImpl(HWFS* hwfs, int entry, int depth, uint32_t lastMask, int* files, int* directories);
void printIndent(int depth, uint32_t lastMask);
