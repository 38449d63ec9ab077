/*
 * Checks private key records from generation through locking, soft and hard unlocking, binary
 * encoding, file storage and printing, mostly by comparing result codes and stored bytes.
 * LockedPair supplies the usual starting state: a key already encrypted under kPass, its public
 * half for signature checks, and the clear DER taken before the lock. A soft unlock puts the key
 * in memory and leaves the stored bytes encrypted, while a hard unlock also rewrites the stored
 * bytes in clear. Refused operations are followed by checks that the record still holds what it
 * held before, because a half-applied failure could lose the only copy of a key.
 */
#include "Libs/Encryption/ComPrivateKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Libs/Encryption/VUR_AESEncryption.h"
#include "tests/Libs/Encryption/KeyTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

const char* kPass = "pass-phrase:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";

// The result is a negative code on refusal, or the number of bytes the form took. The length is
// passed by pointer, so a local copy is handed over and the caller's buffer keeps its size.
int Read(const Bytes& form, ComPrivateKey* out) {
    int n = static_cast<int>(form.size());
    return ComPrivateKey_FromBytes(out, form.data(), &n);
}

Bytes PrivateDer(ComKey* key) {
    // 1224 is also the largest key data length the binary form accepts (1225 is refused with -6
    // further down), so the buffer starts at that limit and is trimmed to the length written.
    Bytes der(1224);
    size_t len = 0;
    EXPECT_EQ(ComKey_ToBytes(key, ComKey_Kind_Private, der.data(), der.size(), &len), 0);
    der.resize(len);
    return der;
}

// Signs with the unlocked private key and checks the signature against the public key.
bool SignsFor(ComKey* priv, ComPublicKey* pub) {
    // sizeof counts the closing zero, so ten bytes are signed and the same ten are verified.
    const uint8_t data[] = "challenge";
    uint8_t sig[256];
    // Holds the capacity on the way in and the signature length afterwards, which is what the
    // verification needs. A null private key ends the expression early with false, so callers can
    // pass the result of an unlock straight in.
    size_t siglen = sizeof(sig);
    return priv && ComKey_CreateSignature(priv, data, sizeof(data), sig, &siglen) == 0 &&
           ComKey_VerifySignature(pub->m_Key, data, sizeof(data), sig, siglen) == 0;
}

// A locked key (generated under kPass) with its public key.
struct LockedPair {
    ComPrivateKey priv{};
    ComPublicKey pub{};
    Bytes der;  // the clear DER, for comparisons
    // EXPECT is used here because the ASSERT macros return from the function, which a constructor
    // does not allow. A failed step is therefore reported while the remaining steps still run.
    LockedPair() {
        CaptureStdout quiet;
        EXPECT_EQ(ComPrivateKey_Initialize(&priv, nullptr), 0);
        EXPECT_EQ(ComPublicKey_Initialize(&pub, nullptr), 0);
        // Without a passphrase the new key stays unlocked, which the next two steps rely on. Size
        // code 1 is a 1024-bit key.
        EXPECT_EQ(ComPrivateKey_Generate(&priv, 1, kKeyId, nullptr), 0);
        // The DER and the public key have to be taken before the lock, since locking drops the key
        // from memory and leaves just encrypted bytes in the record.
        der = PrivateDer(priv.m_Key);
        EXPECT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
        EXPECT_EQ(ComPrivateKey_Lock(&priv, kPass), 0);
    }
    ~LockedPair() {
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
    }
};

}  // namespace

