/*
 * Runs one endpoint in both directions, with a transport driving it through the next, received and
 * work entry points. An incoming message is first checked for a device request, then goes to the
 * segment receivers or the matching sessions, and last to the raw handler. An outgoing one is sent
 * whole or becomes a segment sender, depending on its body size. The lists of sessions, receivers
 * and senders are the shared state. Since a handler may change the session list in mid-walk, loops
 * use a copied list or a cursor that removal resets, and a session must leave the list before it
 * is disposed.
 */
#include "network/rozo/wComDevice.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/RoreRava.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComSegmentReceiver.h"
#include "network/rozo/wComSegmentSender.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"

namespace {

// One verifier serves the whole process: the pair is replaced together and read by the devices on
// each signed message.
wComDevice_VerifyFunc g_Verify = nullptr;
void* g_VerifyUser = nullptr;

constexpr uint8_t kDiscoverVersion = 1;
constexpr uint8_t kSignVersion = 1;

// A type number at or beyond the enum's count is treated like NONE, so a malformed value is never
// taken for an ID.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The compare stops at the size of the value area, so a text that fills it without a NUL is not
// read past its end.
bool MethodIs(const ComMessage* m, const char* text) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, text, ComValue_AreaSize) == 0;
}

// The configuration's text under key, or "" (the configuration may not be loaded at all).
const char* ConfigText(const char* key) {
    // The lookup borrows its result from the configuration, so the returned text must be used
    // before the configuration is released. A missing key and a value that is not a string both
    // end as "".
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, key) : nullptr;
    const char* text = json_is_string(v) ? json_string_value(v) : nullptr;
    return text ? text : "";
}

// Copies the pointers, not the sessions. A session may be freed while the copy is walked, so a
// pointer from it must pass Listed before it is dereferenced.
std::vector<wComSession*> Snapshot(const LinkedList& list) {
    std::vector<wComSession*> out;
    out.reserve(list.count);
    for (LinkedListNode* n = list.first; n; n = n->next) out.push_back(static_cast<wComSession*>(n->item));
    return out;
}

bool Listed(const LinkedList& list, const void* item) { return LinkedList_IndexOf(&list, item) >= 0; }

void Stamp(const wComDevice* d, ComMessage* m) {
    m->source = d->m_DeviceID;
    m->network = d->m_NetworkID;
}

// Sends a device answer; one that cannot be queued is dropped (the requester asks again).
int SendAnswer(wComDevice* d, ComMessage* answer) {
    // Ownership turns on this result: after 0 the message belongs to the send path and must not be
    // touched here, after anything else it is still ours and has to be destroyed.
    if (wComDevice_SendMessage(d, answer, wComDevice_AnswerTimeoutMS, 1) == 0) return 1;
    wComDevice_DestroyMessage(d, answer);
    return 0;
}

int AppendSessions(wComDevice* d, Buffer* body, const ComMessage* request) {
    LinkedList_Foreach(&d->m_Sessions, node) {
        auto* s = static_cast<wComSession*>(node->item);
        // A session bound to another peer is left out, so a requester sees only sessions it could
        // talk to.
        if (!IsNone(s->m_RemoteID) && !Same(s->m_RemoteID, request->source)) continue;
        // These three fields form one record with no count in front. A failed append ends the walk
        // with -1, and the caller then discards the half-written answer.
        if (Buffer_AddBuffer(body, s->m_Type.data, sizeof s->m_Type.data) != 0) return -1;
        if (Buffer_AddComValue(body, &s->m_SessionID) != 0) return -1;
        if (Buffer_AddComValue(body, &s->m_SessionInstance) != 0) return -1;
    }
    return 0;
}

// 1 when an answer was queued.
int AnswerDiscover(wComDevice* d, const ComMessage* request, bool old) {
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0) return 0;
    Buffer* body = &answer->buffer;
    int r = 0;
    if (!old) {
        // The 16 bytes after the version carry nothing yet; they are sent as zeros.
        static constexpr uint8_t kOpen[16] = {};
        // The results are OR-ed together, so a single failed append leaves r nonzero whatever the
        // later ones return, and one check after the last append is enough.
        r |= Buffer_AddUInt8(body, kDiscoverVersion);
        r |= Buffer_AddBuffer(body, kOpen, sizeof kOpen);
    }
    r |= Buffer_AddString(body, ConfigText("name"));
    if (!old) r |= Buffer_AddString(body, ConfigText("area"));
    r |= AppendSessions(d, body, request);
    if (r != 0) {
        wComDevice_DestroyMessage(d, answer);
        return 0;
    }
    return SendAnswer(d, answer);
}

