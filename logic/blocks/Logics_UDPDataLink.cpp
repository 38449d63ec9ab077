// The UDPDataLink block: rOzo link frames in UDP datagrams between controllers of one local
// network, offered as a NETWORK_LINE: through a multicast group when "GroupIP" names one, else by
// broadcast. The block's Work joins the lines and steps the link.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"
#include "network/stream/UDPBroadcast.h"
#include "network/stream/UDPMulticast.h"

// Initialize starts one of two UDP clients, and each Work pass joins that client to the Network
// output before stepping it. The client pointer that is set decides the path, and the other stays
// null. A failed start is kept in Error, which stops Work for as long as the block lives.
struct Logics_UDPDataLink {
    LogicsBlock* block;
    NETWORK_LINE Network;
    uint8_t Error;
    UDPMulticast* multicast;
    UDPBroadcast* broadcast;
};

int Logics_UDPDataLink_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_NETWORK_LINE, "Network", offsetof(Logics_UDPDataLink, Network)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_UDPDataLink, Error)},
}};

}  // namespace

int Logics_UDPDataLink_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_UDPDataLink_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_UDPDataLink_Work(void* instance, double now, int32_t) {
    auto* u = static_cast<Logics_UDPDataLink*>(instance);
    if (u->Error) return;
    // The pass time is in seconds while the clients are stepped in milliseconds: 12.5 becomes
    // 12500.
    const uint64_t nowMS = Saturate_ToUInt64(now * 1000.0);
    if (u->broadcast) {
        // The join is repeated on every pass and comes before the step, so the client is stepped
        // with the line as it stands now.
        Logics_Lines_TakeUpper(&u->broadcast->m_FuncOut, u->Network);
        u->Network.lower.user = u->broadcast;
        u->Network.lower.getMaxSize = UDPBroadcast_GetMaxSize;
        UDPBroadcast_Work(u->broadcast, nowMS);
    } else if (u->multicast) {
        Logics_Lines_TakeUpper(&u->multicast->m_FuncOut, u->Network);
        // The user pointer and the size function are set as a pair from the same client type;
        // mixing them would hand one client to the other's function.
        u->Network.lower.user = u->multicast;
        u->Network.lower.getMaxSize = UDPMulticast_GetMaxSize;
        UDPMulticast_Work(u->multicast, nowMS);
    }
}

void Logics_UDPDataLink_Dispose(void* instance) {
    auto* u = static_cast<Logics_UDPDataLink*>(instance);
    // The clients go first because their pointers live in the instance, which is freed last.
    UDPBroadcast_DisposePtr(&u->broadcast);
    UDPMulticast_DisposePtr(&u->multicast);
    WAllocator_Free(u);
}

int Logics_UDPDataLink_Initialize(LogicsBlock* base, void** instance) {
    auto* u = static_cast<Logics_UDPDataLink*>(WAllocator_Calloc(1, sizeof(Logics_UDPDataLink)));
    if (!u) return -1;
    u->block = base;
    const char* group = "";
    double port = 47241;
    LogicsBlock_GetConstant_STRING(base, "GroupIP", &group);
    LogicsBlock_GetConstant_WLDEC(base, "Port", &port);
    // The constant is read as a double and saturated to 16 bits, so 70000 gives 65535 and does not
    // wrap to 4464.
    const uint16_t udpPort = Saturate_FromDouble<uint16_t>(port);
    const bool multicast = group[0] != '\0';
    const int r = multicast ? UDPMulticast_InitializePtr(group, udpPort, &u->multicast)
                            : UDPBroadcast_InitializePtr(group, udpPort, &u->broadcast);
    if (r != 0) {
        std::printf("LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i\r\n",
                    multicast ? "UDPMulticast" : "UDPBroadcast", r);
        // Cleared so that Work and Dispose find no pointer left over from the failed start.
        u->multicast = nullptr;
        u->broadcast = nullptr;
        u->Error = 1;
    }
    base->GetOutputPtr = Logics_UDPDataLink_GetOutputPtr;
    base->GetInputPtr = Logics_UDPDataLink_GetInputPtr;
    base->Work = Logics_UDPDataLink_Work;
    base->Dispose = Logics_UDPDataLink_Dispose;
    *instance = u;
    // A client that failed to start still ends here with 0, so the block loads and shows Error;
    // only a failed allocation gives -1.
    return 0;
}
