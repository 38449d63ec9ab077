#include "devices/hardware/HardwareVAPP.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/Settings.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "devices/hardware/Hardware.h"
#include "network/apps/Apps.h"

HardwareVAPP* g_HardwareVAPP = nullptr;

namespace {

constexpr uint32_t kBaudDefault = 115200;
bool g_LineOffSaid = false;
// The kind of the store's last write (1 the start or a table block, 0 a data block).
const FileEEPROM* g_OrderStore = nullptr;
int g_OrderKind = 0;

// Ends what Start built, in the reverse order; each part only when it was built.
void Teardown(HardwareVAPP* app, int built) {
    if (built >= 5) HardwareMaster_Dispose(&app->m_Master);
    if (built >= 4) Hardware_DisposeGlobal();
    if (built >= 3) {
        HWFS_Dispose(&app->m_HWFS);
        HardwareMemory_Dispose(&app->m_Memory);
        if (app->m_File.file && std::fflush(app->m_File.file) == 0) (void)fdatasync(fileno(app->m_File.file));
        FileEEPROM_Dispose(&app->m_File);
        if (g_OrderStore == &app->m_File) g_OrderStore = nullptr;
    }
    if (built >= 2) {
        wComLink_Dispose(&app->m_Link);
        Serial_Dispose(&app->m_Serial);
    }
    app->m_Running = 0;
}

// Opens the store, extended with zeros to its full size: the block store reads every block of
// the medium, and a block past the end of the file would read as a failure, not as a blank.
int OpenStore(HardwareVAPP* app) {
    const int r = FileEEPROM_Initialize(&app->m_File, HardwareVAPP_StoreFile);
    if (r < 0) {
        wrintf("FileEEPROM_Initialize: %i\r\n", r);
        return -1;
    }
    if (app->m_File.size < HardwareVAPP_StoreSize) {
        const auto from = static_cast<uint32_t>(app->m_File.size);
        if (FileEEPROM_Format(&app->m_File, from, HardwareVAPP_StoreSize - from) != 0 ||
            fsync(fileno(app->m_File.file)) != 0) {
            wrintf("FileEEPROM_Format: %s could not be filled to %u bytes\r\n", HardwareVAPP_StoreFile,
                   HardwareVAPP_StoreSize);
            return -1;
        }
    }
    (void)HardwareMemory_Initialize(&app->m_Memory, &app->m_File, HardwareVAPP_StoreSize, _FileEEPROM_Read,
                                    _FileEEPROM_Write);
    const int h = HWFS_Initialize(&app->m_HWFS, &app->m_Memory);
    if (h != 0) wrintf("HWFS_Initialize: %i\r\n", h);
    return 0;
}

}  // namespace

int _FileEEPROM_Read(void* file, uint32_t offset, uint8_t* buffer, uint32_t length) {
    auto* store = static_cast<FileEEPROM*>(file);
    return FileEEPROM_Read(store, offset, buffer, length) == static_cast<int>(length) ? 0 : -1;
}

int _FileEEPROM_Write(void* file, uint32_t offset, const uint8_t* data, uint32_t length) {
    auto* store = static_cast<FileEEPROM*>(file);
    if (!store || !store->file) return -1;
    // The store's safety rests on the order of two kinds of writes: data blocks before the table
    // entry that names them, and an entry unlinked before the blocks it named are cleared. Where
    // the kind changes, what was written before is made durable first; writes of one kind may
    // reach the disk in any order.
    const int kind = offset / HardwareMemory_BlockSize <= HWFS_TableBlocks ? 1 : 0;
    if (g_OrderStore == store && g_OrderKind != kind &&
        (std::fflush(store->file) != 0 || fdatasync(fileno(store->file)) != 0))
        return -1;
    if (FileEEPROM_Write(store, offset, data, length) != static_cast<int>(length)) return -1;
    g_OrderStore = store;
    g_OrderKind = kind;
    return 0;
}

int HardwareVAPP_SerialConnect(void* serial, uint64_t) {
    return Serial_Open(static_cast<Serial*>(serial)) == 0 ? 0 : -1;
}

