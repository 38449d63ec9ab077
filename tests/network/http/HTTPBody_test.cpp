// The body framing decoder: the same body whatever the pieces the bytes come in, where a body
// ends, and what it refuses before handing anything on.
#include "network/http/HTTPBody.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the body decoder with no socket: FeedInPieces cuts a raw string into pieces,
// HTTPBody_Feed hands the decoded bytes to a sink, and a Fed brings back what arrived. A sink
// answers 0 to go on and nonzero to stop the body. The decoder's state lives in the HTTPBody and
// not in the Fed, so two FeedInPieces calls on one HTTPBody continue the same body, each with its
// own count and text. HTTPBody_Initialize comes before the first feed and also starts a used
// HTTPBody afresh.
int Append(void* user, const uint8_t* bytes, uint32_t n) {
    static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), n);
    return 0;
}
int Refuse(void*, const uint8_t*, uint32_t) { return 1; }

// Feeds `raw` in pieces of `step` bytes: the body, the bytes taken, and the first negative result.
struct Fed {
    std::string body;
    size_t taken = 0;
    int error = 0;
};
// Moves on by step, not by what was taken, so the rest of a partly taken piece is not offered
// again. That is enough here because a decoder takes less than it is given at the end of the body.
// The step must not be 0 for a non-empty raw, or the loop would not advance.
Fed FeedInPieces(HTTPBody* b, const std::string& raw, size_t step) {
    Fed f;
    for (size_t at = 0; at < raw.size() && f.error == 0; at += step) {
        const size_t n = std::min(step, raw.size() - at);
        const int r = HTTPBody_Feed(b, reinterpret_cast<const uint8_t*>(raw.data() + at), static_cast<uint32_t>(n), Append,
                                    &f.body);
        // A negative result ends the loop and adds nothing to taken, even if part of that piece
        // had already reached the sink.
        if (r < 0) f.error = r;
        else f.taken += static_cast<size_t>(r);
    }
    return f;
}

}  // namespace

TEST(HTTPBody, ChunkedBodiesDecodeTheSameInPiecesOfAnySize) {
    // The binary case states its length because a string made from the bare literal would stop at
    // the NUL: 3 bytes of size line, 4 of data, 2 of line end and 5 of last chunk make 14.
    struct Case {
        const char* what;
        std::string raw;
        std::string body;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"upper-case hex and an extension", "A;ext=\"v\"\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "abc"},
        {"bare line feeds", "3\nabc\n0\n\n", "abc"},
        {"binary data with CR LF inside", std::string("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14), std::string("\r\n\0\n", 4)},
        {"only the last chunk", "0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        // Step 1 splits each CR from its LF and each size from its line end, so the decoder must
        // carry its state between calls. The last step gives the whole body in one call and the
        // foreign bytes in the next.
        for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.raw.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            HTTPBody b;
            ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Chunked, 0, 1000), 0);
            // Bytes after the body belong to no body and are not taken.
            const Fed f = FeedInPieces(&b, c.raw + "NEXT", step);
            EXPECT_EQ(f.error, 0);
            EXPECT_TRUE(f.body == c.body);
            // The first case has 26 raw bytes. In pieces of 7, the fourth holds the last 5 of them
            // plus "NE", so that call must return 5, and the piece "XT" after it 0.
            EXPECT_EQ(f.taken, c.raw.size());
            EXPECT_EQ(HTTPBody_IsDone(&b), 1);
            // Counts the decoded bytes without framing or trailers: 11 for "hello world", though
            // 26 were taken.
            EXPECT_EQ(b.received, c.body.size());
        }
    }
}

