/*
 * Encrypts and decrypts byte streams with AES in CBC mode and derives keys from passphrases. Input
 * of any length is gathered in a 16-byte buffer inside the state, and full blocks go through the
 * cipher one at a time. The order is initialise, any number of byte calls in one direction, the
 * matching finish, then dispose; the finish adds the padding or takes it off. In the byte and
 * finish calls *outlen is the room on entry and the bytes written on return. The two Quick
 * functions run this whole sequence for one message.
 */
#include "Libs/Encryption/VUR_AESEncryption.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"

namespace {
constexpr size_t kBlock = 16;
}

// Holds one message in progress. The direction is not recorded, and both directions share the
// buffer and the chaining value in cbc, so a state must not be switched between encrypting and
// decrypting.
struct VUR_AESEncryptState {
    symmetric_CBC cbc;
    uint8_t buf[kBlock];  // bytes waiting for a full block
    size_t bufIndex;      // how many of them
    uint8_t out[kBlock];  // the block being processed
    bool started;
};

// Derives the key with PBKDF2 over MD5 and fills the whole key field. The block's iv is not
// touched, and VUR_AESEncrypt_Initialize reads it, so the caller has to set it separately.
int VUR_AESKeyGenerateFromPassphrase(const uint8_t* passphrase, size_t len, const uint8_t* salt, size_t saltlen,
                                     int iterations, VUR_AESKeyBlock* block) {
    if (!block) return 1;
    int hashIndex = register_hash(&md5_desc);
    if (hashIndex < 0) {
        wrintf("Could not register MD5 hash!\r\n");
        return 1;
    }
    unsigned long outlen = sizeof(block->key);
    // Gives the library a real address when the passphrase or salt is null; the length is passed
    // on as given, so null must come with length 0.
    static const uint8_t kEmpty[1] = {0};
    if (hashIndex < 0 || iterations <= 0 ||
        pkcs_5_alg2(passphrase ? passphrase : kEmpty, len, salt ? salt : kEmpty, saltlen, iterations, hashIndex,
                    block->key, &outlen) != CRYPT_OK ||
        outlen != sizeof(block->key)) {
        wrintf("Could not derive key/iv from passphrase!\r\n");
        return 1;
    }
    block->keyLength = sizeof(block->key);
    return 0;
}

int VUR_AESEncrypt_Initialize(VUR_AESEncryptState** state, const VUR_AESKeyBlock* block) {
    if (!state || !block) return 1;
    if (block->keyLength != 16 && block->keyLength != 24 && block->keyLength != 32) return 1;
    // The cipher table is keyed by cipher ID: when Yarrow registered AES first (as "rijndael"),
    // registering "aes" answers that slot, and a lookup by the name "aes" would find nothing.
    int cipher = register_cipher(&aes_desc);
    // The state serves both directions, so an entry that can only encrypt is refused as well.
    if (cipher < 0 || cipher_descriptor[cipher].ID != aes_desc.ID || !cipher_descriptor[cipher].ecb_decrypt) return 1;
    auto* s = static_cast<VUR_AESEncryptState*>(wCalloc(1, sizeof(VUR_AESEncryptState)));
    if (!s) return 1;
    if (cbc_start(cipher, block->iv, block->key, static_cast<int>(block->keyLength), 0, &s->cbc) != CRYPT_OK) {
        // The key schedule may already be partly written, so the state is wiped before it is
        // freed.
        zeromem(s, sizeof(*s));
        wFree(s);
        return 1;
    }
    s->started = true;
    *state = s;
    return 0;
}

namespace {

// Moves input into the block buffer until it holds a full block or the input is used up.
void Fill(VUR_AESEncryptState* s, const uint8_t* in, size_t n, size_t* pos) {
    // Takes the smaller of the free space and the remaining input: with 10 bytes waiting and 20
    // new ones it takes 6, and the other 14 go in on the next call, once the full block has been
    // processed.
    const size_t take = std::min(kBlock - s->bufIndex, n - *pos);
    if (take) std::memcpy(s->buf + s->bufIndex, in + *pos, take);
    s->bufIndex += take;
    *pos += take;
}

// Runs the full block buffer through the cipher into out at *written and empties the buffer.
// 0; 3 no room for the block in out; 1 the library failed (its code in *err when asked).
int PutBlock(VUR_AESEncryptState* s, bool decrypt, uint8_t* out, size_t room, size_t* written, int* err = nullptr) {
    // *written never exceeds room, so the subtraction cannot wrap. On 3 or 1 the block stays in
    // the buffer, because bufIndex is reset only after success.
    if (room - *written < kBlock) return 3;
    const int e = decrypt ? cbc_decrypt(s->buf, s->out, kBlock, &s->cbc) : cbc_encrypt(s->buf, s->out, kBlock, &s->cbc);
    if (err) *err = e;
    if (e != CRYPT_OK) return 1;
    std::memcpy(out + *written, s->out, kBlock);
    *written += kBlock;
    s->bufIndex = 0;
    return 0;
}

}  // namespace

