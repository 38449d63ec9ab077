#pragma once
// The steps the session's own send, receive and work calls take for its security; the entry
// points for owners are declared in network/rozo/wComSession.h.
#include <cstdint>

struct ComMessage;
struct wComSession;

// Sending on an Encrypted session: the body becomes IV + AES ciphertext (unless it is one
// already), and a type-8 request gets wComSession_EncryptedMessageCallback after the caller's
// callback. 0; -6 encryption failed; -7 the encrypted body could not be stored or the callback
// not registered.
[[nodiscard]] int wComSessionSecurity_EncryptBody(wComSession* session, ComMessage* message);

// The session's work step after its keep-alive: spawned and encrypted sub-sessions that heard no
// "CF" in time end, then the "Encrypt" request when it is due.
void wComSessionSecurity_Work(wComSession* session, uint64_t now);

// A received "Encrypt" (its signature, when it has one, already checked). Answers the session's
// result for the message: 1 when it was answered as not verified, else 0.
int wComSessionSecurity_Receive(wComSession* session, ComMessage* message, uint64_t now);
