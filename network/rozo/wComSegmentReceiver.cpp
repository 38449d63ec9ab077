/*
 * Reassembles a large message that a peer sends in pieces and hands it to the transport as one
 * message. A request opens the assembly and reserves its bytes against the device's budget, data
 * pieces fill the buffer, and a confirmation delivers it. wComSegmentReceiver_MessageReceived
 * picks the step from the address and size fields, while wComSegmentReceiver_Work, called
 * repeatedly with the time, moves a finished, failed or silent transfer to Remove and then
 * Dispose. The device must outlive its receivers, because releasing one gives the reserved bytes
 * back to it.
 */
#include "network/rozo/wComSegmentReceiver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/Memory.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSegmentSender.h"
#include "network/rozo/wComTransport.h"

// Indexed directly by m_State, so the order of the names must follow the values of the states.
const char* const wComSegmentReceiver_State_PRI[8] = {"Initiated", "Requested", "Receiving", "Done",
                                                      "Timeout",   "Error",     "Remove",    "Dispose"};

namespace {

using R = wComSegmentReceiver;

// A peer states how long the receiver waits between its messages; it is held to this.
constexpr uint32_t kMaxIdleMS = 120000;

// Request answer status.
constexpr uint8_t kReqAccepted = 0, kReqBusy = 1, kReqNoVersion = 2, kReqBadVersion = 3, kReqBadType = 4,
                  kReqNoMemory = 5, kReqNoRequest = 6;
// Data and confirmation answer status.
constexpr uint8_t kOK = 0, kNoVersion = 1, kBadVersion = 2, kNotWritten = 3;

struct Texts {
    const char* create;
    const char* queue;
};
constexpr Texts kRequestTexts{"Failed to initialize wComSegment. Failed to create response message!\r\n",
                              "Failed to initialize wComSegment. Failed to add response message to queue!\r\n"};
constexpr Texts kDataTexts{
    "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!\r\n",
    "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!\r\n"};
constexpr Texts kConfirmTexts{"Failed to initialize wComSegment. Failed to create confirm message!\r\n",
                              "Failed to initialize wComSegment. Failed to add confirm message to queue!\r\n"};

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// Answers a segment message with the given bytes: 1; -2 not created; -3 not queued.
int Answer(wComDevice* d, const ComMessage* to, const uint8_t* bytes, uint32_t n, const Texts& texts) {
    ComMessage* answer = nullptr;
    if (wComDevice_CreateResponseMessage(d, static_cast<int>(n), to, &answer) != 0) {
        std::printf("%s", texts.create);
        return -2;
    }
    if (Buffer_AddBuffer(&answer->buffer, bytes, n) != 0 ||
        wComDevice_SendMessage(d, answer, wComSegmentReceiver_AnswerTimeoutMS, 1) != 0) {
        // Reached when either filling or queueing fails, so the answer is destroyed here; after a
        // successful send it is not touched again.
        wComDevice_DestroyMessage(d, answer);
        std::printf("%s", texts.queue);
        return -3;
    }
    return 1;
}

// Gives the reservation back and frees the message's content, but leaves m_Message set: OnConfirm
// needs it non-null to tell a finished transfer from one that never started. Clearing m_Reserved
// keeps a later call from returning the same bytes twice, since OnConfirm, Work and Dispose may
// all call this for one receiver.
void Release(R* r) {
    if (r->m_Device && r->m_Reserved) r->m_Device->m_SegmentBytes -= std::min(r->m_Reserved, r->m_Device->m_SegmentBytes);
    r->m_Reserved = 0;
    if (r->m_Message) ComMessage_Free(r->m_Message);
}

// The local request an assembled answer belongs to, looked up afresh: the transport may have
// finished it meanwhile.
ComMessage* LocalRequest(R* r) {
    if (!r->m_Message || r->m_RequestType != 9 || !r->m_Device || !r->m_Device->m_Transport) return nullptr;
    ComMessage* request = nullptr;
    if (wComTransport_GetRequestMessage(r->m_Device->m_Transport, r->m_Message, &request) != 0) return nullptr;
    return request;
}

// The request of an assembled answer hears of the progress, and its own time-out starts again.
void Progress(R* r, uint64_t now) {
    ComMessage* request = LocalRequest(r);
    if (!request) return;
    (void)ComMessage_EventCallback(request, 7, r->m_Message, now);
    request->sendTime = now;
}

bool TypeAllowed(uint8_t type) {
    // Segment messages do not travel inside segment messages.
    return type >= 1 && type <= 10;
}

// Opens the assembly from the request's body, which holds version, type, message ID and idle time
// in that order, and returns the status byte for the answer. A failure before m_Message is set
// leaves no reservation behind.
uint8_t StartAssembly(R* r, const ComMessage* m, uint64_t now) {
    Buffer in = m->buffer;
    uint8_t version = 0, type = 0;
    ComValue id;
    uint32_t idle = 0;
    if (Buffer_ReadUInt8(&in, &version) != 0) return kReqNoVersion;
    if (version != wComSegment_Version) return kReqBadVersion;
    if (Buffer_ReadUInt8(&in, &type) != 0 || !TypeAllowed(type)) return kReqBadType;
    if (Buffer_ReadComValue(&in, &id) != 0 || Buffer_ReadUInt32(&in, &idle) != 0) return kReqNoVersion;
    // Admission comes before the allocation, so a refused transfer costs no buffer. This
    // receiver's m_Reserved is still 0 here, so it does not count itself among the open ones.
    if (wComSegmentReceiver_Admit(r->m_Device, m) != 0) return kReqNoMemory;

    ComMessage* a = nullptr;
    if (ComMessage_InitializePtr(type, static_cast<int>(m->segmentSize), &a) != 0) return kReqNoMemory;
    // The header fields of the request are taken over for the assembled message; its type and
    // message ID come from the request's body instead.
    a->ackRequested = m->ackRequested;
    a->contentType = m->contentType;
    a->service = m->service;
    a->sequence = m->sequence;
    a->network = m->network;
    a->source = m->source;
    a->destination = m->destination;
    a->sessionID = m->sessionID;
    a->sessionInstance = m->sessionInstance;
    a->method = m->method;
    a->segmentID = m->segmentID;
    a->address = m->address;
    a->segmentSize = m->segmentSize;
    a->hop = m->hop;
    a->isSigned = m->isSigned;
    a->isRSA = m->isRSA;
    a->isAES = m->isAES;
    std::memcpy(a->signer, m->signer, sizeof a->signer);
    a->messageID = id;
    r->m_Message = a;
    r->m_Total = m->segmentSize;
    r->m_Received = 0;
    r->m_RequestType = type;
    r->m_RequestMessageID = id;
    // For example, 0 gives the default, 5000 stays 5000 and 300000 becomes 120000.
    r->m_IdleTimeout = idle == 0 ? wComSegmentReceiver_DefaultIdleMS : std::min(idle, kMaxIdleMS);
    r->m_Reserved = m->segmentSize;
    r->m_Device->m_SegmentBytes += r->m_Reserved;
    r->m_State = wComSegmentReceiver_State_Requested;
    // The lookup reads m_Message and m_RequestType, so it has to follow their assignment. If no
    // local request is waiting, Release undoes the reservation just made.
    if (type == 9) {
        if (!LocalRequest(r)) {
            Release(r);
            return kReqNoRequest;
        }
        Progress(r, now);
    }
    return kReqAccepted;
}

// Starts the assembly on the first request and recognises a repeat afterwards. An accepted request
// is answered with two bytes, 0 and 0, a refused one with its status byte alone, and only
// acceptance moves the deadline.
int OnRequest(R* r, const ComMessage* m, uint64_t now) {
    uint8_t status;
    if (r->m_Message) {
        // The same request again (its answer was lost, or the sender starts over): accepted
        // again, and the assembly starts from the first byte. Anything else under this segment
        // ID is another transfer.
        Buffer in = m->buffer;
        uint8_t version = 0, type = 0;
        ComValue id;
        const bool same = (r->m_State == wComSegmentReceiver_State_Requested ||
                           r->m_State == wComSegmentReceiver_State_Receiving) &&
                          m->segmentSize == r->m_Total && Buffer_ReadUInt8(&in, &version) == 0 &&
                          Buffer_ReadUInt8(&in, &type) == 0 && type == r->m_RequestType &&
                          Buffer_ReadComValue(&in, &id) == 0 && Same(id, r->m_RequestMessageID);
        status = same ? kReqAccepted : kReqBusy;
        // With the count back at 0, OnData refuses later pieces until the sender has begun again
        // at address 1; the bytes already in the buffer are overwritten.
        if (same) r->m_Received = 0;
    } else {
        status = StartAssembly(r, m, now);
        if (status != kReqAccepted) r->m_State = wComSegmentReceiver_State_Error;
    }
    const uint8_t bytes[2] = {status, 0};
    const int a = Answer(r->m_Device, m, bytes, status == kReqAccepted ? 2 : 1, kRequestTexts);
    if (status == kReqAccepted) r->m_Deadline = now + r->m_IdleTimeout;
    return a;
}

// Stores one piece and answers with a status, followed by the number of bytes written if that
// succeeded. Pieces may repeat or overlap but not skip ahead. Outside Requested and Receiving a
// piece gets no answer.
int OnData(R* r, ComMessage* m, uint64_t now) {
    if (r->m_State == wComSegmentReceiver_State_Initiated || !r->m_Message) {
        std::printf("Warning! SegmentReceiver received transfer segment before request message!\r\n");
        r->m_State = wComSegmentReceiver_State_Error;
        return 1;
    }
    if (r->m_State != wComSegmentReceiver_State_Requested && r->m_State != wComSegmentReceiver_State_Receiving) {
        std::printf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
                    wComSegmentReceiver_State_PRI[r->m_State]);
        return 1;
    }
    r->m_State = wComSegmentReceiver_State_Receiving;
    Buffer in = m->buffer;
    uint8_t version = 0;
    uint8_t bytes[5] = {kOK, 0, 0, 0, 0};
    uint32_t n = 1;
    if (Buffer_ReadUInt8(&in, &version) != 0) {
        bytes[0] = kNoVersion;
    } else if (version != wComSegment_Version) {
        bytes[0] = kBadVersion;
    } else {
        // Addresses count from 1, because 0 marks a request, and wComSegment_KindOf has ruled out
        // 0 for data. The 64-bit type keeps offset + piece from wrapping before it is compared
        // with the total.
        const uint64_t offset = uint64_t{m->address} - 1;
        const uint32_t piece = in.m_BytesLeft;
        // A piece lies inside the announced total and leaves no gap: what the confirmation
        // delivers is then exactly what arrived.
        int written = -1;
        // With a total of 1000 and 400 received, address 401 with 300 bytes gives offset 400 and
        // end 700 and is written; address 402 gives offset 401 and is refused as a gap.
        if (piece > 0 && offset <= r->m_Received && offset + piece <= r->m_Total)
            written = Buffer_WriteBuffer(&r->m_Message->buffer, static_cast<uint32_t>(offset), in.m_ReadPtr, piece);
        if (written < 1) {
            std::printf("Failed to write received segment into buffer! Errorocode: %i\r\n", written);
            bytes[0] = kNotWritten;
        } else {
            // The maximum keeps a repeated early piece from lowering the count: after 700 bytes, a
            // repeat of the first 300 leaves it at 700.
            r->m_Received = std::max<uint32_t>(r->m_Received, static_cast<uint32_t>(offset) + static_cast<uint32_t>(written));
            (void)Memory_UInt32ToBuffer(bytes + 1, static_cast<uint32_t>(written));
            n = 5;
        }
    }
    const int a = Answer(r->m_Device, m, bytes, n, kDataTexts);
    r->m_Deadline = now + r->m_IdleTimeout;
    Progress(r, now);
    return a;
}

