/*
 * Turns a public key record into its stored binary form and back, signs and verifies it, and finds
 * a key file by mail address. Files, buffers and copies all go through ComPublicKey_ToBytes and
 * ComPublicKey_FromBytes, so the layout is decided in those two and must change in both together.
 * The shared keyformat helpers do the framing and file work and receive the record's functions
 * through kKind. The record owns its ComKey, which a successful read replaces. The signed,
 * verified and self-signed flags are not stored; reading or signing works them out again.
 */
#include "Libs/Encryption/ComPublicKey.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/Encryption/KeyFormat.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/tinydir.h"
#include "core/util/crc16.h"
#include "core/wrintf.h"

using keyformat::Reader;
using keyformat::Writer;

namespace {

constexpr size_t kMaxDER = 600;  // a 2048-bit RSAPublicKey is 270 bytes
// LoadFromFile reads into an array of keyformat::MaxFile bytes, so the limit callers see in the
// header must stay the same number.
static_assert(ComPublicKey_MaxFileSize == keyformat::MaxFile);

constexpr keyformat::Kind<ComPublicKey, ComPublicKey> kKind{
    "public", ComPublicKey_ToBytes, "ComPublicKey_ToBytes", ComPublicKey_FromBytes, "ComPublicKey_FromBytes", 0644};

// Exports the held key's public DER. 0, or the ComKey_ToBytes code.
int ExportDER(const ComPublicKey* key, uint8_t* der, size_t* len) {
    return ComKey_ToBytes(key->m_Key, ComKey_Kind_Public, der, kMaxDER, len);
}

// Bounded, so the answer never exceeds ComPublicKey_MailMax even if the terminator is missing. The
// size calculation and the writer both use it and therefore agree.
size_t MailLength(const ComPublicKey* key) { return strnlen(key->m_Mail, ComPublicKey_MailMax); }

// Answers 0 for any index but 1 and 2, which keeps the table lookup in range and lets callers use
// the result as the test for "has a signature".
size_t SignatureBytes(int signSize) { return signSize == 1 || signSize == 2 ? ComKey_Sign_Size_Value[signSize] : 0; }

// The bytes a signature covers: key uuid, expiry, DER.
size_t SignedData(const ComPublicKey* key, const uint8_t* der, size_t derLen, uint8_t* out) {
    // The order and widths here are part of every signature: changing them makes existing
    // signatures fail. The expiry fills bytes 16 to 23, so the DER starts at 24, and out needs 24
    // + derLen bytes.
    std::memcpy(out, key->m_ID.data, 16);
    Memory_UInt64ToBuffer(out + 16, key->m_Expiry);
    std::memcpy(out + 24, der, derLen);
    return 24 + derLen;
}

// Keeps m_Allocated, because ComPublicKey_DisposePtr decides by it whether to free the record.
// m_Key is zeroed without being released, so a record that holds a key has to be disposed first.
void ClearRecord(ComPublicKey* key) {
    const uint8_t allocated = key->m_Allocated;
    std::memset(key, 0, sizeof(*key));
    key->m_Allocated = allocated;
    uuid_Clear(&key->m_ID);
    uuid_Clear(&key->m_SignID);
}

}  // namespace

// ComPublicKey_Load takes the file name from the uuid in the record, so the id has to be set after
// the clearing and before the load.
int ComPublicKey_Initialize(ComPublicKey* key, const char* uuidText) {
    return keyformat::Initialize(key, uuidText, ClearRecord, ComPublicKey_Load);
}

int ComPublicKey_InitializePtr(const char* uuidText, ComPublicKey** key) {
    return keyformat::InitializePtr(uuidText, key, ComPublicKey_Initialize, "ComPublicKey_Initialize");
}

int ComPublicKey_IsValid(const ComPublicKey* key) {
    return key && key->m_Key && key->m_Key->key.type != ComKey_Type_Empty ? 1 : 0;
}

