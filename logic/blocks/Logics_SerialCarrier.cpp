// The SerialCarrier block: a serial line offered as a CARRIER_LINE. The block opens nothing: the
// data link wired to it opens the line through the carrier's Open word when its engine starts.
// The device path comes from the program file, so the port is a program port: only a serial line
// or pseudo-terminal that is none of the system's own lines is ever opened (Serial_SetProgramPort).
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "devices/serial/Serial.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Lines.h"

struct Logics_SerialCarrier {
    LogicsBlock* block;
    CARRIER_LINE Carrier;
    Serial port;
};

int Logics_SerialCarrier_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_CARRIER_LINE, "Carrier", offsetof(Logics_SerialCarrier, Carrier)},
}};

Serial* PortOf(void* context) { return static_cast<Serial*>(context); }
int Clamp(uint32_t n) { return n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

int Open(void* context) { return Serial_Open(PortOf(context)); }
int FlushRX(void* context) { return Serial_FlushRX(PortOf(context)); }
int FlushTX(void* context) { return Serial_FlushTX(PortOf(context)); }
int Read(void* context, uint8_t* buffer, uint32_t max) { return Serial_Read(PortOf(context), buffer, Clamp(max)); }
int Write(void* context, const uint8_t* bytes, uint32_t length) {
    return Serial_Write(PortOf(context), bytes, Clamp(length));
}
int Close(void* context) { return Serial_Close(PortOf(context)); }
uint32_t GetBaudRate(void* context) { return Serial_GetBaudRate(PortOf(context)); }

}  // namespace

int Logics_SerialCarrier_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SerialCarrier_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_SerialCarrier_Dispose(void* instance) {
    auto* s = static_cast<Logics_SerialCarrier*>(instance);
    Serial_Dispose(&s->port);
    WAllocator_Free(s);
}

int Logics_SerialCarrier_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_SerialCarrier*>(WAllocator_Calloc(1, sizeof(Logics_SerialCarrier)));
    if (!s) return -1;
    s->block = base;
    const char* path = "";
    double baud = 115200;
    uint8_t parity = 0;
    double stopBits = 1;
    double dataBits = 8;
    LogicsBlock_GetConstant_STRING(base, "Port", &path);
    LogicsBlock_GetConstant_WLDEC(base, "Baud", &baud);
    LogicsBlock_GetConstant_BOOL(base, "Parity", &parity);
    LogicsBlock_GetConstant_WLDEC(base, "StopBits", &stopBits);
    LogicsBlock_GetConstant_WLDEC(base, "DataBits", &dataBits);
    if (Serial_Initialize(&s->port, path, Saturate_ToUInt32(baud), parity ? 'y' : 'n',
                          Saturate_FromDouble<uint8_t>(dataBits), Saturate_FromDouble<uint8_t>(stopBits)) != 0) {
        WAllocator_Free(s);
        return -1;
    }
    Serial_SetProgramPort(&s->port, 1);
    s->Carrier = CARRIER_LINE{&s->port, Open, FlushRX, FlushTX, Read, Write, Close, GetBaudRate};
    base->GetOutputPtr = Logics_SerialCarrier_GetOutputPtr;
    base->GetInputPtr = Logics_SerialCarrier_GetInputPtr;
    base->Work = nullptr;
    base->Dispose = Logics_SerialCarrier_Dispose;
    *instance = s;
    return 0;
}
