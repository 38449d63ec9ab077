#pragma once
// A private key with its identity and its lock. The stored form (the private key file, also
// carried in messages) holds the RSA private key as DER, in clear (lock type 0) or encrypted
// with AES-256-CBC under a key derived from the passphrase (lock type 1). The key can be held in
// memory while the stored form stays locked (soft unlock).
//
// Binary form (big-endian): version u8 (2; 1 and 2 read), body length L u16, then the body: key
// uuid (16), mail length u8 and mail (version 2 only), lock type u8, key size u16 (bits), key data
// length u16 (at most 1224), key data, and for lock type 1 the IV (16) and the salt (64); last the
// CRC-16 (seed 0xFAFA) of the L body bytes.
//
// Nothing here ever prints a passphrase or clear key material.
#include <cstddef>
#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"

inline constexpr uint8_t ComPrivateKey_Version = 2;
inline constexpr size_t ComPrivateKey_KeyDataMax = 1224;
inline constexpr int ComPrivateKey_Lock_None = 0;
inline constexpr int ComPrivateKey_Lock_AES_256_CBC = 1;
inline constexpr int ComPrivateKey_PassphraseIterations = 1024;
// Characters of a passphrase file that count: the file holds exactly these many when this system
// made it; characters after them are not part of the passphrase.
inline constexpr size_t ComPrivateKey_PassphraseLength = 64;

// The passphrase alphabet: "!" to "}" without '"', '%', '\' and '`' (89 characters).
extern const char ComPrivateKey_CharacterSet[90];

struct ComPrivateKey {
    uint8_t m_Allocated;
    uuid m_ID;                                        // key uuid
    char m_Mail[ComPublicKey_MailMax + 1];
    int m_KeySize;                                    // size index: 1 = 1024, 2 = 2048 bits
    uint16_t m_KeyDataLength;
    uint8_t m_KeyData[ComPrivateKey_KeyDataMax];      // DER (lock 0) or its ciphertext (lock 1)
    ComKey* m_Key;                                    // owned; present while unlocked
    int m_LockType;                                   // ComPrivateKey_Lock_*
    uint8_t m_IV[16];                                 // of the lock; zero when not locked
    uint8_t m_Salt[64];
};

// Starts the crypto library and clears the record; with a uuid text, loads that uuid's private
// key file. 1 loaded, 0 not loaded; -1 library; -2 the text is no uuid.
[[nodiscard]] int ComPrivateKey_Initialize(ComPrivateKey* key, const char* uuidText);
// As above on an allocated record; -1 no memory, -2 failure.
[[nodiscard]] int ComPrivateKey_InitializePtr(const char* uuidText, ComPrivateKey** key);

// "certs/<uuid>.private" in the shared scratch text; null when the text is not a uuid.
const char* ComPrivateKey_GetPath(const char* uuidText);
// 1 when a key is held in memory / when the key size index is 1 or 2.
int ComPrivateKey_IsUnlocked(const ComPrivateKey* key);
int ComPrivateKey_IsValid(const ComPrivateKey* key);
[[nodiscard]] int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail);

int ComPrivateKey_GetBytesSize(const ComPrivateKey* key);
// *size: room on entry, total on return. Answers the total size, or -1 invalid key size; -3 too
// small; -4 length mismatch.
[[nodiscard]] int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, int* size);
// Answers the bytes consumed (also in *size), or -1 shorter than 5; -2 version; -3 length past the
// data or fields past the body; -4 CRC; -5 key size; -6 key data longer than 1224; -7 a lock type
// other than 0 or 1, or clear key data that does not import. On failure the record is unchanged.
[[nodiscard]] int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* data, int* size);
// 0; -2 no room; -3 growing failed; -4 no write address; -5 serialising failed; -6 the write
// position did not move.
[[nodiscard]] int ComPrivateKey_ToBuffer(const ComPrivateKey* key, Buffer* buffer, int* size);
// 0; -1 not readable; -2 the read position did not move.
[[nodiscard]] int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer);

// Loads the file (path null: the key uuid's file); never deletes it. 0; -1 not opened; -2 empty;
// -3 no memory; -4 short read; -5 not readable.
[[nodiscard]] int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path);
[[nodiscard]] int ComPrivateKey_Load(ComPrivateKey* key);
// Replaces the file atomically, created readable and writable by the owner only. 0; -1 not
// created; -2 not serialised; -3 write error; -4 short write.
[[nodiscard]] int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path);
[[nodiscard]] int ComPrivateKey_Save(const ComPrivateKey* key);

int ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t digest[16]);
int ComPrivateKey_GetHashFromFile(const char* uuidText, uint8_t digest[16]);
int ComPrivateKey_ValidateHashFromFile(const char* uuidText, const uint8_t digest[16]);

// A new pair of the size index; the key uuid from the text (or a new one when empty); locked with
// the passphrase when one is given. 0; -1 index above 2 or a bad uuid text; -2 no key object;
// -3 generation failed; -4 DER export failed; -5 locking failed.
[[nodiscard]] int ComPrivateKey_Generate(ComPrivateKey* key, int sizeIndex, const char* uuidText,
                                         const char* passphrase);
// Encrypts the stored form with the passphrase and drops the in-memory key. 0; -1 already locked;
// -2 no key in memory; -3 key derivation failed; -5 encryption failed.
[[nodiscard]] int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase);
// Hard unlock: the stored form becomes clear. Without a passphrase (null or empty) the key uuid's
// passphrase file is used (its first ComPrivateKey_PassphraseLength characters). The in-memory key, or
// null (a wrong passphrase changes nothing).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase);
// Soft unlock: the key is usable in memory, the stored form stays locked.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key, const char* passphrase);
// Drops the in-memory key.
void ComPrivateKey_SoftLock(ComPrivateKey* key);
// Loads the public half into pub (same uuid and size). 0; -1 not unlocked; -2 export failed;
// -3 no key object; -4 import failed.
[[nodiscard]] int ComPrivateKey_ExportPublicKey(ComPrivateKey* priv, ComPublicKey* pub);

// n random characters of the passphrase alphabet, not terminated.
void ComPrivateKey_GeneratePassphrase(char* out, size_t n);
// The passphrase file "<uuid>.pwd" in the working directory; null when the text is not a uuid.
const char* ComPrivateKey_GetPassphrasePath(const char* uuidText);

// Prints the key without any clear key material.
void ComPrivateKey_Printf(const char* title, const ComPrivateKey* key);

void ComPrivateKey_Dispose(ComPrivateKey* key);
void ComPrivateKey_DisposePtr(ComPrivateKey** key);
