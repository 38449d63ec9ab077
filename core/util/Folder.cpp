/*
 * Creates, lists, copies, moves and removes folders through POSIX calls. Paths are checked for
 * length, and many are then copied by Folder_GetFullPath into one static buffer, so a returned
 * path has to be used before the next call overwrites it, and calls from different threads need
 * serialising. Listing goes through OpenLevel, whose LevelPtr closes the folder on every way out;
 * Folder_Copy and Folder_RemoveAll recurse with one open level per depth. A failed listing leaves
 * its reason in errno, by which callers tell a missing folder from other errors.
 */
#include "core/util/Folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/util/File.h"
#include "core/util/tinydir.h"
#include "core/wrintf.h"

char g_FolderBuffer[FOLDER_PATH_MAX];

namespace {

// Null is refused too. The longest accepted path has 1023 characters, which leaves room for the
// terminator.
bool Fits(const char* path) { return path && std::strlen(path) < FOLDER_PATH_MAX; }

// The records of one folder level live on the heap: a deep tree must not exhaust the stack.
struct Level {
    tinydir_dir dir;
    tinydir_file file;
};

struct LevelCloser {
    void operator()(Level* l) const {
        tinydir_close(&l->dir);
        delete l;
    }
};
using LevelPtr = std::unique_ptr<Level, LevelCloser>;

// Opens a folder for listing (never through a link). Null with errno set on failure.
LevelPtr OpenLevel(const char* path) {
    if (!Fits(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    LevelPtr level(new (std::nothrow) Level);
    if (!level) {
        errno = ENOMEM;
        return nullptr;
    }
    if (tinydir_open(&level->dir, path) != 0) {
        // The pointer gives up the level before the delete, because LevelCloser would call
        // tinydir_close on a folder that never opened. errno is kept across the delete, which may
        // change it, since callers test it for ENOENT.
        const int e = errno;
        delete level.release();
        errno = e;
        return nullptr;
    }
    return level;
}

bool IsDots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// dst + "/" (when dst lacks one) + name; false when it would be 1024 bytes or more.
bool Join(char* out, const char* dst, const char* name, bool trailingSlash) {
    const size_t n = std::strlen(dst);
    const char* sep = (n > 0 && dst[n - 1] == '/') ? "" : "/";
    // snprintf returns the length the whole text would have had, so a cut result shows up as 1024
    // or more and is refused. "a/" and "b" with a trailing slash give "a/b/".
    const int w = std::snprintf(out, FOLDER_PATH_MAX, "%s%s%s%s", dst, sep, name, trailingSlash ? "/" : "");
    return w > 0 && static_cast<size_t>(w) < FOLDER_PATH_MAX;
}

int CopyLink(const char* from, const char* to) {
    char target[FOLDER_PATH_MAX];
    // readlink neither terminates its result nor reports that it was cut. A target filling all
    // 1023 bytes on offer may be incomplete and is refused, so 1022 bytes is the longest one
    // copied.
    const ssize_t n = readlink(from, target, sizeof(target) - 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(target) - 1) return -1;
    target[n] = '\0';
    ::unlink(to);
    // symlink refuses a name that exists, which is why the old entry is unlinked first.
    return symlink(target, to) == 0 ? 0 : -1;
}

}  // namespace

char* Folder_GetFullPath(const char* path) {
    // The path must not point into g_FolderBuffer itself: it would be wiped here before it is
    // measured, and the result would be empty.
    std::memset(g_FolderBuffer, 0, sizeof(g_FolderBuffer));
    if (!path) return g_FolderBuffer;
    const size_t n = std::strlen(path);
    if (n >= FOLDER_PATH_MAX) {
        errno = ENAMETOOLONG;
        return g_FolderBuffer;
    }
    std::memcpy(g_FolderBuffer, path, n);
    return g_FolderBuffer;
}

int _Folder_Create(const char* path) {
    if (!Fits(path)) return -1;
    if (mkdir(Folder_GetFullPath(path), 0777) == 0) return 0;
    return errno == EEXIST ? 1 : -1;
}

int Folder_Create(const char* path) {
    const int r = _Folder_Create(path);
    std::printf("Folder_Create(%s): %i\r\n", path ? path : "", r);
    return r;
}

int Folder_Exists(const char* path) {
    if (!Fits(path)) return -1;
    LevelPtr level = OpenLevel(Folder_GetFullPath(path));
    if (level) return 0;
    return errno == ENOENT ? 1 : -1;
}

int Folder_isEmpty(const char* path) {
    LevelPtr level = OpenLevel(Fits(path) ? Folder_GetFullPath(path) : nullptr);
    if (!level) return -1;
    for (; level->dir.has_next; tinydir_next(&level->dir))
        if (!IsDots(level->dir._e->d_name)) return 0;
    return 1;
}

int Folder_CreateRecursive(const char* path) {
    if (!Fits(path) || path[0] == '\0') return -1;
    char built[2048];
    size_t i = 0;
    for (; path[i]; ++i) {
        // Each slash after the first character ends a prefix to create: "/a/b" creates "/a" at the
        // second slash and "/a/b" after the loop. Results for prefixes are ignored, as the last
        // creation and the stat decide.
        if (path[i] == '/' && i > 0) {
            built[i] = '\0';
            Folder_Create(built);
        }
        built[i] = path[i];
    }
    built[i] = '\0';
    if (Folder_Create(built) < 0) return -1;
    // "Already there" also answers for a file of that name: only a folder will do.
    struct stat st {};
    return stat(built, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int Folder_Move(const char* from, const char* to) {
    if (!Fits(from) || !Fits(to)) return -1;
    // rename does not work across file systems; such a move gives -1 and copies nothing.
    return ::rename(from, to) == 0 ? 0 : -1;
}

int Folder_Rename(const char* from, const char* to) { return Folder_Move(from, to); }

int Folder_Copy(const char* src, const char* dst) {
    if (!Fits(src) || !Fits(dst)) return -4;
    // The destination is made before the source is opened, so a source that cannot be listed still
    // leaves dst behind.
    if (Folder_Create(dst) < 0) return -5;
    LevelPtr level = OpenLevel(Folder_GetFullPath(src));
    if (!level) return -4;
    char target[FOLDER_PATH_MAX];
    int result = 0;
    for (; result == 0 && level->dir.has_next; tinydir_next(&level->dir)) {
        if (IsDots(level->dir._e->d_name)) continue;
        tinydir_file& f = level->file;
        if (tinydir_readfile(&level->dir, &f) != 0) {
            result = -3;
            break;
        }
        if (f.is_dir) {
            // The target carries its trailing slash into the recursion, where Join then adds none.
            // Whatever code the inner copy fails with, this level reports -2.
            if (!Join(target, dst, f.name, true) || Folder_Create(target) < 0) result = -1;
            else if (Folder_Copy(f.path, target) != 0) result = -2;
        } else if (f.is_reg) {
            if (!Join(target, dst, f.name, false) || File_Copy(f.path, target) != 0) result = -3;
        } else if (f.is_link) {
            if (!Join(target, dst, f.name, false) || CopyLink(f.path, target) != 0) result = -3;
        }
    }
    return result;
}

int Folder_RemoveAll(const char* path) {
    if (!Fits(path)) return -3;
    LevelPtr level = OpenLevel(Folder_GetFullPath(path));
    if (!level) return errno == ENOENT ? 0 : -3;
    int result = 0;
    for (; result == 0 && level->dir.has_next; tinydir_next(&level->dir)) {
        if (IsDots(level->dir._e->d_name)) continue;
        tinydir_file& f = level->file;
        if (tinydir_readfile(&level->dir, &f) != 0) {
            result = -1;
            break;
        }
        if (f.is_dir) {
            // A real folder (lstat): empty it, then remove it.
            const int inner = Folder_RemoveAll(f.path);
            // Of the inner codes only -1 passes through; -2 and -3 both become -2. rmdir takes
            // only an empty folder, so it waits for the inner call to succeed.
            if (inner != 0) result = inner == -1 ? -1 : -2;
            else if (!Fits(f.path) || ::rmdir(Folder_GetFullPath(f.path)) != 0) result = -2;
        } else {
            // Files, links (the link, not what it points to) and anything else.
            if (!Fits(f.path) || ::unlink(Folder_GetFullPath(f.path)) != 0) result = -1;
        }
    }
    return result;
}

int Folder_Remove(const char* path) {
    if (!Fits(path)) return -2;
    struct stat st {};
    // Links are handled first because Folder_RemoveAll refuses to list through one and would
    // answer -3.
    if (lstat(Folder_GetFullPath(path), &st) == 0 && S_ISLNK(st.st_mode))
        return ::unlink(Folder_GetFullPath(path)) == 0 ? 0 : -2;
    const int r = Folder_RemoveAll(path);
    if (r != 0) {
        wrintf("Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, r);
        return -1;
    }
    // For a missing folder Folder_RemoveAll answers 0, so the failure appears here as -2.
    return ::rmdir(Folder_GetFullPath(path)) == 0 ? 0 : -2;
}
