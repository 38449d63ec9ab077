/*
 * Carries one held message to its receiver as a polled state machine. Work sends the request, the
 * pieces and the confirmation, and each send leaves the state at a waiting step. The matching
 * callback reads the answer and sets the state from which Work goes on. Progress is the read
 * position of the held body, so a lost piece is simply cut again at the same offset. A deadline,
 * renewed by an accepted request and by each accepted piece, ends a transfer that stands still.
 * The segment messages point back to the sender, so Work gives the held message back only after
 * they have all ended.
 */
#include "network/rozo/wComSegmentSender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComTransport.h"

// Indexed by the state's number, so the entries must keep the order of the enum; StateName guards
// the range.
const char* const wComSegmentSender_State_PRI[12] = {"Initiated", "Request",    "Requesting", "Transfer",
                                                     "Transfering", "Confirm",  "Confirming", "Done",
                                                     "Timeout",   "Error",      "Remove",     "Dispose"};
// Indexed by the reason byte of a denial. RequestCallback refuses a reason above 3 before it looks
// here, so a new reason needs both an entry and a higher bound there.
const char* const wComSegmentSender_DeniedReason_PRI[4] = {"NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

namespace {

using S = wComSegmentSender;

const char* StateName(int state) {
    return state >= 0 && state < 12 ? wComSegmentSender_State_PRI[state] : "?";
}

// How long a transfer may go without progress.
uint64_t Span(const ComMessage* held) { return 2000 + 2 * (held ? held->timeout : 0); }

// Passes a transfer event to the callbacks of the held message. The sender's own slot is among
// them, so the flag is up during the call and HeldCallback does not take the sender's event for
// the message's reply.
void Report(S* s, int event, ComMessage* reply, uint64_t now) {
    if (!s->m_Message) return;
    s->m_Reporting = 1;
    (void)ComMessage_EventCallback(s->m_Message, event, reply, now);
    s->m_Reporting = 0;
}

// Sets the state together with the earliest time at which Work acts on it. The deadline is tested
// before this wait, so a wait cannot stretch a transfer beyond it.
void Wait(S* s, int state, uint64_t now, uint64_t ms) {
    s->m_State = state;
    s->m_WaitTime = now + ms;
}

// The sender's own slot in the held message: it learns there when the message is freed by
// anyone else, so that it never reads a message that is gone, and whether the message's reply
// came already (the receiver may answer the whole message before it answers the confirmation).
int HeldCallback(void* user, int event, ComMessage*, ComMessage*, uint64_t) {
    auto* s = static_cast<S*>(user);
    // Work finds the null pointer on its next pass and goes to Remove without reporting, since
    // there are no callbacks left to tell.
    if (event == wComTransport_Event_Finished) s->m_Message = nullptr;
    if ((event == wComTransport_Event_Answer || event == wComTransport_Event_Ack) && !s->m_Reporting)
        s->m_ReplySeen = 1;
    return 0;
}

// Both the function and the user must match, so slots of other owners, or of another sender, stay
// in place.
void LeaveHeld(S* s) {
    if (!s->m_Message) return;
    for (ComMessage_CallbackSlot& slot : s->m_Message->callbacks)
        if (slot.func == HeldCallback && slot.user == s) slot = {};
}

// The held message goes back to its transport. After a completed transfer a message that expects
// a reply still to come waits for it, a full time-out from now and without repetitions (a
// repetition would try to send the whole body in one piece); anything else, and every failed
// transfer, is finished.
void GiveBack(S* s, uint64_t now, bool delivered) {
    ComMessage* held = s->m_Message;
    // The slot is cleared while m_Message still points to the message; the other way round
    // LeaveHeld would find nothing to clear.
    LeaveHeld(s);
    s->m_Message = nullptr;
    // If the state is no longer Held, something else has already decided what becomes of the
    // message, and it is left as it is.
    if (!held || held->transportState != wComTransport_State_Held) return;
    // These are the types that still expect a reply. For any other type the receiver's
    // confirmation is all there is to wait for.
    const bool waits = held->type == 2 || held->type == 6 || held->type == 8;
    if (delivered && waits && !s->m_ReplySeen) {
        held->transportState = wComTransport_State_Sent;
        held->sendTime = now;
        held->nextRetry = 0;
        // Counts the repetitions as used up: with retries at 3 the count becomes 3, so none is
        // left.
        held->retryCount = static_cast<uint8_t>(held->retries);
    } else {
        held->transportState = wComTransport_State_Finished;
    }
}

// A type-11 message of this transfer with the held message's header.
int CreateSegment(S* s, int bodySize, uint32_t address, uint32_t size, ComMessage** out) {
    // Read without a test, because Work goes to Remove before any sending step when the held
    // message is gone.
    const ComMessage* held = s->m_Message;
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(s->m_Device, 11, bodySize, &m) != 0) return -1;
    m->sequence = held->sequence;
    m->network = held->network;
    m->destination = held->destination;
    m->sessionID = held->sessionID;
    m->sessionInstance = held->sessionInstance;
    m->method = held->method;
    m->ackRequested = held->ackRequested;
    m->contentType = held->contentType;
    m->service = held->service;
    m->hop = held->hop;
    m->isSigned = held->isSigned;
    m->isRSA = held->isRSA;
    m->isAES = held->isAES;
    std::memcpy(m->signer, held->signer, sizeof m->signer);
    // The source is this device's own ID, not a copy of the held message's source; the receiver
    // names a transfer by source and segment ID together.
    m->source = s->m_Device->m_DeviceID;
    m->segmentID = s->m_SegmentID;
    m->address = address;
    m->segmentSize = size;
    *out = m;
    return 0;
}

// Registers the callback and submits. 0; -1 (the message is destroyed).
int Submit(S* s, ComMessage* m, ComMessage_Callback callback) {
    wComTransport* t = s->m_Device->m_Transport;
    if (ComMessage_SetCallback(m, callback, s) != 0) {
        // Not counted in m_Busy yet: without the callback, the end of this message would not be
        // heard here.
        wComTransport_DestroyMessage(t, m);
        return -1;
    }
    // Counted from here: the message's end (event 12) reaches this callback whatever happens.
    ++s->m_Busy;
    // Each segment takes the time-out and repetitions of the held message. When the transport
    // refuses it, destroying it raises the end event, which lowers m_Busy again, so there is no
    // decrement here.
    if (wComTransport_SendMessage(t, m, s->m_Message->timeout, s->m_Message->retries) != 0) {
        wComTransport_DestroyMessage(t, m);
        return -1;
    }
    return 0;
}

// Leaves the state as it was, so Work tries the same step again after 1000 ms until the deadline
// passes. The message is null when Submit has already destroyed it.
void Failed(S* s, ComMessage* m, uint64_t now) {
    std::printf("wComSegmentSender error! State: %s\r\n", StateName(s->m_State));
    if (m) wComTransport_DestroyMessage(s->m_Device->m_Transport, m);
    s->m_WaitTime = now + wComSegmentSender_RetryWaitMS;
}

void SendRequest(S* s, uint64_t now) {
    ComMessage* held = s->m_Message;
    ComMessage* m = nullptr;
    if (CreateSegment(s, wComSegmentSender_RequestBodySize, 0, held->buffer.m_DataSize, &m) != 0) {
        s->m_WaitTime = now + wComSegmentSender_ShortWaitMS;
        return;
    }
    // The idle time-out told to the receiver grows with the message's own: 1000 ms gives 2 * (1000
    // + 1000) = 4000 ms. The field has 32 bits, so a larger value is capped.
    const uint64_t idle = 2 * (held->timeout + 1000);
    // The results are or-ed together, so one failed write is enough to make r non-zero and the
    // half-filled request is destroyed.
    int r = Buffer_AddUInt8(&m->buffer, wComSegment_Version);
    r |= Buffer_AddUInt8(&m->buffer, static_cast<uint8_t>(held->type));
    r |= Buffer_AddComValue(&m->buffer, &held->messageID);
    r |= Buffer_AddUInt32(&m->buffer, idle > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(idle));
    if (r != 0) return Failed(s, m, now);
    if (Submit(s, m, wComSegmentSender_RequestCallback) != 0) return Failed(s, nullptr, now);
    s->m_State = wComSegmentSender_State_Requesting;
    Report(s, 4, m, now);
}

void SendPiece(S* s, uint64_t now) {
    ComMessage* held = s->m_Message;
    const Buffer& body = held->buffer;
    // Nothing is left to cut, so this pass only changes the state and the confirmation goes out on
    // the next one.
    if (body.m_BytesLeft == 0) {
        s->m_State = wComSegmentSender_State_Confirm;
        return;
    }
    ComMessage* m = nullptr;
    const uint32_t offset = Buffer_GetReadAddress(&body);
    // One is added so that address 0 stays free for the request: offset 0 travels as address 1,
    // offset 199 as address 200. Size 0 tells a piece from the confirmation, which also has
    // address 1.
    if (CreateSegment(s, -1, offset + 1, 0, &m) != 0) {
        s->m_WaitTime = now + wComSegmentSender_ShortWaitMS;
        return;
    }
    // The header is complete now, so the room below is known for this very message.
    const int room = wComTransport_GetMaxSize(s->m_Device->m_Transport, m) - 1;
    // The version byte has been taken off the room. With a maximum of 200 the room is 199: 500
    // bytes left give a piece of 199, 120 bytes left go whole. A room of zero or less gives 0,
    // which counts as a failure below.
    const uint32_t piece = room > 0 ? std::min<uint32_t>(body.m_BytesLeft, static_cast<uint32_t>(room)) : 0;
    if (piece == 0 || Buffer_AddUInt8(&m->buffer, wComSegment_Version) != 0 ||
        Buffer_AddBuffer(&m->buffer, body.m_ReadPtr, piece) != 0)
        return Failed(s, m, now);
    // The read position is not moved here. TransferCallback moves it once the receiver reports the
    // bytes written, so a piece that times out is sent again from the same offset.
    if (Submit(s, m, wComSegmentSender_TransferCallback) != 0) return Failed(s, nullptr, now);
    s->m_State = wComSegmentSender_State_Transfering;
    Report(s, 5, m, now);
}

void SendConfirm(S* s, uint64_t now) {
    ComMessage* m = nullptr;
    // The size is the whole body length again, as in the request, which sets this message apart
    // from the first piece.
    if (CreateSegment(s, 1, 1, s->m_Message->buffer.m_DataSize, &m) != 0) {
        s->m_WaitTime = now + wComSegmentSender_ShortWaitMS;
        return;
    }
    if (Buffer_AddUInt8(&m->buffer, wComSegment_Version) != 0) return Failed(s, m, now);
    if (Submit(s, m, wComSegmentSender_ConfirmCallback) != 0) return Failed(s, nullptr, now);
    s->m_State = wComSegmentSender_State_Confirming;
    Report(s, 5, m, now);
}

// Each callback asks this before it looks at the state, because a segment message may end long
// after the state has moved on and must still be counted down. The test for zero keeps the
// unsigned count from wrapping.
bool Finished(int event, S* s) {
    if (event != wComTransport_Event_Finished) return false;
    if (s->m_Busy > 0) --s->m_Busy;
    return true;
}

}  // namespace