TEST(ComPrivateKey, LockEncryptsTheDerAndSoftUnlockKeepsTheStoredFormLocked) {
    LockedPair k;
    EXPECT_EQ(k.priv.m_LockType, ComPrivateKey_Lock_AES_256_CBC);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&k.priv));
    // CBC padding adds between 1 and 16 bytes, so a DER that is already a multiple of 16 still
    // grows by a whole block. For example, 600 bytes become 16 * (37 + 1) = 608, and 608 bytes
    // become 624.
    EXPECT_EQ(k.priv.m_KeyDataLength, 16 * (k.der.size() / 16 + 1));
    // The stored form holds nothing of the clear DER.
    Bytes stored(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength);
    // Searches for a 16-byte slice of the clear DER, starting past its first ten bytes, as a hex
    // string.
    EXPECT_EQ(ToHex(stored).find(ToHex(Bytes(k.der.begin() + 10, k.der.begin() + 26))), std::string::npos);

    // The lock is AES-256-CBC under PBKDF2-HMAC-MD5 (1024 rounds) of the passphrase and the salt.
    VUR_AESKeyBlock block{};
    ASSERT_EQ(VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>(kPass), std::strlen(kPass),
                                               k.priv.m_Salt, 64, 1024, &block),
              0);
    // The IV comes from the record and not from the passphrase, so it is put into the block after
    // the key has been derived and before the block is used to decrypt.
    std::memcpy(block.iv, k.priv.m_IV, 16);
    Bytes clear(1224);
    // Passed in as the room available and read back as the length without padding, so the
    // comparison with the DER also checks the padding.
    size_t n = clear.size();
    ASSERT_EQ(VUR_AESEncryption_QuickDecrypt(&block, stored.data(), stored.size(), clear.data(), &n), 0);
    clear.resize(n);
    EXPECT_EQ(clear, k.der);

    CaptureStdout cap;
    // The returned pointer still belongs to the record: asking again below yields the same
    // pointer, and the test does not dispose it.
    ComKey* mem = ComPrivateKey_SoftUnlock(&k.priv, kPass);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(SignsFor(mem, &k.pub));
    EXPECT_EQ(k.priv.m_LockType, ComPrivateKey_Lock_AES_256_CBC);
    EXPECT_EQ(Bytes(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength), stored);
    // Unlocked already: a second soft unlock answers the same key without a passphrase.
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&k.priv, nullptr), mem);
    ComPrivateKey_SoftLock(&k.priv);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&k.priv));
    std::string text = cap.Stop();
    EXPECT_NE(text.find(std::string("Private key ") + kKeyId + " unlocked!\r\n"), std::string::npos);
    // The passphrase must not leak into the log, even though the unlock itself is reported there.
    EXPECT_EQ(text.find(kPass), std::string::npos);
    // Locking twice, or locking a key not in memory, is refused.
    EXPECT_EQ(ComPrivateKey_Lock(&k.priv, kPass), -1);
}

TEST(ComPrivateKey, WrongPassphraseNeverCostsTheKey) {
    LockedPair k;
    // Taken before the failed attempts so that the stored bytes can be compared afterwards, not
    // just the lock type.
    const Bytes stored(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength);
    CaptureStdout cap;
    EXPECT_EQ(ComPrivateKey_SoftUnlock(&k.priv, "wrong"), nullptr);
    // The hard unlock is the riskier path, as its success replaces the encrypted bytes. It may do
    // so only once the decrypted bytes have proved to be a key.
    EXPECT_EQ(ComPrivateKey_Unlock(&k.priv, "wrong"), nullptr);
    EXPECT_EQ(k.priv.m_LockType, ComPrivateKey_Lock_AES_256_CBC);
    EXPECT_EQ(Bytes(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength), stored);

    // Unlocking with the right passphrase after two failures shows that salt, IV and key data
    // still belong together.
    ComKey* mem = ComPrivateKey_Unlock(&k.priv, kPass);
    cap.Stop();
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(SignsFor(mem, &k.pub));
}

TEST(ComPrivateKey, PassphraseThatOnlyDecryptsToGarbageChangesNothing) {
    // About one wrong passphrase in 256 decrypts to bytes with valid padding. Made here on
    // purpose: key data that "wrong" decrypts cleanly, to bytes that are no key. A hard unlock
    // with it must leave the stored form exactly as it was.
    LockedPair k;
    VUR_AESKeyBlock block{};
    // The record's own salt is used, so the unlock below derives this very key from "wrong". The 5
    // is the length of that word without its closing zero.
    ASSERT_EQ(VUR_AESKeyGenerateFromPassphrase(reinterpret_cast<const uint8_t*>("wrong"), 5, k.priv.m_Salt, 64, 1024,
                                               &block),
              0);
    std::memcpy(block.iv, k.priv.m_IV, 16);
    // 600 bytes of pattern encrypt to 608 with padding. Decryption then succeeds, and it is the
    // parsing of the result as a key that has to fail.
    Bytes garbage = Pattern(600, 5);
    size_t n = sizeof(k.priv.m_KeyData);
    ASSERT_EQ(VUR_AESEncryption_QuickEncrypt(&block, garbage.data(), garbage.size(), k.priv.m_KeyData, &n), 0);
    // The length must follow the new key data, because the unlock decrypts just that many bytes.
    k.priv.m_KeyDataLength = static_cast<uint16_t>(n);
    const Bytes stored(k.priv.m_KeyData, k.priv.m_KeyData + n);

    CaptureStdout cap;
    EXPECT_EQ(ComPrivateKey_Unlock(&k.priv, "wrong"), nullptr);
    std::string text = cap.Stop();
    EXPECT_NE(text.find(std::string("Failed to unlock private key ") + kKeyId + "!\r\n"), std::string::npos);
    EXPECT_EQ(k.priv.m_LockType, ComPrivateKey_Lock_AES_256_CBC);
    EXPECT_EQ(Bytes(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength), stored);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&k.priv));
    // A successful hard unlock wipes the 64-byte salt (128 hex zeros). Here it must survive, or
    // the right passphrase could no longer derive the key for this record.
    EXPECT_NE(ToHex(k.priv.m_Salt, 64), std::string(128, '0'));
}

