/*
 * Sends one client the samples of a time range, both ends first and then in ever finer steps
 * between them. SetFrame turns the range into a number of slots and restarts the walk; later task
 * passes take slot indexes from the walk, read them from the store and pack the filled ones into
 * Frame messages, until EndFrame closes the range. The walk's position is kept in the stream, so a
 * message can stop at any slot and the next one goes on from there. Heartbeats move the deadline;
 * once it passes, the work step returns 1 and the device destroys the stream.
 */
#include "devices/dovivo/DovivoVEStream.h"

#include <jansson.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/wrintf.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/dovivo/DovivoVEDevice.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"

namespace {

constexpr uint8_t kVersion = 1;
// Marks the bodies that carry samples; requests, answers and the start and end marks use kVersion.
constexpr uint8_t kFrameVersion = 2;

bool MethodIs(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, name, ComValue_AreaSize) == 0;
}

// Sends on the stream's session; a failed send is printed and the message released. 0, or -2.
int Send(wComSession* session, ComMessage* m) {
    const int r = wComSession_SendMessage(session, m, DovivoVEDevice_AnswerTimeoutMS, 1, nullptr, nullptr);
    if (r == 0) return 0;
    std::printf("wComSession_SendMessage: %i\r\n", r);
    wComSession_DestroyMessage(session, m);
    return -2;
}

// A message of its own to the client: u8 version and nothing else.
int SendMark(DovivoVEStream* s, const char* method) {
    ComMessage* m = nullptr;
    if (!s->m_Session || wComSession_CreateMessage(s->m_Session, nullptr, 5, method, -1, &m) != 0) return -1;
    if (Buffer_AddUInt8(&m->buffer, kVersion) != 0) {
        wComSession_DestroyMessage(s->m_Session, m);
        return -1;
    }
    return Send(s->m_Session, m);
}

// Heartbeat is answered with the version alone and SetFrame with version and status; without
// withStatus the status argument is ignored.
void Answer(DovivoVEStream* s, const ComMessage* request, int8_t status, bool withStatus) {
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(s->m_Session, -1, request, &a) != 0) return;
    int e = Buffer_AddUInt8(&a->buffer, kVersion);
    if (withStatus) e |= Buffer_AddInt8(&a->buffer, status);
    if (e != 0) {
        wComSession_DestroyMessage(s->m_Session, a);
        return;
    }
    (void)Send(s->m_Session, a);
}

// m_WalkEnds counts the ends dealt with: 0 none, 1 the first slot given, 2 the last one handled
// and the inner levels under way. m_SlotCount is not touched, so it has to be set for the new
// frame as well.
void ResetWalk(DovivoVEStream* s) {
    s->m_WalkEnds = 0;
    s->m_WalkStep = 0;
    s->m_WalkIndex = 0;
    s->m_Done = 0;
}

}  // namespace

