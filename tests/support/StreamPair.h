#pragma once
// Byte streams for driving link layers in tests, with the operations a wComLink (or any other
// owner of a stream) calls: connect(context, now), read(context, buffer, max),
// write(context, bytes, length), disconnect(context).
//
// MemoryStream: the two ends of an in-memory duplex stream. What one end writes, the other reads.
// Each end records every byte it wrote (the wire as a capture tool would show it) and can be made
// slow (a cap per read or write), blocked (writes accept nothing), broken (writes fail) or hard to
// connect (a queue of connect results).
//
// FdStream: the same operations over a non-blocking file descriptor (one side of a pseudo-terminal
// pair or of a loopback TCP connection).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vz::test {

struct MemoryStreamEnd {
    MemoryStreamEnd* peer = nullptr;
    std::deque<uint8_t> inbound;   // bytes waiting for this end's reads
    std::vector<uint8_t> written;  // everything this end wrote, in order

    size_t readChunk = 512;      // most bytes one read hands out
    long writeChunk = -1;        // most bytes one write accepts; -1 no cap, 0 accepts nothing
    int writeResult = 0;         // when negative, every write answers it (a broken stream)
    int readResult = 0;          // when negative, every read answers it (a broken or closed stream)
    std::deque<int> connectResults;  // answers of the next connects; 0 once empty
    bool dropInboundOnDisconnect = true;  // a new connection does not see the old one's bytes

    int connects = 0;
    int disconnects = 0;
    int reads = 0;
    int writes = 0;

    // Puts bytes where this end's next reads find them (as if the peer had written them).
    void Inject(const std::vector<uint8_t>& bytes) { inbound.insert(inbound.end(), bytes.begin(), bytes.end()); }
    // Takes what this end wrote so far and forgets it.
    std::vector<uint8_t> TakeWritten();

    static int Connect(void* end, uint64_t now);
    static int Read(void* end, uint8_t* buffer, uint32_t max);
    static int Write(void* end, const uint8_t* bytes, uint32_t length);
    static int Disconnect(void* end);
};

struct MemoryStreamPair {
    MemoryStreamEnd a;
    MemoryStreamEnd b;
    MemoryStreamPair() {
        a.peer = &b;
        b.peer = &a;
    }
    MemoryStreamPair(const MemoryStreamPair&) = delete;
    MemoryStreamPair& operator=(const MemoryStreamPair&) = delete;
};

struct FdStream {
    int fd = -1;
    size_t readChunk = 512;  // most bytes one read asks for
    long writeChunk = -1;    // most bytes one write offers; -1 no cap
    int disconnects = 0;

    static int Read(void* stream, uint8_t* buffer, uint32_t max);
    static int Write(void* stream, const uint8_t* bytes, uint32_t length);
    static int Disconnect(void* stream);  // counts only: the test owns the descriptor
};

// A pseudo-terminal pair in raw mode, both sides non-blocking; closed by the destructor.
struct PtyPair {
    int master = -1;
    int slave = -1;
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    bool Ok() const { return master >= 0 && slave >= 0; }
};

// A connected TCP pair over 127.0.0.1 (a listener on a free port, a client, the accepted side),
// both sides non-blocking with Nagle off; closed by the destructor.
struct LoopbackTcpPair {
    int client = -1;
    int server = -1;
    LoopbackTcpPair();
    ~LoopbackTcpPair();
    LoopbackTcpPair(const LoopbackTcpPair&) = delete;
    LoopbackTcpPair& operator=(const LoopbackTcpPair&) = delete;
    bool Ok() const { return client >= 0 && server >= 0; }
};

// Every byte readable from a non-blocking descriptor within `waitMS` of real time, returned as soon
// as `want` bytes arrived (polls; meant for bytes already written by the other side).
std::vector<uint8_t> DrainFd(int fd, size_t want, int waitMS = 2000);
// Writes all bytes to a non-blocking descriptor (polling while it would block); false on error.
bool WriteAllFd(int fd, const std::vector<uint8_t>& bytes, int waitMS = 2000);

// "AA 00 00 BA 61" for diagnostics.
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace vz::test
