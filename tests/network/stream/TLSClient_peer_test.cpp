// The TLS client against openssl s_server on 127.0.0.1, with a CA made in the test and names
// served by dnsmasq: a round trip, a reconnect, SNI, and the certificates it must refuse.
#include <gtest/gtest.h>
#include <mbedtls/x509.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/names/Vore_DNSClient.h"
#include "network/stream/TLSClient.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Two CAs; certificates for good.test and other.test from the first, and an expired one for
// good.test. EC keys keep it quick.
constexpr const char* kMakeCertificates = R"SH(
set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" 2>/dev/null; }
leaf() { # name cn ca days
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf "subjectAltName=DNS:%s\n" "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days "$4" \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
ca ca "VZ Test CA"
ca otherca "VZ Other CA"
leaf good good.test ca 30
leaf other other.test ca 30
leaf expired good.test ca -1
echo made
)SH";

class TlsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        int st = -1;
        ASSERT_EQ(RunCommand(kMakeCertificates, &st), "made\n");
        ASSERT_EQ(st, 0);
        int dnsPort = FreePort(true);
        dns = StartDnsmasq(dnsPort, "--host-record=good.test,127.0.0.1 --host-record=other.test,127.0.0.1",
                           dir.Path() + "/queries.log");
        ASSERT_NE(dns, nullptr);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, dnsPort), 0);
    }
    void TearDown() override {
        if (client) TLSClient_DisposePtr(&client);
        Vore_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        server.reset();
        dns.reset();
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n--- server:\n%s", text.c_str(), ReadFile("server.out").c_str());
    }
    // s_server with the certificate (and options); its standard input stays open so that it
    // keeps serving, and everything it receives lands in server.out.
    void StartServer(const std::string& cert, const std::string& options) {
        port = FreePort();
        server = std::make_unique<BackgroundProcess>(
            "sleep 60 | exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + cert +
            ".crt -key " + cert + ".key " + options + " >server.out 2>&1");
        ASSERT_TRUE(WaitForTcpPort(port, 5000));
    }
    void NewClient(const char* host, const char* ca) {
        ASSERT_EQ(TLSClient_InitializePtr(host, port, &client), 0);
        ASSERT_EQ(TLSClient_SetCABundle(client, (dir.Path() + "/" + ca + ".crt").c_str()), 0);
    }
    int Connect() {
        int r = StreamClient_Pending;
        DriveUntil(clock, [&] { return (r = TLSClient_Connect(client, clock.Monotonic())) != StreamClient_Pending; });
        return r;
    }
    int Write(const std::string& text) {
        int r = 0;
        DriveUntil(clock, [&] {
            return (r = TLSClient_Write(client, reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()))) != 0;
        });
        return r;
    }
    // Reads until n bytes came or the client reports an error.
    std::string Read(size_t n, int* last = nullptr) {
        std::string got;
        int r = 0;
        DriveUntil(clock, [&] {
            uint8_t buf[256];
            r = TLSClient_Read(client, buf, sizeof(buf));
            if (r > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
            return r < 0 || got.size() >= n;
        });
        if (last) *last = r;
        return got;
    }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> dns;
    std::unique_ptr<BackgroundProcess> server;
    TLSClient* client = nullptr;
    int port = 0;
};

}  // namespace

TEST_F(TlsPeer, RoundTripAndAReconnectWithAFreshSession) {
    StartServer("good", "-rev");
    NewClient("good.test", "ca");
    StreamClientInterface io = TLSClient_GetInterface(client);
    ASSERT_EQ(Connect(), StreamClient_Ready);
    EXPECT_EQ(io.connect(io.context, clock.Monotonic()), StreamClient_Ready);
    ASSERT_EQ(Write("hello\n"), 6);
    EXPECT_EQ(Read(6), "olleh\n");
    EXPECT_EQ(mbedtls_ssl_get_verify_result(&client->ssl), 0u);

    EXPECT_EQ(io.disconnect(io.context), 1);
    EXPECT_EQ(client->state, TLSClient_State_Disconnected);
    ASSERT_EQ(Connect(), StreamClient_Ready);
    ASSERT_EQ(Write("second\n"), 7);
    EXPECT_EQ(Read(7), "dnoces\n");
    io.dispose(&io.context);
    client = nullptr;
    // The name was asked once: the second connect used the cached answer.
    std::string log = ReadFile("queries.log");
    EXPECT_EQ(log.find("query[A] good.test"), log.rfind("query[A] good.test")) << log;
}

