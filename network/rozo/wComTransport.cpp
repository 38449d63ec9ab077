#include "network/rozo/wComTransport.h"

#include <stdlib.h>  // arc4random_buf

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"

namespace {

constexpr uint32_t kLocalBodySize = 500;

bool ExpectsReply(uint32_t type) {
    switch (type) {
        case 2: case 3: case 6: case 8: case 9: case 11: case 12: return true;
        default: return false;
    }
}

bool IsReply(uint32_t type) {
    switch (type) {
        case 3: case 4: case 7: case 9: case 10: case 12: case 13: return true;
        default: return false;
    }
}

bool IsAck(uint32_t type) { return type == 4 || type == 7 || type == 10 || type == 13; }

// The type a reply answers (3 answers 2, 4 acknowledges 3, ...); 0 for no reply type.
uint32_t RequestTypeOf(uint32_t replyType) {
    switch (replyType) {
        case 3: return 2;
        case 4: return 3;
        case 7: return 6;
        case 9: return 8;
        case 10: return 9;
        case 12: return 11;
        case 13: return 12;
        default: return 0;
    }
}

// The acknowledgement of an answer: 3 -> 4, 9 -> 10, 12 -> 13; 0 for anything else.
uint32_t AckTypeOf(uint32_t answerType) {
    switch (answerType) {
        case 3: return 4;
        case 9: return 10;
        case 12: return 13;
        default: return 0;
    }
}

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

void SetUI16(ComValue* v, uint16_t n) {
    ComValue_Clear(v);
    v->type = ComValue_Type_UI16;
    v->length = 2;
    v->value.ui16 = n;
}

// Events that end a message's life go to every callback, whatever the others answer: each holder
// must learn that its pointer is about to go stale.
void NotifyAll(ComMessage* m, int event, ComMessage* reply, uint64_t now) {
    for (int slot = ComMessage_CallbackSlots - 1; slot >= 0; --slot) {
        const ComMessage_CallbackSlot& c = m->callbacks[slot];
        if (c.func) (void)c.func(c.user, event, m, reply, now);
    }
}

void Finish(ComMessage* m) { m->transportState = wComTransport_State_Finished; }

int Enqueue(wComTransport* t, ComMessage* m) {
    if (LinkedList_AddLast(&t->m_Queue, m) != 0) return -1;
    return 0;
}

// Creates an acknowledgement (type `ackType`) of `of`, addressed back to its sender, and submits it.
int QueueAck(wComTransport* t, const ComMessage* of, uint32_t ackType, int retries, bool withSegment) {
    ComMessage* ack = nullptr;
    if (wComTransport_CreateMessage(t, ackType, 0, &ack) != 0) return -1;
    ack->messageID = of->messageID;
    ack->sequence = of->sequence;
    ack->network = of->network;
    ack->sessionID = of->sessionID;
    ack->sessionInstance = of->sessionInstance;
    if (withSegment) {
        ack->segmentID = of->segmentID;
        ack->address = of->address;
        ack->segmentSize = of->segmentSize;
    }
    ack->source = of->destination;
    ack->destination = of->source;
    if (wComTransport_SendMessage(t, ack, wComTransport_AckTimeoutMS, retries) != 0) Finish(ack);
    return 0;
}

// A "UTC" time message: type 1 without network, source and destination, body u8 1 then a double.
void TakeTime(wComTransport* t, const ComMessage* m) {
    if (m->type != 1 || !IsNone(m->network) || !IsNone(m->source) || !IsNone(m->destination)) return;
    if (m->method.type != ComValue_Type_STRING || std::strncmp(m->method.value.text, "UTC", 4) != 0) return;
    Buffer peek = m->buffer;  // read a copy: the message is dispatched from the same position afterwards
    uint8_t tag = 0;
    double utc = 0;
    if (Buffer_ReadUInt8(&peek, &tag) != 0 || tag != 1 || Buffer_ReadDouble(&peek, &utc) != 0) return;
    t->m_UTC = utc;
}

// Whether a received message is for this device: its network (or either side without one), not
// sent by the device itself, and addressed to it or to all.
bool Concerns(const wComDevice* d, const ComMessage* m) {
    if (!IsNone(d->m_NetworkID) && !IsNone(m->network) && !Same(d->m_NetworkID, m->network)) return false;
    if (!IsNone(d->m_DeviceID) && Same(d->m_DeviceID, m->source)) return false;
    return IsNone(m->destination) || Same(m->destination, d->m_DeviceID);
}

// Offers a message to every device it concerns, each from the same body position. 1 when any
// device handled it.
int OfferToDevices(wComTransport* t, ComMessage* m, uint64_t now) {
    int handled = 0;
    const uint32_t at = Buffer_GetReadAddress(&m->buffer);
    // Devices are only marked while a message is handled and removed by the work pass, so the
    // walk stays valid; devices created meanwhile are offered the message too.
    LinkedList_Foreach(&t->m_Devices, node) {
        auto* d = static_cast<wComDevice*>(node->item);
        if (d->m_Disposing || !Concerns(d, m)) continue;
        const int r = Buffer_SetReadAddress(&m->buffer, at);
        if (r != 0) {
            std::printf("TR. Buffer_SetReadPtr: %i\r\n", r);
            ComMessage_Print("1. wBus_MessageReceived", m);
            break;
        }
        if (wComDevice_MessageReceived(d, m, now) == 1) handled = 1;
    }
    (void)Buffer_SetReadAddress(&m->buffer, at);
    return handled;
}

// Asks the devices from the cursor on for a message to send: 1 with `local` filled.
int NextFromDevices(wComTransport* t, ComMessage* local, uint64_t now) {
    while (t->m_DeviceCursor) {
        LinkedListNode* node = t->m_DeviceCursor;
        t->m_DeviceCursor = node->next;
        auto* d = static_cast<wComDevice*>(node->item);
        if (d->m_Disposing) continue;
        if (wComDevice_NextMessage(d, local, now) == 1) return 1;
        Buffer_Reset(&local->buffer);
    }
    return 0;
}

int ReceiveReply(wComTransport* t, ComMessage* reply, uint64_t now) {
    ComMessage* request = nullptr;
    if (wComTransport_GetRequestMessage(t, reply, &request) != 0) return 0;
    if (request->transportState == wComTransport_State_Finished) return 0;
    const bool held = request->transportState == wComTransport_State_Held;
    if (IsAck(reply->type)) {
        (void)ComMessage_EventCallback(request, wComTransport_Event_Ack, reply, now);
        if (!held) Finish(request);
        return 1;
    }
    const int answer = ComMessage_EventCallback(request, wComTransport_Event_Answer, reply, now);
    if (reply->ackRequested == 1) {
        const uint32_t ackType = AckTypeOf(reply->type);
        if (ackType) (void)QueueAck(t, reply, ackType, 0, true);
    }
    if (IsNone(request->destination)) {
        // Sent to all: more answers may come until its time-out, unless the sender has enough.
        if (answer == 1 && !held) Finish(request);
        return 1;
    }
    switch (answer) {
        case 2:
            break;
        case 3:
            if (!held) request->transportState = wComTransport_State_Sent;
            request->nextRetry = 0;
            break;
        default:
            if (!held) Finish(request);
            break;
    }
    return 1;
}

void WorkQueue(wComTransport* t, uint64_t now);

}  // namespace

