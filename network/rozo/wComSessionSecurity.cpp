/*
 * Gives a session its encrypted channel and its proofs of who is speaking. The work step offers
 * the remote a new key; the remote's receive step checks the signer, decrypts the offer, spawns a
 * session under that key and answers with its sessionID, from which the requester's callback
 * builds the matching sub-session. The two sides share no state but the key and that sessionID.
 * Bodies are changed in place in a fixed order, encrypt and then sign, and the receiver undoes
 * this in reverse. The encryption state steers it all: an offer goes out only in NotEncrypted, and
 * an answer is taken only in Requesting.
 */
#include "network/rozo/wComSessionSecurity.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/VUR_RSA.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSecurity.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"

namespace {

constexpr uint8_t kSignVersion = 1;
// One byte, because it travels as the length byte of the "Sign" body; it must not exceed the 16
// bytes of m_ValidationChallenge, from which that many are sent and verified.
constexpr uint8_t kChallengeLength = wComDevice_SignChallengeLength;

bool IsUUID(const ComValue& v) { return v.type == ComValue_Type_UUID; }

void Wipe(void* p, size_t n) {
    // Volatile keeps the compiler from dropping these stores as dead when the memory is freed or
    // goes out of scope right afterwards.
    volatile auto* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}

// Key bytes that are wiped on every way out.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    Secret() = default;
    // Not copyable, so that the bytes stay in the one place that the destructor wipes.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { Wipe(b, N); }
};

// The text form of a value, copied out of the shared text buffer.
std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

std::string UUIDText(const uint8_t id[16]) {
    char text[uuid_TextLength + 1];
    uuid_ToString(id, text);
    return text;
}

// A body that may hold key material: what it is and how long, never what it says.
void PrintRefused(const char* what, const ComMessage* m) {
    std::printf("%s: %s from %s (%u bytes)\r\n", what,
                m->method.type == ComValue_Type_STRING ? m->method.value.text : "?", Text(m->source).c_str(),
                m->buffer.m_BytesLeft);
}

// One lookup for all sessions of the process; the encryption request, the remote validation and
// the signature check reach it through PeerKey::Find.
wComSession_KeyLookupFunc g_KeyLookup = nullptr;
void* g_KeyLookupUser = nullptr;

// The public key of a device uuid: the device's own when it is asked for itself, else the one
// the key lookup finds (wComSession_SetKeyLookup). The key stays the lookup's: it is used within
// one call.
struct PeerKey {
    ComKey* key = nullptr;

    // 0 with a key; 1 none stored; 2 a key record without an RSA key (each printed).
    int Find(const wComDevice* d, const uint8_t id[16]) {
        const ComPublicKey* pub = nullptr;
        // The device's own uuid is answered from its own key without asking the lookup. A device
        // that has no public key falls through to the lookup even for itself.
        if (d && d->m_PublicKey && IsUUID(d->m_DeviceID) && std::memcmp(d->m_DeviceID.value.uuid, id, 16) == 0) {
            pub = d->m_PublicKey;
        } else if (g_KeyLookup) {
            pub = g_KeyLookup(g_KeyLookupUser, id);
        }
        if (!pub) {
            std::printf("No valid public key for id %s\r\n", UUIDText(id).c_str());
            return 1;
        }
        // Set before the validity check, so key can be non-null after a result of 2; callers may
        // use it only after a 0.
        key = pub->m_Key;
        if (!ComPublicKey_IsValid(pub) || !key) {
            std::printf("Failed to get rsaKey from ComPublicKey!\r\n");
            return 2;
        }
        return 0;
    }
};

// Replaces the body with n bytes, read from their start. 0, or -1.
int ReplaceBody(ComMessage* m, const uint8_t* bytes, size_t n) {
    // Buffer sizes are 32 bits wide: a longer body would be cut by the casts below.
    if (n > UINT32_MAX) return -1;
    Buffer* b = &m->buffer;
    // The old body is wiped before the new one is stored, so bytes must not point into this
    // message's own buffer; the callers build the new body in a vector first. It also means that
    // after a -1 from the steps below the old body is gone.
    if (b->m_Buffer) Wipe(b->m_Buffer, b->m_DataSize);
    // The present memory is kept when it is large enough, or when the buffer owns it and may grow;
    // otherwise the message gets a new allocation.
    const bool fits = b->m_Buffer && (n <= b->m_BufferSize || (b->m_Allocated && b->m_AutoExtend));
    if (fits) {
        Buffer_Reset(b);
    } else if (ComMessage_Alloc(m, static_cast<uint32_t>(n)) != 0) {
        return -1;
    }
    return Buffer_AddBuffer(b, bytes, static_cast<uint32_t>(n)) == 0 ? 0 : -1;
}