// The status of a "Sign" request whose content is read; the signature goes to sig. Anyone may
// have a challenge signed: that is how a peer learns that this device holds the key of its id.
int8_t SignFor(wComDevice* d, const uint8_t* data, uint8_t n, uint8_t* sig, size_t* siglen) {
    // The same key signs message bodies: bytes of any other length could pass for a signed body.
    if (n != wComDevice_SignChallengeLength) return wComDevice_Sign_Refused;
    // The id has to be a uuid because the key pair is looked up by the uuid's text; with any other
    // type there is no key that could prove the id.
    if (!d->m_PrivateKey || d->m_DeviceID.type != ComValue_Type_UUID) return wComDevice_Sign_NoKey;
    ComKey* key = ComPrivateKey_SoftUnlock(d->m_PrivateKey, nullptr);
    if (!key) return wComDevice_Sign_Locked;
    // siglen goes in as the room in sig, 512 from AnswerSign, and comes back as the number of
    // bytes written.
    const int r = ComKey_CreateSignature(key, data, n, sig, siglen);
    std::printf("ComKey_CreateSignature(%i): size = %i\r\n", r, static_cast<int>(*siglen));
    if (r != 0) return wComDevice_Sign_Failed;
    // The answer states the length in one byte, so 255 is the most it can carry. A signature of
    // 256 bytes would be written as length 0, hence it is reported by status alone.
    if (*siglen > 255) return wComDevice_Sign_TooLong;
    return wComDevice_Sign_OK;
}

// "Sign". Answers 1 when the request was taken (answered or refused), 0 when it is dropped.
int AnswerSign(wComDevice* d, ComMessage* request) {
    // The signature prefix of a signed request stands in front of its content.
    if (request->isSigned && wComDevice_VerifySignature(d, nullptr, request) != 0) return 0;
    // From here the read position stands at the content, whether or not a signature prefix was in
    // front of it.
    Buffer* in = &request->buffer;
    uint8_t version = 0, n = 0;
    if (Buffer_ReadUInt8(in, &version) != 0 || version != kSignVersion) return 0;
    // The count is checked against what is left before the copy, and as a uint8_t it cannot exceed
    // the 255 bytes of data. That is why the result of the read itself can be ignored.
    if (Buffer_ReadUInt8(in, &n) != 0 || in->m_BytesLeft < n) return 0;
    uint8_t data[255];
    (void)Buffer_ReadBuffer(in, data, n);

    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0) return 0;
    uint8_t sig[512];
    size_t siglen = sizeof sig;
    const int8_t status = SignFor(d, data, n, sig, &siglen);
    // The status is written in every case, so a refused requester gets an answer of one byte
    // instead of running into its timeout. Length and signature follow only after status 0.
    int r = Buffer_AddInt8(&answer->buffer, status);
    if (status == wComDevice_Sign_OK) {
        r |= Buffer_AddUInt8(&answer->buffer, static_cast<uint8_t>(siglen));
        r |= Buffer_AddBuffer(&answer->buffer, sig, static_cast<uint32_t>(siglen));
    }
    if (r != 0) {
        wComDevice_DestroyMessage(d, answer);
        return 0;
    }
    (void)SendAnswer(d, answer);
    // Taken even when the answer could not be queued: the request has been dealt with and goes to
    // no one else.
    return 1;
}

int ReceiveSegment(wComDevice* d, ComMessage* m, uint64_t now) {
    wComSegmentReceiver* receiver = nullptr;
    // A message of a transfer already under way goes straight to its receiver. Without a receiver
    // only a request may open one; other kinds are handled as strays.
    if (wComDevice_GetReceiverSegment(d, m, &receiver) == 0) return wComSegmentReceiver_MessageReceived(receiver, m, now);
    if (wComSegment_KindOf(m) != wComSegment_Kind_Request) return wComSegmentReceiver_Stray(d, m);
    // Admission is decided before a receiver is created, so a denied transfer never enters the
    // list. The nonzero reason is what the peer is told.
    const int reason = wComSegmentReceiver_Admit(d, m);
    if (reason != 0) return wComSegmentReceiver_Deny(d, m, static_cast<uint8_t>(reason));
    if (wComDevice_CreateReceiverSegment(d, m, &receiver) != 0)
        return wComSegmentReceiver_Deny(d, m, wComSegmentSender_Denied_OutOfMemory);
    return wComSegmentReceiver_MessageReceived(receiver, m, now);
}

