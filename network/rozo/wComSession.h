#pragma once
// wComSession: an end-to-end channel between a local wComDevice and a remote device, named by its
// sessionID and session instance (both sides put them in every message of the channel),
// optionally bound to one remote ID, and typed by a session type uuid that the device's
// "Discover" answer lists. A service opens one session and receives its requests through it: a
// JSON body goes to the JSON handler, whose result is answered to a type-8 request as
// {"code": result, "data": value} (no answer when the result is 0 and there is no data; JSON
// messages of other types get no answer); any other body goes to the raw handler.
//
// The session keeps the channel alive with "CF" (type 1, empty body): at once, then every second
// for its first 10 s, then every 10 s (every 2 s on an encrypted channel).
//
// Receiving, in this order: the remote filter (a bound session hears only its remote), the
// signature (the device's verifier; without one a signed message is refused), the "Encrypt"
// exchange, decryption of an AES body (an RSA body is taken only in "Encrypt"), the rule that an
// encrypted channel takes no plaintext but its keep-alive, the session request "CF", then the
// handlers, which get the decrypted copy.
//
// Security (network/rozo/wComSessionSecurity.cpp): a session bound to a uuid can ask its remote for
// an encrypted channel (wComSession_Encrypt). The "Encrypt" request carries a new 32-byte session
// key RSA-encrypted with the remote's public key and is signed with the device key; the remote
// takes it only from a verified signer that is the sender, and spawns a session of its own for
// the channel (event "NewEncryptSpawn": a hook answering 1 gives it the session's handlers, a
// negative answer refuses it; without any hook it gets the handlers). Both ends then hold a session in state Encrypted, whose every message but "CF"
// travels as an AES body; a channel ends after 10 s without a "CF". Signatures are checked
// before anything is decrypted: a signed message on an encrypted channel is encrypted first and
// its signature covers what travels.
//
// Lifetimes: created with wComDevice_CreateSession, ended with wComDevice_DestroySession (or by
// the work step after m_DisposePending is set). A session whose device was cleaned up keeps
// living without one and can no longer send (-2).
#include <cstdint>
#include <type_traits>

#include "Libs/Encryption/VUR_AESEncryption.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/EventHooks.h"
#include "core/util/LinkedList.h"

struct json_t;
struct wComDevice;
struct wComSession;
struct ComPrivateKey;
struct ComPublicKey;

inline constexpr uint64_t wComSession_KeepAliveRetryMS = 100;
inline constexpr uint64_t wComSession_KeepAliveYoungMS = 1000;      // while younger than 10 s
inline constexpr uint64_t wComSession_YoungForMS = 10000;
inline constexpr uint64_t wComSession_KeepAliveEncryptedMS = 2000;
inline constexpr uint64_t wComSession_KeepAliveMS = 10000;
inline constexpr uint64_t wComSession_KeepAliveTimeoutMS = 1000;
inline constexpr uint64_t wComSession_LifeExtensionMS = 10000;      // a "CF" keeps a spawned session alive
inline constexpr uint64_t wComSession_AnswerTimeoutMS = 2000;
inline constexpr uint32_t wComSession_MethodMax = 128;

enum wComSession_EncryptionState : int {
    wComSession_Encryption_None = 0,
    wComSession_Encryption_NotEncrypted = 1,
    wComSession_Encryption_Requesting = 2,
    wComSession_Encryption_Established = 3,
    wComSession_Encryption_Encrypted = 4,
    wComSession_Encryption_Error = 5,
};
extern const char* const wComSession_EncryptionState_PRI[6];

enum wComSession_RemoteValidationState : uint8_t {
    wComSession_Validation_None = 0,
    wComSession_Validation_Validating = 1,
    wComSession_Validation_Validated = 2,
    wComSession_Validation_Failed = 3,
    wComSession_Validation_Error = 4,
};
extern const char* const wComSession_RemoteValidationState_PRI[5];

enum wComSession_Event : int32_t {
    wComSession_Event_NewEncryptSpawn = 0,
    wComSession_Event_EncryptUnSpawned = 1,
    wComSession_Event_Encrypted = 2,
    wComSession_Event_EncryptFailed = 3,
    wComSession_Event_Uncrypted = 4,
    wComSession_Event_RemoteMissingPublicKey = 5,
    wComSession_Event_RemoteValidated = 6,
    wComSession_Event_Reconfigured = 7,
    wComSession_Event_Disposed = 8,
    wComSession_Event_Signed = 9,
};
extern const char* const wComSession_Event_PRI[10];

