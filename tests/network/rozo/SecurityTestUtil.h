#pragma once
// Shared by the session security tests: devices with key pairs stored as the controller stores
// them (a locked private key that unlocks from its passphrase file, the public key in "certs"),
// two transports carrying each other's messages under the test clock, and signed or encrypted
// bodies made here from the key material as a peer would make them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/util/File.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSecurity.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline std::string HexOf(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string HexOf(const Bytes& b) { return HexOf(b.data(), b.size()); }

inline constexpr char kDevA[] = "11111111-2222-4333-8444-555555555555";
inline constexpr char kDevB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr char kDevC[] = "c0c0c0c0-1111-4222-8333-444444444444";
inline constexpr char kServiceType[] = "d811ca06-3763-471f-8145-76581cae2e25";

// A device's key pair, saved as the controller saves its own: "<uuid>.pwd", a locked private
// key file and the public key file. The unlocked private key stays here for making test bodies.
struct StoredPair {
    std::string id;
    ComPrivateKey priv{};
    ComPublicKey pub{};
    ComKey* key = nullptr;  // the private key in memory

    explicit StoredPair(const char* uuidText) : id(uuidText) {
        CaptureStdout quiet;
        mkdir("certs", 0777);
        char pass[65] = {};
        ComPrivateKey_GeneratePassphrase(pass, 64);
        EXPECT_EQ(0, File_ReplaceAll((id + ".pwd").c_str(), pass, 64, 0600));
        EXPECT_EQ(0, ComPrivateKey_Initialize(&priv, nullptr));
        EXPECT_EQ(0, ComPublicKey_Initialize(&pub, nullptr));
        EXPECT_EQ(0, ComPrivateKey_Generate(&priv, 1, uuidText, pass));
        EXPECT_EQ(0, ComPrivateKey_Save(&priv));
        key = ComPrivateKey_SoftUnlock(&priv, pass);
        EXPECT_NE(nullptr, key);
        EXPECT_EQ(0, ComPrivateKey_ExportPublicKey(&priv, &pub));
        EXPECT_EQ(0, ComPublicKey_Save(&pub));
    }
    ~StoredPair() {
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
    }
    StoredPair(const StoredPair&) = delete;
    StoredPair& operator=(const StoredPair&) = delete;

    // The body with the signature prefix of this key in front of it.
    Bytes Signed(const Bytes& content) const {
        uint8_t sig[256];
        size_t n = sizeof sig;
        EXPECT_EQ(0, ComKey_CreateSignature(key, content.data(), content.size(), sig, &n));
        Bytes b(priv.m_ID.data, priv.m_ID.data + 16);
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), sig, sig + n);
        b.insert(b.end(), content.begin(), content.end());
        return b;
    }
    // RSA-encrypted for this key's owner.
    Bytes EncryptedFor(const Bytes& plain) {
        uint8_t out[512];
        size_t n = sizeof out;
        EXPECT_EQ(0, ComKey_Encrypt(pub.m_Key, plain.data(), plain.size(), out, &n));
        return Bytes(out, out + n);
    }
};

// The security of the devices checks signatures with the stored keys while alive, as the
// start-up wires it: the remotes' keys come from the key directory (the authentication client).
// Checking one registers its signer with the directory: that goes too, with the keys it holds, so
// that no test sees the signers of another. A fixture that disposes the worker disposes the
// directory first (its task lives there).
struct RealVerifier {
    RealVerifier() {
        wComDevice_SetSignatureVerifier(wComSession_VerifySignature, nullptr);
        wComSession_SetKeyLookup(Auth_Client_LookupKey, nullptr);
    }
    ~RealVerifier() {
        wComSession_SetKeyLookup(nullptr, nullptr);
        wComDevice_SetSignatureVerifier(nullptr, nullptr);
        CaptureStdout quiet;
        Auth_Client_DisposeGlobal();
    }
    RealVerifier(const RealVerifier&) = delete;
    RealVerifier& operator=(const RealVerifier&) = delete;
};

// Counts a session's events by number.
struct SessionEvents {
    std::vector<int> seen;
    std::vector<void*> data;
    int answer = 1;  // what the hook answers
    EventHook* hook = nullptr;
    static int Hook(EventHooks*, int32_t event, EventHook* h, void* d) {
        auto* self = static_cast<SessionEvents*>(h->context);
        self->seen.push_back(event);
        self->data.push_back(d);
        return self->answer;
    }
    void On(wComSession* s) { hook = EventHooks_Hook(&s->m_Hooks, this, Hook); }
    int Count(int event) const {
        int n = 0;
        for (int e : seen) n += e == event;
        return n;
    }
};

// Two transports whose messages reach each other, one device each with its stored key pair.
struct Duo {
    TempWorkDir dir;
    TestClock clock;
    StoredPair keyA{kDevA};
    StoredPair keyB{kDevB};
    RealVerifier verifier;
    Node a, b;
    ComValue idA = UUIDValue(kDevA), idB = UUIDValue(kDevB);
    wComDevice* devA = nullptr;
    wComDevice* devB = nullptr;
    bool bToA = true;  // false: what B sends is lost
    bool aToB = true;
    std::vector<Sent> wireAB, wireBA;

    Duo() {
        CaptureStdout quiet;
        devA = a.Device(idA);
        devB = b.Device(idB);
    }

    // Runs both sides for ms of test time in steps of 10 ms; answers what was printed.
    std::string RunFor(uint64_t ms) {
        CaptureStdout out;
        for (uint64_t t = 0; t < ms; t += 10) Step();
        return out.Stop();
    }
    void Step() {
        const uint64_t now = clock.Monotonic();
        a.Work(now);
        b.Work(now);
        for (const Sent& s : a.Drain(now)) {
            wireAB.push_back(s);
            if (aToB) (void)b.Receive(s.header, s.body, now);
        }
        for (const Sent& s : b.Drain(now)) {
            wireBA.push_back(s);
            if (bToA) (void)a.Receive(s.header, s.body, now);
        }
        clock.Advance(10);
    }
    static std::vector<Sent> Of(const std::vector<Sent>& wire, uint32_t type, const char* method) {
        std::vector<Sent> out;
        for (const Sent& s : wire)
            if (s.header.type == type && (!method || (s.header.method.type == ComValue_Type_STRING &&
                                                      std::strcmp(s.header.method.value.text, method) == 0)))
                out.push_back(s);
        return out;
    }
};

inline bool Contains(const Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace vz::test
