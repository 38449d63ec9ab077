/*
 * Runs one session with a remote: it builds and sends messages, filters and decrypts what arrives,
 * and passes it to the JSON or the raw handler. Once an encrypted session is attached, creating
 * and sending go through it, so callers keep using the outer one. A received message passes the
 * remote filter, the signature, the key exchange, decryption and the plaintext check in that order
 * before a handler sees it. Work ends a session marked for disposal, sends a keep-alive or lets
 * the security part proceed, one of these per call. Dispose takes everything down once and wipes
 * the keys.
 */
#include "network/rozo/wComSession.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLayer.h"
#include "network/rozo/wComSessionSecurity.h"

const char* const wComSession_EncryptionState_PRI[6] = {"None",        "NotEncrypted", "Requesting",
                                                        "Established", "Encrypted",    "Error"};
const char* const wComSession_RemoteValidationState_PRI[5] = {"None", "Validating", "Validated", "Failed", "Error"};
const char* const wComSession_Event_PRI[10] = {"NewEncryptSpawn", "EncryptUnSpawned",       "Encrypted",
                                               "EncryptFailed",   "Uncrypted",              "RemoteMissingPublicKey",
                                               "RemoteValidated", "Reconfigured",           "Disposed",
                                               "Signed"};

namespace {

// A type number beyond the known ones counts as no value too.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

bool MethodIs(const ComMessage* m, const char* text) {
    // The type is tested first, since only a string value has text to compare, and the comparison
    // stops at the size of the value's area.
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, text, ComValue_AreaSize) == 0;
}

void CopyOrClear(ComValue* to, const ComValue* from) {
    if (from) *to = *from;
    else ComValue_Clear(to);
}

// The writes go through a volatile pointer so that the compiler cannot drop them as useless just
// before the memory is freed.
void Wipe(void* p, size_t n) {
    volatile auto* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}

// The compact JSON text of the object ("{}" without one) with its NUL; empty when the dump failed.
std::vector<char> DumpCompact(const json_t* object) {
    if (!object) return {'{', '}', '\0'};
    // With a null buffer of size 0 jansson only reports the length the text needs, without a NUL.
    const size_t n = json_dumpb(object, nullptr, 0, JSON_COMPACT);
    // Zero means the dump failed. The upper bound keeps n + 1 within 32 bits, because the callers
    // cast the size to uint32_t.
    if (n == 0 || n >= UINT32_MAX) return {};
    // One byte more than the text, already zero, serves as the NUL: {"code":0} has 10 characters
    // and gives 11 bytes.
    std::vector<char> text(n + 1, '\0');
    if (json_dumpb(object, text.data(), n, JSON_COMPACT) != n) return {};
    return text;
}

// Takes over the caller's reference to data and gives it up on each path, either directly or
// through the object that holds it.
void AnswerJSON(wComSession* s, const ComMessage* request, int code, json_t* data) {
    json_t* object = json_object();
    if (!object) {
        json_decref(data);
        return;
    }
    (void)json_object_set_new(object, "code", json_integer(code));
    // Without data the key is left out, so a handler's code 5 alone is answered as {"code":5}.
    if (data) (void)json_object_set_new(object, "data", data);
    ComMessage* answer = nullptr;
    const int r = wComSession_CreateReponseJSONMessage(s, object, request, &answer);
    // The text has been copied into the message by now, so the object can go whether or not that
    // succeeded.
    json_decref(object);
    if (r != 0) {
        std::printf("Failed to create JSON response message! Errorcode: %i\r\n", r);
        return;
    }
    const int sent = wComSession_SendMessage(s, answer, wComSession_AnswerTimeoutMS, 1, nullptr, nullptr);
    if (sent != 0) {
        std::printf("Failed to send response message! Errorcode: %i\r\n", sent);
        // A message that could not be sent still belongs to this side and has to be destroyed
        // here.
        wComSession_DestroyMessage(s, answer);
    }
}

