#pragma once
// Whole rOzo stacks for tests: a link, a network layer and a transport wired as their owners wire
// them, with the test as the owner above the transport; and a splitter of captured link bytes.
#include <gtest/gtest.h>

#include <vector>

#include "core/types/ComMessage.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

struct Stack {
    wComLink link{};
    wComNetwork net{};
    wComTransport transport{};
    // What the owner above the transport does with a received request.
    int (*handler)(Stack* self, ComMessage* m, uint64_t now) = nullptr;
    std::vector<ComMessage> got;
    std::vector<Bytes> gotBodies;

    Stack(void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read, wComLink_WriteFunc write,
          wComLink_DisconnectFunc disconnect) {
        CaptureStdout quiet;
        wComLink_Initialize(&link, context, connect, read, write, disconnect);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComTransport_Initialize(&transport);
        wComStack_Join(&link, &net, &transport);
        transport.m_FuncOut.user = this;
        transport.m_FuncOut.received = [](void* user, ComMessage* m, uint64_t now) {
            auto* self = static_cast<Stack*>(user);
            self->got.push_back(*m);
            self->gotBodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
            return self->handler ? self->handler(self, m, now) : 0;
        };
    }
    ~Stack() {
        CaptureStdout quiet;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&net);
        wComLink_Dispose(&link);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    void Work(uint64_t now) {
        wComLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }
    ComMessage* Send(uint32_t type, const char* method, const Bytes& body, uint64_t timeout, int retries,
                     EventLog* log) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComTransport_CreateMessage(&transport, type, 0, &m));
        m->source = V("UI8(1)");
        m->destination = V("UI8(2)");
        m->sequence = V("UI64(1)");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        if (log) {
            EXPECT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, log));
        }
        EXPECT_EQ(0, wComTransport_SendMessage(&transport, m, timeout, retries));
        return m;
    }
};

// A request handler that answers type 8 with "pong" and accepts everything else.
inline int AnswerPing(Stack* self, ComMessage* m, uint64_t) {
    if (m->type != 8) return 1;
    ComMessage* answer = nullptr;
    if (wComTransport_CreateReponseMessage(&self->transport, 0, m, &answer) != 0) return 0;
    const char pong[] = "pong";
    (void)Buffer_AddBuffer(&answer->buffer, pong, sizeof pong);
    (void)wComTransport_SendMessage(&self->transport, answer, 1000, 0);
    return 1;
}

// Splits a captured byte stream into (start byte, payload) frames; bytes outside frames are skipped.
inline std::vector<std::pair<uint8_t, Bytes>> SplitFrames(const Bytes& w) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t i = 0;
    while (i + 5 <= w.size()) {
        const uint8_t s = w[i];
        if ((s != 0xFF && (s < 0xAA || s > 0xAC)) || RefX25(&w[i], 3) != ((w[i + 3] << 8) | w[i + 4])) {
            ++i;
            continue;
        }
        const size_t n = (w[i + 1] << 8) | w[i + 2];
        if (n == 0) {
            out.push_back({s, {}});
            i += 5;
            continue;
        }
        if (i + 7 + n > w.size()) break;
        out.push_back({s, Bytes(w.begin() + static_cast<std::ptrdiff_t>(i + 5), w.begin() + static_cast<std::ptrdiff_t>(i + 5 + n))});
        i += 7 + n;
    }
    return out;
}

}  // namespace vz::test
