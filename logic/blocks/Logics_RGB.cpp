// The internal RGB lights (type 105): "Channel" 0 drives the logo lights ("INT/Logo"), 1 the
// knob lights ("INT/Knob"); any other channel does nothing. The value sent is a BUFFER of 16
// bytes: effect, speed in ms (u16 big-endian), brightness 0 to 255, then red, green and blue of
// LED1 to LED4; all zero while "Activate" is wired and off.
//
// "Effect", "Speed" and "Brightness" start from their constants; a wired input replaces the
// block's value, which stays when the input is unwired again. Speed is held to 0 to 60 s and
// brightness to 0 to 100 % when the value is built. A colour comes from its input when wired,
// else from its constant: "#RRGGBB".
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "core/util/hex.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_RGB {
    LogicsBlock* block;
    LogicsInput Activate;
    LogicsInput Effect;
    LogicsInput Speed;
    LogicsInput Brightness;
    LogicsInput Color_LED1;
    LogicsInput Color_LED2;
    LogicsInput Color_LED3;
    LogicsInput Color_LED4;
    uint32_t Channel;
    uint32_t effect;
    double speed;
    double brightness;
    const char* colors[4];  // the constants, borrowed from the program
    Logics_HardwareHold hold;
};

int Logics_RGB_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr size_t kValueSize = 16;
constexpr double kSpeedMax = 60.0;
constexpr double kBrightnessMax = 100.0;

constexpr std::array<LogicsPort, 8> kInputs = {{
    {LogicsPort_BOOL, "Activate", offsetof(Logics_RGB, Activate)},
    {LogicsPort_DEC, "Effect", offsetof(Logics_RGB, Effect)},
    {LogicsPort_DEC, "Speed", offsetof(Logics_RGB, Speed)},
    {LogicsPort_DEC, "Brightness", offsetof(Logics_RGB, Brightness)},
    {LogicsPort_STRING, "Color_LED1", offsetof(Logics_RGB, Color_LED1)},
    {LogicsPort_STRING, "Color_LED2", offsetof(Logics_RGB, Color_LED2)},
    {LogicsPort_STRING, "Color_LED3", offsetof(Logics_RGB, Color_LED3)},
    {LogicsPort_STRING, "Color_LED4", offsetof(Logics_RGB, Color_LED4)},
}};

double Limit(double v, double max) {
    if (!(v > 0.0)) return 0.0;  // below the range, and NaN
    return v > max ? max : v;
}

const char* NameOf(uint32_t channel) {
    switch (channel) {
        case 0: return "INT/Logo";
        case 1: return "INT/Knob";
        default: return nullptr;
    }
}

}  // namespace

int Logics_RGB_SetColor(uint8_t* target, const char* input, const char* constant) {
    const char* text = input ? input : constant;
    std::memset(target, 0, 3);
    if (text && text[0] == '#' && std::strlen(text) > 6) {
        uint8_t rgb[3];
        if (hex_parse_string(text + 1, rgb, sizeof rgb, nullptr) == 3) std::memcpy(target, rgb, 3);
    }
    return 3;
}

int Logics_RGB_GetOutputPtr(void*, const char*, const char*, void**) { return 0; }

int Logics_RGB_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_RGB_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_RGB*>(instance);
    const char* name = NameOf(b->Channel);
    if (!name || Logics_Hardware_FindByName(&b->hold, b, name) != Logics_Hardware_Held) return;
    if (LogicsInput_IsWired(b->Effect)) b->effect = Saturate_ToUInt32(LogicsInput_Dec(b->Effect, 0.0));
    if (LogicsInput_IsWired(b->Speed)) b->speed = LogicsInput_Dec(b->Speed, 0.0);
    if (LogicsInput_IsWired(b->Brightness)) b->brightness = LogicsInput_Dec(b->Brightness, 0.0);

    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_BUFFER;
    value.length = kValueSize;
    if (LogicsInput_IsOn(b->Activate, true)) {
        uint8_t* out = value.value.bytes;
        const auto speed = Saturate_FromDouble<uint16_t>(Limit(b->speed, kSpeedMax) * 1000.0);
        out[0] = static_cast<uint8_t>(b->effect & 0xFF);
        out[1] = static_cast<uint8_t>(speed >> 8);
        out[2] = static_cast<uint8_t>(speed & 0xFF);
        out[3] = Saturate_FromDouble<uint8_t>(Limit(b->brightness, kBrightnessMax) / 100.0 * 255.0);
        const LogicsInput* inputs[4] = {&b->Color_LED1, &b->Color_LED2, &b->Color_LED3, &b->Color_LED4};
        for (size_t i = 0; i < 4; ++i)
            (void)Logics_RGB_SetColor(out + 4 + 3 * i, LogicsInput_Text(*inputs[i], nullptr), b->colors[i]);
    }
    (void)Peripheral_SetValue(b->hold.peripheral, &value);
}

void Logics_RGB_Dispose(void* instance) {
    auto* b = static_cast<Logics_RGB*>(instance);
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_RGB_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_RGB*>(WAllocator_Calloc(1, sizeof(Logics_RGB)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_RGB_GetOutputPtr;
    base->GetInputPtr = Logics_RGB_GetInputPtr;
    base->Work = Logics_RGB_Work;
    base->Dispose = Logics_RGB_Dispose;
    b->effect = 1;
    b->speed = 1.0;
    b->brightness = 100.0;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    LogicsBlock_GetConstant_ENUM(base, "Effect", &b->effect);
    LogicsBlock_GetConstant_WLDEC(base, "Speed", &b->speed);
    LogicsBlock_GetConstant_WLDEC(base, "Brightness", &b->brightness);
    const char* names[4] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};
    for (size_t i = 0; i < 4; ++i) {
        b->colors[i] = "";
        LogicsBlock_GetConstant_STRING(base, names[i], &b->colors[i]);
    }
    *instance = b;
    return 0;
}