int OfferToSessions(wComDevice* d, ComMessage* m, uint64_t now) {
    int handled = 0;
    // Each session must find the body unread, so the position is put back before every call and
    // once more at the end for the raw handler.
    const uint32_t at = Buffer_GetReadAddress(&m->buffer);
    // A handler may end sessions (its own or others): walk a copy and skip what left the list.
    for (wComSession* s : Snapshot(d->m_Sessions)) {
        if (!Listed(d->m_Sessions, s)) continue;
        // The remote ID is not compared here, so several sessions may match, and all of them are
        // offered the message.
        if (!Same(s->m_SessionID, m->sessionID) || !Same(s->m_SessionInstance, m->sessionInstance)) continue;
        (void)Buffer_SetReadAddress(&m->buffer, at);
        // One session that takes the message is enough for 1; the walk still goes on to the other
        // matches.
        if (wComSession_MessageReceived(s, m, now) == 1) handled = 1;
    }
    (void)Buffer_SetReadAddress(&m->buffer, at);
    return handled;
}

// Expects a uuid as device ID, which the caller checks. The two halves load independently, so a
// device may end up with only a public key, able to check but not to sign.
void LoadKeys(wComDevice* d) {
    char text[uuid_TextLength + 1];
    uuid_ToString(d->m_DeviceID.value.uuid, text);
    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    const int rp = ComPrivateKey_InitializePtr(text, &priv);
    std::printf("ComPrivateKey_InitializePtr: %i\r\n", rp);
    const int rq = ComPublicKey_InitializePtr(text, &pub);
    std::printf("ComPublicKey_InitializePtr: %i\r\n", rq);
    // Only keys that were found are kept: an empty record would pass for a key.
    if (rp != 1) ComPrivateKey_DisposePtr(&priv);
    if (rq != 1) ComPublicKey_DisposePtr(&pub);
    // Ownership of what was found moves to the device. With neither key found, the fields stay
    // NULL from initialisation.
    if (priv || pub) wComDevice_SetKey(d, priv, pub);
}

}  // namespace

int wComDevice_Initialize(wComDevice* d, wComTransport* transport, const ComValue* deviceID, const ComValue* networkID) {
    if (!d) return -1;
    // The zeroing must come before LoadKeys: wComDevice_SetKey releases the keys it finds in the
    // record, and would otherwise be given stray pointers. For the same reason this must not run
    // on a device in use, whose keys and lists would be lost without being freed.
    std::memset(d, 0, sizeof *d);
    d->m_Transport = transport;
    if (deviceID && !IsNone(*deviceID)) {
        d->m_DeviceID = *deviceID;
    } else {
        uuid id;
        uuid_Generate(&id);
        ComValue_Clear(&d->m_DeviceID);
        d->m_DeviceID.type = ComValue_Type_UUID;
        d->m_DeviceID.length = 16;
        std::memcpy(d->m_DeviceID.value.uuid, id.data, 16);
    }
    if (networkID) d->m_NetworkID = *networkID;
    else ComValue_Clear(&d->m_NetworkID);
    LinkedList_Initialize(&d->m_Sessions);
    LinkedList_Initialize(&d->m_SegmentReceivers);
    LinkedList_Initialize(&d->m_SegmentSenders);
    // Runs after the ID is in place, since the keys are looked up by it.
    if (d->m_DeviceID.type == ComValue_Type_UUID) LoadKeys(d);
    return 0;
}

int wComDevice_InitializePtr(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                             wComDevice** out) {
    if (!out) return -2;
    auto* d = static_cast<wComDevice*>(wAlloc(sizeof(wComDevice)));
    if (!d) return -1;
    // *out is written only on success, so after a failure the caller's pointer is unchanged.
    if (wComDevice_Initialize(d, transport, deviceID, networkID) != 0) {
        wFree(d);
        return -2;
    }
    *out = d;
    return 0;
}

