// A request head comes from any host on the network. Whatever its bytes, the handler answers one
// of its codes; only a head that opens with "GET /shelly/" and whose request line ends in
// " HTTP/1.1" gets as far as a message (which no device takes yet, so -7), and nothing it reads
// lies outside the bytes received.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "devices/shelly/Shelly2Connection.h"
#include "devices/shelly/Shelly2Server.h"
#include "fuzz/FuzzSupport.h"
#include "network/stream/Socket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= Shelly2Connection_BufferSize) return 0;
    Shelly2Server server{};
    LinkedList_Initialize(&server.connections);
    LinkedList_Initialize(&server.devices);
    Socket socket{};
    socket.fd = -1;
    socket.address.sin_family = AF_INET;
    socket.address.sin_addr.s_addr = htonl(0x7f000001);
    // The connection's buffer is exactly as the reader leaves it: the bytes and a NUL.
    auto* connection = new Shelly2Connection{};
    connection->server = &server;
    connection->socket = &socket;
    std::memcpy(connection->buffer, data, size);
    connection->buffer[size] = '\0';
    connection->count = static_cast<uint32_t>(size);
    const int r = Shelly2Connection_HandleIncomming(connection, 0);
    VZ_FUZZ_CHECK(r == -1 || r == -2 || r == -3 || r == -4 || r == -5 || r == -7);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (r != -1) VZ_FUZZ_CHECK(text.substr(0, 12) == "GET /shelly/");
    if (r == -7) {
        const size_t line = text.find("\r\n");
        VZ_FUZZ_CHECK(line != std::string_view::npos && line >= 9 && text.substr(line - 9, 9) == " HTTP/1.1");
    }
    delete connection;
    return 0;
}