int wComTransport_Initialize(wComTransport* t) {
    std::printf("wComTransport_Initialize: %p\r\n", static_cast<void*>(t));
    std::memset(t, 0, sizeof(*t));
    LinkedList_Initialize(&t->m_Queue);
    LinkedList_Initialize(&t->m_Devices);
    t->m_QueueLimit = wComTransport_QueueLimit;
    // Answers are matched on header fields alone; a predictable first ID would make them easy to forge.
    arc4random_buf(&t->m_MessageID, sizeof(t->m_MessageID));
    SetUI16(&t->m_SegmentID, 0);
    t->m_DeviceCursor = nullptr;
    t->m_UTC = 0;
    return 0;
}

int wComTransport_InitializePtr(wComTransport** out) {
    auto* t = static_cast<wComTransport*>(wAlloc(sizeof(wComTransport)));
    if (!t) return -1;
    if (wComTransport_Initialize(t) != 0) {
        wFree(t);
        return -2;
    }
    *out = t;
    return 0;
}

int wComTransport_GetMaxSize(void* user, ComMessage* message) {
    auto* t = static_cast<wComTransport*>(user);
    if (t->m_FuncLower.getMaxSize) return t->m_FuncLower.getMaxSize(t->m_FuncLower.user, message);
    return wComTransport_DefaultMaxSize;
}

