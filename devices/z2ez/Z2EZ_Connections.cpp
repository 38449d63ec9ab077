/*
 * Keeps the connections of one point to other points and moves its value along them.
 * Z2EZ_Connection_Work drives each record: it looks for the target in the local table, then by a
 * "Search" broadcast, and once the target is found an output delivers its value by a direct call
 * or an "Events" request. Incoming events enter through Z2EZ_Connections_RemoteEvents, which picks
 * or creates the record, renews its deadline and sets the point's value. Z2EZ_Connections_Transmit
 * separately broadcasts the value. Lists and records carry a sending flag while a message's
 * callback refers to them, and their memory is freed only after that.
 */
#include "devices/z2ez/Z2EZ_Connections.h"

#include <jansson.h>

#include <cstring>
#include <string>

#include "core/RoreRavaConfig.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "network/rozo/wComSession.h"

namespace {

constexpr uint8_t kVersion = 1;

std::string IdText(const ComValue* v) { return ComValue_ToString(v); }

// Null without a device or point session; the senders then give up for this pass and keep their
// pending events.
wComSession* PointSession() { return g_Z2EZDevice ? g_Z2EZDevice->m_PointSession : nullptr; }

bool Highspeed() { return g_Z2EZDevice && Z2EZDevice_IsHighspeed(g_Z2EZDevice); }

// The record must come from Z2EZ_Connection_InitializePtr, as its memory goes back to the
// allocator unconditionally. Clearing m_LocalTarget along with the count keeps one raised count
// from being lowered twice.
void FreeConnection(Z2EZ_Connection* c) {
    if (c->m_LocalTarget && g_Z2EZDevice) (void)Z2EZDevice_Detach(g_Z2EZDevice, c->m_LocalTarget);
    c->m_LocalTarget = nullptr;
    WAllocator_Free(c);
}

// A record with a request outstanding survives this loop: Z2EZ_Connection_Dispose cuts its link to
// the list and leaves the freeing to the callback.
void FreeList(Z2EZ_Connections* list) {
    while (list->m_Connections.count > 0) {
        auto* c = static_cast<Z2EZ_Connection*>(LinkedList_RemoveFirst(&list->m_Connections));
        Z2EZ_Connection_Dispose(c);
    }
    (void)LinkedList_Dispose(&list->m_Connections);
    // A list set up in place by Z2EZ_Connections_Initialize has m_Allocated 0, and its memory
    // stays with its owner.
    if (list->m_Allocated) WAllocator_Free(list);
}

// Sends a message of the point session; on failure it is destroyed. 0 sent.
int Send(wComSession* s, ComMessage* m, ComMessage_Callback callback, void* user) {
    const int r = wComSession_SendMessage(s, m, Z2EZ_Connection_MessageTimeoutMS, 1, callback, user);
    // After a failure callers must neither use nor destroy the message again. They set their
    // sending flag only on result 0.
    if (r != 0) wComSession_DestroyMessage(s, m);
    return r;
}

// The events and mode bytes go in front of the value whose index equals eventsAt or modeAt, events
// first when both match; -1 leaves a byte out. With three values and both indexes at 2 the body is
// version, target, source, events, mode, value. On false the body is incomplete and the caller has
// to destroy the message.
bool AddBody(ComMessage* m, std::initializer_list<const ComValue*> values, int eventsAt, uint8_t events, int modeAt,
             uint8_t mode) {
    if (Buffer_AddUInt8(&m->buffer, kVersion) != 0) return false;
    int i = 0;
    for (const ComValue* v : values) {
        if (i == eventsAt && Buffer_AddUInt8(&m->buffer, events) != 0) return false;
        if (i == modeAt && Buffer_AddUInt8(&m->buffer, mode) != 0) return false;
        if (Buffer_AddComValue(&m->buffer, v) != 0) return false;
        i++;
    }
    return true;
}

}  // namespace

// ---- the list ----

