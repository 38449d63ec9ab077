// Private key forms come from key files and from the authentication server. The reader never
// reads past the size it is given, refuses lock types other than none and AES_256_CBC, leaves a
// refused record empty, holds a key in memory exactly when the stored key is clear, and an
// accepted form writes out to the same bytes again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/Encryption/ComPrivateKey.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::vector<uint8_t> in = FuzzMaybeSealed(data, size, CRC16_SEED_PRIVATE_KEY);
    ComPrivateKey key;
    VZ_FUZZ_CHECK(ComPrivateKey_Initialize(&key, nullptr) == 0);
    int n = static_cast<int>(in.size());
    const int r = ComPrivateKey_FromBytes(&key, in.data(), &n);
    if (r < 0) {
        VZ_FUZZ_CHECK(r >= -7);
        VZ_FUZZ_CHECK(!ComPrivateKey_IsValid(&key) && !ComPrivateKey_IsUnlocked(&key));
        ComPrivateKey_Dispose(&key);
        return 0;
    }
    VZ_FUZZ_CHECK(r >= 5 && r <= static_cast<int>(in.size()) && r == n);
    VZ_FUZZ_CHECK(key.m_LockType == ComPrivateKey_Lock_None || key.m_LockType == ComPrivateKey_Lock_AES_256_CBC);
    VZ_FUZZ_CHECK(ComPrivateKey_IsUnlocked(&key) == (key.m_LockType == ComPrivateKey_Lock_None));
    VZ_FUZZ_CHECK(key.m_KeyDataLength <= ComPrivateKey_KeyDataMax);
    if (key.m_Key) VZ_FUZZ_CHECK(key.m_Key->key.type == ComKey_Type_Private);

    std::vector<uint8_t> out(4096);
    int m = static_cast<int>(out.size());
    const int w = ComPrivateKey_ToBytes(&key, out.data(), &m);
    VZ_FUZZ_CHECK(w > 0);
    ComPrivateKey again;
    VZ_FUZZ_CHECK(ComPrivateKey_Initialize(&again, nullptr) == 0);
    int k = w;
    VZ_FUZZ_CHECK(ComPrivateKey_FromBytes(&again, out.data(), &k) == w);
    std::vector<uint8_t> out2(4096);
    int m2 = static_cast<int>(out2.size());
    VZ_FUZZ_CHECK(ComPrivateKey_ToBytes(&again, out2.data(), &m2) == w);
    VZ_FUZZ_CHECK(std::memcmp(out.data(), out2.data(), static_cast<size_t>(w)) == 0);
    ComPrivateKey_Dispose(&again);
    ComPrivateKey_Dispose(&key);
    return 0;
}