uint16_t wComTransport_GetNextMessageID(wComTransport* t) { return t->m_MessageID++; }

void wComTransport_GetNextSegmentID(wComTransport* t, ComValue* out) {
    SetUI16(&t->m_SegmentID, static_cast<uint16_t>(t->m_SegmentID.value.ui16 + 1));
    *out = t->m_SegmentID;
}

int wComTransport_CreateMessage(wComTransport* t, uint32_t type, int bodySize, ComMessage** out) {
    if (t->m_Queue.count >= t->m_QueueLimit) {
        std::printf("Transport queue is full!\r\n");
        return 1;
    }
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, bodySize > 0 ? bodySize : -1, &m) != 0) return -1;
    m->transportState = wComTransport_State_Created;
    SetUI16(&m->messageID, wComTransport_GetNextMessageID(t));
    m->sendTime = SystemMonotonicMS();  // creation time until it is submitted
    if (Enqueue(t, m) != 0) {
        std::printf("FAILED 1!\r");
        ComMessage_DisposePtr(&m);
        return -2;
    }
    *out = m;
    return 0;
}

int wComTransport_CopyMessage(wComTransport* t, const ComMessage* source, ComMessage** out) {
    ComMessage* m = nullptr;
    if (wComTransport_CreateMessage(t, source->type, static_cast<int>(source->buffer.m_DataSize), &m) != 0) return -1;
    if (ComMessage_Copy(m, source) != 0) {
        wComTransport_DestroyMessage(t, m);
        return -1;
    }
    m->transportState = wComTransport_State_Created;
    *out = m;
    return 0;
}

int wComTransport_CreateReponseMessage(wComTransport* t, int bodySize, const ComMessage* request, ComMessage** out) {
    uint32_t type;
    switch (request->type) {
        case 2: type = 3; break;
        case 8: type = 9; break;
        case 11: type = 12; break;
        default: return -2;
    }
    if (t->m_Queue.count >= t->m_QueueLimit) {
        std::printf("Transport queue is full!\r\n");
        return 1;
    }
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, bodySize > 0 ? bodySize : -1, &m) != 0) return -1;
    m->transportState = wComTransport_State_Created;
    m->ackRequested = 0;
    m->messageID = request->messageID;
    m->sequence = request->sequence;
    m->network = request->network;
    m->sessionID = request->sessionID;
    m->sessionInstance = request->sessionInstance;
    m->method = request->method;
    m->segmentID = request->segmentID;
    m->address = request->address;
    m->segmentSize = request->segmentSize;
    m->source = request->destination;
    m->destination = request->source;
    m->sendTime = SystemMonotonicMS();
    if (Enqueue(t, m) != 0) {
        std::printf("FAILED 2!\r");
        ComMessage_DisposePtr(&m);
        return -3;
    }
    *out = m;
    return 0;
}

int wComTransport_SendMessage(wComTransport*, ComMessage* m, uint64_t timeoutMS, int retries) {
    if (m->transportState != wComTransport_State_Created) return 1;
    m->timeout = timeoutMS < wComTransport_MinTimeoutMS ? wComTransport_MinTimeoutMS : timeoutMS;
    m->retries = retries >= 2 ? retries : 0;
    m->sendTime = SystemMonotonicMS();
    m->retryCount = 0;
    m->nextRetry = m->retries >= 2 ? m->sendTime + m->timeout / static_cast<uint64_t>(m->retries) : 0;
    m->transportState = wComTransport_State_Queued;
    return 0;
}

int wComTransport_GetRequestMessage(wComTransport* t, const ComMessage* reply, ComMessage** request) {
    const uint32_t wanted = RequestTypeOf(reply->type);
    if (wanted == 0) return 1;
    const bool segmented = wanted == 11 || wanted == 12;
    LinkedList_Foreach(&t->m_Queue, node) {
        auto* m = static_cast<ComMessage*>(node->item);
        if (m->type != wanted) continue;
        if (!Same(m->source, reply->destination)) continue;
        if (segmented && (IsNone(m->segmentID) || IsNone(reply->segmentID) || !Same(m->segmentID, reply->segmentID)))
            continue;
        if (!Same(m->messageID, reply->messageID)) continue;
        if (!IsNone(m->destination) && !Same(m->destination, reply->source)) continue;
        *request = m;
        return 0;
    }
    return 1;
}

