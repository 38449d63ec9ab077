// The ASCIIDataLink block: the text-line link (ASCIICom) on the wired carrier. The link is made
// and given the carrier and the upper side's words on the first pass that finds the carrier
// wired; from then on the block's Work steps it. It takes the upper side's words that once: an
// upper neighbour rewired later needs a reload of the program. The link hands nothing to the
// line, so the line offers no lower side (words 7 and 8 stay empty).
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "devices/textline/ASCIICom.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"

struct Logics_ASCIIDataLink {
    LogicsBlock* block;
    LogicsInput Carrier;
    NETWORK_LINE Network;
    const char* termination;  // "Termination", borrowed from the program's JSON
    int32_t maxMessageSize;
    uint8_t started;
    uint8_t failed;
    ASCIICom* link;
};

int Logics_ASCIIDataLink_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_ASCIIDataLink, Carrier)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_ASCIIDataLink, Network)},
}};

}  // namespace

int Logics_ASCIIDataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_ASCIIDataLink_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_ASCIIDataLink_Work(void* instance, double now, int32_t) {
    auto* a = static_cast<Logics_ASCIIDataLink*>(instance);
    if (a->failed) return;
    if (a->started) {
        ASCIICom_Work(a->link, Saturate_ToUInt64(now * 1000.0));
        return;
    }
    const CARRIER_LINE* c = Logics_Lines_Carrier(a->Carrier);
    if (!c) return;
    if (ASCIICom_Initialize(a->termination, a->maxMessageSize, &a->link) != 0) {
        a->link = nullptr;
        a->failed = 1;
        return;
    }
    a->link->m_Context = c->context;
    a->link->m_Open = c->Open;
    a->link->m_FlushRX = c->FlushRX;
    a->link->m_FlushTX = c->FlushTX;
    a->link->m_Read = c->Read;
    a->link->m_Write = c->Write;
    a->link->m_Close = c->Close;
    Logics_Lines_TakeUpper(&a->link->m_FuncOut, a->Network);
    a->started = 1;
}

void Logics_ASCIIDataLink_Dispose(void* instance) {
    auto* a = static_cast<Logics_ASCIIDataLink*>(instance);
    if (a->link) {
        ASCIICom_Dispose(a->link);
        WAllocator_Free(a->link);
    }
    WAllocator_Free(a);
}

int Logics_ASCIIDataLink_Initialize(LogicsBlock* base, void** instance) {
    auto* a = static_cast<Logics_ASCIIDataLink*>(WAllocator_Calloc(1, sizeof(Logics_ASCIIDataLink)));
    if (!a) return -1;
    a->block = base;
    a->termination = "";
    double maxMessageSize = 512;
    LogicsBlock_GetConstant_STRING(base, "Termination", &a->termination);
    LogicsBlock_GetConstant_WLDEC(base, "MaxMessageSize", &maxMessageSize);
    a->maxMessageSize = Saturate_ToInt32(maxMessageSize);
    base->GetOutputPtr = Logics_ASCIIDataLink_GetOutputPtr;
    base->GetInputPtr = Logics_ASCIIDataLink_GetInputPtr;
    base->Work = Logics_ASCIIDataLink_Work;
    base->Dispose = Logics_ASCIIDataLink_Dispose;
    *instance = a;
    return 0;
}
