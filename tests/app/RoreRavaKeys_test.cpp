// The device's key pair at start-up: made on a first start, loaded on later ones, never shown
// in its secret parts, and never lost to a file that cannot be read.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "app/RoreRavaStartup.h"
#include "core/RoreRava.h"
#include "core/types/ComMessage.h"
#include "network/apps/Apps.h"
#include "network/rozo/wComDevice.h"
#include "tests/Libs/Encryption/KeyTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kId = "a3d1e733-0000-0000-0000-021122334455";
const std::string kPwd = kId + ".pwd";
const std::string kPrivate = "certs/" + kId + ".private";
const std::string kPublic = "certs/" + kId + ".public";

// One start and shut-down of the core; answers everything it printed.
std::string Start() {
    CaptureStdout out;
    EXPECT_EQ(0, RoreRava_Init(kMac));
    RoreRava_Dispose();
    return out.Stop();
}

// The "Key: ..." line of the printed public key.
std::string PrintedKey(const std::string& out) {
    const size_t at = out.find(": Key: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 2, out.find("\r\n", at) - at - 2);
}

// Whether the secret shows in the text as it is or in any hex form a printer uses.
bool Shows(const std::string& text, const Bytes& secret) {
    std::string colons;
    for (size_t i = 0; i < secret.size(); ++i) colons += (i ? ":" : "") + ToHex(&secret[i], 1);
    return text.find(AsString(secret)) != std::string::npos || text.find(ToHex(secret)) != std::string::npos ||
           text.find(colons) != std::string::npos;
}

// Every file under the folder whose name ends in ".log", read whole and joined.
std::string AllLogs(const std::string& folder) {
    std::string all;
    DIR* d = opendir(folder.c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) all += AllLogs(path);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) all += ReadFile(path);
    }
    closedir(d);
    return all;
}

// The private key of the files, unlocked from the passphrase file; its clear DER in der.
struct StoredKey {
    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    ComKey* key = nullptr;
    Bytes der;
    StoredKey() {
        CaptureStdout quiet;
        EXPECT_EQ(1, ComPrivateKey_InitializePtr(kId.c_str(), &priv));
        EXPECT_EQ(1, ComPublicKey_InitializePtr(kId.c_str(), &pub));
        if (priv) key = ComPrivateKey_SoftUnlock(priv, nullptr);
        if (!key) return;
        der.resize(ComPrivateKey_KeyDataMax);
        size_t n = 0;
        EXPECT_EQ(0, ComKey_ToBytes(key, ComKey_Kind_Private, der.data(), der.size(), &n));
        der.resize(n);
    }
    ~StoredKey() {
        ComPrivateKey_DisposePtr(&priv);
        ComPublicKey_DisposePtr(&pub);
    }
    // The two files hold one pair: what the private key signs, the public key verifies.
    bool Pair() const {
        if (!key || !pub) return false;
        const uint8_t data[] = "pair check";
        uint8_t sig[256];
        size_t n = sizeof sig;
        return ComKey_CreateSignature(key, data, sizeof data, sig, &n) == 0 &&
               ComKey_VerifySignature(ComPublicKey_GetKey(pub), data, sizeof data, sig, n) == 0;
    }
};

class Keys : public ::testing::Test {
protected:
    TestClock clock_{5000000, 1704067200000ull};
    TempWorkDir dir_;
};

}  // namespace