int HardwareVAPP_SerialRead(void* serial, uint8_t* buffer, uint32_t max) {
    return Serial_Read(static_cast<Serial*>(serial), buffer, max > INT_MAX ? INT_MAX : static_cast<int>(max));
}

int HardwareVAPP_SerialWrite(void* serial, const uint8_t* bytes, uint32_t length) {
    return Serial_Write(static_cast<Serial*>(serial), bytes, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}

int HardwareVAPP_SerialDisconnect(void* serial) { return Serial_Close(static_cast<Serial*>(serial)); }

int HardwareVAPP_Initialize() {
    if (g_HardwareVAPP) return 1;
    auto* app = static_cast<HardwareVAPP*>(WAllocator_Calloc(1, sizeof(HardwareVAPP)));
    if (!app) return -1;
    App* registered = nullptr;
    const int r = Apps_Register(HardwareVAPP_AppUUID, HardwareVAPP_AppName, HardwareVAPP_AppIcon, 1, &registered);
    if (r != 0) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", HardwareVAPP_AppName, r);
        WAllocator_Free(app);
        return -2;
    }
    app->m_App = registered;
    registered->Start = HardwareVAPP_Start;
    registered->Stop = HardwareVAPP_Stop;
    g_HardwareVAPP = app;
    return 0;
}

int HardwareVAPP_Start(void*) {
    HardwareVAPP* app = g_HardwareVAPP;
    if (!app) return -1;
    std::printf("HardwareVAPP_Start();\r");
    if (app->m_Running) return 0;
    const char* path = Settings_Get("board_serial");
    if (!path[0]) {
        if (!g_LineOffSaid)
            wrintf("Warning! No I/O board line (setting board_serial is empty): the board link is off\r\n");
        g_LineOffSaid = true;
        return 0;
    }
    const auto baud = static_cast<uint32_t>(Settings_GetInt("board_baud", kBaudDefault, 1, INT32_MAX));
    if (Serial_Initialize(&app->m_Serial, path, baud, 'n', 8, 1) != 0) {
        wrintf("Serial_Initialize: %s\r\n", path);
        Serial_Dispose(&app->m_Serial);
        return -2;
    }
    (void)wComLink_Initialize(&app->m_Link, &app->m_Serial, HardwareVAPP_SerialConnect, HardwareVAPP_SerialRead,
                              HardwareVAPP_SerialWrite, HardwareVAPP_SerialDisconnect);
    if (OpenStore(app) != 0) {
        Teardown(app, 3);
        return -3;
    }
    if (Hardware_InitializeGlobal(Hardware_Role_Master, &app->m_Link, &app->m_HWFS) != 0) {
        wrintf("Hardware_InitializeGlobal: the board model could not be made\r\n");
        Teardown(app, 3);
        return -4;
    }
    const int m = HardwareMaster_Initialize(&app->m_Master, g_Hardware);
    if (m != 0) {
        wrintf("HardwareMaster_Initialize: %i\r\n", m);
        Teardown(app, 4);
        return -5;
    }
    app->m_Running = 1;
    return 0;
}

int HardwareVAPP_Stop(void*) {
    HardwareVAPP* app = g_HardwareVAPP;
    if (!app) return -1;
    std::printf("HardwareVAPP_Stop();\r");
    if (app->m_Running) Teardown(app, 5);
    return 0;
}

void HardwareVAPP_Dispose() {
    if (!g_HardwareVAPP) return;
    // Stopped by the App framework already unless it still runs: each App stops once.
    if (g_HardwareVAPP->m_Running) (void)HardwareVAPP_Stop(nullptr);
    // The App record outlives this one until the registry frees it: it must not call back.
    if (App* app = g_HardwareVAPP->m_App) {
        app->Start = nullptr;
        app->Stop = nullptr;
        app->started = 0;
        (void)Apps_Unregister(app);
    }
    WAllocator_Free(g_HardwareVAPP);
    g_HardwareVAPP = nullptr;
}