// Delivers the message once the announced total, the confirmed size and the received count agree.
// A premature confirmation gets kNotWritten and leaves the assembly as it is, so the sender can
// still send the rest and confirm again.
int OnConfirm(R* r, const ComMessage* m, uint64_t now) {
    if (!r->m_Message) {
        r->m_State = wComSegmentReceiver_State_Error;
        return 1;
    }
    uint8_t status = kOK;
    if (r->m_State == wComSegmentReceiver_State_Done) {
        // Its answer was lost: the message was delivered already and is not delivered again.
    } else {
        Buffer in = m->buffer;
        uint8_t version = 0;
        if (Buffer_ReadUInt8(&in, &version) != 0) status = kNoVersion;
        else if (version != wComSegment_Version) status = kBadVersion;
        else if (m->segmentSize != r->m_Total || r->m_Received != r->m_Total ||
                 (r->m_State != wComSegmentReceiver_State_Requested && r->m_State != wComSegmentReceiver_State_Receiving))
            status = kNotWritten;
        if (status == kOK) {
            ComMessage* a = r->m_Message;
            Buffer_Reset(&a->buffer);
            (void)Buffer_ForwardWrite(&a->buffer, r->m_Total);
            a->transportState = wComTransport_State_Received;
            a->sendTime = now;
            // Done is set before the hand-over, and Release comes after it: the transport needs
            // the content while it handles the message, and the bytes then return to the budget
            // without waiting for the idle time to end.
            r->m_State = wComSegmentReceiver_State_Done;
            if (r->m_Device->m_Transport) (void)wComTransport_MessageReceived(r->m_Device->m_Transport, a, now);
            Release(r);
        }
    }
    const int a = Answer(r->m_Device, m, &status, 1, kConfirmTexts);
    // This also runs for a repeated confirmation, so the finished receiver stays to answer a
    // further one.
    if (status == kOK) r->m_Deadline = now + r->m_IdleTimeout;
    return a;
}

}  // namespace