// next(user, message, now) -> 1 when it produced a message.
typedef int (*wComSession_NextFunc)(void* user, ComMessage* message, uint64_t now);
// raw received(user, message, now) -> the session's answer.
typedef int (*wComSession_RawFunc)(void* user, ComMessage* message, uint64_t now);
// JSON received(user, request, the request's JSON object, data out, now) -> the answer's "code".
// *data may receive a new reference, sent back as "data" (released by the session).
typedef int (*wComSession_JSONFunc)(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);

struct wComSession_Callbacks {
    uint32_t reserved;  // cleared
    void* user;
    wComSession_NextFunc next;
    wComSession_RawFunc received;
    wComSession_JSONFunc json;
};

struct wComSession {
    uint8_t m_Allocated;       // made by wComSession_InitializePtr: dispose frees the record
    uint8_t m_DisposePending;  // the next work step disposes the session
    uint8_t m_Authenticated;   // the last "Encrypt" on this session carried a verified signature
    uint8_t m_Disposed;
    wComDevice* m_Device;      // NULL after the device's clean-up
    uuid m_Type;               // cleared when none
    ComValue m_SessionID;
    ComValue m_SessionInstance;
    ComValue m_RemoteID;       // NONE: any remote
    wComSession_Callbacks m_Callbacks;  // filled by the owner
    uint64_t m_CreationTime;
    uint64_t m_KeepAliveTime;        // next "CF"; 0 = at once
    uint64_t m_LifeDeadline;         // 0 for an ordinary session
    uint64_t m_EncryptionRetryTime;
    int m_EncryptionState;           // wComSession_EncryptionState
    VUR_AESKeyBlock m_ProposedKey;   // key material: never printed, wiped at dispose
    VUR_AESKeyBlock m_SessionKey;
    uint8_t m_Signer[16];            // the verified signer of the "Encrypt" that spawned this session
    LinkedList m_Spawned;            // wComSession* spawned by remote "Encrypt" requests
    wComSession* m_EncryptedSession; // this session's encrypted sub-session, or NULL
    uint8_t m_ValidationChallenge[16];
    uint8_t m_ValidationState;       // wComSession_RemoteValidationState
    EventHooks m_Hooks;
};

// 0; -1 the type text is not a uuid. Prints "wComSession_Initialize: %p".
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* typeText, const ComValue* sessionID,
                           const ComValue* sessionInstance, const ComValue* remoteID);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComSession_InitializePtr(wComDevice* device, const char* typeText, const ComValue* sessionID,
                                            const ComValue* sessionInstance, const ComValue* remoteID,
                                            wComSession** out);
// 1 unchanged; else stores it, the keep-alive becomes due at once: 0.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remoteID);
// Stores each given value that differs; when anything changed the keep-alive becomes due and
// event 7 fires (its result is the answer); 0 when nothing changed.
int wComSession_Set(wComSession* session, const ComValue* sessionID, const ComValue* sessionInstance);
// A sibling session on the same device; each NULL takes this session's value. 0; -1 creation
// failed; -2 no device.
[[nodiscard]] int wComSession_Spawn(wComSession* session, const char* typeText, const ComValue* sessionID,
                                    const ComValue* sessionInstance, const ComValue* remoteID, wComSession** out);
void wComSession_Unspawn(wComSession* session, wComSession* spawned);

// The device's rotation: the owner's next; on 1 the message gets this session's identifiers and
// destination = remote ID.
int wComSession_NextMessage(wComSession* session, ComMessage* out, uint64_t now);
// 0; -2 no device; -1 the device refused; -3 the method is longer than 128 characters (the
// message is destroyed). Ack flag 1; destination = the given one, else the remote ID.
[[nodiscard]] int wComSession_CreateMessage(wComSession* session, const ComValue* destination, uint32_t type,
                                            const char* method, int bodySize, ComMessage** out);
// Body = the compact JSON text of the object ("{}" without one) and its NUL, content type 2.
// 0; -1 the dump failed; -2 no message; -3 writing the body failed. Prints the method and the
// length, never the body.
[[nodiscard]] int wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, uint32_t type,
                                                const char* method, json_t* object, ComMessage** out);
// The device's answer to a request; -4 without a device.
[[nodiscard]] int wComSession_CreateResponseMessage(wComSession* session, int bodySize, const ComMessage* request,
                                                    ComMessage** out);
// 0; -1 the dump failed; -2 no answer; -3 writing the body failed.
[[nodiscard]] int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* object, const ComMessage* request,
                                                       ComMessage** out);
// 0; -1 the sub-session refused; -2 no device; -6 the channel is encrypted and encryption is not
// available; -7 the device refused. On failure the message stays with the caller (destroy it)
// and the callback is not registered.
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeoutMS, int retries,
                            ComMessage_Callback callback, void* user);
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
void wComSession_RemoveCallbacks(wComSession* session, void* user);

