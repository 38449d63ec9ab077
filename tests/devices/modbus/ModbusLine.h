#pragma once
// Test doubles around the Modbus RTU engine: a serial line in memory with the carrier operations
// (open results, baud rate, slow or failing writes, failing reads) and an upper layer that
// records what the engine hands up and gives it the messages a test queues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "devices/modbus/ModbusRTU.h"
#include "tests/support/TestSupport.h"

namespace vz::test::modbus {

// CRC-16/MODBUS bit by bit, apart from the engine's tables.
inline uint16_t Crc(const std::vector<uint8_t>& b, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The bytes with their CRC appended, low byte first.
inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> b) {
    const uint16_t crc = Crc(b, b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

struct SerialLine {
    std::deque<uint8_t> inbound;   // what the engine reads next
    std::vector<uint8_t> written;  // everything the engine wrote
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;  // (ms, bytes) per write call
    std::deque<int> openResults;   // answers of the next opens; 0 once empty
    uint32_t baud = 9600;
    long writeBudget = -1;  // bytes writes take until refilled; -1 no limit
    int writeResult = 0;    // negative: writes fail so
    int readResult = 0;     // negative: reads fail so
    int opens = 0, closes = 0, reads = 0;

    static int Open(void* c) {
        auto* l = static_cast<SerialLine*>(c);
        ++l->opens;
        if (l->openResults.empty()) return 0;
        const int r = l->openResults.front();
        l->openResults.pop_front();
        return r;
    }
    static int Close(void* c) { return ++static_cast<SerialLine*>(c)->closes, 1; }
    static uint32_t Baud(void* c) { return static_cast<SerialLine*>(c)->baud; }
    static int Read(void* c, uint8_t* buffer, uint32_t max) {
        auto* l = static_cast<SerialLine*>(c);
        ++l->reads;
        if (l->readResult < 0) return l->readResult;
        uint32_t n = 0;
        while (n < max && !l->inbound.empty()) {
            buffer[n++] = l->inbound.front();
            l->inbound.pop_front();
        }
        return static_cast<int>(n);
    }
    static int Write(void* c, const uint8_t* bytes, uint32_t length) {
        auto* l = static_cast<SerialLine*>(c);
        if (l->writeResult < 0) return l->writeResult;
        uint32_t n = length;
        if (l->writeBudget >= 0 && n > static_cast<uint32_t>(l->writeBudget)) n = static_cast<uint32_t>(l->writeBudget);
        if (l->writeBudget >= 0) l->writeBudget -= n;
        if (n == 0) return 0;
        l->written.insert(l->written.end(), bytes, bytes + n);
        l->writes.push_back({SystemMonotonicMS(), std::vector<uint8_t>(bytes, bytes + n)});
        return static_cast<int>(n);
    }
    void Inject(const std::vector<uint8_t>& b) { inbound.insert(inbound.end(), b.begin(), b.end()); }
};

// A message as the upper layer saw it (the engine's record only lives during the call).
struct Seen {
    uint32_t type = 0, ack = 0, transportState = 0;
    std::string messageID, source, destination, method, sessionInstance;
    std::vector<uint8_t> body;
    uint64_t now = 0;
};

// What the upper layer offers when asked for the next message.
struct Outgoing {
    uint32_t type = 8;
    ComValue destination{};
    ComValue method{};
    ComValue messageID{};
    std::vector<uint8_t> body;
    uint64_t timeout = 0;
    uint32_t ack = ModbusRTU_AckWord;
    bool ownBody = false;  // give the message a body of its own instead of writing into the engine's
};

inline ComValue UI8(uint8_t v) {
    ComValue c;
    ComValue_Clear(&c);
    ComValue_SetUInt8(&c, v);
    return c;
}

inline ComValue UI16(uint16_t v) {
    ComValue c;
    ComValue_Clear(&c);
    c.type = ComValue_Type_UI16;
    c.length = 2;
    c.value.ui16 = v;
    return c;
}

// A request (type 8) to `address` with function `function` and the given data.
inline Outgoing Request(uint8_t address, uint8_t function, std::vector<uint8_t> data, uint16_t id, uint64_t timeout = 0) {
    Outgoing o;
    o.destination = UI8(address);
    o.method = UI8(function);
    o.messageID = UI16(id);
    o.body = std::move(data);
    o.timeout = timeout;
    return o;
}

struct Upper {
    std::vector<Seen> received;
    std::deque<Outgoing> outbox;
    int nextCalls = 0;
    std::vector<uint64_t> nextCallTimes;

    static int Received(void* u, ComMessage* m, uint64_t now) {
        auto* up = static_cast<Upper*>(u);
        Seen s;
        s.type = m->type;
        s.ack = m->ackRequested;
        s.transportState = m->transportState;
        s.messageID = ComValue_ToString(&m->messageID);
        s.source = ComValue_ToString(&m->source);
        s.destination = ComValue_ToString(&m->destination);
        s.method = ComValue_ToString(&m->method);
        s.sessionInstance = ComValue_ToString(&m->sessionInstance);
        s.body.assign(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        s.now = now;
        up->received.push_back(s);
        return 0;
    }
    static int Next(void* u, ComMessage* m, uint64_t now) {
        auto* up = static_cast<Upper*>(u);
        ++up->nextCalls;
        up->nextCallTimes.push_back(now);
        if (up->outbox.empty()) return 0;
        Outgoing o = up->outbox.front();
        up->outbox.pop_front();
        m->type = o.type;
        m->ackRequested = o.ack;
        m->destination = o.destination;
        m->method = o.method;
        m->messageID = o.messageID;
        m->timeout = o.timeout;
        if (o.ownBody) {
            Buffer_Free(&m->buffer);
            if (Buffer_Allocate(&m->buffer, static_cast<uint32_t>(o.body.size() + 1), 0) != 0) return 0;
        }
        if (!o.body.empty() && Buffer_AddBuffer(&m->buffer, o.body.data(), static_cast<uint32_t>(o.body.size())) != 0)
            return 0;
        return 1;
    }
    // Only the messages of one type.
    std::vector<Seen> OfType(uint32_t type) const {
        std::vector<Seen> out;
        for (const Seen& s : received)
            if (s.type == type) out.push_back(s);
        return out;
    }
};

// An engine wired to a line and an upper layer, as the Modbus RTU block wires it.
struct Rig {
    ModbusRTU engine{};
    SerialLine line;
    Upper upper;
    explicit Rig(const ComValue* channel = nullptr) {
        (void)ModbusRTU_Initialize(&engine, channel);
        engine.m_Context = &line;
        engine.m_Open = SerialLine::Open;
        engine.m_Read = SerialLine::Read;
        engine.m_Write = SerialLine::Write;
        engine.m_Close = SerialLine::Close;
        engine.m_GetBaudRate = SerialLine::Baud;
        engine.m_FuncOut = {0, &upper, Upper::Next, Upper::Received, 0};
    }
    ~Rig() { ModbusRTU_Dispose(&engine); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    // One engine step per millisecond of the test clock.
    void Run(TestClock& clock, uint64_t ms) {
        for (uint64_t i = 0; i < ms; ++i) {
            (void)ModbusRTU_Work(&engine, clock.Monotonic());
            clock.Advance(1);
        }
    }
};

using Console = CaptureStdoutShowOnFailure;

}  // namespace vz::test::modbus