// Writes only full blocks and keeps the rest for the next call: 20 bytes give 16 out and leave 4
// waiting, and 12 more complete the second block. A null out counts as no room. *outlen is also
// set on failure, to what was written until then.
int VUR_AESEncrypt_EncryptBytes(VUR_AESEncryptState** state, const uint8_t* in, size_t n, uint8_t* out,
                                size_t* outlen) {
    if (!state || !*state || !outlen || (n && !in)) return 1;
    VUR_AESEncryptState* s = *state;
    const size_t room = out ? *outlen : 0;
    size_t written = 0;
    size_t pos = 0;
    int result = 0;
    while (pos < n && result == 0) {
        Fill(s, in, n, &pos);
        if (s->bufIndex < kBlock) break;
        result = PutBlock(s, false, out, room, &written);
    }
    *outlen = written;
    return result;
}

// Fills the block up with bytes that each hold the number of bytes added: 13 used gives three
// bytes of 3, and 0 used gives a whole block of 16s. A full block is refused, since at least one
// padding byte must fit for the depadding to read.
int VUR_AESEncryption_Pad(uint8_t block[16], size_t used) {
    if (!block || used >= kBlock) return -1;
    const uint8_t pad = static_cast<uint8_t>(kBlock - used);
    std::memset(block + used, pad, pad);
    return 0;
}

int VUR_AESEncryption_Depad(const uint8_t block[16], size_t* dataLen) {
    if (!block || !dataLen) return -1;
    // Look at all 16 bytes whatever the pad value says, so that the time taken does not tell a
    // caller how much of the padding was right.
    const unsigned p = block[kBlock - 1];
    // The range is tested apart from the loop because p = 0 or p above 16 masks no byte there: for
    // 17, kBlock - p wraps to a huge value that i never reaches.
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > kBlock);
    for (unsigned i = 0; i < kBlock; ++i) {
        // inPad is all ones for the last p bytes.
        unsigned inPad = 0u - static_cast<unsigned>(i >= kBlock - p);
        // Inside the padding any byte that differs from p leaves a bit set in bad; outside it the
        // mask is 0. With p = 3 only bytes 13 to 15 count.
        bad |= inPad & (block[i] ^ p);
    }
    if (bad) return -1;
    *dataLen = kBlock - p;
    return 0;
}

// Writes one padded block even when no bytes are waiting, so the output is longer than the input
// by 1 to 16 bytes.
int VUR_AESEncrypt_FinishEncryption(VUR_AESEncryptState** state, uint8_t* out, size_t* outlen) {
    if (!state || !*state || !outlen) return 2;
    VUR_AESEncryptState* s = *state;
    if (VUR_AESEncryption_Pad(s->buf, s->bufIndex) != 0) return 1;
    size_t written = 0;
    const int r = PutBlock(s, false, out, out ? *outlen : 0, &written);
    *outlen = written;
    // PutBlock's 1 becomes 2, since 1 already stands for a failed padding here; 3 still means no
    // room.
    return r == 1 ? 2 : r;
}

// Holds back the last full block, because only the finish knows that no more input follows. 32
// bytes in one call write 16 and keep 16; if another call brings more input, the kept block is
// written first.
int VUR_AESEncrypt_DecryptBytes(VUR_AESEncryptState** state, const uint8_t* in, size_t n, uint8_t* out,
                                size_t* outlen) {
    if (!state || !*state || !outlen || (n && !in)) return 1;
    VUR_AESEncryptState* s = *state;
    const size_t room = out ? *outlen : 0;
    size_t written = 0;
    size_t pos = 0;
    int result = 0;
    while (result == 0) {
        Fill(s, in, n, &pos);
        // Reached only when there is no new input and nothing is waiting, since after each written
        // block some input is left. Decrypting zero bytes on a fresh state is therefore an error.
        if (s->bufIndex == 0) {
            wrintf("aesEncryptState->m_I->bufIndex: %i\r\n", 0);
            result = 1;
            break;
        }
        // A partial block waits for more input; the last full block waits for the finish, where
        // its padding is taken off.
        if (s->bufIndex < kBlock || pos == n) break;
        int err = 0;
        result = PutBlock(s, true, out, room, &written, &err);
        if (result == 1) wrintf("cbc_decrypt: %i\r\n", err);
    }
    *outlen = written;
    return result;
}

