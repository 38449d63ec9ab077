#include "devices/modbus/ModbusRTU.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/hex.h"
#include "devices/modbus/ModbusRTUCRC.h"

namespace {

constexpr int kDefaultMaxSize = 255;
constexpr uint32_t kMessageType_Report = 1;
constexpr uint32_t kMessageType_Request = 8;
constexpr uint32_t kMessageType_Answer = 9;

void SetUI16(ComValue* v, uint16_t n) {
    ComValue_Clear(v);
    v->type = ComValue_Type_UI16;
    v->length = 2;
    v->value.ui16 = n;
}

// A cleared message as the engine hands it up or offers it for filling.
void PrepareMessage(const ModbusRTU* e, ComMessage* m, uint32_t type) {
    ComMessage_Clear(m);
    m->type = type;
    m->ackRequested = ModbusRTU_AckWord;
    m->sessionInstance = e->m_Channel;
}

uint64_t NowNS() { return ModbusRTU_GetMonotonicNanoSeconds(); }

constexpr uint64_t kClockResolutionNS = 1000000;

// Something was on the line until `ns`: nothing of ours goes out before t3.5 after it. The
// clock's resolution is added, so that the silence is never shorter than t3.5.
void LineBusyUntil(ModbusRTU* e, uint64_t ns) {
    const uint64_t quiet = ns + e->m_Silence + kClockResolutionNS;
    if (quiet > e->m_QuietFrom) e->m_QuietFrom = quiet;
}

// A message the engine can put on the wire: ours to frame, with the address and function code as
// one byte each.
bool Sendable(const ComMessage* m) {
    return m->ackRequested == ModbusRTU_AckWord && m->destination.type == ComValue_Type_UI8 &&
           m->method.type == ComValue_Type_UI8;
}

// The 16-bit message ID a request is answered under; 0 (none) when it has no such ID.
uint16_t RequestID(const ComMessage* m) {
    if (m->messageID.type == ComValue_Type_UI16) return m->messageID.value.ui16;
    if (m->messageID.type == ComValue_Type_UI8) return m->messageID.value.ui8;
    return 0;
}

// Whether the frame in the buffer answers our waiting request: from its address, with its
// function code or that code's exception.
bool AnswersPending(const ModbusRTU* e) {
    const uint8_t function = e->m_Buffer[1];
    return e->m_Buffer[0] == e->m_PendingAddress &&
           (function == e->m_PendingFunction || function == (e->m_PendingFunction | ModbusRTU_ExceptionBit));
}

// Whether the answer in the buffer (its request's address and function) fits the request's own
// data: a read answers with as many bytes as it asked for, a write echoes its address and
// quantity (or value). A slave slower than the time-out answers an earlier request of the same
// kind while a later one waits; nothing else on the line tells the two apart. Exceptions, and
// functions whose answer is not shaped by the request, always fit.
bool FitsPending(const ModbusRTU* e) {
    if (e->m_PendingHeadLength < 4 || e->m_Buffer[1] != e->m_PendingFunction) return true;
    const uint8_t* q = e->m_PendingHead;
    const uint8_t* a = e->m_Buffer + 2;
    const uint32_t length = e->m_Length - 4;  // the answer's data
    const unsigned quantity = (static_cast<unsigned>(q[2]) << 8) | q[3];
    switch (e->m_PendingFunction) {
        case 1:
        case 2: return length >= 1 && a[0] == (quantity + 7) / 8 && length == 1u + a[0];
        case 3:
        case 4: return length >= 1 && a[0] == 2 * quantity && length == 1u + a[0];
        case 5:
        case 6:
        case 15:
        case 16: return length == 4 && std::memcmp(a, q, 4) == 0;
        default: return true;
    }
}

void PrintFrame(const ModbusRTU* e) {
    hex_printf(e->m_Buffer, e->m_Length);
    std::printf("\r");
}

}  // namespace

