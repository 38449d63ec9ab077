/*
 * Builds, copies, prints and frees message records, each made of header values, a body buffer and
 * callback slots. Initialize clears the record and may give it body memory, Alloc replaces that
 * memory later, and Dispose releases it. Values enter and leave the body through
 * Buffer_AddComValue and Buffer_ReadComValue, while ReadJSON parses the unread bytes without
 * moving the read position. Events run through the callback slots, which are looked up and removed
 * by their user pointer.
 */
#include "core/types/ComMessage.h"

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/PrintSafe.h"
#include "core/util/crc32.h"
#include "core/util/hex.h"

namespace {
constexpr uint32_t kGrowingBody = 64;
constexpr size_t kShownBodyBytes = 256;  // of a body that does not parse
}  // namespace

void ComMessage_Clear(ComMessage* message) { std::memset(message, 0, sizeof *message); }

// The clear drops the buffer pointer without freeing it, so a message that already owns a body
// must be disposed before it is initialised again.
int ComMessage_Initialize(ComMessage* message, uint32_t type, int bodySize) {
    ComMessage_Clear(message);
    message->type = type;
    if (bodySize > 0) return Buffer_Allocate(&message->buffer, static_cast<uint32_t>(bodySize), 0) == 0 ? 0 : -1;
    if (bodySize < 0) return Buffer_Allocate(&message->buffer, kGrowingBody, 1) == 0 ? 0 : -1;
    return 0;
}

int ComMessage_InitializePtr(uint32_t type, int bodySize, ComMessage** out) {
    if (!out) return -2;
    *out = nullptr;
    auto* message = static_cast<ComMessage*>(WAllocator_Alloc(sizeof(ComMessage)));
    if (!message) return -1;
    if (ComMessage_Initialize(message, type, bodySize) != 0) {
        ComMessage_Dispose(message);
        WAllocator_Free(message);
        return -2;
    }
    *out = message;
    return 0;
}

void ComMessage_Dispose(ComMessage* message) {
    if (message) Buffer_Free(&message->buffer);
}

// The body goes before the record because the buffer lives inside the record. The caller's pointer
// becomes NULL, so a second call does nothing.
void ComMessage_DisposePtr(ComMessage** message) {
    if (!message || !*message) return;
    ComMessage_Dispose(*message);
    WAllocator_Free(*message);
    *message = nullptr;
}

// The old body is freed first, so its bytes are gone even when the new allocation fails.
int ComMessage_Alloc(ComMessage* message, uint32_t size) {
    Buffer_Free(&message->buffer);
    return Buffer_Allocate(&message->buffer, size, 0) == 0 ? 0 : -1;
}

void ComMessage_Reset(ComMessage* message) { Buffer_Reset(&message->buffer); }

void ComMessage_Free(ComMessage* message) { Buffer_Free(&message->buffer); }

// Copied field by field because a struct assignment would also copy the buffer pointer, leaving
// two messages with one allocation, and would overwrite the target's callbacks. A new header field
// reaches copies only when it is added here.
void ComMessage_Set(ComMessage* target, const ComMessage* source) {
    if (!target || !source || target == source) return;
    target->type = source->type;
    target->ackRequested = source->ackRequested;
    target->contentType = source->contentType;
    target->messageID = source->messageID;
    target->source = source->source;
    target->destination = source->destination;
    target->sequence = source->sequence;
    target->network = source->network;
    target->sessionID = source->sessionID;
    target->sessionInstance = source->sessionInstance;
    target->method = source->method;
    target->segmentID = source->segmentID;
    target->segmentSize = source->segmentSize;
    target->address = source->address;
    target->service = source->service;
    target->retryCount = source->retryCount;
    target->hop = source->hop;
    target->isSigned = source->isSigned;
    target->isVerified = source->isVerified;
    target->isRSA = source->isRSA;
    target->isRSADecrypted = source->isRSADecrypted;
    target->isAES = source->isAES;
    target->isAESDecrypted = source->isAESDecrypted;
    std::memcpy(target->signer, source->signer, sizeof target->signer);
}

int ComMessage_Copy(ComMessage* target, const ComMessage* source) {
    if (!target || !source) return -1;
    // Without this stop the reset below would empty the very body that is to be appended.
    if (target == source) return 0;
    ComMessage_Set(target, source);
    Buffer_Reset(&target->buffer);
    // When this fails the header has already been replaced, so the target does not keep its old
    // state.
    return Buffer_AddBuffer(&target->buffer, source->buffer.m_Buffer, source->buffer.m_DataSize);
}

int ComMessage_Clone(ComMessage* target, const ComMessage* source) { return ComMessage_Copy(target, source); }

