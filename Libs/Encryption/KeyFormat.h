#pragma once
// Shared pieces of the two key objects: a bounded big-endian reader and writer over a byte
// range, the frame and head both binary forms start with, the hex texts of the key printers, and
// the steps between a binary form and its buffer, its file and its digest, which are the same
// for both kinds of key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/WAllocator.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/Memory.h"
#include "core/wrintf.h"

inline constexpr const char* ComKey_CertsFolder = "certs";

namespace keyformat {

// Reads fields from [p, end); once a field does not fit, every later read fails too.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    bool Has(size_t n) const { return ok && static_cast<size_t>(end - p) >= n; }
    bool Bytes(void* out, size_t n) {
        if (!Has(n)) return ok = false;
        if (n) std::memcpy(out, p, n);
        p += n;
        return true;
    }
    bool Skip(size_t n) {
        if (!Has(n)) return ok = false;
        p += n;
        return true;
    }
    bool U8(uint8_t* v) {
        if (!Has(1)) return ok = false;
        p += Memory_ParseUInt8(p, v);
        return true;
    }
    bool U16(uint16_t* v) {
        if (!Has(2)) return ok = false;
        p += Memory_ParseUInt16(p, v);
        return true;
    }
    bool U64(uint64_t* v) {
        if (!Has(8)) return ok = false;
        p += Memory_ParseUInt64(p, v);
        return true;
    }
};

// Writes fields into [p, end); the caller has checked the room, the writer checks it again.
struct Writer {
    uint8_t* p;
    uint8_t* end;
    bool ok = true;

    bool Has(size_t n) const { return ok && static_cast<size_t>(end - p) >= n; }
    void Bytes(const void* in, size_t n) {
        if (!Has(n)) {
            ok = false;
            return;
        }
        if (n) std::memcpy(p, in, n);
        p += n;
    }
    void U8(uint8_t v) {
        if (Has(1)) p += Memory_UInt8ToBuffer(p, v);
        else ok = false;
    }
    void U16(uint16_t v) {
        if (Has(2)) p += Memory_UInt16ToBuffer(p, v);
        else ok = false;
    }
    void U64(uint64_t v) {
        if (Has(8)) p += Memory_UInt64ToBuffer(p, v);
        else ok = false;
    }
};

// Hex pairs, optionally separated, cut with "..." once `cutAt` characters are out (the console
// line has room for a 2048-bit key, not for everything).
inline std::string Hex(const uint8_t* bytes, size_t n, char sep, size_t cutAt) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (s.size() >= cutAt) {
            s += "...";
            break;
        }
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
        if (sep && i + 1 < n) s += sep;
    }
    return s;
}

// The size index of a key or signature size in bits: 1024 -> 1, 2048 -> 2, else -1 (0 -> 0 when
// zeroAllowed).
inline int SizeIndex(uint16_t bits, bool zeroAllowed) {
    if (bits == 1024) return 1;
    if (bits == 2048) return 2;
    if (bits == 0 && zeroAllowed) return 0;
    return -1;
}

// Writes a key file in place of the old one: a temporary file beside it, created with `mode`
// from the start (0600 for secrets, never readable by others, not even while written), flushed,
// synced and renamed over the old one. 0; -1 not created ("File_Open(%s): %i"); -3 write error;
// -4 short write ("File_WriteAll: %i").
int ReplaceFile(const char* path, const uint8_t* data, size_t len, unsigned mode);

// The key file paths: "certs/<uuid>.<ext>" in the shared scratch text, built only from the
// canonical text of a parsed uuid, so that no text from outside can point the path elsewhere.
// Null when the text is not exactly one uuid.
char* KeyPath(const char* uuidText, const char* ext);

// The most a key file holds, and the most of one that is read.
inline constexpr size_t MaxFile = 4096;

// Overwrites bytes that may have held key material, in a way the compiler keeps.
void WipeBytes(void* p, size_t n);

// Wipes a buffer on every way out of a scope.
struct Wipe {
    void* p;
    size_t n;
    ~Wipe() { WipeBytes(p, n); }
};

// ---- The frame and head of both binary forms ----
// version u8, body length L u16, the L body bytes (key uuid, then from version 2 the mail length
// u8 and the mail, then what the kind of key holds), and the CRC-16 of the body under the kind's
// seed.