int wComTransport_NextMessage(void* user, ComMessage* out, uint64_t now) {
    auto* t = static_cast<wComTransport*>(user);
    LinkedList_Foreach(&t->m_Queue, node) {
        auto* m = static_cast<ComMessage*>(node->item);
        if (m->transportState != wComTransport_State_Queued) continue;
        if (m->sendTime + m->timeout <= now) continue;  // its time is up: the work pass ends it
        // A message that cannot fit below is refused here, where its sender still hears of it,
        // rather than reported as sent and dropped by the layer that builds the frame.
        const int room = wComTransport_GetMaxSize(t, m);
        if (room < 0 || m->buffer.m_DataSize > static_cast<uint32_t>(room) || ComMessage_Copy(out, m) != 0) {
            NotifyAll(m, wComTransport_Event_Cancelled, nullptr, now);
            Finish(m);
            continue;
        }
        out->timeout = m->timeout;
        m->transportState = (m->retries > 0 || ExpectsReply(m->type)) ? wComTransport_State_Sent
                                                                       : wComTransport_State_Finished;
        (void)ComMessage_EventCallback(m, m->retryCount == 0 ? wComTransport_Event_Sent : wComTransport_Event_Resent,
                                       nullptr, now);
        return 1;
    }

    // Nothing queued: ask the owner's raw callback first, then the devices in rotation. A device
    // that has nothing gives its turn to the next one within the same call.
    uint8_t area[kLocalBodySize];
    ComMessage local;
    ComMessage_Clear(&local);
    (void)Buffer_Set(&local.buffer, area, sizeof(area));
    int produced = 0;
    if (!t->m_DeviceCursor) {
        if (t->m_FuncOut.next && t->m_FuncOut.next(t->m_FuncOut.user, &local, now) == 1) {
            produced = 1;
        } else {
            ComMessage_Clear(&local);
            (void)Buffer_Set(&local.buffer, area, sizeof(area));
            t->m_DeviceCursor = t->m_Devices.first;
        }
    }
    if (!produced) produced = NextFromDevices(t, &local, now);
    if (!produced) return 0;
    if (ComMessage_Copy(out, &local) != 0) return 0;
    out->timeout = local.timeout;
    return 1;
}

int wComTransport_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* t = static_cast<wComTransport*>(user);
    if (IsReply(m->type)) return ReceiveReply(t, m, now);

    TakeTime(t, m);
    int handled = OfferToDevices(t, m, now);
    if (!handled && t->m_FuncOut.received) handled = t->m_FuncOut.received(t->m_FuncOut.user, m, now) == 1;
    if (!handled) return -3;
    if (m->type == 6 && QueueAck(t, m, 7, 1, false) != 0) return -3;
    return 1;
}

void wComTransport_DestroyMessage(wComTransport*, ComMessage* m) {
    if (m) Finish(m);
}

void wComTransport_RemoveCallbacks(wComTransport* t, void* user) {
    LinkedList_Foreach(&t->m_Queue, node) (void)ComMessage_RemoveCallback(static_cast<ComMessage*>(node->item), user);
}

void wComTransport_Work(wComTransport* t, uint64_t now) {
    WorkQueue(t, now);
    LinkedList_Foreach(&t->m_Devices, node) {
        auto* d = static_cast<wComDevice*>(node->item);
        if (!d->m_Disposing) {
            wComDevice_Work(d, now);
            continue;
        }
        // The rotation may point at this device's node: it starts again from the owner.
        t->m_DeviceCursor = nullptr;
        (void)LinkedList_Remove(&t->m_Devices, d);
        wComDevice_DisposePtr(&d);
        break;
    }
}

int wComTransport_CreateDevice(wComTransport* t, const ComValue* deviceID, const ComValue* networkID,
                               wComDevice** out) {
    wComDevice* d = nullptr;
    if (wComDevice_InitializePtr(t, deviceID, networkID, &d) != 0) return -1;
    if (LinkedList_AddLast(&t->m_Devices, d) != 0) {
        wComDevice_DisposePtr(&d);
        return -2;
    }
    std::printf("wComTransport_CreateDevice: %p > %p\r\n", static_cast<void*>(t), static_cast<void*>(d));
    if (out) *out = d;
    return 0;
}

