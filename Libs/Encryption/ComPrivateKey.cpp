/*
 * Holds an RSA private key as DER bytes in a record, clear or encrypted under a passphrase, beside
 * an optional imported ComKey that does the actual work. Generating or parsing fills the record,
 * locking swaps the DER for ciphertext and drops the ComKey, and unlocking brings the ComKey back,
 * with or without restoring the clear bytes. Files and buffers share one byte form, made by
 * ComPrivateKey_ToBytes and parsed by ComPrivateKey_FromBytes. A ComKey returned by an unlock
 * belongs to the record and dies with the next lock, reload or disposal.
 */
#include "Libs/Encryption/ComPrivateKey.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Encryption/KeyFormat.h"
#include "Libs/Encryption/VUR_AESEncryption.h"
#include "Libs/Encryption/VUR_RSA.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/crc16.h"
#include "core/util/hex.h"
#include "core/wrintf.h"

using keyformat::Reader;
using keyformat::Wipe;
using keyformat::Writer;

// 89 characters and the closing NUL: printable ASCII without space, double quote, percent,
// backslash, backtick and tilde. ComPrivateKey_GeneratePassphrase derives its modulus from the
// array size.
const char ComPrivateKey_CharacterSet[90] =
    "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}";
static_assert(sizeof(ComPrivateKey_CharacterSet) == 90);

