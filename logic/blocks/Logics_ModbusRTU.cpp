// The ModbusRTU block: the Modbus RTU engine on the wired carrier, offering the bus as a
// NETWORK_LINE whose messages carry the bus's channel ID ("Channel", a ComValue text) as their
// session instance. The engine takes the carrier once, when its priority task is made, and runs
// in that task; the block's Work joins the lines on every pass.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComValue.h"
#include "devices/modbus/ModbusRTU.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"

struct Logics_ModbusRTU {
    LogicsBlock* block;
    LogicsInput Carrier;
    NETWORK_LINE Network;
    uint8_t Error;
    ModbusRTU engine;
    StateMachineWorker* task;
};

int Logics_ModbusRTU_Initialize(LogicsBlock* base, void** instance);
void Logics_ModbusRTU_TaskWork(StateMachineWorker* task, uint64_t now);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_ModbusRTU, Carrier)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_ModbusRTU, Network)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_ModbusRTU, Error)},
}};

}  // namespace

void Logics_ModbusRTU_TaskWork(StateMachineWorker* task, uint64_t now) {
    (void)ModbusRTU_Work(&static_cast<Logics_ModbusRTU*>(task->context)->engine, now);
}

int Logics_ModbusRTU_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_ModbusRTU_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_ModbusRTU_Work(void* instance, double, int32_t) {
    auto* m = static_cast<Logics_ModbusRTU*>(instance);
    if (m->Error) return;
    if (!m->task) {
        if (const CARRIER_LINE* c = Logics_Lines_Carrier(m->Carrier)) {
            m->engine.m_Context = c->context;
            m->engine.m_Open = c->Open;
            m->engine.m_Read = c->Read;
            m->engine.m_Write = c->Write;
            m->engine.m_Close = c->Close;
            m->engine.m_FlushRX = c->FlushRX;
            m->engine.m_FlushTX = c->FlushTX;
            m->engine.m_GetBaudRate = c->GetBaudRate;
            m->task = StateMachineWorker_CreatePrio(m, Logics_ModbusRTU_TaskWork);
        }
    }
    Logics_Lines_TakeUpper(&m->engine.m_FuncOut, m->Network);
    m->Network.lower.user = &m->engine;
    m->Network.lower.getMaxSize = ModbusRTU_GetMaxSize;
}

void Logics_ModbusRTU_Dispose(void* instance) {
    auto* m = static_cast<Logics_ModbusRTU*>(instance);
    // The task goes first: no worker pass may step an engine that is being taken apart.
    if (m->task) StateMachineWorker_DeleteTask(m->task);
    m->task = nullptr;
    if (!m->Error) ModbusRTU_Dispose(&m->engine);
    WAllocator_Free(m);
}

int Logics_ModbusRTU_Initialize(LogicsBlock* base, void** instance) {
    auto* m = static_cast<Logics_ModbusRTU*>(WAllocator_Calloc(1, sizeof(Logics_ModbusRTU)));
    if (!m) return -1;
    m->block = base;
    const char* text = "UI8(1)";
    LogicsBlock_GetConstant_STRING(base, "Channel", &text);
    ComValue channel;
    ComValue_Clear(&channel);
    const int r = ComValue_Parse(text, &channel);
    if (r < 0) {
        std::printf("Modbus: Logics_ModbusRTU: ComValue_Parse Channel (%s) failed! Errorcode: %i\r\n", text, r);
        ComValue_Clear(&channel);
    } else {
        std::printf("Modbus: Logics_ModbusRTU/ChannelID: %s\r\n", ComValue_ToString(&channel));
    }
    if (channel.type == ComValue_Type_NONE) ComValue_SetUInt8(&channel, 1);
    if (ModbusRTU_Initialize(&m->engine, &channel) != 0) m->Error = 1;
    base->GetOutputPtr = Logics_ModbusRTU_GetOutputPtr;
    base->GetInputPtr = Logics_ModbusRTU_GetInputPtr;
    base->Work = Logics_ModbusRTU_Work;
    base->Dispose = Logics_ModbusRTU_Dispose;
    *instance = m;
    return 0;
}
