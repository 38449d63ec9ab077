#include "Libs/Encryption/KeyFormat.h"

#include <cstdio>

#include "core/types/uuid.h"
#include "core/util/MD5.h"
#include "core/util/hex.h"

namespace keyformat {

int HashFile(const char* path, uint8_t digest[16]) {
    if (!path) return -1;
    FILE* f = std::fopen(path, "rb");
    if (!f) return -2;
    MD5Context ctx;
    MD5_Init(&ctx);
    uint8_t piece[8192];
    int result = 0;
    for (;;) {
        size_t n = std::fread(piece, 1, sizeof(piece), f);
        if (n) MD5_Update(&ctx, piece, n);
        if (n < sizeof(piece)) {
            if (std::ferror(f)) result = -5;
            break;
        }
    }
    std::fclose(f);
    MD5_Final(digest, &ctx);
    return result;
}

char* KeyPath(const char* uuidText, const char* ext) {
    uuid id;
    if (!uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return nullptr;
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s/%s.%s", ComKey_CertsFolder, id.text, ext);
    return g_StringBuffer;
}

}  // namespace keyformat