namespace {

// Written and read by the owner only: the key data may be clear DER.
constexpr keyformat::Kind<const ComPrivateKey, ComPrivateKey> kKind{
    "private", ComPrivateKey_ToBytes, "ComPrivateKey_ToBytes", ComPrivateKey_FromBytes, "ComPrivateKey_FromBytes",
    0600};

// Zeroes everything but the allocation flag, which ComPrivateKey_DisposePtr needs later. m_Key is
// overwritten without being freed, so the record must not own one at this point.
void ClearRecord(ComPrivateKey* key) {
    const uint8_t allocated = key->m_Allocated;
    zeromem(key, sizeof(*key));
    key->m_Allocated = allocated;
    uuid_Clear(&key->m_ID);
}

// Also resets m_Key to null, so repeated calls do no harm and m_Key tells whether a key is in
// memory.
void DropMemoryKey(ComPrivateKey* key) { ComKey_DisposePtr(&key->m_Key); }

// Bounded, so a mail field filled to the limit without a NUL is not read past
// ComPublicKey_MailMax.
size_t MailLength(const ComPrivateKey* key) { return strnlen(key->m_Mail, ComPublicKey_MailMax); }

bool Locked(const ComPrivateKey* key) { return key->m_LockType == ComPrivateKey_Lock_AES_256_CBC; }

// Imports DER into a new ComKey; null on failure (printed).
ComKey* ImportDER(const uint8_t* der, size_t len) {
    ComKey* k = nullptr;
    int r = ComKey_InitializePtr(&k);
    if (r != 0) {
        wrintf("ComKey_InitializePtr: %i\r\n", r);
        return nullptr;
    }
    r = ComKey_FromBytes(k, der, len);
    // A public key in DER form imports without error, so the type has to be checked separately.
    // The result belongs to the caller.
    if (r == 0 && k->key.type != ComKey_Type_Private) r = -2;
    if (r != 0) {
        wrintf("ComKey_FromBytes: %i\r\n", r);
        ComKey_DisposePtr(&k);
        return nullptr;
    }
    return k;
}

// Reads the passphrase file of the key into out (the caller wipes it). False when it cannot be read.
bool ReadPassphraseFile(const ComPrivateKey* key, std::string* out) {
    const char* p = ComPrivateKey_GetPassphrasePath(key->m_ID.text);
    if (!p) return false;
    // Copied because the returned pointer leads into the shared g_StringBuffer, which other calls
    // may overwrite.
    const std::string path = p;
    wrintf("No passphrase provided. Trying to load from password file \"%s\"...\r\n", path.c_str());
    char* text = File_LoadString(path.c_str());
    if (!text) return false;
    const size_t n = std::strlen(text);
    // The device's start-up takes the first 64 characters of this file as the passphrase it locks
    // the key with; unlocking takes the same, whatever else the file may hold after them.
    const size_t used = n < ComPrivateKey_PassphraseLength ? n : ComPrivateKey_PassphraseLength;
    // An empty file counts as no passphrase.
    const bool usable = used > 0;
    if (usable) out->assign(text, used);
    // Wipes the full text, including anything beyond the 64 characters used, before the memory is
    // given back.
    zeromem(text, n);
    WAllocator_Free(text);
    if (!usable) return false;
    wrintf("Unlocking from password file \"%s\"...\r\n", path.c_str());
    return true;
}

// The shared core of both unlocks. A soft one puts the key in memory and leaves the stored bytes
// encrypted, so a later save still writes ciphertext; a full one also replaces them with clear
// DER. It returns the record's own key, or null on failure with the stored bytes unchanged.
ComKey* Unlock(ComPrivateKey* key, const char* passphrase, bool soft) {
    if (!key) return nullptr;
    wrintf("Unlocking private key %s...\r\n", key->m_ID.text);
    // A full unlock of a locked record cannot take this shortcut: even with the key in memory, the
    // stored bytes still have to be decrypted.
    if (key->m_Key && (soft || !Locked(key))) return key->m_Key;
    if (!Locked(key)) {
        // Clear key data without a key in memory (after a soft lock): take it from the DER.
        if (key->m_LockType != ComPrivateKey_Lock_None || !ComPrivateKey_IsValid(key)) return nullptr;
        key->m_Key = ImportDER(key->m_KeyData, key->m_KeyDataLength);
        return key->m_Key;
    }
    // From here on a failure leaves no key in memory, even if a soft unlock had put one there, and
    // pointers handed out earlier are invalid.
    DropMemoryKey(key);

    std::string pass;
    // An empty passphrase is treated like null and leads to the password file.
    if (passphrase && *passphrase) {
        wrintf("Unlocking private key %s from passphrase...\r\n", key->m_ID.text);
        pass = passphrase;
    } else if (!ReadPassphraseFile(key, &pass)) {
        wrintf("No passphrase provided and no password file found for private key %s!\r\n", key->m_ID.text);
        return nullptr;
    }
    VUR_AESKeyBlock block{};
    // The guard is tied to the scope, so the derived key is wiped on each of the returns below.
    Wipe wipeBlock{&block, sizeof(block)};
    int r = VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), key->m_Salt,
                                             sizeof(key->m_Salt), ComPrivateKey_PassphraseIterations, &block);
    // The passphrase is cleared as soon as the key is derived and before the result is checked, so
    // the failure path is covered too. It must be zeroed while pass still has its length.
    zeromem(pass.data(), pass.size());
    pass.clear();
    if (r != 0) {
        wrintf("VUR_AESKeyGenerateFromPassphrase: %i\r\n", r);
        return nullptr;
    }
    // Decryption needs the IV stored when the key was locked, so it replaces whatever the
    // derivation left in the block.
    std::memcpy(block.iv, key->m_IV, sizeof(block.iv));

    uint8_t der[ComPrivateKey_KeyDataMax];
    Wipe wipeDer{der, sizeof(der)};
    // Holds the room on entry and the length of the clear DER afterwards.
    size_t derLen = sizeof(der);
    r = VUR_AESEncryption_QuickDecrypt(&block, key->m_KeyData, key->m_KeyDataLength, der, &derLen);
    if (r != 0) {
        wrintf("VUR_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(key->m_KeyDataLength), r);
        wrintf("Failed to unlock private key %s!\r\n", key->m_ID.text);
        return nullptr;
    }
    // The clear DER must import before anything is replaced: a wrong passphrase that happens to
    // give valid padding must not cost the key.
    ComKey* k = ImportDER(der, derLen);
    if (!k) {
        wrintf("Failed to unlock private key %s!\r\n", key->m_ID.text);
        return nullptr;
    }
    key->m_Key = k;
    if (!soft) {
        // The whole field is zeroed first, because the DER may be shorter than the ciphertext and
        // would leave its tail behind.
        zeromem(key->m_KeyData, sizeof(key->m_KeyData));
        std::memcpy(key->m_KeyData, der, derLen);
        key->m_KeyDataLength = static_cast<uint16_t>(derLen);
        // The IV and salt lose their meaning with the lock; ComPrivateKey_Lock draws new ones.
        key->m_LockType = ComPrivateKey_Lock_None;
        zeromem(key->m_IV, sizeof(key->m_IV));
        zeromem(key->m_Salt, sizeof(key->m_Salt));
    }
    wrintf("Private key %s unlocked!\r\n", key->m_ID.text);
    return key->m_Key;
}

}  // namespace

