/*
 * Passes connect, read, write and disconnect on to the functions given to Setup, turns their
 * results into the few values the link expects and counts the bytes moved. Initialize comes first,
 * since it clears the table; until Setup fills it, connect, read and write answer -1.
 */
#include "network/relay/wPhysicalLayer.h"

#include "core/SystemClock.h"

void wPhysicalLayer_Initialize(wPhysicalLayer* layer) { *layer = wPhysicalLayer{}; }

void wPhysicalLayer_Setup(wPhysicalLayer* layer, void* context, wPhysicalLayer_ConnectFunc connect,
                          wPhysicalLayer_ReadFunc read, wPhysicalLayer_WriteFunc write,
                          wPhysicalLayer_DisconnectFunc disconnect) {
    layer->m_Context = context;
    layer->m_Connect = connect;
    layer->m_Read = read;
    layer->m_Write = write;
    layer->m_Disconnect = disconnect;
}

int wPhysicalLayer_Connect(wPhysicalLayer* layer) {
    if (!layer->m_Connect) return -1;
    layer->m_BytesWritten = 0;
    layer->m_BytesRead = 0;
    const int r = layer->m_Connect(layer->m_Context, SystemMonotonicMS());
    // A pending connect (2) counts as success, so 1 does not yet mean the stream is ready.
    return (r == 0 || r == 2) ? 1 : -1;
}

int wPhysicalLayer_Read(wPhysicalLayer* layer, uint8_t* buffer, uint32_t size) {
    if (!layer->m_Read) return -1;
    const int r = layer->m_Read(layer->m_Context, buffer, size);
    // Keeps negative results out of the unsigned counter.
    if (r <= 0) return 0;
    layer->m_BytesRead += static_cast<uint32_t>(r);
    return r;
}

int wPhysicalLayer_Write(wPhysicalLayer* layer, const uint8_t* data, uint32_t size) {
    if (!layer->m_Write) return -1;
    const int r = layer->m_Write(layer->m_Context, data, size);
    if (r < 0) return -1;
    layer->m_BytesWritten += static_cast<uint32_t>(r);
    return r;
}

void wPhysicalLayer_Disconnect(wPhysicalLayer* layer) {
    if (layer->m_Disconnect) layer->m_Disconnect(layer->m_Context);
}

void wPhysicalLayer_Dispose(wPhysicalLayer* layer) {
    // Must come first: it needs m_Disconnect, which is cleared below.
    wPhysicalLayer_Disconnect(layer);
    layer->m_Connect = nullptr;
    layer->m_Read = nullptr;
    layer->m_Write = nullptr;
    layer->m_Disconnect = nullptr;
}
