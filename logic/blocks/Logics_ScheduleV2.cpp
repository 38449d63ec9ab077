// The ScheduleV2 block: binds one schedule of the schedule registry (named by the "UUID"
// constant) and mirrors its state and its eight outputs. The block is what brings the registry
// into being: its first pulse creates the registry, a later one opens the schedule, which the
// block then holds until it is disposed. A schedule that cannot be opened (another block holds
// it, or it cannot be created) is said once and the block does nothing further.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/wString.h"
#include "logic/LogicsApp.h"
#include "logic/LogicsBlock.h"
#include "services/schedules/wScheduleV2.h"

struct Logics_ScheduleV2 {
    LogicsBlock* block;
    LogicsInput Disabled;
    uint8_t Active;
    double Value;
    double TimeToNext;
    double TimeToEnd;
    double NextStart;
    double NextEnd;
    wString NextTitle;
    double NextOutput;
    uint8_t Output[wScheduleV2_Outputs];
    wString uuidText;
    wString name;
    char outputNames[wScheduleV2_Outputs][wScheduleV2_OutputNameSize];
    double maxLength;
    uint8_t valueEnabled;
    wString valueUnit;
    double valueMin;
    double valueMax;
    wScheduleV2* schedule;  // held by this block (removed from the registry at dispose)
    uint8_t failed;
};

int Logics_ScheduleV2_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_BOOL, "Disabled", offsetof(Logics_ScheduleV2, Disabled)},
}};

constexpr size_t OutputOffset(size_t i) { return offsetof(Logics_ScheduleV2, Output) + i; }

constexpr std::array<LogicsPort, 16> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_ScheduleV2, Active)},
    {LogicsPort_DEC, "Value", offsetof(Logics_ScheduleV2, Value)},
    {LogicsPort_DEC, "TimeToNext", offsetof(Logics_ScheduleV2, TimeToNext)},
    {LogicsPort_DEC, "TimeToEnd", offsetof(Logics_ScheduleV2, TimeToEnd)},
    {LogicsPort_DEC, "NextStart", offsetof(Logics_ScheduleV2, NextStart)},
    {LogicsPort_DEC, "NextEnd", offsetof(Logics_ScheduleV2, NextEnd)},
    {LogicsPort_STRING, "NextTitle", offsetof(Logics_ScheduleV2, NextTitle)},
    {LogicsPort_DEC, "NextOutput", offsetof(Logics_ScheduleV2, NextOutput)},
    {LogicsPort_BOOL, "Output1", OutputOffset(0)},
    {LogicsPort_BOOL, "Output2", OutputOffset(1)},
    {LogicsPort_BOOL, "Output3", OutputOffset(2)},
    {LogicsPort_BOOL, "Output4", OutputOffset(3)},
    {LogicsPort_BOOL, "Output5", OutputOffset(4)},
    {LogicsPort_BOOL, "Output6", OutputOffset(5)},
    {LogicsPort_BOOL, "Output7", OutputOffset(6)},
    {LogicsPort_BOOL, "Output8", OutputOffset(7)},
}};

const char* Text(const wString& s) { return s.text ? s.text : ""; }

void Open(Logics_ScheduleV2* b) {
    wString path;
    if (wString_Initialize(&path, 64) != 0) return;  // tried again on the next pulse
    LogicsApp* program = LogicsBlock_GetProgram(b->block);
    const char* full = program ? LogicsApp_GetFullName(program) : "";
    int rc = wString_Set(&path, full);
    if (rc == 0 && b->name.length > 0) {
        if (path.length > 0) rc = wString_Put(&path, "/");
        if (rc == 0) rc = wString_Put(&path, Text(b->name));
    }
    if (rc != 0) {
        wString_Dispose(&path);
        return;
    }
    wScheduleV2* s = nullptr;
    const int result = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, Text(b->uuidText), Text(path), b->outputNames, &s);
    wString_Dispose(&path);
    if (result != 0) {
        // Result 1: another block holds this schedule; it stays that block's.
        std::printf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", result);
        b->failed = 1;
        return;
    }
    b->schedule = s;
}

void ClearOutputs(Logics_ScheduleV2* b) {
    b->Active = 0;
    b->Value = 0;
    b->TimeToNext = -1;
    b->TimeToEnd = -1;
    b->NextStart = -1;
    b->NextEnd = -1;
    if (b->NextTitle.length > 0) wString_Set(&b->NextTitle, "");
    b->NextOutput = 0;
    std::memset(b->Output, 0, sizeof(b->Output));
}

}  // namespace

