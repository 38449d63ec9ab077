/*
 * Keeps a list of key records in step with an authentication server reached over a central-server
 * session. A worker task drives it: it obtains the network, opens the session, asks for
 * encryption, and lets idle records send their GetKey request once the session's event hook has
 * reported the encrypted channel. Answers return through message callbacks, are checked against
 * the server's own downloaded key, written to disk and then swapped into the record. A complete
 * own pair may be uploaded in return. The client owns its records, and a record must detach itself
 * from pending messages before it is freed.
 */
#include "network/servers/Auth_Client.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/EventHooks.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/CloudClientSession.h"

// The process-wide client, created on demand by Auth_Client_InitializeGlobal and set back to null
// by Auth_Client_DisposeGlobal. The functions that add, find and remove keys work on this one,
// while the sending and work functions take a client as argument.
Auth_Client* g_AuthClient = nullptr;

namespace {

// A download of the server's key is under way: every signature check asks for the key, and
// one download at a time is enough.
bool s_Downloading = false;
// Limits the warning about the host setting to one print, because FetchServerKey runs again with
// each added key. Auth_Client_Initialize resets it.
bool s_NoHostSaid = false;

// The parse result is dropped, so the value is cleared beforehand instead of being returned
// uninitialised.
ComValue Parsed(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_Parse(text, &v);
    return v;
}

// Accepts null. The text is validated before it is parsed, so text that fails validation leaves
// the output untouched.
bool ParseID(const char* text, uuid* out) {
    return text && uuid_Validate(text) && uuid_Parse(out, text) == 0;
}

bool SameID(const uuid& a, const uuid& b) { return std::memcmp(a.data, b.data, 16) == 0; }

// Compares the 16 binary bytes, so the same test serves key ids, signer ids and message sources.
bool IsServer(const uint8_t id[16]) {
    uuid server;
    (void)uuid_Parse(&server, Auth_Client_ServerUUID);
    return std::memcmp(id, server.data, 16) == 0;
}

// The host goes in front of a fixed path: nothing in it may start a path, a query or a user part.
bool HostIsPlain(const char* host) {
    // An empty setting is no host; without this test the loop below would accept it.
    if (!*host) return false;
    for (const char* p = host; *p; ++p) {
        const char c = *p;
        // Port numbers and bracketed numeric hosts pass. For example "a.b:80" is accepted, while
        // "a/b", "a?b" and "u@a" each stop at the first character outside the set.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// The stored key of the authentication server, only when the file holds the server's own id.
ComPublicKey* LoadServerKey() {
    ComPublicKey* key = nullptr;
    // Just the result 1 counts as loaded here, while LoadKeys fails on negative results alone. The
    // id is read from the loaded key itself, since the file name proves nothing about the content.
    // On success the caller owns the key and must dispose of it.
    if (ComPublicKey_InitializePtr(Auth_Client_ServerUUID, &key) != 1 || !ComPublicKey_IsValid(key) ||
        !IsServer(key->m_ID.data)) {
        ComPublicKey_DisposePtr(&key);
        return nullptr;
    }
    return key;
}

// What arrived is a key only when it is the server's own: anything else goes, so that the next
// registration fetches it again.
void ServerKeyDownloaded(void*, int isError, SimpleHTTPClient*) {
    // Cleared before the outcome is looked at, so that a failed or rejected download does not
    // block the next attempt.
    s_Downloading = false;
    if (isError) {
        std::printf("Auth_Client: download of the authentication server's key failed\r\n");
        return;
    }
    // The download was written straight to the key's file, so it is checked by loading that file
    // back.
    ComPublicKey* key = LoadServerKey();
    if (!key) {
        std::printf("Auth_Client: %s is not the authentication server's key: removed\r\n", Auth_Client_ServerKeyFile);
        (void)File_Remove(Auth_Client_ServerKeyFile);
        return;
    }
    // This copy served the check alone; PublicKeyTrusted loads the key from the file again when it
    // needs it.
    ComPublicKey_DisposePtr(&key);
}

// Runs at start-up and again on each Auth_Client_AddKey, which is how a failed download gets
// repeated. The tests return early when the file is there or a download is running.
void FetchServerKey() {
    if (File_Exist(Auth_Client_ServerKeyFile) == 1) {
        std::printf("Public key file already exists: %s\r\n", Auth_Client_ServerKeyFile);
        return;
    }
    if (s_Downloading) return;
    const char* host = Settings_Get("auth_download_host");
    if (!HostIsPlain(host)) {
        if (!s_NoHostSaid)
            std::printf("Warning! No usable download host of the authentication server (setting "
                        "auth_download_host): its public key is not fetched\r\n");
        s_NoHostSaid = true;
        return;
    }
    SimpleHTTPClient_Request request{};
    std::snprintf(request.URL, sizeof request.URL, "https://%s%s", host, Auth_Client_ServerKeyPath);
    std::snprintf(request.localPath, sizeof request.localPath, "%s", Auth_Client_ServerKeyFile);
    request.timeout = Auth_Client_DownloadTimeoutMS;
    request.callback = ServerKeyDownloaded;
    // Set only when the download was accepted. A request that could not be started leaves the flag
    // clear, and the next call tries again.
    if (SimpleHTTPClient_DOWNLOAD(&request) == 0) s_Downloading = true;
}

// Copies the record pointers, not the records, so that the work pass can remove list nodes while
// it iterates. A copied pointer may outlive its record and has to be looked up in the list before
// use.
std::vector<Auth_ClientKey*> Snapshot(const LinkedList& list) {
    std::vector<Auth_ClientKey*> v;
    LinkedList_Foreach(&list, node) v.push_back(static_cast<Auth_ClientKey*>(node->item));
    return v;
}

// Judges the public key alone; a record with just a private key counts as keyless.
bool HoldsKey(const Auth_ClientKey* k) { return ComPublicKey_IsValid(k->m_PublicKey); }

// The remote's record that gives way to a new one: one without a key first, else the least
// recently used. The controller's own keys never give way. NULL when there is none.
Auth_ClientKey* Evictable(Auth_Client* c) {
    Auth_ClientKey* best = nullptr;
    LinkedList_Foreach(&c->m_Keys, node) {
        auto* k = static_cast<Auth_ClientKey*>(node->item);
        if (!k->m_ReadOnly) continue;
        // Example with remote records A (key, last used 5), B (no key, last used 9) and C (key,
        // last used 2): A is taken first, B replaces it for having no key, and C cannot replace B,
        // so B gives way. Without B, C would replace A because 2 is less than 5.
        if (!best || (!HoldsKey(k) && HoldsKey(best)) ||
            (HoldsKey(k) == HoldsKey(best) && k->m_LastUsed < best->m_LastUsed))
            best = k;
    }
    return best;
}

// Forgets the record in memory but leaves its key files on disk, unlike Auth_Client_RemoveKey. A
// later Auth_Client_AddKey for the same id can load them again.
void Drop(Auth_Client* c, Auth_ClientKey* k) {
    (void)LinkedList_Remove(&c->m_Keys, k);
    Auth_ClientKey_DisposePtr(&k);
}

// A remote's record that holds no key and waits for none any more.
bool Stale(const Auth_ClientKey* k, uint64_t now) {
    // The controller's own records stay even without a key, and a record with a request in flight
    // stays until that request has finished.
    if (!k->m_ReadOnly || HoldsKey(k) || k->m_State != Auth_ClientKey_State_Idle) return false;
    // m_Asked is set when a GetKey request finishes, whatever its result, so a record still
    // keyless then goes at once. The age limit covers records whose request never got out, for
    // instance because no encrypted channel came up.
    return k->m_Asked || now >= k->m_Created + Auth_ClientKey_KeylessLifeMS;
}

Auth_ClientKey* FindKey(Auth_Client* c, const uuid& id) {
    LinkedList_Foreach(&c->m_Keys, node) {
        auto* k = static_cast<Auth_ClientKey*>(node->item);
        if (SameID(k->m_ID, id)) return k;
    }
    return nullptr;
}

// The client's network while the central-server client still lists it; a network that went
// with that client takes the session and the channel with it.
void CheckNetwork(Auth_Client* c) {
    // Call this before using the stored network or session pointer, as either may have been freed
    // along with the network.
    if (!c->m_Network) return;
    CloudClientNetwork* n = nullptr;
    // The address is compared as well as the id: a different network found under the same id does
    // not make the old pointers valid.
    if (CloudClient_GetNetwork(nullptr, &c->m_NetworkID, &n) == 0 && n == c->m_Network) return;
    c->m_Network = nullptr;
    c->m_Session = nullptr;
    // The hook is just forgotten, not unhooked, because the hook list belonged to the session that
    // is gone.
    c->m_Hook = nullptr;
    c->m_EncryptedSession = nullptr;
}

// The result is null when the network is gone or has no device, so callers test it.
wComDevice* NetworkDevice(Auth_Client* c) {
    CheckNetwork(c);
    return c->m_Network ? c->m_Network->m_Device : nullptr;
}

// Returning 0 for an answer event ends the request without looking at the answer. A result of 2 or
// 3 would keep it waiting.
int NoAnswerAwaited(void*, int, ComMessage*, ComMessage*, uint64_t) { return 0; }

// The public DER of both keys agree: the private key belongs to the public one.
bool SamePair(ComPrivateKey* priv, ComPublicKey* pub) {
    if (!ComPublicKey_IsValid(pub)) return false;
    // Remembers whether the key was unlocked already, so that the comparison leaves it in the
    // state it was found in.
    const bool wasUnlocked = ComPrivateKey_IsUnlocked(priv) == 1;
    // Null means that no passphrase is passed in. A key that does not open counts as no match.
    ComKey* k = ComPrivateKey_SoftUnlock(priv, nullptr);
    if (!k) return false;
    std::vector<uint8_t> a(1024), b(1024);
    size_t na = 0, nb = 0;
    // The lengths are compared before the bytes, so memcmp covers the same number of written bytes
    // in both buffers.
    const bool same = ComKey_ToBytes(k, ComKey_Kind_Public, a.data(), a.size(), &na) == 0 &&
                      ComKey_ToBytes(pub->m_Key, ComKey_Kind_Public, b.data(), b.size(), &nb) == 0 && na == nb &&
                      std::memcmp(a.data(), b.data(), na) == 0;
    if (!wasUnlocked) ComPrivateKey_SoftLock(priv);
    return same;
}

// What is known of a private key, without any of its forms: the key printer shows the locked
// form's IV, salt and ciphertext, and no form of a private key goes into the console or a log.
void PrintPrivate(const ComPrivateKey* key) {
    const char* state = !ComPrivateKey_IsValid(key)                            ? "none"
                        : key->m_LockType == ComPrivateKey_Lock_AES_256_CBC ? "locked"
                                                                              : "not locked";
    std::printf("Private key %s: %s\r\n", key ? key->m_ID.text : "", state);
}

void Refused(const Auth_ClientKey* k, const char* what) {
    std::printf("Auth_Client: key for %s refused: %s\r\n", k->m_ID.text, what);
}

// A public key from the server: the record's own id, signed by the authentication server.
bool PublicKeyTrusted(const Auth_ClientKey* k, ComPublicKey* pub) {
    // The id and signer tests come first because they need neither a file nor cryptography.
    if (!SameID(pub->m_ID, k->m_ID)) {
        Refused(k, "it carries another id");
        return false;
    }
    // This is just the signer the key claims to have; the claim is proven by the verification
    // further down.
    if (!pub->m_IsSigned || !IsServer(pub->m_SignID.data)) {
        Refused(k, "not signed by the authentication server");
        return false;
    }
    // Loaded anew for each check, so a missing or replaced key file takes effect at once. Without
    // the server's key nothing can be verified and the key is refused.
    ComPublicKey* server = LoadServerKey();
    if (!server) {
        Refused(k, "no key of the authentication server to check it with");
        return false;
    }
    const int r = ComPublicKey_Verify(pub, server->m_Key);
    ComPublicKey_DisposePtr(&server);
    if (r != 0) {
        std::printf("ComPublicKey_Verify: %i\r\n", r);
        Refused(k, "its signature does not verify");
        return false;
    }
    return true;
}

// The own private key from the server: locked, the device's passphrase opens it, and it belongs
// to the public key held with it. Anything else would leave the device with a key it cannot use.
bool PrivateKeyTrusted(const Auth_ClientKey* k, ComPrivateKey* priv, ComPublicKey* pub) {
    if (!SameID(priv->m_ID, k->m_ID)) {
        Refused(k, "the private key carries another id");
        return false;
    }
    // Tested before any unlocking, because the key is later written to disk in the form it arrived
    // in.
    if (priv->m_LockType != ComPrivateKey_Lock_AES_256_CBC) {
        Refused(k, "the private key is not locked");
        return false;
    }
    if (!SamePair(priv, pub)) {
        Refused(k, "the private key does not unlock or does not belong to the public key");
        return false;
    }
    return true;
}

// Writes the key under the record's own (parsed) id.
int SavePrivate(const Auth_ClientKey* k, ComPrivateKey* priv) {
    // The path is built from the record's id, not from the id inside the received key, so a
    // received key cannot choose which file is written.
    const char* path = ComPrivateKey_GetPath(k->m_ID.text);
    if (!path) return -1;
    char copy[256];
    // Copied so that the path does not depend on the storage GetPath returned while the save runs.
    std::snprintf(copy, sizeof copy, "%s", path);
    return ComPrivateKey_SaveToFile(priv, copy);
}

int SavePublic(const Auth_ClientKey* k, ComPublicKey* pub) {
    const char* path = ComPublicKey_GetPath(k->m_ID.text);
    if (!path) return -1;
    char copy[256];
    std::snprintf(copy, sizeof copy, "%s", path);
    return ComPublicKey_SaveToFile(pub, copy);
}

// Uploads the own pair as a version byte 1 followed by the private and the public key. Without an
// encrypted session it does nothing and the state stays as it was.
void SendSetKey(Auth_ClientKey* k) {
    Auth_Client* c = k->m_Owner;
    wComSession* s = c->m_EncryptedSession;
    if (!s) return;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 8, "SetKey", -1, &m) != 0) return;
    int size = 0;
    const bool built = Buffer_AddUInt8(&m->buffer, 1) == 0 && ComPrivateKey_ToBuffer(k->m_PrivateKey, &m->buffer, &size) == 0 &&
                       ComPublicKey_ToBuffer(k->m_PublicKey, &m->buffer, &size) == 0;
    if (!built || wComSession_SendMessage(s, m, Auth_Client_RequestTimeoutMS, Auth_Client_KeyRetries,
                                          Auth_ClientKet_SetKey_Callback, k) != 0) {
        std::printf("Auth_Client: SetKey for %s not sent\r\n", k->m_ID.text);
        // A message that was created but not sent would keep its place in the queue, so it has to
        // be destroyed here.
        wComSession_DestroyMessage(s, m);
        return;
    }
    // Set while the GetKey request that led here is still finishing; its callback sees this state
    // and leaves it alone.
    k->m_State = Auth_ClientKey_State_SetKey;
}

// Code 0: the keys the server holds. They are all read and checked before any file changes.
void TakeKeys(Auth_ClientKey* k, Buffer* b, uint8_t version) {
    // Version 1 has no presence flags, so both keys are expected by default. Version 2 puts a flag
    // byte before each key: the flags 0 and then 1 mean that a public key alone follows.
    uint8_t hasPrivate = 1, hasPublic = 1;
    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    // Frees on every return path whatever the two pointers still hold. Code that hands a key over
    // to the record must set its pointer to null, or the key would be freed under the record.
    struct Release {
        ComPrivateKey** a;
        ComPublicKey** b;
        ~Release() {
            ComPrivateKey_DisposePtr(a);
            ComPublicKey_DisposePtr(b);
        }
    } release{&priv, &pub};

    // A missing flag byte counts as no key.
    if (version == 2 && Buffer_ReadUInt8(b, &hasPrivate) != 0) hasPrivate = 0;
    // The private key is read even for a remote's record that will not keep it, because the public
    // key lies behind it in the buffer.
    if (hasPrivate) {
        if (ComPrivateKey_InitializePtr(nullptr, &priv) < 0) return;
        const int r = ComPrivateKey_FromBuffer(priv, b);
        if (r != 0) {
            std::printf("ComPrivateKey_FromBuffer: %i\r\n", r);
            return;
        }
    }
    if (version == 2 && Buffer_ReadUInt8(b, &hasPublic) != 0) hasPublic = 0;
    if (hasPublic) {
        if (ComPublicKey_InitializePtr(nullptr, &pub) < 0) return;
        const int r = ComPublicKey_FromBuffer(pub, b);
        if (r != 0) {
            std::printf("ComPublicKey_FromBuffer: %i\r\n", r);
            return;
        }
        if (!PublicKeyTrusted(k, pub)) return;
    }
    // Dropping the private key does not end the processing: the public key that came with it is
    // still taken.
    if (priv && k->m_ReadOnly) {
        // Another device's private key has no use here and is not kept.
        Refused(k, "a private key of another device is not kept");
        ComPrivateKey_DisposePtr(&priv);
    }
    // The pair is checked against the public key of the same answer, or against the one already
    // held when the answer brought none.
    if (priv && !PrivateKeyTrusted(k, priv, pub ? pub : k->m_PublicKey)) return;
    // A public key arriving alone must fit the private key already held. If the record has no
    // valid private key, there is nothing to compare and the public key is accepted on its
    // signature.
    if (pub && !k->m_ReadOnly && !priv && ComPrivateKey_IsValid(k->m_PrivateKey) &&
        !SamePair(k->m_PrivateKey, pub)) {
        Refused(k, "the public key does not belong to this device's private key");
        return;
    }
    if (priv) {
        // The file is written first and the record changes only after that succeeded, so a failed
        // save leaves the key in memory as it was.
        const int r = SavePrivate(k, priv);
        if (r != 0) {
            std::printf("ComPrivateKey_Save: %i\r\n", r);
            return;
        }
        PrintPrivate(priv);
        ComPrivateKey_DisposePtr(&k->m_PrivateKey);
        k->m_PrivateKey = priv;
        // The record owns the key now; null keeps Release from freeing it.
        priv = nullptr;
    }
    if (pub) {
        const int r = SavePublic(k, pub);
        std::printf("ComPublicKey_Save: %i\r\n", r);
        if (r != 0) return;
        ComPublicKey_Printf(nullptr, pub);
        ComPublicKey_DisposePtr(&k->m_PublicKey);
        k->m_PublicKey = pub;
        pub = nullptr;
    }
}

// The answer to "GetKey". 0 taken; 2 not the server's answer on the channel (the request waits
// for the real one).
int TakeAnswer(Auth_ClientKey* k, ComMessage* answer) {
    // Only what came through the encrypted channel is the server's word.
    if (!answer->isAESDecrypted) {
        std::printf("Auth_Client: GetKey answer for %s not taken: not from the encrypted channel\r\n", k->m_ID.text);
        return 2;
    }
    // The type is tested before the union's uuid member is read, since another type would fill
    // those bytes with something else.
    if (answer->source.type != ComValue_Type_UUID || !IsServer(answer->source.value.uuid)) {
        std::printf("Auth_Client: GetKey answer for %s not taken: not from the authentication server\r\n",
                    k->m_ID.text);
        return 2;
    }
    Buffer* b = &answer->buffer;
    // Judged before anything is parsed. The result is 0 and not 2: this answer did come from the
    // server over the channel, so the request ends and is made again after the interval.
    if (b->m_BytesLeft > Auth_Client_MaxAnswer) {
        std::printf("Auth_Client: GetKey answer for %s not taken: %u bytes\r\n", k->m_ID.text, b->m_BytesLeft);
        return 0;
    }
    // Starts at 0, so an empty answer ends up as an unknown version.
    uint8_t version = 0;
    (void)Buffer_ReadUInt8(b, &version);
    if (version != 1 && version != 2) {
        std::printf("Received unknown response version! > %u\r\n", static_cast<unsigned>(version));
        return 0;
    }
    int8_t code = -1;
    // A missing code byte becomes -1 and is handled like a negative code from the server.
    if (Buffer_ReadInt8(b, &code) != 0) code = -1;
    if (code == 0) {
        // Nothing is reported back: if the keys are refused, the record keeps what it had and the
        // request finishes normally.
        TakeKeys(k, b, version);
    } else if (code != 1) {
        std::printf("Auth_ClientKet_GetKey_Callback: server response code = %i\r\n", code);
        // Code 1 changes nothing. Any other non-zero code leads here, where a complete own pair is
        // offered to the server; remote records and incomplete pairs are left out.
        if (!k->m_ReadOnly && ComPrivateKey_IsValid(k->m_PrivateKey) && ComPublicKey_IsValid(k->m_PublicKey)) {
            // Only the locked form travels: the passphrase never leaves the controller.
            if (k->m_PrivateKey->m_LockType == ComPrivateKey_Lock_AES_256_CBC)
                SendSetKey(k);
            else
                std::printf("Auth_Client: the key of %s is not locked: not uploaded\r\n", k->m_ID.text);
        }
    }
    return 0;
}

void UnhookSession(Auth_Client* c) {
    // Both the wrapper and the session inside it must exist, because the hook list lives in the
    // inner one. The stored hook is cleared in either case, so a second call does nothing.
    if (c->m_Session && c->m_Session->m_Session && c->m_Hook)
        (void)EventHooks_Unhook(&c->m_Session->m_Session->m_Hooks, c->m_Hook);
    c->m_Hook = nullptr;
}

}  // namespace

