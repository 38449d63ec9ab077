#pragma once
// Folders, and the path mapping every file and folder operation goes through.
//
// Paths are relative to the working directory and used unchanged. A path of 1024 bytes or more
// is refused, never cut: Folder_GetFullPath gives the empty text for it (errno ENAMETOOLONG), so
// that nothing can act on a shortened name, and every operation below answers its failure.
// Removal and copying never follow symbolic links: a link is removed or copied as a link.
#include <cstddef>

inline constexpr size_t FOLDER_PATH_MAX = 1024;

// The shared path buffer. Valid until the next file or folder call.
extern char g_FolderBuffer[FOLDER_PATH_MAX];

// Copies the path into g_FolderBuffer (cleared first) and answers it; a null path gives "",
// and so does a path of 1024 bytes or more.
char* Folder_GetFullPath(const char* path);
// mkdir with mode 0777, then prints "Folder_Create(<path>): <result>\r\n".
// 0 created; 1 already there; -1 any other failure (a refused path included).
int Folder_Create(const char* path);
// Folder_Create without the printed line.
int _Folder_Create(const char* path);
// 0 the folder exists; 1 it does not (ENOENT); -1 any other error (not a folder, no access, link).
int Folder_Exists(const char* path);
// 1 the folder holds nothing but "." and ".."; 0 it holds more; -1 it cannot be opened (a
// missing folder included: it is not known to be empty).
int Folder_isEmpty(const char* path);
// Creates the path folder by folder (each step prints its Folder_Create line).
// 0 the whole path is a folder now; -1 it could not be made one.
[[nodiscard]] int Folder_CreateRecursive(const char* path);
// rename: 0, or -1.
int Folder_Move(const char* from, const char* to);
int Folder_Rename(const char* from, const char* to);
// Copies everything in src into dst (created when missing; an existing dst or subfolder is
// filled). Links are copied as links; entries other than folders, files and links are skipped.
// 0; -1 a destination subfolder could not be created; -2 copying a subfolder failed; -3 a file
// or link was not copied; -4 src cannot be listed; -5 dst cannot be created.
[[nodiscard]] int Folder_Copy(const char* src, const char* dst);
// Removes everything inside the folder (not the folder), links as links. 0 (also when the
// folder does not exist); -1 a file was not removed; -2 a subfolder was not removed; -3 the
// folder exists but cannot be listed (no access, or it is a link). Stops at the first failure.
[[nodiscard]] int Folder_RemoveAll(const char* path);
// Folder_RemoveAll, then the folder itself; a link in place of the folder is removed as a link.
// 0; -1 after printing "Failed to remove folder <path>. Folder_RemoveAll returned errorcode: <r>"
// when the contents were not removed; -2 when the emptied folder was not removed.
[[nodiscard]] int Folder_Remove(const char* path);