// The pointer is borrowed: the record keeps ownership, and the next successful
// ComPublicKey_FromBytes or a dispose ends its life.
ComKey* ComPublicKey_GetKey(ComPublicKey* key) { return key ? key->m_Key : nullptr; }

int ComPublicKey_SetMail(ComPublicKey* key, const char* mail) {
    return key ? keyformat::SetMail(key->m_Mail, mail) : -1;
}

// Counts the body only; version, length and CRC add 5 more. An unsigned key with a 10-character
// mail and a 270-byte DER gives 31 + 10 + 270 = 311, so 316 bytes are written. A key that is
// invalid or fails to export counts with no DER.
int ComPublicKey_GetBytesSize(const ComPublicKey* key) {
    if (!key) return 0;
    size_t der = 0;
    uint8_t buf[kMaxDER];
    if (ComPublicKey_IsValid(key) && ExportDER(key, buf, &der) != 0) der = 0;
    size_t l = 31 + MailLength(key) + der;
    if (SignatureBytes(key->m_SignSize)) l += 16 + SignatureBytes(key->m_SignSize);
    return static_cast<int>(l);
}

int ComPublicKey_ToBytes(ComPublicKey* key, uint8_t* out, int* size) {
    if (!ComPublicKey_IsValid(key) || (key->m_KeySize != 1 && key->m_KeySize != 2)) return -1;
    uint8_t der[kMaxDER];
    size_t derLen = 0;
    int r = ExportDER(key, der, &derLen);
    if (r != 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Kind_Public, r);
        return -4;
    }
    const size_t mail = MailLength(key);
    const size_t sig = SignatureBytes(key->m_SignSize);
    // The 31 fixed bytes are uuid 16, mail length 1, expiry 8, key size 2, DER length 2 and
    // signature size 2. Signer uuid and signature follow only when there is a signature.
    const size_t body = 31 + mail + derLen + (sig ? 16 + sig : 0);
    const size_t total = 5 + body;
    // Checked before the first write, so a buffer that is too small stays untouched.
    if (!out || !size || *size < 0 || static_cast<size_t>(*size) < total) return -3;

    // The writer ends exactly at total, so a wrong size calculation shows up below as a failed or
    // short write, not as an overrun.
    Writer w{out, out + total};
    keyformat::WriteHead(w, ComPublicKey_Version, body, key->m_ID.data, key->m_Mail, mail);
    w.U64(key->m_Expiry);
    w.U16(ComKey_Size_Value[key->m_KeySize]);
    w.U16(static_cast<uint16_t>(derLen));
    w.Bytes(der, derLen);
    // An unsigned key still writes this field, as 0; the reader relies on it to know that no
    // signer or signature follows.
    w.U16(sig ? ComKey_Size_Value[key->m_SignSize] : 0);
    if (sig) {
        w.Bytes(key->m_SignID.data, 16);
        w.Bytes(key->m_Signature, sig);
    }
    // Covers the body alone, starting after the version byte and the two length bytes.
    w.U16(crc16(CRC16_SEED_PUBLIC_KEY, out + 3, body));
    const size_t written = static_cast<size_t>(w.p - out);
    if (!w.ok || written != total) {
        wrintf("resultSize: %i, totalSize: %i\r\n", static_cast<int>(written), static_cast<int>(total));
        return -5;
    }
    *size = static_cast<int>(total);
    return static_cast<int>(total);
}