// Encrypts the body under the session key in place. 0; -6 encryption failed; -7 not stored.
int EncryptInPlace(wComSession* s, ComMessage* m) {
    const Buffer* b = &m->buffer;
    const size_t n = b->m_BytesLeft;
    // An empty body is given room as if it had wComSecurity_EmptyBodyLength bytes, while the
    // encryption itself is still told the true length 0.
    const size_t plain = n == 0 ? wComSecurity_EmptyBodyLength : n;
    // Room for the IV and the padded text. Padding always adds at least one byte, so a full last
    // block costs one more: 20 bytes need 16 * (1 + 1) = 32, and 16 bytes need 32 as well.
    std::vector<uint8_t> out(wComSecurity_IVLength + 16 * (plain / 16 + 1));
    size_t len = out.size();
    const int r = wComSecurity_EncryptBody(&s->m_SessionKey, b->m_ReadPtr, n, out.data(), &len);
    if (r != 0) {
        std::printf("VUR_AESEncryption_QuickEncrypt: %i\r\n", r);
        return -6;
    }
    if (ReplaceBody(m, out.data(), len) != 0) return -7;
    // Set only once the encrypted body is stored. The flag is also what keeps a signed message
    // from being encrypted a second time on its way out.
    m->isAES = 1;
    return 0;
}

// The signature prefix in front of the body from its read position. 0; -2 the key cannot be
// unlocked; -3 signing failed; -4 no room for the prefix.
int SignInPlace(ComPrivateKey* key, ComMessage* m) {
    ComKey* k = ComPrivateKey_SoftUnlock(key, nullptr);
    if (!k) return -2;
    const Buffer* b = &m->buffer;
    const size_t n = b->m_BytesLeft;
    uint8_t sig[wComSecurity_SignatureRoom];
    size_t siglen = sizeof sig;
    const int r = ComKey_CreateSignature(k, b->m_ReadPtr, n, sig, &siglen);
    // The length travels in one byte: a signature of 256 bytes would be announced as 0, so it is
    // refused here.
    if (r != 0 || siglen > 255) {
        std::printf("ComKey_CreateSignature(%i): size = %i\r\n", r, static_cast<int>(siglen));
        return -3;
    }
    // Layout: 16 bytes key uuid, 1 byte signature length, the signature, then the body. With a
    // 128-byte signature and a 100-byte body that makes 245 bytes, and the content starts at
    // offset 145.
    std::vector<uint8_t> body(17 + siglen + n);
    // The receiver compares this uuid with the message's source, so a signature counts only when
    // the key's ID is the uuid the device sends under.
    std::memcpy(body.data(), key->m_ID.data, 16);
    body[16] = static_cast<uint8_t>(siglen);
    std::memcpy(body.data() + 17, sig, siglen);
    // The read pointer may be null for an empty body, and memcpy must not be given a null pointer
    // even for 0 bytes.
    if (n) std::memcpy(body.data() + 17 + siglen, b->m_ReadPtr, n);
    if (ReplaceBody(m, body.data(), body.size()) != 0) {
        std::printf("Buffer_PushDataForward(%u): %i\r\n", static_cast<unsigned>(17 + siglen), -1);
        Wipe(body.data(), body.size());
        return -4;
    }
    Wipe(body.data(), body.size());
    m->isSigned = 1;
    return 0;
}

// The answer to an "Encrypt" request. It goes out through the device as it is: the requester
// has no channel yet to read anything else.
void AnswerEncrypt(wComSession* s, const ComMessage* request, int8_t status, const ComValue* sessionID,
                   const int8_t* listener) {
    // The body is the status, then the sessionID if there is one, then the listener's answer if
    // there is one; wComSession_Encrypt_Callback reads the first two in this order.
    wComDevice* d = s->m_Device;
    if (!d) return;
    ComMessage* a = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &a) != 0) return;
    int r = Buffer_AddInt8(&a->buffer, status);
    if (sessionID) r |= Buffer_AddComValue(&a->buffer, sessionID);
    if (listener) r |= Buffer_AddInt8(&a->buffer, *listener);
    // When building or sending fails, the answer still belongs to this function and is destroyed
    // here.
    if (r != 0 || wComDevice_SendMessage(d, a, wComSession_EncryptAnswerTimeoutMS, 1) != 0)
        wComDevice_DestroyMessage(d, a);
}

