#pragma once
// ComMessage: one rOzo message on its way through the layers: the header values the network
// layer writes and reads, the body, the transport's retry and time-out bookkeeping, four event
// callbacks through which a sender learns of answers, time-outs and errors, and the session
// layer's cryptography flags. The meaning of types, events and header bits belongs to the layers.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/Buffer.h"

struct ComMessage;
struct json_t;

inline constexpr uint32_t ComMessage_ContentType_JSON = 2;
inline constexpr int ComMessage_CallbackSlots = 4;

// (user data, event number, the message, the answer or NULL, monotonic now in ms). A non-zero
// result ends the walk over the slots and is what the layer receives.
using ComMessage_Callback = int (*)(void* user, int event, ComMessage* message, ComMessage* answer, uint64_t now);

struct ComMessage_CallbackSlot {
    void* user;
    ComMessage_Callback func;
};

struct ComMessage {
    uint32_t type;            // message type 1..13
    uint32_t transportState;  // the transport's state of this message
    uint32_t ackRequested;    // low byte on the wire
    uint32_t contentType;     // 2 = JSON body
    // Optional header values are absent while NONE; the sequence is always sent.
    ComValue messageID;
    ComValue source;
    ComValue destination;
    ComValue sequence;
    ComValue network;
    ComValue sessionID;
    ComValue sessionInstance;
    ComValue method;     // a STRING when set with ComMessage_SetMethodString
    ComValue segmentID;  // segmented transfer
    uint32_t segmentSize;
    uint32_t address;  // segment offset
    Buffer buffer;     // the body
    uint64_t timeout;  // ms
    uint64_t sendTime;  // ms
    ComMessage_CallbackSlot callbacks[ComMessage_CallbackSlots];
    uint8_t service;     // the header's service flag
    int32_t retries;     // retries allowed
    uint8_t retryCount;  // retries made
    uint64_t nextRetry;  // ms
    uint8_t hop;         // hop count (sent as hop + 1)
    uint8_t isSigned;
    uint8_t isVerified;
    uint8_t isRSA;
    uint8_t isRSADecrypted;
    uint8_t isAES;
    uint8_t isAESDecrypted;
    uint8_t signer[16];  // uuid of the signing key
};
static_assert(std::is_trivially_copyable_v<ComMessage>);

void ComMessage_Clear(ComMessage* message);
// Clears the record and sets the type. Body: bodySize > 0 an owned buffer of that size that does
// not grow; < 0 an owned buffer of 64 bytes that grows; 0 no body memory. 0, or -1.
[[nodiscard]] int ComMessage_Initialize(ComMessage* message, uint32_t type, int bodySize);
// 0; -1 allocation failed; -2 initialisation failed (*out stays NULL on failure).
[[nodiscard]] int ComMessage_InitializePtr(uint32_t type, int bodySize, ComMessage** out);
void ComMessage_Dispose(ComMessage* message);
void ComMessage_DisposePtr(ComMessage** message);
int ComMessage_Alloc(ComMessage* message, uint32_t size);  // a fixed body of that size: 0, or -1
void ComMessage_Reset(ComMessage* message);                // empties the body
void ComMessage_Free(ComMessage* message);                 // frees the body memory

// Copies the header: type, ack, content type, the nine values, segment size and address,
// service, retry count, hop, the cryptography flags and the signer. Not the transport state,
// body, time-out, send time, callbacks, retries or next retry.
void ComMessage_Set(ComMessage* target, const ComMessage* source);
// ComMessage_Set, then the target's body is emptied and the source's whole body appended:
// Buffer_AddBuffer's result.
int ComMessage_Copy(ComMessage* target, const ComMessage* source);
int ComMessage_Clone(ComMessage* target, const ComMessage* source);
// 0; -1 (method unchanged) for NULL or a text longer than 128 characters. An empty text leaves
// the method NONE.
int ComMessage_SetMethodString(ComMessage* message, const char* text);
int ComMessage_ReadValue(ComMessage* message, ComValue* value);         // Buffer_ReadComValue on the body
int ComMessage_WriteValue(ComMessage* message, const ComValue* value);  // Buffer_AddComValue on the body
// The unread body parsed as JSON (up to a NUL, never past the body's end), or NULL with a
// printed reason. The caller owns the result.
json_t* ComMessage_ReadJSON(const ComMessage* message);
void ComMessage_Print(const char* title, const ComMessage* message);

int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback func, void* user);  // 0, or -1 all taken
int ComMessage_GetCallback(ComMessage* message, void* user, ComMessage_CallbackSlot** out);  // 0, or 1
int ComMessage_RemoveCallback(ComMessage* message, void* user);
// Calls the set slots from the last to the first; the first non-zero result ends the walk and
// is answered; 0 when every callback answered 0 or none is set.
int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* answer, uint64_t now);
uint32_t ComMessage_GetHeaderCRC(const ComMessage* message);