TEST(ComPrivateKey, HardUnlockStoresTheKeyInClear) {
    LockedPair k;
    CaptureStdout quiet;
    ComKey* mem = ComPrivateKey_Unlock(&k.priv, kPass);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(k.priv.m_LockType, ComPrivateKey_Lock_None);
    // The stored bytes are now the DER itself, without padding, so the length shrinks back as
    // well.
    EXPECT_EQ(Bytes(k.priv.m_KeyData, k.priv.m_KeyData + k.priv.m_KeyDataLength), k.der);
    EXPECT_EQ(ToHex(k.priv.m_Salt, 64), std::string(128, '0'));
    // Clear form: no IV, no salt.
    Bytes form = PrivateForm(&k.priv);
    // 5 bytes of framing (version, two-byte length, two-byte CRC) and 22 of fixed fields: 16 for
    // the uuid, 1 for the mail length, 1 for the lock type, 2 for the key size and 2 for the key
    // data length.
    EXPECT_EQ(form.size(), 5 + 22 + k.der.size());
    ComPrivateKey back{};
    ASSERT_EQ(ComPrivateKey_Initialize(&back, nullptr), 0);
    ASSERT_EQ(Read(form, &back), static_cast<int>(form.size()));
    // A clear stored key comes with its key in memory.
    EXPECT_TRUE(ComPrivateKey_IsUnlocked(&back));
    EXPECT_TRUE(SignsFor(back.m_Key, &k.pub));
    // ... and can be locked again, which drops that key.
    ASSERT_EQ(ComPrivateKey_Lock(&back, "other"), 0);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&back));
    EXPECT_EQ(ComPrivateKey_Lock(&back, "other"), -1);
    EXPECT_TRUE(SignsFor(ComPrivateKey_SoftUnlock(&back, "other"), &k.pub));
    ComPrivateKey_Dispose(&back);
}