// The encryption step: offers the remote a new session key.
void RequestChannel(wComSession* s, uint64_t now) {
    wComDevice* d = s->m_Device;
    // Nothing is scheduled in this case, so each further work step tries again until there is a
    // device and a UUID remote.
    if (!d || !IsUUID(s->m_RemoteID)) return;
    const std::string remote = Text(s->m_RemoteID);
    PeerKey key;
    if (key.Find(d, s->m_RemoteID.value.uuid) != 0) {
        std::printf("Waiting for remote key to be set before establishing encrypted session to %s...\r\n",
                    remote.c_str());
        s->m_EncryptionRetryTime = now + wComSession_EncryptWaitKeyMS;
        return;
    }
    std::printf("Establishing encrypted session to %s...\r\n", remote.c_str());
    // Set before the steps that can fail: the state stays NotEncrypted on those ways out, and
    // without this delay the next work step would already try again.
    s->m_EncryptionRetryTime = now + wComSession_EncryptRetryMS;

    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 2, "Encrypt", -1, &m) != 0) {
        std::printf("Failed to create message for encrypting session!\r\n");
        return;
    }
    // A new key for each offer. It waits in m_ProposedKey until the answer arrives, since the
    // remote does not send it back.
    s_read_VUR_ChosenRandomFunc(s->m_ProposedKey.key, wComSecurity_KeyLength);
    s->m_ProposedKey.keyLength = wComSecurity_KeyLength;
    Secret<wComSecurity_OfferLength> offer;
    wComSecurity_BuildOffer(s->m_ProposedKey.key, offer.b);
    uint8_t cipher[wComSecurity_OfferRoom];
    size_t clen = sizeof cipher;
    const int r = ComKey_Encrypt(key.key, offer.b, sizeof offer.b, cipher, &clen);
    if (r != 0 || Buffer_AddBuffer(&m->buffer, cipher, static_cast<uint32_t>(clen)) != 0) {
        std::printf("ComKey_Encrypt: %i\r\n", r);
        wComSession_DestroyMessage(s, m);
        return;
    }
    m->isRSA = 1;
    // Set before sending, because the callback ignores an answer in any other state; it also keeps
    // the work step from sending a second offer that would overwrite the proposed key.
    s->m_EncryptionState = wComSession_Encryption_Requesting;
    int sent;
    if (d->m_PrivateKey) {
        sent = wComSession_SendSignedMessage(s, d->m_PrivateKey, m, wComSession_EncryptTimeoutMS,
                                             wComSession_EncryptRetries, wComSession_Encrypt_Callback, s);
        std::printf("wComSession_SendSignedMessage: %i\r\n", sent);
    } else {
        std::printf("Cannot encrypt session! No private key set! (DeviceID: %s)\r\n", Text(d->m_DeviceID).c_str());
        // Without a private key the offer goes out unsigned. A remote that demands a verified
        // signer answers it with NotVerified.
        sent = wComSession_SendMessage(s, m, 2000, 1, wComSession_Encrypt_Callback, s);
        std::printf("wComSession_SendMessage: %i\r\n", sent);
    }
    if (sent != 0) {
        // The failed message is still ours to destroy. Back in NotEncrypted, the work step makes a
        // new offer once the retry time set above has passed.
        s->m_EncryptionState = wComSession_Encryption_NotEncrypted;
        wComSession_DestroyMessage(s, m);
    }
}

}  // namespace

void wComSession_SetKeyLookup(wComSession_KeyLookupFunc lookup, void* user) {
    g_KeyLookup = lookup;
    g_KeyLookupUser = user;
}

int wComSession_Encrypt(wComSession* s) {
    // State None is the only start: this also answers 1 for a session that is itself an encrypted
    // channel.
    if (s->m_EncryptionState != wComSession_Encryption_None) return 1;
    if (!IsUUID(s->m_RemoteID)) {
        std::printf("Cannot create encryped session! RemoteID is not a UUID: %s\r\n", Text(s->m_RemoteID).c_str());
        return -3;
    }
    s->m_EncryptionState = wComSession_Encryption_NotEncrypted;
    // Time 0 is always past, so the next work step sends the offer without waiting.
    s->m_EncryptionRetryTime = 0;
    return 0;
}

int wComSession_SetEncryptionKey(wComSession* s, const uint8_t key[32]) {
    // A key is set once: a channel that already has one cannot be switched to another.
    if (s->m_EncryptionState != wComSession_Encryption_None) return -1;
    std::memcpy(s->m_SessionKey.key, key, wComSecurity_KeyLength);
    s->m_SessionKey.keyLength = wComSecurity_KeyLength;
    // The stored IV is not used as a shared one: every encrypted body carries its own in its first
    // bytes.
    std::memset(s->m_SessionKey.iv, 0, sizeof s->m_SessionKey.iv);
    // Set before the event, so that a hook already sees an encrypted session.
    s->m_EncryptionState = wComSession_Encryption_Encrypted;
    (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_Encrypted, s);
    s->m_KeepAliveTime = 0;
    return 0;
}

