/*
 * Provides random-access reads and writes on one binary file through a single stdio stream, with
 * the known length cached in size. Opening takes that length from the end of the file; reads are
 * clipped against it, writes and zero fills raise it, and nothing lowers it while the stream is
 * open. Reads, writes and fills all start with FileEEPROM_SetPosition, which also gives stdio the
 * repositioning it requires between reading and writing on one stream. A store is initialised
 * before use and disposed afterwards, because it owns both the path copy and the stream.
 */
#include "core/util/FileEEPROM.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "core/wrintf.h"

namespace {
constexpr int kMaxEmptyTries = 10;  // the eleventh empty read or write in a row gives up

// A transient condition worth another try; anything else is an error of the medium.
bool Transient() { return errno == EINTR || errno == EAGAIN; }
}  // namespace

int FileEEPROM_Initialize(FileEEPROM* store, const char* path) {
    if (!store) return -1;
    // Clearing comes before the checks that can fail, so FileEEPROM_Dispose finds null fields
    // after a refusal. A store already in use must be disposed first, since its path and stream
    // would be forgotten here.
    std::memset(store, 0, sizeof(*store));
    if (!path) return -1;
    const size_t n = std::strlen(path);
    if (n >= FOLDER_PATH_MAX) return -1;
    store->path = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (!store->path) return -1;
    std::memcpy(store->path, path, n + 1);
    const int r = FileEEPROM_Open(store);
    // On -2 the path copy stays allocated until FileEEPROM_Dispose releases it.
    return r < 0 ? -2 : r;
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out) {
    auto* store = static_cast<FileEEPROM*>(WAllocator_Alloc(sizeof(FileEEPROM)));
    if (!store) return -1;
    const int r = FileEEPROM_Initialize(store, path);
    if (r < 0) {
        FileEEPROM_Dispose(store);
        WAllocator_Free(store);
        return -2;
    }
    if (out) *out = store;
    else {
        // With nowhere to hand the record out, it is torn down again. The result is still that of
        // the initialisation, and the file may have been created on the way.
        FileEEPROM_Dispose(store);
        WAllocator_Free(store);
    }
    return r;
}

int FileEEPROM_Open(FileEEPROM* store) {
    if (!store || !store->path) return -1;
    if (store->file) return 0;
    const char* path = Folder_GetFullPath(store->path);
    FILE* f = std::fopen(path, "r+b");
    // Create only what is not there: "x" fails on a file that appeared meanwhile, and a file
    // that exists but failed to open for another reason is never truncated.
    if (!f && errno == ENOENT) f = std::fopen(path, "w+bx");
    if (!f) {
        wrintf("Failed to open %s", store->path);
        return -1;
    }
    store->file = f;
    fseeko(f, 0, SEEK_END);
    const off_t end = ftello(f);
    store->size = end > 0 ? static_cast<uint64_t>(end) : 0;
    store->position = store->size;
    return store->size == 0 ? 1 : 0;
}