// The handlers' step: a JSON body to the JSON handler, anything else (and JSON that does not
// parse, or a session without JSON handler) to the raw handler.
int Dispatch(wComSession* s, ComMessage* m, uint64_t now) {
    if (m->contentType == ComMessage_ContentType_JSON) {
        if (s->m_Callbacks.json) {
            json_t* body = ComMessage_ReadJSON(m);
            if (body && json_is_object(body)) {
                json_t* data = nullptr;
                const int code = s->m_Callbacks.json(s->m_Callbacks.user, m, body, &data, now);
                json_decref(body);
                // Code 0 without data means the handler has nothing to answer. The raw handler is
                // not tried after it.
                if (code == 0 && !data) return 0;
                // Type 8 alone gets an answer. For other types the data the handler made is
                // released here, since nobody else holds it.
                if (m->type == 8) AnswerJSON(s, m, code, data);
                else json_decref(data);
                return 1;
            }
            // The body may be null or valid JSON that is no object, such as an array; json_decref
            // accepts both.
            json_decref(body);
            std::printf("Failed to read JSON from message!\r\n");
        } else {
            std::printf("No JSON function set for session %s\r\n", ComValue_ToString(&s->m_SessionID));
        }
    }
    return s->m_Callbacks.received ? s->m_Callbacks.received(s->m_Callbacks.user, m, now) : 0;
}

// Clears the last slot of this callback and user data, when there is one.
void ForgetSlot(ComMessage* m, ComMessage_Callback callback, void* user) {
    if (!callback) return;
    // Searches from the end and stops at the first match, so an earlier slot with the same
    // callback and user stays registered.
    for (int i = ComMessage_CallbackSlots - 1; i >= 0; --i) {
        ComMessage_CallbackSlot& slot = m->callbacks[i];
        if (slot.func == callback && slot.user == user) {
            slot = {};
            return;
        }
    }
}

void ReleaseCopy(ComMessage** copy) {
    if (!*copy) return;
    // The copy holds decrypted text, so the whole buffer is cleared, not just the part in use,
    // before it is freed.
    Wipe((*copy)->buffer.m_Buffer, (*copy)->buffer.m_BufferSize);
    ComMessage_DisposePtr(copy);
}

void SendKeepAlive(wComSession* s, uint64_t now) {
    // Set before anything can fail: if creating or sending goes wrong, the next try comes after
    // the retry time instead of on every pass. Success replaces it at the end.
    s->m_KeepAliveTime = now + wComSession_KeepAliveRetryMS;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 1, "CF", -1, &m) != 0) return;
    if (wComSession_SendMessage(s, m, wComSession_KeepAliveTimeoutMS, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(s, m);
        return;
    }
    uint64_t interval = wComSession_KeepAliveMS;
    // Youth is tested first, so a young session keeps the young interval even when it is
    // encrypted.
    if (now < s->m_CreationTime + wComSession_YoungForMS) interval = wComSession_KeepAliveYoungMS;
    else if (s->m_EncryptionState == wComSession_Encryption_Encrypted) interval = wComSession_KeepAliveEncryptedMS;
    s->m_KeepAliveTime = now + interval;
}

}  // namespace

int wComSession_Initialize(wComSession* s, wComDevice* device, const char* typeText, const ComValue* sessionID,
                           const ComValue* sessionInstance, const ComValue* remoteID) {
    std::printf("wComSession_Initialize: %p\r\n", static_cast<void*>(s));
    // Zeroing also sets the keep-alive time to 0, so the first Work sends a keep-alive at once.
    std::memset(s, 0, sizeof *s);
    uuid_Clear(&s->m_Type);
    // Returns before the list of spawned sessions and the hooks are set up, so after -1 the
    // session must not be used.
    if (typeText && uuid_Parse(&s->m_Type, typeText) != 0) return -1;
    s->m_Device = device;
    CopyOrClear(&s->m_SessionID, sessionID);
    CopyOrClear(&s->m_SessionInstance, sessionInstance);
    CopyOrClear(&s->m_RemoteID, remoteID);
    // A monotonic time, so a change of the wall clock does not alter the session's age.
    s->m_CreationTime = SystemMonotonicMS();
    LinkedList_Initialize(&s->m_Spawned);
    (void)EventHooks_Initialize(&s->m_Hooks, s);
    return 0;
}

int wComSession_InitializePtr(wComDevice* device, const char* typeText, const ComValue* sessionID,
                              const ComValue* sessionInstance, const ComValue* remoteID, wComSession** out) {
    if (!out) return -2;
    auto* s = static_cast<wComSession*>(wAlloc(sizeof(wComSession)));
    if (!s) return -1;
    if (wComSession_Initialize(s, device, typeText, sessionID, sessionInstance, remoteID) != 0) {
        wFree(s);
        return -2;
    }
    s->m_Allocated = 1;
    *out = s;
    return 0;
}

int wComSession_SetRemoteID(wComSession* s, const ComValue* remoteID) {
    ComValue v;
    // A null remote clears the binding, after which MessageReceived no longer filters by source.
    CopyOrClear(&v, remoteID);
    if (Same(v, s->m_RemoteID)) return 1;
    s->m_RemoteID = v;
    // A new remote should hear from this session soon: time 0 makes the next Work send a
    // keep-alive. An unchanged remote returned 1 above and keeps its schedule.
    s->m_KeepAliveTime = 0;
    return 0;
}

