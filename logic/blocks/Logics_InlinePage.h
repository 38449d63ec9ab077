#pragma once
// The InlinePage block: runs a nested page program built from its element's "pageData" and shows
// the page's input and output blocks as ports of its own, named by their constant "Name" and
// typed by their block type, so that wires of the surrounding program run into and out of the
// page.
//
// Ports: input "PageEnable" (BOOL; unwired: the constant "Enabled", default on, decides);
// outputs "PageEnabled" (BOOL) and "PageError" (BOOL, on while the page cannot be built).
//
// The page program does not exist at the surrounding program's load, so the wires to and from
// the page's ports fail then; the first enabled pass builds it and wires the surrounding program
// again, which now finds them. Disabling the page disposes its program and wires the surrounding
// program again, so that what read a page output reads as unwired. A build that fails is tried
// again on every pass while the page is enabled. The page's blocks run inside this block's Work,
// with the surrounding program's time and pulse.
#include <cstdint>

#include "logic/LogicsBlock.h"

struct Logics_InlinePage {
    LogicsBlock* block;
    LogicsInput PageEnable;
    uint8_t PageEnabled;
    uint8_t PageError;
    LogicsApp* page;  // the page program while it runs
};

int Logics_InlinePage_Initialize(LogicsBlock* base, void** instance);
// "PageEnable" (BOOL), else the address of the source pointer of the page's input block of that
// name and type; 0 without a page program.
int Logics_InlinePage_GetInputPtr(void* instance, const char* type, const char* name, void*** slot);
// "PageEnabled" and "PageError" (BOOL), else the "Value" of the page's output block of that name
// and type; 0 without a page program.
int Logics_InlinePage_GetOutputPtr(void* instance, const char* type, const char* name, void** out);
void Logics_InlinePage_Work(void* instance, double now, int32_t pulse);
// Disposes the page program and frees the block.
void Logics_InlinePage_Dispose(void* instance);