int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* data, int* size) {
    if (!key || !data || !size || *size < 5) return -1;
    uint8_t version = 0;
    uint16_t body = 0;
    // Runs before any field is parsed; its error codes are passed on unchanged.
    const int frame = keyformat::CheckFrame(data, static_cast<size_t>(*size), CRC16_SEED_PUBLIC_KEY, &version, &body);
    if (frame != 0) return frame;

    // Everything is read into locals first, so that a refused form leaves the record untouched.
    Reader r{data + 3, data + 3 + body};
    uint8_t id[16];
    char mail[ComPublicKey_MailMax + 1] = {};
    keyformat::ReadHead(r, version, id, mail);
    uint64_t expiry = 0;
    uint16_t keyBits = 0, derLen = 0;
    r.U64(&expiry);
    r.U16(&keyBits);
    // One test covers all the reads above, since the reader remembers a failure in ok. It must
    // come before the values are used.
    if (!r.ok) return -3;
    const int keySize = keyformat::SizeIndex(keyBits, false);
    if (keySize < 0) return -5;
    r.U16(&derLen);
    // Points into the caller's data and is not read until the ok test below has shown that derLen
    // bytes really lie inside the body.
    const uint8_t* der = r.p;
    r.Skip(derLen);
    uint16_t signBits = 0;
    r.U16(&signBits);
    if (!r.ok) return -3;
    // Unlike the key size, a signature size of 0 is accepted here: it means unsigned.
    const int signSize = keyformat::SizeIndex(signBits, true);
    if (signSize < 0) return -8;
    uint8_t signer[16] = {};
    const uint8_t* signature = nullptr;
    if (signSize) {
        r.Bytes(signer, 16);
        signature = r.p;
        r.Skip(ComKey_Sign_Size_Value[signSize]);
        if (!r.ok) return -3;
    }

    // Owned by this function until it is handed to the record, so a refusal after its creation has
    // to dispose it.
    ComKey* fresh = nullptr;
    int k = ComKey_InitializePtr(&fresh);
    if (k != 0) {
        wrintf("ComKey_InitializePtr: %i\r\n", k);
        return -6;
    }
    k = ComKey_FromBytes(fresh, der, derLen);
    // A public key record never holds private key material: a private DER here is refused.
    if (k == 0 && fresh->key.type != ComKey_Type_Public) k = -2;
    if (k != 0) {
        wrintf("ComKey_FromBytes(%u): %i\r\n", static_cast<unsigned>(derLen), k);
        ComKey_DisposePtr(&fresh);
        return -7;
    }

    // Every check has passed by now, so the old key can go. Nothing below may refuse the data, or
    // the record would be left half replaced.
    ComKey_DisposePtr(&key->m_Key);
    uuid_Set(&key->m_ID, id);
    std::memcpy(key->m_Mail, mail, sizeof(key->m_Mail));
    key->m_Expiry = expiry;
    key->m_KeySize = keySize;
    key->m_DERLength = derLen;
    key->m_Key = fresh;
    // The flags describe the previous contents. They are cleared before the signature is looked
    // at, so an earlier verification cannot carry over to the new key.
    key->m_IsSigned = key->m_IsVerified = key->m_IsSelfSigned = 0;
    key->m_SignSize = signSize;
    std::memset(key->m_Signature, 0, sizeof(key->m_Signature));
    uuid_Clear(&key->m_SignID);
    if (signSize) {
        uuid_Set(&key->m_SignID, signer);
        std::memcpy(key->m_Signature, signature, ComKey_Sign_Size_Value[signSize]);
        key->m_IsSigned = 1;
        // Only a key that names itself as signer can be checked with what is at hand. The result
        // is ignored because Verify records it in the flags: a mismatch still loads, as signed but
        // not verified. Other signers stay unverified until a caller supplies their key.
        if (std::memcmp(signer, id, 16) == 0) (void)ComPublicKey_Verify(key, key->m_Key);
    }
    *size = 5 + body;
    return 5 + body;
}

int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, int* size) {
    if (!ComPublicKey_IsValid(key)) return -1;
    if (!buffer) return -3;
    // GetBytesSize leaves out the 5 framing bytes, so they are added here.
    const uint32_t total = 5 + static_cast<uint32_t>(ComPublicKey_GetBytesSize(key));
    const uint32_t room = buffer->m_BufferSize - buffer->m_DataSize;
    if (room < total) {
        // Only a buffer that owns its memory and may extend is grown. With 900 of 1024 bytes used,
        // 124 are free; a 316-byte key then asks for 1216.
        if (!buffer->m_Allocated || !buffer->m_AutoExtend) return -3;
        if (Buffer_ExpandTo(buffer, buffer->m_DataSize + total) != 0) return -4;
    }
    return keyformat::WriteToBuffer(kKind, key, buffer, size);
}