int wComSession_Set(wComSession* s, const ComValue* sessionID, const ComValue* sessionInstance) {
    bool changed = false;
    if (sessionID && !Same(*sessionID, s->m_SessionID)) {
        s->m_SessionID = *sessionID;
        changed = true;
    }
    if (sessionInstance && !Same(*sessionInstance, s->m_SessionInstance)) {
        s->m_SessionInstance = *sessionInstance;
        changed = true;
    }
    // Null arguments and equal values change nothing and raise no event.
    if (!changed) return 0;
    s->m_KeepAliveTime = 0;
    return EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_Reconfigured, s);
}

int wComSession_Spawn(wComSession* s, const char* typeText, const ComValue* sessionID, const ComValue* sessionInstance,
                      const ComValue* remoteID, wComSession** out) {
    if (!s->m_Device) return -2;
    // Whatever the caller leaves out is taken from this session: type, session ID, instance and
    // remote.
    const char* type = typeText ? typeText : s->m_Type.text;
    if (wComDevice_CreateSession(s->m_Device, type, sessionID ? sessionID : &s->m_SessionID,
                                 sessionInstance ? sessionInstance : &s->m_SessionInstance,
                                 remoteID ? remoteID : &s->m_RemoteID, out) != 0)
        return -1;
    return 0;
}

void wComSession_Unspawn(wComSession* s, wComSession* spawned) {
    if (!spawned) return;
    // A session that belongs to a device is ended through it; without a device it is disposed of
    // directly.
    if (s->m_Device) wComDevice_DestroySession(s->m_Device, spawned);
    else wComSession_Dispose(spawned);
}

int wComSession_NextMessage(wComSession* s, ComMessage* out, uint64_t now) {
    if (!s->m_Callbacks.next) return 0;
    const int r = s->m_Callbacks.next(s->m_Callbacks.user, out, now);
    // Only a result of 1 means that a message was filled in. The session's own addressing then
    // replaces whatever the handler wrote there; other results go back unchanged.
    if (r == 1) {
        out->sessionID = s->m_SessionID;
        out->sessionInstance = s->m_SessionInstance;
        out->destination = s->m_RemoteID;
    }
    return r;
}

int wComSession_CreateMessage(wComSession* s, const ComValue* destination, uint32_t type, const char* method,
                              int bodySize, ComMessage** out) {
    // The encrypted session stamps its own ID, instance and remote on the message, matching the
    // session that will send it.
    if (s->m_EncryptedSession)
        return wComSession_CreateMessage(s->m_EncryptedSession, destination, type, method, bodySize, out);
    if (!s->m_Device) return -2;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(s->m_Device, type, bodySize, &m) != 0) return -1;
    m->ackRequested = 1;
    // An explicit destination wins over the bound remote. With neither, the destination stays as
    // the device created it.
    if (destination && !IsNone(*destination)) m->destination = *destination;
    else if (!IsNone(s->m_RemoteID)) m->destination = s->m_RemoteID;
    m->sessionID = s->m_SessionID;
    m->sessionInstance = s->m_SessionInstance;
    if (method && ComMessage_SetMethodString(m, method) != 0) {
        // Destroyed before the pointer is handed out, so on failure the caller has nothing to
        // free.
        wComDevice_DestroyMessage(s->m_Device, m);
        return -3;
    }
    *out = m;
    return 0;
}

int wComSession_CreateJSONMessage(wComSession* s, const ComValue* destination, uint32_t type, const char* method,
                                  json_t* object, ComMessage** out) {
    // A null object is sent as {}. The caller keeps its reference to the object in either case.
    const std::vector<char> text = DumpCompact(object);
    if (text.empty()) return -1;
    // The length includes the NUL, so the receiver finds a terminated text in the body.
    const auto length = static_cast<uint32_t>(text.size());
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, destination, type, method, static_cast<int>(length), &m) != 0) return -2;
    if (Buffer_AddBuffer(&m->buffer, text.data(), length) != 0) {
        wComSession_DestroyMessage(s, m);
        return -3;
    }
    m->contentType = ComMessage_ContentType_JSON;
    // A body may carry credentials: the log shows what it is and how long, not what it says.
    std::printf("wComSession_CreateJSONMessage(%i): %s\r\n", static_cast<int>(length), method ? method : "");
    *out = m;
    return 0;
}