void wComDevice_SetKey(wComDevice* d, ComPrivateKey* privateKey, ComPublicKey* publicKey) {
    // Passing the key already held keeps it, so one half can be replaced alone by handing back the
    // other. NULL releases the old key without a successor.
    if (d->m_PrivateKey != privateKey) ComPrivateKey_DisposePtr(&d->m_PrivateKey);
    if (d->m_PublicKey != publicKey) ComPublicKey_DisposePtr(&d->m_PublicKey);
    d->m_PrivateKey = privateKey;
    d->m_PublicKey = publicKey;
    std::printf(">>>>>>>>>>>>>>>>>>>wComDevice_SetKey: %s\r\n", ComValue_ToString(&d->m_DeviceID));
}

void wComDevice_SetNetworkID(wComDevice* d, const ComValue* networkID) {
    if (networkID) d->m_NetworkID = *networkID;
    else ComValue_Clear(&d->m_NetworkID);
    LinkedList_Foreach(&d->m_Sessions, node) static_cast<wComSession*>(node->item)->m_KeepAliveTime = 0;
}

int wComDevice_NextMessage(wComDevice* d, ComMessage* out, uint64_t now) {
    // Hands out at most one message per call and remembers its place between calls. With a raw
    // callback and sessions A and B that all have something to send, five calls give raw, A, B, 0,
    // raw: the 0 closes the round, and no source gets a second turn before the others had theirs.
    if (!d->m_SessionRound) {
        // A new round: the owner's raw callback first, then every session once.
        d->m_SessionRound = 1;
        d->m_SessionCursor = d->m_Sessions.first;
        if (d->m_FuncOut.next && d->m_FuncOut.next(d->m_FuncOut.user, out, now) == 1) {
            Stamp(d, out);
            return 1;
        }
    }
    while (d->m_SessionCursor) {
        LinkedListNode* node = d->m_SessionCursor;
        // The cursor moves on before the session runs, because the session may be removed during
        // the call and its node must not be read afterwards.
        d->m_SessionCursor = node->next;
        if (wComSession_NextMessage(static_cast<wComSession*>(node->item), out, now) == 1) {
            Stamp(d, out);
            return 1;
        }
        // A callback that removed a session reset the rotation; it goes on from the start.
        if (!d->m_SessionRound) return 0;
    }
    d->m_SessionRound = 0;
    return 0;
}

int wComDevice_MessageReceived(wComDevice* d, ComMessage* m, uint64_t now) {
    // Printed as method and size only: what travels with it may be credentials.
    if (MethodIs(m, "req")) std::printf("wComDevice_MessageReceived: req (%u bytes)\r\n", m->buffer.m_BytesLeft);

    // Stays 1 once a discovery was answered, even if no session takes the message.
    int handled = 0;
    if (m->type == 2 && m->method.type == ComValue_Type_STRING) {
        const uint32_t at = Buffer_GetReadAddress(&m->buffer);
        if (MethodIs(m, "Discover_old")) {
            handled = AnswerDiscover(d, m, true);
        } else if (MethodIs(m, "Discover")) {
            handled = AnswerDiscover(d, m, false);
        } else if (MethodIs(m, "Sign")) {
            // Sessions act on no type-2 request but "Encrypt": a "Sign" ends here.
            return AnswerSign(d, m);
        }
        (void)Buffer_SetReadAddress(&m->buffer, at);
    }
    // Segment messages belong to the transfers, never to a session or the raw handler.
    if (m->type == 11) return ReceiveSegment(d, m, now);

    // A discovery request is still offered to the sessions after the device has answered it, with
    // the read position restored.
    if (OfferToSessions(d, m, now) == 1) return 1;
    // Types 1 to 4 stop here and never reach the raw handler. A "Discover" that no session took
    // thus returns 1 from the device's own answer, an unknown type-2 method returns 0.
    if (m->type >= 1 && m->type <= 4) return handled;
    if (d->m_FuncOut.received) return d->m_FuncOut.received(d->m_FuncOut.user, m, now);
    if (MethodIs(m, "req")) std::printf("_Device->m_FuncOut.received NOT SET!\r\n");
    return 0;
}