int wComSegmentSender_Initialize(S* s, wComDevice* device, const ComValue* segmentID, ComMessage* message) {
    std::memset(s, 0, sizeof *s);
    // The arguments are checked before the message is touched, so after -1 it is still in the
    // state the caller gave it.
    if (!segmentID || segmentID->type == ComValue_Type_NONE || !message || !device) return -1;
    s->m_Device = device;
    s->m_SegmentID = *segmentID;
    s->m_Message = message;
    s->m_State = wComSegmentSender_State_Initiated;
    message->transportState = wComTransport_State_Held;
    (void)ComMessage_SetCallback(message, HeldCallback, s);
    return 0;
}

int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* message, S** out) {
    auto* s = static_cast<S*>(wAlloc(sizeof(S)));
    if (!s) return -1;
    if (wComSegmentSender_Initialize(s, device, segmentID, message) != 0) {
        wFree(s);
        return -2;
    }
    s->m_Allocated = 1;
    *out = s;
    return 0;
}

void wComSegmentSender_Work(S* s, uint64_t now) {
    if (s->m_State == wComSegmentSender_State_Dispose) return;
    // Done and the states after it have an outcome already; the deadline must not turn them into a
    // time-out.
    const bool ended = s->m_State >= wComSegmentSender_State_Done;
    if (s->m_Deadline == 0) {
        // With a message time-out of 1000 ms the span is 2000 + 2 * 1000 = 4000 ms.
        s->m_Deadline = now + Span(s->m_Message);
    } else if (now >= s->m_Deadline && !ended) {
        // Taken even while a wait is running, and the event is reported in this same pass. Answers
        // that come later no longer match a waiting state and change nothing.
        s->m_State = wComSegmentSender_State_Timeout;
    } else if (s->m_WaitTime != 0 && now < s->m_WaitTime) {
        return;
    }
    s->m_WaitTime = 0;

    if (s->m_State == wComSegmentSender_State_Remove) {
        // Its segment messages still call back here until the transport frees them.
        if (s->m_Busy > 0) return;
        // m_Delivered is set in the Done step alone, so a transfer that timed out or failed is
        // given back as not delivered.
        GiveBack(s, now, s->m_Delivered == 1);
        s->m_State = wComSegmentSender_State_Dispose;
        return;
    }
    if (!s->m_Message) {
        s->m_State = wComSegmentSender_State_Remove;
        return;
    }
    switch (s->m_State) {
        case wComSegmentSender_State_Initiated:
            s->m_Deadline = now + Span(s->m_Message);
            Report(s, 3, nullptr, now);
            s->m_State = wComSegmentSender_State_Request;
            break;
        case wComSegmentSender_State_Request: SendRequest(s, now); break;
        case wComSegmentSender_State_Transfer: SendPiece(s, now); break;
        case wComSegmentSender_State_Confirm: SendConfirm(s, now); break;
        case wComSegmentSender_State_Done:
            // Each outcome is reported first and the message given back on a later pass, so its
            // callbacks hear the end of the transfer while it is still held.
            Report(s, 8, nullptr, now);
            s->m_Delivered = 1;
            s->m_State = wComSegmentSender_State_Remove;
            break;
        case wComSegmentSender_State_Timeout:
            Report(s, 10, nullptr, now);
            s->m_State = wComSegmentSender_State_Remove;
            break;
        case wComSegmentSender_State_Error:
            Report(s, 11, nullptr, now);
            s->m_State = wComSegmentSender_State_Remove;
            break;
        default: break;  // waiting for an answer: the callbacks move on
    }
}

