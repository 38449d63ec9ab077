#pragma once
// Fixtures for the key object tests: key pairs and binary forms re-sealed after a change.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/util/Memory.h"
#include "core/util/crc16.h"
#include "tests/Libs/Encryption/CryptoTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline constexpr const char* kKeyId = "a3d1e733-06cb-4741-8570-15393e262402";
inline constexpr const char* kSignerId = "5e0f7d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f";

// Rewrites the body length and the CRC of a key form after a test changed its bytes.
inline void Reseal(Bytes& form, uint16_t seed) {
    const uint16_t body = static_cast<uint16_t>(form.size() - 5);
    Memory_UInt16ToBuffer(form.data() + 1, body);
    Memory_UInt16ToBuffer(form.data() + 3 + body, crc16(seed, form.data() + 3, body));
}

inline Bytes PublicForm(ComPublicKey* key) {
    Bytes b(ComPublicKey_MaxFileSize);
    int n = static_cast<int>(b.size());
    EXPECT_GT(ComPublicKey_ToBytes(key, b.data(), &n), 0);
    b.resize(static_cast<size_t>(n));
    return b;
}

inline Bytes PrivateForm(const ComPrivateKey* key) {
    Bytes b(4096);
    int n = static_cast<int>(b.size());
    EXPECT_GT(ComPrivateKey_ToBytes(key, b.data(), &n), 0);
    b.resize(static_cast<size_t>(n));
    return b;
}

inline int FileMode(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// A private key (unlocked, in memory) and its public key with the same uuid.
struct KeyPair {
    ComPrivateKey priv{};
    ComPublicKey pub{};
    explicit KeyPair(const char* id = kKeyId, int sizeIndex = 1) {
        CaptureStdout quiet;
        EXPECT_EQ(ComPrivateKey_Initialize(&priv, nullptr), 0);
        EXPECT_EQ(ComPublicKey_Initialize(&pub, nullptr), 0);
        EXPECT_EQ(ComPrivateKey_Generate(&priv, sizeIndex, id, nullptr), 0);
        EXPECT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
    }
    ~KeyPair() {
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
    }
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
};

}  // namespace vz::test
