#pragma once
// Files on the system library's streams, and the two helpers every module uses for the files it
// stores:
//
// Replacing a stored file (configuration, JSON objects, keys, programs, stores)
//   Never write over the old file. File_ReplaceAll(path, data, len, mode) writes the new content
//   to a temporary file in the same folder (".<name>.<pid>-<n>.tmp"), flushes and fsyncs it and
//   renames it over the old one, so that a power cut leaves the old or the new file, never a torn
//   one. For writers that stream into a FILE* (json_dumpf, fprintf):
//       FileReplace r;
//       if (File_ReplaceBegin(&r, path, 0666) == 0) { write to r.file ...; rc = File_ReplaceCommit(&r); }
//   and File_ReplaceAbort(&r) to give up (the old file stays). A new file gets `mode` less the
//   umask; files for secrets pass 0600 and are never readable by others, not even while written.
//
// Names from outside input (a request, a program file, a board record)
//   A path built from outside input uses the canonical text of a parsed uuid, or a name that
//   File_IsSafeName accepts: 1 to 255 characters of [A-Za-z0-9._-], not "." and without "..".
//   File_BuildPath checks the name and builds "<folder>/<name><suffix>".
//
// Paths of 1024 bytes or more are refused everywhere (see Folder.h), never cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- streams and paths ----

// fopen. 0 and the stream; -1 after printing "File_Open(<path>, <mode>): <error text>\r\n".
int File_Open(FILE** file, const char* path, const char* mode);
// Flushes and closes; nothing for a null stream.
void File_Close(FILE* file);
// Absolute position.
void File_SetPosition(FILE* file, int position);
// The size in bytes (-1 when it is not available); the position is left at 0.
int64_t File_GetSize(FILE* file);
// One fread of up to len bytes: the count. When nothing was read because the end was reached,
// errno is set to FILE_ERRNO_END, which tells the end of the file from a read error.
inline constexpr int FILE_ERRNO_END = -7;
size_t File_Read(FILE* file, void* buf, size_t len);
// Reads the whole file from position 0 into buf, at most bufsize bytes. The count read; 1 for a
// null buffer; -1 the size is not available; -2 a read failed.
int File_ReadAll(FILE* file, void* buf, size_t bufsize);
// The whole file as a NUL-terminated text, allocated with WAllocator_Alloc (the caller frees it
// with WAllocator_Free); null when it cannot be opened or read whole, or the allocation fails.
char* File_LoadString(const char* path);
// Writes the text and its NUL: strlen + 1, or -1 (also for a null text).
int File_WriteString(FILE* file, const char* text);
// Reads up to len bytes and puts a NUL after them (buf holds len + 1): the count, or -1 for a
// null buffer or when nothing was read.
int File_ReadString(FILE* file, char* buf, size_t len);
// Writes all len bytes: len, or -1 as soon as a write puts out nothing.
int File_WriteAll(FILE* file, const void* data, size_t len);
// MD5 of the whole content of an open stream (its position comes back), or of the file at path
// when the stream is null. 0; -1 neither stream nor path; -2 the path cannot be opened; -3 the
// stream cannot be rewound; -5 read error.
[[nodiscard]] int File_Hash(FILE* file, const char* path, uint8_t digest[16]);
// Hashes the open stream and compares with the 32 hex digits of hextext when given, else with
// the 16 digest bytes. 0 equal; 1 different; -1 hashing failed; -2 hextext is not 16 bytes of hex.
[[nodiscard]] int File_Validate(FILE* file, const uint8_t digest[16], const char* hextext);
// rename: 0, or -1 after printing "Rename failed: <error text>\r\n".
int File_Rename(const char* from, const char* to);
// A stored file that cannot serve is kept beside as "<path>.bad" (an older one is replaced), so
// that what is written in its place never destroys it; the caller says why. The new name goes to
// bad (when given, size bytes) whenever it fits. 0 moved; -1 not moved: the new name does not fit
// FOLDER_PATH_MAX or size (nothing printed), or the rename failed (File_Rename printed why).
int File_KeepAsBad(const char* path, char* bad = nullptr, size_t size = 0);
int File_Move(const char* from, const char* to);
// Copies src to dst (dst is removed first). 0; -1 src not opened; -2 dst not opened; -3 write
// failure; -4 read failure.
[[nodiscard]] int File_Copy(const char* src, const char* dst);
// remove: 0, or -1.
int File_Remove(const char* path);
// chmod 0700: 0, or -1.
int File_Executable(const char* path);

