// The central server of the pass-time benchmark (bench/pass_times.py): the test peer of
// tests/peers/central as a program of its own, on the real clock. It answers every heartbeat and
// otherwise only listens.
//
// usage: central_peer_server PORT READY_FILE
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "core/SystemClock.h"
#include "tests/peers/central/CentralPeer.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT READY_FILE\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, Stop);
    signal(SIGINT, Stop);
    vz::test::CentralPeer peer(std::atoi(argv[1]));
    if (!peer.Listening()) {
        std::fprintf(stderr, "central_peer_server: cannot listen on %s\n", argv[1]);
        return 1;
    }
    peer.heartbeatAnswer = std::vector<uint8_t>{0x01, 0x00, 0x01};
    if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    while (!g_stop) {
        peer.Work(SystemMonotonicMS());
        // What it received is not looked at: keep the record from growing for hours.
        if (peer.received.size() > 1000) peer.received.clear();
        poll(nullptr, 0, 1);
    }
    return 0;
}
