// The InlinePage block (Logics_InlinePage.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsApp.h"
#include "logic/blocks/Logics_InlinePage.h"
#include "logic/blocks/Logics_PageIO.h"

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_BOOL, "PageEnable", offsetof(Logics_InlinePage, PageEnable)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "PageEnabled", offsetof(Logics_InlinePage, PageEnabled)},
    {LogicsPort_BOOL, "PageError", offsetof(Logics_InlinePage, PageError)},
}};

// The page's block type behind a port of this type: its input type, or its output type one
// number above; 0 for a port type no page block has.
uint32_t InputTypeOf(const char* type) {
    // Port types are compared by their text, so a type string from any source matches.
    if (std::strcmp(type, LogicsPort_BOOL) == 0) return Logics_PageIO_BooleanInput;
    if (std::strcmp(type, LogicsPort_DEC) == 0) return Logics_PageIO_DecimalInput;
    if (std::strcmp(type, LogicsPort_STRING) == 0) return Logics_PageIO_StringInput;
    return 0;
}

void DisposePage(Logics_InlinePage* p) {
    if (!p->page) return;
    LogicsApp* page = p->page;
    // The pointer is cleared before the program is torn down, so a port lookup made meanwhile
    // finds no page instead of a half-disposed one.
    p->page = nullptr;
    LogicsApp_Dispose(page);
}

// Wires the surrounding program again: the wires to the page's ports follow the page's state.
void Rewire(Logics_InlinePage* p) {
    if (LogicsApp* program = LogicsBlock_GetProgram(p->block)) LogicsApp_ConnectBlocks(program);
}

void BuildPage(Logics_InlinePage* p) {
    std::fputs(">", stdout);
    json_t* pageData = json_object_get(p->block->json, "pageData");
    LogicsApp* program = LogicsBlock_GetProgram(p->block);
    // Without a surrounding program the page would be read as a program of its own.
    if (!pageData || !program) {
        p->PageError = 1;
        return;
    }
    LogicsApp* page = nullptr;
    // The page shares the engine and the block settings of the surrounding program, which is also
    // passed in as its parent.
    const int r = LogicsApp_Initialize(program->engine, nullptr, pageData, p->block->settings, program, nullptr, &page);
    wrintf(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: %i\r\n", r);
    if (r != 0) {
        wrintf("InlinePage > LogicsApp_Initialize: %i\r\n", r);
        // The page pointer stays null here, which is what makes the next enabled pass try again.
        p->PageError = 1;
        return;
    }
    // The page must be stored before the rewiring, because the port lookups reach the page's
    // blocks through this pointer.
    p->page = page;
    p->PageError = 0;
    Rewire(p);
}

}  // namespace

int Logics_InlinePage_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    auto* p = static_cast<Logics_InlinePage*>(instance);
    if (!p || !type || !name || !slot) return 0;
    wrintf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", instance, type, name);
    // The block's own ports are searched first, so a page input block of type BOOL named
    // "PageEnable" cannot be reached from outside.
    if (LogicsPort_FindInput(kInputs, instance, type, name, slot) == 1) return 1;
    if (!p->page) {
        wrintf("Logics_InlinePage_GetInputPtr: App is NULL\r");
        return 0;
    }
    const uint32_t inputType = InputTypeOf(type);
    if (inputType == 0) return 0;
    if (inputType == Logics_PageIO_BooleanInput) wrintf("Searching for BooleanInput %s\r\n", name);
    // The cast relies on the lookup by type number: only the page input types get this far, and
    // their instances are Logics_PageIO.
    auto* io = static_cast<Logics_PageIO*>(LogicsApp_GetBlockByTypeAndName(p->page, inputType, name));
    if (!io) return 0;
    // The wire stores the surrounding program's output address as the input block's source.
    *slot = &io->Input.source;
    return 1;
}

int Logics_InlinePage_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    auto* p = static_cast<Logics_InlinePage*>(instance);
    if (!p || !type || !name || !out) return 0;
    wrintf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", instance, type, name);
    if (LogicsPort_FindOutput(kOutputs, instance, type, name, out) == 1) return 1;
    if (!p->page) return 0;
    const uint32_t inputType = InputTypeOf(type);
    // The 0 must be caught before one is added below, or an unknown port type would search for
    // block type 1.
    if (inputType == 0) return 0;
    auto* io = static_cast<Logics_PageIO*>(LogicsApp_GetBlockByTypeAndName(p->page, inputType + 1, name));
    if (!io) return 0;
    *out = Logics_PageIO_ValueAddress(io);
    return 1;
}

void Logics_InlinePage_Work(void* instance, double now, int32_t pulse) {
    auto* p = static_cast<Logics_InlinePage*>(instance);
    // An input that was never wired leaves PageEnabled at the value Initialize took from the
    // constant "Enabled".
    if (LogicsInput_IsWired(p->PageEnable)) p->PageEnabled = LogicsInput_IsOn(p->PageEnable, false) ? 1 : 0;
    if (!p->PageEnabled) {
        // Only the pass that ends a running page rewires; later disabled passes do nothing. The
        // page goes first, so that the lookups made by the rewiring no longer find its ports.
        if (p->page) {
            DisposePage(p);
            Rewire(p);
        }
        return;
    }
    if (!p->page) BuildPage(p);
    // Tested again because the build may have failed. A page built in this pass also runs in it,
    // with its wires already connected by BuildPage.
    if (p->page) LogicsApp_Work(p->page, now, pulse);
}

void Logics_InlinePage_Dispose(void* instance) {
    auto* p = static_cast<Logics_InlinePage*>(instance);
    if (!p) return;
    // The page program ends before the block is freed, since the block holds the pointer to it.
    // Unlike a disabling pass, this does not rewire the surrounding program.
    DisposePage(p);
    WAllocator_Free(p);
}

int Logics_InlinePage_Initialize(LogicsBlock* base, void** instance) {
    // The zeroed memory leaves the page pointer null, so nothing is built here and the first
    // enabled pass does it.
    auto* p = static_cast<Logics_InlinePage*>(WAllocator_Calloc(1, sizeof(Logics_InlinePage)));
    if (!p) return -1;
    p->block = base;
    // Preset to 1 so that the page is on by default; the constant can switch it off.
    uint8_t enabled = 1;
    LogicsBlock_GetConstant_BOOL(base, "Enabled", &enabled);
    p->PageEnabled = enabled;
    base->GetOutputPtr = Logics_InlinePage_GetOutputPtr;
    base->GetInputPtr = Logics_InlinePage_GetInputPtr;
    base->Work = Logics_InlinePage_Work;
    base->Dispose = Logics_InlinePage_Dispose;
    *instance = p;
    return 0;
}