int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer) { return keyformat::ReadFromBuffer(kKind, key, buffer); }

// Copies through the stored form, so dst gets a ComKey of its own and keeps its old contents if
// the source is refused. The flags are worked out anew: a verification made with another signer's
// key does not carry over.
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src) {
    if (!dst || !src) return -1;
    Buffer b{};
    if (Buffer_Allocate(&b, 1024, 1) != 0) return -1;
    int r = ComPublicKey_ToBuffer(src, &b, nullptr) == 0 && ComPublicKey_FromBuffer(dst, &b) == 0 ? 0 : -1;
    Buffer_Free(&b);
    return r;
}

const char* ComPublicKey_GetPath(const char* uuidText) { return keyformat::KeyPath(uuidText, kKind.ext); }

int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path) {
    if (!key) return -1;
    std::string p;
    FILE* f = nullptr;
    int64_t size = 0;
    const int o = keyformat::OpenKeyFile(kKind.ext, path, key->m_ID.text, &p, &f, &size);
    // This is the one open result that removes the file; the code is still returned to the caller
    // below.
    if (o == -2) {
        wrintf("File size is %i, deleting file!\r\n", static_cast<int>(size));
        File_Remove(p.c_str());
    }
    if (o != 0) return o;
    uint8_t bytes[keyformat::MaxFile];
    const size_t want = keyformat::ReadLength(size);
    if (keyformat::ReadAndClose(f, bytes, want) != 0) return -4;
    int n = static_cast<int>(want);
    const int r = ComPublicKey_FromBytes(key, bytes, &n);
    if (r < 0) {
        wrintf("ComPublicKey_FromBytes: %i\r\n", r);
        // Out of the way, so that the key is fetched again, but kept for a look.
        char bad[FOLDER_PATH_MAX];
        // The answer is -5 whether or not the move succeeds.
        if (File_KeepAsBad(p.c_str(), bad, sizeof bad) == 0) wrintf("File moved aside: %s > %s\r\n", p.c_str(), bad);
        else wrintf("Failed to move file aside: %s\r\n", p.c_str());
        return -5;
    }
    return 0;
}

int ComPublicKey_Load(ComPublicKey* key) { return ComPublicKey_LoadFromFile(key, nullptr); }

int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path) {
    return key ? keyformat::SaveToFile(kKind, key, key->m_ID.text, path) : -2;
}

int ComPublicKey_Save(ComPublicKey* key) { return ComPublicKey_SaveToFile(key, nullptr); }

int ComPublicKey_GetHashFromFile(const char* uuidText, uint8_t digest[16]) {
    return keyformat::HashKeyFile(kKind.ext, uuidText, digest);
}

int ComPublicKey_ValidateHashFromFile(const char* uuidText, const uint8_t digest[16]) {
    return keyformat::ValidateKeyFileHash(kKind.ext, uuidText, digest);
}