int wComSegmentSender_RequestCallback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* s = static_cast<S*>(user);
    if (Finished(event, s)) return 0;
    // An answer that comes when no request is waiting still returns 1, like one that was used, but
    // leaves the state alone.
    if (s->m_State != wComSegmentSender_State_Requesting) return event == wComTransport_Event_Answer ? 1 : 0;
    if (event == wComTransport_Event_Timeout || event == wComTransport_Event_Cancelled) {
        std::printf(event == wComTransport_Event_Timeout
                        ? "wComSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT\r\n"
                        : "wComSegmentSender_RequestCallback: ComMessage_Event_ERROR\r\n");
        // The deadline is not moved, so requests that stay unanswered end in Timeout.
        Wait(s, wComSegmentSender_State_Request, now, wComSegmentSender_RetryWaitMS);
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    Buffer in = answer->buffer;  // read a copy: the answer belongs to the transport
    uint8_t status = 0, allow = 0, reason = 0;
    // Each branch reads one byte further, and only as far as the bytes before it allow. An answer
    // that cannot be read or has a non-zero status falls through to the retry at the end.
    if (Buffer_ReadUInt8(&in, &status) != 0) {
        std::printf("wComSegment_RequestCallback: Buffer_Read success error!\r\n");
    } else if (status != 0) {
        std::printf("wComSegment_RequestCallback: success = %i\r\n", status);
    } else if (Buffer_ReadUInt8(&in, &allow) != 0) {
        std::printf("wComSegment_RequestCallback: Buffer_Read allow error!\r\n");
    } else if (allow > 1) {
        std::printf("wComSegment_RequestCallback: allow = %u\r\n", allow);
    } else if (allow == 0) {
        s->m_Allow = 0;
        // Acceptance is progress and opens a new span for the first piece.
        s->m_Deadline = now + Span(s->m_Message);
        s->m_State = wComSegmentSender_State_Transfer;
        return 1;
    } else if (Buffer_ReadUInt8(&in, &reason) != 0) {
        std::printf("wComSegment_RequestCallback: Buffer_Read reason error!\r\n");
    } else if (reason > wComSegmentSender_Denied_UnSupported) {
        std::printf("wComSegment_RequestCallback: reason = %u\r\n", reason);
    } else {
        s->m_Allow = 1;
        std::printf("wComSegment_RequestCallback: denied > %s\r\n", wComSegmentSender_DeniedReason_PRI[reason]);
        // A transfer that is too large or not supported will not be taken later either.
        if (reason == wComSegmentSender_Denied_TooLarge || reason == wComSegmentSender_Denied_UnSupported) {
            s->m_State = wComSegmentSender_State_Error;
            return 1;
        }
    }
    // A denial for lack of memory, or without a reason, may pass, so the request is repeated after
    // 1000 ms within the same deadline.
    Wait(s, wComSegmentSender_State_Request, now, wComSegmentSender_RetryWaitMS);
    return 1;
}