void wComDevice_Work(wComDevice* d, uint64_t now) {
    // Only the sessions are throttled. After a pass at 1000 the next is due at 1100, so a call at
    // 1050 skips them but still works the segment transfers.
    if (now >= d->m_NextSessionWork) {
        d->m_NextSessionWork = now + wComDevice_SessionWorkIntervalMS;
        for (wComSession* s : Snapshot(d->m_Sessions))
            if (Listed(d->m_Sessions, s)) wComSession_Work(s, now);
    }
    LinkedList_Foreach(&d->m_SegmentReceivers, node) {
        auto* r = static_cast<wComSegmentReceiver*>(node->item);
        wComSegmentReceiver_Work(r, now);
        if (r->m_State != wComSegmentReceiver_State_Dispose) continue;
        (void)LinkedList_Remove(&d->m_SegmentReceivers, r);
        wComSegmentReceiver_DisposePtr(&r);
        // The walk ends after a removal because the node it stands on has left the list. Receivers
        // behind it get their step on the next call, so at most one is freed per pass.
        break;
    }
    LinkedList_Foreach(&d->m_SegmentSenders, node) {
        auto* s = static_cast<wComSegmentSender*>(node->item);
        wComSegmentSender_Work(s, now);
        // Same rule as for the receivers: one finished sender is freed per pass, and those behind
        // it wait for the next call.
        if (s->m_State != wComSegmentSender_State_Dispose) continue;
        (void)LinkedList_Remove(&d->m_SegmentSenders, s);
        wComSegmentSender_DisposePtr(&s);
        break;
    }
}

int wComDevice_CreateMessage(wComDevice* d, uint32_t type, int bodySize, ComMessage** out) {
    if (!d->m_Transport) return -2;
    ComMessage* m = nullptr;
    if (wComTransport_CreateMessage(d->m_Transport, type, bodySize, &m) != 0) return -1;
    m->ackRequested = 1;
    Stamp(d, m);
    *out = m;
    return 0;
}

int wComDevice_CreateResponseMessage(wComDevice* d, int bodySize, const ComMessage* request, ComMessage** out) {
    if (!d->m_Transport) return -2;
    // The answer is not stamped here; its source is written when it goes through
    // wComDevice_SendMessage.
    return wComTransport_CreateReponseMessage(d->m_Transport, bodySize, request, out);
}

void wComDevice_DestroyMessage(wComDevice* d, ComMessage* m) {
    if (d->m_Transport) wComTransport_DestroyMessage(d->m_Transport, m);
}

int wComDevice_SendMessage(wComDevice* d, ComMessage* m, uint64_t timeoutMS, int retries) {
    if (!d->m_Transport) return -2;
    // Guards against submitting one message twice: once queued or held by a transfer it has left
    // the created state, and a second call changes nothing.
    if (m->transportState != wComTransport_State_Created) return 1;
    m->source = d->m_DeviceID;
    const int room = wComTransport_GetMaxSize(d->m_Transport, m) - wComDevice_SegmentMargin;
    if (room <= 0) {
        // Nothing fits below: sent whole it would only be dropped by the layer that frames it.
        std::printf("wComDevice_SendMessage: no room for a message below (%i)\r\n", room);
        return -4;
    }
    // With a maximum of 1200 below, room is 1188: a body of 1188 bytes goes out whole, one of 1189
    // becomes a transfer. The cast is sound because room is known to be positive here.
    if (m->buffer.m_DataSize <= static_cast<uint32_t>(room)) {
        const int r = wComTransport_SendMessage(d->m_Transport, m, timeoutMS, retries);
        if (r != 0) {
            std::printf("wComTransport_SendMessage: %i\r\n", r);
            return -3;
        }
        return 0;
    }
    if (m->buffer.m_DataSize > wComSegment_MaxTransferSize) {
        std::printf("wComDevice_SendMessage: body of %u bytes is too large to send\r\n", m->buffer.m_DataSize);
        return -4;
    }
    // The receiving side finds a transfer by segment ID together with source, so a device without
    // an ID cannot start one.
    if (IsNone(d->m_DeviceID)) return 2;
    if (IsNone(m->destination)) {
        std::printf("No segmented broadcast!\r\n");
        return 3;
    }
    if (m->type == 5) m->type = 6;  // the sender learns that the transfer arrived
    m->timeout = timeoutMS < wComTransport_MinTimeoutMS ? wComTransport_MinTimeoutMS : timeoutMS;
    // Retry counts below 2 become 0 for a transfer: the 1 that SendAnswer passes turns into 0,
    // while 3 stays 3.
    m->retries = retries >= 2 ? retries : 0;
    // The message does not pass through the transport's send call on this path, so its timing and
    // retry fields are filled in here before the sender takes it.
    m->sendTime = SystemMonotonicMS();
    m->retryCount = 0;
    m->nextRetry = 0;
    wComSegmentSender* sender = nullptr;
    return wComDevice_CreateSenderSegment(d, nullptr, m, &sender) == 0 ? 0 : -1;
}