// ---- the client ----

int Auth_Client_InitializeGlobal() {
    // Repeated calls are harmless: an existing client counts as success.
    if (g_AuthClient) return 0;
    return Auth_Client_InitializePtr(&g_AuthClient);
}

int Auth_Client_InitializePtr(Auth_Client** out) {
    auto* c = static_cast<Auth_Client*>(wCalloc(1, sizeof(Auth_Client)));
    std::printf("Auth_Client_InitializePtr(%p)\r\n", static_cast<void*>(c));
    if (!c) return -1;
    const int r = Auth_Client_Initialize(c);
    // Initialisation fails before a task exists or because none could be created, so no task
    // points at the block when it is freed.
    if (r != 0) {
        std::printf("Auth_Client_Initialize: %i\r\n", r);
        wFree(c);
        return -2;
    }
    c->m_Allocated = 1;
    *out = c;
    return 0;
}

int Auth_Client_Initialize(Auth_Client* c) {
    std::memset(c, 0, sizeof *c);
    if (Folder_Create("certs") < 0) return -1;
    c->m_NetworkID = Parsed(Auth_Client_NetworkID);
    c->m_ServerID = Parsed(Auth_Client_ServerID);
    (void)LinkedList_Initialize(&c->m_Keys);
    s_Downloading = false;
    s_NoHostSaid = false;
    FetchServerKey();
    // Created last, so the failure of an earlier step leaves no task behind. The task holds the
    // client as its context, and Auth_Client_Dispose therefore deletes it before the memory goes.
    c->m_Task = StateMachineWorker_CreateTask(
        c, [](StateMachineWorker* t, uint64_t now) { Auth_Client_Work(static_cast<Auth_Client*>(t->context), now); },
        "Auth_Client", nullptr);
    if (!c->m_Task) return -2;
    // Zero makes the first work pass set up the network without waiting for a step.
    c->m_NextRun = 0;
    return 0;
}

