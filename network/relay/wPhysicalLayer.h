#pragma once
// wPhysicalLayer: the byte stream under the relay link, as a table of stream operations (those
// of a TCPClient, StreamClientInterface) with counters of the bytes that went each way.
//
// A read error of the stream is not passed up: the link sees a dead connection as silence and
// ends it by its own time-outs. A write error is passed up as -1.
#include <cstdint>
#include <type_traits>

typedef int (*wPhysicalLayer_ConnectFunc)(void* context, uint64_t now);
typedef int (*wPhysicalLayer_ReadFunc)(void* context, uint8_t* buffer, uint32_t size);
typedef int (*wPhysicalLayer_WriteFunc)(void* context, const uint8_t* data, uint32_t size);
typedef int (*wPhysicalLayer_DisconnectFunc)(void* context);

struct wPhysicalLayer {
    void* m_Context;  // the stream client
    wPhysicalLayer_ConnectFunc m_Connect;        // 0 ready, 2 pending, anything else failed
    wPhysicalLayer_ReadFunc m_Read;              // bytes, 0 nothing now, negative error
    wPhysicalLayer_WriteFunc m_Write;            // bytes, 0 nothing now, negative error
    wPhysicalLayer_DisconnectFunc m_Disconnect;
    uint32_t m_BytesWritten;  // sum of positive write results since the last connect
    uint32_t m_BytesRead;     // sum of positive read results since the last connect
};
static_assert(std::is_trivially_copyable_v<wPhysicalLayer>);

void wPhysicalLayer_Initialize(wPhysicalLayer* layer);
void wPhysicalLayer_Setup(wPhysicalLayer* layer, void* context, wPhysicalLayer_ConnectFunc connect,
                          wPhysicalLayer_ReadFunc read, wPhysicalLayer_WriteFunc write,
                          wPhysicalLayer_DisconnectFunc disconnect);
// 1 when the stream is ready or on its way (connect answered 0 or 2); -1 when it failed or there
// is no connect operation. Clears both counters.
int wPhysicalLayer_Connect(wPhysicalLayer* layer);
// Bytes read (counted); 0 for nothing now and for any stream error; -1 without a read operation.
int wPhysicalLayer_Read(wPhysicalLayer* layer, uint8_t* buffer, uint32_t size);
// Bytes written (counted), 0 for nothing now; -1 on a stream error or without a write operation.
int wPhysicalLayer_Write(wPhysicalLayer* layer, const uint8_t* data, uint32_t size);
void wPhysicalLayer_Disconnect(wPhysicalLayer* layer);
// Disconnects and forgets the operations.
void wPhysicalLayer_Dispose(wPhysicalLayer* layer);