int DovivoVEStream_InitializePtr(DovivoVEDevice* device, DovivoVE* store, const ComValue* remote,
                                 DovivoVEStream** out) {
    auto* s = static_cast<DovivoVEStream*>(WAllocator_Alloc(sizeof(DovivoVEStream)));
    if (!s) return -1;
    // A failed initialisation leaves no session behind, so freeing the record is enough.
    if (DovivoVEStream_Initialize(s, device, store, remote) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int DovivoVEStream_Initialize(DovivoVEStream* s, DovivoVEDevice* device, DovivoVE* store, const ComValue* remote) {
    std::memset(s, 0, sizeof *s);
    s->m_Device = device;
    s->m_Store = store;
    if (remote) s->m_Remote = *remote;
    uuid_Generate(&s->m_ID);
    s->m_IDValue.type = ComValue_Type_UUID;
    s->m_IDValue.length = 16;
    std::memcpy(s->m_IDValue.value.uuid, s->m_ID.data, 16);
    if (!device || !device->m_Session) return -1;
    if (wComSession_Spawn(device->m_Session, nullptr, nullptr, &s->m_IDValue, &s->m_Remote, &s->m_Session) != 0) {
        s->m_Session = nullptr;
        return -2;
    }
    // The session holds the record's address from here on, so the record must stay in place until
    // DovivoVEStream_Dispose.
    s->m_Session->m_Callbacks = {0, s, nullptr, DovivoVEStream_MessageReceived, DovivoVEStream_JSONMessageReceived};
    // This clears m_Done, so the line after it has to come second.
    ResetWalk(s);
    s->m_Done = 1;  // idle until a frame is set
    return 0;
}

int DovivoVEStream_SetFrame(DovivoVEStream* s, uint64_t from, uint64_t to) {
    if (to < from) return -1;
    const uint64_t i = s->m_Store ? s->m_Store->m_Interval : 0;
    if (i == 0) return -2;
    // Both ends are rounded down and the end then moves on by one interval, so the slot holding
    // `to` is included. With an interval of 1000, 2500 to 5200 becomes 2000 to 6000: four slots,
    // starting at 2000, 3000, 4000 and 5000.
    uint64_t start = from - from % i;
    uint64_t end = to - to % i;
    // Where adding an interval would overflow, the end becomes the largest multiple of the
    // interval that fits in 64 bits.
    end = end > UINT64_MAX - i ? UINT64_MAX - UINT64_MAX % i : end + i;
    // Only the store's own span can hold samples: a frame reaching beyond it walks that span.
    start = std::max(start, s->m_Store->m_StartTime);
    end = std::min(end, DovivoVE_GetEndTime(s->m_Store));
    // A range wholly outside the store gives zero slots. It is still accepted: no Frame goes out,
    // just the start and end marks.
    if (end < start) end = start;
    s->m_FrameStart = start;
    s->m_FrameEnd = end;
    s->m_SlotCount = (end - start) / i;
    // A new frame drops whatever was left of the walk of the previous one.
    ResetWalk(s);
    s->m_Sending = 1;
    std::printf("SetFrame: %llu - %llu totalPoints: %u\r\n", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end), static_cast<unsigned>(std::min<uint64_t>(s->m_SlotCount, UINT32_MAX)));
    return 0;
}

// Gives each slot index of the frame exactly once, then returns 0. For 10 slots the last index is
// 9 and the first step 8, so the order is 0, 9, then 8 (step 8), 4 (step 4), 2, 6 (step 2) and 1,
// 3, 5, 7 (step 1). The caller can stop after any index, since the position is in the stream.
int DovivoVEStream_NextSlot(DovivoVEStream* s, uint64_t* index) {
    if (s->m_Done) return 0;
    const uint64_t n = s->m_SlotCount;
    if (s->m_WalkEnds == 0 && n > 0) {
        s->m_WalkEnds = 1;
        *index = 0;
        return 1;
    }
    const uint64_t last = n > 0 ? n - 1 : 0;
    if (s->m_WalkEnds < 2) {
        s->m_WalkEnds = 2;
        // The coarsest level between the ends: the largest power of two below the last index.
        s->m_WalkStep = last >= 2 ? std::bit_floor(last - 1) : 0;
        s->m_WalkIndex = s->m_WalkStep;
        // With a single slot the last index is 0, which has been given already, so it is not
        // repeated.
        if (last > 0) {
            *index = last;
            return 1;
        }
    }
    // Each level visits the odd multiples of its step: every inner slot is one of exactly one.
    while (s->m_WalkStep > 0) {
        if (s->m_WalkIndex < last) {
            *index = s->m_WalkIndex;
            // The next odd multiple, or past the end when that would run over.
            uint64_t next = 0;
            // Odd multiples lie two steps apart, hence two additions. UINT64_MAX can never be
            // below the last index, so an overflow ends the level instead of wrapping round to a
            // slot already sent.
            if (__builtin_add_overflow(s->m_WalkIndex, s->m_WalkStep, &next) ||
                __builtin_add_overflow(next, s->m_WalkStep, &next))
                next = UINT64_MAX;
            s->m_WalkIndex = next;
            return 1;
        }
        // Half the step makes the first index of the next level its own odd multiple 1; at step 1
        // the division gives 0 and the walk is over.
        s->m_WalkStep /= 2;
        s->m_WalkIndex = s->m_WalkStep;
    }
    // Set when a caller asks beyond the final slot, not when that slot is handed out, so the end
    // is noticed one call later.
    s->m_Done = 1;
    return 0;
}

// Appends filled slots until the body is long enough, the lookups are used up or the walk ends.
// Returns 1 when the walk has ended, otherwise 0.
int DovivoVEStream_SetFrameBuffer(DovivoVEStream* s, Buffer* buffer) {
    const uint64_t i = s->m_Store->m_Interval;
    // The size is tested before a sample is added, so the body can pass
    // DovivoVEStream_FrameBodyBytes by up to one sample.
    for (uint32_t lookups = 0; buffer->m_DataSize < DovivoVEStream_FrameBodyBytes; lookups++) {
        // Empty slots count as lookups too, which bounds the time one pass spends in a sparse
        // range.
        if (lookups == DovivoVEStream_LookupsPerFrame) return 0;
        uint64_t index = 0;
        if (!DovivoVEStream_NextSlot(s, &index)) return 1;
        uint64_t t = s->m_FrameStart + index * i;
        ComValue value;
        // Empty or unreadable slots are skipped without a trace in the message; the client tells
        // gaps by the times that are absent.
        if (DovivoVE_GetValue(s->m_Store, &t, &value, 0) != 0) continue;
        // A sample goes in whole or not at all.
        uint8_t bytes[8 + 1 + ComValue_AreaSize + 1];
        Buffer sample;
        Buffer_Set(&sample, bytes, sizeof bytes);
        if (Buffer_AddUInt64(&sample, t) != 0 || Buffer_AddComValue(&sample, &value) != 0 ||
            Buffer_AddBuffer(buffer, bytes, sample.m_DataSize) != 0)
            return 0;
    }
    return s->m_Done ? 1 : 0;
}

int DovivoVEStream_SendStartFrame(DovivoVEStream* s) { return SendMark(s, "StartFrame"); }

int DovivoVEStream_SendEndFrame(DovivoVEStream* s) { return SendMark(s, "EndFrame"); }

int DovivoVEStream_SendNextFrame(DovivoVEStream* s) {
    if (!s->m_Session) return -1;
    Buffer body;
    if (Buffer_Allocate(&body, 512, 1) != 0) return -1;
    if (Buffer_AddUInt8(&body, kFrameVersion) != 0) {
        Buffer_Free(&body);
        return -1;
    }
    (void)DovivoVEStream_SetFrameBuffer(s, &body);
    // One byte is the version alone, meaning that no filled slot was found. The body is built
    // before the message, so such a stretch costs no message.
    if (body.m_DataSize <= 1) {
        Buffer_Free(&body);
        return 1;
    }
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s->m_Session, nullptr, 5, "Frame", -1, &m) != 0) {
        Buffer_Free(&body);
        return -1;
    }
    const int e = Buffer_AddBuffer(&m->buffer, body.m_Buffer, body.m_DataSize);
    Buffer_Free(&body);
    if (e != 0) {
        wComSession_DestroyMessage(s->m_Session, m);
        return -1;
    }
    return Send(s->m_Session, m);
}

