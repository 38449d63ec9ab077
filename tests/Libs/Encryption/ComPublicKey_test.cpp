/*
 * Checks public key records: their binary form, signing and verifying, buffers, files, lookup by
 * mail, and printing. Most tests take a generated key pair, encode its public half, change or
 * damage the bytes, and read them into a second record. A form that was edited on purpose is
 * resealed first, because the CRC check would otherwise answer before the check under test. Being
 * signed and being verified are separate states: a self-signature is checked while reading, one
 * made by another key only when Verify is called with that signer's key.
 */
#include "Libs/Encryption/ComPublicKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/util/MD5.h"
#include "tests/Libs/Encryption/KeyTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Reads a form into a fresh record; the result code.
int Read(const Bytes& form, ComPublicKey* out) {
    // Goes in as the bytes available and comes back as the bytes used. Just the return value is
    // passed on, which is that same count or a negative code.
    int n = static_cast<int>(form.size());
    return ComPublicKey_FromBytes(out, form.data(), &n);
}

// Two records hold separate key objects, so keys are compared through their encoded DER and not by
// pointer.
std::string Der(ComPublicKey* key) {
    uint8_t der[600];
    size_t len = 0;
    EXPECT_EQ(ComKey_ToBytes(key->m_Key, ComKey_Kind_Public, der, sizeof(der), &len), 0);
    return ToHex(der, len);
}

}  // namespace

TEST(ComPublicKey, BinaryFormRoundTripsWithMailExpiryAndSignature) {
    KeyPair a, signer(kSignerId);
    uuid signerId;
    ASSERT_EQ(uuid_Parse(&signerId, kSignerId), 0);

    // Unsigned and without mail: 176 bytes for a 1024-bit key.
    Bytes plain = PublicForm(&a.pub);
    // The sum is 3 header bytes, 16 uuid, 1 mail length, 8 expiry, 2 key size, 2 DER length, 140
    // DER, 2 signature size and 2 CRC. The body size on the next line leaves out header and CRC:
    // 176 - 5 = 171.
    EXPECT_EQ(plain.size(), 176u);
    EXPECT_EQ(ComPublicKey_GetBytesSize(&a.pub), 171);
    EXPECT_EQ(plain[0], 2);

    ASSERT_EQ(ComPublicKey_SetMail(&a.pub, "owner@example.com"), 0);
    // The expiry counts milliseconds since 1970, and this value is the first day of 2030. The
    // signer's id differs from the key's own, so the result is signed but not self-signed.
    ASSERT_EQ(ComPublicKey_Sign(&a.pub, 1893456000000ull, &signerId, signer.priv.m_Key), 0);
    EXPECT_EQ(a.pub.m_IsSigned, 1);
    EXPECT_EQ(a.pub.m_IsSelfSigned, 0);
    Bytes signedForm = PublicForm(&a.pub);
    // On top of the plain form come 17 bytes of mail, the signer's 16-byte uuid and a 128-byte
    // signature: 337 in all.
    EXPECT_EQ(signedForm.size(), 176u + 17 + 16 + 128);

    ComPublicKey back{};
    ASSERT_EQ(ComPublicKey_Initialize(&back, nullptr), 0);
    int n = static_cast<int>(signedForm.size()) + 10;  // trailing bytes are not part of the form
    Bytes withTail = signedForm;
    withTail.resize(signedForm.size() + 10, 0xee);
    // 347 bytes are offered and 337 taken. The length comes from the header, which is what lets
    // several forms follow one another in a buffer.
    ASSERT_EQ(ComPublicKey_FromBytes(&back, withTail.data(), &n), static_cast<int>(signedForm.size()));
    EXPECT_EQ(n, static_cast<int>(signedForm.size()));
    EXPECT_STREQ(back.m_ID.text, kKeyId);
    EXPECT_STREQ(back.m_Mail, "owner@example.com");
    EXPECT_EQ(back.m_Expiry, 1893456000000ull);
    EXPECT_EQ(back.m_KeySize, 1);
    EXPECT_EQ(back.m_DERLength, 140);
    EXPECT_EQ(Der(&back), Der(&a.pub));
    EXPECT_STREQ(back.m_SignID.text, kSignerId);
    EXPECT_EQ(back.m_SignSize, 1);
    EXPECT_EQ(ToHex(back.m_Signature, 128), ToHex(a.pub.m_Signature, 128));
    // Signed by someone else: it is signed, but reading it proves nothing yet.
    EXPECT_EQ(back.m_IsSigned, 1);
    EXPECT_EQ(back.m_IsVerified, 0);
    EXPECT_EQ(back.m_IsSelfSigned, 0);
    // Only this call, given the signer's key, turns the signed record into a verified one. The
    // flag is not part of the encoded form, as the comparison below shows.
    EXPECT_EQ(ComPublicKey_Verify(&back, signer.pub.m_Key), 0);
    EXPECT_EQ(back.m_IsVerified, 1);
    EXPECT_EQ(PublicForm(&back), signedForm);

    // Reading the unsigned form into the record that held the signed key leaves it unsigned.
    ASSERT_EQ(Read(plain, &back), 176);
    EXPECT_EQ(back.m_SignSize, 0);
    // The sum is zero only if all three flags are. A flag left over from the earlier key would
    // lend its trust to the unsigned one.
    EXPECT_EQ(back.m_IsSigned + back.m_IsVerified + back.m_IsSelfSigned, 0);
    EXPECT_STREQ(back.m_Mail, "");
    ComPublicKey_Dispose(&back);
}

