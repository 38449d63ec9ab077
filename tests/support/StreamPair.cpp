/*
 * Provides byte streams for tests: in-memory ends with scripted results, a wrapper around a
 * descriptor, and connected descriptor pairs made from a pseudo-terminal or loopback TCP. The
 * static Read and Write functions take their stream as a void pointer and share one convention:
 * the number of bytes moved, 0 when none moved, negative for a failed line. A memory end writes
 * straight into its peer's inbound queue, from which the peer's Read takes. DrainFd and WriteAllFd
 * work on bare descriptors and wait for a limited time.
 */
#include "tests/support/StreamPair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vz::test {

std::vector<uint8_t> MemoryStreamEnd::TakeWritten() {
    std::vector<uint8_t> out;
    // The swap empties the member, so the next call answers only what was written since.
    out.swap(written);
    return out;
}

int MemoryStreamEnd::Connect(void* end, uint64_t) {
    auto* e = static_cast<MemoryStreamEnd*>(end);
    ++e->connects;
    // Scripted results are used up one per call: with -1 and 0 queued, the first call fails, the
    // second succeeds, and later ones succeed by default.
    if (e->connectResults.empty()) return 0;
    const int r = e->connectResults.front();
    e->connectResults.pop_front();
    return r;
}

int MemoryStreamEnd::Read(void* end, uint8_t* buffer, uint32_t max) {
    auto* e = static_cast<MemoryStreamEnd*>(end);
    ++e->reads;
    // A scripted error comes before waiting bytes, which stay queued for when it is lifted.
    if (e->readResult < 0) return e->readResult;
    if (max == 0 || e->inbound.empty()) return 0;
    // With a readChunk of 3 and 10 bytes waiting, a large buffer gets 3, 3, 3 and 1, as from a
    // line that delivers in pieces.
    const size_t n = std::min({static_cast<size_t>(max), e->readChunk, e->inbound.size()});
    std::copy_n(e->inbound.begin(), n, buffer);
    e->inbound.erase(e->inbound.begin(), e->inbound.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

int MemoryStreamEnd::Write(void* end, const uint8_t* bytes, uint32_t length) {
    auto* e = static_cast<MemoryStreamEnd*>(end);
    ++e->writes;
    if (e->writeResult < 0) return e->writeResult;
    if (length == 0) return 0;
    size_t n = static_cast<size_t>(length);
    // A negative writeChunk means no limit, and 0 takes nothing, like a full transmit buffer. The
    // caller has to offer the rest again.
    if (e->writeChunk >= 0) n = std::min(n, static_cast<size_t>(e->writeChunk));
    e->written.insert(e->written.end(), bytes, bytes + n);
    if (e->peer) e->peer->inbound.insert(e->peer->inbound.end(), bytes, bytes + n);
    return static_cast<int>(n);
}

int MemoryStreamEnd::Disconnect(void* end) {
    auto* e = static_cast<MemoryStreamEnd*>(end);
    ++e->disconnects;
    if (e->dropInboundOnDisconnect) e->inbound.clear();
    return 1;
}

int FdStream::Read(void* stream, uint8_t* buffer, uint32_t max) {
    auto* s = static_cast<FdStream*>(stream);
    if (s->fd < 0) return -1;
    const size_t n = std::min(static_cast<size_t>(max), s->readChunk);
    const ssize_t r = ::read(s->fd, buffer, n);
    // No data yet and an interrupted call count as 0 bytes, so that a polling caller simply tries
    // again.
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(r);
}

int FdStream::Write(void* stream, const uint8_t* bytes, uint32_t length) {
    auto* s = static_cast<FdStream*>(stream);
    if (s->fd < 0) return -1;
    size_t n = static_cast<size_t>(length);
    if (s->writeChunk >= 0) n = std::min(n, static_cast<size_t>(s->writeChunk));
    // Tried first because MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // would end the test. A pseudo-terminal is no socket, fails with ENOTSOCK and takes the plain
    // write.
    const ssize_t r = ::send(s->fd, bytes, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) {
        const ssize_t w = ::write(s->fd, bytes, n);
        if (w < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return static_cast<int>(w);
    }
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(r);
}

int FdStream::Disconnect(void* stream) {
    ++static_cast<FdStream*>(stream)->disconnects;
    return 1;
}

namespace {
bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

PtyPair::PtyPair() {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        // Both are reset together, so a test of either one tells whether the pair exists.
        master = slave = -1;
        return;
    }
    // Raw on both sides: no echo, no line editing, every byte passes as it is.
    tcsetattr(master, TCSANOW, &raw);
    if (!SetNonBlocking(master) || !SetNonBlocking(slave)) {
        close(master);
        close(slave);
        master = slave = -1;
    }
}

PtyPair::~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

LoopbackTcpPair::LoopbackTcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the kernel picks a free port
    socklen_t len = sizeof(addr);
    // getsockname comes after bind because only then is the port the kernel picked known; connect
    // needs it.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards. Both calls rely on blocking sockets, which is why non-blocking mode
    // is set last.
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (client >= 0) close(client);
        client = -1;
        close(listener);
        return;
    }
    server = accept(listener, nullptr, nullptr);
    close(listener);
    if (server < 0) {
        close(client);
        client = -1;
        return;
    }
    const int one = 1;
    // Small writes leave at once instead of being held back to be joined with later ones.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SetNonBlocking(client);
    SetNonBlocking(server);
}

LoopbackTcpPair::~LoopbackTcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

std::vector<uint8_t> DrainFd(int fd, size_t want, int waitMS) {
    std::vector<uint8_t> out;
    int waited = 0;
    // The time is counted in poll rounds of up to 10 ms, not by the clock: a waitMS of 20 allows
    // three rounds, and 0 still allows one.
    while (out.size() < want && waited <= waitMS) {
        uint8_t chunk[4096];
        const ssize_t r = ::read(fd, chunk, sizeof(chunk));
        if (r > 0) {
            // The chunk is added whole, so the result can be longer than want.
            out.insert(out.end(), chunk, chunk + r);
            continue;
        }
        if (r == 0) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        waited += 10;
    }
    return out;
}

bool WriteAllFd(int fd, const std::vector<uint8_t>& bytes, int waitMS) {
    size_t done = 0;
    int waited = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // On false some of the bytes may already have been written; the count is not reported.
        if (waited > waitMS) return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
        waited += 10;
    }
    return true;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes before each byte but the first: 0x01 and 0xAB give "01 AB". Space,
        // two digits and the terminator fill the four characters exactly.
        std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

}  // namespace vz::test