TEST_F(Keys, FirstStartMakesThePairAndKeepsItsSecretsOutOfEveryTextItWrites) {
    const std::string first = Start();

    // The passphrase: 64 characters of the alphabet, owner-only, no line end.
    const std::string pass = ReadFile(kPwd);
    ASSERT_EQ(64u, pass.size());
    EXPECT_EQ(std::string::npos, pass.find_first_not_of(ComPrivateKey_CharacterSet));
    EXPECT_EQ(0600, FileMode(kPwd));
    EXPECT_EQ(0600, FileMode(kPrivate));

    // An unsigned 1024-bit public key without mail is 176 bytes; the private key file is locked.
    EXPECT_EQ(176u, ReadFile(kPublic).size());
    const Bytes priv = AsBytes(ReadFile(kPrivate));
    ASSERT_GT(priv.size(), 21u);
    EXPECT_EQ(0, priv[19]);  // no mail
    EXPECT_EQ(ComPrivateKey_Lock_AES_256_CBC, priv[20]);

    StoredKey stored;
    ASSERT_FALSE(stored.der.empty()) << "the private key does not unlock from the passphrase file";
    EXPECT_TRUE(stored.Pair());
    EXPECT_EQ(0, stored.pub->m_Mail[0]);

    EXPECT_NE(std::string::npos, first.find(": ComPrivateKey_InitializePtr(" + kId + "): 0\r\n")) << first;
    // The new pair is registered as the device's own key with the authentication client.
    EXPECT_NE(std::string::npos, first.find(": Auth_Client_AddKey(" + kId + "): 0\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find(": --------------ComPublicKey--------------\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find(": id: " + kId + "\r\n")) << first;
    const std::string key = PrintedKey(first);
    EXPECT_FALSE(key.empty()) << first;
    EXPECT_EQ(std::string::npos, first.find("ComPrivateKey--")) << "the private key was printed";

    // Neither the passphrase nor the clear private key shows in the output or in any log.
    const std::string logs = AllLogs(dir_.Path());
    EXPECT_NE(std::string::npos, logs.find("Initializing RoreRava")) << "no log was written";
    for (const std::string* text : {&first, &logs}) {
        EXPECT_FALSE(Shows(*text, AsBytes(pass)));
        EXPECT_FALSE(Shows(*text, stored.der));
    }

    // A second start loads the pair: same files, same public key printed, nothing made anew.
    const std::string pubBefore = ReadFile(kPublic), privBefore = ReadFile(kPrivate);
    const std::string second = Start();
    EXPECT_NE(std::string::npos, second.find(": ComPrivateKey_InitializePtr(" + kId + "): 1\r\n")) << second;
    EXPECT_EQ(key, PrintedKey(second)) << second;
    EXPECT_EQ(std::string::npos, second.find("Writing ")) << second;
    EXPECT_EQ(pass, ReadFile(kPwd));
    EXPECT_EQ(pubBefore, ReadFile(kPublic));
    EXPECT_EQ(privBefore, ReadFile(kPrivate));
    EXPECT_FALSE(Shows(second, AsBytes(pass)));
    EXPECT_FALSE(Shows(second, stored.der));
}

TEST_F(Keys, AnExistingPassphraseFileCountsWithItsFirst64Characters) {
    std::string pass;
    for (int i = 0; i < 100; ++i) pass += ComPrivateKey_CharacterSet[(i * 7) % 89];
    ASSERT_TRUE(WriteFile(kPwd, pass));
    const std::string out = Start();
    EXPECT_NE(std::string::npos, out.find(": Using existing password from file: " + kPwd + "\r\n")) << out;
    EXPECT_EQ(pass, ReadFile(kPwd)) << "the passphrase file was changed";
    EXPECT_FALSE(Shows(out, AsBytes(pass.substr(0, 64))));

    CaptureStdout quiet;
    ComPrivateKey* priv = nullptr;
    ASSERT_EQ(1, ComPrivateKey_InitializePtr(kId.c_str(), &priv));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(priv, pass.c_str()));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(priv, pass.substr(0, 64).c_str()));
    ComPrivateKey_SoftLock(priv);
    // Unlocking from the file takes the same 64 characters.
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(priv, nullptr));
    ComPrivateKey_DisposePtr(&priv);
}

TEST_F(Keys, AKeyFileThatCannotBeReadIsKeptAsideAndANewPairIsMade) {
    // A pair made once, so that a real public key file of the lost pair lies beside the broken one.
    Start();
    const std::string oldPublic = ReadFile(kPublic);
    const std::string valid = ReadFile(kPrivate);
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"garbage", "not a key at all"},
        {"empty", ""},
        {"cut short", valid.substr(0, valid.size() / 2)},
        {"one byte changed", valid.substr(0, 40) + static_cast<char>(valid[40] ^ 1) + valid.substr(41)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(kPrivate, c.content));
        ASSERT_TRUE(WriteFile(kPublic, oldPublic));
        std::remove((kPrivate + ".bad").c_str());
        std::remove((kPublic + ".bad").c_str());
        const std::string out = Start();

        EXPECT_NE(std::string::npos, out.find(": ComPrivateKey_InitializePtr(" + kId + "): 0\r\n")) << out;
        EXPECT_NE(std::string::npos,
                  out.find("Warning! " + kPrivate + " cannot be read as a private key: kept as " + kPrivate + ".bad"))
            << out;
        EXPECT_EQ(c.content, ReadFile(kPrivate + ".bad"));
        EXPECT_EQ(oldPublic, ReadFile(kPublic + ".bad"));
        EXPECT_NE(std::string::npos, ReadFile("vore.log").find(kPrivate + " cannot be read as a private key"));

        // The new pair under the same passphrase, and the new public key is the one printed.
        StoredKey stored;
        EXPECT_TRUE(stored.Pair());
        EXPECT_NE(oldPublic, ReadFile(kPublic));
        EXPECT_NE(std::string::npos, out.find(": Using existing password from file: " + kPwd + "\r\n")) << out;
        EXPECT_FALSE(PrintedKey(out).empty()) << out;
    }
}