int FileEEPROM_SetPosition(FileEEPROM* store, uint32_t offset) {
    if (!store || !store->file) return -1;
    store->position = offset;
    return fseeko(store->file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int FileEEPROM_Read(FileEEPROM* store, uint32_t offset, void* buf, uint32_t len) {
    if (!store || !store->file) return -1;
    if (!buf) return -4;
    std::memset(buf, 0, len);
    uint64_t want = len;
    if (offset >= store->size) {
        // Someone may have extended the file: ask the file system (after our own buffered
        // writes have reached it).
        std::fflush(store->file);
        struct stat st {};
        if (stat(Folder_GetFullPath(store->path), &st) != 0) return -2;
        // The known size is only ever raised. want is not cut in this branch, so a request past
        // the new end stops at end of file: with 100 known bytes and a file grown to 150, 50 bytes
        // at offset 120 give 30.
        if (static_cast<uint64_t>(st.st_size) > store->size) store->size = static_cast<uint64_t>(st.st_size);
        if (offset >= store->size) return -2;
    } else if (static_cast<uint64_t>(offset) + want > store->size) {
        // Cuts the request to the known end: size 100, offset 90 and len 20 leave want at 10, and
        // the other 10 bytes of buf stay zero.
        want = store->size - offset;
    }
    if (FileEEPROM_SetPosition(store, offset) != 0) return -4;
    auto* p = static_cast<uint8_t*>(buf);
    uint64_t got = 0;
    int empty = 0;
    while (got < want) {
        const size_t n = std::fread(p + got, 1, static_cast<size_t>(want - got), store->file);
        if (n > 0) {
            got += n;
            empty = 0;
            continue;
        }
        // End of file is an ordinary short read and returns what was gathered. Stream errors that
        // are not transient fail at once; otherwise the flags are cleared so that the next try is
        // judged on its own.
        if (std::feof(store->file)) break;
        if (std::ferror(store->file) && !Transient()) {
            std::clearerr(store->file);
            return -4;
        }
        std::clearerr(store->file);
        if (++empty > kMaxEmptyTries) return -3;
    }
    store->position = offset + got;
    return static_cast<int>(got);
}

int FileEEPROM_Write(FileEEPROM* store, uint32_t offset, const void* buf, uint32_t len) {
    if (!store || !store->file) {
        wrintf("FileEEPROM_Write failed: File not opened!");
        return -1;
    }
    if (offset > store->size) {
        // Fills the hole before the data is written: size 10 and offset 16 lead to a Format of 6
        // bytes at 10, so bytes 10 to 15 are zero and the data starts at 16.
        const uint64_t gap = offset - store->size;
        if (FileEEPROM_Format(store, static_cast<uint32_t>(store->size), static_cast<uint32_t>(gap)) != 0) return -3;
        store->size = offset;
    }
    if (FileEEPROM_SetPosition(store, offset) != 0) return -3;
    static const uint8_t kZeros[16] = {};
    const auto* p = static_cast<const uint8_t*>(buf);
    uint64_t done = 0;
    int empty = 0;
    while (done < len) {
        size_t piece = static_cast<size_t>(len - done);
        const uint8_t* from = p ? p + done : kZeros;
        // A null buf has only the 16 zero bytes to draw from, so the pieces are limited to that:
        // 40 zeros go out as 16, 16 and 8.
        if (!p && piece > sizeof(kZeros)) piece = sizeof(kZeros);
        const size_t n = std::fwrite(from, 1, piece, store->file);
        if (n > 0) {
            done += n;
            continue;
        }
        if (std::ferror(store->file) && !Transient()) {
            std::clearerr(store->file);
            return -3;
        }
        std::clearerr(store->file);
        if (++empty > kMaxEmptyTries) return -2;
    }
    store->position = offset + done;
    if (offset + done > store->size) store->size = offset + done;
    return static_cast<int>(len);
}

int FileEEPROM_Format(FileEEPROM* store, uint32_t offset, uint32_t count) {
    if (!store || !store->file) return -1;
    if (FileEEPROM_SetPosition(store, offset) != 0) return -2;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::fputc(0, store->file) == EOF) {
            result = -2;
            break;
        }
    }
    // fputc may only have filled the stream's buffer, so a write error can first show up in this
    // flush. The flags are then cleared to keep a failure here from colouring later calls;
    // position and size change only on success.
    if (std::fflush(store->file) != 0) result = -2;
    std::clearerr(store->file);
    if (result == 0) {
        store->position = static_cast<uint64_t>(offset) + count;
        if (store->position > store->size) store->size = store->position;
    }
    return result;
}

void FileEEPROM_Flush(FileEEPROM* store) {
    if (store && store->file) std::fflush(store->file);
}

void FileEEPROM_Close(FileEEPROM* store) {
    if (!store || !store->file) return;
    std::fflush(store->file);
    std::fclose(store->file);
    // The null pointer turns a second close into a no-op and lets FileEEPROM_Open open the file
    // again from the kept path.
    store->file = nullptr;
}

void FileEEPROM_Dispose(FileEEPROM* store) {
    if (!store) return;
    FileEEPROM_Close(store);
    WAllocator_Free(store->path);
    store->path = nullptr;
}

void FileEEPROM_DisposePtr(FileEEPROM** store) {
    if (!store || !*store) return;
    FileEEPROM_Dispose(*store);
    WAllocator_Free(*store);
    *store = nullptr;
}