// Two header fields tell the segment messages apart. For a transfer of 1000 bytes, address 0 with
// size 1000 is the request, address 401 with size 0 is a piece, and a non-zero address with size
// 1000 is the confirmation.
int wComSegment_KindOf(const ComMessage* m) {
    if (m->address == 0) return m->segmentSize != 0 ? wComSegment_Kind_Request : wComSegment_Kind_None;
    return m->segmentSize == 0 ? wComSegment_Kind_Data : wComSegment_Kind_Confirm;
}

// Takes only a request as the first message and keeps just its segment ID and source. Nothing is
// assembled yet: the request must still go through wComSegmentReceiver_MessageReceived. m_Deadline
// stays 0, which Work reads as not yet set.
int wComSegmentReceiver_Initialize(R* r, wComDevice* device, const ComMessage* first) {
    std::memset(r, 0, sizeof *r);
    if (!first || wComSegment_KindOf(first) != wComSegment_Kind_Request) return -1;
    r->m_Device = device;
    r->m_State = wComSegmentReceiver_State_Initiated;
    r->m_PreviousState = r->m_State;
    r->m_IdleTimeout = wComSegmentReceiver_DefaultIdleMS;
    r->m_SegmentID = first->segmentID;
    r->m_Source = first->source;
    return 0;
}

