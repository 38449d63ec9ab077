#pragma once
// The "Hardware" App: brings the attached I/O board up. Start opens the board's serial line (the
// settings "board_serial" and "board_baud"), builds the rOzo link on it, opens the board store
// "hardware.dat" (32768 bytes, zero-filled when new or short), and creates the board model
// (g_Hardware, master role) and the HardwareMaster that runs the link.
//
// The store's ordering is only worth what the file keeps: where the store turns from writing data
// blocks to writing its table (or back), what it wrote before is flushed and synced to the disk,
// so that data blocks are on the disk before the entry that names them and an unlinking entry
// before the blocks it named are cleared. Stop syncs what is left.
//
// Stop ends the master, the model (blocks keep the peripherals they hold: detached), the store
// and the line; a later Start builds them all again.
#include <cstdint>

#include "core/util/FileEEPROM.h"
#include "devices/hardware/HWFS.h"
#include "devices/hardware/HardwareMaster.h"
#include "devices/hardware/HardwareMemory.h"
#include "devices/serial/Serial.h"
#include "network/rozo/wComLink.h"

struct App;

inline constexpr char HardwareVAPP_AppUUID[] = "0efaeefa-135f-487b-aea1-4067078e4d5f";
inline constexpr char HardwareVAPP_AppName[] = "Hardware";
inline constexpr char HardwareVAPP_AppIcon[] = "5807222";
inline constexpr char HardwareVAPP_StoreFile[] = "hardware.dat";
inline constexpr uint32_t HardwareVAPP_StoreSize = 32768;

struct HardwareVAPP {
    App* m_App;
    Serial m_Serial;
    wComLink m_Link;
    FileEEPROM m_File;
    HardwareMaster m_Master;
    HardwareMemory m_Memory;
    HWFS m_HWFS;
    uint8_t m_Running;  // Start built everything
};

extern HardwareVAPP* g_HardwareVAPP;

// Allocates the record (-1) and registers the App (-2, printed). 0; 1 it exists already.
int HardwareVAPP_Initialize();
// -1 no record. With the line switched off (empty "board_serial"): says so once, builds nothing,
// 0. Otherwise 0 when the model runs; -2 the line's settings, -3 the store, -4 the model, -5 the
// master could not be made: everything made is ended again, so the App tries again later.
int HardwareVAPP_Start(void* user);
// -1 no record; else 0.
int HardwareVAPP_Stop(void* user);
// Stops, takes the App out of the registry, frees the record, clears g_HardwareVAPP.
void HardwareVAPP_Dispose();

// The store's medium operations over "hardware.dat": 0 when the whole length was moved, else -1.
int _FileEEPROM_Read(void* file, uint32_t offset, uint8_t* buffer, uint32_t length);
int _FileEEPROM_Write(void* file, uint32_t offset, const uint8_t* data, uint32_t length);
// The link's stream operations over the serial line.
int HardwareVAPP_SerialConnect(void* serial, uint64_t now);
int HardwareVAPP_SerialRead(void* serial, uint8_t* buffer, uint32_t max);
int HardwareVAPP_SerialWrite(void* serial, const uint8_t* bytes, uint32_t length);
int HardwareVAPP_SerialDisconnect(void* serial);