TEST(ComPublicKey, SelfSignedKeyVerifiesItselfWhenRead) {
    KeyPair a;
    // Passing the key's own id together with its own private half is what makes the signature a
    // self-signature.
    ASSERT_EQ(ComPublicKey_Sign(&a.pub, 42, &a.pub.m_ID, a.priv.m_Key), 0);
    EXPECT_EQ(a.pub.m_IsSelfSigned, 1);
    Bytes form = PublicForm(&a.pub);

    ComPublicKey back{};
    ASSERT_EQ(ComPublicKey_Initialize(&back, nullptr), 0);
    ASSERT_GT(Read(form, &back), 0);
    EXPECT_EQ(back.m_IsSigned, 1);
    EXPECT_EQ(back.m_IsSelfSigned, 1);
    EXPECT_EQ(back.m_IsVerified, 1);

    // A self-signature that does not hold (expiry changed, form resealed) is read but not believed.
    Memory_UInt64ToBuffer(form.data() + 3 + 16 + 1, 43);
    Reseal(form, CRC16_SEED_PUBLIC_KEY);
    // Read into the record that was verified a moment ago, so the flags have to be worked out
    // afresh and not just left as they were.
    ASSERT_GT(Read(form, &back), 0);
    EXPECT_EQ(back.m_IsSigned, 1);
    EXPECT_EQ(back.m_IsVerified, 0);
    EXPECT_EQ(back.m_IsSelfSigned, 0);
    ComPublicKey_Dispose(&back);
}