// Returns 0, or -4 without a usable client, -2 when the record could not be created or listed, and
// -3 when the list is full and nothing may give way. The returned record belongs to the client and
// may be freed by a later eviction or work pass, so callers should not keep it.
int Auth_Client_AddKey(const char* idText, int readOnly, Auth_ClientKey** out) {
    if (out) *out = nullptr;
    if (Auth_Client_InitializeGlobal() < 0 || !g_AuthClient || g_AuthClient->m_Disposing) return -4;
    Auth_Client* c = g_AuthClient;
    FetchServerKey();
    uuid id;
    // Text that is no valid id gives no record here and then fails in
    // Auth_ClientKey_InitializePtr, which ends in -2.
    Auth_ClientKey* k = ParseID(idText, &id) ? FindKey(c, id) : nullptr;
    // An existing record keeps its own read-only setting; the argument is ignored. The reload
    // replaces both key objects, so key pointers obtained earlier from this record become invalid.
    if (k) {
        (void)Auth_ClientKey_Reload(k);
    } else {
        // The new record is built before room is made, so that an invalid id or a failed load does
        // not cost an existing record its place.
        const int r = Auth_ClientKey_InitializePtr(c, idText, readOnly, &k);
        if (r != 0) {
            std::printf("Auth_ClientKey_InitializePtr: %i\r\n", r);
            return -2;
        }
        if (c->m_Keys.count >= Auth_Client_MaxKeys) {
            Auth_ClientKey* victim = Evictable(c);
            if (!victim) {
                std::printf("Auth_Client_AddKey: %u keys held already, %s not added\r\n", c->m_Keys.count,
                            idText ? idText : "");
                Auth_ClientKey_DisposePtr(&k);
                return -3;
            }
            Drop(c, victim);
        }
        if (LinkedList_AddLast(&c->m_Keys, k) != 0) {
            Auth_ClientKey_DisposePtr(&k);
            return -2;
        }
        k->m_Created = SystemMonotonicMS();
    }
    // A counter instead of a clock gives a strict order: two uses within the same millisecond get,
    // say, 7 and 8, and Evictable can still tell them apart.
    k->m_LastUsed = ++c->m_Uses;
    if (out) *out = k;
    return 0;
}