int Z2EZ_Connections_InitializePtr(Z2EZ* point, Z2EZ_Connections** out) {
    auto* list = static_cast<Z2EZ_Connections*>(WAllocator_Alloc(sizeof(Z2EZ_Connections)));
    if (!list) return -1;
    const int r = Z2EZ_Connections_Initialize(list, point);
    if (r != 0) {
        RoreRava_Log("Z2EZ_Connections_Initialize: %i\r\n", r);
        WAllocator_Free(list);
        return -2;
    }
    // Set after Z2EZ_Connections_Initialize, which zeroes the whole list and would wipe the flag.
    list->m_Allocated = 1;
    *out = list;
    return 0;
}

int Z2EZ_Connections_Initialize(Z2EZ_Connections* list, Z2EZ* point) {
    std::memset(list, 0, sizeof *list);
    list->m_Point = point;
    return LinkedList_Initialize(&list->m_Connections) == 0 ? 0 : -1;
}

void Z2EZ_Connections_Dispose(Z2EZ_Connections* list) {
    if (!list) return;
    if (list->m_Sending) {
        // The broadcast still refers to the list: it goes when the broadcast ends. Its point is
        // going now.
        list->m_ReleasePending = 1;
        // Without a point Z2EZ_Connections_Transmit starts nothing more and Z2EZ_Connection_Work
        // returns at once.
        list->m_Point = nullptr;
        return;
    }
    FreeList(list);
}

// The caller's pointer is cleared even when a broadcast keeps the list alive, since the callback
// then does the freeing.
void Z2EZ_Connections_DisposePtr(Z2EZ_Connections** list) {
    if (!list || !*list) return;
    Z2EZ_Connections_Dispose(*list);
    *list = nullptr;
}

int Z2EZ_Connections_Get(Z2EZ_Connections* list, const ComValue* target, Z2EZ_Connection** out) {
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        if (ComValue_Compare(&c->m_TargetID, target) == 0) {
            if (out) *out = c;
            return 0;
        }
    }
    return 1;
}

// Keeps target ids unique: an id already present yields 1 and the existing record, whose mode and
// dynamic flag stay as they were, so a caller that wants another mode has to set it. A new record
// yields 0; on -1 out is not written.
int Z2EZ_Connections_Add(Z2EZ_Connections* list, const ComValue* target, int mode, int dynamic, Z2EZ_Connection** out) {
    Z2EZ_Connection* c = nullptr;
    if (Z2EZ_Connections_Get(list, target, &c) == 0) {
        if (out) *out = c;
        return 1;
    }
    if (Z2EZ_Connection_InitializePtr(list, target, mode, dynamic, &c) != 0) return -1;
    if (LinkedList_AddLast(&list->m_Connections, c) != 0) {
        Z2EZ_Connection_Dispose(c);
        return -1;
    }
    if (out) *out = c;
    return 0;
}

// Unlinks the record without freeing it. Z2EZ_Connection_Dispose does the reverse, so removal
// takes both calls, this one first.
void Z2EZ_Connections_Remove(Z2EZ_Connections* list, Z2EZ_Connection* c) {
    (void)LinkedList_Remove(&list->m_Connections, c);
}

