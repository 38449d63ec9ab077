// The "Encrypt" exchange taken apart with the openssl command line: what went over the wire
// opens with the receiver's private key and the sender's public key alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "tests/network/rozo/SecurityTestUtil.h"

using namespace vz::test;

namespace {

Bytes Der(ComKey* key, int kind) {
    Bytes der(1224);
    size_t len = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, kind, der.data(), der.size(), &len));
    der.resize(len);
    return der;
}

// The key directory that checks the signatures runs as a task: a worker of its own for the test
// (an earlier test in the same process may have disposed the last one), gone after the
// transports and the directory.
struct Worker {
    Worker() { EXPECT_LE(0, StateMachineWorker_Initialize()); }
    ~Worker() { StateMachineWorker_Dispose(); }
};

std::string Openssl(const std::string& args, int* status) {
    return RunCommand("openssl " + args + " 2>openssl.err", status);
}

}  // namespace

TEST(SessionSecurityPeer, ACapturedEncryptOpensWithOpensslToTheOfferOfTheSessionKey) {
    Worker worker;
    Duo duo;
    const ComValue sid = V("STRING(Services)"), inst = V("UI8(0)");
    wComSession* sA = nullptr;
    wComSession* sB = nullptr;
    SessionEvents takes;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(duo.devB, kServiceType, &sid, &inst, nullptr, &sB));
        takes.On(sB);
        ASSERT_EQ(0, wComDevice_CreateSession(duo.devA, kServiceType, &sid, &inst, &duo.idB, &sA));
        ASSERT_EQ(0, wComSession_Encrypt(sA));
    }
    for (int i = 0; i < 30 && !sA->m_EncryptedSession; ++i) duo.RunFor(100);
    ASSERT_NE(nullptr, sA->m_EncryptedSession);
    const std::vector<Sent> offers = Duo::Of(duo.wireAB, 2, "Encrypt");
    ASSERT_EQ(1u, offers.size());
    const Bytes& body = offers[0].body;
    ASSERT_EQ(273u, body.size());

    WriteFile("b.der", BodyText(Der(duo.keyB.key, ComKey_Kind_Private)));
    WriteFile("a.pub.der", BodyText(Der(duo.keyA.pub.m_Key, ComKey_Kind_Public)));
    WriteFile("rsa.bin", BodyText(Bytes(body.begin() + 145, body.end())));
    WriteFile("sig.bin", BodyText(Bytes(body.begin() + 17, body.begin() + 145)));

    // B's private key opens the RSA block: version 1, key type 1, length 32, the channel's key.
    int st = -1;
    const std::string plain = Openssl(
        "pkeyutl -decrypt -keyform DER -inkey b.der -pkeyopt rsa_padding_mode:pkcs1 -in rsa.bin", &st);
    ASSERT_EQ(0, st) << ReadFile("openssl.err");
    EXPECT_EQ("010120" + HexOf(sA->m_EncryptedSession->m_SessionKey.key, 32),
              HexOf(Bytes(plain.begin(), plain.end())));

    // A's public key recovers from the signature exactly the SHA-256 of the RSA block it covers.
    const std::string recovered =
        Openssl("pkeyutl -verifyrecover -pubin -keyform DER -inkey a.pub.der -in sig.bin", &st);
    ASSERT_EQ(0, st) << ReadFile("openssl.err");
    const std::string digest = Openssl("dgst -sha256 -binary rsa.bin", &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(HexOf(Bytes(digest.begin(), digest.end())), HexOf(Bytes(recovered.begin(), recovered.end())));

    CaptureStdout quiet;
    wComSession_Dispose(sA);
    wComSession_Dispose(sB);
}

TEST(SessionSecurityPeer, ASignedChallengeVerifiesWithOpensslOverTheBareBytesAndValidatesTheRemote) {
    Worker worker;
    Duo duo;
    // B's rights grant nobody anything: proving the key needs no right.
    ScopedConfig config(R"({"rights":"00000000-0000-0000-0000-000000000000#XXXXX;"})");
    const ComValue sid = V("STRING(Services)"), inst = V("UI8(0)");
    wComSession* sA = nullptr;
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_CreateSession(duo.devA, kServiceType, &sid, &inst, &duo.idB, &sA));
    }
    EXPECT_EQ(wComSession_Validation_Validating, wComSession_ValidateRemote(sA, 0, 1000));
    const std::string printed = duo.RunFor(300);
    EXPECT_NE(std::string::npos, printed.find("REMOTE IS VERIFIED!")) << printed;
    EXPECT_EQ(wComSession_Validation_Validated, sA->m_ValidationState);

    const std::vector<Sent> asked = Duo::Of(duo.wireAB, 2, "Sign");
    ASSERT_EQ(1u, asked.size());
    ASSERT_EQ(18u, asked[0].body.size());
    const Bytes challenge(asked[0].body.begin() + 2, asked[0].body.end());
    Bytes answer;
    for (const Sent& s : Duo::Of(duo.wireBA, 3, nullptr))
        if (s.body.size() == 130 && s.body[0] == 0) answer = s.body;
    ASSERT_EQ(130u, answer.size());
    EXPECT_EQ(128, answer[1]);

    // The signature is PKCS#1 v1.5 over the bare SHA-256 digest of the challenge (the digest
    // block itself, as every signature of this system): openssl checks it against that digest.
    WriteFile("b.pub.der", BodyText(Der(duo.keyB.pub.m_Key, ComKey_Kind_Public)));
    WriteFile("sig.bin", BodyText(Bytes(answer.begin() + 2, answer.end())));
    const auto verify = [&](const Bytes& data, std::string* verdict) {
        WriteFile("data.bin", BodyText(data));
        int st = -1;
        (void)Openssl("dgst -sha256 -binary -out digest.bin data.bin", &st);
        EXPECT_EQ(0, st);
        *verdict = Openssl("pkeyutl -verify -pubin -keyform DER -inkey b.pub.der -in digest.bin -sigfile sig.bin", &st);
        return st;
    };
    std::string verdict;
    EXPECT_EQ(0, verify(challenge, &verdict)) << ReadFile("openssl.err");
    EXPECT_NE(std::string::npos, verdict.find("Signature Verified Successfully")) << verdict;
    // The same signature over any other bytes does not verify.
    Bytes other = challenge;
    other[0] ^= 1;
    EXPECT_NE(0, verify(other, &verdict));

    CaptureStdout quiet;
    wComSession_Dispose(sA);
    Auth_Client_DisposeGlobal();
}