int Logics_ScheduleV2_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_ScheduleV2_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_ScheduleV2_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_ScheduleV2*>(instance);
    if (b->failed) return;
    if (!b->schedule) {
        if (!g_wSchedulesV2) {
            // A registry that cannot be made now is tried again on the next pulse.
            (void)wSchedulesV2_InitializeGlobal();
            return;
        }
        Open(b);
        if (!b->schedule) return;
    }
    wScheduleV2* s = b->schedule;
    if (LogicsInput_IsWired(b->Disabled)) s->m_Disabled = LogicsInput_IsOn(b->Disabled, false) ? 1 : 0;
    if (!s->m_Current) {
        ClearOutputs(b);
        return;
    }
    b->Active = s->m_CurrentActive ? 1 : 0;
    b->TimeToNext = static_cast<double>(s->m_SecondsToStart);
    b->TimeToEnd = static_cast<double>(s->m_SecondsToEnd);
    const wScheduleV2Item* item = s->m_Current;
    b->NextStart = static_cast<double>(item->m_Start.m_Epoch);
    b->NextEnd = static_cast<double>(item->m_End.m_Epoch);
    const char* title = Text(item->m_Title);
    if (wString_Compare(&b->NextTitle, title) != 0) wString_Set(&b->NextTitle, title);
    for (uint32_t i = 0; i < wScheduleV2_Outputs; i++) b->Output[i] = (s->m_OutputMask >> i) & 1u;
}

void Logics_ScheduleV2_Dispose(void* instance) {
    auto* b = static_cast<Logics_ScheduleV2*>(instance);
    // Only while the registry still lists it: a registry disposed first has freed it already.
    wScheduleV2* listed = nullptr;
    if (b->schedule && g_wSchedulesV2 && wSchedulesV2_GetSchedule(g_wSchedulesV2, Text(b->uuidText), &listed) == 0 &&
        listed == b->schedule)
        wSchedulesV2_RemoveSchedule(g_wSchedulesV2, b->schedule);
    b->schedule = nullptr;
    wString_Dispose(&b->NextTitle);
    wString_Dispose(&b->uuidText);
    wString_Dispose(&b->name);
    wString_Dispose(&b->valueUnit);
    WAllocator_Free(b);
}

int Logics_ScheduleV2_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_ScheduleV2*>(WAllocator_Calloc(1, sizeof(Logics_ScheduleV2)));
    if (!b) return -1;
    b->block = base;
    // The title is cut to the item's longest name, so that mirroring it never has to grow it.
    if (wString_Initialize(&b->NextTitle, wScheduleV2Item_NameMax + 1) != 0 || wString_Initialize(&b->uuidText, 40) != 0 ||
        wString_Initialize(&b->name, 16) != 0 || wString_Initialize(&b->valueUnit, 8) != 0) {
        Logics_ScheduleV2_Dispose(b);
        return -1;
    }
    const char* text = "";
    if (LogicsBlock_GetConstant_STRING(base, "UUID", &text) && wString_Set(&b->uuidText, text) != 0) {
        Logics_ScheduleV2_Dispose(b);
        return -1;
    }
    text = "NoName";
    (void)LogicsBlock_GetConstant_STRING(base, "Name", &text);
    if (wString_Set(&b->name, text) != 0) {
        Logics_ScheduleV2_Dispose(b);
        return -1;
    }
    for (uint32_t i = 0; i < wScheduleV2_Outputs; i++) {
        char key[16];
        std::snprintf(key, sizeof(key), "Output%u", static_cast<unsigned>(i + 1));
        text = "";
        (void)LogicsBlock_GetConstant_STRING(base, key, &text);
        std::snprintf(b->outputNames[i], sizeof(b->outputNames[i]), "%s", text);
        std::printf(">Output%i = \"%s\"\r\n", static_cast<int>(i + 1), b->outputNames[i]);
    }
    (void)LogicsBlock_GetConstant_WLDEC(base, "MaxLength", &b->maxLength);
    (void)LogicsBlock_GetConstant_BOOL(base, "ValueEnabled", &b->valueEnabled);
    text = "";
    if (LogicsBlock_GetConstant_STRING(base, "ValueUnit", &text) && wString_Set(&b->valueUnit, text) != 0) {
        Logics_ScheduleV2_Dispose(b);
        return -1;
    }
    (void)LogicsBlock_GetConstant_WLDEC(base, "ValueMin", &b->valueMin);
    (void)LogicsBlock_GetConstant_WLDEC(base, "ValueMax", &b->valueMax);
    base->GetOutputPtr = Logics_ScheduleV2_GetOutputPtr;
    base->GetInputPtr = Logics_ScheduleV2_GetInputPtr;
    base->Work = Logics_ScheduleV2_Work;
    base->Dispose = Logics_ScheduleV2_Dispose;
    *instance = b;
    return 0;
}