// Scans the certificate folder and stops at the first exact, case-sensitive match in directory
// order. Answers 0 when found, 1 when not found or the folder does not open, -1 when the probe
// cannot be made; out is written only on a match. Loading has side effects: files it refuses may
// be deleted or moved aside during the search.
int ComPublicKey_MailToID(const char* mail, uuid* out) {
    if (!mail || !out) return 1;
    ComPublicKey* probe = nullptr;
    int r = ComPublicKey_InitializePtr(nullptr, &probe);
    if (r < 0) {
        wrintf("ComPublicKey_Initialize: %i\r\n", r);
        return -1;
    }
    int result = 1;
    tinydir_dir dir;
    if (tinydir_open(&dir, ComKey_CertsFolder) == 0) {
        for (; dir.has_next && result != 0; tinydir_next(&dir)) {
            tinydir_file file;
            if (tinydir_readfile(&dir, &file) != 0 || !file.is_reg) continue;
            const std::string name = file.name;
            // ".public" has 7 characters, so 8 demands at least one character before it.
            if (name.size() < 8 || name.compare(name.size() - 7, 7, ".public") != 0) continue;
            const std::string entry = file.path;
            wrintf("File name found: %s\r\n", name.c_str());
            int l = ComPublicKey_LoadFromFile(probe, entry.c_str());
            // A refused file leaves the previous key in the probe, so its mail must not be
            // compared.
            if (l != 0) {
                wrintf("ComPublicKey_LoadFromFile: %i\r\n", l);
                continue;
            }
            wrintf("\"%s\" > \"%s\"\r\n", probe->m_Mail, mail);
            if (std::strcmp(probe->m_Mail, mail) == 0) {
                wrintf("ComPublicKey_LoadFromFile(%s): %i\r\n", entry.c_str(), 0);
                *out = probe->m_ID;
                result = 0;
            }
        }
        tinydir_close(&dir);
    }
    ComPublicKey_DisposePtr(&probe);
    return result;
}

int ComPublicKey_GetHash(ComPublicKey* key, uint8_t digest[16]) { return keyformat::GetHash(kKind, key, digest); }

// Signing and verifying share this function so that both cover the same bytes, built by
// SignedData.
int ComPublicKey_SignVerify(ComPublicKey* key, uint64_t expiry, const uuid* signer, ComKey* otherKey, int sign) {
    if (!ComPublicKey_IsValid(key)) return -1;
    uint8_t der[kMaxDER];
    size_t derLen = 0;
    int r = ExportDER(key, der, &derLen);
    if (r != 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Kind_Public, r);
        return -2;
    }
    uint8_t data[24 + kMaxDER];
    if (sign) {
        if (!signer) return -3;
        const uint64_t oldExpiry = key->m_Expiry;
        // SignedData reads the expiry from the record, so it has to be set before the data is
        // built. The failure paths below put the old value back, because an existing signature
        // covers it.
        key->m_Expiry = expiry;
        const size_t len = SignedData(key, der, derLen, data);
        uint8_t sig[256];
        size_t siglen = sizeof(sig);
        r = ComKey_CreateSignature(otherKey, data, len, sig, &siglen);
        if (r != 0) {
            wrintf("ComKey_CreateSignature(%i): %i\r\n", static_cast<int>(len), r);
            key->m_Expiry = oldExpiry;
            return -3;
        }
        // The length tells the size index: 128 bytes is 1, 256 bytes is 2. Other lengths have no
        // index and could not be stored.
        const int index = siglen == 128 ? 1 : siglen == 256 ? 2 : 0;
        if (!index) {
            key->m_Expiry = oldExpiry;
            return -4;
        }
        key->m_SignSize = index;
        // Clears the tail as well: a 128-byte signature replacing a 256-byte one would otherwise
        // leave 128 old bytes behind it.
        std::memset(key->m_Signature, 0, sizeof(key->m_Signature));
        std::memcpy(key->m_Signature, sig, siglen);
        key->m_SignID = *signer;
        key->m_IsSigned = 1;
        // A new signature has not been checked against anyone's key.
        key->m_IsVerified = 0;
        key->m_IsSelfSigned = uuid_Compare(key->m_SignID.data, key->m_ID.data) == 0 ? 1 : 0;
        return 0;
    }
    if (!key->m_IsSigned || !SignatureBytes(key->m_SignSize)) return -5;
    const size_t len = SignedData(key, der, derLen, data);
    r = ComKey_VerifySignature(otherKey, data, len, key->m_Signature, SignatureBytes(key->m_SignSize));
    if (r != 0) {
        wrintf("ComKey_VerifySignature: %i\r\n", r);
        // A failed check withdraws an earlier success, while the signature and m_IsSigned stay.
        key->m_IsVerified = 0;
        key->m_IsSelfSigned = 0;
        return -6;
    }
    key->m_IsVerified = 1;
    key->m_IsSelfSigned = uuid_Compare(key->m_SignID.data, key->m_ID.data) == 0 ? 1 : 0;
    return 0;
}

