#pragma once
// AES in CBC mode with PKCS#7 padding over libtomcrypt's AES, streamed or in one call, and the
// PBKDF2 (HMAC-MD5) key derivation from a passphrase.
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Key, key length and IV, kept and passed around as one 52-byte unit.
struct VUR_AESKeyBlock {
    uint8_t key[32];
    uint32_t keyLength;  // bytes: 16, 24 or 32 (32 for AES-256)
    uint8_t iv[16];
};
static_assert(sizeof(VUR_AESKeyBlock) == 52);
static_assert(std::is_trivially_copyable_v<VUR_AESKeyBlock>);

// Streaming state; allocated by VUR_AESEncrypt_Initialize, freed by VUR_AESEncrypt_Dispose.
struct VUR_AESEncryptState;

// PBKDF2 with HMAC-MD5 over the passphrase bytes and the salt: 32 bytes into block->key and a
// key length of 32; the IV is left alone. 0, or 1 (also for a null block).
[[nodiscard]] int VUR_AESKeyGenerateFromPassphrase(const uint8_t* passphrase, size_t len, const uint8_t* salt,
                                                   size_t saltlen, int iterations, VUR_AESKeyBlock* block);

// Allocates the state and starts CBC from the block's key, key length and IV. 0, or 1.
[[nodiscard]] int VUR_AESEncrypt_Initialize(VUR_AESEncryptState** state, const VUR_AESKeyBlock* block);
// For the four streaming calls *outlen holds the room in out on entry and the bytes written on return.
// Encrypts every full block at once. 0; 1 library failure; 3 out too small.
[[nodiscard]] int VUR_AESEncrypt_EncryptBytes(VUR_AESEncryptState** state, const uint8_t* in, size_t n, uint8_t* out,
                                              size_t* outlen);
// Pads what is left (0 to 15 bytes) to a block and encrypts it: 16 bytes. 0; 1 padding failed;
// 2 library failure; 3 out too small.
[[nodiscard]] int VUR_AESEncrypt_FinishEncryption(VUR_AESEncryptState** state, uint8_t* out, size_t* outlen);
// Decrypts full blocks, always keeping the last one back for the finish. 0; 1 empty input or
// library failure; 3 out too small.
[[nodiscard]] int VUR_AESEncrypt_DecryptBytes(VUR_AESEncryptState** state, const uint8_t* in, size_t n, uint8_t* out,
                                              size_t* outlen);
// Decrypts the kept block and removes the padding after checking it. 0; 1 decryption failed (or
// the input was no whole number of blocks); 2 bad padding; 3 out too small.
[[nodiscard]] int VUR_AESEncrypt_FinishDecryption(VUR_AESEncryptState** state, uint8_t* out, size_t* outlen);
// Ends the CBC state, wipes and frees it and clears the pointer. 0, or 1 when there is no state.
int VUR_AESEncrypt_Dispose(VUR_AESEncryptState** state);

// One-call forms. *outlen: room on entry, bytes written on return (16 * (n / 16 + 1) for encryption).
// Encrypt: 0; -1 start failed; -2 encryption failed; -3 finish failed; -4 dispose failed.
[[nodiscard]] int VUR_AESEncryption_QuickEncrypt(const VUR_AESKeyBlock* block, const uint8_t* in, size_t n,
                                                 uint8_t* out, size_t* outlen);
// Decrypt: 0; -1 start failed; -2 decryption failed; -3 finish failed (bad padding, partial block,
// no room); -4 dispose failed.
[[nodiscard]] int VUR_AESEncryption_QuickDecrypt(const VUR_AESKeyBlock* block, const uint8_t* in, size_t n,
                                                 uint8_t* out, size_t* outlen);

// PKCS#7 padding of one 16-byte block holding `used` (0 to 15) data bytes. 0, or -1 for a bad count.
[[nodiscard]] int VUR_AESEncryption_Pad(uint8_t block[16], size_t used);
// Checks the padding of a final 16-byte block without branching on its bytes; the data length goes
// to *dataLen. 0, or -1 when the padding is not valid.
[[nodiscard]] int VUR_AESEncryption_Depad(const uint8_t block[16], size_t* dataLen);
