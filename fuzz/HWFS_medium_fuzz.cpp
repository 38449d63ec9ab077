// The board store's reader on arbitrary "hardware.dat" contents. Input: one mode byte, then the
// first bytes of the 32 KB medium (the rest zeros). With bit 0 of the mode set, every block's
// CRC is made right first, so that mutated tables and chains get past the CRC check.
//
// Whatever the medium holds: starting the store never fails badly; once started, every chain
// names only blocks in use and no block is on two chains; every path the table gives opens and
// reads within bounds; and a record saved reads back the same, now and after another start.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/crc16.h"
#include "devices/hardware/HWFS.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr uint32_t kMediumSize = 32768;

struct Medium {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kMediumSize, 0);
};

int Read(void* user, uint32_t offset, uint8_t* buffer, uint32_t length) {
    auto* m = static_cast<Medium*>(user);
    if (static_cast<uint64_t>(offset) + length > m->bytes.size()) return -1;
    std::memcpy(buffer, m->bytes.data() + offset, length);
    return 0;
}

int Write(void* user, uint32_t offset, const uint8_t* data, uint32_t length) {
    auto* m = static_cast<Medium*>(user);
    if (static_cast<uint64_t>(offset) + length > m->bytes.size()) return -1;
    std::memcpy(m->bytes.data() + offset, data, length);
    return 0;
}

void CheckChains(HWFS* fs) {
    std::vector<uint8_t> owned(512, 0);
    for (uint32_t i = 1; i < HWFS_StoredEntries; i++) {
        const HWFS_Entry& e = fs->m_Table[i];
        if (e.m_Type != HWFS_Type_File) continue;
        uint32_t b = e.m_StartBlock;
        for (uint32_t steps = 0; b != 0; steps++) {
            VZ_FUZZ_CHECK(steps < 512);
            VZ_FUZZ_CHECK(b >= HWFS_FirstDataBlock && b < 512);
            VZ_FUZZ_CHECK(!owned[b]);
            owned[b] = 1;
            VZ_FUZZ_CHECK(!HardwareMemory_IsFree(HardwareMemory_ReadBlockHeader(fs->m_Memory, b)));
            uint8_t* p = nullptr;
            if (HardwareMemory_ReadBlock(fs->m_Memory, b, &p) != 0 || p[0] != HWFS_BlockType_Data) break;
            b = static_cast<uint32_t>((p[1] << 8) | p[2]);
            if (b != 0 && (b < HWFS_FirstDataBlock || b >= 512)) break;  // reads stop there too
        }
    }
}

void ReadEverything(HWFS* fs) {
    for (uint32_t i = 0; i < HWFS_StoredEntries; i++) {
        const HWFS_Entry& e = fs->m_Table[i];
        if (e.m_Type != HWFS_Type_File && e.m_Type != HWFS_Type_Directory) continue;
        const std::string path = HWFS_GetPathFromTableIndex(fs, static_cast<int>(i));
        VZ_FUZZ_CHECK(path.size() < 1200);
        if (path.empty()) continue;  // a parent loop: no path
        const int fd = HWFS_Open(fs, path.c_str(), e.m_Type == HWFS_Type_File ? "r" : "d");
        if (fd < 0) continue;  // a name shadowed by an earlier entry of another kind
        VZ_FUZZ_CHECK(fd < HWFS_MaxFiles);
        if (e.m_Type == HWFS_Type_File) {
            uint8_t buf[97];
            for (int k = 0; k < 400; k++) {
                const int n = HWFS_Read(fs, fd, buf, sizeof buf);
                if (n < 0) break;
                VZ_FUZZ_CHECK(n <= static_cast<int>(sizeof buf));
            }
        }
        VZ_FUZZ_CHECK(HWFS_Close(fs, fd) == 0);
    }
}

std::string LoadRecord(HWFS* fs) {
    const int fd = HWFS_Open(fs, "/PIO/0.pio", "r");
    if (fd < 0) return "";
    std::string out(80, '\0');
    const int n = HWFS_Read(fs, fd, out.data(), 80);
    HWFS_Close(fs, fd);
    return n == 80 ? out : "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMediumSize + 1) return 0;
    Medium medium;
    std::memcpy(medium.bytes.data(), data + 1, size - 1);
    if (data[0] & 1) {
        for (uint32_t b = 0; b < 512; b++) {
            uint8_t* p = medium.bytes.data() + b * 64;
            const uint16_t crc = crc16(CRC16_SEED_BOARD_STORAGE, p, 62);
            p[62] = static_cast<uint8_t>(crc >> 8);
            p[63] = static_cast<uint8_t>(crc);
        }
    }
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &medium, kMediumSize, &Read, &Write);
    HWFS fs;
    const int r = HWFS_Initialize(&fs, &memory);
    VZ_FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0) {
        VZ_FUZZ_CHECK(HWFS_Open(&fs, "/PIO/0.pio", "w") == -1);  // a store not started takes nothing
        return 0;
    }
    CheckChains(&fs);
    ReadEverything(&fs);

    std::string record(80, '\0');
    for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<char>(i * 3 + 1);
    const int fd = HWFS_Open(&fs, "/PIO/0.pio", "w");
    if (fd >= 0) {
        const int w = HWFS_Write(&fs, fd, record.data(), 80);
        HWFS_Close(&fs, fd);
        if (w == 0) {
            VZ_FUZZ_CHECK(LoadRecord(&fs) == record);
            CheckChains(&fs);
            HWFS again;
            VZ_FUZZ_CHECK(HWFS_Initialize(&again, &memory) == 0);
            VZ_FUZZ_CHECK(LoadRecord(&again) == record);
            CheckChains(&again);
        }
    }
    return 0;
}
