// A whole response comes from the network, then the server closes. Whatever its bytes, the
// request ends with exactly one final event (done or failed), the client is idle again and holds
// no more body than its limit; done means the body's framing was complete.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/StateMachineWorker.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/http/wHTTPClient.h"

namespace {

struct Seen {
    int finals = 0;
    int last = -1;
};

int Callback(wHTTPClient*, int event, void* user) {
    auto* s = static_cast<Seen*>(user);
    if (event == wHTTPClient_Event_Done || event == wHTTPClient_Event_Error) {
        ++s->finals;
        s->last = event;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    if (StateMachineWorker_Initialize() != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0;
    FuzzClock clock;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    wHTTPClient* c = nullptr;
    VZ_FUZZ_CHECK(wHTTPClient_Initialize("127.0.0.1", 1, &c) == 0);
    VZ_FUZZ_CHECK(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &fds[0], &c->tcp->socket) == 0);
    VZ_FUZZ_CHECK(Socket_SetNonBlocking(fds[0]) == 0);
    c->tcp->state = TCPClient_State_Connected;
    c->keepAlive = 1;  // the connection stays the pair's until the client ends
    Seen seen;
    VZ_FUZZ_CHECK(wHTTPClient_GET(c, "/x", Callback, 60, &seen) == 0);
    size_t off = 0;
    while (off < size) {
        const ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    for (int turn = 0; turn < 100000 && seen.finals == 0; ++turn) {
        clock.now += 1;
        wHTTPClient_Work(c->task, clock.now);
    }
    VZ_FUZZ_CHECK(seen.finals == 1);
    VZ_FUZZ_CHECK(c->state == wHTTPClient_State_Idle);
    VZ_FUZZ_CHECK(c->body.length <= wHTTPClient_MaxBody);
    if (seen.last == wHTTPClient_Event_Done) VZ_FUZZ_CHECK(HTTPBody_IsDone(&c->decoder));
    wHTTPClient_Dispose(c);
    close(fds[1]);
    uint64_t now = clock.now;
    StateMachineWorker_Work(&now);
    return 0;
}