int wComSession_Encrypt_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* s = static_cast<wComSession*>(user);
    if (event == wComTransport_Event_Answer && answer) {
        // A repeated or late answer stops here; otherwise it would create a second sub-session and
        // orphan the first.
        if (s->m_EncryptionState != wComSession_Encryption_Requesting) return 0;
        int8_t status = 0;
        // This and the other early returns below leave the state at Requesting. The Finished event
        // then puts it back to NotEncrypted, wipes the proposed key and reports the failure.
        if (Buffer_ReadInt8(&answer->buffer, &status) != 0) return 0;
        if (status == wComSession_Encrypt_Accepted) {
            ComValue sid;
            if (Buffer_ReadComValue(&answer->buffer, &sid) != 0) {
                std::printf("Failed to encrypt session! Failed to read sessionID from response.\r\n");
                return 0;
            }
            wComSession* sub = nullptr;
            // Same type and instance as this session, but named by the sessionID the remote chose
            // and bound to the device that answered.
            if (!s->m_Device || wComDevice_CreateSession(s->m_Device, s->m_Type.text, &sid, &s->m_SessionInstance,
                                                         &answer->source, &sub) != 0) {
                std::printf("Failed to encrypt session! Failed to create a new session.\r\n");
                return 0;
            }
            (void)wComSession_SetEncryptionKey(sub, s->m_ProposedKey.key);
            Wipe(&s->m_ProposedKey, sizeof s->m_ProposedKey);
            // A copy: callbacks that the owner changes on this session later do not reach the
            // sub-session.
            sub->m_Callbacks = s->m_Callbacks;
            sub->m_LifeDeadline = now + wComSession_LifeExtensionMS;
            s->m_EncryptedSession = sub;
            // Must be set before the Finished event arrives, which treats every state but
            // Established as a failure.
            s->m_EncryptionState = wComSession_Encryption_Established;
            std::printf("Encrypted session spawned to %s\r\n", Text(answer->source).c_str());
            (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_Encrypted, sub);
        } else if (status == wComSession_Encrypt_NotVerified) {
            // Set to None before the event, so that a hook can call wComSession_Encrypt again; in
            // any other state that call would only answer 1.
            s->m_EncryptionState = wComSession_Encryption_None;
            (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_RemoteMissingPublicKey, s);
        } else {
            std::printf("Failed to encrypt session! Remote returned errorcode: %i\r\n", status);
        }
    } else if (event == wComTransport_Event_Finished &&
               s->m_EncryptionState != wComSession_Encryption_Established) {
        std::printf("Failed to establish encrypted session to %s\r\n", Text(s->m_RemoteID).c_str());
        // The retry time stays as RequestChannel set it. If Finished comes 4 s after the offer,
        // those 2.5 s are over and the next work step makes a new offer.
        s->m_EncryptionState = wComSession_Encryption_NotEncrypted;
        Wipe(&s->m_ProposedKey, sizeof s->m_ProposedKey);
        (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_EncryptFailed, s);
    }
    return 0;
}

