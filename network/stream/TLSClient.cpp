#include "network/stream/TLSClient.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509.h>
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
#include <psa/crypto.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Settings.h"
#include "core/WAllocator.h"
#include "network/names/Vore_DNSClient.h"

// One parse of one CA bundle file, shared by the clients that name it.
struct TLSClient_CABundle {
    TLSClient_CABundle* next;
    char path[TLSClient_MaxPath];
    // The file as it was read: a change of any of these makes a new parse.
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    mbedtls_x509_crt chain;
    // While the parse runs: the file text (NUL-terminated), how far the parse got, and the
    // bookkeeping that gives the same result as parsing the whole file at once.
    unsigned char* text;
    size_t textLength;  // with the NUL
    size_t cursor;
    int parsed;       // 0 parsing, 1 done
    int result;       // as mbedtls_x509_crt_parse_file: < 0 unusable, else certificates skipped
    int failed;
    int firstError;
    uint8_t anyParsed;
    uint8_t current;  // the newest parse of its file; an old one goes with its last user
    uint32_t users;   // clients whose configuration points at the chain
};

namespace {

// Every bundle parsed in this process, newest first.
TLSClient_CABundle* s_Bundles = nullptr;
uint32_t s_BundleReads = 0;

void FreeBundle(TLSClient_CABundle* b) {
    for (TLSClient_CABundle** p = &s_Bundles; *p; p = &(*p)->next) {
        if (*p == b) {
            *p = b->next;
            break;
        }
    }
    mbedtls_x509_crt_free(&b->chain);
    WAllocator_Free(b->text);
    WAllocator_Free(b);
}

void ReleaseBundle(TLSClient* client) {
    TLSClient_CABundle* b = client->ca;
    if (!b) return;
    client->ca = nullptr;
    client->caLoaded = 0;
    // The configuration must not point at a chain that may be freed now.
    if (client->configured) mbedtls_ssl_conf_ca_chain(&client->conf, nullptr, nullptr);
    if (b->users > 0) b->users--;
    if (b->users == 0 && !b->current) FreeBundle(b);
}

bool SameFile(const TLSClient_CABundle* b, const struct stat& st) {
    return b->device == st.st_dev && b->inode == st.st_ino && b->size == st.st_size &&
           b->modified.tv_sec == st.st_mtim.tv_sec && b->modified.tv_nsec == st.st_mtim.tv_nsec;
}

uint64_t MonotonicUS() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void FinishParse(TLSClient_CABundle* b, int result) {
    b->result = result;
    b->parsed = 1;
    WAllocator_Free(b->text);
    b->text = nullptr;
    if (result < 0) {
        // Nothing of an unusable bundle is kept; its result stands until the file changes.
        mbedtls_x509_crt_free(&b->chain);
        mbedtls_x509_crt_init(&b->chain);
    }
}

// Parses PEM certificates for about one slice of time, exactly as mbedtls_x509_crt_parse does for
// the whole text: unreadable certificates are counted and skipped, the first error is kept, and
// a text without any usable certificate is an error.
void ParseSlice(TLSClient_CABundle* b) {
    const uint64_t start = MonotonicUS();
    while (b->textLength - b->cursor > 1) {
        mbedtls_pem_context pem;
        mbedtls_pem_init(&pem);
        size_t used = 0;
        int r = mbedtls_pem_read_buffer(&pem, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                        b->text + b->cursor, nullptr, 0, &used);
        if (r == MBEDTLS_ERR_PEM_NO_HEADER_FOOTER_PRESENT) {
            mbedtls_pem_free(&pem);
            break;
        }
        if (r == MBEDTLS_ERR_PEM_BAD_INPUT_DATA) {
            mbedtls_pem_free(&pem);
            return FinishParse(b, r);
        }
        if (r != 0 && used == 0) {
            // Nothing more to read past a broken block: end as at the end of the text.
            mbedtls_pem_free(&pem);
            break;
        }
        b->cursor += used;
        if (r == 0) {
            r = mbedtls_x509_crt_parse_der(&b->chain, pem.buf, pem.buflen);
            if (r == MBEDTLS_ERR_X509_ALLOC_FAILED) {
                mbedtls_pem_free(&pem);
                return FinishParse(b, r);
            }
        }
        mbedtls_pem_free(&pem);
        if (r != 0) {
            if (b->firstError == 0) b->firstError = r;
            b->failed++;
        } else {
            b->anyParsed = 1;
        }
        if (MonotonicUS() - start >= TLSClient_CALoadSliceUS) return;
    }
    FinishParse(b, b->anyParsed ? b->failed : (b->firstError ? b->firstError : MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT));
}

// Reads the file for a new parse. A DER file holds one certificate and is parsed at once.
void StartParse(TLSClient_CABundle* b, FILE* f) {
    s_BundleReads++;
    const size_t n = static_cast<size_t>(b->size);
    b->text = static_cast<unsigned char*>(WAllocator_Alloc(n + 1));
    if (!b->text) return FinishParse(b, MBEDTLS_ERR_PK_ALLOC_FAILED);
    if (n > 0 && std::fread(b->text, 1, n, f) != n) return FinishParse(b, MBEDTLS_ERR_PK_FILE_IO_ERROR);
    b->text[n] = '\0';
    b->textLength = n + 1;
    if (!std::strstr(reinterpret_cast<const char*>(b->text), "-----BEGIN CERTIFICATE-----"))
        return FinishParse(b, mbedtls_x509_crt_parse(&b->chain, b->text, b->textLength));
}

// The shared parse of the client's bundle as the file stands now: 1 ready (client->ca set),
// 0 still parsing, or an mbedTLS error code (< 0) for a file that cannot be read or holds no
// usable certificate.
int UseBundle(TLSClient* client) {
    struct stat st {};
    FILE* f = nullptr;
    // The identity comes from the open file, so that what is read is what was compared.
    if (!(f = std::fopen(client->caPath, "rb")) || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (f) std::fclose(f);
        ReleaseBundle(client);
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    }
    TLSClient_CABundle* b = client->ca;
    if (!(b && b->current && SameFile(b, st))) {
        ReleaseBundle(client);
        b = nullptr;
        for (TLSClient_CABundle* x = s_Bundles; x; x = x->next) {
            if (!x->current || std::strcmp(x->path, client->caPath) != 0) continue;
            if (SameFile(x, st)) {
                b = x;
            } else {
                // The file changed: clients already set up keep the old chain until they go.
                x->current = 0;
                if (x->users == 0) FreeBundle(x);
            }
            break;
        }
        if (!b) {
            b = static_cast<TLSClient_CABundle*>(WAllocator_Calloc(1, sizeof(TLSClient_CABundle)));
            if (!b) {
                std::fclose(f);
                return MBEDTLS_ERR_PK_ALLOC_FAILED;
            }
            std::memcpy(b->path, client->caPath, std::strlen(client->caPath) + 1);
            b->device = st.st_dev;
            b->inode = st.st_ino;
            b->size = st.st_size;
            b->modified = st.st_mtim;
            b->current = 1;
            mbedtls_x509_crt_init(&b->chain);
            b->next = s_Bundles;
            s_Bundles = b;
            StartParse(b, f);
        }
        client->ca = b;
        b->users++;
    }
    std::fclose(f);
    if (!b->parsed) ParseSlice(b);
    if (!b->parsed) return 0;
    if (b->result < 0) return b->result;
    client->caLoaded = 1;
    return 1;
}

// The personalisation string of the random generator: nine characters of this program's own.
constexpr char kPersonalisation[] = "VZ-TLS-01";
static_assert(sizeof(kPersonalisation) - 1 == 9);

// mbedTLS pulls the records through these, over the non-blocking socket. "Nothing now" becomes
// want-read / want-write so that the library asks again later; a peer that closed is the end of
// the stream (0 to the library); every other failure is an error, never "try again".
int SendCallback(void* context, const unsigned char* bytes, size_t length) {
    auto* client = static_cast<TLSClient*>(context);
    if (!client->socket) return MBEDTLS_ERR_NET_SEND_FAILED;
    int n = Socket_Write(client->socket, bytes, length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
    if (n > 0) return n;
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int RecvCallback(void* context, unsigned char* buffer, size_t length) {
    auto* client = static_cast<TLSClient*>(context);
    if (!client->socket) return MBEDTLS_ERR_NET_RECV_FAILED;
    int n = Socket_Read(client->socket, buffer, length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
    if (n > 0) return n;
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    if (n == Socket_PeerClosed) return 0;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool IsRetry(int r) {
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return true;
#endif
#if defined(MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS)
    if (r == MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS) return true;
#endif
#if defined(MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS)
    if (r == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS) return true;
#endif
    return false;
}

// A failed verification says why, once, in words.
void ReportResult(TLSClient* client, int r) {
    if (r != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) return;
    char why[512];
    why[0] = '\0';
    uint32_t flags = mbedtls_ssl_get_verify_result(&client->ssl);
#if !defined(MBEDTLS_X509_REMOVE_INFO)
    if (mbedtls_x509_crt_verify_info(why, sizeof(why), "", flags) < 0) why[0] = '\0';
#endif
    for (char* p = why; *p; ++p)
        if (*p == '\n') *p = ' ';
    std::printf("TLSClient: certificate of %s not accepted (%08x): %s\r\n", client->host.text,
                static_cast<unsigned>(flags), why);
}

int Fail(TLSClient* client) {
    client->state = TLSClient_State_Error;
    return StreamClient_Failed;
}

int Configure(TLSClient* client) {
    int r;
    if (!client->configured) {
        r = mbedtls_ssl_config_defaults(&client->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
        if (r != 0) {
            std::printf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", r);
            return r;
        }
        mbedtls_ssl_conf_authmode(&client->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_rng(&client->conf, mbedtls_ctr_drbg_random, &client->drbg);
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        mbedtls_ssl_conf_min_tls_version(&client->conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
        mbedtls_ssl_conf_min_version(&client->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
        r = mbedtls_ssl_setup(&client->ssl, &client->conf);
        if (r != 0) {
            std::printf("TLSClient: mbedtls_ssl_setup failed: %d\n", r);
            return r;
        }
        client->configured = 1;
    } else {
        // A new connection starts from a clean session, not from the remains of the old one.
        r = mbedtls_ssl_session_reset(&client->ssl);
        if (r != 0) {
            std::printf("TLSClient: mbedtls_ssl_session_reset failed: %d\n", r);
            return r;
        }
    }
    // The shared chain of this connect: after a change of the file it is another one.
    mbedtls_ssl_conf_ca_chain(&client->conf, &client->ca->chain, nullptr);
    r = mbedtls_ssl_set_hostname(&client->ssl, client->host.text);
    if (r != 0) {
        std::printf("TLSClient: mbedtls_ssl_set_hostname failed: %d\n", r);
        return r;
    }
    mbedtls_ssl_set_bio(&client->ssl, client, SendCallback, RecvCallback, nullptr);
    return 0;
}

}  // namespace

int TLSClient_Initialize(TLSClient* client, const char* host, int port) {
    std::memset(client, 0, sizeof(*client));
    client->port = port;
    client->state = TLSClient_State_New;
    mbedtls_ssl_init(&client->ssl);
    mbedtls_ssl_config_init(&client->conf);
    mbedtls_ctr_drbg_init(&client->drbg);
    mbedtls_entropy_init(&client->entropy);
    // The installation's CA bundle; an empty setting leaves the path empty, so that connecting
    // says so and fails.
    (void)TLSClient_SetCABundle(client, Settings_Get("ca_bundle"));
    if (!host || wString_Initialize(&client->host, 64) != 0 || wString_Set(&client->host, host) != 0) {
        TLSClient_Dispose(client);
        return -1;
    }
    return 0;
}

int TLSClient_InitializePtr(const char* host, int port, TLSClient** out) {
    *out = nullptr;
    auto* c = static_cast<TLSClient*>(WAllocator_Calloc(1, sizeof(TLSClient)));
    if (!c) return -1;
    if (TLSClient_Initialize(c, host, port) != 0) {
        WAllocator_Free(c);
        return -1;
    }
    *out = c;
    return 0;
}

int TLSClient_SetCABundle(TLSClient* client, const char* path) {
    if (!path) return -1;
    size_t len = std::strlen(path);
    if (len >= TLSClient_MaxPath) return -1;
    if (std::strcmp(client->caPath, path) == 0) return 0;
    std::memcpy(client->caPath, path, len + 1);
    // The next connect takes the shared chain of the new path.
    client->caLoaded = 0;
    return 0;
}

int TLSClient_Connect(TLSClient* client, uint64_t now) {
    (void)now;
    if (client->state == TLSClient_State_Ready) return StreamClient_Ready;
    int r;
    if (!client->seeded) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        // TLS 1.3 and the PSA-backed parts of the library need the crypto core running.
        if (psa_crypto_init() != PSA_SUCCESS) {
            std::printf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", -1);
            return Fail(client);
        }
#endif
        r = mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy,
                                  reinterpret_cast<const unsigned char*>(kPersonalisation),
                                  sizeof(kPersonalisation) - 1);
        if (r != 0) {
            std::printf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", r);
            return Fail(client);
        }
        client->seeded = 1;
    }
    if (!client->caPath[0]) {
        std::printf("TLSClient: CA bundle path not set.\n");
        return Fail(client);
    }
    uint32_t address = 0;
    r = Vore_DNSClient_Resolve(client->host.text, &address);
    if (r == Vore_DNSClient_Pending) {
        client->state = TLSClient_State_Pending;
        return StreamClient_Pending;
    }
    if (r != Vore_DNSClient_Resolved && r != Vore_DNSClient_ResolvedStale) {
        std::printf("TLSClient: DNS resolve failed: %i\n", r);
        return Fail(client);
    }
    // Only a server that has an address is worth the CA bundle. A positive result counts
    // certificates that could not be read; the rest are used.
    r = UseBundle(client);
    if (r == 0) {
        client->state = TLSClient_State_Pending;
        return StreamClient_Pending;
    }
    if (r < 0) {
        std::printf("TLSClient: mbedtls_x509_crt_parse_file failed: %d\n", r);
        return Fail(client);
    }
    if (client->port < 0 || client->port > 65535) return Fail(client);
    Socket_DisposePtr(&client->socket);
    r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, static_cast<uint16_t>(client->port), nullptr,
                             &client->socket);
    if (r != 0) {
        std::printf("TLSClient: Socket_InitializePtr failed: %d\n", r);
        return Fail(client);
    }
    // An error already pending on the new socket (a refused connect) is not yet a failure: the
    // owner keeps calling within its own time-out, and the next call starts with a new socket.
    if (Socket_GetPendingError(client->socket) != 0) {
        // Said once: the owner calls on every pass until its own time-out.
        if (!client->waiting) std::printf("TLSClient: Socket not connected, waiting for connection...\n");
        client->waiting = 1;
        Socket_DisposePtr(&client->socket);
        client->state = TLSClient_State_Pending;
        return StreamClient_Pending;
    }
    if (Configure(client) != 0) {
        Socket_DisposePtr(&client->socket);
        return Fail(client);
    }
    client->waiting = 0;
    client->state = TLSClient_State_Ready;
    return StreamClient_Ready;
}

namespace {

bool HandshakeOver(const mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    return mbedtls_ssl_is_handshake_over(const_cast<mbedtls_ssl_context*>(ssl)) != 0;
#elif MBEDTLS_VERSION_NUMBER >= 0x03000000
    return ssl->MBEDTLS_PRIVATE(state) == MBEDTLS_SSL_HANDSHAKE_OVER;
#else
    return ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
}

// Moves the handshake on by the steps that fit in about one slice. The steps with a public-key
// operation (the server's certificate chain, its signed key exchange, our own key exchange) take
// milliseconds each; letting the library run the whole handshake in one call would put all of
// them into one pass of the main loop. 1 the handshake is over; 0 not yet (needs the network or
// the next call); else the library's error.
int HandshakeSlice(TLSClient* client) {
    const uint64_t start = MonotonicUS();
    while (!HandshakeOver(&client->ssl)) {
        const int r = mbedtls_ssl_handshake_step(&client->ssl);
        if (r != 0) return IsRetry(r) ? 0 : r;
        if (!HandshakeOver(&client->ssl) && MonotonicUS() - start >= TLSClient_HandshakeSliceUS) return 0;
    }
    return 1;
}

// What a read or write does before it moves data: 1 go on; 0 "nothing now"; else the error.
int HandshakeFirst(TLSClient* client) {
    if (HandshakeOver(&client->ssl)) return 1;
    const int r = HandshakeSlice(client);
    if (r < 0) ReportResult(client, r);
    return r;
}

}  // namespace

int TLSClient_Read(TLSClient* client, uint8_t* buffer, uint32_t length) {
    if (client->state != TLSClient_State_Ready || !client->socket) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (length == 0) return 0;
    int r = HandshakeFirst(client);
    if (r <= 0) return r;
    r = mbedtls_ssl_read(&client->ssl, buffer, length);
    if (r > 0) return r;
    if (IsRetry(r)) return 0;
    // 0 from the library is a transport closed without a close notification: the end of the
    // stream, not "no data yet".
    if (r == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
    ReportResult(client, r);
    return r;
}

int TLSClient_Write(TLSClient* client, const uint8_t* bytes, uint32_t length) {
    if (client->state != TLSClient_State_Ready || !client->socket) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    if (length == 0) return 0;
    int r = HandshakeFirst(client);
    if (r <= 0) return r;
    r = mbedtls_ssl_write(&client->ssl, bytes, length);
    if (r >= 0) return r;
    if (IsRetry(r)) return 0;
    ReportResult(client, r);
    return r;
}

int TLSClient_Disconnect(TLSClient* client) {
    if (client->configured && client->socket && client->state == TLSClient_State_Ready)
        (void)mbedtls_ssl_close_notify(&client->ssl);
    Socket_DisposePtr(&client->socket);
    client->waiting = 0;
    client->state = TLSClient_State_Disconnected;
    return 1;
}

void TLSClient_Dispose(TLSClient* client) {
    if (!client) return;
    TLSClient_Disconnect(client);
    // The SSL context and configuration point at the shared chain: they go before it is released.
    mbedtls_ssl_free(&client->ssl);
    mbedtls_ssl_config_free(&client->conf);
    mbedtls_ctr_drbg_free(&client->drbg);
    mbedtls_entropy_free(&client->entropy);
    ReleaseBundle(client);
    wString_Dispose(&client->host);
    std::memset(client, 0, sizeof(*client));
}

void TLSClient_DisposePtr(TLSClient** client) {
    if (!client || !*client) return;
    TLSClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

void TLSClient_DisposeGlobal() {
    for (TLSClient_CABundle* b = s_Bundles; b;) {
        TLSClient_CABundle* next = b->next;
        b->current = 0;
        if (b->users == 0) FreeBundle(b);
        b = next;
    }
}

uint32_t TLSClient_CABundleReads() { return s_BundleReads; }

int TLSClient_Interface_Connect(void* context, uint64_t now) {
    return TLSClient_Connect(static_cast<TLSClient*>(context), now);
}
int TLSClient_Interface_Read(void* context, uint8_t* buffer, uint32_t length) {
    return TLSClient_Read(static_cast<TLSClient*>(context), buffer, length);
}
int TLSClient_Interface_Write(void* context, const uint8_t* bytes, uint32_t length) {
    return TLSClient_Write(static_cast<TLSClient*>(context), bytes, length);
}
int TLSClient_Interface_Disconnect(void* context) { return TLSClient_Disconnect(static_cast<TLSClient*>(context)); }
void TLSClient_Interface_DisposePtr(void** context) {
    if (!context) return;
    auto* c = static_cast<TLSClient*>(*context);
    TLSClient_DisposePtr(&c);
    *context = nullptr;
}

StreamClientInterface TLSClient_GetInterface(TLSClient* client) {
    return StreamClientInterface{client,
                                 TLSClient_Interface_Connect,
                                 TLSClient_Interface_Read,
                                 TLSClient_Interface_Write,
                                 TLSClient_Interface_Disconnect,
                                 TLSClient_Interface_DisposePtr};
}
