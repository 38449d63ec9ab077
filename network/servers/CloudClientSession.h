#pragma once
// CloudClientSession: one rOzo session that a service keeps on a cloud network (CloudClientNetwork):
// the central-server client's "Central" session, each App's session, the authentication and
// file-transfer clients' sessions. It is a wComSession on the network's device, created without a
// session type; the owner of the network's session list frees it.
#include <cstdint>
#include <type_traits>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "network/rozo/wComSession.h"

struct CloudClientNetwork;

struct CloudClientSession {
    uint8_t m_Valid;
    CloudClientNetwork* m_Network;
    wComSession* m_Session;
};
static_assert(std::is_trivially_copyable_v<CloudClientSession>);

// Creates the wComSession on the network's device. Prints "CloudClientSession_Initialize(%p): %s"
// (the network ID). 0; -1 the session could not be made (prints "wComDevice_CreateSession: %i").
int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* sessionID,
                                  const ComValue* sessionInstance, const ComValue* remoteID);
// 0; -1 no memory; -2 initialisation failed (prints "CloudClientSession_Initialize: %i").
[[nodiscard]] int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* sessionID,
                                                   const ComValue* sessionInstance, const ComValue* remoteID,
                                                   CloudClientSession** out);
// The session's user data and JSON handler; its next and raw callbacks are cleared.
void CloudClientSession_OnMessage(CloudClientSession* session, void* user, wComSession_JSONFunc json);
// A message to the session's remote. 0; -1 (prints "wComSession_CreateMessage: %i").
[[nodiscard]] int CloudClientSession_CreateMessage(CloudClientSession* session, uint32_t type, const char* method,
                                                   int bodySize, ComMessage** out);
// 0; -1 (prints "wComSession_SendMessage: %i"): the message stays with the caller (destroy it).
int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeoutMS, int retries,
                                   ComMessage_Callback callback, void* user);
// Finishes a message that was created but not sent.
void CloudClientSession_DestroyMessage(CloudClientSession* session, ComMessage* message);
// 0: nothing to do.
int CloudClientSession_Work(CloudClientSession* session);
// Prints "CloudClientSession_Dispose(%p)", destroys the wComSession on the network's device.
// Safe to call twice.
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);
