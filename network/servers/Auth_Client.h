#pragma once
// Auth_Client: the controller's client of the authentication server, a remote rOzo device reached
// through the central server on a cloud network of its own. It is the directory of RSA keys: for
// every device id the controller deals with (its own, and each remote whose session or signature
// is to be verified) it keeps an Auth_ClientKey with that id's key files in "certs" and asks the
// server every 10 s, on an encrypted channel, whether they are current:
//
//   "GetKey" type 8    u8 2, key uuid (16), then u8 1, u8 isSigned, u8 isSelfSigned, MD5 of the
//                      private key's binary form, MD5 of the public key's (both keys valid), or u8 0
//   answer   type 9    u8 version (1, 2), i8 code (missing: -1); code 0 carries keys: version 1 a
//                      private then a public key, version 2 u8 has-private [private], u8 has-public
//                      [public]; code 1: current; any other: the server lacks the key
//   "SetKey" type 8    u8 1, private key (locked form only), public key: the own key, uploaded
//                      when the server lacks it
//   "SetPublicKey" 6   u8 1, the device's public key, when the server asks for it
//   "SendNotification" u8 1, recipient uuid (16), title, text; "SendMail" u8 1, three texts
//
// What the server sends is taken only from the encrypted channel, and a key replaces the stored
// files only when it reads correctly, carries the record's own uuid, and its public key is signed
// by the authentication server (verified against the server's key, which is downloaded over
// https from the setting "auth_download_host"). A remote's private key is never stored; the own
// private key is taken only in its locked form, when it unlocks with the device's passphrase and
// belongs to the public key held with it. No key material is printed.
#include <cstdint>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct ComPrivateKey;
struct ComPublicKey;
struct EventHook;
struct EventHooks;
struct StateMachineWorker;
struct wComSession;

inline constexpr char Auth_Client_ServerID[] = "UUID(53455256-0000-0000-0000-ff2a05746b16)";
inline constexpr char Auth_Client_ServerUUID[] = "53455256-0000-0000-0000-ff2a05746b16";
inline constexpr char Auth_Client_NetworkID[] = "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)";
inline constexpr char Auth_Client_SessionID[] = "STRING(Auth)";
inline constexpr char Auth_Client_ServerKeyFile[] = "certs/53455256-0000-0000-0000-ff2a05746b16.public";
inline constexpr char Auth_Client_ServerKeyPath[] = "/certs/53455256-0000-0000-0000-ff2a05746b16.public";
inline constexpr uint64_t Auth_Client_StepMS = 1000;
inline constexpr uint64_t Auth_Client_PublicKeySentMS = 4000;
inline constexpr uint64_t Auth_Client_DownloadTimeoutMS = 5000;
inline constexpr uint64_t Auth_ClientKey_IntervalMS = 10000;
inline constexpr uint64_t Auth_Client_RequestTimeoutMS = 4000;
inline constexpr int Auth_Client_KeyRetries = 4;
inline constexpr int Auth_Client_NotificationRetries = 1;
// The most key records kept: every signed message names a signer, and a record (with its
// request every 10 s) is made for each new one, so a stream of made-up signers must not grow
// the list without end. When it is full, a remote's record gives way to a new one: first those
// that hold no key, then the least recently used; a key on file is loaded again when its id
// comes back, so a signer whose key is stored is never refused because of others.
inline constexpr uint32_t Auth_Client_MaxKeys = 256;
// A remote's record without a key is dropped once its "GetKey" exchange ended without one, or
// after this long without an exchange (no channel to the server): a uuid nobody holds a key
// for leaves nothing behind.
inline constexpr uint64_t Auth_ClientKey_KeylessLifeMS = 60000;
// The largest "GetKey" answer read: two key binary forms and their flags.
inline constexpr uint32_t Auth_Client_MaxAnswer = 8192;

inline constexpr int Auth_ClientKey_State_Idle = 0;
inline constexpr int Auth_ClientKey_State_GetKey = 1;
inline constexpr int Auth_ClientKey_State_SetKey = 2;

struct Auth_Client;