int wComSegmentSender_TransferCallback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* s = static_cast<S*>(user);
    if (Finished(event, s)) return 0;
    if (s->m_State != wComSegmentSender_State_Transfering) return event == wComTransport_Event_Answer ? 1 : 0;
    if (event == wComTransport_Event_Timeout || event == wComTransport_Event_Cancelled) {
        std::printf(event == wComTransport_Event_Timeout
                        ? "wComSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT\r\n"
                        : "wComSegmentSender_TransferCallback: ComMessage_Event_ERROR\r\n");
        Wait(s, wComSegmentSender_State_Transfer, now, wComSegmentSender_ShortWaitMS);
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    Buffer in = answer->buffer;
    uint8_t status = 0;
    uint32_t written = 0;
    if (Buffer_ReadUInt8(&in, &status) != 0) {
        std::printf("wComSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
    } else if (status != 0) {
        std::printf("wComSegmentSender_TransferCallback: success = %i\r\n", status);
    } else if (Buffer_ReadUInt32(&in, &written) != 0) {
        std::printf("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
    } else if (written == 0) {
        // Zero bytes written would send the same piece again without progress, so it ends the
        // transfer instead.
        std::printf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else if (!s->m_Message) {
        std::printf("wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
    } else if (Buffer_ForwardRead(&s->m_Message->buffer, written) != 0) {
        // More than is left to send: the receiver does not count what it was sent.
        std::printf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else {
        // The read position has moved by the reported count, which may be less than the piece:
        // after 150 of 199 bytes the next piece starts at offset 150. The deadline limits each
        // step, not the whole transfer.
        s->m_Deadline = now + Span(s->m_Message);
        s->m_State = wComSegmentSender_State_Transfer;
        return 1;
    }
    // Unlike a bad answer to the request, a bad answer to a piece is not retried; Work reports the
    // error after 100 ms.
    Wait(s, wComSegmentSender_State_Error, now, wComSegmentSender_ShortWaitMS);
    return 1;
}

int wComSegmentSender_ConfirmCallback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* s = static_cast<S*>(user);
    if (Finished(event, s)) return 0;
    if (s->m_State != wComSegmentSender_State_Confirming) return event == wComTransport_Event_Answer ? 1 : 0;
    if (event == wComTransport_Event_Timeout || event == wComTransport_Event_Cancelled) {
        std::printf("wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT\r\n");
        // Only the confirmation is repeated; the pieces already written stay valid.
        Wait(s, wComSegmentSender_State_Confirm, now, wComSegmentSender_ShortWaitMS);
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    Buffer in = answer->buffer;
    uint8_t status = 0;
    if (Buffer_ReadUInt8(&in, &status) != 0) {
        std::printf("wComSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
        Wait(s, wComSegmentSender_State_Confirm, now, wComSegmentSender_ShortWaitMS);
    } else if (status != 0) {
        std::printf("wComSegmentSender_ConfirmCallback: success = %i\r\n", status);
        // The receiver lacks bytes: the whole transfer starts again, from the first byte.
        if (s->m_Message) Buffer_ResetRead(&s->m_Message->buffer);
        // Goes back to the request, not to the first piece, so the receiver is asked again. The
        // deadline moves only when that request is accepted.
        Wait(s, wComSegmentSender_State_Request, now, wComSegmentSender_ShortWaitMS);
    } else {
        s->m_State = wComSegmentSender_State_Done;
    }
    return 1;
}

void wComSegmentSender_RemoveCallbacks(S*, void*) {}

// Takes the sender's slot out of the held message, so no later event of that message reaches a
// sender that is gone.
int wComSegmentSender_Dispose(S* s) {
    LeaveHeld(s);
    s->m_State = wComSegmentSender_State_Dispose;
    return wComSegmentSender_State_Dispose;
}

// Segment messages carry this pointer as their callback's user, so they must have ended or lost
// their callbacks before the memory is freed.
void wComSegmentSender_DisposePtr(S** s) {
    if (!s || !*s) return;
    (void)wComSegmentSender_Dispose(*s);
    wFree(*s);
    *s = nullptr;
}
