/*
 * Runs a device on a complete stack whose link reads and writes through functions the test
 * supplies. Outgoing messages are pulled down: the network layer calls Next, which asks the
 * transport for one. Incoming messages climb from the link through the network layer to Received,
 * which records them and passes them on to the transport. The test drives all of it by calling
 * Work with its own time.
 */
#pragma once
// A whole rOzo stack with a device for tests (DeviceStack): link, network layer and transport wired as their owners wire them,
// with one device on the transport, recording every message its network layer hands up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/DeviceTestUtil.h"

namespace vz::test {

struct Heard {
    uint32_t type;
    std::string method;
    ComValue source, destination, sessionID;
    uint64_t at;
    Bytes body;
    uint32_t contentType;
};

struct DeviceStack {
    wComLink link{};
    wComNetwork net{};
    wComTransport transport{};
    wComDevice* device = nullptr;
    std::vector<Heard> heard;  // every message the network layer handed up

    DeviceStack(void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read, wComLink_WriteFunc write,
          wComLink_DisconnectFunc disconnect, const char* id) {
        CaptureStdout quiet;
        wComLink_Initialize(&link, context, connect, read, write, disconnect);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComTransport_Initialize(&transport);
        wComStack_JoinLink(&link, &net);
        // The network layer keeps this object's address for both callbacks, which is why the stack
        // can be neither copied nor assigned.
        net.m_FuncOut = {0, this, Next, Received, 0};
        // The size question goes straight to the network layer, so the user pointer here is net
        // and not this object.
        transport.m_FuncLower = {0, &net, wComNetwork_GetMaxSize};
        const ComValue v = UUIDValue(id);
        EXPECT_EQ(0, wComTransport_CreateDevice(&transport, &v, nullptr, &device));
    }
    // Taken down from the top, the reverse of the set-up, so each layer goes before the one it
    // rests on.
    ~DeviceStack() {
        CaptureStdout quiet;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&net);
        wComLink_Dispose(&link);
    }
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    static int Next(void* user, ComMessage* m, uint64_t now) {
        return wComTransport_NextMessage(&static_cast<DeviceStack*>(user)->transport, m, now);
    }
    static int Received(void* user, ComMessage* m, uint64_t now) {
        auto* self = static_cast<DeviceStack*>(user);
        // Recorded before the transport handles the message, so one it refuses is still heard. The
        // body is copied from the unread part of the buffer, and a method that is not a string is
        // kept as empty text.
        self->heard.push_back({m->type, m->method.type == ComValue_Type_STRING ? m->method.value.text : "", m->source,
                               m->destination, m->sessionID, now,
                               Bytes(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft),
                               m->contentType});
        return wComTransport_MessageReceived(&self->transport, m, now);
    }
    // The link goes first, so what it reads now can reach the transport before the transport's own
    // work at the same time.
    void Work(uint64_t now) {
        wComLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }
    // Without a method every message of the type matches. The result holds copies, which stay
    // valid when heard grows.
    std::vector<Heard> Of(uint32_t type, const char* method = nullptr) const {
        std::vector<Heard> out;
        for (const Heard& h : heard)
            if (h.type == type && (!method || h.method == method)) out.push_back(h);
        return out;
    }
};

}  // namespace vz::test