// Looking up an unknown id adds a remote record for it, so that later work passes ask the server
// for its key. Until then the returned key object may hold no valid key, and the caller must
// check. The pointer is borrowed and lasts no longer than the next reload or removal of the
// record.
const ComPublicKey* Auth_Client_LookupKey(void*, const uint8_t id[16]) {
    char text[uuid_TextLength + 1];
    uuid_ToString(id, text);
    Auth_ClientKey* record = nullptr;
    return Auth_Client_AddKey(text, 1, &record) == 0 && record ? record->m_PublicKey : nullptr;
}

// Creates the client if needed but no record, and does not count as a use for eviction. It returns
// 0 when found, 1 when not, and -4 without a client.
int Auth_Client_GetKey(const char* idText, Auth_ClientKey** out) {
    if (out) *out = nullptr;
    if (Auth_Client_InitializeGlobal() < 0 || !g_AuthClient) return -4;
    if (!idText) return 1;
    LinkedList_Foreach(&g_AuthClient->m_Keys, node) {
        auto* k = static_cast<Auth_ClientKey*>(node->item);
        // Compares the text itself and not the parsed bytes as FindKey does, so the id must be
        // spelled exactly as the record holds it.
        if (std::strcmp(k->m_ID.text, idText) == 0) {
            if (out) *out = k;
            return 0;
        }
    }
    return 1;
}

