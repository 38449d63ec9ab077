// The Window block: drives a remote light device over rOzo. It sends "SET" (activate flag and
// five levels) on its own session, every Interval seconds and at once when the command differs
// from the last one the device acknowledged, one message at a time. "Online" shows that an
// acknowledgement came within the last four intervals, "Error" that the last command timed out.
//
// The session sits on the cloud network's device (NetworkID "*") or on a device of the block's
// own on the main bus's transport. The block serves no requests: its session has no handlers, so
// nothing a remote sends it changes its state; only the transport's acknowledgements and
// time-outs of its own commands reach it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/Buffer.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClientNetwork.h"

namespace {

constexpr char kSessionType[] = "228cb83f-b7ac-44e7-a3e5-7f7eced398ed";
constexpr char kMethod[] = "SET";
constexpr uint32_t kMessageType = 6;  // acknowledged by the receiving transport
constexpr uint8_t kVersion = 1;
constexpr int kBodySize = 7;
constexpr uint64_t kTimeoutMS = 1000;
constexpr int kRetries = 1;
constexpr double kMinInterval = 1.0;
constexpr double kDefaultInterval = 120.0;
constexpr double kOnlineIntervals = 4.0;

struct WindowCommand {
    uint8_t activate;
    double interval;
    double brightness;
    double red;
    double green;
    double blue;
    double clear;
};

}  // namespace

struct Logics_Window {
    LogicsBlock* block;
    LogicsInput Activate;
    LogicsInput Color;
    LogicsInput Brightness;
    LogicsInput Red;
    LogicsInput Green;
    LogicsInput Blue;
    LogicsInput Clear;
    LogicsInput Interval;
    uint8_t Online;
    uint8_t Error;
    WindowCommand current;
    WindowCommand acked;   // the last command the device acknowledged
    WindowCommand sent;    // the command of the message in flight
    double nextSend;       // engine seconds
    double onlineUntil;    // engine seconds; 0 until the first pass
    uint8_t inFlight;
    wComTransport* ownTransport;  // the bus transport that holds `device` when it is the block's own
    wComDevice* device;
    wComSession* session;
};

int Logics_Window_Initialize(LogicsBlock* base, void** instance);
int Logics_Window_Transmit(void* instance);
int Logics_Window_SetCallback(void* instance, int event, ComMessage* message, ComMessage* answer, uint64_t now);

namespace {

constexpr std::array<LogicsPort, 8> kInputs = {{
    {LogicsPort_BOOL, "Activate", offsetof(Logics_Window, Activate)},
    {LogicsPort_STRING, "Color", offsetof(Logics_Window, Color)},
    {LogicsPort_DEC, "Brightness", offsetof(Logics_Window, Brightness)},
    {LogicsPort_DEC, "Red", offsetof(Logics_Window, Red)},
    {LogicsPort_DEC, "Green", offsetof(Logics_Window, Green)},
    {LogicsPort_DEC, "Blue", offsetof(Logics_Window, Blue)},
    {LogicsPort_DEC, "Clear", offsetof(Logics_Window, Clear)},
    {LogicsPort_DEC, "Interval", offsetof(Logics_Window, Interval)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Online", offsetof(Logics_Window, Online)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_Window, Error)},
}};

// A level as a percentage; NaN counts as 0 so that it neither reaches the wire nor makes every
// pass look like a change.
double Level(double v) {
    if (v != v) return 0.0;
    return v < 0.0 ? 0.0 : (v > 100.0 ? 100.0 : v);
}

double IntervalOf(double v) {
    if (v != v || v < kMinInterval) return kMinInterval;
    return v;
}

// Bit-for-bit equality of two numbers, as the command's bytes compare.
bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Differs(const WindowCommand& a, const WindowCommand& b) {
    return a.activate != b.activate || !Same(a.interval, b.interval) || !Same(a.brightness, b.brightness) ||
           !Same(a.red, b.red) || !Same(a.green, b.green) || !Same(a.blue, b.blue) || !Same(a.clear, b.clear);
}

// Brightness and red are doubled before they are cut to an integer, the other three after: the
// window devices decode them that way.
uint8_t DoubledThenCut(double level) { return static_cast<uint8_t>(Saturate_FromDouble<uint32_t>(2.0 * level)); }
uint8_t CutThenDoubled(double level) { return static_cast<uint8_t>(2u * Saturate_FromDouble<uint32_t>(level)); }

void ParseText(LogicsBlock* base, const char* name, ComValue* out) {
    const char* text = "";
    LogicsBlock_GetConstant_STRING(base, name, &text);
    std::memset(out, 0, sizeof *out);
    (void)ComValue_Parse(text, out);
}

}  // namespace

int Logics_Window_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Window_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

int Logics_Window_Transmit(void* instance) {
    auto* w = static_cast<Logics_Window*>(instance);
    if (!w->session) return -1;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(w->session, nullptr, kMessageType, kMethod, kBodySize, &m) != 0) return -1;
    const WindowCommand& c = w->current;
    const std::array<uint8_t, kBodySize> body = {
        kVersion,
        static_cast<uint8_t>(c.activate ? 1 : 0),
        DoubledThenCut(c.brightness),
        DoubledThenCut(c.red),
        CutThenDoubled(c.green),
        CutThenDoubled(c.blue),
        CutThenDoubled(c.clear),
    };
    if (Buffer_AddBuffer(&m->buffer, body.data(), kBodySize) != 0 ||
        wComSession_SendMessage(w->session, m, kTimeoutMS, kRetries, Logics_Window_SetCallback, w) != 0) {
        wComSession_DestroyMessage(w->session, m);
        return -2;
    }
    w->sent = c;
    w->inFlight = 1;
    return 0;
}

