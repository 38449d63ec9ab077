// The "Encrypt" exchange taken apart with the openssl command line: what went over the wire
// opens with the receiver's private key and the sender's public key alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "network/wComSession.h"
#include "tests/network/SecurityTestUtil.h"

using namespace vz::test;

namespace {

Bytes Der(ComKey* key, int kind) {
    Bytes der(1224);
    size_t len = 0;
    EXPECT_EQ(0, ComKey_ToBytes(key, kind, der.data(), der.size(), &len));
    der.resize(len);
    return der;
}

std::string Openssl(const std::string& args, int* status) {
    return RunCommand("openssl " + args + " 2>openssl.err", status);
}

}  // namespace

TEST(SessionSecurityPeer, ACapturedEncryptOpensWithOpensslToTheOfferOfTheSessionKey) {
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