// Removes the key files as well as the record, own keys included. The files go before the record
// is disposed of, because disposal clears the id from which their paths are built.
void Auth_Client_RemoveKey(const char* idText) {
    if (!g_AuthClient) return;
    uuid id;
    if (!ParseID(idText, &id)) return;
    Auth_ClientKey* k = FindKey(g_AuthClient, id);
    if (!k) return;
    (void)LinkedList_Remove(&g_AuthClient->m_Keys, k);
    (void)Auth_ClientKey_Delete(k);
    Auth_ClientKey_DisposePtr(&k);
}

namespace {

// Shared sender for notifications and mails. It returns -1 without a client or network, -2 without
// a session, -3 when the message could not be created or filled, and -4 when it was not sent.
int SendOnSession(Auth_Client* c, const char* method, const uint8_t* recipient, const char* const* texts, int n) {
    if (!c) return -1;
    CheckNetwork(c);
    if (!c->m_Network) return -1;
    if (!c->m_Session) return -2;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(c->m_Session, 8, method, -1, &m) != 0) return -3;
    // The results are combined with or, so a single test after the last field catches a failure in
    // any of them.
    int r = Buffer_AddUInt8(&m->buffer, 1);
    if (recipient) r |= Buffer_AddBuffer(&m->buffer, recipient, 16);
    // A null text is sent as an empty string, which keeps the number and order of the fields
    // fixed.
    for (int i = 0; i < n; ++i) r |= Buffer_AddString(&m->buffer, texts[i] ? texts[i] : "");
    if (r != 0) {
        CloudClientSession_DestroyMessage(c->m_Session, m);
        return -3;
    }
    if (CloudClientSession_SendMessage(c->m_Session, m, Auth_Client_RequestTimeoutMS, Auth_Client_NotificationRetries,
                                       NoAnswerAwaited, nullptr) != 0) {
        CloudClientSession_DestroyMessage(c->m_Session, m);
        return -4;
    }
    return 0;
}

}  // namespace

