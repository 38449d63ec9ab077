// A time server's answer comes from the network. Whatever its bytes, the parse takes it only when
// it is a server's answer (mode 4) to our request (our transmit time echoed), synchronised, with a
// non-zero stratum and a non-zero transmit time; then the time is the transmit seconds since 1900
// moved to 1970 in 32 bits, in whole seconds. Anything else leaves the time untouched.
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "network/names/NTPClient.h"

namespace {

// The transmit time of the request the seeds answer.
const uint8_t kOurs[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Check(const uint8_t* data, size_t size, const uint8_t* ours) {
    const uint64_t untouched = 0x5A5A5A5A5A5A5A5Aull;
    uint64_t ms = untouched;
    const int r = NTPClient_ParseAnswer(data, static_cast<uint32_t>(size), ours, &ms);
    VZ_FUZZ_CHECK(r <= 0 && r >= NTPClient_Answer_Originate);
    const bool valid = size >= 48 && (data[0] & 7) == 4 && (data[0] >> 6) != 3 && data[1] != 0 &&
                       std::memcmp(data + 24, ours, 8) == 0 && (Get32(data + 40) != 0 || Get32(data + 44) != 0);
    VZ_FUZZ_CHECK((r == NTPClient_Answer_Taken) == valid);
    if (!valid) {
        VZ_FUZZ_CHECK(ms == untouched);
        return;
    }
    VZ_FUZZ_CHECK(ms == static_cast<uint64_t>(static_cast<uint32_t>(Get32(data + 40) - 2208988800u)) * 1000u);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    Check(data, size, kOurs);
    // Also with the answer's own originate time as ours, so that the later checks are reached.
    if (size >= 32) {
        uint8_t echoed[8];
        std::memcpy(echoed, data + 24, 8);
        Check(data, size, echoed);
    }
    return 0;
}
