/*
 * Wraps libtomcrypt's RSA calls around a ComKey record whose key.type tells whether a key is
 * present. ComKey_Initialize must come first, since it starts the library and marks the record
 * empty; ComKey_Generate or ComKey_FromBytes then fills it. Failed generation or import leaves the
 * record empty, not holding its former key. Encryption, signing and generation draw on the shared
 * generator in g_VUR_Internal. Signing takes a private key and verification a public one, both
 * over the result of Digest.
 */
#include "Libs/Encryption/ComKey.h"

#include <cstring>

#include "Libs/Encryption/VUR_RSA.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"

namespace {

// Accepts null. Any type other than the two real ones counts as no key, which keeps rsa_free away
// from a record that holds nothing.
bool HasKey(const ComKey* key) {
    return key && (key->key.type == ComKey_Type_Public || key->key.type == ComKey_Type_Private);
}

void DropKey(ComKey* key) {
    if (HasKey(key)) rsa_free(&key->key);
    // Zeroing alone would not do: type 0 is ComKey_Type_Public, so the empty marker has to be set
    // after the wipe. It also makes a second call skip rsa_free.
    std::memset(&key->key, 0, sizeof(key->key));
    key->key.type = ComKey_Type_Empty;
}

// SHA-256 of the data: 0, or -2/-3/-4 for the failing step (its library code printed).
int Digest(const uint8_t* data, size_t len, uint8_t digest[32]) {
    hash_state md;
    int err = sha256_init(&md);
    if (err != CRYPT_OK) {
        wrintf("sha256_init: %i\r\n", err);
        return -2;
    }
    // Stands in for a null pointer so that empty data can be hashed. A null pointer is therefore
    // valid only together with length 0.
    static const uint8_t kEmpty[1] = {0};
    err = sha256_process(&md, data ? data : kEmpty, static_cast<unsigned long>(len));
    if (err != CRYPT_OK) {
        wrintf("sha256_process: %i\r\n", err);
        return -3;
    }
    err = sha256_done(&md, digest);
    if (err != CRYPT_OK) {
        wrintf("sha256_done: %i\r\n", err);
        return -4;
    }
    return 0;
}

}  // namespace

int ComKey_Initialize(ComKey* key) {
    if (!key) return -1;
    int r = VUR_RSA_InitializeLib();
    if (r != 0) {
        wrintf("VUR_RSA_InitializeLib: %i\r\n", r);
        return -1;
    }
    // The flag outlives the wipe because ComKey_DisposePtr decides by it whether to free the
    // record. A caller's own record needs it set to 0 beforehand. A key still held is overwritten
    // without being freed, so dispose of it first.
    const uint8_t allocated = key->allocated;
    std::memset(key, 0, sizeof(*key));
    key->allocated = allocated;
    key->key.type = ComKey_Type_Empty;
    return 0;
}

int ComKey_InitializePtr(ComKey** key) {
    if (!key) return -2;
    auto* k = static_cast<ComKey*>(wCalloc(1, sizeof(ComKey)));
    if (!k) return -1;
    int r = ComKey_Initialize(k);
    if (r != 0) {
        wrintf("ComKey_Initialize: %i\r\n", r);
        wFree(k);
        return -2;
    }
    // Set after ComKey_Initialize, which would only have carried over the zero from wCalloc. The
    // caller's pointer changes on success alone.
    k->allocated = 1;
    *key = k;
    return 0;
}

int ComKey_Generate(ComKey* key, int sizeIndex) {
    if (!key || sizeIndex >= 3 || sizeIndex < 0) return -1;
    if (sizeIndex == 0) return -2;
    // The old key goes before the new one exists, so a failed generation leaves none. A refused
    // index returns earlier and keeps it.
    DropKey(key);
    // The library wants the size in bytes: index 2 gives 2048 / 8 = 256.
    int err = rsa_make_key(&g_VUR_Internal.prng, g_VUR_Internal.prngIndex, ComKey_Size_Value[sizeIndex] / 8, 65537,
                           &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_make_key: %i\r\n", err);
        std::memset(&key->key, 0, sizeof(key->key));
        key->key.type = ComKey_Type_Empty;
        return -1;
    }
    return 0;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t len) {
    if (!key) return -1;
    // Runs before the input is checked, so even a null or empty DER empties the record.
    DropKey(key);
    if (!der || !len) return -1;
    int err = rsa_import(der, static_cast<unsigned long>(len), &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_import: %i\r\n", err);
        std::memset(&key->key, 0, sizeof(key->key));
        key->key.type = ComKey_Type_Empty;
        return -1;
    }
    return 0;
}

