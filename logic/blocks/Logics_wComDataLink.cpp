// The wComDataLink block: rOzo link frames (wComLink) over the wired carrier, offering the
// messages as a NETWORK_LINE. The link takes the carrier once, when it starts, and runs in a
// priority task of its own; the block's Work joins the lines and follows "DisableRX" and
// "DisableTX" (each, when wired, switches its direction off while on).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"
#include "network/rozo/wComLink.h"

struct Logics_wComDataLink {
    LogicsBlock* block;
    LogicsInput Carrier;
    LogicsInput DisableRX;
    LogicsInput DisableTX;
    NETWORK_LINE Network;
    uint8_t Error;
    uint8_t started;
    CARRIER_LINE carrier;  // the carrier's words as taken at the start: the link's stream context
    wComLink link;
    StateMachineWorker* task;
};

int Logics_wComDataLink_Initialize(LogicsBlock* base, void** instance);
void Logics_wComDataLink_TaskWork(StateMachineWorker* task, uint64_t now);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_wComDataLink, Carrier)},
    {LogicsPort_BOOL, "DisableRX", offsetof(Logics_wComDataLink, DisableRX)},
    {LogicsPort_BOOL, "DisableTX", offsetof(Logics_wComDataLink, DisableTX)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_wComDataLink, Network)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_wComDataLink, Error)},
}};

// The link's stream operations over the carrier's words 0, 1, 4, 5 and 6. The link hands the
// connect a time the carrier's Open does not take, so the link's context is the block's copy of
// the carrier and each operation calls the carrier's word with the carrier's own context.
const CARRIER_LINE* CarrierOf(void* context) { return static_cast<const CARRIER_LINE*>(context); }
int Connect(void* context, uint64_t) { return CarrierOf(context)->Open(CarrierOf(context)->context); }
int Read(void* context, uint8_t* buffer, uint32_t max) {
    return CarrierOf(context)->Read(CarrierOf(context)->context, buffer, max);
}
int Write(void* context, const uint8_t* bytes, uint32_t length) {
    return CarrierOf(context)->Write(CarrierOf(context)->context, bytes, length);
}
int Disconnect(void* context) { return CarrierOf(context)->Close(CarrierOf(context)->context); }

}  // namespace

void Logics_wComDataLink_TaskWork(StateMachineWorker* task, uint64_t now) {
    auto* d = static_cast<Logics_wComDataLink*>(task->context);
    if (d->started) wComLink_Work(&d->link, now);
}

int Logics_wComDataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_wComDataLink_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_wComDataLink_Work(void* instance, double, int32_t) {
    auto* d = static_cast<Logics_wComDataLink*>(instance);
    if (d->Error) return;
    if (!d->started) {
        const CARRIER_LINE* c = Logics_Lines_Carrier(d->Carrier);
        if (!c) return;
        d->carrier = *c;
        // An empty word stays empty: a carrier without Open is a stream that is always up, one
        // without Read or Write is never read or written.
        if (wComLink_Initialize(&d->link, &d->carrier, d->carrier.Open ? Connect : nullptr,
                                d->carrier.Read ? Read : nullptr, d->carrier.Write ? Write : nullptr,
                                d->carrier.Close ? Disconnect : nullptr) != 0) {
            d->Error = 1;
            return;
        }
        d->started = 1;
    }
    // A task that could not be made is asked for again on the next pass.
    if (!d->task) d->task = StateMachineWorker_CreatePrio(d, Logics_wComDataLink_TaskWork);
    Logics_Lines_TakeUpper(&d->link.m_FuncOut, d->Network);
    d->Network.lower.user = &d->link;
    d->Network.lower.getMaxSize = wComLink_GetMaxSize;
    if (LogicsInput_IsWired(d->DisableRX)) d->link.m_RX.enabled = LogicsInput_IsOn(d->DisableRX, false) ? 0 : 1;
    if (LogicsInput_IsWired(d->DisableTX)) d->link.m_TX.enabled = LogicsInput_IsOn(d->DisableTX, false) ? 0 : 1;
}

void Logics_wComDataLink_Dispose(void* instance) {
    auto* d = static_cast<Logics_wComDataLink*>(instance);
    // The task goes first: no worker pass may step a link that is being taken apart.
    if (d->task) StateMachineWorker_DeleteTask(d->task);
    d->task = nullptr;
    if (d->started) wComLink_Dispose(&d->link);
    WAllocator_Free(d);
}

int Logics_wComDataLink_Initialize(LogicsBlock* base, void** instance) {
    auto* d = static_cast<Logics_wComDataLink*>(WAllocator_Calloc(1, sizeof(Logics_wComDataLink)));
    if (!d) return -1;
    d->block = base;
    base->GetOutputPtr = Logics_wComDataLink_GetOutputPtr;
    base->GetInputPtr = Logics_wComDataLink_GetInputPtr;
    base->Work = Logics_wComDataLink_Work;
    base->Dispose = Logics_wComDataLink_Dispose;
    *instance = d;
    return 0;
}