TEST(ComPublicKey, SignaturesCoverUuidExpiryAndKey) {
    KeyPair a, signer(kSignerId), other("11111111-2222-4333-8444-555555555555");
    uuid signerId;
    ASSERT_EQ(uuid_Parse(&signerId, kSignerId), 0);
    ASSERT_EQ(ComPublicKey_Verify(&a.pub, signer.pub.m_Key), -5);  // not signed yet
    ASSERT_EQ(ComPublicKey_Sign(&a.pub, 1000, &signerId, signer.priv.m_Key), 0);
    EXPECT_EQ(a.pub.m_Expiry, 1000u);
    EXPECT_EQ(ComPublicKey_Verify(&a.pub, signer.pub.m_Key), 0);
    // A failed check also takes back the verified state that the successful one on the line before
    // had set.
    EXPECT_EQ(ComPublicKey_Verify(&a.pub, other.pub.m_Key), -6);
    EXPECT_EQ(a.pub.m_IsVerified, 0);

    ComPublicKey copy{};
    ASSERT_EQ(ComPublicKey_Initialize(&copy, nullptr), 0);
    // The changes are plain function pointers, which works because the lambdas capture nothing.
    struct Change {
        const char* name;
        void (*apply)(ComPublicKey*);
    } changes[] = {
        {"expiry", [](ComPublicKey* k) { k->m_Expiry += 1; }},
        {"uuid", [](ComPublicKey* k) { k->m_ID.data[15] ^= 1; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each change keeps them apart. It is verified before the change, so the
        // failure afterwards can come from that change alone.
        ASSERT_EQ(ComPublicKey_Copy(&copy, &a.pub), 0);
        EXPECT_EQ(ComPublicKey_Verify(&copy, signer.pub.m_Key), 0);
        c.apply(&copy);
        EXPECT_EQ(ComPublicKey_Verify(&copy, signer.pub.m_Key), -6);
    }
    // The same signature on another key's DER does not verify either.
    ASSERT_EQ(ComPublicKey_Copy(&copy, &a.pub), 0);
    std::memcpy(copy.m_Signature, a.pub.m_Signature, sizeof(copy.m_Signature));
    // The old key object is released before a new one takes its place. The replacement is built
    // from the other key's DER, while id, expiry and signature stay those of the signed key.
    ComKey_DisposePtr(&copy.m_Key);
    uint8_t der[600];
    size_t len = 0;
    ASSERT_EQ(ComKey_ToBytes(other.pub.m_Key, ComKey_Kind_Public, der, sizeof(der), &len), 0);
    ASSERT_EQ(ComKey_InitializePtr(&copy.m_Key), 0);
    ASSERT_EQ(ComKey_FromBytes(copy.m_Key, der, len), 0);
    EXPECT_EQ(ComPublicKey_Verify(&copy, signer.pub.m_Key), -6);

    // Signing needs a private key; a failed signing leaves the expiry alone.
    EXPECT_EQ(ComPublicKey_Sign(&a.pub, 5, &signerId, signer.pub.m_Key), -3);
    EXPECT_EQ(a.pub.m_Expiry, 1000u);
    ComPublicKey none{};
    ASSERT_EQ(ComPublicKey_Initialize(&none, nullptr), 0);
    EXPECT_EQ(ComPublicKey_Sign(&none, 5, &signerId, signer.priv.m_Key), -1);
    EXPECT_EQ(ComPublicKey_Verify(&none, signer.pub.m_Key), -1);
    ComPublicKey_Dispose(&copy);
}

TEST(ComPublicKey, EveryBodyByteIsCoveredByTheCrc) {
    KeyPair a;
    ASSERT_EQ(ComPublicKey_SetMail(&a.pub, "m@x.org"), 0);
    Bytes form = PublicForm(&a.pub);
    ComPublicKey back{};
    ASSERT_EQ(ComPublicKey_Initialize(&back, nullptr), 0);
    // Starts behind the version and length bytes, which have their own result codes, and runs
    // through the two CRC bytes at the end.
    for (size_t i = 3; i < form.size(); ++i) {
        Bytes changed = form;
        changed[i] ^= 0x01;
        ASSERT_EQ(Read(changed, &back), -4) << "byte " << i;
    }
    // The record was empty at the start and must still be, so none of the refused reads left a key
    // behind.
    EXPECT_FALSE(ComPublicKey_IsValid(&back));
}

TEST(ComPublicKey, MalformedFormsAreRefusedAndLeaveTheRecordAlone) {
    KeyPair a, b(kSignerId);
    Bytes good = PublicForm(&a.pub);
    const size_t der = 3 + 16 + 1 + 8 + 2 + 2;  // offset of the DER in a form without mail

    // Takes a copy of the good form, edits it and reseals it, so the cases do not influence one
    // another.
    auto resealed = [&](void (*edit)(Bytes&)) {
        Bytes f = good;
        edit(f);
        Reseal(f, CRC16_SEED_PUBLIC_KEY);
        return f;
    };
    Bytes privateDer = good;
    {
        // The same form carrying the private DER instead of the public one.
        Bytes p(1224);
        size_t len = 0;
        ASSERT_EQ(ComKey_ToBytes(a.priv.m_Key, ComKey_Kind_Private, p.data(), p.size(), &len), 0);
        // Takes out the 140 bytes of public DER and puts the longer private DER in the same place.
        // Its length field, the two bytes just before it, has to change as well, or the form would
        // be refused for its structure and not for the kind of key.
        privateDer.erase(privateDer.begin() + der, privateDer.begin() + der + 140);
        privateDer.insert(privateDer.begin() + der, p.begin(), p.begin() + len);
        Memory_UInt16ToBuffer(privateDer.data() + der - 2, static_cast<uint16_t>(len));
        Reseal(privateDer, CRC16_SEED_PUBLIC_KEY);
    }
    Bytes lengthTooLong = good;
    // The right value is the size less 5, so this claims one byte more than there is: 172 where
    // the body has 171. It is not resealed, because resealing would put the length right again.
    Memory_UInt16ToBuffer(lengthTooLong.data() + 1, static_cast<uint16_t>(good.size() - 4));

    // The edits address fields by body offset, with 3 added for the header: mail length at 16, key
    // size at 25, DER length at 27, DER at 29. The signature size sits four bytes from the end, in
    // front of the CRC. A mail length of 200 or a DER length of 500 runs past the 171-byte body,
    // and a signature size of 1024 asks for 144 bytes that are not there.
    struct Case {
        const char* name;
        Bytes form;
        int rc;
    } cases[] = {
        {"four bytes", Bytes(good.begin(), good.begin() + 4), -1},
        {"version 3", resealed([](Bytes& f) { f[0] = 3; }), -2},
        {"version 0", resealed([](Bytes& f) { f[0] = 0; }), -2},
        {"length past the data", lengthTooLong, -3},
        {"cut short", Bytes(good.begin(), good.end() - 1), -3},
        {"key size 4096", resealed([](Bytes& f) { Memory_UInt16ToBuffer(f.data() + 3 + 25, 4096); }), -5},
        {"DER length past the body", resealed([](Bytes& f) { Memory_UInt16ToBuffer(f.data() + 3 + 27, 500); }), -3},
        {"DER damaged", resealed([](Bytes& f) { f[3 + 29] = 0x05; }), -7},
        {"private DER", privateDer, -7},
        {"signature size 512", resealed([](Bytes& f) { Memory_UInt16ToBuffer(f.data() + f.size() - 4, 512); }), -8},
        {"signed without the signature",
         resealed([](Bytes& f) { Memory_UInt16ToBuffer(f.data() + f.size() - 4, 1024); }), -3},
        {"skipped mail past the body", resealed([](Bytes& f) { f[3 + 16] = 200; }), -3},
    };
    ComPublicKey target{};
    ASSERT_EQ(ComPublicKey_Initialize(&target, nullptr), 0);
    // The target starts out with a different key from the one in the damaged forms, so even a
    // partly applied read would show in its id or DER.
    ASSERT_EQ(Read(PublicForm(&b.pub), &target), 176);
    const std::string before = Der(&target);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.form, &target), c.rc);
        EXPECT_STREQ(target.m_ID.text, kSignerId);
        EXPECT_EQ(Der(&target), before);
    }
    ComPublicKey_Dispose(&target);
}

