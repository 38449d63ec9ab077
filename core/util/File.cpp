/*
 * Wraps C streams for whole-file and typed binary access, and replaces stored files through a
 * temporary file that is renamed into place. A replace runs File_ReplaceBegin, writes to the
 * stream, then ends with File_ReplaceCommit or File_ReplaceAbort; the FileReplace record carries
 * the stream and the temporary name between them, and clearing those marks the work as done.
 * File_WriteWhole sends regular files through that sequence and writes others in place. Many path
 * functions check the length with Fits before they resolve the path with Folder_GetFullPath.
 */
#include "core/util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/Memory.h"
#include "core/util/hex.h"
#include "core/wrintf.h"

namespace {

bool Fits(const char* path) { return path && std::strlen(path) < FOLDER_PATH_MAX; }

// Writes one encoded item of N bytes.
template <size_t N, typename Encode>
int WriteItem(FILE* file, Encode encode) {
    if (!file) return -1;
    uint8_t buf[N];
    encode(buf);
    // With N as the item size, fwrite returns 1 only for the complete item, so a partial write is
    // reported as -1.
    return std::fwrite(buf, N, 1, file) == 1 ? static_cast<int>(N) : -1;
}

// Reads one item of N bytes and decodes it.
template <size_t N, typename Decode>
int ReadItem(FILE* file, Decode decode) {
    if (!file) return -1;
    uint8_t buf[N];
    if (std::fread(buf, N, 1, file) != 1) return -1;
    // Decoding waits until all N bytes have arrived, so the caller's output keeps its old value
    // after a short read.
    decode(buf);
    return static_cast<int>(N);
}

}  // namespace

int File_Open(FILE** file, const char* path, const char* mode) {
    if (!file) return -1;
    *file = nullptr;
    FILE* f = nullptr;
    // fopen is not reached for a refused path, so errno is set by hand for the message printed
    // below.
    if (Fits(path) && mode) f = std::fopen(Folder_GetFullPath(path), mode);
    else errno = path ? ENAMETOOLONG : EINVAL;
    if (!f) {
        std::printf("File_Open(%s, %s): %s\r\n", path ? path : "", mode ? mode : "", std::strerror(errno));
        return -1;
    }
    *file = f;
    return 0;
}

void File_Close(FILE* file) {
    if (!file) return;
    std::fflush(file);
    std::fclose(file);
}

void File_SetPosition(FILE* file, int position) {
    // A negative position makes fseeko fail and leaves the stream where it was; the failure is not
    // reported.
    if (file) fseeko(file, static_cast<off_t>(static_cast<int64_t>(position)), SEEK_SET);
}