int ModbusRTU_Initialize(ModbusRTU* e, const ComValue* channel) {
    std::printf("ModbusRTU_Initialize: %p\r\n", static_cast<void*>(e));
    std::memset(e, 0, sizeof(*e));
    if (channel && channel->type != ComValue_Type_NONE && channel->type < ComValue_TypeCount) e->m_Channel = *channel;
    else ComValue_SetUInt8(&e->m_Channel, 1);
    return 0;
}

int ModbusRTU_InitializePtr(const ComValue* channel, ModbusRTU** out) {
    if (!out) return -2;
    auto* e = static_cast<ModbusRTU*>(wAlloc(sizeof(ModbusRTU)));
    if (!e) return -1;
    if (ModbusRTU_Initialize(e, channel) != 0) {
        wFree(e);
        return -2;
    }
    *out = e;
    return 0;
}

int ModbusRTU_GetMaxSize(void* engine, ComMessage* message) {
    auto* e = static_cast<ModbusRTU*>(engine);
    if (e && e->m_FuncLower.getMaxSize) return e->m_FuncLower.getMaxSize(e->m_FuncLower.user, message);
    return kDefaultMaxSize;
}

uint64_t ModbusRTU_GetMonotonicNanoSeconds() { return SystemMonotonicMS() * 1000000ull; }

int ModbusRTU_Work(ModbusRTU* e, uint64_t now) {
    if (!e->m_Open || !e->m_Read || !e->m_Write || !e->m_GetBaudRate) return 1;
    if (now < e->m_NextOpenTime) return 1;
    const uint32_t baud = e->m_GetBaudRate(e->m_Context);
    if (baud == 0 || baud > 0x7FFFFFFFu) return 1;
    const uint64_t charNS = CarrierLine_WireTimeNS(1, baud);
    e->m_QuietTime = charNS * ModbusRTU_QuietChars;
    e->m_Silence = baud > 19200 ? ModbusRTU_FastSilenceNS : charNS * 7 / 2;

    switch (e->m_RunState) {
        case ModbusRTU_Run_Start: e->m_RunState = ModbusRTU_Run_Open; break;
        case ModbusRTU_Run_Open:
            if (e->m_Open(e->m_Context) == 0) {
                e->m_RunState = ModbusRTU_Run_Opened;
            } else {
                e->m_NextOpenTime = now + ModbusRTU_ReopenMS;
            }
            break;
        case ModbusRTU_Run_Opened: e->m_RunState = ModbusRTU_Run_Read; break;
        case ModbusRTU_Run_Read:
            if (ModbusRTU_Read(e, now) == 1) e->m_RunState = ModbusRTU_Run_Write;
            break;
        case ModbusRTU_Run_Write:
            if (ModbusRTU_Write(e, now) == 1) e->m_RunState = ModbusRTU_Run_Read;
            break;
        case ModbusRTU_Run_CloseSoon:
            e->m_NextOpenTime = now + 100;
            e->m_RunState = ModbusRTU_Run_Close;
            break;
        case ModbusRTU_Run_Close:
            if (e->m_Close) (void)e->m_Close(e->m_Context);
            e->m_NextOpenTime = now + ModbusRTU_ReopenMS;
            e->m_RunState = ModbusRTU_Run_Open;
            break;
        default: e->m_RunState = ModbusRTU_Run_Start; break;
    }
    return 1;
}