// Checks the frame of a form of `avail` bytes (at least 5): a version of 1 or 2 (-2), a body
// that leaves room for its CRC (-3), the CRC (-4). 0; the version and L as read either way.
[[nodiscard]] int CheckFrame(const uint8_t* data, size_t avail, uint16_t seed, uint8_t* version, uint16_t* body);

// The key uuid and, from version 2, the mail; a mail length that does not fit the field (which
// keeps room for its terminator) is skipped over and leaves the mail as it was.
template <size_t N>
void ReadHead(Reader& r, uint8_t version, uint8_t (&id)[16], char (&mail)[N]) {
    r.Bytes(id, 16);
    if (version < 2) return;
    uint8_t m = 0;
    r.U8(&m);
    if (m < N) r.Bytes(mail, m);
    else r.Skip(m);
}

// Version, L, key uuid, mail length and mail.
void WriteHead(Writer& w, uint8_t version, size_t body, const uint8_t id[16], const char* mail, size_t mailLength);

// Sets a mail field: a terminated text of at most N - 1 characters (null: empty). 0; -1 too long.
template <size_t N>
int SetMail(char (&field)[N], const char* mail) {
    if (!mail) mail = "";
    const size_t n = strnlen(mail, N);
    if (n >= N) return -1;
    std::memset(field, 0, N);
    std::memcpy(field, mail, n);
    return 0;
}

// ---- Key records ----

// Starts the crypto library once. 0; -1 ("VUR_RSA_InitializeLib: %i").
[[nodiscard]] int StartLibrary();

// Starts the library and clears the record; with a uuid text, takes the key uuid from it and
// loads that key's file. 1 loaded, 0 no file or no uuid; -1 library; -2 the text is no uuid.
template <class Key>
int Initialize(Key* key, const char* uuidText, void (*clear)(Key*), int (*load)(Key*)) {
    if (!key || StartLibrary() != 0) return -1;
    clear(key);
    if (!uuidText) return 0;
    if (!uuid_Validate(uuidText) || uuid_Parse(&key->m_ID, uuidText) != 0) return -2;
    return load(key) == 0 ? 1 : 0;
}

// Allocates a zeroed record, marks it allocated and initialises it with `initialize` (uuid text
// or null); a failed one prints "<name>: %i", is wiped and freed. As `initialize` answers, or
// -1 no memory, -2 failure.
template <class Key>
int InitializePtr(const char* uuidText, Key** key, int (*initialize)(Key*, const char*), const char* name) {
    if (!key) return -2;
    auto* k = static_cast<Key*>(wCalloc(1, sizeof(Key)));
    if (!k) return -1;
    k->m_Allocated = 1;
    const int r = initialize(k, uuidText);
    if (r < 0) {
        wrintf("%s: %i\r\n", name, r);
        WipeBytes(k, sizeof(*k));
        wFree(k);
        return -2;
    }
    *key = k;
    return r;
}

// What the steps below need of a kind of key: its file extension ("public", "private"; also the
// word in "Loading %s key from"), its binary form's writer and reader with their names for the
// failure lines, and the mode its file is created with.
template <class Writes, class Reads>
struct Kind {
    const char* ext;
    int (*toBytes)(Writes*, uint8_t*, int*);
    const char* toBytesName;
    int (*fromBytes)(Reads*, const uint8_t*, int*);
    const char* fromBytesName;
    unsigned mode;
};

// ---- Binary form and buffer ----

// Writes the binary form into the room at the buffer's write position (the caller has made
// it) and moves the position past it. 0; -5 not written ("<toBytes>: %i"); -6 the position did
// not move ("Buffer_ForwardWrite: %i").
template <class W, class R>
int WriteToBuffer(const Kind<W, R>& kind, W* key, Buffer* buffer, int* size) {
    int n = static_cast<int>(buffer->m_BufferSize - buffer->m_DataSize);
    int r = kind.toBytes(key, buffer->m_WritePtr, &n);
    if (r < 0) {
        wrintf("%s: %i\r\n", kind.toBytesName, r);
        return -5;
    }
    r = Buffer_ForwardWrite(buffer, static_cast<uint32_t>(n));
    if (r != 0) {
        wrintf("Buffer_ForwardWrite: %i\r\n", r);
        return -6;
    }
    if (size) *size = n;
    return 0;
}

