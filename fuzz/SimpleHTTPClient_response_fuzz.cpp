// A whole response comes from the network, then the server closes. Whatever its bytes, a GET or a
// download ends with exactly one callback and the client gone; a success is a 2xx status with a
// body within its limit (a text in memory, or the downloaded file with exactly the bytes moved),
// and a failed download leaves no file and no temporary file behind.
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/stream/TCPClient.h"

namespace {

std::string g_Folder;

struct Seen {
    int calls = 0;
    int isError = -1;
    int status = 0;
    uint64_t moved = 0;
    bool textOk = true;
};

void Callback(void* user, int isError, SimpleHTTPClient* c) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->isError = isError;
    s->status = c->status;
    s->moved = c->bytesMoved;
    uint32_t n = 0;
    const char* body = SimpleHTTPClient_GetBody(c, &n);
    if (!isError && body) s->textOk = body[n] == '\0' && n <= SimpleHTTPClient_MaxBody;
}

int Entries() {
    int n = 0;
    DIR* d = opendir(g_Folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.' || std::strlen(e->d_name) > 2 ? 1 : 0;
    if (d) closedir(d);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    char folder[] = "/tmp/vz-http-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    g_Folder = folder;
    std::atexit([] { rmdir(g_Folder.c_str()); });
    if (StateMachineWorker_Initialize() != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    const bool download = data[0] & 1;
    ++data;
    --size;
    FuzzClock clock;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const std::string path = g_Folder + "/fw.bin";
    std::remove(path.c_str());

    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(SimpleHTTPClient_Method_GET, "http://127.0.0.1:1/x");
    VZ_FUZZ_CHECK(c != nullptr);
    // The server's end of the pair stands in for the connection.
    auto* tcp = static_cast<TCPClient*>(c->stream.context);
    VZ_FUZZ_CHECK(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &fds[0], &tcp->socket) == 0);
    tcp->state = TCPClient_State_Connected;
    VZ_FUZZ_CHECK(Socket_SetNonBlocking(fds[0]) == 0);
    Seen seen;
    c->callback = Callback;
    c->user = &seen;
    c->timeout = 60000;
    if (download) {
        c->isDownload = 1;
        c->localPath = static_cast<char*>(WAllocator_Alloc(path.size() + 1));
        std::memcpy(c->localPath, path.c_str(), path.size() + 1);
    }
    VZ_FUZZ_CHECK(Buffer_Addsprintf(&c->request, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") > 0);
    size_t off = 0;
    while (off < size) {
        const ssize_t n = send(fds[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);

    StateMachineWorker* task = c->task;
    for (int turn = 0; turn < 100000 && SimpleHTTPClient_Count() > 0; ++turn) {
        clock.now += 1;
        SimpleHTTPClient_TaskFunc(task, clock.now);
    }
    VZ_FUZZ_CHECK(SimpleHTTPClient_Count() == 0);
    VZ_FUZZ_CHECK(seen.calls == 1);
    if (seen.isError == 0) {
        VZ_FUZZ_CHECK(seen.status >= 200 && seen.status <= 299);
        VZ_FUZZ_CHECK(seen.textOk);
    }
    if (download) {
        FILE* f = std::fopen(path.c_str(), "rb");
        VZ_FUZZ_CHECK((f != nullptr) == (seen.isError == 0));
        if (f) {
            std::fseek(f, 0, SEEK_END);
            VZ_FUZZ_CHECK(static_cast<uint64_t>(std::ftell(f)) == seen.moved);
            std::fclose(f);
        }
        VZ_FUZZ_CHECK(Entries() == (seen.isError == 0 ? 1 : 0));
    }
    std::remove(path.c_str());
    close(fds[1]);
    // The worker frees the deleted task.
    uint64_t now = clock.now;
    StateMachineWorker_Work(&now);
    return 0;
}