int ModbusRTU_Read(ModbusRTU* e, uint64_t now) {
    for (;;) {
        switch (e->m_ReadState) {
            case ModbusRTU_Read_Waiting: {
                const int n = e->m_Read(e->m_Context, e->m_Buffer, ModbusRTU_FrameSize);
                if (n < 0 || n > static_cast<int>(ModbusRTU_FrameSize)) {
                    e->m_ReadState = ModbusRTU_Read_Error;
                    break;
                }
                if (n == 0) {
                    if (now >= e->m_IdleReportTime) {
                        e->m_IdleReportTime = now + ModbusRTU_IdleReportMS;
                        if (e->m_FuncOut.received) {
                            // Nothing was heard: the layer above learns that the bus is quiet.
                            ComMessage report;
                            PrepareMessage(e, &report, kMessageType_Report);
                            report.transportState = wComTransport_State_Received;
                            (void)e->m_FuncOut.received(e->m_FuncOut.user, &report, now);
                        }
                    }
                    e->m_ReadState = ModbusRTU_Read_Done;
                    break;
                }
                e->m_Length = static_cast<uint32_t>(n);
                e->m_FrameDeadline = NowNS() + e->m_Silence;
                LineBusyUntil(e, NowNS());
                e->m_ReadState = ModbusRTU_Read_Receiving;
                if (e->m_Length == ModbusRTU_FrameSize) {
                    std::printf("ModbusRTU: Buffer full!\r");
                    e->m_ReadState = ModbusRTU_Read_Check;
                    break;
                }
                return 0;
            }
            case ModbusRTU_Read_Receiving: {
                // The rest of the frame: it ends after a quiet time, or when the buffer is full.
                // The time is taken before the read: a read that finds nothing then shows the
                // line silent up to that time, however late this pass is let go on after it.
                const uint64_t before = NowNS();
                const uint32_t room = ModbusRTU_FrameSize - e->m_Length;
                const int n = e->m_Read(e->m_Context, e->m_Buffer + e->m_Length, room);
                if (n < 0 || n > static_cast<int>(room)) {
                    e->m_ReadState = ModbusRTU_Read_Error;
                    break;
                }
                if (n > 0) {
                    e->m_Length += static_cast<uint32_t>(n);
                    e->m_FrameDeadline = NowNS() + e->m_Silence;
                    LineBusyUntil(e, NowNS());
                    if (e->m_Length == ModbusRTU_FrameSize) {
                        std::printf("ModbusRTU: Buffer full!\r");
                        e->m_ReadState = ModbusRTU_Read_Check;
                        break;
                    }
                    return 0;
                }
                if (before < e->m_FrameDeadline) return 0;
                e->m_ReadState = ModbusRTU_Read_Check;
                break;
            }
            case ModbusRTU_Read_Check: {
                if (e->m_Length < 4) {
                    std::printf("ModbusRTU SIZE_ERROR! (%i): ", static_cast<int>(e->m_Length));
                    PrintFrame(e);
                    e->m_ReadState = ModbusRTU_Read_BadFrame;
                    break;
                }
                const uint16_t read = static_cast<uint16_t>(e->m_Buffer[e->m_Length - 2] | (e->m_Buffer[e->m_Length - 1] << 8));
                const uint16_t calc = ModbusRTUCRC_Calculate(e->m_Buffer, e->m_Length - 2);
                if (read != calc) {
                    std::printf("ModbusRTU CRC_ERROR! (read = %u, calc = %u): ", static_cast<unsigned>(read),
                                static_cast<unsigned>(calc));
                    PrintFrame(e);
                    e->m_ReadState = ModbusRTU_Read_BadFrame;
                    break;
                }
                ModbusRTU_MessageReady(e, now);
                e->m_ReadState = ModbusRTU_Read_Done;
                break;
            }
            case ModbusRTU_Read_BadFrame:
            case ModbusRTU_Read_Error: e->m_ReadState = ModbusRTU_Read_Done; break;
            case ModbusRTU_Read_Done:
                e->m_Length = 0;
                e->m_Cursor = 0;
                e->m_ReadState = ModbusRTU_Read_Waiting;
                return 1;
            default:
                std::printf("Warning! ModbusRTU entered in a wrong state!\r");
                e->m_ReadState = ModbusRTU_Read_Error;
                break;
        }
    }
}

