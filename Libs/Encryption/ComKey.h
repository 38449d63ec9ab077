#pragma once
// One RSA key (public or private): generation, DER import and export, PKCS#1 v1.5 encryption and
// decryption, and signatures over the raw SHA-256 digest of the data (no DigestInfo wrapper).
#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// Key sizes are held as an index: 0 none, 1 = 1024 bits, 2 = 2048 bits.
inline constexpr uint16_t ComKey_Size_Value[3] = {0, 1024, 2048};     // bits
inline constexpr uint16_t ComKey_Sign_Size_Value[3] = {0, 128, 256};  // signature bytes
inline constexpr const char* ComKey_Size_Pri[3] = {"None", "1024", "2048"};

inline constexpr int ComKey_Type_Empty = 0xFFFF;
inline constexpr int ComKey_Type_Public = PK_PUBLIC;    // 0
inline constexpr int ComKey_Type_Private = PK_PRIVATE;  // 1

// DER kinds of ComKey_ToBytes.
inline constexpr int ComKey_Kind_Public = 1;   // PKCS#1 RSAPublicKey
inline constexpr int ComKey_Kind_Private = 2;  // PKCS#1 RSAPrivateKey

struct ComKey {
    uint8_t allocated;  // 1 when ComKey_InitializePtr allocated the record
    rsa_key key;        // key.type: ComKey_Type_Empty, _Public or _Private
};

// Starts the crypto library once; the key is empty. 0, -1.
[[nodiscard]] int ComKey_Initialize(ComKey* key);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int ComKey_InitializePtr(ComKey** key);
// New pair of 1024 (index 1) or 2048 (index 2) bits, exponent 65537. 0; -1 index 3 or more or
// generation failed; -2 index 0.
[[nodiscard]] int ComKey_Generate(ComKey* key, int sizeIndex);
// Imports a DER public or private key. 0, -1.
[[nodiscard]] int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t len);
// Exports DER of ComKey_Kind_Public or _Private; *len: bytes written. 0; -1 bad kind; -2 no key;
// -3 export failed (a private export of a public key among them).
[[nodiscard]] int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, size_t outsize, size_t* len);
// *outlen: room on entry, bytes written on return.
// PKCS#1 v1.5 (type 2) encryption with a public or private key. 0; -1 no key; -2 failure.
[[nodiscard]] int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen);
// Private key decryption. 0; -1 no private key; -2 failure; -3 the padding is invalid.
[[nodiscard]] int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inlen, uint8_t* out, size_t* outlen);
// Signs the SHA-256 of the data with a private key. 0; -1 not a private key; -2..-4 hashing
// failed; -5 signing failed.
[[nodiscard]] int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t len, uint8_t* sig, size_t* siglen);
// 0 valid; -1 not a public key; -2..-4 hashing; -5 library error; -6 the signature does not match.
[[nodiscard]] int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t len, const uint8_t* sig,
                                         size_t siglen);
// Frees the RSA key (the record stays usable, empty). Safe to call twice.
void ComKey_Dispose(ComKey* key);
// Disposes, frees an allocated record and clears the pointer.
void ComKey_DisposePtr(ComKey** key);
