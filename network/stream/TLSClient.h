#pragma once
// A TLS stream (mbedTLS) over the program's own non-blocking TCP connection: the server's
// certificate must verify against the CA bundle and match the host name, which is also sent for
// SNI. Connecting never waits: the handshake runs inside the first reads and writes, which
// answer 0 while it needs the network.
//
// Read and write answer bytes moved, 0 for "nothing now", or a negative mbedTLS code: a failed
// verification, a peer that closed the stream (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY or
// MBEDTLS_ERR_SSL_CONN_EOF), a broken connection.
#include <mbedtls/version.h>
// version.h comes first: the other headers read the build configuration it pulls in.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "core/util/wString.h"
#include "network/stream/Socket.h"
#include "network/stream/StreamClientInterface.h"

inline constexpr int TLSClient_State_New = 0;
inline constexpr int TLSClient_State_Pending = 1;
inline constexpr int TLSClient_State_Ready = 3;
inline constexpr int TLSClient_State_Disconnected = 4;
inline constexpr int TLSClient_State_Error = -1;

// Paths of this many bytes or more are refused, never cut.
inline constexpr size_t TLSClient_MaxPath = 1024;

// A CA bundle is parsed once per process and shared by every client that names the same file; it
// is parsed again only when the file changes (another inode, size or modification time). The
// parse is spread over connect calls, about this long each, so that a bundle of many
// certificates never holds one pass of the main loop; connect answers pending meanwhile.
inline constexpr uint32_t TLSClient_CALoadSliceUS = 300;

// The handshake inside the first reads and writes runs for about this long per call (a step that
// has begun is finished), so that its public-key steps, milliseconds each, fall into calls of
// their own.
inline constexpr uint32_t TLSClient_HandshakeSliceUS = 300;

struct TLSClient_CABundle;

struct TLSClient {
    wString host;
    int port;
    int state;
    char caPath[TLSClient_MaxPath];
    Socket* socket;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    TLSClient_CABundle* ca;  // the shared parse of the bundle the configuration points at, or NULL
    uint8_t seeded;
    uint8_t caLoaded;
    uint8_t waiting;     // a refused connect was reported; said once until it connects
    uint8_t configured;  // the configuration and SSL context are set up; a reconnect resets the session
};

// Host, port, state new, the CA bundle of the setting "ca_bundle", no socket, the mbedTLS
// contexts initialised. 0; -1 the host text cannot be made.
[[nodiscard]] int TLSClient_Initialize(TLSClient* client, const char* host, int port);
// 0; -1 allocation or initialisation failed.
[[nodiscard]] int TLSClient_InitializePtr(const char* host, int port, TLSClient** out);
// The CA bundle file for the next connect (a changed path is read again). 0; -1 NULL or a path
// of TLSClient_MaxPath bytes or more (nothing changed).
int TLSClient_SetCABundle(TLSClient* client, const char* path);
// StreamClient_Ready, StreamClient_Pending (name being resolved, or the CA bundle being parsed)
// or StreamClient_Failed. The name is resolved first: a connect that cannot reach anybody costs
// no look at the bundle.
int TLSClient_Connect(TLSClient* client, uint64_t now);
int TLSClient_Read(TLSClient* client, uint8_t* buffer, uint32_t length);
int TLSClient_Write(TLSClient* client, const uint8_t* bytes, uint32_t length);
// Sends the close notification (when a session was set up), closes the socket; state
// disconnected. The seeded generator and the shared CA chain are kept. Answers 1.
int TLSClient_Disconnect(TLSClient* client);
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);
// Frees the shared CA bundles no client uses any more (at shut-down); a later connect parses again.
void TLSClient_DisposeGlobal();
// How many times a CA bundle file was read for parsing since the process started.
uint32_t TLSClient_CABundleReads();

int TLSClient_Interface_Connect(void* context, uint64_t now);
int TLSClient_Interface_Read(void* context, uint8_t* buffer, uint32_t length);
int TLSClient_Interface_Write(void* context, const uint8_t* bytes, uint32_t length);
int TLSClient_Interface_Disconnect(void* context);
void TLSClient_Interface_DisposePtr(void** context);
StreamClientInterface TLSClient_GetInterface(TLSClient* client);