int ComPrivateKey_Initialize(ComPrivateKey* key, const char* uuidText) {
    return keyformat::Initialize(key, uuidText, ClearRecord, ComPrivateKey_Load);
}

int ComPrivateKey_InitializePtr(const char* uuidText, ComPrivateKey** key) {
    return keyformat::InitializePtr(uuidText, key, ComPrivateKey_Initialize, "ComPrivateKey_Initialize");
}

const char* ComPrivateKey_GetPath(const char* uuidText) { return keyformat::KeyPath(uuidText, kKind.ext); }

// The name is built from the parsed id, not from the caller's text. The result lives in
// g_StringBuffer and must be used or copied before that buffer is written again; an invalid id
// gives null.
const char* ComPrivateKey_GetPassphrasePath(const char* uuidText) {
    uuid id;
    if (!uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return nullptr;
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "%s.pwd", id.text);
    return g_StringBuffer;
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey* key) { return key && key->m_Key ? 1 : 0; }

// Looks only at the size index, so a locked key is valid as well. Whether it can be used right now
// is answered by ComPrivateKey_IsUnlocked.
int ComPrivateKey_IsValid(const ComPrivateKey* key) {
    return key && (key->m_KeySize == 1 || key->m_KeySize == 2) ? 1 : 0;
}

int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail) {
    return key ? keyformat::SetMail(key->m_Mail, mail) : -1;
}

int ComPrivateKey_GetBytesSize(const ComPrivateKey* key) {
    if (!key) return 0;
    // The size of the body alone. The fixed 22 include 16 bytes of id, 1 of lock type, 2 of key
    // bits and 2 of data length; a lock adds 16 for the IV and 64 for the salt. A locked key with
    // a 10-character mail and 600 data bytes takes 22 + 10 + 600 + 80 = 712.
    return static_cast<int>(22 + MailLength(key) + key->m_KeyDataLength + (Locked(key) ? 80 : 0));
}

int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, int* size) {
    if (!ComPrivateKey_IsValid(key)) return -1;
    // The length is used to read from the fixed m_KeyData array, so an excessive one is refused
    // before any copying.
    if (key->m_KeyDataLength > ComPrivateKey_KeyDataMax) return -1;
    const size_t body = static_cast<size_t>(ComPrivateKey_GetBytesSize(key));
    // The frame adds 5 bytes: version, two bytes of body length, and two of checksum after the
    // body. The 712 of the example above become 717.
    const size_t total = 5 + body;
    if (!out || !size || *size < 0 || static_cast<size_t>(*size) < total) return -3;
    const size_t mail = MailLength(key);
    Writer w{out, out + total};
    keyformat::WriteHead(w, ComPrivateKey_Version, body, key->m_ID.data, key->m_Mail, mail);
    w.U8(static_cast<uint8_t>(key->m_LockType));
    w.U16(ComKey_Size_Value[key->m_KeySize]);
    w.U16(key->m_KeyDataLength);
    w.Bytes(key->m_KeyData, key->m_KeyDataLength);
    if (Locked(key)) {
        w.Bytes(key->m_IV, sizeof(key->m_IV));
        w.Bytes(key->m_Salt, sizeof(key->m_Salt));
    }
    // The checksum covers the body only, starting after the 3 leading bytes, and must be taken
    // once the whole body is written.
    w.U16(crc16(CRC16_SEED_PRIVATE_KEY, out + 3, body));
    const size_t written = static_cast<size_t>(w.p - out);
    // Catches ComPrivateKey_GetBytesSize and the writes above drifting apart. A new field has to
    // be added in both places and in ComPrivateKey_FromBytes.
    if (!w.ok || written != total) {
        wrintf("resultSize: %i, dataSize: %i\r\n", static_cast<int>(written), static_cast<int>(total));
        return -4;
    }
    *size = static_cast<int>(total);
    return static_cast<int>(total);
}