TEST_F(TlsPeer, EachPublicKeyStepOfTheHandshakeEndsACallOfItsOwn) {
    StartServer("good", "-rev");
    NewClient("good.test", "ca");
    ASSERT_EQ(Connect(), StreamClient_Ready);
    // Where the handshake stood after each write that answered "nothing now".
    std::set<int> stoppedAt;
    const std::string text = "hello\n";
    int r = 0;
    DriveUntil(clock, [&] {
        r = TLSClient_Write(client, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        if (r == 0) stoppedAt.insert(client->ssl.state);
        return r != 0;
    });
    ASSERT_EQ(r, 6);
    EXPECT_EQ(Read(6), "olleh\n");
    // Right after the server's certificate chain was verified, after its signed key exchange was
    // checked, and after our own key exchange was computed: three calls, not one.
    for (int after : {MBEDTLS_SSL_SERVER_KEY_EXCHANGE, MBEDTLS_SSL_CERTIFICATE_REQUEST, MBEDTLS_SSL_CERTIFICATE_VERIFY})
        EXPECT_EQ(stoppedAt.count(after), 1u) << "no call ended before handshake state " << after;
}

TEST_F(TlsPeer, SniPicksTheCertificateThatMatchesTheName) {
    // The server's default certificate is for other.test; only a client that sends the name
    // good.test in its hello gets the certificate that verifies.
    StartServer("other", "-rev -tlsextdebug -servername good.test -cert2 good.crt -key2 good.key");
    NewClient("good.test", "ca");
    ASSERT_EQ(Connect(), StreamClient_Ready);
    ASSERT_EQ(Write("sni\n"), 4);
    EXPECT_EQ(Read(4), "ins\n");
    server.reset();
    // The server saw the name in the hello's server-name extension.
    std::string seen = ReadFile("server.out");
    size_t ext = seen.find("TLS client extension \"server name\"");
    ASSERT_NE(ext, std::string::npos) << seen;
    EXPECT_NE(seen.find("good.test", ext), std::string::npos) << seen;
}

TEST_F(TlsPeer, CertificatesThatMustNotBeAcceptedStopTheHandshakeBeforeAnyData) {
    struct Case {
        const char* what;
        const char* cert;
        const char* ca;
        uint32_t flag;
    } cases[] = {
        {"signed by another CA", "good", "otherca", MBEDTLS_X509_BADCERT_NOT_TRUSTED},
        {"for another name", "other", "ca", MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {"expired", "expired", "ca", MBEDTLS_X509_BADCERT_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartServer(c.cert, "");
        NewClient("good.test", c.ca);
        ASSERT_EQ(Connect(), StreamClient_Ready);
        int r = Write("SECRET-MARKER\n");
        EXPECT_EQ(r, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        EXPECT_NE(mbedtls_ssl_get_verify_result(&client->ssl) & c.flag, 0u);
        int last = 0;
        EXPECT_EQ(Read(1, &last), "");
        EXPECT_LT(last, 0);
        EXPECT_NE(out.Text().find("TLSClient: certificate of good.test not accepted"), std::string::npos);
        TLSClient_DisposePtr(&client);
        server.reset();
        EXPECT_EQ(ReadFile("server.out").find("SECRET-MARKER"), std::string::npos) << ReadFile("server.out");
    }
}

TEST_F(TlsPeer, TheSharedBundleTrustsWhatTheFileHoldsNow) {
    // One parse serves every client, but a changed file is trusted as it now stands: a client
    // made after the CA file was replaced by another CA refuses the server, and one made after
    // it was put back accepts it again.
    const std::string bundle = dir.Path() + "/bundle.crt";
    const std::string ours = ReadFile("ca.crt"), other = ReadFile("otherca.crt");
    auto install = [&](const std::string& text) {
        ASSERT_TRUE(WriteFile(bundle + ".new", text));
        ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    };
    auto connectWith = [&](const char* text) {
        ASSERT_EQ(TLSClient_InitializePtr("good.test", port, &client), 0);
        ASSERT_EQ(TLSClient_SetCABundle(client, bundle.c_str()), 0);
        ASSERT_EQ(Connect(), StreamClient_Ready);
        ASSERT_EQ(Write(text), static_cast<int>(std::strlen(text)));
    };
    StartServer("good", "-rev");
    install(ours);
    const uint32_t reads = TLSClient_CABundleReads();
    connectWith("one\n");
    EXPECT_EQ(Read(4), "eno\n");
    TLSClient_DisposePtr(&client);
    connectWith("two\n");
    EXPECT_EQ(Read(4), "owt\n");
    TLSClient_DisposePtr(&client);
    EXPECT_EQ(reads + 1, TLSClient_CABundleReads()) << "the second client used the first one's parse";

    install(other);
    ASSERT_EQ(TLSClient_InitializePtr("good.test", port, &client), 0);
    ASSERT_EQ(TLSClient_SetCABundle(client, bundle.c_str()), 0);
    ASSERT_EQ(Connect(), StreamClient_Ready);
    EXPECT_EQ(Write("x\n"), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    EXPECT_NE(mbedtls_ssl_get_verify_result(&client->ssl) & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
    TLSClient_DisposePtr(&client);

    install(ours);
    connectWith("back\n");
    EXPECT_EQ(Read(5), "kcab\n");
    TLSClient_DisposePtr(&client);
    EXPECT_EQ(reads + 3, TLSClient_CABundleReads());
}
