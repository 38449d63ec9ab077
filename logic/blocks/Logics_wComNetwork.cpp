// The wComNetwork block: the rOzo network layer between the NETWORK_LINE of a data link below
// (input "Network") and the block above (output "Network"). On every pass it puts itself as the
// upper side into the line below, takes that line's engine as its own lower side, and passes the
// words the block above placed in its output line on to the layer. The input and the output
// share the name "Network"; they are told apart by direction.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"
#include "network/rozo/wComNetwork.h"

struct Logics_wComNetwork {
    LogicsBlock* block;
    LogicsInput Below;     // input "Network"
    NETWORK_LINE Network;  // output "Network"
    uint8_t Error;
    wComNetwork* net;
};

int Logics_wComNetwork_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_wComNetwork, Below)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_wComNetwork, Network)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_wComNetwork, Error)},
}};

}  // namespace

int Logics_wComNetwork_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_wComNetwork_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_wComNetwork_Work(void* instance, double, int32_t) {
    auto* n = static_cast<Logics_wComNetwork*>(instance);
    if (n->Error) return;
    if (NETWORK_LINE* below = Logics_Lines_Network(n->Below)) {
        below->upper.user = n->net;
        below->upper.next = wComNetwork_NextMessage;
        below->upper.received = wComNetwork_MessageReceived;
        below->upper.reserved1 = 0;
        n->net->m_FuncLower.user = below->lower.user;
        n->net->m_FuncLower.getMaxSize = below->lower.getMaxSize;
    }
    Logics_Lines_TakeUpper(&n->net->m_FuncOut, n->Network);
    n->Network.lower.user = n->net;
    n->Network.lower.getMaxSize = wComNetwork_GetMaxSize;
}

void Logics_wComNetwork_Dispose(void* instance) {
    auto* n = static_cast<Logics_wComNetwork*>(instance);
    wComNetwork_DisposePtr(&n->net);
    WAllocator_Free(n);
}

int Logics_wComNetwork_Initialize(LogicsBlock* base, void** instance) {
    auto* n = static_cast<Logics_wComNetwork*>(WAllocator_Calloc(1, sizeof(Logics_wComNetwork)));
    if (!n) return -1;
    n->block = base;
    if (wComNetwork_InitializePtr(nullptr, nullptr, &n->net) != 0) {
        n->net = nullptr;
        n->Error = 1;
    }
    base->GetOutputPtr = Logics_wComNetwork_GetOutputPtr;
    base->GetInputPtr = Logics_wComNetwork_GetInputPtr;
    base->Work = Logics_wComNetwork_Work;
    base->Dispose = Logics_wComNetwork_Dispose;
    *instance = n;
    return 0;
}