TEST(HTTPBody, MalformedOrOversizedChunkedBodiesAreRefused) {
    // With a limit of UINT64_MAX no 64-bit size can exceed the limit, so those two cases are
    // refused by the overflow check alone. The 300 zeros before a 1 spell a small size, so there
    // the length of the line is what counts.
    struct Case {
        const char* what;
        std::string raw;
        uint64_t limit;
        int error;
        std::string delivered;  // what reached the sink before the refusal
    } cases[] = {
        {"no size", "\r\nabc", 100, HTTPBody_Error_Framing, ""},
        {"not hex", "g\r\n", 100, HTTPBody_Error_Framing, ""},
        {"a blank inside the size", "1 0\r\n", 100, HTTPBody_Error_Framing, ""},
        {"data not followed by its line end", "3\r\nabcX", 100, HTTPBody_Error_Framing, "abc"},
        {"CR not followed by LF after data", "3\r\nabc\rX", 100, HTTPBody_Error_Framing, "abc"},
        {"a size line longer than its cap", std::string(300, '0') + "1\r\n", 100, HTTPBody_Error_Framing, ""},
        {"a size that cannot be meant", "fffffffffffffffffff\r\n", UINT64_MAX, HTTPBody_Error_Limit, ""},
        // 2^64 + 1 must not wrap around to a one-byte chunk.
        {"a size that would wrap to a small one", "10000000000000001\r\nx\r\n0\r\n\r\n", UINT64_MAX,
         HTTPBody_Error_Limit, ""},
        {"one chunk over the limit, refused before its data", "b\r\nhello world\r\n", 10, HTTPBody_Error_Limit, ""},
        {"the sum of chunks over the limit", "6\r\nhello \r\n5\r\nworld\r\n", 10, HTTPBody_Error_Limit, "hello "},
        {"a trailer without end", "0\r\n" + std::string(5000, 'x'), 100, HTTPBody_Error_Framing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HTTPBody b;
        ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Chunked, 0, c.limit), 0);
        const Fed f = FeedInPieces(&b, c.raw, c.raw.size());
        EXPECT_EQ(f.error, c.error);
        // Data goes to the sink before the line end behind it is checked, so "abc" arrives
        // although its chunk is then refused. A caller must not treat delivered bytes as a
        // complete body until it is done.
        EXPECT_EQ(f.body, c.delivered);
        EXPECT_EQ(HTTPBody_IsDone(&b), 0);
        // A refused body does not count as ended, so closing it still reports that it is short.
        EXPECT_EQ(HTTPBody_End(&b), HTTPBody_Error_Short);
    }
}

TEST(HTTPBody, LengthUntilCloseAndNoBody) {
    HTTPBody b;
    // A stated length above the limit is refused before a byte is read.
    EXPECT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Length, 11, 10), HTTPBody_Error_Limit);

    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Length, 5, 10), 0);
    // 3 of 5 bytes. The early HTTPBody_End below reports the shortage but does not spoil the
    // state: the next feed still takes the 2 that are missing.
    Fed f = FeedInPieces(&b, "hel", 3);
    EXPECT_EQ(HTTPBody_IsDone(&b), 0);
    EXPECT_EQ(HTTPBody_End(&b), HTTPBody_Error_Short);  // the connection ended early
    // The new Fed replaces the old one, so its body is "lo" and not "hello". The other five pieces
    // are offered to a finished body and add 0.
    f = FeedInPieces(&b, "lo, and more", 2);
    EXPECT_EQ(f.body, "lo");
    EXPECT_EQ(f.taken, 2u);
    EXPECT_EQ(HTTPBody_IsDone(&b), 1);
    EXPECT_EQ(HTTPBody_End(&b), 0);

    // A length of 0 is done at once, without a feed, so a caller need not wait for bytes that will
    // not come.
    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Length, 0, 10), 0);
    EXPECT_EQ(HTTPBody_IsDone(&b), 1);

    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_UntilClose, 0, 8), 0);
    // Exactly the limit is allowed, in pieces of 3, 3 and 2. Without a stated length the decoder
    // cannot know that this was the end until HTTPBody_End tells it.
    f = FeedInPieces(&b, "12345678", 3);
    EXPECT_EQ(f.body, "12345678");
    EXPECT_EQ(HTTPBody_IsDone(&b), 0);
    EXPECT_EQ(HTTPBody_End(&b), 0);  // the close is its end
    EXPECT_EQ(HTTPBody_IsDone(&b), 1);
    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_UntilClose, 0, 8), 0);
    // 9 bytes against a limit of 8 in one piece: the piece is refused whole, and the 8 that would
    // fit do not reach the sink.
    f = FeedInPieces(&b, "123456789", 9);
    EXPECT_EQ(f.error, HTTPBody_Error_Limit);
    EXPECT_EQ(f.body, "");

    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_None, 0, 0), 0);
    EXPECT_EQ(HTTPBody_IsDone(&b), 1);
    f = FeedInPieces(&b, "stray", 5);
    EXPECT_EQ(f.taken, 0u);

    // A sink that refuses stops the body.
    ASSERT_EQ(HTTPBody_Initialize(&b, HTTPBody_Mode_Length, 3, 10), 0);
    // The sink's own answer of 1 does not come through; the caller gets the decoder's negative
    // code instead.
    EXPECT_EQ(HTTPBody_Feed(&b, reinterpret_cast<const uint8_t*>("abc"), 3, Refuse, nullptr), HTTPBody_Error_Sink);
}
