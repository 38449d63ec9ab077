// The TLS client without a TLS server: its CA bundle setting and path checks, and how it reports
// a server that does not speak, closes, or is not there.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/x509_crt.h>

#include <string>
#include <vector>

#include "core/Args.h"
#include "network/stream/TCPServer.h"
#include "network/stream/TLSClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

Socket* g_accepted = nullptr;
int KeepSocket(Socket* socket, void*) {
    g_accepted = socket;
    return 0;
}

// Reads (real time, bounded) until the client answers something other than "nothing now",
// or `calls` reads were made.
int ReadUntil(TLSClient* client, int calls) {
    uint8_t buf[64];
    int r = 0;
    for (int i = 0; i < calls; ++i) {
        r = TLSClient_Read(client, buf, sizeof(buf));
        if (r != 0) return r;
        poll(nullptr, 0, 1);
    }
    return r;
}

// Connects until the client answers something other than pending (the CA bundle is parsed over
// several calls); `pendings` counts the pending answers.
int ConnectUntilSettled(TLSClient* client, int* pendings = nullptr) {
    int r = StreamClient_Pending;
    int n = 0;
    for (int i = 0; i < 100000 && r == StreamClient_Pending; ++i) {
        r = TLSClient_Connect(client, 0);
        if (r == StreamClient_Pending) ++n;
    }
    if (pendings) *pendings = n;
    return r;
}

}  // namespace

TEST(TlsClientSetup, CaBundleComesFromTheSettingAndLongPathsAreRefusedNotCut) {
    Args_Dispose();
    TLSClient* client = nullptr;
    ASSERT_EQ(TLSClient_InitializePtr("good.test", 443, &client), 0);
    EXPECT_STREQ(client->caPath, kSystemBundle);
    EXPECT_EQ(client->state, TLSClient_State_New);
    EXPECT_EQ(client->socket, nullptr);
    TLSClient_DisposePtr(&client);
    EXPECT_EQ(client, nullptr);

    ASSERT_EQ(Args_Add("ca_bundle", "/srv/ca.pem"), 0);
    ASSERT_EQ(TLSClient_InitializePtr("good.test", 443, &client), 0);
    EXPECT_STREQ(client->caPath, "/srv/ca.pem");
    const std::string longest(TLSClient_MaxPath - 1, 'p'), tooLong(TLSClient_MaxPath, 'p');
    EXPECT_EQ(TLSClient_SetCABundle(client, tooLong.c_str()), -1);
    EXPECT_STREQ(client->caPath, "/srv/ca.pem");
    EXPECT_EQ(TLSClient_SetCABundle(client, nullptr), -1);
    EXPECT_EQ(TLSClient_SetCABundle(client, longest.c_str()), 0);
    EXPECT_EQ(std::string(client->caPath), longest);
    TLSClient_DisposePtr(&client);
    Args_Dispose();
}

TEST(TlsClientSetup, ConnectFailsWithoutAUsableCaBundleEveryTime) {
    Args_Dispose();
    ASSERT_EQ(Args_Add("ca_bundle", ""), 0);
    TLSClient client{};
    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", 443), 0);
    CaptureStdout out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    EXPECT_EQ(client.state, TLSClient_State_Error);
    EXPECT_EQ(client.socket, nullptr);
    ASSERT_EQ(TLSClient_SetCABundle(&client, "/nonexistent/ca.pem"), 0);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    uint8_t b[4];
    EXPECT_LT(TLSClient_Read(&client, b, sizeof(b)), 0);
    EXPECT_LT(TLSClient_Write(&client, b, sizeof(b)), 0);
    std::string text = out.Stop();
    size_t first = text.find("TLSClient: CA bundle path not set.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("TLSClient: CA bundle path not set.\n", first + 1), std::string::npos);
    const size_t parse = text.find("TLSClient: mbedtls_x509_crt_parse_file failed: -");
    ASSERT_NE(parse, std::string::npos);
    EXPECT_NE(text.find("TLSClient: mbedtls_x509_crt_parse_file failed: -", parse + 1), std::string::npos)
        << "a missing bundle fails every connect";
    TLSClient_Dispose(&client);
    TLSClient_Dispose(&client);
    Args_Dispose();
}

// A TCP server that accepts and then stays silent, or closes, or is not there at all.
class TlsAgainstTcp : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        port = static_cast<uint16_t>(FreePort());
        ASSERT_EQ(TLSClient_Initialize(&client, "127.0.0.1", port), 0);
        ASSERT_EQ(TLSClient_SetCABundle(&client, kSystemBundle), 0);
    }
    void TearDown() override {
        TLSClient_Dispose(&client);
        Socket_DisposePtr(&g_accepted);
        if (listening) TCPServer_Dispose(&server);
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    void Listen() {
        ASSERT_EQ(TCPServer_Initialize(&server, 1, nullptr), 0);
        ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
        ASSERT_EQ(TCPServer_Listen(&server, port, KeepSocket), 0);
        listening = true;
    }
    void Accept() {
        for (int i = 0; i < 2000 && !g_accepted; ++i)
            if (TCPServer_Work(&server) == 0) poll(nullptr, 0, 1);
        ASSERT_NE(g_accepted, nullptr);
    }
    CaptureStdout out;
    TLSClient client{};
    TCPServer server{};
    bool listening = false;
    uint16_t port = 0;
};