// Works on a copy and leaves the original as received. On success the copy holds plaintext, so
// callers wipe its buffer before they dispose it.
int wComSession_DecryptMessage(wComSession* s, ComMessage* m, ComMessage** copy) {
    if (copy) *copy = nullptr;
    if (!m->isRSA && !m->isAES) return 1;
    if (!copy) return -7;
    // Starts at the read position: for a signed message the verifier must already have moved past
    // the signature prefix.
    const uint8_t* in = m->buffer.m_ReadPtr;
    const size_t n = m->buffer.m_BytesLeft;
    ComMessage* c = nullptr;
    // The ciphertext's length is room enough, since neither the RSA nor the AES plaintext is
    // longer than what it came from.
    if (ComMessage_InitializePtr(m->type, n > 0 ? static_cast<int>(n) : -1, &c) != 0) return -7;
    ComMessage_Set(c, m);
    Buffer* out = &c->buffer;
    size_t len = out->m_BufferSize;
    int result = 0;
    if (m->isRSA) {
        ComPrivateKey* priv = s->m_Device ? s->m_Device->m_PrivateKey : nullptr;
        ComKey* key = priv ? ComPrivateKey_SoftUnlock(priv, nullptr) : nullptr;
        if (!priv) {
            result = -1;
        } else if (!key) {
            std::printf("Failed to SoftUnlock private key!\r\n");
            result = -2;
        } else if (const int r = ComKey_Decrypt(key, in, n, out->m_Buffer, &len); r != 0) {
            std::printf("ComKey_Decrypt(%i): %i\r\n", static_cast<int>(n), r);
            result = -3;
        } else {
            // The header copied from the original still says encrypted. The Decrypted flag keeps
            // the fact that the body came in encrypted.
            c->isRSA = 0;
            c->isRSADecrypted = 1;
        }
    } else if (s->m_EncryptionState != wComSession_Encryption_Encrypted) {
        result = -4;
    } else if (n < wComSecurity_IVLength) {
        result = -5;
    } else if (const int r = wComSecurity_DecryptBody(&s->m_SessionKey, in, n, out->m_Buffer, &len); r != 0) {
        std::printf("VUR_AESEncryption_QuickDecrypt(%i): %i\r\n", static_cast<int>(n), r);
        result = -6;
    } else {
        c->isAES = 0;
        c->isAESDecrypted = 1;
    }
    // The decryption wrote straight into the buffer's memory; this tells the buffer how many bytes
    // are now valid.
    if (result == 0 && Buffer_ForwardWrite(out, static_cast<uint32_t>(len)) != 0) result = -7;
    if (result != 0) {
        // A failed decryption may have left part of the plaintext behind.
        Wipe(out->m_Buffer, out->m_BufferSize);
        ComMessage_DisposePtr(&c);
        return result;
    }
    *copy = c;
    return 0;
}

int wComSession_EncryptedMessageCallback(void* user, int event, ComMessage* request, ComMessage* answer,
                                         uint64_t now) {
    if (event != wComTransport_Event_Answer || !answer) return 0;
    // The decrypted copy on its way to the caller's callbacks.
    if (answer->isAESDecrypted) return 0;
    auto* s = static_cast<wComSession*>(user);
    // Its signature first, as for every message: nothing unproven is decrypted.
    if (answer->isSigned && wComDevice_VerifySignature(s->m_Device, s, answer) != 0) return 2;
    if (!answer->isAES) {
        // An encrypted channel is answered encrypted: this one is not the remote's answer.
        PrintRefused("Warning! Plaintext answer dropped on encrypted session", answer);
        // The request stays open, so a false answer cannot use up the place of the real one.
        return 2;
    }
    ComMessage* copy = nullptr;
    const int r = wComSession_DecryptMessage(s, answer, &copy);
    if (r != 0) {
        std::printf("ComMessage_Event_DECRYPTION_ERROR: %i\r\n", r);
        PrintRefused("wComSession_EncryptedMessageCallback", answer);
        return 2;
    }
    // Runs the request's callbacks again, this one included. On that second pass isAESDecrypted
    // makes it return 0 at once, and the caller's own callback gets the copy.
    const int result = ComMessage_EventCallback(request, wComTransport_Event_Answer, copy, now);
    // The copy lives only for the call above: a callback that wants to keep something from the
    // answer has to copy it.
    Wipe(copy->buffer.m_Buffer, copy->buffer.m_BufferSize);
    ComMessage_DisposePtr(&copy);
    // The caller had the answer: the encrypted original goes no further.
    return result != 0 ? result : 1;
}

int wComSession_SendSignedMessage(wComSession* s, ComPrivateKey* key, ComMessage* m, uint64_t timeoutMS, int retries,
                                  ComMessage_Callback callback, void* user) {
    if (!key) return -1;
    // Tried before anything is changed, so that a locked key leaves the caller's body as it was;
    // SignInPlace unlocks again for itself.
    if (!ComPrivateKey_SoftUnlock(key, nullptr)) return -2;
    // The receiver checks the signature before it decrypts: on an encrypted channel the
    // signature covers the encrypted body.
    wComSession* channel = s->m_EncryptedSession ? s->m_EncryptedSession : s;
    if (channel->m_EncryptionState == wComSession_Encryption_Encrypted && !m->isAES &&
        EncryptInPlace(channel, m) != 0)
        return -6;
    const int r = SignInPlace(key, m);
    if (r != 0) return r;
    // From here on the message carries the signature prefix. After a -5 it must not be passed to
    // this function again, which would put a second prefix in front of the first.
    const int sent = wComSession_SendMessage(s, m, timeoutMS, retries, callback, user);
    if (sent != 0) {
        std::printf("wComSession_SendMessage: %i\r\n", sent);
        return -5;
    }
    return 0;
}