// ---- encryption, signatures and remote validation ----

inline constexpr uint64_t wComSession_EncryptWaitKeyMS = 5000;    // retry while the remote's key is missing
inline constexpr uint64_t wComSession_EncryptRetryMS = 2500;      // retry after a request
inline constexpr uint64_t wComSession_EncryptAgainMS = 1000;      // after an encrypted channel ended
inline constexpr uint64_t wComSession_EncryptTimeoutMS = 4000;
inline constexpr int wComSession_EncryptRetries = 4;
inline constexpr uint64_t wComSession_EncryptAnswerTimeoutMS = 1000;

// "Encrypt" answer status.
enum wComSession_EncryptStatus : int8_t {
    wComSession_Encrypt_Accepted = 0,
    wComSession_Encrypt_NotVerified = 1,   // not signed, or no verified signer that is the sender
    wComSession_Encrypt_Refused = -1,      // the offer could not be decrypted or is not of its one form
    wComSession_Encrypt_NoSession = -3,
    wComSession_Encrypt_ListenerRefused = -4,
};

// Asks for an encrypted channel from the next work step on. 0 started; 1 under way or done
// already; -3 the remote ID is not a UUID.
int wComSession_Encrypt(wComSession* session);
// Makes the session an encrypted channel under the 32-byte key: -1 unless its encryption state
// is None; else state Encrypted, event "Encrypted" with the session, keep-alive due: 0.
int wComSession_SetEncryptionKey(wComSession* session, const uint8_t key[32]);
// The event callback of this session's "Encrypt" request (user data: the session). 0.
int wComSession_Encrypt_Callback(void* session, int event, ComMessage* request, ComMessage* answer, uint64_t now);
// 1 not encrypted; 0 decrypted into *copy (same header, the plain body; the caller disposes it
// with ComMessage_DisposePtr); -1 no device key; -2 the key does not unlock; -3 RSA decryption
// failed; -4 an AES body on a session that is not Encrypted; -5 no IV; -6 AES decryption failed;
// -7 no memory.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** copy);
// Registered on a type-8 request sent on an Encrypted session: hands its callbacks the
// decrypted answer. An answer that is not encrypted, or does not decrypt, is dropped (2: the
// request waits for its real answer).
int wComSession_EncryptedMessageCallback(void* session, int event, ComMessage* request, ComMessage* answer,
                                         uint64_t now);
// Signs the body from its read position with the private key (prefix: key uuid, u8 length,
// signature) and sends the message on the session; on an Encrypted channel the body is
// encrypted first. 0; -1 no key; -2 the key cannot be unlocked; -3 signing failed; -4 no room for
// the prefix; -5 sending failed (the message stays with the caller); -6 encryption failed.
int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeoutMS,
                                  int retries, ComMessage_Callback callback, void* user);
// Asks the remote to sign a random challenge ("Sign", itself signed with the device key) and
// checks the answer against the remote's public key. Answers the validation state: 1 after a
// request was sent, 4 when none could be sent; without force a state other than None is answered
// as it is.
int wComSession_ValidateRemote(wComSession* session, int force, uint64_t timeoutMS);
int wComSession_ValidateRemote_Callback(void* session, int event, ComMessage* request, ComMessage* answer,
                                        uint64_t now);
// The signature verifier of the devices (wComDevice_SetSignatureVerifier): reads the signature
// prefix at the body's read position and moves past it; the message counts as verified (and
// gets its signer) only when the signer is the message's source and its stored public key
// proves the signature. 0, or -1 for a prefix that cannot be read (the message is dropped).
int wComSession_VerifySignature(void* user, wComDevice* device, wComSession* session, ComMessage* message);
// Where the security of the sessions finds the public key of a remote device uuid (its own key is
// known to the device): the key stored for it, or NULL. The key stays the lookup's; it is used
// within the call that asked. Installed at start-up (the authentication client's directory,
// Auth_Client_LookupKey); NULL: none, no remote key is known.
typedef const ComPublicKey* (*wComSession_KeyLookupFunc)(void* user, const uint8_t id[16]);
void wComSession_SetKeyLookup(wComSession_KeyLookupFunc lookup, void* user);

// Called by the device every 100 ms.
void wComSession_Work(wComSession* session, uint64_t now);
// Called by the device for every message whose sessionID and instance match: 1 handled, else 0.
int wComSession_MessageReceived(wComSession* session, ComMessage* message, uint64_t now);

// Prints "wComSession_Dispose(%p): %s"; fires "Disposed"; ends spawned sessions and the
// encrypted sub-session; leaves the device; frees the record when allocated. Safe to call twice
// on an embedded record.
void wComSession_Dispose(wComSession* session);
