#pragma once
// AES (FIPS-197) with the classic block-cipher interface: key instances for one direction,
// cipher instances holding the mode and IV, whole-block ECB/CBC/CFB-1 and padded ECB/CBC.
// Keys and IVs are binary. The relay channel envelope uses the padded CBC form.
#include <cstdint>
#include <type_traits>

inline constexpr uint8_t RIJNDAEL_DIR_ENCRYPT = 0;
inline constexpr uint8_t RIJNDAEL_DIR_DECRYPT = 1;
inline constexpr uint8_t RIJNDAEL_MODE_ECB = 1;
inline constexpr uint8_t RIJNDAEL_MODE_CBC = 2;
inline constexpr uint8_t RIJNDAEL_MODE_CFB1 = 3;

inline constexpr int RIJNDAEL_TRUE = 1;
inline constexpr int RIJNDAEL_BAD_KEY_DIR = -1;       // direction neither encrypt nor decrypt
inline constexpr int RIJNDAEL_BAD_KEY_MAT = -2;       // key length not 128, 192 or 256 bits
inline constexpr int RIJNDAEL_BAD_KEY_INSTANCE = -3;  // no key instance
inline constexpr int RIJNDAEL_BAD_CIPHER_MODE = -4;   // mode not ECB, CBC or CFB-1
inline constexpr int RIJNDAEL_BAD_CIPHER_STATE = -5;  // wrong key direction, no instance or mode
inline constexpr int RIJNDAEL_BAD_DATA = -8;          // not whole blocks or bad padding

inline constexpr int RIJNDAEL_MAXNR = 14;
inline constexpr int RIJNDAEL_MAX_KEY_BYTES = 32;
inline constexpr int RIJNDAEL_BLOCK_BYTES = 16;

struct rijndael_keyInstance {
    uint8_t direction;                              // RIJNDAEL_DIR_ENCRYPT or RIJNDAEL_DIR_DECRYPT
    int keyLen;                                     // bits: 128, 192 or 256
    uint8_t keyMaterial[RIJNDAEL_MAX_KEY_BYTES];    // binary key bytes
    int Nr;                                         // rounds: 10, 12 or 14
    uint32_t rk[4 * (RIJNDAEL_MAXNR + 1)];          // schedule for the direction
    uint32_t ek[4 * (RIJNDAEL_MAXNR + 1)];          // encryption schedule (CFB-1 in both directions)
};

struct rijndael_cipherInstance {
    uint8_t IV[RIJNDAEL_BLOCK_BYTES];  // changed in place by CBC decryption and CFB-1
    uint8_t mode;                      // RIJNDAEL_MODE_*
};

static_assert(std::is_trivially_copyable_v<rijndael_keyInstance>);
static_assert(std::is_trivially_copyable_v<rijndael_cipherInstance>);

// Copies keyLen/8 bytes of key material when given (else uses what the instance holds) and builds
// the schedules. 1, or RIJNDAEL_BAD_KEY_DIR / _BAD_KEY_MAT / _BAD_KEY_INSTANCE.
[[nodiscard]] int rijndael_makeKey(rijndael_keyInstance* key, uint8_t direction, int keyLen,
                                   const uint8_t* keyMaterial);
// Sets the mode and copies 16 IV bytes (zeros when IV is null). 1, RIJNDAEL_BAD_CIPHER_MODE, or
// RIJNDAEL_BAD_CIPHER_STATE without a cipher instance.
[[nodiscard]] int rijndael_cipherInit(rijndael_cipherInstance* cipher, uint8_t mode, const uint8_t* IV);

// Whole blocks, inputLen in bits (inputLen / 128 blocks). Answers the bits processed, 0 without
// input, or RIJNDAEL_BAD_CIPHER_STATE. CBC encryption leaves the cipher's IV unchanged; CBC
// decryption moves it to the last ciphertext block.
int rijndael_blockEncrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer);
int rijndael_blockDecrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                          int inputLen, uint8_t* outBuffer);

// ECB or CBC with PKCS#7 padding, lengths in bytes. padEncrypt answers 16 * (whole blocks + 1)
// (outBuffer needs that much room); padDecrypt answers the plaintext length, or RIJNDAEL_BAD_DATA
// for input that is no whole number of blocks or whose padding is wrong. 0 without input;
// RIJNDAEL_BAD_CIPHER_STATE for a key of the wrong direction, a missing instance or another mode.
int rijndael_padEncrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                        int inputOctets, uint8_t* outBuffer);
int rijndael_padDecrypt(rijndael_cipherInstance* cipher, const rijndael_keyInstance* key, const uint8_t* input,
                        int inputOctets, uint8_t* outBuffer);

// The FIPS-197 key expansion (answers the number of rounds, 0 for a bad key size) and one-block cipher.
int rijndaelKeySetupEnc(uint32_t rk[/*4 * (Nr + 1)*/], const uint8_t cipherKey[], int keyBits);
int rijndaelKeySetupDec(uint32_t rk[/*4 * (Nr + 1)*/], const uint8_t cipherKey[], int keyBits);
void rijndaelEncrypt(const uint32_t rk[], int Nr, const uint8_t pt[16], uint8_t ct[16]);
void rijndaelDecrypt(const uint32_t rk[], int Nr, const uint8_t ct[16], uint8_t pt[16]);