void ModbusRTU_MessageReady(ModbusRTU* e, uint64_t now) {
    if (e->m_Length < 4 || e->m_Length > ModbusRTU_FrameSize) return;
    ComMessage m;
    // An answer while our request waits for one; once its deadline has come the request is given
    // up (here as in the write phase, whichever sees it first), and a frame that comes late is a
    // request of the peer's like any other.
    const bool answer = e->m_PendingID != 0 && now < e->m_AnswerDeadline;
    if (answer && !AnswersPending(e)) {
        // Another station's frame, or a wrong one: the request still waits for its own answer.
        std::printf("ModbusRTU: answer dropped (address %u, function %u; waiting for address %u, function %u)\r\n",
                    static_cast<unsigned>(e->m_Buffer[0]), static_cast<unsigned>(e->m_Buffer[1]),
                    static_cast<unsigned>(e->m_PendingAddress), static_cast<unsigned>(e->m_PendingFunction));
        return;
    }
    if (answer && !FitsPending(e)) {
        std::printf("ModbusRTU: answer dropped (it does not fit the request to address %u, function %u)\r\n",
                    static_cast<unsigned>(e->m_PendingAddress), static_cast<unsigned>(e->m_PendingFunction));
        return;
    }
    PrepareMessage(e, &m, answer ? kMessageType_Answer : kMessageType_Request);
    m.transportState = wComTransport_State_Received;
    if (answer) {
        SetUI16(&m.messageID, e->m_PendingID);
        ComValue_SetUInt8(&m.source, e->m_Buffer[0]);
    } else {
        SetUI16(&m.messageID, e->m_RequestCounter++);
        ComValue_SetUInt8(&m.destination, e->m_Buffer[0]);
    }
    e->m_PendingID = 0;
    ComValue_SetUInt8(&m.method, e->m_Buffer[1]);
    const uint32_t dataLength = e->m_Length - 4;
    (void)Buffer_Set(&m.buffer, e->m_Buffer + 2, dataLength);
    (void)Buffer_ForwardWrite(&m.buffer, dataLength);
    if (e->m_FuncOut.received) (void)e->m_FuncOut.received(e->m_FuncOut.user, &m, now);
}