int wComSession_CreateResponseMessage(wComSession* s, int bodySize, const ComMessage* request, ComMessage** out) {
    // The device is all that is taken from the session; the response itself is built from the
    // request.
    wComDevice* d = s->m_EncryptedSession ? s->m_EncryptedSession->m_Device : s->m_Device;
    if (!d) return -4;
    return wComDevice_CreateResponseMessage(d, bodySize, request, out);
}

int wComSession_CreateReponseJSONMessage(wComSession* s, json_t* object, const ComMessage* request, ComMessage** out) {
    const std::vector<char> text = DumpCompact(object);
    if (text.empty()) {
        std::printf("Failed to dump JSON data!\r\n");
        return -1;
    }
    const auto length = static_cast<uint32_t>(text.size());
    ComMessage* m = nullptr;
    if (wComSession_CreateResponseMessage(s, static_cast<int>(length), request, &m) != 0) return -2;
    if (Buffer_AddBuffer(&m->buffer, text.data(), length) != 0) {
        wComSession_DestroyMessage(s, m);
        return -3;
    }
    m->contentType = ComMessage_ContentType_JSON;
    *out = m;
    return 0;
}

int wComSession_SendMessage(wComSession* s, ComMessage* m, uint64_t timeoutMS, int retries,
                            ComMessage_Callback callback, void* user) {
    if (m->type == 1 && MethodIs(m, "CF")) {
        // The keep-alive goes as it is: each end of an encrypted channel takes it in plaintext.
        if (!s->m_Device) return -2;
        // The callback and its user are not registered on this path, so a keep-alive reports
        // nothing back.
        return wComDevice_SendMessage(s->m_Device, m, timeoutMS, retries) == 0 ? 0 : -7;
    }
    if (s->m_EncryptedSession) {
        // The inner session registers the callback and encrypts. Its error code is only printed;
        // the caller sees -1 for each of them.
        const int r = wComSession_SendMessage(s->m_EncryptedSession, m, timeoutMS, retries, callback, user);
        if (r != 0) {
            std::printf("EncryptedSession > wComSession_SendMessage: %i\r\n", r);
            return -1;
        }
        return 0;
    }
    if (!s->m_Device) return -2;
    // Registered before the message is queued, so no event can come before the callback is in
    // place.
    if (callback && ComMessage_SetCallback(m, callback, user) != 0) return -7;
    int r = 0;
    // An encrypted channel never carries plaintext.
    if (s->m_EncryptionState == wComSession_Encryption_Encrypted) r = wComSessionSecurity_EncryptBody(s, m);
    // A failed encryption skips the sending, so the body does not leave in plaintext.
    if (r == 0) {
        const int sent = wComDevice_SendMessage(s->m_Device, m, timeoutMS, retries);
        if (sent != 0) {
            std::printf("wComDevice_SendMessage: %i\r\n", sent);
            r = -7;
        }
    }
    if (r != 0) {
        // Only this call's slots go; the caller may have registered others for the same user.
        ForgetSlot(m, callback, user);
        // Encrypting may have added this slot; when it is absent the call does nothing. After a
        // failure the message stays with the caller, who can send or destroy it.
        ForgetSlot(m, wComSession_EncryptedMessageCallback, s);
        return r;
    }
    return 0;
}

void wComSession_DestroyMessage(wComSession* s, ComMessage* m) {
    // Chooses the device in the same way as the create functions, so a message returns to the
    // device that made it.
    wComDevice* d = s->m_EncryptedSession && s->m_EncryptedSession->m_Device ? s->m_EncryptedSession->m_Device
                                                                            : s->m_Device;
    if (d) wComDevice_DestroyMessage(d, m);
}

// Goes through the encrypted session and the spawned ones before this session's own device, so the
// user is forgotten in the whole tree.
void wComSession_RemoveCallbacks(wComSession* s, void* user) {
    if (s->m_EncryptedSession) wComSession_RemoveCallbacks(s->m_EncryptedSession, user);
    LinkedList_Foreach(&s->m_Spawned, node) wComSession_RemoveCallbacks(static_cast<wComSession*>(node->item), user);
    if (s->m_Device) wComDevice_RemoveCallbacks(s->m_Device, user);
}

void wComSession_Work(wComSession* s, uint64_t now) {
    // The disposal may free the session, so nothing may touch it after the call.
    if (s->m_DisposePending) {
        wComSession_Dispose(s);
        return;
    }
    if (now >= s->m_KeepAliveTime) {
        SendKeepAlive(s, now);
        // Security work waits for the next pass; SendKeepAlive has moved the time on, so this
        // branch does not repeat at once.
        return;
    }
    wComSessionSecurity_Work(s, now);
}

