#pragma once
// The two callback blocks that join the layers of a rOzo stack (link, network layer, transport,
// bus interface, UDP links). Each layer record carries one block toward the layer above
// (m_FuncOut: where its received messages go and where it asks for the next message to send) and
// one toward the layer below (the largest message the layer below can carry). The owner of a
// stack fills them after initialising the layers; an empty function pointer means "nobody there".
#include <cstdint>
#include <type_traits>

struct ComMessage;

// Transport states of a message (ComMessage::transportState). The transport owns states 0 to 7;
// a link marks what it received with 8.
enum wComTransport_State : uint32_t {
    wComTransport_State_Created = 0,   // not yet submitted: the owner fills the body
    wComTransport_State_Queued = 1,    // due to be sent (or sent again)
    wComTransport_State_Sent = 2,      // waiting for its reply or its repetitions
    wComTransport_State_Held = 4,      // held by a segmented transfer
    wComTransport_State_Finished = 6,  // the next work pass reports event 12 and frees it
    wComTransport_State_Cancelled = 7, // the next work pass reports event 11 and finishes it
    wComTransport_State_Received = 8,  // a received message
};


// next(user, message, now): fills `message` with the next thing to send; 1 when it did.
typedef int (*wComLayer_NextFunc)(void* user, ComMessage* message, uint64_t now);
// received(user, message, now): a message from below; what the answer means is the layer's own.
typedef int (*wComLayer_ReceivedFunc)(void* user, ComMessage* message, uint64_t now);
// getMaxSize(user, message): the largest payload the layer below takes for this message.
typedef int (*wComLayer_GetMaxSizeFunc)(void* user, ComMessage* message);

struct wComFuncOut {
    uint32_t reserved0;  // cleared
    void* user;
    wComLayer_NextFunc next;
    wComLayer_ReceivedFunc received;
    uint32_t reserved1;  // cleared
};
static_assert(std::is_trivially_copyable_v<wComFuncOut>);

struct wComFuncLower {
    uint32_t reserved;  // cleared
    void* user;
    wComLayer_GetMaxSizeFunc getMaxSize;
};
static_assert(std::is_trivially_copyable_v<wComFuncLower>);