struct Auth_ClientKey {
    Auth_Client* m_Owner;
    uuid m_ID;                    // its text is the device id text
    ComPrivateKey* m_PrivateKey;  // owned
    ComPublicKey* m_PublicKey;    // owned
    uint8_t m_ReadOnly;           // 1 a remote device's key (never uploaded), 0 the controller's own
    int m_State;                  // Auth_ClientKey_State_*
    uint64_t m_Interval;
    uint64_t m_LastRequest;       // when the last request finished
    uint8_t m_Allocated;
    uint8_t m_Asked;              // a "GetKey" exchange of this record has ended
    uint64_t m_Created;           // monotonic ms
    uint64_t m_LastUsed;          // the client's use count when the id was last looked up
};

struct Auth_Client {
    uint8_t m_Disposing;
    CloudClientNetwork* m_Network;
    CloudClientSession* m_Session;
    EventHook* m_Hook;
    wComSession* m_EncryptedSession;
    LinkedList m_Keys;  // Auth_ClientKey*, owned
    StateMachineWorker* m_Task;
    uint64_t m_NextRun;
    ComValue m_NetworkID;
    ComValue m_ServerID;
    uint8_t m_Started;
    uint8_t m_Allocated;
    uint64_t m_Uses;  // counts lookups, for the least recently used record
};

extern Auth_Client* g_AuthClient;

// 0 when it exists; else Auth_Client_InitializePtr's result.
int Auth_Client_InitializeGlobal();
// Prints "Auth_Client_InitializePtr(%p)". 0; -1 no memory; -2 (prints "Auth_Client_Initialize: %i").
[[nodiscard]] int Auth_Client_InitializePtr(Auth_Client** client);
// 0; -1 the folder "certs" could not be made; -2 no task.
[[nodiscard]] int Auth_Client_Initialize(Auth_Client* client);
// Registers the id (a uuid text) or reloads its key files when it is registered; a full
// directory makes room by dropping a remote's record (Auth_Client_MaxKeys). 0 and the record;
// -2 the text is not a uuid or the record could not be made; -3 the directory holds only the
// controller's own keys; -4 no client. The record may be dropped by the client's next work
// step: callers use it within their call.
int Auth_Client_AddKey(const char* idText, int readOnly, Auth_ClientKey** out);
// The key lookup of the sessions (wComSession_SetKeyLookup): registers the id read-only as
// Auth_Client_AddKey does, so that a missing or outdated key is fetched, and answers the public
// key stored for it, or NULL.
const ComPublicKey* Auth_Client_LookupKey(void* user, const uint8_t id[16]);
// 0 and the record whose uuid text equals the id exactly; 1 none; -4 no client.
int Auth_Client_GetKey(const char* idText, Auth_ClientKey** out);
// Takes the record out, deletes its key files and disposes it. Nothing for an unknown id.
void Auth_Client_RemoveKey(const char* idText);
// 0 sent; -1 no network; -2 no session; -3 message not created; -4 not sent.
int Auth_Client_SendNotification(Auth_Client* client, const uint8_t recipient[16], const char* title,
                                 const char* text);
int Auth_Client_SendMail(Auth_Client* client, const char* recipient, const char* subject, const char* body);
// The task step.
void Auth_Client_Work(Auth_Client* client, uint64_t now);
int Auth_Client_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal();

// 0; -1 no memory; -2 (prints "Auth_ClientKey_Initialize: %i\r\n").
[[nodiscard]] int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* idText, int readOnly,
                                               Auth_ClientKey** out);
// 0; -1 the text is no uuid; -1 the private key could not be loaded; -2 the public key could not be.
[[nodiscard]] int Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* idText, int readOnly);
// Reloads both key files. 0, or as Auth_ClientKey_Initialize.
int Auth_ClientKey_Reload(Auth_ClientKey* key);
// 0; -1 the public file was not removed; -2 the private file was not removed.
int Auth_ClientKey_Delete(Auth_ClientKey* key);
void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t now);
int Auth_ClientKet_GetKey_Callback(void* key, int event, ComMessage* request, ComMessage* answer, uint64_t now);
int Auth_ClientKet_SetKey_Callback(void* key, int event, ComMessage* request, ComMessage* answer, uint64_t now);
void Auth_ClientKey_Dispose(Auth_ClientKey* key);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** key);