// Mark and sweep: existing records are marked, those named in the array lose the mark, and the
// ones still marked are removed. With A and B present and an array of A and C, A stays, C is added
// and B goes, which makes 2 changes if A keeps its mode. New records need no unmarking because
// they start zeroed.
int Z2EZ_Connections_SetList(Z2EZ_Connections* list, json_t* array, int fromFile) {
    int changes = 0;
    LinkedList_Foreach(&list->m_Connections, node) static_cast<Z2EZ_Connection*>(node->item)->m_Marked = 1;
    size_t index;
    json_t* element;
    // jansson reports size 0 for null or a value that is no array, so such input leaves the
    // existing records marked and empties the list.
    json_array_foreach(array, index, element) {
        json_t* idNode = json_object_get(element, "id");
        if (!json_is_string(idNode)) continue;
        const char* text = json_string_value(idNode);
        ComValue id;
        ComValue_Clear(&id);
        const int r = ComValue_Parse(text, &id);
        // The result of ComValue_Parse serves as the index of the first unread character. Text
        // left over after an id rejects the element and is logged as -1.
        if (r <= 0 || text[r] != '\0') {
            RoreRava_Log(
                "Warning! Failed to parse ComValue \"%s\" for Z2EZ connection! ComValue_Parse returned "
                "errorcode %i",
                text, r <= 0 ? r : -1);
            continue;
        }
        json_t* modeNode = json_object_get(element, "mode");
        int mode = json_is_integer(modeNode) ? static_cast<int>(json_integer_value(modeNode)) : 0;
        // A missing or non-integer mode has already become 0; a number such as 7 ends up as 0
        // here.
        if (mode < 0 || mode > 1) mode = 0;
        Z2EZ_Connection* c = nullptr;
        const int added = Z2EZ_Connections_Add(list, &id, mode, 0, &c);
        if (added == 0) {
            changes++;
        } else if (added == 1) {
            // An id listed twice gets here the second time, and the later mode wins.
            c->m_Marked = 0;
            if (c->m_Mode != mode) {
                RoreRava_Log("Mode changed to: %u\r\n", static_cast<unsigned>(mode));
                c->m_Mode = mode;
                changes++;
            }
        }
    }
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        if (!c->m_Marked) continue;
        Z2EZ_Connections_Remove(list, c);
        Z2EZ_Connection_Dispose(c);
        changes++;
    }
    if (g_Z2EZDevice) Z2EZDevice_ClearDynamicConnections(g_Z2EZDevice);
    // A load from a file raises no event. json_object_set takes its own reference, so the caller
    // still has to release its own; the array is stored as given, including elements skipped
    // above.
    if (!fromFile && changes > 0 && list->m_Point && list->m_Point->m_Data) {
        (void)json_object_set(list->m_Point->m_Data, "con", array);
        Z2EZ_SetEvent(list->m_Point, Z2EZ_Event_MetadataChanged);
    }
    return 0;
}

// The caller owns the returned array. Null stands both for an empty list and for a failed
// allocation. Dynamic records are listed too, told apart by "dynamic".
json_t* Z2EZ_Connections_GetList(Z2EZ_Connections* list) {
    if (list->m_Connections.count == 0) return nullptr;
    json_t* array = json_array();
    if (!array) return nullptr;
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        (void)json_array_append_new(array, json_pack("{s:s, s:i, s:b}", "id", ComValue_ToString(&c->m_TargetID), "mode",
                                                     c->m_Mode, "dynamic", c->m_Dynamic));
    }
    return array;
}

// Events are refused while a record of another source has mode 0. If the list holds A with mode 0
// and events arrive from B, the result is 1 and neither the value nor the list changes, whatever
// mode B sent. Otherwise a source without a record gets a dynamic one, which is dropped again once
// its deadline passes.
int Z2EZ_Connections_RemoteEvents(Z2EZ_Connections* list, const ComValue* source, uint8_t events, int mode,
                                  const ComValue* value, uint64_t now) {
    Z2EZ_Connection* found = nullptr;
    bool otherStatic = false;
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        if (!found && ComValue_Compare(&c->m_TargetID, source) == 0)
            found = c;
        else if (c->m_Mode == 0)
            otherStatic = true;
    }
    if (otherStatic) {
        RoreRava_Log("foundOtherWithStatic = True\r\n");
        return 1;
    }
    if (!found) {
        const int r = Z2EZ_Connections_Add(list, source, mode, 1, &found);
        if (r < 0) {
            RoreRava_Log("Z2EZ_Connections_Add: %i\r\n", r);
            return -1;
        }
    }
    const int r = Z2EZ_Connection_RemoteEvents(found, source, events, mode, value, now);
    if (r != 0) {
        RoreRava_Log("Z2EZ_Connection_RemoteEvents: %i\r\n", r);
        return -2;
    }
    return 0;
}

// The bits are stored in the list and in each record because they are consumed separately: a
// broadcast clears the list's copy, a delivery clears that record's own.
void Z2EZ_Connections_SetEvent(Z2EZ_Connections* list, uint8_t bits) {
    list->m_PendingEvents |= bits;
    LinkedList_Foreach(&list->m_Connections, node)
        Z2EZ_Connection_SetEvent(static_cast<Z2EZ_Connection*>(node->item), bits);
}

