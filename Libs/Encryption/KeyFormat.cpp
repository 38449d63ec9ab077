#include "Libs/Encryption/KeyFormat.h"

#include <cstdio>

#include "core/types/uuid.h"
#include "core/util/File.h"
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

}  // namespace keyformat
