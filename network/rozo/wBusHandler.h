#pragma once
// wBusHandler: the keeper of the program's message buses. It creates the one bus of the program,
// "MainBus", at start-up and works every bus from its normal task "wBusHandler": the bus
// transport's pass (time-outs, repetitions) and one outgoing message per pass moved from the
// transport to the interfaces that queue for the layers below (the central-server connection).
//
// Created by the core start-up before the relay and central-server clients; ended by the
// central-server client's disposal, after it has taken its interface off the bus.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/rozo/wBus.h"

struct StateMachineWorker;

struct wBusHandler {
    ComValue m_Name;           // STRING "MainBus"
    LinkedList m_Buses;        // wBus*, owned
    wBus* m_MainBus;
    StateMachineWorker* m_Task;  // "wBusHandler"
};
static_assert(std::is_trivially_copyable_v<wBusHandler>);

extern wBusHandler* g_BusHandler;

// The handler named "MainBus", its task and the main bus. 0; 1 it exists already; -1 no memory
// (for the handler, the task or the main bus; nothing is kept).
int wBusHandler_Initialize();
// 0 with the bus of that name; 1 none (or no handler).
int wBusHandler_GetBus(const char* name, wBus** out);
// 1 an existing bus; 0 a new one; -1 it could not be made; -2 the list refused it (prints
// "FAILED7!\r"); -3 no handler.
int wBusHandler_GetOrCreateBus(const char* name, wBus** out);
// Takes the bus out of the list and frees it.
void wBusHandler_DestroyBus(wBus* bus);
// The list of buses, or NULL without a handler.
LinkedList* wBusHandler_GetList();
// wBus_Work for every bus.
void wBusHandler_Work(uint64_t now);
void wBusHandler_TaskWork(StateMachineWorker* task, uint64_t now);
// Disposes and frees every bus, deletes the task, frees the handler. 0; 1 when buses were left
// listed. Harmless without a handler.
int wBusHandler_Dispose();
