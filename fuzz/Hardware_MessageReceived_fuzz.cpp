// The board model's handlers on whatever a board may send. Input: one mode byte, then the body.
// Mode bits 0-2 choose the handler: a value message, a "Device", "Peripheral" or "Firmware"
// request, the answer to the model's "Device" request, or the answer to a "Peripheral" request of
// one of its points; bit 7 makes the model a slave.
//
// Whatever the body: nothing crashes or leaks; afterwards every peripheral has a unique index
// below the count, a type inside the tables, a record that builds, the master's list follows its
// count (never beyond what the store holds), and the model works on and is disposed cleanly.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Args.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/HWFS.h"
#include "devices/hardware/Hardware.h"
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

// A store with a model of four points saved on it, made once; each input starts from its bytes.
std::vector<uint8_t> g_Image;

void MakeImage() {
    Medium medium;
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &medium, kMediumSize, &Read, &Write);
    HWFS fs;
    VZ_FUZZ_CHECK(HWFS_Initialize(&fs, &memory) == 0);
    Hardware* hw = nullptr;
    VZ_FUZZ_CHECK(Hardware_InitializePtr(Hardware_Role_Master, nullptr, &fs, &hw) == 0);
    hw->m_Settings.m_PeripheralCount = 4;
    VZ_FUZZ_CHECK(Hardware_Save(hw, "fuzz", 1) == 0);
    VZ_FUZZ_CHECK(Hardware_ConfigurePeripherals(hw) == 0);
    const uint8_t types[4] = {2, 3, 5, 10};
    for (uint16_t i = 0; i < 4; ++i)
        VZ_FUZZ_CHECK(Peripheral_Setup(Hardware_GetPeripheral(hw, i), static_cast<uint8_t>(i), types[i],
                                       i == 1 ? 2 : 1, i == 3 ? "INT/RTC" : "P") == 0);
    Hardware_DisposePtr(&hw);
    g_Image = medium.bytes;
}

void Check(Hardware* hw) {
    std::vector<uint8_t> seen(65536, 0);
    for (LinkedListNode* n = hw->m_Peripherals.first; n; n = n->next) {
        auto* p = static_cast<Peripheral*>(n->item);
        VZ_FUZZ_CHECK(!seen[p->m_Index]);
        seen[p->m_Index] = 1;
        VZ_FUZZ_CHECK(p->m_PIO.m_Type < Peripheral_TypeCount);
        VZ_FUZZ_CHECK(p->m_Hardware == hw);
        VZ_FUZZ_CHECK(std::memchr(p->m_PIO.m_Name, 0, sizeof p->m_PIO.m_Name) != nullptr);
        uint8_t area[200];
        Buffer out;
        (void)Buffer_Set(&out, area, sizeof area);
        VZ_FUZZ_CHECK(Peripheral_BuildBuffer(p, &out) == 0);
        if (hw->m_Role == Hardware_Role_Master) VZ_FUZZ_CHECK(p->m_Index < hw->m_Settings.m_PeripheralCount);
    }
    VZ_FUZZ_CHECK(hw->m_Settings.m_PeripheralCount <= Hardware_MaxPeripherals);
    if (hw->m_Role == Hardware_Role_Master) VZ_FUZZ_CHECK(hw->m_Peripherals.count == hw->m_Settings.m_PeripheralCount);
    VZ_FUZZ_CHECK(std::memchr(hw->m_Settings.m_FirmwareRelease, 0, sizeof hw->m_Settings.m_FirmwareRelease));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    // No download server: the model makes no firmware updater (nor its folder) here.
    VZ_FUZZ_CHECK(Args_Add("update_host", "") == 0);
    MakeImage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 600) return 0;
    Medium medium;
    medium.bytes = g_Image;
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &medium, kMediumSize, &Read, &Write);
    HWFS fs;
    VZ_FUZZ_CHECK(HWFS_Initialize(&fs, &memory) == 0);
    const int role = data[0] & 0x80 ? Hardware_Role_Slave : Hardware_Role_Master;
    Hardware* hw = nullptr;
    VZ_FUZZ_CHECK(Hardware_InitializePtr(role, nullptr, &fs, &hw) == 0);
    if (role == Hardware_Role_Slave) {
        // A slave's points are its own: made as the master made them.
        hw->m_Role = Hardware_Role_Master;
        (void)Hardware_ConfigurePeripherals(hw);
        hw->m_Role = Hardware_Role_Slave;
    }

    ComMessage m;
    ComMessage_Clear(&m);
    uint8_t area[600];
    (void)Buffer_Set(&m.buffer, area, sizeof area);
    (void)Buffer_AddBuffer(&m.buffer, data + 1, static_cast<uint32_t>(size - 1));
    const uint64_t now = 1000;
    switch (data[0] & 7) {
        case 0:
            m.type = 5;
            (void)Hardware_MessageReceived(hw, &m, now);
            break;
        case 1:
        case 2:
        case 3: {
            static const char* const kMethods[] = {"Device", "Peripheral", "Firmware"};
            m.type = 8;
            (void)ComMessage_SetMethodString(&m, kMethods[(data[0] & 7) - 1]);
            (void)Hardware_MessageReceived(hw, &m, now);
            break;
        }
        case 4:
            m.type = 9;
            (void)Hardware_Sync_Device_Callback(hw, 6, nullptr, &m, now);
            break;
        default: {
            Peripheral* p = Hardware_GetPeripheral(hw, static_cast<uint16_t>((data[0] >> 3) & 3));
            if (!p) break;
            p->m_SyncState = Peripheral_Sync_InFlight;
            p->m_SyncSaveTime = p->m_PIO.m_SaveTime;
            m.type = 9;
            (void)Peripheral_Sync_Callback(p, 6, nullptr, &m, now);
            (void)Peripheral_Sync_Callback(p, 12, nullptr, nullptr, now);
            break;
        }
    }
    Check(hw);
    for (uint64_t t = now; t < now + 3000; t += 500) {
        Hardware_Work(hw, t);
        uint8_t out[500];
        ComMessage next;
        ComMessage_Clear(&next);
        (void)Buffer_Set(&next.buffer, out, sizeof out);
        (void)Hardware_NextMessage(hw, &next, t);
    }
    Check(hw);
    Hardware_DisposePtr(&hw);
    return 0;
}