int64_t File_GetSize(FILE* file) {
    // Needs a seekable stream: the size is the offset found after seeking to the end, so a pipe
    // gives -1.
    if (!file || fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(file);
    fseeko(file, 0, SEEK_SET);
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

size_t File_Read(FILE* file, void* buf, size_t len) {
    if (!file || !buf) return 0;
    const size_t n = std::fread(buf, 1, len, file);
    if (n == 0 && len > 0 && std::feof(file)) errno = FILE_ERRNO_END;
    return n;
}

int File_ReadAll(FILE* file, void* buf, size_t bufsize) {
    if (!buf) return 1;
    if (!file) return -1;
    File_SetPosition(file, 0);
    const int64_t size = File_GetSize(file);
    if (size < 0) return -1;
    if (size == 0) return 0;
    // The count is returned as an int, so the buffer size is capped to fit. A 100-byte file with a
    // 64-byte buffer gives want = 64, and the cut is not an error.
    if (bufsize > INT_MAX) bufsize = INT_MAX;
    const size_t want = static_cast<uint64_t>(size) < bufsize ? static_cast<size_t>(size) : bufsize;
    auto* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < want) {
        const size_t n = std::fread(p + got, 1, want - got, file);
        if (n == 0) return -2;
        got += n;
    }
    return static_cast<int>(got);
}

char* File_LoadString(const char* path) {
    FILE* f = nullptr;
    if (File_Open(&f, path, "r") != 0) return nullptr;
    const int64_t size = File_GetSize(f);
    char* text = nullptr;
    // The bound keeps size + 1 from wrapping to 0 where size_t is narrower than int64_t. An empty
    // file still gets one byte, for the NUL.
    if (size >= 0 && static_cast<uint64_t>(size) < SIZE_MAX) text = static_cast<char*>(WAllocator_Alloc(static_cast<size_t>(size) + 1));
    if (text) {
        size_t got = 0;
        while (got < static_cast<size_t>(size)) {
            const size_t n = std::fread(text + got, 1, static_cast<size_t>(size) - got, f);
            if (n == 0) break;
            got += n;
        }
        if (got < static_cast<size_t>(size)) {
            WAllocator_Free(text);
            text = nullptr;
        } else {
            text[got] = '\0';
        }
    }
    File_Close(f);
    return text;
}

int File_WriteString(FILE* file, const char* text) {
    if (!file || !text) return -1;
    const size_t n = std::strlen(text) + 1;
    if (n > INT_MAX) return -1;
    return File_WriteAll(file, text, n);
}

int File_ReadString(FILE* file, char* buf, size_t len) {
    if (!buf || !file) return -1;
    const size_t n = std::fread(buf, 1, len, file);
    // The NUL goes in before the empty check, so buf is a valid empty string even when nothing was
    // read. The result counts bytes, so a NUL inside the data does not shorten it.
    buf[n] = '\0';
    if (n == 0) return -1;
    return static_cast<int>(n > INT_MAX ? INT_MAX : n);
}

int File_WriteAll(FILE* file, const void* data, size_t len) {
    // A zero length succeeds with 0 even when data is null; a length above INT_MAX could not be
    // returned as an int.
    if (!file || (len && !data) || len > INT_MAX) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        const size_t n = std::fwrite(p + done, 1, len - done, file);
        if (n == 0) return -1;
        done += n;
    }
    return static_cast<int>(len);
}

int File_Hash(FILE* file, const char* path, uint8_t digest[16]) {
    // Set only when this call opens the file; it decides at the end between closing the stream and
    // restoring the caller's position.
    FILE* own = nullptr;
    if (!file) {
        if (!path) return -1;
        if (!Fits(path)) return -2;
        own = std::fopen(Folder_GetFullPath(path), "rb");
        if (!own) return -2;
        file = own;
    }
    off_t saved = 0;
    if (!own) {
        saved = ftello(file);
        if (saved < 0) saved = 0;
    }
    int result = 0;
    if (fseeko(file, 0, SEEK_SET) != 0) {
        result = -3;
    } else {
        // An error flag left from earlier use of the stream would otherwise be mistaken for a
        // failure of this read.
        std::clearerr(file);
        MD5Context ctx;
        MD5_Init(&ctx);
        uint8_t piece[8192];
        for (;;) {
            const size_t n = std::fread(piece, 1, sizeof(piece), file);
            MD5_Update(&ctx, piece, n);
            // A full piece means there may be more. A 10000-byte file gives 8192, then 1808 with
            // end-of-file set, which ends the loop; a file of exactly 8192 bytes needs a second,
            // empty read.
            if (n == sizeof(piece)) continue;
            if (std::ferror(file)) {
                result = -5;
                break;
            }
            if (std::feof(file)) break;
        }
        if (result == 0) MD5_Final(digest, &ctx);
        else std::memset(&ctx, 0, sizeof(ctx));
    }
    if (own) {
        std::fclose(own);
    } else if (result != -3) {
        // Skipped when the rewind failed, as nothing was read then. Otherwise the flags set by
        // reading to the end are cleared and the caller's position is restored.
        std::clearerr(file);
        fseeko(file, saved, SEEK_SET);
    }
    return result;
}