int wComSession_MessageReceived(wComSession* s, ComMessage* m, uint64_t now) {
    // The cheap filter first: a bound session hears only its remote, and no signature or cipher
    // work is spent on anyone else's messages.
    if (!IsNone(s->m_RemoteID) && !Same(s->m_RemoteID, m->source)) return 0;

    // The signature before anything else is read, decrypted or answered.
    if (m->isSigned) {
        // A message whose signature does not verify is dropped as not handled, without an answer.
        const int r = wComDevice_VerifySignature(s->m_Device, s, m);
        if (r != 0) return 0;
    }
    // Must come before the RSA check below, which would otherwise refuse the key exchange itself.
    if (m->type >= 1 && m->type <= 4 && MethodIs(m, "Encrypt")) return wComSessionSecurity_Receive(s, m, now);
    if (m->isRSA) {
        // Only the "Encrypt" offer travels under the device key; nothing else is decrypted with it.
        std::printf("Warning! RSA-encrypted message refused: %s (%u bytes)\r\n",
                    m->method.type == ComValue_Type_STRING ? m->method.value.text : "?", m->buffer.m_BytesLeft);
        return 0;
    }
    ComMessage* copy = nullptr;
    if (m->isAES) {
        // A negative result drops the message. Otherwise the plaintext is in a separate copy, and
        // the received message is used as it is when no copy was made.
        const int r = wComSession_DecryptMessage(s, m, &copy);
        if (r < 0) {
            std::printf("wComSession_DecryptMessage: %i\r\n", r);
            return 0;
        }
    }
    ComMessage* in = copy ? copy : m;
    // Judged on the decrypted message where there is one, so a keep-alive counts in either form.
    const bool keepAlive = in->type == 1 && MethodIs(in, "CF");
    if (s->m_EncryptionState == wComSession_Encryption_Encrypted && !in->isAESDecrypted && !keepAlive) {
        std::printf("Warning! Plaintext message refused on encrypted session %s\r\n",
                    ComValue_ToString(&s->m_SessionID));
        ReleaseCopy(&copy);
        return 0;
    }

    int result = 0;
    if (in->type >= 1 && in->type <= 4) {
        // A deadline of 0 means the session has none, and a keep-alive does not give it one. Types
        // 1 to 4 end here without reaching a handler.
        if (keepAlive && s->m_LifeDeadline != 0) s->m_LifeDeadline = now + wComSession_LifeExtensionMS;
    } else {
        result = Dispatch(s, in, now);
    }
    // The handlers may have been given the copy, so they must not keep pointers into the message
    // after they return.
    ReleaseCopy(&copy);
    return result;
}

void wComSession_Dispose(wComSession* s) {
    if (!s || s->m_Disposed) return;
    // Set before the event and the teardown below, whose callbacks may lead back here; a second
    // call then returns at once.
    s->m_Disposed = 1;
    std::printf("wComSession_Dispose(%p): %s\r\n", static_cast<void*>(s), ComValue_ToString(&s->m_SessionID));
    (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_Disposed, s);
    while (s->m_Spawned.count > 0) wComSession_Unspawn(s, static_cast<wComSession*>(LinkedList_RemoveFirst(&s->m_Spawned)));
    (void)LinkedList_Dispose(&s->m_Spawned);
    if (s->m_EncryptedSession) {
        wComSession* sub = s->m_EncryptedSession;
        // Cleared before the encrypted session is ended, so nothing called meanwhile is passed on
        // to it.
        s->m_EncryptedSession = nullptr;
        wComSession_Unspawn(s, sub);
    }
    EventHooks_Dispose(&s->m_Hooks);
    // Requests of this session ("Encrypt", "Sign", encrypted requests) must not call back into it.
    if (s->m_Device) wComDevice_RemoveCallbacks(s->m_Device, s);
    // The device may have taken the session off its list already, so it is asked to remove only
    // one that is still there.
    if (s->m_Device && LinkedList_IndexOf(&s->m_Device->m_Sessions, s) >= 0) wComDevice_RemoveSession(s->m_Device, s);
    s->m_Device = nullptr;
    // Both keys are cleared even when the session's memory is not freed here.
    Wipe(&s->m_ProposedKey, sizeof s->m_ProposedKey);
    Wipe(&s->m_SessionKey, sizeof s->m_SessionKey);
    // Last of all, and only for memory from InitializePtr; the caller's pointer is invalid
    // afterwards.
    if (s->m_Allocated) wFree(s);
}