int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, size_t outsize, size_t* len) {
    if (kind != ComKey_Kind_Public && kind != ComKey_Kind_Private) return -1;
    if (!HasKey(key)) return -2;
    if (!out || !len) return -3;
    // The library counts in unsigned long, which can differ in width from size_t, so the length
    // passes through a local and reaches the caller only on success.
    unsigned long n = static_cast<unsigned long>(outsize);
    // rsa_export only reads the key; its 1.18 prototype just lacks the const.
    int err = rsa_export(out, &n, kind == ComKey_Kind_Public ? PK_PUBLIC : PK_PRIVATE, const_cast<rsa_key*>(&key->key));
    if (err != CRYPT_OK) {
        wrintf("rsa_export: %i\r\n", err);
        return -3;
    }
    *len = n;
    return 0;
}

int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen) {
    if (!HasKey(key)) return -1;
    if (!in || !out || !outlen) return -2;
    unsigned long n = static_cast<unsigned long>(*outlen);
    int err = rsa_encrypt_key_ex(in, static_cast<unsigned long>(inlen), out, &n, nullptr, 0, &g_VUR_Internal.prng,
                                 g_VUR_Internal.prngIndex, 0, LTC_PKCS_1_V1_5, &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_encrypt_key_ex: %i\r\n", err);
        return -2;
    }
    *outlen = n;
    return 0;
}

int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen) {
    if (!key || key->key.type != ComKey_Type_Private) return -1;
    if (!in || !out || !outlen) return -2;
    unsigned long n = static_cast<unsigned long>(*outlen);
    // A return of CRYPT_OK is not enough for success; stat must be 1 as well.
    int stat = 0;
    int err = rsa_decrypt_key_ex(in, static_cast<unsigned long>(inlen), out, &n, nullptr, 0, 0, LTC_PKCS_1_V1_5,
                                 &stat, &key->key);
    // libtomcrypt reports a bad PKCS#1 block either as an invalid packet or through stat; a
    // ciphertext made for another key may also exceed this key's modulus. All of them are the
    // same failure to the caller.
    if (err == CRYPT_INVALID_PACKET || err == CRYPT_PK_INVALID_SIZE || (err == CRYPT_OK && stat != 1)) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", err);
        // Clears the caller's whole room, using *outlen because it still holds the size given on
        // entry, while n may have been changed by the library.
        zeromem(out, *outlen);
        return -3;
    }
    if (err != CRYPT_OK) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", err);
        zeromem(out, *outlen);
        return -2;
    }
    *outlen = n;
    return 0;
}

int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t len, uint8_t* sig, size_t* siglen) {
    if (!key || key->key.type != ComKey_Type_Private) return -1;
    uint8_t digest[32];
    // Hashing comes before the check of sig and siglen, so a hashing error is reported ahead of a
    // missing buffer.
    int r = Digest(data, len, digest);
    if (r != 0) return r;
    if (!sig || !siglen) return -5;
    unsigned long n = static_cast<unsigned long>(*siglen);
    int err = rsa_sign_hash_ex(digest, sizeof(digest), sig, &n, LTC_PKCS_1_V1_5_NA1, &g_VUR_Internal.prng,
                               g_VUR_Internal.prngIndex, 0, 0, &key->key);
    if (err != CRYPT_OK) {
        wrintf("rsa_sign_hash_ex: %i\r\n", err);
        return -5;
    }
    *siglen = n;
    return 0;
}

int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t len, const uint8_t* sig, size_t siglen) {
    // A private key is refused too, although it contains the public half; import the public DER
    // into a record for verifying.
    if (!key || key->key.type != ComKey_Type_Public) return -1;
    uint8_t digest[32];
    int r = Digest(data, len, digest);
    if (r != 0) return r;
    if (!sig) return -6;
    int stat = 0;
    int err = rsa_verify_hash_ex(sig, static_cast<unsigned long>(siglen), digest, sizeof(digest), LTC_PKCS_1_V1_5_NA1,
                                 0, 0, &stat, &key->key);
    // A signature of the wrong length, one not below the modulus (made with another key) or one
    // that does not decode to a signature block is a signature that does not match, not a fault
    // of the library.
    if (err == CRYPT_INVALID_PACKET || err == CRYPT_PK_INVALID_SIZE) return -6;
    if (err != CRYPT_OK) {
        wrintf("rsa_verify_hash_ex: %i\r\n", err);
        return -5;
    }
    // The library can finish without error and still find a mismatch, so the verdict comes from
    // stat.
    return stat == 1 ? 0 : -6;
}

void ComKey_Dispose(ComKey* key) {
    if (!key) return;
    DropKey(key);
}

void ComKey_DisposePtr(ComKey** key) {
    if (!key || !*key) return;
    ComKey* k = *key;
    ComKey_Dispose(k);
    // Only records from ComKey_InitializePtr are freed; for a caller's own record just the key is
    // released. The caller's pointer becomes null either way.
    if (k->allocated) wFree(k);
    *key = nullptr;
}