int wComSession_ValidateRemote(wComSession* s, int force, uint64_t timeoutMS) {
    // Even force does not restart a validation under way: the session holds one challenge, and a
    // new one would make the pending answer fail.
    if (s->m_ValidationState != wComSession_Validation_None &&
        (!force || s->m_ValidationState == wComSession_Validation_Validating))
        return s->m_ValidationState;
    wComDevice* d = s->m_Device;
    // The ways out that send nothing return Error without storing it, so a session still in state
    // None can be asked again without force.
    if (!d || !IsUUID(s->m_RemoteID)) return wComSession_Validation_Error;
    // "Sign" is the device's request: made and sent on the device, never inside a channel.
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(d, 2, -1, &m) != 0) return wComSession_Validation_Error;
    m->destination = s->m_RemoteID;
    m->sessionID = s->m_SessionID;
    m->sessionInstance = s->m_SessionInstance;
    s_read_VUR_ChosenRandomFunc(s->m_ValidationChallenge, sizeof s->m_ValidationChallenge);
    int r = ComMessage_SetMethodString(m, "Sign");
    r |= Buffer_AddUInt8(&m->buffer, kSignVersion);
    r |= Buffer_AddUInt8(&m->buffer, kChallengeLength);
    r |= Buffer_AddBuffer(&m->buffer, s->m_ValidationChallenge, kChallengeLength);
    // At least 1 s, and one retry per full second: 0 becomes 1000 ms with 1 retry, 2500 ms gives
    // 2.
    if (timeoutMS < 1000) timeoutMS = 1000;
    const int retries = static_cast<int>(timeoutMS / 1000);
    if (r == 0) r = ComMessage_SetCallback(m, wComSession_ValidateRemote_Callback, s);
    if (r == 0) r = wComDevice_SendMessage(d, m, timeoutMS, retries);
    if (r != 0) {
        (void)ComMessage_RemoveCallback(m, s);
        wComDevice_DestroyMessage(d, m);
        return wComSession_Validation_Error;
    }
    s->m_ValidationState = wComSession_Validation_Validating;
    return wComSession_Validation_Validating;
}

int wComSession_ValidateRemote_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* s = static_cast<wComSession*>(user);
    if (event == wComTransport_Event_Finished) {
        // Only a request without a usable outcome becomes an error; a result already reached by an
        // answer stays.
        if (s->m_ValidationState == wComSession_Validation_Validating) s->m_ValidationState = wComSession_Validation_Error;
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer || s->m_ValidationState != wComSession_Validation_Validating)
        return 0;
    // Starts as a failure, so that an answer with an empty body is not taken for success.
    int8_t status = -1;
    (void)Buffer_ReadInt8(&answer->buffer, &status);
    if (status != 0) {
        std::printf("Failed to validate remote! Remote response error: %i\r\n", status);
        s->m_ValidationState = wComSession_Validation_Error;
        return 0;
    }
    uint8_t n = 0;
    // 255 is the largest length the one-byte size can announce, so the read below cannot overrun
    // it.
    uint8_t sig[255];
    if (Buffer_ReadUInt8(&answer->buffer, &n) != 0 || n == 0 || Buffer_ReadBuffer(&answer->buffer, sig, n) != n) {
        s->m_ValidationState = wComSession_Validation_Error;
        return 0;
    }
    PeerKey key;
    const wComDevice* d = s->m_Device;
    if (!d || key.Find(d, s->m_RemoteID.value.uuid) != 0) {
        s->m_ValidationState = wComSession_Validation_Error;
        return 0;
    }
    const int r = ComKey_VerifySignature(key.key, s->m_ValidationChallenge, kChallengeLength, sig, n);
    if (r != 0) {
        std::printf("ComKey_VerifySignature: %i\r\n", r);
        // Failed is kept for a signature that does not fit the challenge; a missing key, a short
        // answer or a remote error gives Error.
        s->m_ValidationState = wComSession_Validation_Failed;
        return 0;
    }
    std::printf("REMOTE IS VERIFIED!\r\n");
    s->m_ValidationState = wComSession_Validation_Validated;
    (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_RemoteValidated, s);
    return 0;
}