// Big-endian typed values: the type's size in bytes, or -1 when not written or read whole.
int File_WriteUInt8(FILE* file, uint8_t value);
int File_WriteUInt16(FILE* file, uint16_t value);
int File_WriteUInt32(FILE* file, uint32_t value);
int File_WriteUInt64(FILE* file, uint64_t value);
int File_WriteInt8(FILE* file, int8_t value);
int File_WriteInt16(FILE* file, int16_t value);
int File_WriteInt32(FILE* file, int32_t value);
int File_WriteInt64(FILE* file, int64_t value);
int File_WriteFloat(FILE* file, float value);
int File_WriteDouble(FILE* file, double value);
int File_ReadUInt8(FILE* file, uint8_t* out);
int File_ReadUInt16(FILE* file, uint16_t* out);
int File_ReadUInt32(FILE* file, uint32_t* out);
int File_ReadUInt64(FILE* file, uint64_t* out);
int File_ReadInt8(FILE* file, int8_t* out);
int File_ReadInt16(FILE* file, int16_t* out);
int File_ReadInt32(FILE* file, int32_t* out);
int File_ReadInt64(FILE* file, int64_t* out);
int File_ReadFloat(FILE* file, float* out);
int File_ReadDouble(FILE* file, double* out);

// ---- replacing a stored file ----

struct FileReplace {
    FILE* file;        // write the new content here
    char path[1024];   // the file being replaced
    char temp[1024];   // the temporary file beside it
};

// Creates the temporary file beside path (mode for a new file, less the umask).
// 0; -1 the path is refused (null, empty, ending in "/", or too long with the temporary name);
// -2 the temporary file cannot be created.
[[nodiscard]] int File_ReplaceBegin(FileReplace* r, const char* path, unsigned mode);
// Flushes, fsyncs and closes the temporary file and renames it over path; the folder entry is
// synced too. 0; -1 nothing begun; -2 a write or the flush failed; -3 fsync failed; -4 rename
// failed. On every failure the temporary file is removed and the old file is left as it was.
[[nodiscard]] int File_ReplaceCommit(FileReplace* r);
// Gives up: closes and removes the temporary file. Safe after a commit and twice.
void File_ReplaceAbort(FileReplace* r);
// The whole new content in one call: File_ReplaceBegin's or File_ReplaceCommit's result.
[[nodiscard]] int File_ReplaceAll(const char* path, const void* data, size_t len, unsigned mode);

// ---- names from outside input ----

// 1 when name may be used as one path component taken from outside input, else 0.
[[nodiscard]] int File_IsSafeName(const char* name);
// "<folder>/<name><suffix>" (just "<name><suffix>" for a null or empty folder) into out, for a
// name from outside input; folder and suffix are the program's own. 0; -1 the name is refused;
// -2 the path does not fit in outsize or is 1024 bytes or more.
[[nodiscard]] int File_BuildPath(char* out, size_t outsize, const char* folder, const char* name, const char* suffix);

// ---- small whole-file helpers ----

// 1 when stat succeeds on the path, else 0 (a refused path included).
int File_Exist(const char* path);
// Writes the text to the file: appended when append is 1, else the file gets the text as its
// whole content (File_WriteWhole). 0; -1 the file cannot be opened; -2 not all of the text was
// written (the flush at close included).
int File_WriteStringToPath(const char* path, const char* text, int append);
// Makes data the whole content of the file. A regular file (or a new one) is replaced as
// File_ReplaceAll does, keeping the old file's permissions, so that a failure leaves the old
// content; what exists but is no regular file (a device, a pipe) takes the bytes in place.
// 0; -1 the file cannot be opened (or the temporary file beside it not created); -2 not all
// of the data was written, or the replacement failed.
int File_WriteWhole(const char* path, const void* data, size_t length);