// A single record that is neither timed out nor in mode 1 makes the result 0; an empty list gives
// 1.
int Z2EZ_Connections_GetWritable(Z2EZ_Connections* list) {
    LinkedList_Foreach(&list->m_Connections, node) {
        if (!Z2EZ_Connection_GetWritable(static_cast<Z2EZ_Connection*>(node->item))) return 0;
    }
    return 1;
}

// Only sets flags; the records go in a later Z2EZ_Connections_Work, so nothing is freed here.
void Z2EZ_Connections_ClearDynamicConnections(Z2EZ_Connections* list) {
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        if (c->m_Dynamic) Z2EZ_Connection_Clear(c);
    }
}

// Returns 2 when at least one record handed a message to the session, otherwise 0. A record's
// result 4 asks for its removal.
int Z2EZ_Connections_Work(Z2EZ_Connections* list, uint64_t now) {
    int result = 0;
    LinkedList_Foreach(&list->m_Connections, node) {
        auto* c = static_cast<Z2EZ_Connection*>(node->item);
        const int r = Z2EZ_Connection_Work(c, now);
        if (r == 4) {
            Z2EZ_Connections_Remove(list, c);
            Z2EZ_Connection_Dispose(c);
        } else if (r == 2) {
            result = 2;
        }
    }
    return result;
}

// Returns 0 when nothing was started, 1 for a started broadcast, 2 while one is outstanding and 3,
// once, after it has ended. The last two are checked before allowed, so a caller that permits no
// new start can still follow a running broadcast.
int Z2EZ_Connections_Transmit(Z2EZ_Connections* list, int allowed, uint64_t t) {
    if (list->m_Sending) return 2;
    if (list->m_Finished) {
        list->m_Finished = 0;
        return 3;
    }
    if (!allowed || !list->m_Point) return 0;
    // The first broadcast goes out without waiting. Later gaps count from the start of the
    // previous one and depend on pending events and high-speed mode.
    if (list->m_LastBroadcast != 0) {
        const bool fast = Highspeed();
        const uint64_t gap = list->m_PendingEvents
                                 ? (fast ? Z2EZ_Connections_EventsGapFastMS : Z2EZ_Connections_EventsGapMS)
                                 : (fast ? Z2EZ_Connections_IdleGapFastMS : Z2EZ_Connections_IdleGapMS);
        if (t < list->m_LastBroadcast + gap) return 0;
    }
    wComSession* s = PointSession();
    if (!s) return 0;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 5, "Events", -1, &m) != 0) return 0;
    Z2EZ* p = list->m_Point;
    const uint8_t events = list->m_PendingEvents ? list->m_PendingEvents : static_cast<uint8_t>(Z2EZ_Event_Refresh);
    if (!AddBody(m, {&p->m_ID, &p->m_Value}, 1, events, -1, 0)) {
        wComSession_DestroyMessage(s, m);
        return 0;
    }
    if (Send(s, m, Z2EZ_Connections_BroadcastCallback, list) != 0) return 0;
    // State changes only after the session took the message; the failures above leave time and
    // events alone, so the next call tries again.
    list->m_LastBroadcast = t;
    list->m_PendingEvents = 0;
    list->m_Sending = 1;
    return 1;
}

// The list must stay valid until event 12. m_Finished passes the end on to the next
// Z2EZ_Connections_Transmit, and a list disposed in the meantime is freed here.
int Z2EZ_Connections_BroadcastCallback(void* user, int event, ComMessage*, ComMessage*, uint64_t) {
    auto* list = static_cast<Z2EZ_Connections*>(user);
    if (event != 12) return 0;
    list->m_Sending = 0;
    list->m_Finished = 1;
    if (list->m_ReleasePending) FreeList(list);
    return 0;
}

// ---- one connection ----

