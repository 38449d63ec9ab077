// Public key forms come from outside (key files, the authentication server's answers). The reader
// never reads past the size it is given, a refused form leaves the record empty, and an accepted
// form holds a public key (never private material) and writes out to a form that reads back to
// the same record and the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/Encryption/ComPublicKey.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::vector<uint8_t> in = FuzzMaybeSealed(data, size, CRC16_SEED_PUBLIC_KEY);
    ComPublicKey key;
    VZ_FUZZ_CHECK(ComPublicKey_Initialize(&key, nullptr) == 0);
    int n = static_cast<int>(in.size());
    const int r = ComPublicKey_FromBytes(&key, in.data(), &n);
    if (r < 0) {
        VZ_FUZZ_CHECK(r >= -8);
        VZ_FUZZ_CHECK(!ComPublicKey_IsValid(&key));
        ComPublicKey_Dispose(&key);
        return 0;
    }
    VZ_FUZZ_CHECK(r >= 5 && r <= static_cast<int>(in.size()) && r == n);
    VZ_FUZZ_CHECK(ComPublicKey_IsValid(&key));
    VZ_FUZZ_CHECK(key.m_Key->key.type == ComKey_Type_Public);
    VZ_FUZZ_CHECK(key.m_KeySize == 1 || key.m_KeySize == 2);
    VZ_FUZZ_CHECK(std::strlen(key.m_Mail) <= ComPublicKey_MailMax);
    VZ_FUZZ_CHECK(key.m_IsSigned == (key.m_SignSize != 0));
    VZ_FUZZ_CHECK(!key.m_IsVerified || key.m_IsSelfSigned);

    std::vector<uint8_t> out(ComPublicKey_MaxFileSize);
    int m = static_cast<int>(out.size());
    const int w = ComPublicKey_ToBytes(&key, out.data(), &m);
    if (w > 0) {
        ComPublicKey again;
        VZ_FUZZ_CHECK(ComPublicKey_Initialize(&again, nullptr) == 0);
        int k = w;
        VZ_FUZZ_CHECK(ComPublicKey_FromBytes(&again, out.data(), &k) == w);
        VZ_FUZZ_CHECK(std::memcmp(again.m_ID.data, key.m_ID.data, 16) == 0);
        VZ_FUZZ_CHECK(std::strcmp(again.m_Mail, key.m_Mail) == 0);
        VZ_FUZZ_CHECK(again.m_Expiry == key.m_Expiry);
        VZ_FUZZ_CHECK(again.m_SignSize == key.m_SignSize);
        std::vector<uint8_t> out2(ComPublicKey_MaxFileSize);
        int m2 = static_cast<int>(out2.size());
        VZ_FUZZ_CHECK(ComPublicKey_ToBytes(&again, out2.data(), &m2) == w);
        VZ_FUZZ_CHECK(std::memcmp(out.data(), out2.data(), static_cast<size_t>(w)) == 0);
        ComPublicKey_Dispose(&again);
    }
    ComPublicKey_Dispose(&key);
    return 0;
}