int ComMessage_SetMethodString(ComMessage* message, const char* text) {
    // Looking at 129 bytes is enough to recognise a text that is too long. The check comes before
    // the clear so that a refused text leaves the method as it was. The text must not point into
    // the method itself, which the clear wipes.
    if (!text || strnlen(text, ComValue_MaxStringLength + 1) > ComValue_MaxStringLength) return -1;
    ComValue_Clear(&message->method);
    if (text[0] != '\0') return ComValue_SetString(&message->method, text, 0);
    return 0;
}

int ComMessage_ReadValue(ComMessage* message, ComValue* value) { return Buffer_ReadComValue(&message->buffer, value); }

int ComMessage_WriteValue(ComMessage* message, const ComValue* value) {
    return Buffer_AddComValue(&message->buffer, value);
}

json_t* ComMessage_ReadJSON(const ComMessage* message) {
    if (message->contentType != ComMessage_ContentType_JSON) {
        std::printf("ComMessage_ReadJSON: Message content is not JSON.\r\n");
        return nullptr;
    }
    const Buffer& body = message->buffer;
    if (!body.m_Buffer) {
        std::printf("ComMessage_ReadJSON: Buffer is empty or not allocated.\r\n");
        return nullptr;
    }
    // The body is read as text up to its NUL, but never past the bytes it holds: a peer that
    // leaves the NUL out gets its counted bytes parsed, nothing beyond them.
    const void* nul = body.m_BytesLeft ? std::memchr(body.m_ReadPtr, 0, body.m_BytesLeft) : nullptr;
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - body.m_ReadPtr) : body.m_BytesLeft;
    const char* text = reinterpret_cast<const char*>(body.m_ReadPtr);
    json_error_t error;
    // Flags of 0 make jansson accept only an object or an array at the top level, so a body
    // holding just 5 is reported as a failure.
    json_t* value = json_loadb(text, length, 0, &error);
    if (!value) {
        // The sender's bytes, shown and cut so that they can neither forge console lines nor
        // fill the console.
        const size_t shown = std::min(length, kShownBodyBytes);
        char safe[kShownBodyBytes * PrintSafe_MaxPerByte + 1];
        (void)PrintSafe_Text(text, shown, safe, sizeof safe);
        if (shown < length)
            std::printf("ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n%s... (%zu bytes)\r\n", safe, length);
        else
            std::printf("ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n%s\r\n", safe);
    }
    return value;
}

void ComMessage_Print(const char*, const ComMessage* message) {
    const Buffer& body = message->buffer;
    std::printf("BODY(%ub): ", body.m_BytesLeft);
    hex_printf(body.m_ReadPtr, body.m_BytesLeft);
    std::printf("\r\nRAW(%ub): ", body.m_DataSize);
    hex_printf(body.m_Buffer, body.m_DataSize);
    std::printf("\r\n-------------------------------\r\n\r\n");
}

int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback func, void* user) {
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        if (!slot.func) {
            slot.func = func;
            slot.user = user;
            return 0;
        }
    }
    return -1;
}

int ComMessage_GetCallback(ComMessage* message, void* user, ComMessage_CallbackSlot** out) {
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        if (slot.func && slot.user == user) {
            if (out) *out = &slot;
            return 0;
        }
    }
    return 1;
}

// Clears every slot registered with this user, not just the first, and answers 0 even when none
// matched.
int ComMessage_RemoveCallback(ComMessage* message, void* user) {
    for (ComMessage_CallbackSlot& slot : message->callbacks) {
        if (slot.func && slot.user == user) {
            std::printf("ComMessage_RemoveCallback(%p)", user);
            slot.func = nullptr;
            slot.user = nullptr;
        }
    }
    return 0;
}

// A callback that frees the message must answer non-zero, because after a 0 the loop reads the
// message's slots again.
int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* answer, uint64_t now) {
    for (int i = ComMessage_CallbackSlots - 1; i >= 0; --i) {
        // Read the slot afresh each time: an earlier callback may have removed a later one.
        const ComMessage_CallbackSlot slot = message->callbacks[i];
        if (!slot.func) continue;
        const int result = slot.func(slot.user, event, message, answer, now);
        if (result != 0) return result;
    }
    return 0;
}

uint32_t ComMessage_GetHeaderCRC(const ComMessage* message) {
    // The retry count becomes the seed: 0 gives 0xFFFFFFFF and 1 gives 0xFFFFFFFE, so a repeated
    // message starts from a different seed.
    uint32_t crc = ~uint32_t{message->retryCount};
    const ComValue* fields[] = {&message->messageID, &message->source,    &message->destination,
                                &message->network,   &message->sessionID, &message->sessionInstance,
                                &message->method};
    for (const ComValue* field : fields) {
        const char* text = ComValue_ToString(field);
        // The + 1 takes in the NUL, which separates one value from the next. The text must be used
        // up here, since the next ComValue_ToString overwrites the shared scratch text.
        crc = crc32(crc, text, std::strlen(text) + 1);
    }
    return crc;
}
