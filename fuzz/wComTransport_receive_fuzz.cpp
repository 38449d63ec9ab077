// The transport's receive path behind a network layer, over arbitrary sequences of payloads:
// replies to waiting requests of every kind, requests that the owner answers, acknowledges or
// refuses, interleaved with work passes and sending. The queue stays bounded, every message
// is told its end, and nothing leaks when the transport goes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/SystemClock.h"
#include "core/types/ComMessage.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {

struct Owner {
    wComTransport* transport = nullptr;
    int mode = 0;
    int created = 0;
    int ended = 0;  // event 12 seen
    static int Event(void* user, int event, ComMessage*, ComMessage* reply, uint64_t) {
        auto* o = static_cast<Owner*>(user);
        if (event == 12) ++o->ended;
        if (event == 6) {
            VZ_FUZZ_CHECK(reply != nullptr);
            return 1 + (o->mode++ % 4);  // 1, 2, 3 and an ordinary answer
        }
        return 0;
    }
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* o = static_cast<Owner*>(user);
        switch (o->mode++ % 3) {
            case 0: {  // answer it when it is a request
                ComMessage* a = nullptr;
                if (wComTransport_CreateReponseMessage(o->transport, 0, m, &a) == 0) {
                    ++o->created;
                    (void)ComMessage_SetCallback(a, Event, o);
                    (void)Buffer_AddUInt8(&a->buffer, 1);
                    (void)wComTransport_SendMessage(o->transport, a, 300, 2);
                }
                return 1;
            }
            case 1:
                return 1;
            default:
                return 0;
        }
    }
};

void Drain(wComTransport* t, uint64_t now) {
    for (int i = 0; i < 300; ++i) {
        uint8_t area[500];
        ComMessage out;
        ComMessage_Clear(&out);
        (void)Buffer_Set(&out.buffer, area, sizeof area);
        if (wComTransport_NextMessage(t, &out, now) != 1) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    wComTransport t;
    wComTransport_Initialize(&t);
    t.m_MessageID = 0x0100;  // the seeds address requests by id
    wComNetwork net;
    wComNetwork_Initialize(&net, nullptr, nullptr);
    net.m_ServiceState = wComNetwork_Service_Idle;
    net.m_FuncOut = {0, &t, wComTransport_NextMessage, wComTransport_MessageReceived, 0};
    t.m_FuncLower = {0, &net, wComNetwork_GetMaxSize};
    Owner owner;
    owner.transport = &t;
    t.m_FuncOut.user = &owner;
    t.m_FuncOut.received = Owner::Received;

    // Waiting requests of every kind that expects a reply, ids 0x0100.., from UI8(1) to UI8(2)
    // (the type-11 one with segment ID UI16(1); the type-2 one to all).
    const uint32_t types[] = {2, 3, 6, 8, 9, 11, 12};
    uint64_t now = SystemMonotonicMS();  // the clock SendMessage stamps with
    for (uint32_t type : types) {
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(&t, type, 0, &m) != 0) continue;
        ++owner.created;
        ComValue_SetUInt8(&m->source, 1);
        if (type != 2) ComValue_SetUInt8(&m->destination, 2);
        if (type == 11 || type == 12) wComTransport_GetNextSegmentID(&t, &m->segmentID);
        (void)ComMessage_SetCallback(m, Owner::Event, &owner);
        (void)wComTransport_SendMessage(&t, m, 5000, type == 8 ? 4 : 0);
    }
    Drain(&t, now);

    // The input: payloads, each a length byte and that many bytes, with a pass of 0..255 ms after each.
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = data[at];
        const uint64_t pause = data[at + 1];
        at += 2;
        if (at + n > size) break;
        std::vector<uint8_t> payload(data + at, data + at + n);  // exactly this payload, on the heap
        at += n;
        ComMessage m;
        ComMessage_Clear(&m);
        m.transportState = 8;
        uint8_t none = 0;
        (void)Buffer_Set(&m.buffer, payload.empty() ? &none : payload.data(), static_cast<uint32_t>(payload.size()));
        (void)Buffer_ForwardWrite(&m.buffer, static_cast<uint32_t>(payload.size()));
        const int r = wComNetwork_MessageReceived(&net, &m, now);
        VZ_FUZZ_CHECK(r >= -24 && r <= 1);
        now += pause;
        wComTransport_Work(&t, now);
        Drain(&t, now);
        VZ_FUZZ_CHECK(t.m_Queue.count <= wComTransport_QueueLimit);
    }
    // Let every time-out pass; every message with our callback ends exactly once.
    for (int i = 0; i < 4; ++i) {
        now += 6000;
        wComTransport_Work(&t, now);
        Drain(&t, now);
    }
    wComTransport_Work(&t, now);
    VZ_FUZZ_CHECK(owner.ended == owner.created);
    wComTransport_Dispose(&t);
    VZ_FUZZ_CHECK(t.m_Queue.count == 0);
    wComNetwork_Dispose(&net);
    return 0;
}