int wComTransport_GetDevice(wComTransport* t, const ComValue* deviceID, const ComValue* networkID, wComDevice** out) {
    ComValue none;
    ComValue_Clear(&none);
    const ComValue& id = deviceID ? *deviceID : none;
    const ComValue& net = networkID ? *networkID : none;
    LinkedList_Foreach(&t->m_Devices, node) {
        auto* d = static_cast<wComDevice*>(node->item);
        if (d->m_Disposing || !Same(d->m_DeviceID, id) || !Same(d->m_NetworkID, net)) continue;
        if (out) *out = d;
        return 0;
    }
    return 1;
}

void wComTransport_RemoveDevice(wComTransport* t, wComDevice** device) {
    if (!device || !*device) return;
    std::printf("wComTransport_RemoveDevice: %p > %p\r\n", static_cast<void*>(t), static_cast<void*>(*device));
    wComDevice_Dispose(*device);
    *device = nullptr;
}

namespace {
void WorkQueue(wComTransport* t, uint64_t now) {
    // Messages appended by callbacks during the walk are visited in this pass as well; a message
    // moved to the end for a repetition is visited once more, where it is merely queued.
    LinkedList_Foreach(&t->m_Queue, node) {
        auto* m = static_cast<ComMessage*>(node->item);
        switch (m->transportState) {
            case wComTransport_State_Held:
                continue;
            case wComTransport_State_Created:
                if (now >= m->sendTime + wComTransport_UnsentLifetimeMS) {
                    NotifyAll(m, wComTransport_Event_Cancelled, nullptr, now);
                    Finish(m);
                }
                continue;
            case wComTransport_State_Finished: {
                NotifyAll(m, wComTransport_Event_Finished, nullptr, now);
                (void)LinkedList_Remove(&t->m_Queue, m);
                ComMessage_DisposePtr(&m);
                continue;
            }
            case wComTransport_State_Cancelled:
                NotifyAll(m, wComTransport_Event_Cancelled, nullptr, now);
                Finish(m);
                continue;
            default:
                break;
        }
        if (now >= m->sendTime + m->timeout) {
            const bool repetitionsDone = !ExpectsReply(m->type) && m->retries > 0 && m->retryCount + 1 >= m->retries;
            NotifyAll(m, repetitionsDone ? wComTransport_Event_RepetitionsDone : wComTransport_Event_Timeout, nullptr,
                      now);
            Finish(m);
            continue;
        }
        if (m->transportState == wComTransport_State_Sent && m->nextRetry != 0 && now >= m->nextRetry) {
            ++m->retryCount;
            if (m->retryCount < m->retries) {
                m->nextRetry = now + m->timeout / static_cast<uint64_t>(m->retries);
                m->transportState = wComTransport_State_Queued;
                if (LinkedList_MoveToEnd(&t->m_Queue, m) != 0) {
                    // Out of the queue and no room to put it back: it ends here, with its holders told.
                    NotifyAll(m, wComTransport_Event_Cancelled, nullptr, now);
                    NotifyAll(m, wComTransport_Event_Finished, nullptr, now);
                    ComMessage_DisposePtr(&m);
                }
            } else {
                // Every repetition went out: the message waits for its reply, or for its time-out,
                // which is reported when it comes, however the interval was rounded.
                m->nextRetry = 0;
            }
        }
    }
}
}  // namespace

void wComTransport_Dispose(wComTransport* t) {
    std::printf("wComTransport_Dispose: %p\r\n", static_cast<void*>(t));
    // Devices first: their segment senders leave the queue's messages before those are freed.
    while (t->m_Devices.count > 0) {
        auto* d = static_cast<wComDevice*>(LinkedList_RemoveFirst(&t->m_Devices));
        if (!d) break;
        wComDevice_DisposePtr(&d);
    }
    t->m_DeviceCursor = nullptr;
    // Detach each message before its callbacks run, so that nothing they do can reach it again.
    while (t->m_Queue.count > 0) {
        auto* m = static_cast<ComMessage*>(LinkedList_RemoveFirst(&t->m_Queue));
        if (!m) break;
        NotifyAll(m, wComTransport_Event_Finished, nullptr, SystemMonotonicMS());
        ComMessage_DisposePtr(&m);
    }
    (void)LinkedList_Dispose(&t->m_Queue);
    (void)LinkedList_Dispose(&t->m_Devices);
    t->m_DeviceCursor = nullptr;
}

void wComTransport_DisposePtr(wComTransport** t) {
    if (!t || !*t) return;
    wComTransport_Dispose(*t);
    wFree(*t);
    *t = nullptr;
}