// Parses into locals and touches the record only after every check has passed, so a rejected input
// leaves the old key as it was. On success *size and the return value give the bytes consumed.
int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* data, int* size) {
    if (!key || !data || !size || *size < 5) return -1;
    uint8_t version = 0;
    uint16_t body = 0;
    const int frame = keyformat::CheckFrame(data, static_cast<size_t>(*size), CRC16_SEED_PRIVATE_KEY, &version, &body);
    if (frame == -2)
        wrintf("ComPrivateKey_FromBytes: version read = %u current = %u\r\n", version, ComPrivateKey_Version);
    if (frame != 0) return frame;

    // Limited to the body, so a wrong inner length cannot make it run into the checksum.
    Reader r{data + 3, data + 3 + body};
    uint8_t id[16];
    char mail[ComPublicKey_MailMax + 1] = {};
    keyformat::ReadHead(r, version, id, mail);
    uint8_t lock = 0;
    uint16_t keyBits = 0, dataLen = 0;
    r.U8(&lock);
    r.U16(&keyBits);
    if (!r.ok) return -3;
    // Turns the stored bit count back into the index that ComPrivateKey_ToBytes wrote it from,
    // such as 2048 into 2.
    const int keySize = keyformat::SizeIndex(keyBits, false);
    if (keySize < 0) return -5;
    r.U16(&dataLen);
    if (!r.ok) return -3;
    // Keeps the later copy within the fixed m_KeyData array.
    if (dataLen > ComPrivateKey_KeyDataMax) return -6;
    // Points into the caller's data without copying; the Skip and the r.ok check further down
    // establish that all dataLen bytes are there.
    const uint8_t* keyData = r.p;
    r.Skip(dataLen);
    uint8_t iv[16] = {}, salt[64] = {};
    if (lock == ComPrivateKey_Lock_AES_256_CBC) {
        r.Bytes(iv, sizeof(iv));
        r.Bytes(salt, sizeof(salt));
    }
    if (!r.ok) return -3;
    // Only the two known lock types: anything else would be clear key data under another name.
    if (lock != ComPrivateKey_Lock_None && lock != ComPrivateKey_Lock_AES_256_CBC) return -7;

    ComKey* fresh = nullptr;
    // Clear data is imported at once, so a damaged DER is rejected here. Encrypted data cannot be
    // tested without the passphrase; such a record gets a null m_Key and shows errors at
    // unlocking.
    if (lock == ComPrivateKey_Lock_None) {
        fresh = ImportDER(keyData, dataLen);
        if (!fresh) return -7;
    }
    // Must wait until the import has succeeded, otherwise bad input would cost the key now in use.
    DropMemoryKey(key);
    uuid_Set(&key->m_ID, id);
    std::memcpy(key->m_Mail, mail, sizeof(key->m_Mail));
    key->m_LockType = lock;
    key->m_KeySize = keySize;
    zeromem(key->m_KeyData, sizeof(key->m_KeyData));
    std::memcpy(key->m_KeyData, keyData, dataLen);
    key->m_KeyDataLength = dataLen;
    std::memcpy(key->m_IV, iv, sizeof(iv));
    std::memcpy(key->m_Salt, salt, sizeof(salt));
    key->m_Key = fresh;
    *size = 5 + body;
    return 5 + body;
}

int ComPrivateKey_ToBuffer(const ComPrivateKey* key, Buffer* buffer, int* size) {
    if (!buffer) return -4;
    const uint32_t total = 5 + static_cast<uint32_t>(ComPrivateKey_GetBytesSize(key));
    // The unused part of the buffer. With a size of 1000 and 400 bytes of data, 600 are left, so a
    // key of 717 bytes needs an expansion to 1117.
    const uint32_t room = buffer->m_BufferSize - buffer->m_DataSize;
    if (room < total) {
        // Only a buffer that owns its memory and may extend itself can grow; for others the
        // missing room is an error.
        if (!buffer->m_Allocated || !buffer->m_AutoExtend) return -2;
        if (Buffer_ExpandTo(buffer, buffer->m_DataSize + total) != 0) return -3;
    }
    if (!buffer->m_WritePtr) return -4;
    return keyformat::WriteToBuffer(kKind, key, buffer, size);
}

