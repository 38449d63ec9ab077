/*
 * Wraps a wComSession on a network's device, so that services can hold a session, set its handler
 * and exchange messages through one small object. A message is created, then either sent or
 * destroyed. The message calls check that the wComSession is still there, print the detailed error
 * code and hand the caller a plain -1.
 */
#include "network/servers/CloudClientSession.h"

#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "network/rozo/wComDevice.h"
#include "network/servers/CloudClientNetwork.h"

int CloudClientSession_Initialize(CloudClientSession* s, CloudClientNetwork* network, const ComValue* sessionID,
                                  const ComValue* sessionInstance, const ComValue* remoteID) {
    std::memset(s, 0, sizeof *s);
    s->m_Network = network;
    // A network has no device when its creation failed or after its disposal; the log line is the
    // same as for a failed creation on the device.
    if (!network || !network->m_Device) {
        wrintf("wComDevice_CreateSession: %i", -1);
        return -1;
    }
    const int r = wComDevice_CreateSession(network->m_Device, nullptr, sessionID, sessionInstance, remoteID,
                                           &s->m_Session);
    if (r != 0) {
        wrintf("wComDevice_CreateSession: %i", r);
        s->m_Session = nullptr;
        return -1;
    }
    wrintf("CloudClientSession_Initialize(%p): %s", static_cast<void*>(s), ComValue_ToString(&network->m_NetworkID));
    s->m_Valid = 1;
    return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* sessionID,
                                     const ComValue* sessionInstance, const ComValue* remoteID,
                                     CloudClientSession** out) {
    *out = nullptr;
    auto* s = static_cast<CloudClientSession*>(wAlloc(sizeof(CloudClientSession)));
    if (!s) return -1;
    const int r = CloudClientSession_Initialize(s, network, sessionID, sessionInstance, remoteID);
    if (r != 0) {
        wrintf("CloudClientSession_Initialize: %i\r\n", r);
        // Nothing but the memory is held after a failed initialisation, so no disposal is needed.
        wFree(s);
        return -2;
    }
    *out = s;
    return 0;
}

// Replaces the whole callback set, so a second call takes the session over from the first handler.
// Without a wComSession nothing is stored and nothing is reported.
void CloudClientSession_OnMessage(CloudClientSession* s, void* user, wComSession_JSONFunc json) {
    if (!s || !s->m_Session) return;
    s->m_Session->m_Callbacks.user = user;
    s->m_Session->m_Callbacks.json = json;
    s->m_Session->m_Callbacks.next = nullptr;
    s->m_Session->m_Callbacks.received = nullptr;
}

int CloudClientSession_CreateMessage(CloudClientSession* s, uint32_t type, const char* method, int bodySize,
                                     ComMessage** out) {
    // The -2 is printed when there is no session to ask; in that case the out pointer is left
    // unwritten, so it may be read only after 0.
    const int r = s && s->m_Session ? wComSession_CreateMessage(s->m_Session, nullptr, type, method, bodySize, out) : -2;
    if (r != 0) {
        wrintf("wComSession_CreateMessage: %i", r);
        return -1;
    }
    return 0;
}

int CloudClientSession_SendMessage(CloudClientSession* s, ComMessage* message, uint64_t timeoutMS, int retries,
                                   ComMessage_Callback callback, void* user) {
    const int r = s && s->m_Session
                      ? wComSession_SendMessage(s->m_Session, message, timeoutMS, retries, callback, user)
                      : -2;
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i", r);
        return -1;
    }
    return 0;
}

void CloudClientSession_DestroyMessage(CloudClientSession* s, ComMessage* message) {
    // A NULL message is accepted, so a caller can clean up without first checking whether creation
    // succeeded.
    if (s && s->m_Session && message) wComSession_DestroyMessage(s->m_Session, message);
}

// CloudClientNetwork_Work calls this for each listed session and ignores the result.
int CloudClientSession_Work(CloudClientSession*) { return 0; }

void CloudClientSession_Dispose(CloudClientSession* s) {
    if (!s || !s->m_Valid) return;
    wrintf("CloudClientSession_Dispose(%p)", static_cast<void*>(s));
    if (wComSession* session = s->m_Session) {
        // Cleared before the teardown, so a call that comes back into this object meanwhile finds
        // no session and turns back.
        s->m_Session = nullptr;
        // A device that was cleaned up already has let go of its sessions.
        if (session->m_Device) wComDevice_DestroySession(session->m_Device, session);
        else wComSession_Dispose(session);
    }
    s->m_Valid = 0;
}

// Does not touch the network's list. A listed session must be taken out first, as
// CloudClientNetwork_CloseSession does, or the list keeps a freed pointer.
void CloudClientSession_DisposePtr(CloudClientSession** s) {
    if (!s || !*s) return;
    CloudClientSession_Dispose(*s);
    wFree(*s);
    *s = nullptr;
}
