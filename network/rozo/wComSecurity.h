#pragma once
// The byte forms of rOzo session security, kept apart from the sessions that use them so that
// each is checked in one place:
//
//   signed body      signer uuid (16), u8 signature length (128), the signature (RSA PKCS#1 v1.5
//                    over the SHA-256 of the signed content), then the signed content
//   "Encrypt" offer  u8 version 1, u8 key type 1, u8 key length 32, the 32-byte session key;
//                    travels RSA-encrypted with the receiver's public key (128 bytes)
//   AES body         IV (16), then AES-256-CBC with PKCS#7 padding of the plain body under the
//                    session key; an empty body is sent as 15 random bytes
//
// and the store of devices' public keys: the public key files in "certs", looked up for one
// uuid at a time without keeping a record of every uuid asked for.
#include <cstddef>
#include <cstdint>

#include "Libs/Encryption/VUR_AESEncryption.h"

struct ComPublicKey;

inline constexpr size_t wComSecurity_SignatureLength = 128;  // the only signature length taken
inline constexpr size_t wComSecurity_SignatureRoom = 256;    // what a signing key may produce
inline constexpr size_t wComSecurity_KeyLength = 32;
inline constexpr size_t wComSecurity_OfferLength = 35;
inline constexpr size_t wComSecurity_OfferRoom = 291;  // room for the RSA ciphertext
inline constexpr size_t wComSecurity_IVLength = 16;
inline constexpr size_t wComSecurity_EmptyBodyLength = 15;
inline constexpr uint8_t wComSecurity_OfferVersion = 1;
inline constexpr uint8_t wComSecurity_OfferKeyType = 1;

// The signature prefix of a signed body, as parsed: pointers into the body.
struct wComSecurity_Signature {
    uint8_t signer[16];
    const uint8_t* signature;
    size_t signatureLength;
    size_t contentOffset;  // the signed content starts here in the body
};

// 0; -1 fewer than 16 bytes for the signer; -2 no length byte; -3 a length other than 128;
// -4 fewer signature bytes than stated.
[[nodiscard]] int wComSecurity_ParseSignature(const uint8_t* body, size_t n, wComSecurity_Signature* out);

// The 35 plain bytes of an offer of the key.
void wComSecurity_BuildOffer(const uint8_t key[32], uint8_t out[35]);
// 0 and the key; -1 for anything else (version, key type, key length, content too short or too
// long). Every faulty offer is refused alike, so that the answer says nothing about which part
// of a decryption went wrong.
[[nodiscard]] int wComSecurity_ParseOffer(const uint8_t* plain, size_t n, uint8_t key[32]);

// Encrypts n plain bytes into out as IV + ciphertext under block's key; the IV is drawn here
// (and left in block->iv). An empty input is replaced by 15 random bytes. *outlen: room on
// entry, bytes written on return (16 + 16 * (n / 16 + 1)). 0; -1 no room; -2 encryption failed.
[[nodiscard]] int wComSecurity_EncryptBody(VUR_AESKeyBlock* block, const uint8_t* plain, size_t n, uint8_t* out,
                                           size_t* outlen);
// Decrypts IV + ciphertext; the IV goes into block->iv. *outlen as above (n - 16 is always
// enough). 0; -1 shorter than an IV and one block, or not whole blocks; -2 no room; -3 the
// decryption or its padding failed.
[[nodiscard]] int wComSecurity_DecryptBody(VUR_AESKeyBlock* block, const uint8_t* body, size_t n, uint8_t* out,
                                           size_t* outlen);

// The stored public key of the device uuid (its file "certs/<uuid>.public"). 0 and a new key
// object that the caller disposes (ComPublicKey_DisposePtr); 1 none stored (or not readable);
// -1 no memory.
[[nodiscard]] int wComSecurity_FindPublicKey(const uint8_t id[16], ComPublicKey** out);