void wComDevice_RemoveCallbacks(wComDevice* d, void* user) {
    // Callbacks can sit in three places: messages held by senders, messages held by receivers, and
    // the transport's queue. All three are cleared, so that the user data can be freed afterwards.
    LinkedList_Foreach(&d->m_SegmentSenders, node)
        wComSegmentSender_RemoveCallbacks(static_cast<wComSegmentSender*>(node->item), user);
    LinkedList_Foreach(&d->m_SegmentReceivers, node)
        wComSegmentReceiver_RemoveCallbacks(static_cast<wComSegmentReceiver*>(node->item), user);
    if (d->m_Transport) wComTransport_RemoveCallbacks(d->m_Transport, user);
}

int wComDevice_CreateSession(wComDevice* d, const char* typeText, const ComValue* sessionID,
                             const ComValue* sessionInstance, const ComValue* remoteID, wComSession** out) {
    wComSession* s = nullptr;
    if (wComSession_InitializePtr(d, typeText, sessionID, sessionInstance, remoteID, &s) != 0) return -1;
    if (LinkedList_AddLast(&d->m_Sessions, s) != 0) {
        // The session never entered the list, so its link to the device is cut before it is
        // disposed.
        s->m_Device = nullptr;
        wComSession_Dispose(s);
        return -2;
    }
    if (out) *out = s;
    return 0;
}

int wComDevice_GetSession(wComDevice* d, const char* typeText, const ComValue* sessionID,
                          const ComValue* sessionInstance, const ComValue* remoteID, wComSession** out) {
    ComValue none;
    ComValue_Clear(&none);
    uuid type;
    // A type text that does not parse matches nothing, whereas NULL accepts every type.
    if (typeText && uuid_Parse(&type, typeText) != 0) return 1;
    LinkedList_Foreach(&d->m_Sessions, node) {
        auto* s = static_cast<wComSession*>(node->item);
        if (typeText && std::memcmp(s->m_Type.data, type.data, 16) != 0) continue;
        // Unlike the type, a missing ID is no wildcard: NULL finds only sessions whose value is
        // NONE. The same holds for the instance and the remote ID.
        if (!Same(s->m_SessionID, sessionID ? *sessionID : none)) continue;
        if (!Same(s->m_SessionInstance, sessionInstance ? *sessionInstance : none)) continue;
        if (!Same(s->m_RemoteID, remoteID ? *remoteID : none)) continue;
        if (out) *out = s;
        return 0;
    }
    return 1;
}

void wComDevice_RemoveSession(wComDevice* d, wComSession* s) {
    std::printf("wComDevice_RemoveSession(%p)\r\n", static_cast<void*>(s));
    (void)LinkedList_Remove(&d->m_Sessions, s);
    // The cursor may point at the node just removed, so it is dropped for any removal. Clearing
    // the round tells a running wComDevice_NextMessage to stop; the next call begins again with
    // the raw callback, then the first session.
    d->m_SessionCursor = nullptr;
    d->m_SessionRound = 0;
}

void wComDevice_DestroySession(wComDevice* d, wComSession* s) {
    std::printf("wComDevice_DestroySession(%p)\r\n", static_cast<void*>(s));
    // Unlisting comes first: a loop walking a copied list then skips this session instead of
    // calling into a disposed one.
    wComDevice_RemoveSession(d, s);
    wComSession_Dispose(s);
}

int wComDevice_CreateReceiverSegment(wComDevice* d, ComMessage* first, wComSegmentReceiver** out) {
    wComSegmentReceiver* r = nullptr;
    const int rc = wComSegmentReceiver_InitializePtr(d, first, &r);
    if (rc != 0) return rc == -1 ? -1 : -2;
    if (LinkedList_AddLast(&d->m_SegmentReceivers, r) != 0) {
        wComSegmentReceiver_DisposePtr(&r);
        return -2;
    }
    *out = r;
    return 0;
}

int wComDevice_GetReceiverSegment(wComDevice* d, const ComMessage* m, wComSegmentReceiver** out) {
    LinkedList_Foreach(&d->m_SegmentReceivers, node) {
        auto* r = static_cast<wComSegmentReceiver*>(node->item);
        // A finished receiver stays listed until a work pass frees it. Skipping it lets a new
        // request with the same ID open a fresh transfer in the meantime.
        if (r->m_State == wComSegmentReceiver_State_Dispose) continue;
        // The source is part of the key because senders choose their IDs independently: two peers
        // may both use ID 7 at once.
        if (!Same(r->m_SegmentID, m->segmentID) || !Same(r->m_Source, m->source)) continue;
        *out = r;
        return 0;
    }
    return 1;
}

