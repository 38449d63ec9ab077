// The TCPCarrier block: a TCP client offered as a CARRIER_LINE (Open connects, Read, Write, Close
// disconnects; no flushes and no baud rate). The block connects nothing itself: the data link
// wired to it connects through the Open word when its engine starts. When the client cannot be
// made, "Error" is on and every word of the carrier stays empty, so no data link can use it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"
#include "network/stream/TCPClient.h"

struct Logics_TCPCarrier {
    LogicsBlock* block;
    CARRIER_LINE Carrier;
    uint8_t Error;
    TCPClient* client;
};

int Logics_TCPCarrier_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_TCPCarrier, Carrier)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_TCPCarrier, Error)},
}};

// The carrier's Open has no time argument; the client's connect takes the monotonic time.
int Open(void* context) { return TCPClient_Connect(static_cast<TCPClient*>(context), SystemMonotonicMS()); }

}  // namespace

int Logics_TCPCarrier_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_TCPCarrier_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_TCPCarrier_Dispose(void* instance) {
    auto* t = static_cast<Logics_TCPCarrier*>(instance);
    TCPClient_DisposePtr(&t->client);
    WAllocator_Free(t);
}

int Logics_TCPCarrier_Initialize(LogicsBlock* base, void** instance) {
    auto* t = static_cast<Logics_TCPCarrier*>(WAllocator_Calloc(1, sizeof(Logics_TCPCarrier)));
    if (!t) return -1;
    t->block = base;
    const char* address = "";
    double port = 80;
    LogicsBlock_GetConstant_STRING(base, "Address", &address);
    LogicsBlock_GetConstant_WLDEC(base, "Port", &port);
    if (TCPClient_InitializePtr(address, Saturate_FromDouble<uint16_t>(port), &t->client) != 0) {
        t->client = nullptr;
        t->Error = 1;
    } else {
        t->Carrier = CARRIER_LINE{t->client,
                                  Open,
                                  nullptr,
                                  nullptr,
                                  TCPClient_Interface_Read,
                                  TCPClient_Interface_Write,
                                  TCPClient_Interface_Disconnect,
                                  nullptr};
    }
    base->GetOutputPtr = Logics_TCPCarrier_GetOutputPtr;
    base->GetInputPtr = Logics_TCPCarrier_GetInputPtr;
    base->Work = nullptr;
    base->Dispose = Logics_TCPCarrier_Dispose;
    *instance = t;
    return 0;
}