TEST_F(TlsAgainstTcp, ReadsNothingWhileTheHandshakeWaitsForTheServer) {
    Listen();
    ASSERT_EQ(ConnectUntilSettled(&client), StreamClient_Ready);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 50), 0);
    // The client hello went out: a TLS handshake record.
    uint8_t hello[8];
    int n = 0;
    for (int i = 0; i < 2000 && n == 0; ++i) {
        n = Socket_Read(g_accepted, hello, sizeof(hello));
        if (n == 0) poll(nullptr, 0, 1);
    }
    ASSERT_GE(n, 3);
    EXPECT_EQ(hello[0], 0x16);
    EXPECT_EQ(hello[1], 0x03);
}

TEST_F(TlsAgainstTcp, AServerThatClosesEndsTheStreamInsteadOfReadingAsNoData) {
    Listen();
    ASSERT_EQ(ConnectUntilSettled(&client), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
    Socket_DisposePtr(&g_accepted);
    int r = ReadUntil(&client, 2000);
    EXPECT_LT(r, 0);
    // Every later read says so too, and a reconnect starts a fresh session that works again.
    EXPECT_LT(ReadUntil(&client, 1), 0);
    EXPECT_EQ(TLSClient_Disconnect(&client), 1);
    EXPECT_EQ(client.state, TLSClient_State_Disconnected);
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready) << "the parsed bundle is kept";
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
}

TEST_F(TlsAgainstTcp, ARefusedConnectionWaitsAndTheNextCallTriesANewSocket) {
    // Nobody listens: the refusal already pending on the new socket is "waiting", not a failure.
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
        CaptureStdout said;
        const int result = TLSClient_Connect(&client, 0);
        const std::string text = said.Stop();
        if (result == StreamClient_Pending) {
            // Silent while the CA bundle is still being parsed, before any socket is made.
            if (text.find("waiting for connection") == std::string::npos && client.socket == nullptr) continue;
            waiting = true;
            EXPECT_EQ(TLSClient_State_Pending, client.state);
            EXPECT_NE(std::string::npos, text.find("TLSClient: Socket not connected, waiting for connection...\n")) << text;
            break;
        }
        // The refusal came after the socket was made: it shows on the stream instead.
        ASSERT_EQ(result, StreamClient_Ready) << text;
        EXPECT_LT(ReadUntil(&client, 2000), 0);
        EXPECT_EQ(TLSClient_Disconnect(&client), 1);
    }
    ASSERT_TRUE(waiting);
    // The owner calls again on every pass: the text is not said again for the same wait.
    {
        CaptureStdout said;
        for (int i = 0; i < 5; ++i) EXPECT_NE(TLSClient_Connect(&client, 0), StreamClient_Failed);
        EXPECT_EQ(std::string::npos, said.Stop().find("waiting for connection"));
    }
    // Once the server is there, the next call connects.
    Listen();
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
}

TEST(TlsClientSetup, AConnectThatCannotResolveTheNameNeverLooksAtTheBundle) {
    // Offline, every attempt fails at the name: the bundle (here missing) is neither read nor
    // reported, so a controller without network pays no parse per attempt.
    Args_Dispose();
    TLSClient client{};
    ASSERT_EQ(TLSClient_Initialize(&client, "central.invalid", 443), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&client, "/nonexistent/ca.pem"), 0);
    const uint32_t reads = TLSClient_CABundleReads();
    CaptureStdout out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    const std::string text = out.Stop();
    EXPECT_NE(text.find("TLSClient: DNS resolve failed: "), std::string::npos) << text;
    EXPECT_EQ(text.find("mbedtls_x509_crt_parse_file"), std::string::npos) << text;
    EXPECT_EQ(reads, TLSClient_CABundleReads());
    TLSClient_Dispose(&client);
}

