#pragma once
// ASCIICom: the text-line link. It opens a byte-stream carrier, announces itself by writing its
// terminator once, then reads the stream and cuts it into text messages at the terminator (one
// space), which it prints on the console. A failure (the open, the first read, the announcement,
// or 5 s of read errors) closes the carrier and connects again after a second. It is worked with
// the monotonic time in ms; nothing in a step waits.
//
// The link sends nothing after its announcement and hands nothing to the network line: the
// network-line words are kept for the layer above, not called.
#include <cstdint>
#include <type_traits>

#include "core/util/wString.h"
#include "devices/line/CarrierLine.h"
#include "network/rozo/wComLayer.h"

inline constexpr uint32_t ASCIICom_BufferSize = 7;  // most bytes of one message
inline constexpr uint32_t ASCIICom_ReadSize = 8;    // most bytes of one read
inline constexpr uint64_t ASCIICom_ReadTimeoutMS = 5000;
inline constexpr uint64_t ASCIICom_RetryMS = 1000;

enum ASCIICom_State : uint32_t {
    ASCIICom_STATE_INITIALIZED = 0,
    ASCIICom_STATE_CONNECT = 1,
    ASCIICom_STATE_CONNECTING = 2,
    ASCIICom_STATE_CONNECTED = 3,
    ASCIICom_STATE_WORKING = 4,
    ASCIICom_STATE_RECEIVE = 5,
    ASCIICom_STATE_WRITE = 6,
    ASCIICom_STATE_FAILED = 7,
    ASCIICom_STATE_DISCONNECTING = 8,
    ASCIICom_STATE_DISCONNECTED = 9,
};

struct ASCIICom {
    wString m_Termination;  // " "
    uint32_t m_State;       // an ASCIICom_State
    uint64_t m_ReadTimeout; // 5000 ms of read errors end the connection
    uint64_t m_Deadline;    // monotonic ms
    uint32_t m_MaxSize;     // 1024, not used
    uint8_t m_Flag;         // 0, not used
    uint8_t m_Buffer[ASCIICom_BufferSize];
    uint32_t m_Position;  // bytes in the buffer
    uint8_t m_Announced;  // the line of state 0 was printed
    // Carrier slots, in the order of the carrier line's words 0 to 6.
    void* m_Context;
    CarrierLine_OpenFunc m_Open;
    CarrierLine_FlushFunc m_FlushRX;
    CarrierLine_FlushFunc m_FlushTX;
    CarrierLine_ReadFunc m_Read;
    CarrierLine_WriteFunc m_Write;
    CarrierLine_CloseFunc m_Close;
    wComFuncOut m_FuncOut;  // the network line's upper words, kept
};
static_assert(std::is_trivially_copyable_v<ASCIICom>);

// Allocates the link with state 0 and empty slots. The termination and the size are not used
// (the terminator is one space and the buffer holds 7 bytes). -1 the allocation failed; 0.
[[nodiscard]] int ASCIICom_Initialize(const char* termination, int maxSize, ASCIICom** out);
// One step.
void ASCIICom_Work(ASCIICom* link, uint64_t now);
// Releases the terminator text (the record itself belongs to the caller, who frees it).
void ASCIICom_Dispose(ASCIICom* link);