// Only an unreadable prefix drops the message. A wrong signer, an unknown key or a false signature
// still returns 0, with isVerified at 0 and the prefix skipped, so whoever handles the message
// must look at isVerified.
int wComSession_VerifySignature(void*, wComDevice* d, wComSession*, ComMessage* m) {
    // Proven here or not at all: nothing a layer below claimed counts.
    m->isVerified = 0;
    std::memset(m->signer, 0, sizeof m->signer);
    wComSecurity_Signature sig{};
    const uint8_t* body = m->buffer.m_ReadPtr;
    const size_t n = m->buffer.m_BytesLeft;
    switch (wComSecurity_ParseSignature(body, n, &sig)) {
        case 0:
            break;
        case -1:
            std::printf("Failed to read signature id data from message!\r\n");
            return -1;
        case -2:
            std::printf("Failed to read signature size from message!\r\n");
            return -1;
        case -3:
            std::printf("Invalid signature size: %i\r\n", body[16]);
            return -1;
        default:
            std::printf("Failed to read signature from message!\r\n");
            return -1;
    }
    const std::string signer = UUIDText(sig.signer);
    std::printf("Verifying signature with %s\r\n", signer.c_str());
    // A signature speaks for the sender only when the sender made it; a key is looked up only
    // for such a one, so that signed messages never make the device look up every uuid they name.
    const size_t content = n - sig.contentOffset;
    if (!IsUUID(m->source) || std::memcmp(m->source.value.uuid, sig.signer, 16) != 0) {
        std::printf("Signature by %s does not come from its sender %s: not verified\r\n", signer.c_str(),
                    Text(m->source).c_str());
    } else if (content == wComDevice_SignChallengeLength) {
        // Every device signs a challenge of this length for anyone who asks ("Sign"): such a
        // signature proves that the key exists, never that its holder sent these bytes.
        std::printf("Signature by %s over %u bytes is a challenge's: not verified\r\n", signer.c_str(),
                    static_cast<unsigned>(content));
    } else {
        PeerKey key;
        if (key.Find(d, sig.signer) == 0) {
            const int r = ComKey_VerifySignature(key.key, body + sig.contentOffset, content,
                                                 sig.signature, sig.signatureLength);
            if (r == 0) {
                // The flag and the signer are set together, and only after the signature has
                // matched.
                m->isVerified = 1;
                std::memcpy(m->signer, sig.signer, 16);
            } else {
                std::printf("ComKey_VerifySignature: %i\r\n", r);
            }
        }
    }
    (void)Buffer_ForwardRead(&m->buffer, static_cast<uint32_t>(sig.contentOffset));
    return 0;
}

int wComSessionSecurity_EncryptBody(wComSession* s, ComMessage* m) {
    // A signed message comes here already encrypted; doing it again would change the bytes that
    // its signature covers.
    if (!m->isAES) {
        const int r = EncryptInPlace(s, m);
        if (r != 0) return r;
    }
    // Registered after the caller's callback, so that it runs first and the caller sees the
    // answer decrypted.
    ComMessage_CallbackSlot* slot = nullptr;
    // Only type-8 requests get the decrypting callback, and one that is already registered for
    // this session is not added twice.
    if (m->type == 8 && ComMessage_GetCallback(m, s, &slot) != 0 &&
        ComMessage_SetCallback(m, wComSession_EncryptedMessageCallback, s) != 0)
        return -7;
    return 0;
}

void wComSessionSecurity_Work(wComSession* s, uint64_t now) {
    // Spawned sessions whose remote fell silent. A snapshot: the hooks may end others.
    std::vector<wComSession*> spawned;
    LinkedList_Foreach(&s->m_Spawned, node) spawned.push_back(static_cast<wComSession*>(node->item));
    for (wComSession* sp : spawned) {
        // A hook run for an earlier entry may have ended this one: the list is asked before the
        // pointer is followed.
        if (LinkedList_IndexOf(&s->m_Spawned, sp) < 0) continue;
        // A deadline of 0 means no limit. A session spawned at 50000 has the deadline 60000: if
        // nothing extends it, a step at 59900 keeps it and one at 60000 ends it.
        if (sp->m_LifeDeadline == 0 || now < sp->m_LifeDeadline) continue;
        std::printf("%p Spawed session (%p) %s timeout\r\n", static_cast<void*>(s), static_cast<void*>(sp),
                    Text(sp->m_SessionID).c_str());
        (void)LinkedList_Remove(&s->m_Spawned, sp);
        (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_EncryptUnSpawned, sp);
        // Comes after the event, so that the hook still gets a living session.
        wComSession_Unspawn(s, sp);
    }
    wComSession* sub = s->m_EncryptedSession;
    if (sub && sub->m_LifeDeadline != 0 && now >= sub->m_LifeDeadline) {
        std::printf("EncryptedSession %s timeout\r\n", Text(sub->m_SessionID).c_str());
        // Cleared before the sub-session ends, so that nothing sent from now on is directed into
        // it.
        s->m_EncryptedSession = nullptr;
        s->m_EncryptionState = wComSession_Encryption_NotEncrypted;
        // The channel is asked for again by itself 1 s later; the check at the end of this step
        // does not pass yet.
        s->m_EncryptionRetryTime = now + wComSession_EncryptAgainMS;
        wComSession_Unspawn(s, sub);
        (void)EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_Uncrypted, s);
    }
    if (s->m_EncryptionState == wComSession_Encryption_NotEncrypted && now >= s->m_EncryptionRetryTime)
        RequestChannel(s, now);
}