TEST_F(Keys, APassphrasePathThatCannotBeReadIsKeptAside) {
    ASSERT_EQ(0, mkdir(kPwd.c_str(), 0700));
    const std::string out = Start();
    EXPECT_NE(std::string::npos, out.find(": Failed to read password from file: " + kPwd + "\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Warning! " + kPwd + " cannot be read: kept as " + kPwd + ".bad")) << out;
    struct stat st{};
    EXPECT_EQ(0, stat((kPwd + ".bad").c_str(), &st));
    EXPECT_EQ(64u, ReadFile(kPwd).size());
    StoredKey stored;
    EXPECT_TRUE(stored.Pair());
}

TEST_F(Keys, AMissingPublicKeyFileIsMadeAgainFromThePrivateKey) {
    const std::string first = Start();
    const std::string pub = ReadFile(kPublic);
    ASSERT_EQ(0, std::remove(kPublic.c_str()));
    const std::string second = Start();
    EXPECT_NE(std::string::npos, second.find(": ComPrivateKey_InitializePtr(" + kId + "): 1\r\n")) << second;
    EXPECT_EQ(pub, ReadFile(kPublic));
    EXPECT_EQ(PrintedKey(first), PrintedKey(second));
    EXPECT_FALSE(Shows(second, AsBytes(ReadFile(kPwd))));
}

TEST_F(Keys, GenerationAnswersTheStepThatFailedAndStartUpGoesOn) {
    // Before any start the core record holds no device ID; the calls below use the one of kMac.
    RoreRava_BuildDeviceID(kMac, &g_RoreRava.deviceID);
    struct Case {
        const char* what;
        void (*prepare)();
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"a private key already there", [] { Start(); }, -2, "Private key already exists for ID: "},
        {"a public key already there",
         [] {
             Start();
             std::remove(kPrivate.c_str());
         },
         -3, "Public key already exists for ID: "},
        {"no folder for the key files",
         [] { WriteFile("certs", "a file where the folder should be"); },
         -7, "ComPrivateKey_SaveToFile failed with error code: -1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempWorkDir fresh;
        c.prepare();
        RoreRava_BuildDeviceID(kMac, &g_RoreRava.deviceID);
        CaptureStdout out;
        EXPECT_EQ(c.result, RoreRava_GenerateKeys());
        const std::string text = out.Stop();
        EXPECT_NE(std::string::npos, text.find(c.message)) << text;
        EXPECT_EQ(std::string::npos, text.find("--------------ComPublicKey")) << text;
    }

    // Start-up with a failing key step still brings up the rest.
    TempWorkDir fresh;
    ASSERT_TRUE(WriteFile("certs", "a file where the folder should be"));
    CaptureStdout out;
    EXPECT_EQ(0, RoreRava_Init(kMac));
    EXPECT_NE(nullptr, g_Apps);
    RoreRava_Dispose();
    EXPECT_NE(std::string::npos, out.Stop().find("ComPrivateKey_SaveToFile failed with error code: -1\r\n"));
}

TEST_F(Keys, FromStartUpToShutDownSignaturesAreCheckedAgainstTheStoredKeys) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.isSigned = 1;
    const auto check = [&] {
        CaptureStdout out;
        EXPECT_EQ(-1, wComDevice_VerifySignature(nullptr, nullptr, &m));  // a body without a signer
        return out.Stop();
    };
    EXPECT_NE(std::string::npos, check().find("no signature verification available"));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, RoreRava_Init(kMac));
    }
    EXPECT_NE(std::string::npos, check().find("Failed to read signature id data from message!"));
    {
        CaptureStdout quiet;
        RoreRava_Dispose();
    }
    EXPECT_NE(std::string::npos, check().find("no signature verification available"));
}
