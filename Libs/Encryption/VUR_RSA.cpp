#include "Libs/Encryption/VUR_RSA.h"

#include <bsd/stdlib.h>
#include <tommath.h>

#include <cstring>

#include "core/wrintf.h"

VUR_Internal g_VUR_Internal;
int g_VUR_RSALib_Initialized = 0;

int s_read_VUR_ChosenRandomFunc(void* buf, size_t n) {
    if (buf && n) arc4random_buf(buf, n);
    return 0;
}

namespace {

mp_err MathRandomSource(void* out, size_t size) {
    s_read_VUR_ChosenRandomFunc(out, size);
    return MP_OKAY;
}

}  // namespace

int VUR_RSA_InitializeLib() {
    if (g_VUR_RSALib_Initialized) return 0;
    wrintf("VUR_RSA_InitializeLib\r\n");

    ltc_mp = ltm_desc;
    mp_rand_source(MathRandomSource);

    std::memset(&g_VUR_Internal, 0, sizeof(g_VUR_Internal));
    // The descriptor tables answer the slot of an entry registered before under the same ID.
    g_VUR_Internal.prngIndex = register_prng(&yarrow_desc);
    if (g_VUR_Internal.prngIndex < 0) return -1;
    g_VUR_Internal.hashIndex = register_hash(&sha1_desc);
    if (g_VUR_Internal.hashIndex < 0) return -2;

    // Yarrow is only as good as its seed: a generator that failed to start or take its entropy
    // must not be used for key generation, so that is reported rather than passed over.
    unsigned char seed[16];
    s_read_VUR_ChosenRandomFunc(seed, sizeof(seed));
    int err = yarrow_start(&g_VUR_Internal.prng);
    if (err == CRYPT_OK) err = yarrow_add_entropy(seed, sizeof(seed), &g_VUR_Internal.prng);
    if (err == CRYPT_OK) err = yarrow_ready(&g_VUR_Internal.prng);
    zeromem(seed, sizeof(seed));
    if (err != CRYPT_OK) return -3;

    g_VUR_RSALib_Initialized = 1;
    return 0;
}