TEST(ComPrivateKey, BinaryFormRoundTripsAndRefusesDamage) {
    LockedPair k;
    ASSERT_EQ(ComPrivateKey_SetMail(&k.priv, "me@example.com"), 0);
    Bytes form = PrivateForm(&k.priv);
    // The extra parts are 14 bytes of mail and 80 bytes of IV and salt (16 + 64), which are
    // written because this key is locked.
    EXPECT_EQ(form.size(), 5 + 22 + 14 + k.priv.m_KeyDataLength + 80u);
    // The size reported here is the body alone, without the 5 bytes of framing.
    EXPECT_EQ(ComPrivateKey_GetBytesSize(&k.priv), static_cast<int>(form.size()) - 5);

    ComPrivateKey back{};
    ASSERT_EQ(ComPrivateKey_Initialize(&back, nullptr), 0);
    ASSERT_EQ(Read(form, &back), static_cast<int>(form.size()));
    EXPECT_STREQ(back.m_ID.text, kKeyId);
    EXPECT_STREQ(back.m_Mail, "me@example.com");
    EXPECT_EQ(back.m_LockType, 1);
    EXPECT_EQ(back.m_KeySize, 1);
    EXPECT_EQ(ToHex(back.m_IV, 16), ToHex(k.priv.m_IV, 16));
    EXPECT_EQ(ToHex(back.m_Salt, 64), ToHex(k.priv.m_Salt, 64));
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&back));
    EXPECT_EQ(PrivateForm(&back), form);
    CaptureStdout cap;
    // The key is left in memory on purpose: the refused reads below must not take it away.
    EXPECT_TRUE(SignsFor(ComPrivateKey_SoftUnlock(&back, kPass), &k.pub));
    cap.Stop();

    // Starts after the version and the two length bytes, whose damage is caught by other checks
    // with other codes. The last two rounds hit the CRC itself.
    for (size_t i = 3; i < form.size(); ++i) {
        Bytes changed = form;
        changed[i] ^= 0x20;
        ASSERT_EQ(Read(changed, &back), -4) << "byte " << i;
    }

    // Offset of the lock type: 3 bytes of header, 16 of uuid, the mail length byte and 14 of mail
    // make 34. The key size follows at +1, the key data length at +3 and the key data at +5.
    const size_t lockAt = 3 + 16 + 1 + 14;
    // Edits the good form and then brings its framing up to date. Without that the reader would
    // stop at the CRC with -4 and the field checks would not be reached.
    auto resealed = [&](auto edit) {
        Bytes f = form;
        edit(f);
        Reseal(f, CRC16_SEED_PRIVATE_KEY);
        return f;
    };
    Bytes clear = PrivateForm(&back);  // back is soft-unlocked: still the locked form
    struct Case {
        const char* name;
        Bytes form;
        int rc;
    } cases[] = {
        {"four bytes", Bytes(form.begin(), form.begin() + 4), -1},
        {"version 3", resealed([](Bytes& f) { f[0] = 3; }), -2},
        {"cut short", Bytes(form.begin(), form.end() - 2), -3},
        {"key size 512", resealed([&](Bytes& f) { Memory_UInt16ToBuffer(f.data() + lockAt + 1, 512); }), -5},
        {"key data over 1224", resealed([&](Bytes& f) { Memory_UInt16ToBuffer(f.data() + lockAt + 3, 1225); }), -6},
        {"lock type 2", resealed([&](Bytes& f) { f[lockAt] = 2; }), -7},
        {"clear key data that is no key", resealed([&](Bytes& f) {
             // With lock type 0 no IV or salt follows the key data, so the 80 bytes in front of
             // the CRC are cut out too. What remains is well framed, but its key data is still
             // encrypted and does not parse as a key.
             f[lockAt] = 0;
             f.erase(f.end() - 2 - 80, f.end() - 2);
         }),
         -7},
        {"locked without IV and salt", resealed([&](Bytes& f) { f.erase(f.end() - 2 - 80, f.end() - 2); }), -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout quiet;
        int rc = Read(c.form, &back);
        std::string text = quiet.Stop();
        EXPECT_EQ(rc, c.rc);
        if (c.rc == -2) {
            EXPECT_NE(text.find("ComPrivateKey_FromBytes: version read = 3 current = 2\r\n"), std::string::npos);
        }
        // The record still holds the key it had, soft-unlocked.
        EXPECT_STREQ(back.m_Mail, "me@example.com");
        EXPECT_TRUE(ComPrivateKey_IsUnlocked(&back));
    }
    // Compared once more after all the refused reads, so a field changed by just one of them would
    // show up here.
    EXPECT_EQ(PrivateForm(&back), clear);

    // A locked form read over a soft-unlocked record drops the key in memory.
    ASSERT_EQ(Read(form, &back), static_cast<int>(form.size()));
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&back));

    ComPrivateKey invalid{};
    ASSERT_EQ(ComPrivateKey_Initialize(&invalid, nullptr), 0);
    uint8_t out[64];
    int n = sizeof(out);
    EXPECT_EQ(ComPrivateKey_ToBytes(&invalid, out, &n), -1);
    n = 100;
    EXPECT_EQ(ComPrivateKey_ToBytes(&k.priv, out, &n), -3);
    ComPrivateKey_Dispose(&back);
}

