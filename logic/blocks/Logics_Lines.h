#pragma once
// What the carrier and data-link blocks share: the two line records as ports, and the copy of an
// upper side's callback words into a layer's own block. A data link reads the words of the line it
// offers on every pass, so an upper neighbour that fills them later (or changes them) is followed.
#include "devices/line/CarrierLine.h"
#include "devices/line/NetworkLine.h"
#include "logic/LogicsBlock.h"
#include "network/rozo/wComLayer.h"

// Words 2 to 5 of a line (user data, next, received, last word) into a layer's m_FuncOut; its
// first word stays as the layer keeps it.
inline void Logics_Lines_TakeUpper(wComFuncOut* into, const NETWORK_LINE& line) {
    into->user = line.upper.user;
    into->next = line.upper.next;
    into->received = line.upper.received;
    into->reserved1 = line.upper.reserved1;
}

// The carrier record a wired CARRIER_LINE input points at, or null while unwired.
inline const CARRIER_LINE* Logics_Lines_Carrier(const LogicsInput& in) {
    return static_cast<const CARRIER_LINE*>(in.source);
}

// The line record a wired NETWORK_LINE input points at, or null while unwired.
inline NETWORK_LINE* Logics_Lines_Network(const LogicsInput& in) { return static_cast<NETWORK_LINE*>(in.source); }