int wComDevice_CreateSenderSegment(wComDevice* d, const ComValue* segmentID, ComMessage* m, wComSegmentSender** out) {
    if (!d->m_Transport) return -2;
    ComValue id;
    // Without a given ID the transport supplies the next one.
    if (segmentID) id = *segmentID;
    else wComTransport_GetNextSegmentID(d->m_Transport, &id);
    wComSegmentSender* s = nullptr;
    const int rc = wComSegmentSender_InitializePtr(d, &id, m, &s);
    if (rc != 0) return rc == -1 ? -1 : -2;
    if (LinkedList_AddLast(&d->m_SegmentSenders, s) != 0) {
        // Not listed, it would never run: the message goes back to its owner unsent.
        m->transportState = wComTransport_State_Created;
        wComSegmentSender_DisposePtr(&s);
        return -2;
    }
    *out = s;
    return 0;
}

int wComDevice_GetSenderSegment(wComDevice* d, const ComValue* segmentID, wComSegmentSender** out) {
    LinkedList_Foreach(&d->m_SegmentSenders, node) {
        auto* s = static_cast<wComSegmentSender*>(node->item);
        // The ID alone is enough here, as the transfers in this list all start from this device.
        if (!Same(s->m_SegmentID, *segmentID)) continue;
        *out = s;
        return 0;
    }
    return 1;
}

void wComDevice_SetSignatureVerifier(wComDevice_VerifyFunc verify, void* user) {
    g_Verify = verify;
    g_VerifyUser = user;
}

int wComDevice_VerifySignature(wComDevice* d, wComSession* s, ComMessage* m) {
    if (!m->isSigned) return 0;
    if (!g_Verify) {
        std::printf("Signed message refused: no signature verification available\r\n");
        return -1;
    }
    return g_Verify(g_VerifyUser, d, s, m);
}


void wComDevice_Dispose(wComDevice* d) {
    // Only sets a mark, so it can be called from within a callback of this device while its lists
    // are being walked.
    if (d) d->m_Disposing = 1;
}

void wComDevice_Cleanup(wComDevice* d) {
    std::printf("wComDevice_Dispose(%p): %s\r\n", static_cast<void*>(d), ComValue_ToString(&d->m_DeviceID));
    while (d->m_Sessions.count > 0) {
        auto* s = static_cast<wComSession*>(LinkedList_RemoveFirst(&d->m_Sessions));
        // Sessions outlive the device, so each loses its pointer to it here, before the memory can
        // be freed.
        if (s) s->m_Device = nullptr;
    }
    d->m_SessionCursor = nullptr;
    d->m_SessionRound = 0;
    while (d->m_SegmentReceivers.count > 0) {
        auto* r = static_cast<wComSegmentReceiver*>(LinkedList_RemoveFirst(&d->m_SegmentReceivers));
        wComSegmentReceiver_DisposePtr(&r);
    }
    while (d->m_SegmentSenders.count > 0) {
        auto* s = static_cast<wComSegmentSender*>(LinkedList_RemoveFirst(&d->m_SegmentSenders));
        if (!s) continue;
        // Its segment messages stay queued a while: they must not call back into a freed sender.
        if (d->m_Transport) wComTransport_RemoveCallbacks(d->m_Transport, s);
        // A held message would never leave its queue: its holders hear that it is cancelled.
        if (s->m_Message && s->m_Message->transportState == wComTransport_State_Held)
            s->m_Message->transportState = wComTransport_State_Cancelled;
        wComSegmentSender_DisposePtr(&s);
    }
    ComPrivateKey_DisposePtr(&d->m_PrivateKey);
    ComPublicKey_DisposePtr(&d->m_PublicKey);
    // The receivers that held these reservations are gone, so the total returns to zero with them.
    d->m_SegmentBytes = 0;
    d->m_Disposing = 0;
}

void wComDevice_DisposePtr(wComDevice** d) {
    // NULL and an already cleared pointer are accepted, so a second call with the same variable
    // does nothing.
    if (!d || !*d) return;
    wComDevice_Cleanup(*d);
    wFree(*d);
    *d = nullptr;
}