int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first, R** out) {
    auto* r = static_cast<R*>(wAlloc(sizeof(R)));
    if (!r) return -1;
    if (wComSegmentReceiver_Initialize(r, device, first) != 0) {
        wFree(r);
        return -2;
    }
    r->m_Allocated = 1;
    *out = r;
    return 0;
}

// Returns 0 or the reason for a denial. Only receivers that hold a reservation are counted, so a
// finished one waiting for a repeated confirmation takes up no place.
int wComSegmentReceiver_Admit(const wComDevice* d, const ComMessage* request) {
    const uint32_t total = request->segmentSize;
    if (total > wComSegment_MaxTransferSize) return wComSegmentSender_Denied_TooLarge;
    uint32_t open = 0;
    LinkedList_Foreach(&d->m_SegmentReceivers, node) {
        const auto* r = static_cast<const R*>(node->item);
        open += r->m_Reserved != 0;
    }
    if (open >= wComSegment_MaxReceivers || d->m_SegmentBytes + total > wComSegment_MaxReservedBytes)
        return wComSegmentSender_Denied_OutOfMemory;
    return 0;
}

// The first byte is the same as for an accepted request; the second, 1 instead of 0, marks the
// denial, and the reason follows.
int wComSegmentReceiver_Deny(wComDevice* d, const ComMessage* request, uint8_t reason) {
    const uint8_t bytes[3] = {kReqAccepted, 1, reason};
    return Answer(d, request, bytes, sizeof bytes, kRequestTexts);
}

