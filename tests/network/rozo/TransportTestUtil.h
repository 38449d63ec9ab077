#pragma once
// Shared by the transport and stack tests: value texts, an event recorder for message callbacks
// and a copy of what a layer handed down.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "tests/network/rozo/LinkTestUtil.h"

namespace vz::test {

inline ComValue V(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) <= 0) ADD_FAILURE() << "bad value text " << text;
    return v;
}

inline ComValue None() {
    ComValue v;
    ComValue_Clear(&v);
    return v;
}

inline bool SameValue(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// What a message's callback saw.
struct EventLog {
    struct Entry {
        int event;
        uint64_t at;
        uint32_t replyType;  // 0 without reply
        Bytes replyBody;
        ComMessage reply;    // header fields of the reply (its body pointer is not kept valid)
    };
    std::vector<Entry> entries;
    int answerToAnswer = 0;  // what the callback answers to event 6
    int answerToOthers = 0;

    static int Callback(void* user, int event, ComMessage*, ComMessage* reply, uint64_t now) {
        auto* log = static_cast<EventLog*>(user);
        Entry e{event, now, 0, {}, {}};
        ComMessage_Clear(&e.reply);
        if (reply) {
            e.replyType = reply->type;
            e.reply = *reply;
            e.replyBody.assign(reply->buffer.m_ReadPtr, reply->buffer.m_ReadPtr + reply->buffer.m_BytesLeft);
        }
        log->entries.push_back(e);
        return event == 6 ? log->answerToAnswer : log->answerToOthers;
    }
    std::vector<int> Events() const {
        std::vector<int> out;
        for (const Entry& e : entries) out.push_back(e.event);
        return out;
    }
    // The time of the first `event`, or UINT64_MAX.
    uint64_t TimeOf(int event) const {
        for (const Entry& e : entries)
            if (e.event == event) return e.at;
        return UINT64_MAX;
    }
    int Count(int event) const {
        int n = 0;
        for (const Entry& e : entries) n += e.event == event;
        return n;
    }
};

// A message handed down by a transport, kept with its own copy of the body.
struct Sent {
    ComMessage header;
    Bytes body;
    uint64_t at;
};

}  // namespace vz::test
