#pragma once
// Joins the layers of a rOzo stack: a link below a network layer, a transport above it. Each join
// fills both callback blocks between the two layers (wComLayer.h): what the lower layer receives
// goes up, the upper layer sizes its messages by the lower. The layers are initialised first; the
// owner still fills the blocks toward its own layer above the topmost one.
struct wComLink;
struct wComNetwork;
struct wComTransport;

// link -> network.
void wComStack_JoinLink(wComLink* link, wComNetwork* network);
// network -> transport.
void wComStack_JoinTransport(wComNetwork* network, wComTransport* transport);
// link -> network -> transport.
void wComStack_Join(wComLink* link, wComNetwork* network, wComTransport* transport);