int Z2EZ_Connection_InitializePtr(Z2EZ_Connections* list, const ComValue* target, int mode, int dynamic,
                                  Z2EZ_Connection** out) {
    auto* c = static_cast<Z2EZ_Connection*>(WAllocator_Alloc(sizeof(Z2EZ_Connection)));
    if (!c) return -1;
    const int r = Z2EZ_Connection_Initialize(c, list, target, mode, dynamic);
    if (r != 0) {
        RoreRava_Log("Z2EZ_Connection_Initialize: %i\r\n", r);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

// Zeroing leaves the deadline at 0, which makes the first Z2EZ_Connection_Work start it. A null
// list or target gives -1.
int Z2EZ_Connection_Initialize(Z2EZ_Connection* c, Z2EZ_Connections* list, const ComValue* target, int mode,
                               int dynamic) {
    std::memset(c, 0, sizeof *c);
    if (!list || !target) return -1;
    c->m_List = list;
    c->m_TargetID = *target;
    c->m_Mode = mode;
    c->m_Dynamic = dynamic ? 1 : 0;
    // With an event pending from the start, the first delivery does not have to wait for the idle
    // gap.
    c->m_PendingEvents = 1;
    ComValue_Clear(&c->m_RemoteAddress);
    if (c->m_Dynamic && list->m_Point) {
        RoreRava_Log("Dynamic connection %s created to %s\r\n", IdText(&list->m_Point->m_ID).c_str(),
                     IdText(target).c_str());
    }
    return 0;
}

// The record must already be out of its list, and the list must still be readable, as its point is
// used for the log.
void Z2EZ_Connection_Dispose(Z2EZ_Connection* c) {
    if (!c) return;
    if (c->m_List && c->m_List->m_Point)
        RoreRava_Log("Z2EZ_Connection_Dispose %s\r\n", IdText(&c->m_List->m_Point->m_ID).c_str());
    // The target's table entry is let go at once: the device may be gone by the request's end.
    if (c->m_LocalTarget && g_Z2EZDevice) (void)Z2EZDevice_Detach(g_Z2EZDevice, c->m_LocalTarget);
    c->m_LocalTarget = nullptr;
    if (c->m_Sending) {
        // The request's callbacks still refer to the record: it goes at the request's end.
        c->m_ReleasePending = 1;
        // The list may be freed before the request ends, so the link is cut and the answer handler
        // tests it before use.
        c->m_List = nullptr;
        return;
    }
    FreeConnection(c);
}

void Z2EZ_Connection_DisposePtr(Z2EZ_Connection** c) {
    if (!c || !*c) return;
    Z2EZ_Connection_Dispose(*c);
    *c = nullptr;
}

void Z2EZ_Connection_Clear(Z2EZ_Connection* c) { c->m_Cleared = 1; }
void Z2EZ_Connection_SetEvent(Z2EZ_Connection* c, uint8_t bits) { c->m_PendingEvents |= bits; }
// A record leaves the point writable once its source has fallen silent past the deadline or while
// it is in mode 1.
int Z2EZ_Connection_GetWritable(const Z2EZ_Connection* c) { return (c->m_TimedOut || c->m_Mode == 1) ? 1 : 0; }

// Any event renews the deadline and takes over the sender's mode, for configured records too. The
// value is set only with the value-changed or refresh bit, so an events byte of 0 merely keeps the
// connection alive. The time-out flag itself is reset by the next Z2EZ_Connection_Work.
int Z2EZ_Connection_RemoteEvents(Z2EZ_Connection* c, const ComValue*, uint8_t events, int mode, const ComValue* value,
                                 uint64_t now) {
    c->m_Deadline = now + (c->m_LocalTarget ? Z2EZ_Connection_TimeoutLocalMS : Z2EZ_Connection_TimeoutRemoteMS);
    c->m_Mode = mode;
    if ((events & (Z2EZ_Event_ValueChanged | Z2EZ_Event_Refresh)) && c->m_List && c->m_List->m_Point)
        (void)Z2EZ_SetValue(c->m_List->m_Point, value);
    return 0;
}

// Runs the steps in order and returns at the first that applies: 4 asks the list to drop the
// record, 2 means a message was sent, 0 anything else. Time-out and clearing come first so that
// they also reach records that are already connected.
int Z2EZ_Connection_Work(Z2EZ_Connection* c, uint64_t now) {
    Z2EZ* p = c->m_List ? c->m_List->m_Point : nullptr;
    if (!p) return 0;
    const std::string own = IdText(&p->m_ID);
    const std::string target = IdText(&c->m_TargetID);
    // 1. Time-out.
    if (c->m_Deadline == 0) c->m_Deadline = now + Z2EZ_Connection_TimeoutLocalMS;
    // The first pass beyond the deadline logs once and resets the count, which gives a local
    // target its quick deliveries again. A configured record is kept and goes on with the steps
    // below.
    if (now < c->m_Deadline) {
        c->m_TimedOut = 0;
    } else if (!c->m_TimedOut) {
        c->m_TimedOut = 1;
        c->m_Count = 0;
        RoreRava_Log("Connection from %s to %s has timed out!\r\n", own.c_str(), target.c_str());
        if (c->m_Dynamic) {
            RoreRava_Log("Disposing dynamic created connection %s\r\n", own.c_str());
            return 4;
        }
    }
    // 2. Cleared.
    if (c->m_Cleared) {
        RoreRava_Log("Connection from %s to %s has been cleared!\r\n", own.c_str(), target.c_str());
        if (c->m_Dynamic) {
            RoreRava_Log("Disposing dynamic created connection %s\r\n", own.c_str());
            return 4;
        }
        c->m_Cleared = 0;
        c->m_Count = 0;
    }
    // Inputs search and time out like outputs but send no value; their deadline is renewed by the
    // events they receive.
    const bool input = p->m_Direction != Z2EZ_Direction_Output;
    // 3. Found on another controller.
    if (c->m_RemoteAddress.type != ComValue_Type_NONE) {
        if (input) return 0;
        // The minimum gap holds back pending events as well; they stay pending and go out together
        // later.
        if (now < c->m_LastSend + Z2EZ_Connection_MinGapMS) return 0;
        if (c->m_PendingEvents == 0 && now < c->m_LastSend + Z2EZ_Connection_IdleMS) return 0;
        if (c->m_Mode == 0 && c->m_PendingEvents == 0) c->m_PendingEvents = Z2EZ_Event_Refresh;
        // One message at a time per record. The search that supplied the address still counts as
        // outstanding until its own event 12, so the first "Events" waits for that.
        if (c->m_Sending) return 0;
        wComSession* s = PointSession();
        ComMessage* m = nullptr;
        if (!s || wComSession_CreateMessage(s, &c->m_RemoteAddress, 8, "Events", -1, &m) != 0) return 0;
        if (!AddBody(m, {&c->m_TargetID, &p->m_ID, &p->m_Value}, 2, c->m_PendingEvents, 2,
                     static_cast<uint8_t>(c->m_Mode))) {
            wComSession_DestroyMessage(s, m);
            return 0;
        }
        if (Send(s, m, Z2EZ_Connection_EventsCallback, c) != 0) return 0;
        c->m_Sending = 1;
        c->m_LastSend = now;
        c->m_PendingEvents = 0;
        return 2;
    }
    // 4. A point of this controller.
    if (c->m_LocalTarget) {
        Z2EZ* t = c->m_LocalTarget->m_Point;
        // The target was removed while this record held its entry. Letting go frees the entry for
        // reuse, and later passes search again.
        if (!t) {
            if (g_Z2EZDevice) (void)Z2EZDevice_Detach(g_Z2EZDevice, c->m_LocalTarget);
            c->m_LocalTarget = nullptr;
            return 0;
        }
        if (input) return 0;
        // Unlike the remote case, pending events are delivered without a minimum gap. The gap
        // applies to the first Z2EZ_Connection_FastDeliveries deliveries; after those, a delivery
        // without events waits for the idle time.
        const bool due =
            (c->m_Count < Z2EZ_Connection_FastDeliveries && now >= c->m_LastSend + Z2EZ_Connection_MinGapMS) ||
            c->m_PendingEvents != 0 || now >= c->m_LastSend + Z2EZ_Connection_IdleMS;
        if (!due) return 0;
        if (c->m_Mode == 0 && c->m_PendingEvents == 0) c->m_PendingEvents = Z2EZ_Event_Refresh;
        const int r = Z2EZ_RemoteEvents(t, &p->m_ID, c->m_PendingEvents, c->m_Mode, &p->m_Value, now);
        if (r == 0) {
            // Only an accepted delivery renews the deadline, so a target that keeps refusing lets
            // the connection time out. Time, count and events below are updated in either case,
            // which paces the retries.
            c->m_Deadline = now + Z2EZ_Connection_TimeoutLocalMS;
        } else if (r == 1) {
            RoreRava_Log("Warning! Z2EZ_RemoteEvents(%s) connected to %s result in a collision!\r\n", own.c_str(),
                         target.c_str());
        } else {
            RoreRava_Log("Warning! Z2EZ_RemoteEvents(%s): %i\r\n", own.c_str(), r);
        }
        c->m_LastSend = now;
        c->m_Count++;
        c->m_PendingEvents = 0;
        return 0;
    }
    // 5. Searching.
    if (now < c->m_LastSend) return 0;
    c->m_LastSend = now + Z2EZ_Connection_SearchMS;
    // The local table is asked again at every search, so a point registered later is still found.
    // The raised count belongs to this record until it detaches.
    Z2EZDevice_Item* item = g_Z2EZDevice ? Z2EZDevice_Attach(g_Z2EZDevice, &c->m_TargetID) : nullptr;
    if (item) {
        c->m_LocalTarget = item;
        c->m_Count = 0;
        RoreRava_Log("Z2EZ %s is connected to internal Z2EZ %s\r\n", own.c_str(), target.c_str());
        return 0;
    }
    RoreRava_Log("Z2EZ %s is searching for Z2EZ %s\r\n", own.c_str(), target.c_str());
    if (c->m_Sending) return 0;
    wComSession* s = PointSession();
    ComMessage* m = nullptr;
    if (!s || wComSession_CreateMessage(s, nullptr, 8, "Search", -1, &m) != 0) return 0;
    if (!AddBody(m, {&c->m_TargetID}, -1, 0, -1, 0)) {
        wComSession_DestroyMessage(s, m);
        return 0;
    }
    if (Send(s, m, Z2EZ_Connection_BroadcastCallback, c) != 0) return 0;
    c->m_Sending = 1;
    return 2;
}

// The answer is not evaluated and the pending bits were cleared on sending, so nothing is repeated
// here. In mode 0 the next idle send carries the current value again as a refresh.
int Z2EZ_Connection_EventsCallback(void* user, int event, ComMessage*, ComMessage*, uint64_t) {
    auto* c = static_cast<Z2EZ_Connection*>(user);
    if (event != 12) return 0;
    c->m_Sending = 0;
    if (c->m_ReleasePending) FreeConnection(c);
    return 0;
}

// Event 6 brings an answer and may arrive before event 12 ends the search. If several holders
// answer, the last accepted one sets the address.
int Z2EZ_Connection_BroadcastCallback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* c = static_cast<Z2EZ_Connection*>(user);
    if (event == 6 && answer && !c->m_ReleasePending && c->m_List && c->m_List->m_Point) {
        // Only "found, and visible" (version 1, status 0) says where the target is; a holder
        // that refuses it is no place to send events to.
        const Buffer& b = answer->buffer;
        // The two bytes are read in place without advancing the buffer. A rejected answer leaves
        // the sending flag set, since event 12 is still to come.
        if (b.m_BytesLeft < 2 || !b.m_ReadPtr || b.m_ReadPtr[0] != 1 || b.m_ReadPtr[1] != 0) return 0;
        c->m_RemoteAddress = answer->source;
        RoreRava_Log("Z2EZ %s is connected to external Z2EZ %s > %s\r\n", IdText(&c->m_List->m_Point->m_ID).c_str(),
                     IdText(&c->m_RemoteAddress).c_str(), IdText(&c->m_TargetID).c_str());
        return 0;
    }
    if (event != 12) return 0;
    c->m_Sending = 0;
    // Disposed while the search was running; the record is gone after this call and must not be
    // used again.
    if (c->m_ReleasePending) FreeConnection(c);
    return 0;
}
