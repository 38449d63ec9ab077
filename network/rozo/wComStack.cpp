/*
 * Links neighbouring layers by raw pointer, so each must stay alive and in place while the other
 * can call it.
 */
#include "network/rozo/wComStack.h"

#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"

void wComStack_JoinLink(wComLink* link, wComNetwork* network) {
    link->m_FuncOut = {0, network, wComNetwork_NextMessage, wComNetwork_MessageReceived, 0};
    network->m_FuncLower = {0, link, wComLink_GetMaxSize};
}

void wComStack_JoinTransport(wComNetwork* network, wComTransport* transport) {
    network->m_FuncOut = {0, transport, wComTransport_NextMessage, wComTransport_MessageReceived, 0};
    // Initialising the transport afterwards would zero this, and wComTransport_GetMaxSize would
    // fall back to wComTransport_DefaultMaxSize.
    transport->m_FuncLower = {0, network, wComNetwork_GetMaxSize};
}

void wComStack_Join(wComLink* link, wComNetwork* network, wComTransport* transport) {
    wComStack_JoinLink(link, network);
    wComStack_JoinTransport(network, transport);
}