int Logics_Window_SetCallback(void* instance, int event, ComMessage*, ComMessage*, uint64_t) {
    auto* w = static_cast<Logics_Window*>(instance);
    switch (event) {
        case wComTransport_Event_Ack:
            // What the device took is the command that was sent; a change made while it was in
            // flight still differs and goes out on the next pass.
            w->acked = w->sent;
            w->Error = 0;
            w->onlineUntil = kOnlineIntervals * w->current.interval + static_cast<double>(SystemMonotonic());
            break;
        case wComTransport_Event_Timeout:
            w->Error = 1;
            break;
        case wComTransport_Event_Finished:
            w->inFlight = 0;
            break;
        default:
            break;
    }
    return 0;
}

void Logics_Window_Work(void* instance, double now, int32_t) {
    auto* w = static_cast<Logics_Window*>(instance);
    WindowCommand& c = w->current;
    if (LogicsInput_IsWired(w->Activate)) c.activate = LogicsInput_IsOn(w->Activate, false) ? 1 : 0;
    c.brightness = Level(LogicsInput_Dec(w->Brightness, c.brightness));
    c.red = Level(LogicsInput_Dec(w->Red, c.red));
    c.green = Level(LogicsInput_Dec(w->Green, c.green));
    c.blue = Level(LogicsInput_Dec(w->Blue, c.blue));
    c.clear = Level(LogicsInput_Dec(w->Clear, c.clear));
    c.interval = IntervalOf(LogicsInput_Dec(w->Interval, c.interval));

    if (!w->inFlight && (now >= w->nextSend || Differs(c, w->acked))) {
        w->nextSend = now + (Logics_Window_Transmit(w) == 0 ? c.interval : 1.0);
    }

    if (w->onlineUntil == 0.0) {
        w->onlineUntil = now + kOnlineIntervals * c.interval;
    } else {
        w->Online = w->onlineUntil > now ? 1 : 0;
    }
}

void Logics_Window_Dispose(void* instance) {
    auto* w = static_cast<Logics_Window*>(instance);
    if (w->session) {
        // A message still in flight must not call back into a freed block.
        wComSession_RemoveCallbacks(w->session, w);
        if (w->session->m_Device) wComDevice_DestroySession(w->session->m_Device, w->session);
        else wComSession_Dispose(w->session);
        w->session = nullptr;
    }
    // Only a device of the block's own goes, and only while its bus is still there (a bus that
    // went first took its devices with it).
    if (w->ownTransport && w->device && g_BusHandler && g_BusHandler->m_MainBus &&
        &g_BusHandler->m_MainBus->m_Transport == w->ownTransport) {
        wComTransport_RemoveDevice(w->ownTransport, &w->device);
    }
    WAllocator_Free(w);
}

int Logics_Window_Initialize(LogicsBlock* base, void** instance) {
    auto* w = static_cast<Logics_Window*>(WAllocator_Calloc(1, sizeof(Logics_Window)));
    if (!w) return -1;
    w->block = base;

    const char* network = "";
    LogicsBlock_GetConstant_STRING(base, "NetworkID", &network);
    ComValue networkID{}, sessionID{}, sessionInstance{}, deviceID{};
    ParseText(base, "NetworkID", &networkID);
    ParseText(base, "FunctionID", &sessionID);
    ParseText(base, "ChannelID", &sessionInstance);
    // Parsed so that a program naming its window device loads as before; the session is not
    // bound to it.
    ParseText(base, "DeviceID", &deviceID);

    WindowCommand& c = w->current;
    c.interval = kDefaultInterval;
    LogicsBlock_GetConstant_WLDEC(base, "Brightness", &c.brightness);
    LogicsBlock_GetConstant_WLDEC(base, "Red", &c.red);
    LogicsBlock_GetConstant_WLDEC(base, "Green", &c.green);
    LogicsBlock_GetConstant_WLDEC(base, "Blue", &c.blue);
    LogicsBlock_GetConstant_WLDEC(base, "Clear", &c.clear);
    LogicsBlock_GetConstant_WLDEC(base, "Interval", &c.interval);
    c.brightness = Level(c.brightness);
    c.red = Level(c.red);
    c.green = Level(c.green);
    c.blue = Level(c.blue);
    c.clear = Level(c.clear);
    c.interval = IntervalOf(c.interval);
    // Levels no command can have: the first pass always sends.
    w->acked = WindowCommand{0, 0.0, -1.0, -1.0, -1.0, -1.0, -1.0};

    if (std::strcmp(network, "*") == 0) {
        if (g_CloudNetwork) w->device = g_CloudNetwork->m_Device;
    } else if (g_BusHandler && g_BusHandler->m_MainBus) {
        wComTransport* t = &g_BusHandler->m_MainBus->m_Transport;
        if (wComTransport_CreateDevice(t, nullptr, &networkID, &w->device) == 0) w->ownTransport = t;
        else w->device = nullptr;
    }
    if (w->device &&
        wComDevice_CreateSession(w->device, kSessionType, &sessionID, &sessionInstance, nullptr, &w->session) != 0) {
        w->session = nullptr;
    }

    base->GetOutputPtr = Logics_Window_GetOutputPtr;
    base->GetInputPtr = Logics_Window_GetInputPtr;
    base->Work = Logics_Window_Work;
    base->Dispose = Logics_Window_Dispose;
    *instance = w;
    return 0;
}
