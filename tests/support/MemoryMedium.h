#pragma once
// A board-store medium in memory for tests: the bytes of a "hardware.dat", with counters,
// injected failures and a power cut after a chosen number of block writes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/hardware/HWFS.h"
#include "devices/hardware/HardwareMemory.h"

namespace vz::test {

class MemoryMedium {
public:
    explicit MemoryMedium(uint32_t size = 32768) : bytes(size, 0) {}

    std::vector<uint8_t> bytes;
    uint32_t reads = 0;
    uint32_t writes = 0;          // writes that reached the medium (a torn one included)
    bool failReads = false;
    bool failWrites = false;
    int64_t cutAfterWrites = -1;  // >= 0: the write after that many is torn, and later ones are lost
    uint32_t tornBytes = 32;      // how much of the torn write reaches the medium
    bool flipOnWrite = false;     // every written block lands with one bit changed

    // Binds a HardwareMemory to this medium.
    void Attach(HardwareMemory* memory) {
        HardwareMemory_Initialize(memory, this, static_cast<uint32_t>(bytes.size()), &Read, &Write);
    }
    uint8_t* Block(uint32_t n) { return bytes.data() + n * HardwareMemory_BlockSize; }

    static int Read(void* user, uint32_t offset, uint8_t* buffer, uint32_t length) {
        auto* m = static_cast<MemoryMedium*>(user);
        m->reads++;
        if (m->failReads || static_cast<uint64_t>(offset) + length > m->bytes.size()) return -1;
        std::memcpy(buffer, m->bytes.data() + offset, length);
        return 0;
    }
    static int Write(void* user, uint32_t offset, const uint8_t* data, uint32_t length) {
        auto* m = static_cast<MemoryMedium*>(user);
        if (m->failWrites || static_cast<uint64_t>(offset) + length > m->bytes.size()) return -1;
        if (m->cutAfterWrites >= 0 && m->writes >= m->cutAfterWrites) {
            if (m->writes == m->cutAfterWrites) {
                std::memcpy(m->bytes.data() + offset, data, length < m->tornBytes ? length : m->tornBytes);
                m->writes++;
            }
            return 0;  // the program does not learn of the cut: it runs on, writing nothing
        }
        std::memcpy(m->bytes.data() + offset, data, length);
        if (m->flipOnWrite && length > 10) m->bytes[offset + 10] ^= 0x01;
        m->writes++;
        return 0;
    }
};

// A mounted store on a medium, for tests of what sits on the store.
struct MemoryStore {
    MemoryMedium medium;
    HardwareMemory memory{};
    HWFS hwfs{};
    int initResult = -1;
    explicit MemoryStore(uint32_t size = 32768) : medium(size) {
        medium.Attach(&memory);
        initResult = HWFS_Initialize(&hwfs, &memory);
    }
    // A store on a copy of existing medium bytes.
    explicit MemoryStore(const std::vector<uint8_t>& bytes) : medium(static_cast<uint32_t>(bytes.size())) {
        medium.bytes = bytes;
        medium.Attach(&memory);
        initResult = HWFS_Initialize(&hwfs, &memory);
    }
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;
};

}  // namespace vz::test