// Reads a binary form at the buffer's read position and moves the position past it. 0; -1 not
// readable ("<fromBytes>: %i"); -2 the position did not move ("Buffer_ForwardRead: %i").
template <class W, class R>
int ReadFromBuffer(const Kind<W, R>& kind, R* key, Buffer* buffer) {
    if (!key || !buffer) return -1;
    int n = static_cast<int>(buffer->m_BytesLeft);
    int r = kind.fromBytes(key, buffer->m_ReadPtr, &n);
    if (r < 0) {
        wrintf("%s: %i\r\n", kind.fromBytesName, r);
        return -1;
    }
    r = Buffer_ForwardRead(buffer, static_cast<uint32_t>(n));
    if (r != 0) {
        wrintf("Buffer_ForwardRead: %i\r\n", r);
        return -2;
    }
    return 0;
}

// ---- Key files ----

// The path a file operation works on: the given one, or the key file of the uuid text. False
// when neither is there.
bool FilePath(const char* path, const char* ext, const char* uuidText, std::string* out);

// Opens a key file for reading (path null: the key file of the uuid text) after printing
// "Loading <ext> key from: \"%s\"", and measures it. 0 with the file open and its size; -1 no
// path, or not opened ("File_Open(%s): %i"); -2 empty (closed again; *size as measured).
[[nodiscard]] int OpenKeyFile(const char* ext, const char* path, const char* uuidText, std::string* opened, FILE** file,
                              int64_t* size);
// How much of a file of that size is read: all of it, up to MaxFile.
inline size_t ReadLength(int64_t size) {
    return size < static_cast<int64_t>(MaxFile) ? static_cast<size_t>(size) : MaxFile;
}
// Reads n bytes of an open key file and closes it. 0; -4 short read ("File_ReadAll: %i").
[[nodiscard]] int ReadAndClose(FILE* file, uint8_t* bytes, size_t n);

// Writes the binary form into a MaxFile buffer (the caller wipes it). Its size, or -1
// ("<toBytes>: %i").
template <class W, class R>
int Serialise(const Kind<W, R>& kind, W* key, uint8_t (&bytes)[MaxFile]) {
    int n = static_cast<int>(MaxFile);
    const int r = kind.toBytes(key, bytes, &n);
    if (r >= 0) return n;
    wrintf("%s: %i\r\n", kind.toBytesName, r);
    return -1;
}

// Writes the binary form over the key file (path null: the key file of the uuid text) after
// printing "Writing <ext> key to: \"%s\"". 0; -1 no path; -2 not serialised; otherwise as
// ReplaceFile.
template <class W, class R>
int SaveToFile(const Kind<W, R>& kind, W* key, const char* uuidText, const char* path) {
    std::string p;
    if (!FilePath(path, kind.ext, uuidText, &p)) return -1;
    wrintf("Writing %s key to: \"%s\"", kind.ext, p.c_str());
    uint8_t bytes[MaxFile];
    Wipe wipe{bytes, sizeof(bytes)};
    const int n = Serialise(kind, key, bytes);
    return n < 0 ? -2 : ReplaceFile(p.c_str(), bytes, static_cast<size_t>(n), kind.mode);
}

// ---- Digests ----

// MD5 of the bytes.
void Digest(const uint8_t* bytes, size_t n, uint8_t digest[16]);

// MD5 of the binary form (16 zeros when it cannot be written). 0, -1.
template <class W, class R>
int GetHash(const Kind<W, R>& kind, W* key, uint8_t digest[16]) {
    std::memset(digest, 0, 16);
    uint8_t bytes[MaxFile];
    Wipe wipe{bytes, sizeof(bytes)};
    const int n = Serialise(kind, key, bytes);
    if (n < 0) return -1;
    Digest(bytes, static_cast<size_t>(n), digest);
    return 0;
}

// File_Hash of the key file of the uuid text; -1 when the text is no uuid.
int HashKeyFile(const char* ext, const char* uuidText, uint8_t digest[16]);
// 0 when that file's MD5 equals the 16 bytes, else -1.
int ValidateKeyFileHash(const char* ext, const char* uuidText, const uint8_t digest[16]);

}  // namespace keyformat
