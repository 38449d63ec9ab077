#pragma once
// Helpers of the network peer tests: dnsmasq as the resolver, and a driven main loop.
#include <poll.h>

#include <memory>
#include <string>

#include "core/StateMachineWorker.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

// dnsmasq on 127.0.0.1:port serving only what `records` says (dnsmasq options), logging the
// queries it gets to `log`. Waits until it serves (it also listens on TCP); NULL when it did not
// come up.
inline std::unique_ptr<BackgroundProcess> StartDnsmasq(int port, const std::string& records, const std::string& log) {
    std::string cmd = "exec dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces"
                      " --listen-address=127.0.0.1 --port=" +
                      std::to_string(port) + " --pid-file= --log-queries --log-facility=" + log + " " + records +
                      " >dnsmasq.out 2>&1";
    auto p = std::make_unique<BackgroundProcess>(cmd);
    if (!WaitForTcpPort(port, 5000)) return nullptr;
    return p;
}

// Worker passes 10 ms of driven time apart, with a ms of real time for the peers between them,
// until `done` answers true or `passes` passes were made. Answers what `done` last said.
template <typename F>
bool DriveUntil(TestClock& clock, F done, int passes = 3000) {
    for (int i = 0; i < passes; ++i) {
        if (done()) return true;
        poll(nullptr, 0, 1);
        clock.Advance(10);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
    }
    return done();
}

}  // namespace vz::test
