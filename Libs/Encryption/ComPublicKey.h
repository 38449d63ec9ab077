#pragma once
// A public key with its identity (key uuid), the owner's mail, an expiry and an optional
// signature by another key; its binary form is the public key file and travels in messages.
//
// Binary form (big-endian): version u8 (2; 1 and 2 read), body length L u16, then the body: key
// uuid (16), mail length u8 and mail (version 2 only), expiry u64 (ms since 1970 UTC), key size
// u16 (bits), DER length u16, DER (PKCS#1 RSAPublicKey), signature size u16 (0 or the signing
// key's bits) and, when signed, signer uuid (16) and signature (128 or 256); last the CRC-16
// (seed 0xAFAF) of the L body bytes.
#include <cstddef>
#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"

inline constexpr uint8_t ComPublicKey_Version = 2;
inline constexpr size_t ComPublicKey_MailMax = 64;
inline constexpr size_t ComPublicKey_MaxFileSize = 4096;

struct ComPublicKey {
    uint8_t m_Allocated;
    uuid m_ID;                                // key uuid
    char m_Mail[ComPublicKey_MailMax + 1];    // owner's mail; may be empty
    uint64_t m_Expiry;                        // ms since 1970 UTC
    int m_KeySize;                            // size index: 0 none, 1 = 1024, 2 = 2048 bits
    uint16_t m_DERLength;
    ComKey* m_Key;                            // owned; null while no key is held
    uuid m_SignID;                            // signer uuid
    int m_SignSize;                           // 0 unsigned, 1 = 128-byte, 2 = 256-byte signature
    uint8_t m_Signature[256];
    uint8_t m_IsSigned;
    uint8_t m_IsVerified;
    uint8_t m_IsSelfSigned;
};

// Starts the crypto library and clears the record; with a uuid text, loads that uuid's public key
// file. 1 loaded, 0 no file or no uuid; -1 library; -2 the text is no uuid.
[[nodiscard]] int ComPublicKey_Initialize(ComPublicKey* key, const char* uuidText);
// As above on an allocated record; -1 no memory, -2 failure.
[[nodiscard]] int ComPublicKey_InitializePtr(const char* uuidText, ComPublicKey** key);

int ComPublicKey_IsValid(const ComPublicKey* key);
ComKey* ComPublicKey_GetKey(ComPublicKey* key);
// 0; -1 longer than 64 characters.
[[nodiscard]] int ComPublicKey_SetMail(ComPublicKey* key, const char* mail);

// L of the binary form.
int ComPublicKey_GetBytesSize(const ComPublicKey* key);
// Writes the binary form; *size: room on entry, total size on return. Answers the total size, or
// -1 no key; -3 too small; -4 DER export failed; -5 the written length differs from the computed.
[[nodiscard]] int ComPublicKey_ToBytes(ComPublicKey* key, uint8_t* out, int* size);
// Reads the binary form from size bytes. Answers the bytes consumed (also in *size) or -1 shorter
// than 5; -2 version; -3 length past the data or fields past the body; -4 CRC; -5 key size;
// -6 no key object; -7 the DER is no public key; -8 signature size. On failure the record keeps
// what it held before.
[[nodiscard]] int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* data, int* size);
// At the buffer's write position (growing a growable buffer). 0; -1 no key; -3 no room; -4 growing
// failed; -5 serialising failed; -6 the write position did not move.
[[nodiscard]] int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, int* size);
// At the read position, which moves past the key. 0; -1 not readable; -2 the read position did not move.
[[nodiscard]] int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer);
// Copies through the binary form. 0, or -1.
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src);

// The public key file "certs/<uuid>.public" in the shared scratch text (copy it before the next
// path call); null when the text is not a uuid.
const char* ComPublicKey_GetPath(const char* uuidText);
// Loads the file (path null: the key uuid's file). 0; -1 not opened; -2 empty (deleted); -4 short
// read; -5 not readable as a key (moved aside to "<path>.bad", so that it can be fetched again).
[[nodiscard]] int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path);
[[nodiscard]] int ComPublicKey_Load(ComPublicKey* key);
// Replaces the file atomically (path null: the key uuid's file). 0; -1 not created; -2 not
// serialised; -3 write error; -4 short write.
[[nodiscard]] int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path);
[[nodiscard]] int ComPublicKey_Save(ComPublicKey* key);

// MD5 of the binary form (zeros on failure). 0; -1.
int ComPublicKey_GetHash(ComPublicKey* key, uint8_t digest[16]);
// MD5 of the uuid's public key file: 0; -1 no uuid; -2 not opened; -5 read error.
int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t digest[16]);
// 0 when the file's MD5 equals the 16 bytes, else -1.
int ComPublicKey_ValidateHashFromFile(const char* uuidText, const uint8_t digest[16]);
// The uuid of the first key in "certs" whose mail is exactly `mail`. 0 found; 1 none; -1 no key record.
int ComPublicKey_MailToID(const char* mail, uuid* out);

// Sets the expiry and signs (key uuid, expiry, DER) with a private key. 0; -1 no key; -2 DER
// export failed; -3 signing failed; -4 the signature is neither 128 nor 256 bytes.
[[nodiscard]] int ComPublicKey_Sign(ComPublicKey* key, uint64_t expiry, const uuid* signer, ComKey* signingKey);
// Checks the stored signature with a public key. 0; -1 no key; -2 DER export failed; -5 not
// signed; -6 the signature does not verify.
[[nodiscard]] int ComPublicKey_Verify(ComPublicKey* key, ComKey* verifyingKey);
// Both of the above; sign 1 signs, 0 verifies.
[[nodiscard]] int ComPublicKey_SignVerify(ComPublicKey* key, uint64_t expiry, const uuid* signer, ComKey* otherKey,
                                          int sign);

// Prints the key (a frame with the title, or "ComPublicKey").
void ComPublicKey_Printf(const char* title, ComPublicKey* key);

void ComPublicKey_Dispose(ComPublicKey* key);
void ComPublicKey_DisposePtr(ComPublicKey** key);
