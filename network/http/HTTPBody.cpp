#include "network/http/HTTPBody.h"

#include <algorithm>
#include <cstring>

namespace {

// Where the next byte of a chunked body falls.
constexpr int kSizeLine = 0;  // chunk-size [; extensions] line end
constexpr int kData = 1;      // chunk data
constexpr int kDataCR = 2;    // the line end after the data: CR or LF
constexpr int kDataLF = 3;    // the LF after that CR
constexpr int kTrailer = 4;   // trailer lines up to the empty one

// A chunk size beyond this cannot be meant (and would overflow the sums below).
constexpr uint64_t kMaxChunk = uint64_t{1} << 60;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size of a chunk-size line: hex digits, then optional blanks and extensions after ";".
// 0 and the size, or HTTPBody_Error_Framing / HTTPBody_Error_Limit.
int ParseSizeLine(const char* line, uint32_t n, uint64_t* size) {
    uint32_t i = 0;
    uint64_t v = 0;
    while (i < n && HexValue(line[i]) >= 0) {
        // Checked before the digit is added: a sum that wrapped would pass for a small size.
        if (v > kMaxChunk / 16) return HTTPBody_Error_Limit;
        v = v * 16 + static_cast<uint64_t>(HexValue(line[i]));
        ++i;
    }
    if (i == 0) return HTTPBody_Error_Framing;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < n && line[i] != ';') return HTTPBody_Error_Framing;
    // Extensions carry nothing this program uses; only control bytes are refused in them.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return HTTPBody_Error_Framing;
    }
    *size = v;
    return 0;
}

int Deliver(HTTPBody* body, const uint8_t* bytes, uint32_t n, HTTPBody_Sink sink, void* user) {
    if (n == 0) return 0;
    if (body->received + n > body->limit) return HTTPBody_Error_Limit;
    if (sink && sink(user, bytes, n) != 0) return HTTPBody_Error_Sink;
    body->received += n;
    return 0;
}

int FeedChunked(HTTPBody* body, const uint8_t* raw, uint32_t length, HTTPBody_Sink sink, void* user) {
    uint32_t i = 0;
    while (i < length && !body->done) {
        switch (body->chunkState) {
        case kSizeLine: {
            const char c = static_cast<char>(raw[i++]);
            if (c != '\n') {
                if (body->lineLength >= HTTPBody_MaxLine) return HTTPBody_Error_Framing;
                body->line[body->lineLength++] = c;
                break;
            }
            uint32_t n = body->lineLength;
            if (n > 0 && body->line[n - 1] == '\r') --n;
            body->line[n] = '\0';
            body->lineLength = 0;
            uint64_t size = 0;
            const int r = ParseSizeLine(body->line, n, &size);
            if (r != 0) return r;
            if (size > body->limit - body->received) return HTTPBody_Error_Limit;
            body->chunkLeft = size;
            body->chunkState = size == 0 ? kTrailer : kData;
            break;
        }
        case kData: {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(body->chunkLeft, length - i));
            const int r = Deliver(body, raw + i, n, sink, user);
            if (r != 0) return r;
            i += n;
            body->chunkLeft -= n;
            if (body->chunkLeft == 0) body->chunkState = kDataCR;
            break;
        }
        case kDataCR: {
            const uint8_t c = raw[i++];
            if (c == '\r') body->chunkState = kDataLF;
            else if (c == '\n') body->chunkState = kSizeLine;
            else return HTTPBody_Error_Framing;
            break;
        }
        case kDataLF:
            if (raw[i++] != '\n') return HTTPBody_Error_Framing;
            body->chunkState = kSizeLine;
            break;
        case kTrailer: {
            const char c = static_cast<char>(raw[i++]);
            if (++body->trailer > HTTPBody_MaxTrailer) return HTTPBody_Error_Framing;
            if (c == '\n') {
                // The empty line ends the trailer, and with it the body.
                if (body->lineLength == 0) body->done = 1;
                body->lineLength = 0;
            } else if (c != '\r' || body->lineLength > 0) {
                // A trailer field is read past, not kept; a CR only counts as part of the line end.
                ++body->lineLength;
            }
            break;
        }
        default:
            return HTTPBody_Error_Framing;
        }
    }
    return static_cast<int>(i);
}

}  // namespace

int HTTPBody_Initialize(HTTPBody* body, int mode, uint64_t length, uint64_t limit) {
    std::memset(body, 0, sizeof(*body));
    body->mode = mode;
    body->limit = limit;
    body->length = length;
    body->chunkState = kSizeLine;
    switch (mode) {
    case HTTPBody_Mode_None:
        body->done = 1;
        return 0;
    case HTTPBody_Mode_Length:
        if (length > limit) return HTTPBody_Error_Limit;
        body->done = length == 0 ? 1 : 0;
        return 0;
    case HTTPBody_Mode_Chunked:
    case HTTPBody_Mode_UntilClose:
        return 0;
    default:
        body->mode = HTTPBody_Mode_None;
        body->done = 1;
        return HTTPBody_Error_Framing;
    }
}

int HTTPBody_Feed(HTTPBody* body, const uint8_t* raw, uint32_t length, HTTPBody_Sink sink, void* user) {
    if (body->done || length == 0) return 0;
    // A feed never answers more than fits in its int result.
    length = std::min<uint32_t>(length, INT32_MAX);
    switch (body->mode) {
    case HTTPBody_Mode_Length: {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(body->length - body->received, length));
        const int r = Deliver(body, raw, n, sink, user);
        if (r != 0) return r;
        if (body->received == body->length) body->done = 1;
        return static_cast<int>(n);
    }
    case HTTPBody_Mode_Chunked:
        return FeedChunked(body, raw, length, sink, user);
    case HTTPBody_Mode_UntilClose: {
        const int r = Deliver(body, raw, length, sink, user);
        if (r != 0) return r;
        return static_cast<int>(length);
    }
    default:
        return 0;
    }
}

int HTTPBody_End(HTTPBody* body) {
    if (body->done) return 0;
    if (body->mode == HTTPBody_Mode_UntilClose) {
        body->done = 1;
        return 0;
    }
    return HTTPBody_Error_Short;
}

int HTTPBody_IsDone(const HTTPBody* body) { return body->done ? 1 : 0; }
