#pragma once
// One-time set-up of the crypto library (libtomcrypt over libtommath, the Yarrow generator, the
// SHA-1 descriptor) and the controller's source of random bytes.
#include <cstddef>

#include <tomcrypt.h>

// The library state shared by every key object.
struct VUR_Internal {
    prng_state prng;  // Yarrow, seeded from arc4random_buf
    int prngIndex;    // Yarrow's index in the generator table
    int hashIndex;    // SHA-1's index in the hash table
};

extern VUR_Internal g_VUR_Internal;
// 1 once VUR_RSA_InitializeLib succeeded.
extern int g_VUR_RSALib_Initialized;

// Sets the library up once per run. 0 (also when done already); -1 the generator was not
// registered; -2 the hash was not registered; -3 Yarrow could not be started or seeded.
[[nodiscard]] int VUR_RSA_InitializeLib();

// Fills buf with n bytes from arc4random_buf; 0. The source of IVs, salts, challenges, session
// keys and passphrases, and the random source of the big-number library.
int s_read_VUR_ChosenRandomFunc(void* buf, size_t n);
