/*
 * Handles the steps around a key's binary form that do not depend on the kind of key: checking its
 * frame, writing its head, and opening, replacing and hashing its file. Paths come from KeyPath,
 * which answers a shared scratch text, so FilePath and HashKeyFile copy it into a string before
 * going on. A file opened by OpenKeyFile is handed on to ReadAndClose, which closes it whether or
 * not the read succeeds.
 */
#include "Libs/Encryption/KeyFormat.h"

#include <tomcrypt.h>

#include <cstdio>

#include "Libs/Encryption/VUR_RSA.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/MD5.h"
#include "core/util/crc16.h"
#include "core/util/hex.h"
#include "core/wrintf.h"

namespace keyformat {

int ReplaceFile(const char* path, const uint8_t* data, size_t len, unsigned mode) {
    FileReplace r;
    int b = File_ReplaceBegin(&r, path, mode);
    if (b != 0) {
        wrintf("File_Open(%s): %i\r\n", path ? path : "", b);
        return -1;
    }
    int w = File_WriteAll(r.file, data, len);
    if (w != static_cast<int>(len)) {
        wrintf("File_WriteAll: %i\r\n", w);
        // Committing here would put a cut-off file in place of the old key, so the replacement is
        // dropped.
        File_ReplaceAbort(&r);
        return -4;
    }
    return File_ReplaceCommit(&r) == 0 ? 0 : -3;
}

char* KeyPath(const char* uuidText, const char* ext) {
    uuid id;
    if (!uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return nullptr;
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s.%s", ComKey_CertsFolder, id.text, ext);
    return g_StringBuffer;
}

void WipeBytes(void* p, size_t n) { zeromem(p, n); }

int StartLibrary() {
    const int r = VUR_RSA_InitializeLib();
    if (r != 0) wrintf("VUR_RSA_InitializeLib: %i\r\n", r);
    return r == 0 ? 0 : -1;
}

int CheckFrame(const uint8_t* data, size_t avail, uint16_t seed, uint8_t* version, uint16_t* body) {
    *version = data[0];
    Memory_ParseUInt16(data + 1, body);
    if (*version != 1 && *version != 2) return -2;
    // The whole form takes L + 5 bytes, 3 before the body and 2 for the CRC, so L may be at most
    // avail - 5: with 25 bytes, 20 passes and 21 gives -3. This has to come before the CRC is read
    // from behind the body.
    if (*body >= avail - 4) return -3;
    uint16_t crc = 0;
    Memory_ParseUInt16(data + 3 + *body, &crc);
    return crc16(seed, data + 3, *body) == crc ? 0 : -4;
}

// The casts keep only the low 16 bits of the body length and the low 8 of the mail length, so the
// caller must pass values that fit. A field without room clears w.ok and stops the later writes,
// which the caller has to check.
void WriteHead(Writer& w, uint8_t version, size_t body, const uint8_t id[16], const char* mail, size_t mailLength) {
    w.U8(version);
    w.U16(static_cast<uint16_t>(body));
    w.Bytes(id, 16);
    w.U8(static_cast<uint8_t>(mailLength));
    w.Bytes(mail, mailLength);
}

bool FilePath(const char* path, const char* ext, const char* uuidText, std::string* out) {
    if (!path) path = KeyPath(uuidText, ext);
    if (!path) return false;
    *out = path;
    return true;
}

int OpenKeyFile(const char* ext, const char* path, const char* uuidText, std::string* opened, FILE** file,
                int64_t* size) {
    if (!FilePath(path, ext, uuidText, opened)) return -1;
    const char* p = opened->c_str();
    wrintf("Loading %s key from: \"%s\"\r\n", ext, p);
    *file = nullptr;
    const int r = File_Open(file, p, "rb");
    if (r != 0) {
        wrintf("File_Open(%s): %i\r\n", p, r);
        return -1;
    }
    *size = File_GetSize(*file);
    // The caller owns an open file only after 0; here it is closed and the pointer cleared.
    if (*size <= 0) {
        File_Close(*file);
        *file = nullptr;
        return -2;
    }
    return 0;
}

int ReadAndClose(FILE* file, uint8_t* bytes, size_t n) {
    const int got = File_ReadAll(file, bytes, n);
    File_Close(file);
    if (got != static_cast<int>(n)) {
        wrintf("File_ReadAll: %i\r\n", got);
        return -4;
    }
    return 0;
}

void Digest(const uint8_t* bytes, size_t n, uint8_t digest[16]) {
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes, n);
    MD5_Final(digest, &ctx);
}

int HashKeyFile(const char* ext, const char* uuidText, uint8_t digest[16]) {
    const char* path = KeyPath(uuidText, ext);
    if (!path) return -1;
    const std::string p = path;  // out of the shared scratch text
    return File_Hash(nullptr, p.c_str(), digest);
}

int ValidateKeyFileHash(const char* ext, const char* uuidText, const uint8_t digest[16]) {
    uint8_t mine[16];
    // A null digest or a file that cannot be hashed counts as a mismatch.
    if (!digest || HashKeyFile(ext, uuidText, mine) != 0) return -1;
    return std::memcmp(mine, digest, 16) == 0 ? 0 : -1;
}

}  // namespace keyformat