int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer) {
    return keyformat::ReadFromBuffer(kKind, key, buffer);
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path) {
    // The record's id is needed even when a path is given, because ComPrivateKey_Load passes null
    // and leaves the id and extension to locate the file.
    if (!key) return -1;
    std::string opened;
    FILE* f = nullptr;
    int64_t size = 0;
    const int o = keyformat::OpenKeyFile(kKind.ext, path, key->m_ID.text, &opened, &f, &size);
    if (o == -2) wrintf("File_GetSize: %i\r\n", static_cast<int>(size));
    if (o != 0) return o;
    const size_t want = keyformat::ReadLength(size);
    auto* bytes = static_cast<uint8_t*>(wAlloc(want));
    if (!bytes) {
        File_Close(f);
        return -3;
    }
    int result = keyformat::ReadAndClose(f, bytes, want);
    if (result == 0) {
        int n = static_cast<int>(want);
        // A rejected file leaves the record unchanged, as ComPrivateKey_FromBytes commits only at
        // its end.
        const int r = ComPrivateKey_FromBytes(key, bytes, &n);
        if (r < 0) {
            wrintf("ComPrivateKey_FromBytes: %i\r\n", r);
            result = -5;
        }
    }
    // The file image may hold clear DER, so it is wiped on success and failure alike before being
    // freed.
    keyformat::WipeBytes(bytes, want);
    wFree(bytes);
    return result;
}

int ComPrivateKey_Load(ComPrivateKey* key) { return ComPrivateKey_LoadFromFile(key, nullptr); }

int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path) {
    return key ? keyformat::SaveToFile(kKind, key, key->m_ID.text, path) : -2;
}

int ComPrivateKey_Save(const ComPrivateKey* key) { return ComPrivateKey_SaveToFile(key, nullptr); }

int ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t digest[16]) {
    return keyformat::GetHash(kKind, key, digest);
}

int ComPrivateKey_GetHashFromFile(const char* uuidText, uint8_t digest[16]) {
    return keyformat::HashKeyFile(kKind.ext, uuidText, digest);
}

int ComPrivateKey_ValidateHashFromFile(const char* uuidText, const uint8_t digest[16]) {
    return keyformat::ValidateKeyFileHash(kKind.ext, uuidText, digest);
}

int ComPrivateKey_Generate(ComPrivateKey* key, int sizeIndex, const char* uuidText, const char* passphrase) {
    // Zero and negative indexes pass here and are refused by ComKey_Generate, which ends in -3
    // with the key in memory gone.
    if (!key || sizeIndex > 2) return -1;
    // A given id replaces the present one; without it the record keeps its id, and only an empty
    // one gets a new random value.
    if (uuidText) {
        if (!uuid_Validate(uuidText) || uuid_Parse(&key->m_ID, uuidText) != 0) return -1;
    } else if (uuid_IsEmpty(key->m_ID.data)) {
        uuid_Generate(&key->m_ID);
    }
    if (!key->m_Key) {
        int r = ComKey_InitializePtr(&key->m_Key);
        if (r != 0) {
            wrintf("ComKey_InitializePtr: %i\r\n", r);
            return -2;
        }
    }
    int r = ComKey_Generate(key->m_Key, sizeIndex);
    if (r != 0) {
        wrintf("ComKey_Generate: %i\r\n", r);
        DropMemoryKey(key);
        return -3;
    }
    size_t len = 0;
    // The previous key data survives until generation has succeeded; clearing the whole array then
    // leaves no tail of a longer old key.
    zeromem(key->m_KeyData, sizeof(key->m_KeyData));
    r = ComKey_ToBytes(key->m_Key, ComKey_Kind_Private, key->m_KeyData, sizeof(key->m_KeyData), &len);
    if (r != 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Kind_Private, r);
        DropMemoryKey(key);
        key->m_KeyDataLength = 0;
        // With size 0 the record no longer counts as valid, matching its emptied key data.
        key->m_KeySize = 0;
        return -4;
    }
    key->m_KeyDataLength = static_cast<uint16_t>(len);
    key->m_KeySize = sizeIndex;
    key->m_LockType = ComPrivateKey_Lock_None;
    zeromem(key->m_IV, sizeof(key->m_IV));
    zeromem(key->m_Salt, sizeof(key->m_Salt));
    // A null passphrase leaves the key clear and in memory. After a successful lock it is
    // encrypted and out of memory, so it has to be unlocked before use. If locking fails with -5,
    // the new key remains in clear form.
    if (passphrase) {
        r = ComPrivateKey_Lock(key, passphrase);
        if (r != 0) {
            wrintf("ComPrivateKey_Lock: %i\r\n", r);
            return -5;
        }
    }
    return 0;
}