int DovivoVEStream_Work(DovivoVEStream* s, uint64_t now) {
    // The initialisation has no clock, so the first pass starts the lifetime. A client that never
    // sends a heartbeat is dropped after DovivoVEStream_LifeMS.
    if (s->m_Deadline == 0) s->m_Deadline = now + DovivoVEStream_LifeMS;
    if (now > s->m_Deadline) return 1;
    if (!s->m_Sending || now < s->m_NextFrameTime) return 0;
    if (s->m_Done) {
        const int r = DovivoVEStream_SendEndFrame(s);
        if (r != 0) std::printf("DovivoVEStream_SendEndFrame: %i\r\n", r);
        // Cleared even when the send failed: the end mark is tried once and the stream then idles
        // until the next SetFrame or its deadline.
        s->m_Sending = 0;
        return 0;
    }
    // Set before sending, so a failed send waits out the gap too and does not repeat on every
    // pass.
    s->m_NextFrameTime = now + DovivoVEStream_FrameGapMS;
    const int r = DovivoVEStream_SendNextFrame(s);
    if (r < 0) std::printf("DovivoVEStream_SendNextFrame: %i\r\n", r);
    // Nothing found in this stretch: nothing was sent, so the walk goes on in the next pass.
    if (r == 1) s->m_NextFrameTime = now;
    return 0;
}

