// The MSTPDataLink block: a BACnet MS/TP station on the wired carrier, offering its messages as a
// NETWORK_LINE. Only frames of the proprietary type 202 carry messages: their data is a message
// body, handed to the upper side's MessageReceived; while the station holds the token, the upper
// side's NextMessage fills the next 202 frame. The port runs in a priority task of its own, so
// the ring keeps its timing whatever the program's pace; the block's Work only joins the lines.
//
// "Disable" (when wired) closes the port while on and reopens it when off again, once each way.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/Saturate.h"
#include "devices/mstp/MSTP.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"

struct Logics_MSTPDataLink {
    LogicsBlock* block;
    LogicsInput Carrier;
    LogicsInput Disable;
    NETWORK_LINE Network;
    MSTP port;
    StateMachineWorker* task;
    uint8_t inert;  // the port could not be made: the block does nothing
};

int Logics_MSTPDataLink_Initialize(LogicsBlock* base, void** instance);
void Logics_MSTPDataLink_TaskWork(StateMachineWorker* task, uint64_t now);
int Logics_MSTPDataLink_FrameReceived(MSTP* port, MSTPFrame* frame, MSTPFrame* reply, void* user);
int Logics_MSTPDataLink_NextFrame(MSTP* port, MSTPFrame* frame, void* user);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_MSTPDataLink, Carrier)},
    {LogicsPort_BOOL, "Disable", offsetof(Logics_MSTPDataLink, Disable)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_MSTPDataLink, Network)},
}};

}  // namespace

void Logics_MSTPDataLink_TaskWork(StateMachineWorker* task, uint64_t now) {
    MSTP_Work(&static_cast<Logics_MSTPDataLink*>(task->context)->port, now);
}

int Logics_MSTPDataLink_NextFrame(MSTP*, MSTPFrame* frame, void* user) {
    auto* d = static_cast<Logics_MSTPDataLink*>(user);
    const uint64_t now = SystemMonotonicMS();
    ComMessage message;
    ComMessage_Clear(&message);
    (void)Buffer_Set(&message.buffer, frame->data, MSTP_MaxDataLength);
    const wComFuncOut& upper = d->Network.upper;
    if (!upper.user || !upper.next) return 0;
    if (upper.next(upper.user, &message, now) != 1) return 0;
    // The upper side must have written into the frame it was given; anything else is not sent.
    if (message.buffer.m_Buffer != frame->data || message.buffer.m_DataSize > MSTP_MaxDataLength) return 0;
    frame->length = static_cast<uint16_t>(message.buffer.m_DataSize);
    MSTPFrame_SetType(frame, MSTPFrame_Type_Message);
    return 1;
}

int Logics_MSTPDataLink_FrameReceived(MSTP*, MSTPFrame* frame, MSTPFrame*, void* user) {
    auto* d = static_cast<Logics_MSTPDataLink*>(user);
    if (frame->type != MSTPFrame_Type_Message) return 1;
    const wComFuncOut& upper = d->Network.upper;
    if (!upper.user || !upper.received) return 1;
    ComMessage message;
    ComMessage_Clear(&message);
    const uint32_t length = frame->length <= MSTP_MaxDataLength ? frame->length : 0;
    (void)Buffer_Set(&message.buffer, frame->data, length);
    (void)Buffer_ForwardWrite(&message.buffer, length);
    (void)upper.received(upper.user, &message, SystemMonotonicMS());
    return 1;
}

int Logics_MSTPDataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_MSTPDataLink_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_MSTPDataLink_Work(void* instance, double, int32_t) {
    auto* d = static_cast<Logics_MSTPDataLink*>(instance);
    if (d->inert) return;
    if (!d->task) {
        if (const CARRIER_LINE* c = Logics_Lines_Carrier(d->Carrier)) {
            // The baud rate tells the port when its frames have left the line.
            d->port.m_Context = c->context;
            d->port.m_Open = c->Open;
            d->port.m_FlushRX = c->FlushRX;
            d->port.m_FlushTX = c->FlushTX;
            d->port.m_Read = c->Read;
            d->port.m_Write = c->Write;
            d->port.m_Close = c->Close;
            d->port.m_GetBaudRate = c->GetBaudRate;
            d->task = StateMachineWorker_CreatePrio(d, Logics_MSTPDataLink_TaskWork);
        }
    }
    d->Network.lower.user = &d->port;
    d->Network.lower.getMaxSize = MSTP_GetMaxSize;
    if (LogicsInput_IsWired(d->Disable)) {
        // A close already asked for is not asked again: the task carries it out between passes.
        const uint32_t state = d->port.m_State;
        if (LogicsInput_IsOn(d->Disable, false)) {
            if (state != MSTP_State_Closed && state != MSTP_State_Close) {
                std::printf("MSTP_State_Disable\r\n");
                d->port.m_State = MSTP_State_Close;
            }
        } else if (state == MSTP_State_Closed) {
            std::printf("MSTP_State_Enable\r\n");
            d->port.m_State = MSTP_State_Reset;
        }
    }
}

void Logics_MSTPDataLink_Dispose(void* instance) {
    auto* d = static_cast<Logics_MSTPDataLink*>(instance);
    // The task goes first: no worker pass may step a port that is being taken apart.
    if (d->task) StateMachineWorker_DeleteTask(d->task);
    d->task = nullptr;
    if (!d->inert) MSTP_Dispose(&d->port);
    WAllocator_Free(d);
}

int Logics_MSTPDataLink_Initialize(LogicsBlock* base, void** instance) {
    auto* d = static_cast<Logics_MSTPDataLink*>(WAllocator_Calloc(1, sizeof(Logics_MSTPDataLink)));
    if (!d) return -1;
    d->block = base;
    double address = MSTP_AutomaticAddress;
    double maxMaster = 10;
    LogicsBlock_GetConstant_WLDEC(base, "Address", &address);
    LogicsBlock_GetConstant_WLDEC(base, "MaxMaster", &maxMaster);
    if (MSTP_Initialize(&d->port, Saturate_FromDouble<uint8_t>(address), 0, Logics_MSTPDataLink_FrameReceived,
                        Logics_MSTPDataLink_NextFrame, d) != 0) {
        d->inert = 1;
    } else {
        d->port.m_Master.maxMaster = Saturate_FromDouble<uint8_t>(maxMaster);
        d->port.m_Context = nullptr;
        d->port.m_Open = nullptr;
        d->port.m_FlushRX = nullptr;
        d->port.m_FlushTX = nullptr;
        d->port.m_Read = nullptr;
        d->port.m_Write = nullptr;
        d->port.m_Close = nullptr;
    }
    base->GetOutputPtr = Logics_MSTPDataLink_GetOutputPtr;
    base->GetInputPtr = Logics_MSTPDataLink_GetInputPtr;
    base->Work = Logics_MSTPDataLink_Work;
    base->Dispose = Logics_MSTPDataLink_Dispose;
    *instance = d;
    return 0;
}