TEST(ComPublicKey, VersionOneAndOverlongMailAreRead) {
    KeyPair a;
    Bytes v2 = PublicForm(&a.pub);
    // Version 1 has no mail length byte.
    Bytes v1 = v2;
    v1[0] = 1;
    // Removes the mail length byte at offset 19, which leaves 175 bytes. The reseal then brings
    // the length and the CRC into line.
    v1.erase(v1.begin() + 3 + 16);
    Reseal(v1, CRC16_SEED_PUBLIC_KEY);
    // A mail length above 64 is skipped over, the mail left empty.
    Bytes longMail = v2;
    longMail[3 + 16] = 70;
    // The 70 characters go right behind the length byte, so the fields after them are found only
    // if the reader steps over the full 70.
    longMail.insert(longMail.begin() + 3 + 17, 70, 'm');
    Reseal(longMail, CRC16_SEED_PUBLIC_KEY);

    for (const Bytes* f : {&v1, &longMail}) {
        ComPublicKey back{};
        ASSERT_EQ(ComPublicKey_Initialize(&back, nullptr), 0);
        // Gives the record an earlier mail, so that an empty one after reading has to come from
        // the read.
        ASSERT_EQ(ComPublicKey_SetMail(&back, "old@x"), 0);
        ASSERT_EQ(Read(*f, &back), static_cast<int>(f->size()));
        EXPECT_STREQ(back.m_Mail, "");
        EXPECT_STREQ(back.m_ID.text, kKeyId);
        EXPECT_EQ(Der(&back), Der(&a.pub));
        // Written again it is the current version.
        EXPECT_EQ(PublicForm(&back), v2);
        ComPublicKey_Dispose(&back);
    }
    EXPECT_EQ(ComPublicKey_SetMail(&a.pub, std::string(64, 'a').c_str()), 0);
    // A refused mail leaves the previous one in place instead of being cut to fit, as the next
    // line checks.
    EXPECT_EQ(ComPublicKey_SetMail(&a.pub, std::string(65, 'a').c_str()), -1);
    EXPECT_EQ(std::string(a.pub.m_Mail), std::string(64, 'a'));
}