TEST(ComPrivateKey, SavedFilesAreOwnerOnlyAndUnlockFromThePassphraseFile) {
    TempWorkDir dir;
    // Key paths are relative to the working directory, so the folder is made inside the temporary
    // one and must exist before the first save.
    ASSERT_EQ(mkdir("certs", 0777), 0);
    const std::string path = std::string("certs/") + kKeyId + ".private";
    CaptureStdout cap;
    {
        // The inner scope disposes the original record before the load below, so the loaded key
        // can come from nowhere but the file.
        LockedPair k;
        ASSERT_NE(ComPrivateKey_SoftUnlock(&k.priv, kPass), nullptr);
        // A soft-unlocked key is saved locked.
        ASSERT_EQ(ComPrivateKey_Save(&k.priv), 0);
        EXPECT_EQ(FileMode(path), 0600);
        EXPECT_FALSE(FileExists(path + ".tmp"));
        Bytes file = AsBytes(ReadFile(path));
        EXPECT_EQ(file, PrivateForm(&k.priv));
        uint8_t digest[16];
        ASSERT_EQ(ComPrivateKey_GetHash(&k.priv, digest), 0);
        EXPECT_EQ(ComPrivateKey_ValidateHashFromFile(kKeyId, digest), 0);
        // One flipped bit in the digest is enough to turn a match into -1.
        digest[3] ^= 1;
        EXPECT_EQ(ComPrivateKey_ValidateHashFromFile(kKeyId, digest), -1);
        // Saving again replaces the file and keeps it owner-only even when it was opened up.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(ComPrivateKey_Save(&k.priv), 0);
        EXPECT_EQ(FileMode(path), 0600);
    }

    ComPrivateKey* loaded = nullptr;
    // Answers 1 when a file was found and loaded. The same call further down answers 0 for a uuid
    // that has no file yet.
    ASSERT_EQ(ComPrivateKey_InitializePtr(kKeyId, &loaded), 1);
    EXPECT_EQ(loaded->m_LockType, ComPrivateKey_Lock_AES_256_CBC);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(loaded));

    // No passphrase and no passphrase file.
    EXPECT_EQ(ComPrivateKey_SoftUnlock(loaded, nullptr), nullptr);
    EXPECT_EQ(ComPrivateKey_GetPassphrasePath(kKeyId), std::string(kKeyId) + ".pwd");
    WriteFile(std::string(kKeyId) + ".pwd", kPass);
    // An empty passphrase counts as none given, so the lookup moves on to the passphrase file,
    // which lies in the working directory and not in certs.
    ComKey* mem = ComPrivateKey_SoftUnlock(loaded, "");
    ASSERT_NE(mem, nullptr);
    ComPublicKey pub{};
    ASSERT_EQ(ComPublicKey_Initialize(&pub, nullptr), 0);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(loaded, &pub), 0);
    EXPECT_STREQ(pub.m_ID.text, kKeyId);
    EXPECT_EQ(pub.m_KeySize, 1);
    EXPECT_TRUE(SignsFor(mem, &pub));
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_DisposePtr(&loaded);

    // Missing and empty files; a private key file is never deleted.
    const char* other = "11111111-2222-4333-8444-555555555555";
    ASSERT_EQ(ComPrivateKey_InitializePtr(other, &loaded), 0);
    WriteFile(ComPrivateKey_GetPath(other), "");
    // The two failures stay distinguishable: -2 for an empty file, -5 for contents that cannot be
    // read as a key.
    EXPECT_EQ(ComPrivateKey_Load(loaded), -2);
    WriteFile(ComPrivateKey_GetPath(other), "garbage!");
    EXPECT_EQ(ComPrivateKey_Load(loaded), -5);
    EXPECT_TRUE(FileExists(std::string("certs/") + other + ".private"));
    ComPrivateKey_DisposePtr(&loaded);
    // Text that is not a uuid yields no path at all, so it cannot lead out of the folder.
    EXPECT_EQ(ComPrivateKey_GetPath("../x"), nullptr);
    EXPECT_EQ(ComPrivateKey_GetPassphrasePath("../x"), nullptr);

    std::string text = cap.Stop();
    EXPECT_NE(text.find("Writing private key to: \"" + path + "\""), std::string::npos);
    EXPECT_NE(text.find("No passphrase provided and no password file found for private key " + std::string(kKeyId) +
                        "!\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("Unlocking from password file \"" + std::string(kKeyId) + ".pwd\"...\r\n"), std::string::npos);
    EXPECT_EQ(text.find(kPass), std::string::npos);
}