int ComPublicKey_Sign(ComPublicKey* key, uint64_t expiry, const uuid* signer, ComKey* signingKey) {
    return ComPublicKey_SignVerify(key, expiry, signer, signingKey, 1);
}

// The expiry argument is unused when verifying. It is evaluated before the call, hence the null
// test here. The date is part of the signed data but is not compared with the clock.
int ComPublicKey_Verify(ComPublicKey* key, ComKey* verifyingKey) {
    return ComPublicKey_SignVerify(key, key ? key->m_Expiry : 0, nullptr, verifyingKey, 0);
}

void ComPublicKey_Printf(const char* title, ComPublicKey* key) {
    wrintf("--------------%s--------------\r\n", title ? title : "ComPublicKey");
    if (key) {
        wrintf("id: %s\r\n", key->m_ID.text);
        wrintf("mail: %s\r\n", key->m_Mail);
        char date[32] = "";
        // The expiry is in milliseconds: 86400000 becomes 86400 seconds, printed in UTC as
        // 1970-01-02.
        time_t secs = static_cast<time_t>(key->m_Expiry / 1000u);
        tm t{};
        if (gmtime_r(&secs, &t)) std::strftime(date, sizeof(date), "%Y-%m-%d", &t);
        wrintf("expires: %s\r\n", date);
        if (key->m_KeySize == 0) wrintf("keySize: NONE\r\n");
        else wrintf("keySize: %sbits\r\n", key->m_KeySize > 2 || key->m_KeySize < 0 ? "Unknown" : ComKey_Size_Pri[key->m_KeySize]);
        auto tf = [](uint8_t v) { return v ? "True" : "False"; };
        wrintf("isSigned: %s\r\n", tf(key->m_IsSigned));
        wrintf("isVerified: %s\r\n", tf(key->m_IsVerified));
        wrintf("isSelfSigned: %s\r\n", tf(key->m_IsSelfSigned));
        if (key->m_IsSigned) {
            wrintf("signID: %s\r\n", key->m_SignID.text);
            if (key->m_SignSize == 1 || key->m_SignSize == 2) wrintf("signSize: %sbits\r\n", ComKey_Size_Pri[key->m_SignSize]);
            else wrintf("signSize: Unknown!\r\n");
            wrintf("signature: %s\r\n",
                   keyformat::Hex(key->m_Signature, SignatureBytes(key->m_SignSize), ':', 4089).c_str());
        }
        wrintf("\r\n");
        if (!ComPublicKey_IsValid(key)) {
            wrintf("Key: NULL\r\n");
        } else {
            uint8_t der[kMaxDER];
            size_t derLen = 0;
            int r = ExportDER(key, der, &derLen);
            if (r != 0) {
                wrintf("ComKey_Export: %i\r\n", r);
                return;
            }
            wrintf("Key: %s\r\n", keyformat::Hex(der, derLen, ':', 4089).c_str());
        }
    }
    wrintf("----------------------------------------\r\n");
}

void ComPublicKey_Dispose(ComPublicKey* key) {
    if (!key) return;
    ComKey_DisposePtr(&key->m_Key);
}

// A record not marked allocated is emptied but not freed. The caller's pointer becomes null either
// way, so a second call does nothing.
void ComPublicKey_DisposePtr(ComPublicKey** key) {
    if (!key || !*key) return;
    ComPublicKey* k = *key;
    ComPublicKey_Dispose(k);
    if (k->m_Allocated) wFree(k);
    *key = nullptr;
}
