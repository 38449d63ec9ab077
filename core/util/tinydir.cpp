/*
 * Walks one folder with one entry read ahead. Opening reads the first entry, tinydir_next replaces
 * it, and tinydir_readfile joins its name to the folder's path and examines it with lstat. The
 * held entry belongs to the folder stream, so its data must be taken before the next read or the
 * close.
 */
#include "core/util/tinydir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int tinydir_open(tinydir_dir* dir, const char* path) {
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    // Zeroed before the path is checked, so that tinydir_close after a failed open finds no stream
    // to close.
    std::memset(dir, 0, sizeof(*dir));
    if (!path || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    const size_t len = std::strlen(path);
    if (len >= TINYDIR_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir->path, path, len + 1);
    // O_NOFOLLOW: a link in place of the folder is refused (ELOOP), never walked into.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        tinydir_close(dir);
        errno = e;
        return -1;
    }
    // On success the stream owns the descriptor and closedir releases both; on failure it is still
    // ours to close, and errno is saved because close may change it.
    dir->_d = fdopendir(fd);
    if (!dir->_d) {
        const int e = errno;
        close(fd);
        tinydir_close(dir);
        errno = e;
        return -1;
    }
    errno = 0;
    dir->_e = readdir(dir->_d);
    dir->has_next = dir->_e != nullptr;
    return 0;
}

int tinydir_next(tinydir_dir* dir) {
    if (!dir || !dir->has_next) {
        errno = ENOENT;
        return -1;
    }
    dir->_e = readdir(dir->_d);
    // Reaching the end still answers 0; the call after that fails with ENOENT.
    if (!dir->_e) dir->has_next = 0;
    return 0;
}

int tinydir_readfile(const tinydir_dir* dir, tinydir_file* file) {
    if (!dir || !file || !dir->_e) {
        errno = ENOENT;
        return -1;
    }
    const char* name = dir->_e->d_name;
    const size_t nameLen = std::strlen(name);
    const size_t pathLen = std::strlen(dir->path);
    if (nameLen >= TINYDIR_NAME_MAX || pathLen + 1 + nameLen >= TINYDIR_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memset(file, 0, sizeof(*file));
    std::memcpy(file->path, dir->path, pathLen);
    file->path[pathLen] = '/';
    std::memcpy(file->path + pathLen + 1, name, nameLen + 1);
    std::memcpy(file->name, name, nameLen + 1);
    if (lstat(file->path, &file->_s) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char* dot = std::strrchr(file->name, '.');
    // "a.tar.gz" gives "gz"; without a dot this points at the terminator. The pointer aims into
    // this record, so a copied record still refers to the original.
    file->extension = dot ? file->name + (dot - file->name) + 1 : file->name + nameLen;
    file->is_dir = S_ISDIR(file->_s.st_mode) ? 1 : 0;
    file->is_reg = S_ISREG(file->_s.st_mode) ? 1 : 0;
    file->is_link = S_ISLNK(file->_s.st_mode) ? 1 : 0;
    return 0;
}

void tinydir_close(tinydir_dir* dir) {
    if (!dir) return;
    if (dir->_d) closedir(dir->_d);
    std::memset(dir, 0, sizeof(*dir));
}