TEST(ComPublicKey, BuffersGrowOrRefuseAndReadPositionsAdvance) {
    KeyPair a, b(kSignerId);
    Buffer grow{};
    // 16 bytes cannot hold even one 176-byte form, so the first write already has to enlarge the
    // buffer.
    ASSERT_EQ(Buffer_Allocate(&grow, 16, 1), 0);
    int size = 0;
    ASSERT_EQ(ComPublicKey_ToBuffer(&a.pub, &grow, &size), 0);
    EXPECT_EQ(size, 176);
    ASSERT_EQ(ComPublicKey_ToBuffer(&b.pub, &grow, &size), 0);
    // The second form is appended behind the first: 2 * 176 = 352.
    EXPECT_EQ(grow.m_DataSize, 352u);

    ComPublicKey r1{}, r2{};
    ASSERT_EQ(ComPublicKey_Initialize(&r1, nullptr), 0);
    ASSERT_EQ(ComPublicKey_Initialize(&r2, nullptr), 0);
    ASSERT_EQ(ComPublicKey_FromBuffer(&r1, &grow), 0);
    // Reading moves the position on by exactly one form, so the next read starts at the second
    // key.
    EXPECT_EQ(Buffer_GetReadAddress(&grow), 176u);
    ASSERT_EQ(ComPublicKey_FromBuffer(&r2, &grow), 0);
    EXPECT_STREQ(r1.m_ID.text, kKeyId);
    EXPECT_STREQ(r2.m_ID.text, kSignerId);
    EXPECT_EQ(ComPublicKey_FromBuffer(&r2, &grow), -1);  // nothing left
    Buffer_Free(&grow);

    uint8_t mem[100];
    Buffer fixed{};
    // This buffer lies over an array on the stack. It cannot grow to take 176 bytes, and it is not
    // freed at the end as the allocated one is.
    Buffer_Set(&fixed, mem, sizeof(mem));
    EXPECT_EQ(ComPublicKey_ToBuffer(&a.pub, &fixed, &size), -3);
    // The refused write leaves no partial form in the buffer.
    EXPECT_EQ(fixed.m_DataSize, 0u);
    EXPECT_EQ(ComPublicKey_ToBuffer(&r1, nullptr, &size), -3);
    ComPublicKey none{};
    ASSERT_EQ(ComPublicKey_Initialize(&none, nullptr), 0);
    EXPECT_EQ(ComPublicKey_ToBuffer(&none, &fixed, &size), -1);
    // One byte short of the 176 needed, the tightest size that must be refused.
    uint8_t small[175];
    int n = sizeof(small);
    EXPECT_EQ(ComPublicKey_ToBytes(&a.pub, small, &n), -3);
    EXPECT_EQ(ComPublicKey_ToBytes(&none, small, &n), -1);
    ComPublicKey_Dispose(&r1);
    ComPublicKey_Dispose(&r2);
}

