/*
 * Drives an ASCIICom link by hand over a fake byte stream and a test clock, and checks what it
 * prints, sends, opens and closes. Stream plays the carrier through static functions that get it
 * back as a void pointer; Link initializes a link, copies those functions into it and calls
 * ASCIICom_Work once per clock step. Tests queue bytes with Inject, provoke failures through
 * openResults, readResult or writeCap, and read the outcome from the captured console, the
 * stream's counters and m_State.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "devices/line/CarrierLine.h"
#include "devices/textline/ASCIICom.h"
#include "tests/support/TestSupport.h"

using Console = vz::test::CaptureStdoutShowOnFailure;
using vz::test::TestClock;

namespace {

// A byte stream with the carrier operations the link takes (words 0 to 6 of a carrier line).
struct Stream {
    std::deque<uint8_t> inbound;
    std::string written;
    std::deque<int> openResults;  // 0 once empty
    int readResult = 0;           // negative: reads fail so
    // Negative means no limit; 0 makes Write take nothing and return 0, which the link treats as a
    // failed announcement.
    long writeCap = -1;           // most bytes a write takes
    int opens = 0, closes = 0;

    static int Open(void* s) {
        auto* st = static_cast<Stream*>(s);
        ++st->opens;
        if (st->openResults.empty()) return 0;
        const int r = st->openResults.front();
        st->openResults.pop_front();
        return r;
    }
    static int Close(void* s) { return ++static_cast<Stream*>(s)->closes, 1; }
    // Hands over as much as fits in max, so a whole injected text can arrive in one read, and
    // returns 0 when nothing waits. A negative readResult leaves the queued bytes in place.
    static int Read(void* s, uint8_t* buffer, uint32_t max) {
        auto* st = static_cast<Stream*>(s);
        if (st->readResult < 0) return st->readResult;
        uint32_t n = 0;
        while (n < max && !st->inbound.empty()) {
            buffer[n++] = st->inbound.front();
            st->inbound.pop_front();
        }
        return static_cast<int>(n);
    }
    static int Write(void* s, const uint8_t* bytes, uint32_t length) {
        auto* st = static_cast<Stream*>(s);
        uint32_t n = length;
        if (st->writeCap >= 0 && n > static_cast<uint32_t>(st->writeCap)) n = static_cast<uint32_t>(st->writeCap);
        st->written.append(reinterpret_cast<const char*>(bytes), n);
        return static_cast<int>(n);
    }
    void Inject(const std::string& text) { inbound.insert(inbound.end(), text.begin(), text.end()); }

    CARRIER_LINE Carrier() {
        return CARRIER_LINE{this, Open, nullptr, nullptr, Read, Write, Close, nullptr};
    }
};

// A link with the carrier copied in, as the text-line block does when it starts it.
struct Link {
    ASCIICom* link = nullptr;
    Stream stream;
    explicit Link(bool withClose = true) {
        EXPECT_EQ(ASCIICom_Initialize("", 512, &link), 0);
        const CARRIER_LINE c = stream.Carrier();
        link->m_Context = c.context;
        link->m_Open = c.Open;
        link->m_FlushRX = c.FlushRX;
        link->m_FlushTX = c.FlushTX;
        link->m_Read = c.Read;
        link->m_Write = c.Write;
        link->m_Close = withClose ? c.Close : nullptr;
    }
    ~Link() {
        // Dispose does not release the block itself, so wFree has to follow it.
        ASCIICom_Dispose(link);
        wFree(link);
    }
    // A copy would free the same link twice, and its m_Context would still point at the first
    // object's stream.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Works first and advances the clock afterwards, so Run(clock, 5) calls the link at 0, 1, 2, 3
    // and 4 ms from now.
    void Run(TestClock& clock, int steps, uint64_t msPerStep = 1) {
        for (int i = 0; i < steps; ++i) {
            ASCIICom_Work(link, clock.Monotonic());
            clock.Advance(msPerStep);
        }
    }
};

// The console lines without their time stamps.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        // The prefix cut below is 21 characters: 19 of date and time, then a colon and a space.
        std::string line = text.substr(start, end - start);
        // wrintf's "%Y-%m-%d %H:%M:%S: " prefix
        if (line.size() > 21 && line[4] == '-' && line[19] == ':') line = line.substr(21);
        out.push_back(line);
        start = end + 2;
    }
    return out;
}

size_t Count(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (const auto& l : lines) n += (l == what);
    return n;
}

}  // namespace

TEST(ASCIICom, ConnectsAnnouncesItselfAndCutsMessagesAtSpaces) {
    TestClock clock;
    Console out;
    Link l;
    l.stream.Inject("junk");  // waiting before the link connects: dropped
    l.Run(clock, 5);
    EXPECT_EQ(l.stream.opens, 1);
    EXPECT_EQ(l.stream.written, " ");
    l.stream.Inject("ab cd ");
    l.Run(clock, 3);
    const auto lines = Lines(out.Text());
    // The junk must not appear here. A read's bytes are echoed without a line break, so the first
    // message shares its line with the echo "ab cd ".
    const std::vector<std::string> want = {
        "ASCIICom_STATE_INITIALIZED", "ASCIICom_STATE_CONNECT", "ASCIICom_STATE_CONNECTING",
        "ASCIICom_STATE_CONNECTED",   "ASCIICom_STATE_WORKING", "restart_read",
        "ab cd Message: \"ab\"",      "Message: \"cd\"",
    };
    EXPECT_EQ(lines, want);
}

TEST(ASCIICom, MessagesOverReadsAndOverTheBuffer) {
    // Without a space the link cuts a message at seven bytes: "abcdefgh" gives "abcdefg" and one
    // warning, and the h is kept to open the next message, so "ij k " yields "hij" and "k". The
    // control-byte text passes its length of 11, since a plain C string would end at the zero
    // byte.
    struct Case {
        const char* name;
        std::vector<std::string> reads;  // one read each
        std::vector<std::string> messages;
        size_t warnings;
    } cases[] = {
        {"a word over two reads", {"hel", "lo "}, {"hello"}, 0},
        {"eight bytes without a space", {"abcdefgh"}, {"abcdefg"}, 1},
        {"a long word then a short one", {"abcdefgh", "ij k "}, {"abcdefg", "hij", "k"}, 1},
        {"empty messages between spaces", {"  x "}, {"", "", "x"}, 0},
        {"control bytes shown escaped", {std::string("a\x1b[2J\n b\0c ", 11)}, {"a\\x1b[2J\\x0a", "b\\x00c"}, 0},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Link l;
        l.Run(clock, 6);
        for (const std::string& r : c.reads) {
            l.stream.Inject(r);
            // The steps between texts let the link take one before the next is queued; otherwise
            // Read would join them.
            l.Run(clock, 2);
        }
        const auto lines = Lines(out.Text());
        std::vector<std::string> messages;
        for (const auto& line : lines) {
            const size_t at = line.find("Message: \"");
            // Skips the 10 characters up to the opening quote and drops the closing one: for
            // Message: "ab", 13 long and found at 0, it takes substr(10, 2).
            if (at != std::string::npos) messages.push_back(line.substr(at + 10, line.size() - at - 11));
        }
        EXPECT_EQ(messages, c.messages) << c.name;
        size_t warnings = 0;
        for (const auto& line : lines) warnings += line.find("Warning! ASCIICom buffer full!") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings) << c.name;
        for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.name;
    }
}

TEST(ASCIICom, FailuresCloseTheCarrierAndConnectAgainAfterASecond) {
    struct Case {
        const char* name;
        int openResult;
        int firstReadResult;
        long writeCap;
        int failedMS;  // how long the link stays FAILED
    } cases[] = {
        {"open refused", 3, 0, -1, 1000},
        {"first read fails", 0, -1, -1, 1000},
        {"announcement cut short", 0, 0, 0, 5000},
    };
    for (const Case& c : cases) {
        TestClock clock;
        Console out;
        Link l;
        // One result for the first open; the second open finds the queue empty and succeeds.
        l.stream.openResults = {c.openResult};
        l.stream.readResult = c.firstReadResult;
        l.stream.writeCap = c.writeCap;
        l.Run(clock, 5);
        l.stream.readResult = 0;
        l.stream.writeCap = -1;
        // FAILED (printed on every step) until its deadline, then the carrier is closed and,
        // after a second, opened again.
        l.Run(clock, c.failedMS - 10);
        EXPECT_EQ(l.stream.closes, 0) << c.name;
        // With a 1000 ms wait, 995 steps have run before this line and 1005 after it, so the
        // deadline must fall in between.
        l.Run(clock, 10);
        EXPECT_EQ(l.stream.closes, 1) << c.name;
        EXPECT_EQ(l.stream.opens, 1) << c.name;
        l.Run(clock, 990);
        EXPECT_EQ(l.stream.opens, 1) << c.name;
        l.Run(clock, 20);
        EXPECT_EQ(l.stream.opens, 2) << c.name;
        l.Run(clock, 5);
        EXPECT_EQ(l.stream.written.back(), ' ') << c.name;
        const auto lines = Lines(out.Text());
        EXPECT_GE(Count(lines, "ASCIICom_STATE_FAILED"), static_cast<size_t>(c.failedMS - 20)) << c.name;
        EXPECT_EQ(Count(lines, "ASCIICom_STATE_DISCONNECTING"), 1u) << c.name;
        EXPECT_GE(Count(lines, "ASCIICom_STATE_DISCONNECTED"), 990u) << c.name;
        EXPECT_EQ(Count(lines, "ASCIICom_STATE_WORKING"), 1u) << c.name;
    }
}

TEST(ASCIICom, ReadErrorsEndTheConnectionOnlyAfterFiveSeconds) {
    TestClock clock;
    Console out;
    Link l;
    l.Run(clock, 6);
    l.stream.readResult = -1;
    l.Run(clock, 4900, 1);
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_RECEIVE);
    // A good read in between starts the five seconds again.
    l.stream.readResult = 0;
    l.Run(clock, 1);
    l.stream.readResult = -1;
    // Added to the 4900 ms before, this is far beyond five seconds, so staying in RECEIVE shows
    // that the one good read restarted the count. The next 20 steps bring it to 5010 ms.
    l.Run(clock, 4990, 1);
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_RECEIVE);
    l.Run(clock, 20, 1);
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_FAILED);
    // Failing does not close the carrier at once; that comes after the FAILED wait.
    EXPECT_EQ(l.stream.closes, 0);
}

TEST(ASCIICom, IncompleteCarrierNeverStarts) {
    TestClock clock;
    Console out;
    Link l(false);  // no Close operation
    l.Run(clock, 100);
    EXPECT_EQ(l.link->m_State, ASCIICom_STATE_INITIALIZED);
    EXPECT_EQ(l.stream.opens, 0);
    EXPECT_EQ(Count(Lines(out.Text()), "ASCIICom_STATE_INITIALIZED"), 1u);

    ASCIICom* link = nullptr;
    // Allocation is made to fail for this one call, which must answer -1 and leave the caller's
    // pointer null.
    WAllocator_FailAfter(1);
    EXPECT_EQ(ASCIICom_Initialize(" ", 7, &link), -1);
    WAllocator_FailAfter(0);
    EXPECT_EQ(link, nullptr);
}
