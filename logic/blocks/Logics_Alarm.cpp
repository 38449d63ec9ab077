// Alarm: the program's link to its alarm in the alarm service. The block's uuid names the alarm,
// so its state survives program reloads through the alarm's file. "State" feeds the condition,
// a change of "Sign" or "Block" signs or blocks it, a wired "Delay" replaces the delay; the
// outputs mirror the alarm's flags, its counter and the seconds left of a pending delay.
// Without the alarm service the block has no alarm and keeps its outputs at 0; an alarm whose
// service was stopped under the running program stays inert until the program is reloaded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockList.h"
#include "services/alarms/wAlarm.h"
#include "services/alarms/wAlarms.h"

struct Logics_Alarm {
    LogicsBlock* block;
    LogicsInput State;
    LogicsInput Sign;
    LogicsInput Block;
    LogicsInput DelayIn;
    uint8_t Active;
    uint8_t Signed;
    uint8_t Blocked;
    double Counter;
    double Delay;
    double delayConstant;
    wAlarm* alarm;  // owned; registered with the service
    uint8_t lastSign;
    uint8_t lastBlock;
};

int Logics_Alarm_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 4> kInputs = {{
    {LogicsPort_BOOL, "State", offsetof(Logics_Alarm, State)},
    {LogicsPort_BOOL, "Sign", offsetof(Logics_Alarm, Sign)},
    {LogicsPort_BOOL, "Block", offsetof(Logics_Alarm, Block)},
    {LogicsPort_DEC, "Delay", offsetof(Logics_Alarm, DelayIn)},
}};
constexpr std::array<LogicsPort, 5> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_Alarm, Active)},
    {LogicsPort_BOOL, "Signed", offsetof(Logics_Alarm, Signed)},
    {LogicsPort_BOOL, "Blocked", offsetof(Logics_Alarm, Blocked)},
    {LogicsPort_DEC, "Counter", offsetof(Logics_Alarm, Counter)},
    {LogicsPort_DEC, "Delay", offsetof(Logics_Alarm, Delay)},
}};

int DelaySeconds(double d) { return d > 0 ? Saturate_ToInt32(d) : 0; }

// Sets a text the way a text read from an alarm file is kept; 1 when it differed.
int Update(wString* field, const char* text) {
    wString t;
    if (wString_Initialize(&t, 16) != 0) return 0;
    int changed = 0;
    if (wAlarm_SetText(&t, text) == 0 && wString_Compare(field, t.text) != 0) {
        changed = wString_Set(field, t.text) == 0 ? 1 : 0;
    }
    wString_Dispose(&t);
    return changed;
}

void CreateAlarm(Logics_Alarm* b, const char* title, const char* description) {
    if (!g_Alarms) return;
    LogicsBlock* base = b->block;
    wAlarm* a = nullptr;
    const int r = wAlarm_Initialize(g_Alarms, base->uuid.text, nullptr, 1, &a);
    if (r < 0 || !a) {
        printf("wAlarm_Initialize(%s): %i\r\n", base->uuid.text, r);
        return;
    }
    const LogicsApp* program = base->list ? base->list->program : nullptr;
    const char* path = program && program->name.text && program->name.text[0] ? program->name.text : "Uncategorized";
    printf("path: \"%s\"\r\n", path);
    int changed = Update(&a->m_Path, path);
    changed |= Update(&a->m_Title, title);
    changed |= Update(&a->m_Description, description);
    a->m_Delay = DelaySeconds(b->delayConstant);
    if (changed || r > 0) (void)wAlarm_Save(a);
    if (wAlarms_RegisterAlarm(g_Alarms, a) < 0) {
        wAlarm_Dispose(a);
        return;
    }
    b->alarm = a;
}

}  // namespace

int Logics_Alarm_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Alarm_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Alarm_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_Alarm*>(instance);
    wAlarm* a = b->alarm;
    if (!a || !a->m_Alarms) return;
    if (LogicsInput_IsWired(b->DelayIn)) a->m_Delay = DelaySeconds(LogicsInput_Dec(b->DelayIn, 0));
    if (LogicsInput_IsWired(b->State)) (void)wAlarm_SetState(a, LogicsInput_IsOn(b->State, false) ? 1 : 0);
    if (LogicsInput_IsWired(b->Sign)) {
        const uint8_t v = LogicsInput_IsOn(b->Sign, false) ? 1 : 0;
        if (v != b->lastSign) (void)wAlarm_SetSigned(a, v, 0);
        b->lastSign = v;
    }
    if (LogicsInput_IsWired(b->Block)) {
        const uint8_t v = LogicsInput_IsOn(b->Block, false) ? 1 : 0;
        if (v != b->lastBlock) (void)wAlarm_SetBlocked(a, v, 0);
        b->lastBlock = v;
    }
    b->Active = a->m_Active;
    b->Signed = a->m_Signed;
    b->Blocked = a->m_Blocked;
    b->Counter = static_cast<double>(a->m_Counter);
    const int32_t left = a->m_Deadline ? static_cast<int32_t>(a->m_Deadline - SystemMonotonic()) : 0;
    b->Delay = left > 0 ? static_cast<double>(left) : 0.0;
}

void Logics_Alarm_Dispose(void* instance) {
    auto* b = static_cast<Logics_Alarm*>(instance);
    if (!b) return;
    if (wAlarm* a = b->alarm) {
        if (a->m_Alarms) (void)wAlarms_UnregisterAlarm(a->m_Alarms, a);
        wAlarm_Dispose(a);
    }
    b->alarm = nullptr;
    WAllocator_Free(b);
}

int Logics_Alarm_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_Alarm*>(WAllocator_Calloc(1, sizeof(Logics_Alarm)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_Alarm_GetOutputPtr;
    base->GetInputPtr = Logics_Alarm_GetInputPtr;
    base->Work = Logics_Alarm_Work;
    base->Dispose = Logics_Alarm_Dispose;
    const char* title = "";
    const char* description = "";
    (void)LogicsBlock_GetConstant_STRING(base, "Title", &title);
    (void)LogicsBlock_GetConstant_STRING(base, "Description", &description);
    b->delayConstant = 0;
    (void)LogicsBlock_GetConstant_WLDEC(base, "Delay", &b->delayConstant);
    CreateAlarm(b, title ? title : "", description ? description : "");
    *instance = b;
    return 0;
}