int VUR_AESEncrypt_FinishDecryption(VUR_AESEncryptState** state, uint8_t* out, size_t* outlen) {
    if (!state || !*state || !outlen) return 1;
    VUR_AESEncryptState* s = *state;
    const size_t room = out ? *outlen : 0;
    *outlen = 0;
    // Exactly one full block must be waiting. A ciphertext of 20 bytes leaves 4 here and fails.
    if (s->bufIndex != kBlock) {
        wrintf("padding_depad: %i\r\n", 1);
        return 1;
    }
    if (cbc_decrypt(s->buf, s->out, kBlock, &s->cbc) != CRYPT_OK) {
        wrintf("padding_depad: %i\r\n", 1);
        return 1;
    }
    // Marks the block as used, so a second finish fails with 1, even when this one ends in 2 or 3.
    s->bufIndex = 0;
    size_t dataLen = 0;
    if (VUR_AESEncryption_Depad(s->out, &dataLen) != 0) {
        wrintf("padding_depad: %i\r\n", 2);
        zeromem(s->out, kBlock);
        return 2;
    }
    // Only now is the data length known, 0 to 15 bytes, so room for a whole block is not required.
    if (room < dataLen) {
        zeromem(s->out, kBlock);
        return 3;
    }
    if (dataLen) std::memcpy(out, s->out, dataLen);
    zeromem(s->out, kBlock);
    *outlen = dataLen;
    return 0;
}

int VUR_AESEncrypt_Dispose(VUR_AESEncryptState** state) {
    if (!state || !*state) return 1;
    VUR_AESEncryptState* s = *state;
    int result = 0;
    if (s->started && cbc_done(&s->cbc) != CRYPT_OK) result = 1;
    // Clears the key schedule, the chaining value and any buffered text, even when cbc_done
    // failed.
    zeromem(s, sizeof(*s));
    wFree(s);
    *state = nullptr;
    return result;
}

// The output takes (n / 16 + 1) * 16 bytes, so both 16 and 20 bytes of input need room for 32.
// *outlen stays 0 on every failure after its null check.
int VUR_AESEncryption_QuickEncrypt(const VUR_AESKeyBlock* block, const uint8_t* in, size_t n, uint8_t* out,
                                   size_t* outlen) {
    if (!outlen) return -1;
    const size_t room = *outlen;
    *outlen = 0;
    VUR_AESEncryptState* state = nullptr;
    if (VUR_AESEncrypt_Initialize(&state, block) != 0) return -1;
    size_t body = room;
    if (VUR_AESEncrypt_EncryptBytes(&state, in, n, out, &body) != 0) {
        (void)VUR_AESEncrypt_Dispose(&state);
        return -2;
    }
    // The finish gets what the full blocks left over: with room 32 and 20 bytes of input, body is
    // 16 and last starts at 16.
    size_t last = room - body;
    int r = VUR_AESEncrypt_FinishEncryption(&state, out ? out + body : nullptr, &last);
    if (r != 0) {
        wrintf("VUR_AESEncrypt_FinishEncryption: %i\r\n", r);
        (void)VUR_AESEncrypt_Dispose(&state);
        return -3;
    }
    if (VUR_AESEncrypt_Dispose(&state) != 0) return -4;
    *outlen = body + last;
    return 0;
}

// For 32 bytes that hold 20 of text, the first step writes 16 and the finish 4, so room for 20 is
// enough.
int VUR_AESEncryption_QuickDecrypt(const VUR_AESKeyBlock* block, const uint8_t* in, size_t n, uint8_t* out,
                                   size_t* outlen) {
    if (!outlen) return -1;
    const size_t room = *outlen;
    *outlen = 0;
    VUR_AESEncryptState* state = nullptr;
    int r = VUR_AESEncrypt_Initialize(&state, block);
    if (r != 0) {
        wrintf("VUR_AESEncrypt_Initialize: %i\r\n", r);
        return -1;
    }
    size_t body = room;
    r = VUR_AESEncrypt_DecryptBytes(&state, in, n, out, &body);
    if (r != 0) {
        wrintf("VUR_AESEncrypt_DecryptBytes: %i\r\n", r);
        (void)VUR_AESEncrypt_Dispose(&state);
        // body now counts the plaintext written before the failure, which is wiped from the
        // caller's buffer.
        if (out && body) zeromem(out, body);
        return -2;
    }
    size_t last = room - body;
    r = VUR_AESEncrypt_FinishDecryption(&state, out ? out + body : nullptr, &last);
    if (r != 0) {
        wrintf("VUR_AESEncrypt_FinishDecryption: %i\r\n", r);
        (void)VUR_AESEncrypt_Dispose(&state);
        // Leave no half-decrypted plaintext behind for a caller that ignores the result.
        if (out && body) zeromem(out, body);
        return -3;
    }
    if (VUR_AESEncrypt_Dispose(&state) != 0) return -4;
    *outlen = body + last;
    return 0;
}