int File_Validate(FILE* file, const uint8_t digest[16], const char* hextext) {
    uint8_t expect[16];
    // hextext takes precedence, so digest may be null when it is given.
    if (hextext) {
        // Exactly 32 hex digits: a shorter text must not compare as a partly zero digest.
        if (std::strlen(hextext) != 32 || hex_parse(hextext, 32, expect, sizeof(expect)) != 16) return -2;
    } else {
        if (!digest) return -2;
        std::memcpy(expect, digest, 16);
    }
    if (!file) return -1;
    uint8_t actual[16];
    if (File_Hash(file, nullptr, actual) != 0) return -1;
    return std::memcmp(actual, expect, 16) == 0 ? 0 : 1;
}

int File_Rename(const char* from, const char* to) {
    if (!Fits(from) || !Fits(to)) {
        std::printf("Rename failed: %s\r\n", std::strerror(ENAMETOOLONG));
        return -1;
    }
    // The first resolved path is copied out before the second Folder_GetFullPath call, so the
    // rename does not depend on that call leaving the earlier result intact.
    char first[FOLDER_PATH_MAX];
    std::memcpy(first, Folder_GetFullPath(from), sizeof(first));
    if (::rename(first, Folder_GetFullPath(to)) != 0) {
        std::printf("Rename failed: %s\r\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

int File_KeepAsBad(const char* path, char* bad, size_t size) {
    char name[FOLDER_PATH_MAX];
    const int n = std::snprintf(name, sizeof name, "%s.bad", path ? path : "");
    // n excludes the NUL: "a.json" gives "a.json.bad" with n = 10, so bad needs a size of at least
    // 11.
    if (!path || n <= 0 || static_cast<size_t>(n) >= sizeof name || (bad && static_cast<size_t>(n) >= size)) return -1;
    if (bad) std::memcpy(bad, name, static_cast<size_t>(n) + 1);
    return File_Rename(path, name) == 0 ? 0 : -1;
}

int File_Move(const char* from, const char* to) { return File_Rename(from, to); }

int File_Copy(const char* src, const char* dst) {
    if (!Fits(src)) return -1;
    // The source is opened before dst is touched, so a missing source leaves an existing
    // destination in place.
    FILE* in = std::fopen(Folder_GetFullPath(src), "r");
    if (!in) return -1;
    if (!Fits(dst)) {
        std::fclose(in);
        return -2;
    }
    ::remove(dst);
    FILE* out = std::fopen(dst, "w");
    if (!out) {
        std::fclose(in);
        return -2;
    }
    int result = 0;
    // The length is measured once and left counts it down: 20 bytes are copied as pieces of 8, 8
    // and 4. Bytes appended to the source meanwhile are not copied.
    int64_t left = File_GetSize(in);
    if (left < 0) result = -4;
    uint8_t piece[8];
    while (result == 0 && left > 0) {
        const size_t want = left < static_cast<int64_t>(sizeof(piece)) ? static_cast<size_t>(left) : sizeof(piece);
        const size_t n = std::fread(piece, 1, want, in);
        if (n == 0) {
            wrintf("Read from file \"%s\" failed! (%i)", src, static_cast<int>(n));
            result = -4;
            break;
        }
        size_t done = 0;
        // fwrite may take only part of a piece, and done carries on from there. A write that takes
        // nothing sets result, which also ends the outer loop.
        while (done < n) {
            const size_t w = std::fwrite(piece + done, 1, n - done, out);
            if (w == 0) {
                wrintf("Write to file \"%s\" failed! (%i)", dst, static_cast<int>(w));
                result = -3;
                break;
            }
            done += w;
        }
        left -= static_cast<int64_t>(n);
    }
    std::fclose(in);
    // A write error can show only when the last bytes leave the stream's buffer.
    if (std::fclose(out) != 0 && result == 0) {
        wrintf("Write to file \"%s\" failed! (%i)", dst, 0);
        result = -3;
    }
    return result;
}

int File_Remove(const char* path) {
    if (!Fits(path)) return -1;
    return ::remove(Folder_GetFullPath(path)) == 0 ? 0 : -1;
}

int File_Executable(const char* path) {
    if (!Fits(path)) return -1;
    // The mode is set, not added to: group and others lose any access they had.
    return ::chmod(Folder_GetFullPath(path), 0700) == 0 ? 0 : -1;
}

// In these writers the template argument must match the width the Memory encoder writes, since buf
// has exactly that many bytes.
int File_WriteUInt8(FILE* f, uint8_t v) { return WriteItem<1>(f, [&](uint8_t* b) { Memory_UInt8ToBuffer(b, v); }); }
int File_WriteUInt16(FILE* f, uint16_t v) { return WriteItem<2>(f, [&](uint8_t* b) { Memory_UInt16ToBuffer(b, v); }); }
int File_WriteUInt32(FILE* f, uint32_t v) { return WriteItem<4>(f, [&](uint8_t* b) { Memory_UInt32ToBuffer(b, v); }); }
int File_WriteUInt64(FILE* f, uint64_t v) { return WriteItem<8>(f, [&](uint8_t* b) { Memory_UInt64ToBuffer(b, v); }); }
int File_WriteInt8(FILE* f, int8_t v) { return WriteItem<1>(f, [&](uint8_t* b) { Memory_Int8ToBuffer(b, v); }); }
int File_WriteInt16(FILE* f, int16_t v) { return WriteItem<2>(f, [&](uint8_t* b) { Memory_Int16ToBuffer(b, v); }); }
int File_WriteInt32(FILE* f, int32_t v) { return WriteItem<4>(f, [&](uint8_t* b) { Memory_Int32ToBuffer(b, v); }); }
int File_WriteInt64(FILE* f, int64_t v) { return WriteItem<8>(f, [&](uint8_t* b) { Memory_Int64ToBuffer(b, v); }); }
int File_WriteFloat(FILE* f, float v) { return WriteItem<4>(f, [&](uint8_t* b) { Memory_Float32ToBuffer(b, v); }); }
int File_WriteDouble(FILE* f, double v) { return WriteItem<8>(f, [&](uint8_t* b) { Memory_Double64ToBuffer(b, v); }); }

// In these readers a null output is refused before the stream is read, so its position does not
// move.
int File_ReadUInt8(FILE* f, uint8_t* o) { return o ? ReadItem<1>(f, [&](const uint8_t* b) { Memory_ParseUInt8(b, o); }) : -1; }
int File_ReadUInt16(FILE* f, uint16_t* o) { return o ? ReadItem<2>(f, [&](const uint8_t* b) { Memory_ParseUInt16(b, o); }) : -1; }
int File_ReadUInt32(FILE* f, uint32_t* o) { return o ? ReadItem<4>(f, [&](const uint8_t* b) { Memory_ParseUInt32(b, o); }) : -1; }
int File_ReadUInt64(FILE* f, uint64_t* o) { return o ? ReadItem<8>(f, [&](const uint8_t* b) { Memory_ParseUInt64(b, o); }) : -1; }
int File_ReadInt8(FILE* f, int8_t* o) { return o ? ReadItem<1>(f, [&](const uint8_t* b) { Memory_ParseInt8(b, o); }) : -1; }
int File_ReadInt16(FILE* f, int16_t* o) { return o ? ReadItem<2>(f, [&](const uint8_t* b) { Memory_ParseInt16(b, o); }) : -1; }
int File_ReadInt32(FILE* f, int32_t* o) { return o ? ReadItem<4>(f, [&](const uint8_t* b) { Memory_ParseInt32(b, o); }) : -1; }
int File_ReadInt64(FILE* f, int64_t* o) { return o ? ReadItem<8>(f, [&](const uint8_t* b) { Memory_ParseInt64(b, o); }) : -1; }
int File_ReadFloat(FILE* f, float* o) { return o ? ReadItem<4>(f, [&](const uint8_t* b) { Memory_ParseFloat32(b, o); }) : -1; }
int File_ReadDouble(FILE* f, double* o) { return o ? ReadItem<8>(f, [&](const uint8_t* b) { Memory_ParseDouble64(b, o); }) : -1; }

// ---- replacing a stored file ----

int File_ReplaceBegin(FileReplace* r, const char* path, unsigned mode) {
    if (!r) return -1;
    // Zeroing first means a refused begin leaves file null and temp empty, so a later commit
    // returns -1 and an abort does nothing.
    std::memset(r, 0, sizeof(*r));
    if (!Fits(path) || path[0] == '\0') return -1;
    const size_t len = std::strlen(path);
    if (path[len - 1] == '/') return -1;
    const char* slash = std::strrchr(path, '/');
    // The slash is included: "conf/a.json" gives folderLen 5 and name "a.json", and with pid 123
    // and counter 0 the temporary name is "conf/.a.json.123-0.tmp". Both names share a folder
    // because rename cannot cross file systems.
    const int folderLen = slash ? static_cast<int>(slash - path + 1) : 0;
    const char* name = path + folderLen;
    std::memcpy(r->path, path, len + 1);
    static unsigned s_counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int w = std::snprintf(r->temp, sizeof(r->temp), "%.*s.%s.%ld-%u.tmp", folderLen, path, name,
                                    static_cast<long>(getpid()), s_counter++);
        if (w < 0 || static_cast<size_t>(w) >= sizeof(r->temp)) {
            std::memset(r, 0, sizeof(*r));
            return -1;
        }
        // O_EXCL makes open fail rather than reuse an existing file, and EEXIST moves on to the
        // next counter value, for up to 100 tries. The permissions are set at creation, so they
        // hold before the first byte is written.
        const int fd = ::open(r->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode & 07777));
        if (fd < 0) {
            if (errno == EEXIST) continue;  // a leftover of an earlier run
            break;
        }
        r->file = fdopen(fd, "wb");
        if (!r->file) {
            ::close(fd);
            ::unlink(r->temp);
            break;
        }
        return 0;
    }
    // temp may hold a name that belongs to someone else's file; clearing it keeps a later abort
    // from unlinking that.
    std::memset(r, 0, sizeof(*r));
    return -2;
}

int File_ReplaceCommit(FileReplace* r) {
    if (!r || !r->file) return -1;
    FILE* f = r->file;
    // Cleared before anything can fail, so a following File_ReplaceAbort does not close the stream
    // again.
    r->file = nullptr;
    int result = 0;
    // ferror catches a failed write the caller did not check. The fsync comes before the rename so
    // that the new name cannot reach the disk ahead of its content.
    if (std::fflush(f) != 0 || std::ferror(f)) result = -2;
    else if (::fsync(fileno(f)) != 0) result = -3;
    if (std::fclose(f) != 0 && result == 0) result = -2;
    if (result == 0 && ::rename(r->temp, r->path) != 0) result = -4;
    if (result != 0) {
        ::unlink(r->temp);
        r->temp[0] = '\0';
        return result;
    }
    // After the rename the temporary name no longer exists; the empty string tells
    // File_ReplaceAbort there is nothing to unlink.
    r->temp[0] = '\0';
    // The rename itself reaches the disk with the folder's entry. The new file is in place
    // either way, so a failing folder sync does not undo the replace.
    char folder[FOLDER_PATH_MAX];
    const char* slash = std::strrchr(r->path, '/');
    if (slash) std::snprintf(folder, sizeof(folder), "%.*s", static_cast<int>(slash - r->path + 1), r->path);
    else std::snprintf(folder, sizeof(folder), ".");
    const int dfd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

void File_ReplaceAbort(FileReplace* r) {
    if (!r) return;
    if (r->file) {
        std::fclose(r->file);
        r->file = nullptr;
    }
    if (r->temp[0]) ::unlink(r->temp);
    r->temp[0] = '\0';
}

int File_ReplaceAll(const char* path, const void* data, size_t len, unsigned mode) {
    FileReplace r;
    const int begun = File_ReplaceBegin(&r, path, mode);
    if (begun != 0) return begun;
    // The temporary file exists by now, so null data with a nonzero length has to go through the
    // abort too.
    if (len && (!data || std::fwrite(data, 1, len, r.file) != len)) {
        File_ReplaceAbort(&r);
        return -2;
    }
    return File_ReplaceCommit(&r);
}

// ---- names from outside input ----

int File_IsSafeName(const char* name) {
    if (!name || name[0] == '\0') return 0;
    const size_t len = std::strlen(name);
    if (len > 255) return 0;
    // The search refuses ".." anywhere, so "a..b" fails as well, while ".hidden" passes.
    if (std::strcmp(name, ".") == 0 || std::strstr(name, "..")) return 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = name[i];
        // Explicit ranges make the answer independent of the locale. "/" is not in the set, so a
        // name cannot add a folder level.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                        c == '-';
        if (!ok) return 0;
    }
    return 1;
}

int File_BuildPath(char* out, size_t outsize, const char* folder, const char* name, const char* suffix) {
    if (!out || outsize == 0) return -2;
    out[0] = '\0';
    if (!File_IsSafeName(name)) return -1;
    const bool hasFolder = folder && folder[0];
    const size_t n = std::strlen(folder ? folder : "");
    // n is at least 1 whenever hasFolder holds, so folder[n - 1] stays in range. "data" and
    // "data/" both give "data/a1.json" for name "a1" and suffix ".json".
    const char* sep = hasFolder && folder[n - 1] != '/' ? "/" : "";
    const int w = std::snprintf(out, outsize, "%s%s%s%s", hasFolder ? folder : "", sep, name, suffix ? suffix : "");
    if (w < 0 || static_cast<size_t>(w) >= outsize || static_cast<size_t>(w) >= FOLDER_PATH_MAX) {
        out[0] = '\0';
        return -2;
    }
    return 0;
}

// ---- small whole-file helpers ----

int File_Exist(const char* path) {
    if (!Fits(path)) return 0;
    struct stat st {};
    // stat follows symbolic links, so a link to a missing target counts as absent, while a
    // directory counts as present.
    return ::stat(Folder_GetFullPath(path), &st) == 0 ? 1 : 0;
}

namespace {
// Writes through a stream opened with mode; 0, -1 not opened, -2 short write or failed close.
int WriteInPlace(const char* path, const char* mode, const void* data, size_t length) {
    FILE* f = std::fopen(path, mode);
    if (!f) return -1;
    const bool written = length == 0 || std::fwrite(data, 1, length, f) == length;
    // Buffered bytes reach the file at close: a failure there is a short write too.
    const bool closed = std::fclose(f) == 0;
    return written && closed ? 0 : -2;
}
}  // namespace

int File_WriteWhole(const char* path, const void* data, size_t length) {
    if (!Fits(path) || path[0] == '\0' || (length && !data)) return -1;
    char target[FOLDER_PATH_MAX];
    std::memcpy(target, Folder_GetFullPath(path), std::strlen(path) + 1);
    struct stat st {};
    const bool exists = ::stat(target, &st) == 0;
    // A device or a pipe is no stored file and cannot be replaced by renaming.
    if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(target, "wb", data, length);
    FileReplace r;
    if (File_ReplaceBegin(&r, target, exists ? (st.st_mode & 07777) : 0666) != 0) return -1;
    if (length && std::fwrite(data, 1, length, r.file) != length) {
        File_ReplaceAbort(&r);
        return -2;
    }
    // Each failure code of the commit becomes -2 here, so a failed fsync cannot be told from a
    // failed rename.
    return File_ReplaceCommit(&r) == 0 ? 0 : -2;
}

int File_WriteStringToPath(const char* path, const char* text, int append) {
    if (!Fits(path) || !text) return -1;
    // Only the exact value 1 appends; 2, for example, replaces the file. Unlike File_WriteString,
    // neither branch writes the NUL.
    if (append == 1) return WriteInPlace(Folder_GetFullPath(path), "ab", text, std::strlen(text));
    return File_WriteWhole(path, text, std::strlen(text));
}