TEST_F(TlsAgainstTcp, TheBundleIsParsedOncePerProcessAndAgainOnlyWhenTheFileChanges) {
    TempWorkDir dir;
    const std::string bundle = dir.Path() + "/bundle.pem";
    const std::string system = ReadFile(kSystemBundle);
    ASSERT_GT(system.size(), 10000u);
    ASSERT_TRUE(WriteFile(bundle, system));
    Listen();
    const uint32_t reads = TLSClient_CABundleReads();
    ASSERT_EQ(TLSClient_SetCABundle(&client, bundle.c_str()), 0);
    int pendings = 0;
    ASSERT_EQ(ConnectUntilSettled(&client, &pendings), StreamClient_Ready);
    EXPECT_EQ(reads + 1, TLSClient_CABundleReads());
    EXPECT_GT(pendings, 0) << "a bundle of a hundred certificates is parsed over several calls";
    Accept();
    Socket_DisposePtr(&g_accepted);

    // Another client of the same file, and a reconnect: no new parse, ready at the first call.
    TLSClient second{};
    ASSERT_EQ(TLSClient_Initialize(&second, "127.0.0.1", port), 0);
    ASSERT_EQ(TLSClient_SetCABundle(&second, bundle.c_str()), 0);
    EXPECT_EQ(TLSClient_Connect(&second, 0), StreamClient_Ready);
    TLSClient_Dispose(&second);
    Accept();
    Socket_DisposePtr(&g_accepted);
    TLSClient_Disconnect(&client);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    Socket_DisposePtr(&g_accepted);
    EXPECT_EQ(reads + 1, TLSClient_CABundleReads());

    // The file is replaced by a shorter one: the next connect parses it.
    const std::string first = system.substr(0, system.find("-----END CERTIFICATE-----") + 26);
    ASSERT_TRUE(WriteFile(bundle + ".new", first));
    ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    TLSClient_Disconnect(&client);
    EXPECT_EQ(ConnectUntilSettled(&client), StreamClient_Ready);
    EXPECT_EQ(reads + 2, TLSClient_CABundleReads());
    Accept();
    Socket_DisposePtr(&g_accepted);

    // A bundle that became unusable fails the connect, and keeps failing until it changes again.
    ASSERT_TRUE(WriteFile(bundle, "not a certificate\n"));
    TLSClient_Disconnect(&client);
    EXPECT_EQ(ConnectUntilSettled(&client), StreamClient_Failed);
    TLSClient_Disconnect(&client);
    EXPECT_EQ(ConnectUntilSettled(&client), StreamClient_Failed);
    EXPECT_EQ(reads + 3, TLSClient_CABundleReads());
    EXPECT_NE(out.Stop().find("TLSClient: mbedtls_x509_crt_parse_file failed: -"), std::string::npos);
}

TEST(TlsClientSetup, TheBundleIsAcceptedOrRefusedExactlyAsTheLibraryParsesTheWholeFile) {
    // The parse spread over calls must give the library's own result for the same file: usable
    // with skipped certificates counted, or the same error code.
    Args_Dispose();
    TempWorkDir dir;
    const std::string system = ReadFile(kSystemBundle);
    const size_t end = system.find("-----END CERTIFICATE-----") + 26;
    const std::string one = system.substr(0, end);
    std::string broken = one;
    broken[broken.find('\n') + 5] ^= 0x01;  // a flipped bit inside the base64 text
    std::string der;
    {
        mbedtls_x509_crt crt;
        mbedtls_x509_crt_init(&crt);
        ASSERT_EQ(0, mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(one.c_str()), one.size() + 1));
        der.assign(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len);
        mbedtls_x509_crt_free(&crt);
    }
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"the system bundle", system},
        {"one certificate", one},
        {"one certificate as DER", der},
        {"a broken one among good ones", broken + "\n" + one + "\n" + broken},
        {"only a broken one", broken},
        {"two broken ones", broken + broken},
        {"text around the certificates", "# comment\n" + one + "\ntrailing words\n"},
        {"no certificate at all", "hello\n"},
        {"an empty file", ""},
        {"an unterminated block", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"a block with bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
    };
    TCPServer server{};
    const uint16_t port = static_cast<uint16_t>(FreePort());
    ASSERT_EQ(TCPServer_Initialize(&server, 8, nullptr), 0);
    ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
    ASSERT_EQ(TCPServer_Listen(&server, port, KeepSocket), 0);
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir.Path() + "/case" + std::to_string(i++) + ".pem";
        ASSERT_TRUE(WriteFile(path, k.content));
        mbedtls_x509_crt whole;
        mbedtls_x509_crt_init(&whole);
        const int expected = mbedtls_x509_crt_parse_file(&whole, path.c_str());
        mbedtls_x509_crt_free(&whole);
        TLSClient client{};
        ASSERT_EQ(TLSClient_Initialize(&client, "127.0.0.1", port), 0);
        ASSERT_EQ(TLSClient_SetCABundle(&client, path.c_str()), 0);
        CaptureStdout out;
        const int r = ConnectUntilSettled(&client);
        const std::string text = out.Stop();
        if (expected >= 0) {
            EXPECT_EQ(StreamClient_Ready, r) << text;
            for (int n = 0; n < 2000 && !g_accepted; ++n)
                if (TCPServer_Work(&server) == 0) poll(nullptr, 0, 1);
        } else {
            EXPECT_EQ(StreamClient_Failed, r);
            EXPECT_NE(text.find("TLSClient: mbedtls_x509_crt_parse_file failed: " + std::to_string(expected) + "\n"),
                      std::string::npos)
                << text;
        }
        TLSClient_Dispose(&client);
        Socket_DisposePtr(&g_accepted);
    }
    TCPServer_Dispose(&server);
}