TEST(ComPrivateKey, GenerateChecksItsArgumentsAndMakesAUuidWhenNoneIsGiven) {
    CaptureStdout quiet;
    ComPrivateKey k{};
    ASSERT_EQ(ComPrivateKey_Initialize(&k, nullptr), 0);
    EXPECT_EQ(ComPrivateKey_Generate(&k, 3, nullptr, nullptr), -1);
    EXPECT_EQ(ComPrivateKey_Generate(&k, 1, "not a uuid", nullptr), -1);
    // Size 0 passes the argument check that refuses 3 and fails later, hence the different code.
    EXPECT_EQ(ComPrivateKey_Generate(&k, 0, nullptr, nullptr), -3);
    EXPECT_FALSE(ComPrivateKey_IsValid(&k));
    // Given a passphrase, generation locks the key straight away, so it is valid but not in memory
    // when the call returns.
    ASSERT_EQ(ComPrivateKey_Generate(&k, 1, nullptr, "secret"), 0);
    EXPECT_FALSE(uuid_IsEmpty(k.m_ID.data));
    EXPECT_TRUE(ComPrivateKey_IsValid(&k));
    EXPECT_EQ(k.m_LockType, 1);
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&k));
    EXPECT_EQ(ComPrivateKey_Lock(&k, "x"), -1);
    // An empty passphrase cannot lock a key.
    ComPrivateKey e{};
    ASSERT_EQ(ComPrivateKey_Initialize(&e, nullptr), 0);
    EXPECT_EQ(ComPrivateKey_Generate(&e, 1, kKeyId, ""), -5);
    ComPrivateKey_Dispose(&e);
    ComPrivateKey_Dispose(&k);
    ComPrivateKey none{};
    ASSERT_EQ(ComPrivateKey_Initialize(&none, nullptr), 0);
    EXPECT_EQ(ComPrivateKey_Lock(&none, "x"), -2);
    // 64 characters is the longest mail accepted, so 65 is the first length refused.
    EXPECT_EQ(ComPrivateKey_SetMail(&none, std::string(65, 'm').c_str()), -1);
}

TEST(ComPrivateKey, PassphrasesUseOnlyTheAlphabet) {
    const std::string set = ComPrivateKey_CharacterSet;
    // '!' to '}' spans 93 characters, and leaving out the four named below gives 89.
    ASSERT_EQ(set.size(), 89u);
    for (char c = '!'; c <= '}'; ++c) {
        bool excluded = c == '"' || c == '%' || c == '\\' || c == '`';
        EXPECT_EQ(set.find(c) == std::string::npos, excluded) << c;
    }
    std::set<char> seen;
    for (int round = 0; round < 100; ++round) {
        char pass[65];
        // The generator writes exactly n characters and no closing zero, so the array is zeroed
        // first and has one byte to spare for strlen to stop at.
        std::memset(pass, 0, sizeof(pass));
        ComPrivateKey_GeneratePassphrase(pass, 64);
        ASSERT_EQ(std::strlen(pass), 64u);
        for (char c : std::string(pass)) {
            ASSERT_NE(set.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // 6400 draws reach every one of the 89 characters (the chance to miss one is below 1e-30).
    EXPECT_EQ(seen.size(), 89u);
    char guard[4] = {'a', 'b', 'c', 'd'};
    ComPrivateKey_GeneratePassphrase(guard, 2);
    EXPECT_EQ(guard[2], 'c');  // nothing is written past n
}

TEST(ComPrivateKey, PrintfShowsNoClearKeyMaterial) {
    LockedPair k;
    CaptureStdout cap;
    ComPrivateKey_Printf(nullptr, &k.priv);
    // Unlocked the hard way so that the next print sees a record whose stored bytes are the clear
    // DER, the case where a leak would be possible.
    ASSERT_NE(ComPrivateKey_Unlock(&k.priv, kPass), nullptr);
    ComPrivateKey_Printf("Clear", &k.priv);
    ComPrivateKey none{};
    ASSERT_EQ(ComPrivateKey_Initialize(&none, nullptr), 0);
    ComPrivateKey_Printf("Empty", &none);
    std::string text = cap.Stop();
    for (const std::string& line :
         {std::string("--------------ComPrivateKey--------------\r\n"), std::string("lock_type: AES_256_CBC\r\n"),
          "IV: " + ToHex(k.priv.m_IV, 0), std::string("--------------Clear--------------\r\n"),
          std::string("lock_type: None\r\n"), std::string("key: NO KEY!\r\n"),
          std::string("----------------------------------------\r\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("Key (encrypted): "), std::string::npos);
    // No run of the clear DER shows up in any form.
    for (size_t at = 0; at + 16 <= k.der.size(); at += 16) {
        std::string piece = ToHex(Bytes(k.der.begin() + at, k.der.begin() + at + 16));
        ASSERT_EQ(text.find(piece), std::string::npos) << at;
    }
    EXPECT_EQ(text.find(kPass), std::string::npos);
}
