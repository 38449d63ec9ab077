#pragma once
// Shared pieces of the key file formats: a bounded big-endian reader and writer over a byte
// range, and the hex texts of the key printers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/util/Memory.h"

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

}  // namespace keyformat