int DovivoVEStream_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* s = static_cast<DovivoVEStream*>(user);
    if (MethodIs(m, "Heartbeat")) {
        // Counted from the arrival of this message. SetFrame does not extend the deadline, so a
        // client has to send heartbeats even while samples are flowing.
        s->m_Deadline = now + DovivoVEStream_LifeMS;
        char id[33];
        char store[33];
        uuid_ToStringEx(s->m_ID.data, id);
        uuid_ToStringEx(s->m_Store->m_UUID.data, store);
        std::printf("Heartbeat: %s %s\r\n", id, store);
        Answer(s, m, 0, false);
        return 1;
    }
    if (MethodIs(m, "SetFrame")) {
        uint8_t version = 0;
        uint64_t from = 0;
        uint64_t to = 0;
        int8_t status = 0;
        // Status -1 stands for an unreadable or foreign version, -2 for a short body, a missing R
        // right or a range that was not accepted. The tests run in that order, so the current
        // frame is replaced only after the body and the right have passed.
        if (Buffer_ReadUInt8(&m->buffer, &version) != 0 || version != kVersion) {
            status = -1;
        } else if (Buffer_ReadUInt64(&m->buffer, &from) != 0 || Buffer_ReadUInt64(&m->buffer, &to) != 0 ||
                   wComAccess_Check(m, 'R') != 0 || DovivoVEStream_SetFrame(s, from, to) != 0) {
            status = -2;
        }
        // The answer goes out before the start mark, and the samples follow from
        // DovivoVEStream_Work.
        Answer(s, m, status, true);
        if (status == 0) {
            const int r = DovivoVEStream_SendStartFrame(s);
            if (r != 0) std::printf("DovivoVEStream_SendStartFrame: %i\r\n", r);
        }
        return 1;
    }
    ComMessage_Print("DovivoVEStream_MessageReceived", m);
    return 0;
}

int DovivoVEStream_JSONMessageReceived(void*, ComMessage* m, json_t*, json_t** data, uint64_t) {
    if (MethodIs(m, "Discover")) {
        if (wComAccess_Check(m, 'L') != 0) return 0;
        *data = json_pack("{s:i}", "version", 1);
        return 0;
    }
    ComMessage_Print("DovivoVEStream_JSONMessageReceived", m);
    return 0;
}

void DovivoVEStream_Dispose(DovivoVEStream* s) {
    if (!s || !s->m_Session) return;
    wComSession* session = s->m_Session;
    // Cleared first, so a repeated call returns at the top.
    s->m_Session = nullptr;
    wComSession* parent = s->m_Device ? s->m_Device->m_Session : nullptr;
    if (parent) {
        // The session was spawned from the device's session and goes back through it. The branches
        // below serve a stream whose device no longer has a session.
        wComSession_Unspawn(parent, session);
    } else if (session->m_Device) {
        wComDevice_DestroySession(session->m_Device, session);
    } else {
        wComSession_Dispose(session);
    }
}

void DovivoVEStream_DisposePtr(DovivoVEStream** s) {
    if (!s || !*s) return;
    DovivoVEStream_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}