int Auth_Client_SendNotification(Auth_Client* c, const uint8_t recipient[16], const char* title, const char* text) {
    // SendOnSession leaves the recipient field out when it gets null, so a null recipient is
    // replaced by 16 zero bytes to keep the layout.
    static const uint8_t none[16] = {};
    const char* texts[2] = {title, text};
    return SendOnSession(c, "SendNotification", recipient ? recipient : none, texts, 2);
}

int Auth_Client_SendMail(Auth_Client* c, const char* recipient, const char* subject, const char* body) {
    // The mail recipient travels as the first of three strings, not in the binary recipient field.
    const char* texts[3] = {recipient, subject, body};
    return SendOnSession(c, "SendMail", nullptr, texts, 3);
}

void Auth_Client_Work(Auth_Client* c, uint64_t now) {
    if (!c || c->m_Disposing) return;
    c->m_Started = 1;
    // The network and session are looked after once per step, while the key records below are
    // visited on each call and keep their own interval.
    if (now >= c->m_NextRun) {
        c->m_NextRun = now + Auth_Client_StepMS;
        CheckNetwork(c);
        if (!c->m_Network) {
            const int r = CloudClient_NewNetwork(nullptr, &c->m_NetworkID, &c->m_Network);
            if (r != 0) {
                std::printf("CloudClient_NewNetwork: %i\r\n", r);
                // Left null after a failure, so the next step tries again.
                c->m_Network = nullptr;
            }
        }
        if (c->m_Network && !c->m_Session) {
            const ComValue sessionID = Parsed(Auth_Client_SessionID);
            if (CloudClientNetwork_OpenSession(c->m_Network, &sessionID, nullptr, &c->m_ServerID, &c->m_Session) == 0 &&
                c->m_Session && c->m_Session->m_Session) {
                // Hooked before encryption is requested, so that an event raised during the
                // request already reaches the handler that stores the encrypted session.
                c->m_Hook = EventHooks_Hook(&c->m_Session->m_Session->m_Hooks, c, Auth_Client_SessionEvent);
                const int r = wComSession_Encrypt(c->m_Session->m_Session);
                if (r < 0) std::printf("wComSession_Encrypt: %i\r\n", r);
            } else {
                c->m_Session = nullptr;
            }
        }
    }
    for (Auth_ClientKey* k : Snapshot(c->m_Keys)) {
        // Work on an earlier record may have freed this one. The lookup uses the address alone and
        // must come before the first access to the record.
        if (LinkedList_IndexOf(&c->m_Keys, k) < 0) continue;
        if (Stale(k, now)) {
            Drop(c, k);
            continue;
        }
        Auth_ClientKey_Work(k, now);
    }
}

int Auth_Client_SessionEvent(EventHooks*, int32_t event, EventHook* hook, void* data) {
    auto* c = static_cast<Auth_Client*>(hook->context);
    // The table is indexed only for events 0 to 9; other numbers print a question mark.
    std::printf("Auth_Client_SessionEvent: %s\r\n",
                event >= 0 && event < 10 ? wComSession_Event_PRI[event] : "?");
    switch (event) {
        case wComSession_Event_Encrypted:
            // This pointer opens the way for the key records: Auth_ClientKey_Work sends nothing
            // while it is null.
            c->m_EncryptedSession = static_cast<wComSession*>(data);
            break;
        case wComSession_Event_EncryptFailed:
        case wComSession_Event_Uncrypted:
            c->m_EncryptedSession = nullptr;
            break;
        case wComSession_Event_RemoteMissingPublicKey: {
            // The key offered is that of the device on this client's network, not one from the
            // list of records.
            wComDevice* d = NetworkDevice(c);
            ComPublicKey* pub = d ? d->m_PublicKey : nullptr;
            if (!ComPublicKey_IsValid(pub)) {
                std::printf("Warning! Remote auth server wants this device public key, but we do not have it!\r\n");
                break;
            }
            std::printf("Remote auth server wants this device public key. (%s)\r\n", pub->m_ID.text);
            if (!c->m_Session) break;
            ComMessage* m = nullptr;
            // Type 6 asks for an acknowledgement and not for an answer, and no callback is
            // registered for it.
            if (CloudClientSession_CreateMessage(c->m_Session, 6, "SetPublicKey", -1, &m) != 0) break;
            int size = 0;
            if (Buffer_AddUInt8(&m->buffer, 1) == 0 && ComPublicKey_ToBuffer(pub, &m->buffer, &size) == 0 &&
                CloudClientSession_SendMessage(c->m_Session, m, Auth_Client_RequestTimeoutMS, Auth_Client_KeyRetries,
                                               nullptr, nullptr) == 0) {
                // Puts off the next network and session step of Auth_Client_Work; the key records
                // are still visited meanwhile.
                c->m_NextRun = SystemMonotonicMS() + Auth_Client_PublicKeySentMS;
                std::printf("Auth_Client_SessionEvent: Sent public key to remote auth server.\r\n");
            } else {
                CloudClientSession_DestroyMessage(c->m_Session, m);
            }
            break;
        }
        case wComSession_Event_Disposed:
            // Must come before m_Session is cleared, because the hook list is reached through it.
            // The next step of the work pass then opens a new session.
            UnhookSession(c);
            c->m_Session = nullptr;
            c->m_EncryptedSession = nullptr;
            break;
        default:
            break;
    }
    return 0;
}

