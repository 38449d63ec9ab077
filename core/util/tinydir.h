#pragma once
// The folder reader behind Folder_isEmpty, Folder_Copy and Folder_RemoveAll. It never follows a
// symbolic link: a folder given as a link is not opened, and an entry that is a link reports
// neither is_dir nor is_reg (its data is the link's own, from lstat).
//
//   tinydir_dir dir;
//   if (tinydir_open(&dir, path) == 0) {
//       while (dir.has_next) { tinydir_file f; if (tinydir_readfile(&dir, &f) == 0) ...; tinydir_next(&dir); }
//       tinydir_close(&dir);
//   }
#include <dirent.h>
#include <sys/stat.h>

inline constexpr int TINYDIR_PATH_MAX = 4096;
inline constexpr int TINYDIR_NAME_MAX = 256;

struct tinydir_dir {
    char path[TINYDIR_PATH_MAX];
    int has_next;
    DIR* _d;
    struct dirent* _e;
};

struct tinydir_file {
    char path[TINYDIR_PATH_MAX];
    char name[TINYDIR_NAME_MAX];
    char* extension;  // after the last "." of the name, or ""
    int is_dir;
    int is_reg;
    int is_link;
    struct stat _s;
};

// 0, or -1 with errno EINVAL (null or empty path), ENAMETOOLONG (4096 characters or more),
// ENOTDIR or ELOOP (not a folder, or a symbolic link) or what opening answered (ENOENT, ENOTDIR, EACCES).
[[nodiscard]] int tinydir_open(tinydir_dir* dir, const char* path);
// Reads the next entry; has_next is cleared at the end. -1 with ENOENT when there was none left.
int tinydir_next(tinydir_dir* dir);
// Fills the record of the current entry. -1 with ENOENT when there is none, with ENAMETOOLONG
// when the full path would reach 4096 characters or the name 256, or when lstat fails.
[[nodiscard]] int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file);
// Clears the record and closes the folder; safe on a record that failed to open.
void tinydir_close(tinydir_dir* dir);
