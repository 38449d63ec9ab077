#pragma once
// The operations of a byte-stream client (TCPClient, TLSClient), stored beside the client pointer
// so that a link layer, an HTTP client or a carrier can drive either without knowing which.
#include <cstdint>

// connect results
inline constexpr int StreamClient_Ready = 0;
inline constexpr int StreamClient_Pending = 2;  // call again later
inline constexpr int StreamClient_Failed = 3;

struct StreamClientInterface {
    void* context;  // the client object
    // StreamClient_Ready, StreamClient_Pending or StreamClient_Failed.
    int (*connect)(void* context, uint64_t now);
    // Bytes read; 0 nothing now; negative: an error or the peer closed the stream.
    int (*read)(void* context, uint8_t* buffer, uint32_t length);
    // Bytes written; 0 would block; negative error.
    int (*write)(void* context, const uint8_t* bytes, uint32_t length);
    // Answers 1.
    int (*disconnect)(void* context);
    // Frees the client and clears the pointer.
    void (*dispose)(void** context);
};
