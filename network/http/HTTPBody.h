#pragma once
// The framing of an HTTP/1.1 response body, shared by the socket HTTP clients: a body of a stated
// Content-Length, a chunked body (Transfer-Encoding: chunked, decoded here), a body that lasts
// until the server closes the connection, or no body at all (status 1xx, 204, 304).
//
// The decoder takes the raw bytes as they come off the connection, in pieces of any size, and hands
// the body bytes to a sink. It never allocates: every length a peer states (a chunk size, the sum of
// the chunks) is checked against the limit the owner gives before a byte of it is handed on, and a
// chunk-size or trailer line longer than its cap is refused rather than kept.
#include <cstdint>
#include <type_traits>

inline constexpr int HTTPBody_Mode_None = 0;        // no body
inline constexpr int HTTPBody_Mode_Length = 1;      // exactly `length` bytes
inline constexpr int HTTPBody_Mode_Chunked = 2;     // chunked transfer coding
inline constexpr int HTTPBody_Mode_UntilClose = 3;  // everything up to the end of the connection

// Feed and end results (negative: the body is unusable; the connection must be dropped).
inline constexpr int HTTPBody_Error_Framing = -1;  // not a valid chunked body
inline constexpr int HTTPBody_Error_Limit = -2;    // more body than the owner allows
inline constexpr int HTTPBody_Error_Sink = -3;     // the sink refused the bytes
inline constexpr int HTTPBody_Error_Short = -4;    // the connection ended before the body did

// Longest chunk-size line (size, extensions) and longest trailer line, without the line end.
inline constexpr uint32_t HTTPBody_MaxLine = 256;
// Most trailer bytes after the last chunk (all trailer lines together).
inline constexpr uint32_t HTTPBody_MaxTrailer = 4096;

// The sink: 0 took them all, anything else refuses (the feed then answers HTTPBody_Error_Sink).
typedef int (*HTTPBody_Sink)(void* user, const uint8_t* bytes, uint32_t length);

struct HTTPBody {
    int mode;
    uint64_t limit;      // most body bytes accepted
    uint64_t length;     // Length mode: the stated length
    uint64_t received;   // body bytes handed to the sink so far
    uint64_t chunkLeft;  // Chunked: data bytes left in the current chunk
    int chunkState;      // Chunked: where in the grammar the next byte falls
    uint32_t lineLength; // Chunked: bytes of the size or trailer line held so far
    uint32_t trailer;    // Chunked: trailer bytes seen
    char line[HTTPBody_MaxLine + 1];
    uint8_t done;        // the body is complete; further bytes are not part of it
};
static_assert(std::is_trivially_copyable_v<HTTPBody>);

// Starts a body. A Length body of more than `limit` bytes is refused here, before anything is
// read: 0, or HTTPBody_Error_Limit. Mode None and a Length body of 0 bytes are done at once.
[[nodiscard]] int HTTPBody_Initialize(HTTPBody* body, int mode, uint64_t length, uint64_t limit);
// Decodes raw connection bytes. Answers how many of them belonged to the body (bytes after its end
// are left: they are not part of this response), or a negative HTTPBody_Error_*.
int HTTPBody_Feed(HTTPBody* body, const uint8_t* raw, uint32_t length, HTTPBody_Sink sink, void* user);
// The connection ended: 0 when that completes the body (an until-close body, or one that was done
// already), HTTPBody_Error_Short when the body was cut off.
[[nodiscard]] int HTTPBody_End(HTTPBody* body);
// 1 once the body is complete.
int HTTPBody_IsDone(const HTTPBody* body);