void Auth_Client_Dispose(Auth_Client* c) {
    if (!c || c->m_Disposing) return;
    // Set first: from here on Auth_Client_AddKey refuses and a work pass returns at once, so
    // nothing is added during the teardown.
    c->m_Disposing = 1;
    // The stored pointers are checked before the teardown uses them. The records are freed next,
    // while the session and device still exist, because each has to remove its callbacks there.
    CheckNetwork(c);
    while (auto* k = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&c->m_Keys))) Auth_ClientKey_DisposePtr(&k);
    // Unhooked before the session is closed, so that events raised by the closing do not come back
    // into this client.
    UnhookSession(c);
    if (c->m_Network && c->m_Session) CloudClientNetwork_CloseSession(c->m_Network, c->m_Session);
    c->m_Session = nullptr;
    c->m_EncryptedSession = nullptr;
    if (c->m_Network) CloudClient_RemoveNetwork(nullptr, &c->m_Network);
    c->m_Network = nullptr;
    if (c->m_Task) (void)StateMachineWorker_DeleteTask(c->m_Task);
    c->m_Task = nullptr;
    (void)LinkedList_Dispose(&c->m_Keys);
}

void Auth_Client_DisposePtr(Auth_Client** c) {
    if (!c || !*c) return;
    std::printf("Auth_Client_DisposePtr(%p)\r\n", static_cast<void*>(*c));
    Auth_Client_Dispose(*c);
    wFree(*c);
    *c = nullptr;
}

// Leaves the global pointer null, so Auth_Client_InitializeGlobal can create a new client
// afterwards.
void Auth_Client_DisposeGlobal() { Auth_Client_DisposePtr(&g_AuthClient); }

// ---- key records ----

int Auth_ClientKey_InitializePtr(Auth_Client* c, const char* idText, int readOnly, Auth_ClientKey** out) {
    auto* k = static_cast<Auth_ClientKey*>(wCalloc(1, sizeof(Auth_ClientKey)));
    if (!k) return -1;
    const int r = Auth_ClientKey_Initialize(k, c, idText, readOnly);
    if (r != 0) {
        std::printf("Auth_ClientKey_Initialize: %i\r\n", r);
        // Works after a failure at any step, since Auth_ClientKey_Initialize zeroes the record
        // before doing anything else.
        Auth_ClientKey_Dispose(k);
        wFree(k);
        return -2;
    }
    k->m_Allocated = 1;
    *out = k;
    return 0;
}

namespace {

// Replaces both key objects with what the files hold now. The old objects are freed first, so
// nobody may keep pointers to them across a call.
int LoadKeys(Auth_ClientKey* k) {
    ComPrivateKey_DisposePtr(&k->m_PrivateKey);
    ComPublicKey_DisposePtr(&k->m_PublicKey);
    int r = ComPrivateKey_InitializePtr(k->m_ID.text, &k->m_PrivateKey);
    if (r < 0) {
        std::printf("ComPrivateKey_InitializePtr: %i\r\n", r);
        return -1;
    }
    r = ComPublicKey_InitializePtr(k->m_ID.text, &k->m_PublicKey);
    if (r < 0) {
        std::printf("ComPublicKey_InitializePtr: %i\r\n", r);
        // The private key goes too, so that a failed load does not leave half a pair in the
        // record.
        ComPrivateKey_DisposePtr(&k->m_PrivateKey);
        return -2;
    }
    // A file that holds another id's key is no key of this id.
    if (k->m_PublicKey && ComPublicKey_IsValid(k->m_PublicKey) && !SameID(k->m_PublicKey->m_ID, k->m_ID)) {
        std::printf("Auth_Client: %s holds the key of %s: not used\r\n", k->m_ID.text, k->m_PublicKey->m_ID.text);
        // The wrong key is replaced by a key object made without an id; the file itself stays as
        // it is.
        ComPublicKey_DisposePtr(&k->m_PublicKey);
        if (ComPublicKey_InitializePtr(nullptr, &k->m_PublicKey) < 0) return -2;
    }
    return 0;
}

}  // namespace

int Auth_ClientKey_Initialize(Auth_ClientKey* k, Auth_Client* c, const char* idText, int readOnly) {
    std::memset(k, 0, sizeof *k);
    std::printf("Auth_ClientKey_Initialize: %s\r\n", idText ? idText : "");
    k->m_Owner = c;
    k->m_ReadOnly = readOnly ? 1 : 0;
    if (!ParseID(idText, &k->m_ID)) return -1;
    // The minimum time between the end of one request and the start of the next.
    k->m_Interval = Auth_ClientKey_IntervalMS;
    const int r = LoadKeys(k);
    if (r != 0) return r;
    PrintPrivate(k->m_PrivateKey);
    ComPublicKey_Printf(nullptr, k->m_PublicKey);
    k->m_State = Auth_ClientKey_State_Idle;
    return 0;
}