int ModbusRTU_Write(ModbusRTU* e, uint64_t now) {
    for (;;) {
        switch (e->m_WriteState) {
            case ModbusRTU_Write_Idle: {
                if (!e->m_FuncOut.next) return 1;
                if (e->m_PendingID != 0) {
                    if (now < e->m_AnswerDeadline) return 1;  // our request still waits for its answer
                    e->m_PendingID = 0;
                }
                ComMessage m;
                PrepareMessage(e, &m, 0);
                uint8_t* const body = e->m_Buffer + 2;
                (void)Buffer_Set(&m.buffer, body, ModbusRTU_MaxData);
                const int r = e->m_FuncOut.next(e->m_FuncOut.user, &m, now);
                // The layer above may have given the message a body of its own.
                const uint8_t* data = m.buffer.m_Buffer;
                const uint32_t length = m.buffer.m_DataSize;
                const bool fits = data && length <= ModbusRTU_MaxData;
                if (fits && data != body) std::memmove(body, data, length);
                if (m.buffer.m_Allocated) Buffer_Free(&m.buffer);
                if (r != 1 || !Sendable(&m) || (length > 0 && !fits)) {
                    e->m_WriteState = ModbusRTU_Write_Done;
                    break;
                }
                if (m.type == kMessageType_Request) {
                    const uint16_t id = RequestID(&m);
                    if (id != 0) {
                        e->m_PendingID = id;
                        e->m_PendingAddress = m.destination.value.ui8;
                        e->m_PendingFunction = m.method.value.ui8;
                        e->m_PendingHeadLength = static_cast<uint8_t>(fits && length >= 4 ? 4 : 0);
                        std::memcpy(e->m_PendingHead, body, 4);
                        // The time-out is counted once the request has left the line (below).
                        e->m_AnswerTimeout = static_cast<uint32_t>(
                            (m.timeout >= 1 && m.timeout <= ModbusRTU_MaxAnswerMS) ? m.timeout : ModbusRTU_DefaultAnswerMS);
                        e->m_AnswerDeadline = now + e->m_AnswerTimeout;
                    }
                }
                e->m_Buffer[0] = m.destination.value.ui8;
                e->m_Buffer[1] = m.method.value.ui8;
                const uint32_t size = 2 + (fits ? length : 0);
                const uint16_t crc = ModbusRTUCRC_Calculate(e->m_Buffer, size);
                e->m_Buffer[size] = static_cast<uint8_t>(crc & 0xFF);
                e->m_Buffer[size + 1] = static_cast<uint8_t>(crc >> 8);
                e->m_Length = size + 2;
                e->m_Cursor = 0;
                e->m_FrameDeadline = NowNS() + e->m_QuietTime;
                e->m_WriteState = ModbusRTU_Write_Sending;
                break;
            }
            case ModbusRTU_Write_Sending: {
                if (e->m_Cursor == 0 && NowNS() < e->m_QuietFrom) {
                    // The frame heard last (or our own) ended less than t3.5 ago.
                    e->m_FrameDeadline = NowNS() + e->m_QuietTime;
                    return 0;
                }
                while (e->m_Cursor < e->m_Length) {
                    const uint32_t left = e->m_Length - e->m_Cursor;
                    const int n = e->m_Write(e->m_Context, e->m_Buffer + e->m_Cursor, left);
                    if (n < 0 || n > static_cast<int>(left)) {
                        e->m_WriteState = ModbusRTU_Write_Error;
                        break;
                    }
                    if (n == 0) {
                        if (NowNS() >= e->m_FrameDeadline) e->m_WriteState = ModbusRTU_Write_Error;
                        break;
                    }
                    e->m_Cursor += static_cast<uint32_t>(n);
                    const uint64_t t = NowNS();
                    e->m_FrameDeadline = t + e->m_QuietTime;
                    // The driver sends these bytes after what it still holds of earlier writes.
                    e->m_WireEnd = (e->m_WireEnd > t ? e->m_WireEnd : t) +
                                   CarrierLine_WireTimeNS(static_cast<uint64_t>(n), e->m_GetBaudRate(e->m_Context));
                    LineBusyUntil(e, e->m_WireEnd);
                }
                if (e->m_WriteState == ModbusRTU_Write_Sending && e->m_Cursor >= e->m_Length) {
                    e->m_WriteState = ModbusRTU_Write_AfterSend;
                    if (e->m_PendingID != 0) {
                        // The answer can only start once the request has left the line.
                        const uint64_t endMS = (e->m_WireEnd + kClockResolutionNS - 1) / kClockResolutionNS;
                        e->m_AnswerDeadline = endMS + e->m_AnswerTimeout;
                    }
                }
                if (e->m_WriteState == ModbusRTU_Write_Error) break;
                return 0;
            }
            case ModbusRTU_Write_AfterSend:
                // The frame leaves the line, then the line stays quiet for t3.5 before anything
                // else of ours goes out.
                if (NowNS() < e->m_QuietFrom) return 0;
                e->m_WriteState = ModbusRTU_Write_Done;
                break;
            case ModbusRTU_Write_Error: e->m_WriteState = ModbusRTU_Write_Done; break;
            case ModbusRTU_Write_Done:
            default:
                e->m_Length = 0;
                e->m_Cursor = 0;
                e->m_WriteState = ModbusRTU_Write_Idle;
                return 1;
        }
    }
}

void ModbusRTU_Dispose(ModbusRTU* e) {
    if (!e) return;
    std::printf("ModbusRTU_Dispose: %p\r\n", static_cast<void*>(e));
}

void ModbusRTU_DisposePtr(ModbusRTU** e) {
    if (!e || !*e) return;
    ModbusRTU_Dispose(*e);
    wFree(*e);
    *e = nullptr;
}