int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase) {
    if (!key) return -2;
    if (Locked(key)) return -1;
    // The bytes encrypted below come from m_KeyData, yet a key in memory is required too, so a
    // clear key that was soft-locked must be unlocked first.
    if (!key->m_Key) return -2;
    if (!passphrase) passphrase = "";
    uint8_t salt[64];
    // A fresh salt for each lock makes the same passphrase yield a different AES key every time.
    s_read_VUR_ChosenRandomFunc(salt, sizeof(salt));
    VUR_AESKeyBlock block{};
    Wipe wipeBlock{&block, sizeof(block)};
    int r = VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>(passphrase), std::strlen(passphrase),
                                             salt, sizeof(salt), ComPrivateKey_PassphraseIterations, &block);
    if (r != 0) {
        wrintf("VUR_AESKeyGenerateFromPassphrase: %i\r\n", r);
        return -3;
    }
    // Set after the derivation so that the random IV is what ends up in the block; it is stored
    // with the ciphertext because unlocking needs it.
    s_read_VUR_ChosenRandomFunc(block.iv, sizeof(block.iv));
    uint8_t cipher[ComPrivateKey_KeyDataMax];
    // The ciphertext goes back into the field that held the DER, so ComPrivateKey_KeyDataMax
    // limits both.
    size_t cipherLen = sizeof(cipher);
    r = VUR_AESEncryption_QuickEncrypt(&block, key->m_KeyData, key->m_KeyDataLength, cipher, &cipherLen);
    if (r != 0) {
        wrintf("VUR_AESEncryption_QuickEncrypt(%i): %i\r\n", static_cast<int>(key->m_KeyDataLength), r);
        return -5;
    }
    // The first change to the record: each failure above leaves the key clear and usable. Data,
    // length, IV, salt and lock type belong together and have to change as one.
    zeromem(key->m_KeyData, sizeof(key->m_KeyData));
    std::memcpy(key->m_KeyData, cipher, cipherLen);
    key->m_KeyDataLength = static_cast<uint16_t>(cipherLen);
    std::memcpy(key->m_IV, block.iv, sizeof(key->m_IV));
    std::memcpy(key->m_Salt, salt, sizeof(key->m_Salt));
    key->m_LockType = ComPrivateKey_Lock_AES_256_CBC;
    DropMemoryKey(key);
    return 0;
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase) { return Unlock(key, passphrase, false); }

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key, const char* passphrase) { return Unlock(key, passphrase, true); }