// Leaves the state and the times alone, so a request in flight carries on and its answer is taken
// into the reloaded record.
int Auth_ClientKey_Reload(Auth_ClientKey* k) { return LoadKeys(k); }

// Deletes the files and leaves the record's memory alone. A file that does not exist is no error.
// It returns -1 when the public key's file could not be removed, in which case the private one is
// not tried, and -2 when the private one could not.
int Auth_ClientKey_Delete(Auth_ClientKey* k) {
    char path[256];
    const char* p = ComPublicKey_GetPath(k->m_ID.text);
    std::snprintf(path, sizeof path, "%s", p ? p : "");
    if (File_Exist(path) == 1 && File_Remove(path) != 0) return -1;
    p = ComPrivateKey_GetPath(k->m_ID.text);
    std::snprintf(path, sizeof path, "%s", p ? p : "");
    if (File_Exist(path) == 1 && File_Remove(path) != 0) return -2;
    return 0;
}

void Auth_ClientKey_Work(Auth_ClientKey* k, uint64_t now) {
    Auth_Client* c = k->m_Owner;
    // One request per record at a time. With a last request at 10000 and an interval of 5000, for
    // example, the next one is due from 15000 on, provided the channel is encrypted.
    if (k->m_State != Auth_ClientKey_State_Idle || now < k->m_LastRequest + k->m_Interval || !c ||
        !c->m_EncryptedSession)
        return;
    // Stamped before the message is built, so a failure to create or send it also waits a full
    // interval instead of being repeated on each pass.
    k->m_LastRequest = now;
    wComSession* s = c->m_EncryptedSession;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 8, "GetKey", -1, &m) != 0) return;
    // The body is version 2, the id and a flag; after a flag of 1 come the two signature flags and
    // the hashes of both keys.
    int r = Buffer_AddUInt8(&m->buffer, 2);
    r |= Buffer_AddBuffer(&m->buffer, k->m_ID.data, 16);
    // Both keys are required, so a remote's record that holds a public key alone still sends the
    // flag 0.
    if (ComPrivateKey_IsValid(k->m_PrivateKey) && ComPublicKey_IsValid(k->m_PublicKey)) {
        uint8_t privHash[16], pubHash[16];
        (void)ComPrivateKey_GetHash(k->m_PrivateKey, privHash);
        (void)ComPublicKey_GetHash(k->m_PublicKey, pubHash);
        r |= Buffer_AddUInt8(&m->buffer, 1);
        r |= Buffer_AddUInt8(&m->buffer, k->m_PublicKey->m_IsSigned);
        r |= Buffer_AddUInt8(&m->buffer, k->m_PublicKey->m_IsSelfSigned);
        r |= Buffer_AddBuffer(&m->buffer, privHash, 16);
        r |= Buffer_AddBuffer(&m->buffer, pubHash, 16);
    } else {
        r |= Buffer_AddUInt8(&m->buffer, 0);
    }
    if (r != 0 || wComSession_SendMessage(s, m, Auth_Client_RequestTimeoutMS, Auth_Client_KeyRetries,
                                          Auth_ClientKet_GetKey_Callback, k) != 0) {
        wComSession_DestroyMessage(s, m);
        return;
    }
    // Set only once the message is under way. It blocks further requests until the finished event
    // returns the record to idle.
    k->m_State = Auth_ClientKey_State_GetKey;
}

int Auth_ClientKet_GetKey_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* k = static_cast<Auth_ClientKey*>(user);
    // The result goes back to the transport and steers the request: 0 finishes it and 2 keeps it
    // waiting for another answer.
    if (event == wComTransport_Event_Answer && answer) return TakeAnswer(k, answer);
    // The finished event follows an answer as well as a time-out or cancellation, so the record
    // does not stay stuck in the GetKey state.
    if (event == wComTransport_Event_Finished) {
        k->m_LastRequest = now;
        k->m_Asked = 1;
        // If the answer started an upload, the state is SetKey already. Resetting it would let a
        // new GetKey go out while the upload is still running.
        if (k->m_State != Auth_ClientKey_State_SetKey) k->m_State = Auth_ClientKey_State_Idle;
    }
    return 0;
}

int Auth_ClientKet_SetKey_Callback(void* user, int event, ComMessage*, ComMessage*, uint64_t now) {
    auto* k = static_cast<Auth_ClientKey*>(user);
    // The content of the answer is not looked at; the end of the upload restarts the interval, and
    // a later GetKey asks the server again.
    if (event == wComTransport_Event_Finished) {
        k->m_LastRequest = now;
        if (k->m_State != Auth_ClientKey_State_GetKey) k->m_State = Auth_ClientKey_State_Idle;
    }
    return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* k) {
    if (!k) return;
    // Requests in flight keep this record as their user data: they forget it first.
    if (Auth_Client* c = k->m_Owner) {
        // Callbacks are cleared through the encrypted session and also through the network's
        // device, and either may be missing. A callback left behind would be called with a freed
        // record.
        if (c->m_EncryptedSession) wComSession_RemoveCallbacks(c->m_EncryptedSession, k);
        if (wComDevice* d = NetworkDevice(c)) wComDevice_RemoveCallbacks(d, k);
    }
    ComPrivateKey_DisposePtr(&k->m_PrivateKey);
    ComPublicKey_DisposePtr(&k->m_PublicKey);
    uuid_Clear(&k->m_ID);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** k) {
    if (!k || !*k) return;
    Auth_ClientKey_Dispose(*k);
    wFree(*k);
    *k = nullptr;
}