// Takes a segment message that has no receiver. Requests and confirmations get no answer here, and
// the result is 1 even if answering a data piece fails.
int wComSegmentReceiver_Stray(wComDevice* d, const ComMessage* m) {
    if (wComSegment_KindOf(m) == wComSegment_Kind_Data) {
        // The receiver is gone (timed out, or never was): the sender stops instead of repeating.
        std::printf("Warning! SegmentReceiver received transfer segment before request message!\r\n");
        const uint8_t status = kNotWritten;
        (void)Answer(d, m, &status, 1, kDataTexts);
    }
    return 1;
}

int wComSegmentReceiver_MessageReceived(R* r, ComMessage* m, uint64_t now) {
    int result = 1;
    switch (wComSegment_KindOf(m)) {
        case wComSegment_Kind_Request: result = OnRequest(r, m, now); break;
        case wComSegment_Kind_Data: result = OnData(r, m, now); break;
        case wComSegment_Kind_Confirm: result = OnConfirm(r, m, now); break;
        default:
            if (!r->m_Message) r->m_State = wComSegmentReceiver_State_Error;
            break;
    }
    return result;
}

// Before the deadline a running transfer is left alone, while Error moves on at once. After it, an
// unfinished transfer becomes Timeout and is released in the same call. Remove turns into Dispose
// one call later, so the owner can see both states.
void wComSegmentReceiver_Work(R* r, uint64_t now) {
    if (r->m_Deadline == 0) {
        r->m_Deadline = now + r->m_IdleTimeout;
    } else if (now < r->m_Deadline) {
        if (r->m_WaitTime != 0 && now < r->m_WaitTime) return;
        // A finished transfer waits out its idle time for a repeated confirmation.
        if (r->m_State == wComSegmentReceiver_State_Done) return;
    } else if (r->m_State != wComSegmentReceiver_State_Done && r->m_State != wComSegmentReceiver_State_Remove &&
               r->m_State != wComSegmentReceiver_State_Dispose) {
        r->m_State = wComSegmentReceiver_State_Timeout;
    }
    r->m_WaitTime = 0;
    r->m_PreviousState = r->m_State;
    switch (r->m_State) {
        case wComSegmentReceiver_State_Done:
        case wComSegmentReceiver_State_Timeout:
        case wComSegmentReceiver_State_Error:
            Release(r);  // a partial message is discarded here
            r->m_State = wComSegmentReceiver_State_Remove;
            break;
        case wComSegmentReceiver_State_Remove: r->m_State = wComSegmentReceiver_State_Dispose; break;
        default: break;
    }
}

void wComSegmentReceiver_RemoveCallbacks(R*, void*) {}

// Release comes first, because it still needs the message object that is disposed after it.
void wComSegmentReceiver_Dispose(R* r) {
    Release(r);
    if (r->m_Message) ComMessage_DisposePtr(&r->m_Message);
}

void wComSegmentReceiver_DisposePtr(R** r) {
    if (!r || !*r) return;
    wComSegmentReceiver_Dispose(*r);
    wFree(*r);
    *r = nullptr;
}