int wComSessionSecurity_Receive(wComSession* s, ComMessage* m, uint64_t now) {
    // Answers are the transport's, matched to the request; no other type is the exchange.
    if (m->type != 2) return 0;
    if (!m->isRSA) {
        PrintRefused("Warning! Received non RSA encrypted message!", m);
        return 0;
    }
    uint8_t signer[16];
    if (wComAccess_VerifiedSigner(m, signer) != 1) {
        // Nothing is decrypted for a sender that is not proven.
        AnswerEncrypt(s, m, wComSession_Encrypt_NotVerified, nullptr, nullptr);
        return 1;
    }
    // Set once the signer is proven, even if the offer itself is refused below.
    s->m_Authenticated = 1;

    // Every way this can fail is answered alike, whether the RSA block, its padding or the offer
    // inside was wrong: the answer must not tell a prober which.
    Secret<wComSecurity_KeyLength> key;
    ComMessage* plain = nullptr;
    const bool ok = wComSession_DecryptMessage(s, m, &plain) == 0 &&
                    wComSecurity_ParseOffer(plain->buffer.m_ReadPtr, plain->buffer.m_BytesLeft, key.b) == 0;
    // The copy also exists when it decrypted but held no valid offer, so it is wiped on both ways.
    if (plain) {
        Wipe(plain->buffer.m_Buffer, plain->buffer.m_BufferSize);
        ComMessage_DisposePtr(&plain);
    }
    if (!ok) {
        PrintRefused("Encrypt refused", m);
        AnswerEncrypt(s, m, wComSession_Encrypt_Refused, nullptr, nullptr);
        return 0;
    }

    // The channel gets a sessionID of its own; the answer carries it, and both ends then name the
    // channel by it.
    uuid id;
    uuid_Generate(&id);
    ComValue sid;
    ComValue_Clear(&sid);
    sid.type = ComValue_Type_UUID;
    sid.length = 16;
    std::memcpy(sid.value.uuid, id.data, 16);
    wComSession* sp = nullptr;
    // Type and instance come from this session, but the new one is bound to the sender of the
    // request, so that it hears no other device.
    if (wComSession_Spawn(s, nullptr, &sid, nullptr, &m->source, &sp) != 0) {
        AnswerEncrypt(s, m, wComSession_Encrypt_NoSession, nullptr, nullptr);
        return 0;
    }
    std::memcpy(sp->m_Signer, signer, sizeof sp->m_Signer);
    (void)wComSession_SetEncryptionKey(sp, key.b);
    // The owner decides whether it takes the channel; a session whose owner does not listen
    // serves its channels itself (the same handlers, under the same access checks).
    int hook = EventHooks_NewEvent(&s->m_Hooks, wComSession_Event_NewEncryptSpawn, sp);
    if (hook == INT32_MIN) hook = 1;
    if (hook < 0) {
        std::printf("EventHooks_NewEvent: %i\r\n", hook);
        wComSession_Unspawn(s, sp);
        // The listener's answer travels in one byte: -5 stays -5, while -300 is sent as -128
        // instead of wrapping to -44.
        const int8_t listener = static_cast<int8_t>(hook < INT8_MIN ? INT8_MIN : hook);
        AnswerEncrypt(s, m, wComSession_Encrypt_ListenerRefused, nullptr, &listener);
        return 0;
    }
    // Any other non-negative answer leaves the callbacks alone: the hook is then expected to have
    // set its own.
    if (hook == 1) sp->m_Callbacks = s->m_Callbacks;
    sp->m_LifeDeadline = now + wComSession_LifeExtensionMS;
    // From here on the work step watches the session's deadline.
    if (LinkedList_AddLast(&s->m_Spawned, sp) != 0) {
        wComSession_Unspawn(s, sp);
        AnswerEncrypt(s, m, wComSession_Encrypt_NoSession, nullptr, nullptr);
        return 0;
    }
    std::printf("Encrypted session(%p) spawned to %s\r\n", static_cast<void*>(sp), Text(sid).c_str());
    // Sent last, when the session has its key, handlers and deadline: the remote may use the
    // channel as soon as it reads this.
    AnswerEncrypt(s, m, wComSession_Encrypt_Accepted, &sid, nullptr);
    return 0;
}