// Removes only the imported key. The stored bytes keep their form, so clear data stays clear and
// can be imported again by the next unlock without a passphrase.
void ComPrivateKey_SoftLock(ComPrivateKey* key) {
    if (key) DropMemoryKey(key);
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* priv, ComPublicKey* pub) {
    if (!priv || !pub) return -1;
    // With no passphrase to offer, a locked key must already be in memory or have a password file.
    // The key stays in memory afterwards, so a caller who wants it gone calls
    // ComPrivateKey_SoftLock.
    ComKey* k = ComPrivateKey_SoftUnlock(priv, nullptr);
    wrintf("ComPrivateKey_SoftUnlock: %p\r\n", static_cast<void*>(k));
    if (!k) return -1;
    uint8_t der[600];
    size_t len = 0;
    int r = ComKey_ToBytes(k, ComKey_Kind_Public, der, sizeof(der), &len);
    if (r != 0) {
        wrintf("ComKey_Export: %i\r\n", r);
        return -2;
    }
    if (!pub->m_Key) {
        r = ComKey_InitializePtr(&pub->m_Key);
        if (r != 0) {
            wrintf("ComKey_InitializePtr: %i\r\n", r);
            return -3;
        }
    }
    // Empties the public record's former key before importing, so a failure here leaves it without
    // one, while its id and signature fields still hold the old values.
    r = ComKey_FromBytes(pub->m_Key, der, len);
    if (r != 0) {
        wrintf("ComKey_FromBytes: %i\r\n", r);
        return -4;
    }
    pub->m_ID = priv->m_ID;
    pub->m_KeySize = priv->m_KeySize;
    pub->m_DERLength = static_cast<uint16_t>(len);
    // A signature over another key's bytes says nothing about this one.
    pub->m_SignSize = 0;
    pub->m_IsSigned = pub->m_IsVerified = pub->m_IsSelfSigned = 0;
    std::memset(pub->m_Signature, 0, sizeof(pub->m_Signature));
    uuid_Clear(&pub->m_SignID);
    return 0;
}

// Fills exactly n characters and adds no NUL; a caller who wants a C string reserves one more byte
// and terminates it.
void ComPrivateKey_GeneratePassphrase(char* out, size_t n) {
    if (!out || !n) return;
    constexpr size_t kSet = sizeof(ComPrivateKey_CharacterSet) - 1;
    uint8_t chunk[64];
    Wipe w{chunk, sizeof(chunk)};
    for (size_t done = 0; done < n;) {
        // Random bytes come in portions of at most 64: for n = 100 the loop takes 64 and then 36.
        const size_t take = n - done < sizeof(chunk) ? n - done : sizeof(chunk);
        s_read_VUR_ChosenRandomFunc(chunk, take);
        // The remainder maps each byte into the set: 200 % 89 is 22, which selects '9'.
        for (size_t i = 0; i < take; ++i) out[done + i] = ComPrivateKey_CharacterSet[chunk[i] % kSet];
        done += take;
    }
}

void ComPrivateKey_Printf(const char* title, const ComPrivateKey* key) {
    wrintf("--------------%s--------------\r\n", title ? title : "ComPrivateKey");
    if (key) {
        wrintf("id: %s\r\n", key->m_ID.text);
        wrintf("mail: %s\r\n", key->m_Mail);
        if (!ComPrivateKey_IsValid(key)) {
            wrintf("key: NO KEY!\r\n");
        } else if (key->m_LockType == ComPrivateKey_Lock_AES_256_CBC) {
            wrintf("lock_type: AES_256_CBC\r\n");
            wrintf("IV: %s\r\n", keyformat::Hex(key->m_IV, sizeof(key->m_IV), 0, 1017).c_str());
            wrintf("Salt: %s\r\n", keyformat::Hex(key->m_Salt, sizeof(key->m_Salt), 0, 1017).c_str());
            // Key bytes are printed only in encrypted form; for a clear key nothing but the lock
            // type appears.
            wrintf("Key (encrypted): %s\r\n", keyformat::Hex(key->m_KeyData, key->m_KeyDataLength, 0, 1017).c_str());
        } else if (key->m_LockType == ComPrivateKey_Lock_None) {
            wrintf("lock_type: None\r\n");
        } else {
            wrintf("lock_type: Unknown!\r\n");
        }
    }
    wrintf("----------------------------------------\r\n");
}

void ComPrivateKey_Dispose(ComPrivateKey* key) {
    if (!key) return;
    DropMemoryKey(key);
    // The key data may be clear DER: nothing of it stays behind in freed memory.
    zeromem(key->m_KeyData, sizeof(key->m_KeyData));
}

void ComPrivateKey_DisposePtr(ComPrivateKey** key) {
    if (!key || !*key) return;
    ComPrivateKey* k = *key;
    ComPrivateKey_Dispose(k);
    if (k->m_Allocated) {
        // Wipes the remaining fields as well, after the flag has been read. A record not allocated
        // here is not freed, but the caller's pointer is still cleared.
        zeromem(k, sizeof(*k));
        wFree(k);
    }
    *key = nullptr;
}