TEST(ComPublicKey, FilesSaveLoadHashAndDamagedFilesGoAside) {
    TempWorkDir dir;
    ASSERT_EQ(mkdir("certs", 0777), 0);
    CaptureStdout cap;
    KeyPair a;
    const std::string path = std::string("certs/") + kKeyId + ".public";
    EXPECT_EQ(ComPublicKey_GetPath(kKeyId), path);
    ASSERT_EQ(ComPublicKey_Save(&a.pub), 0);
    EXPECT_EQ(ReadFile(path).size(), 176u);
    EXPECT_EQ(AsBytes(ReadFile(path)), PublicForm(&a.pub));
    EXPECT_FALSE(FileExists(path + ".tmp"));

    uint8_t mem[16], file[16];
    ASSERT_EQ(ComPublicKey_GetHash(&a.pub, mem), 0);
    Bytes form = PublicForm(&a.pub);
    // The digest is worked out here independently, to pin down that the hash is the MD5 of the
    // complete binary form, header and CRC included.
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, form.data(), form.size());
    uint8_t want[16];
    MD5_Final(want, &ctx);
    EXPECT_EQ(ToHex(mem, 16), ToHex(want, 16));
    ASSERT_EQ(ComPublicKey_GetHashFromFile(kKeyId, file), 0);
    EXPECT_EQ(ToHex(file, 16), ToHex(mem, 16));
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kKeyId, mem), 0);
    mem[0] ^= 1;
    EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kKeyId, mem), -1);

    ComPublicKey* loaded = nullptr;
    // The answer 1 means the file was found and loaded. For the uuid without a file below it is 0,
    // and the record then has its id but no valid key.
    ASSERT_EQ(ComPublicKey_InitializePtr(kKeyId, &loaded), 1);
    EXPECT_EQ(PublicForm(loaded), form);
    ComPublicKey_DisposePtr(&loaded);
    EXPECT_EQ(loaded, nullptr);

    // Missing, empty and damaged files.
    const char* missing = "11111111-2222-4333-8444-555555555555";
    ASSERT_EQ(ComPublicKey_InitializePtr(missing, &loaded), 0);
    EXPECT_FALSE(ComPublicKey_IsValid(loaded));
    EXPECT_EQ(ComPublicKey_Load(loaded), -1);
    WriteFile(ComPublicKey_GetPath(missing), "");
    EXPECT_EQ(ComPublicKey_Load(loaded), -2);
    // An empty file holds nothing worth keeping and is deleted, unlike a private key file, which
    // stays.
    EXPECT_FALSE(FileExists(std::string("certs/") + missing + ".public"));
    Bytes damaged = form;
    // Offset 50 lies inside the DER, which begins at 32. The CRC therefore fails with -4 in the
    // log, while Load itself answers -5.
    damaged[50] ^= 0xff;
    WriteFile(ComPublicKey_GetPath(missing), AsString(damaged));
    EXPECT_EQ(ComPublicKey_Load(loaded), -5);
    EXPECT_FALSE(FileExists(std::string("certs/") + missing + ".public"));
    // The damaged bytes are moved unchanged, so they can still be examined, and the original name
    // is free for a good copy.
    EXPECT_EQ(ReadFile(std::string("certs/") + missing + ".public.bad"), AsString(damaged));
    ComPublicKey_DisposePtr(&loaded);

    std::string text = cap.Stop();
    EXPECT_NE(text.find("Writing public key to: \"" + path + "\""), std::string::npos);
    EXPECT_NE(text.find("Loading public key from: \"" + path + "\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("File size is 0, deleting file!\r\n"), std::string::npos);
    EXPECT_NE(text.find("ComPublicKey_FromBytes: -4\r\n"), std::string::npos);
    // The damaged file was kept aside, and the log says so rather than that it was removed.
    const std::string damagedPath = std::string("certs/") + missing + ".public";
    EXPECT_NE(text.find("File moved aside: " + damagedPath + " > " + damagedPath + ".bad\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("File removed: " + damagedPath), std::string::npos) << text;

    // Paths come only from the canonical text of a uuid.
    EXPECT_EQ(ComPublicKey_GetPath("A3D1E733-06CB-4741-8570-15393E262402"), path);
    EXPECT_EQ(ComPublicKey_GetPath("../../etc/passwd"), nullptr);
    EXPECT_EQ(ComPublicKey_GetPath((std::string(kKeyId) + "/../x").c_str()), nullptr);
    ComPublicKey bad{};
    EXPECT_EQ(ComPublicKey_Initialize(&bad, "not-a-uuid"), -2);
}

TEST(ComPublicKey, MailFindsTheKeyUuidInTheCertsFolder) {
    TempWorkDir dir;
    ASSERT_EQ(mkdir("certs", 0777), 0);
    CaptureStdout cap;
    KeyPair a, b(kSignerId);
    ASSERT_EQ(ComPublicKey_SetMail(&a.pub, "a@example.com"), 0);
    ASSERT_EQ(ComPublicKey_SetMail(&b.pub, "b@example.com"), 0);
    ASSERT_EQ(ComPublicKey_Save(&a.pub), 0);
    ASSERT_EQ(ComPublicKey_Save(&b.pub), 0);
    // A folder with the right ending and a file that is nothing but the ending are put in the way.
    // The search has to pass over both and still find the real keys.
    ASSERT_EQ(mkdir("certs/folder.public", 0777), 0);
    WriteFile("certs/.public", "x");

    uuid found;
    uuid_Clear(&found);
    EXPECT_EQ(ComPublicKey_MailToID("b@example.com", &found), 0);
    EXPECT_STREQ(found.text, kSignerId);
    EXPECT_EQ(ComPublicKey_MailToID("a@example.com", &found), 0);
    EXPECT_STREQ(found.text, kKeyId);
    // The mail has to match in full: the beginning of an address is answered with 1, and the id
    // found before stays untouched.
    EXPECT_EQ(ComPublicKey_MailToID("b@example", &found), 1);
    EXPECT_STREQ(found.text, kKeyId);
    std::string text = cap.Stop();
    EXPECT_NE(text.find(std::string("File name found: ") + kSignerId + ".public\r\n"), std::string::npos);
    EXPECT_EQ(text.find("File name found: folder.public"), std::string::npos);
}

TEST(ComPublicKey, PrintfShowsTheKeyAndItsSignature) {
    KeyPair a;
    ASSERT_EQ(ComPublicKey_SetMail(&a.pub, "a@example.com"), 0);
    {
        CaptureStdout cap;
        // A null title falls back to the type's name in the heading.
        ComPublicKey_Printf(nullptr, &a.pub);
        std::string text = cap.Stop();
        for (const char* line : {"--------------ComPublicKey--------------\r\n", "mail: a@example.com\r\n",
                                 "expires: 1970-01-01\r\n", "keySize: 1024bits\r\n", "isSigned: False\r\n",
                                 "isVerified: False\r\n", "isSelfSigned: False\r\n",
                                 "----------------------------------------\r\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        EXPECT_NE(text.find(std::string("id: ") + kKeyId + "\r\n"), std::string::npos);
        // These are the opening bytes of the DER: a sequence of 0x89 = 137 bytes, which with its
        // three header bytes gives the 140 seen above, then the modulus as an integer of 0x81 =
        // 129 bytes with a leading zero.
        EXPECT_NE(text.find("Key: 30:81:89:02:81:81:00:"), std::string::npos) << text;
        // The signer's lines are left out altogether for an unsigned key.
        EXPECT_EQ(text.find("signID"), std::string::npos);
    }
    ASSERT_EQ(ComPublicKey_Sign(&a.pub, 1893456000000ull, &a.pub.m_ID, a.priv.m_Key), 0);
    CaptureStdout cap;
    ComPublicKey_Printf("Mine", &a.pub);
    ComPublicKey none{};
    ASSERT_EQ(ComPublicKey_Initialize(&none, nullptr), 0);
    ComPublicKey_Printf("None", &none);
    std::string text = cap.Stop();
    // Both records were printed into the same capture, so these lines are sought in the two
    // outputs together: the NONE and NULL lines come from the empty record, the others from the
    // signed key.
    for (const char* line : {"--------------Mine--------------\r\n", "expires: 2030-01-01\r\n", "isSigned: True\r\n",
                             "isSelfSigned: True\r\n", "signSize: 1024bits\r\n", "keySize: NONE\r\n", "Key: NULL\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_NE(text.find(std::string("signID: ") + kKeyId + "\r\n"), std::string::npos);
    // Just the first signature byte and the colon after it are compared, which is enough to show
    // that the bytes are printed separated.
    EXPECT_NE(text.find("signature: " + ToHex(a.pub.m_Signature, 1) + ":"), std::string::npos);
}
