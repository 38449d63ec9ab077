// The bytes on a Modbus RTU line come from every station on it, and the silences between them
// decide where a frame ends. Whatever they are, however the stream cuts them into reads and
// however long the gaps between reads last, the engine hands up only frames that stand whole in
// the stream with a good CRC, never with more data than a frame holds, and everything it writes
// (requests, and the answers the layer above gives back) is the frame it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types/ComMessage.h"
#include "devices/modbus/ModbusRTU.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"

namespace {

uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

struct Line {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    const uint8_t* cuts = nullptr;  // read sizes, taken in turn (0: nothing this time)
    size_t cutCount = 0, cut = 0;
    std::vector<uint8_t> written;
};

struct Upper {
    const std::vector<uint8_t>* stream = nullptr;
    std::vector<std::vector<uint8_t>> heard;  // address, function code, data of each frame handed up
    uint16_t nextID = 1;
    bool answerDue = false;
    uint8_t address = 0, function = 0;
    std::vector<uint8_t> offered;  // every frame handed down, with its CRC
};

void Offer(Upper* up, std::vector<uint8_t> frame) {
    const uint16_t crc = Crc(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    up->offered.insert(up->offered.end(), frame.begin(), frame.end());
}

// True when the stream holds these bytes followed by their CRC, low byte first.
bool InStream(const std::vector<uint8_t>& s, const std::vector<uint8_t>& f) {
    std::vector<uint8_t> frame = f;
    const uint16_t crc = Crc(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    for (size_t i = 0; i + frame.size() <= s.size(); ++i)
        if (std::memcmp(&s[i], frame.data(), frame.size()) == 0) return true;
    return false;
}

int Open(void*) { return 0; }
int Close(void*) { return 1; }
uint32_t Baud(void*) { return 115200; }

int Read(void* c, uint8_t* buffer, uint32_t max) {
    auto* l = static_cast<Line*>(c);
    if (l->at >= l->size) return 0;
    size_t n = l->cutCount ? l->cuts[l->cut++ % l->cutCount] : 64;
    if (n > max) n = max;
    if (n > l->size - l->at) n = l->size - l->at;
    std::memcpy(buffer, l->data + l->at, n);
    l->at += n;
    return static_cast<int>(n);
}

int Write(void* c, const uint8_t* bytes, uint32_t length) {
    auto* l = static_cast<Line*>(c);
    l->written.insert(l->written.end(), bytes, bytes + length);
    return static_cast<int>(length);
}

int Received(void* u, ComMessage* m, uint64_t) {
    auto* up = static_cast<Upper*>(u);
    VZ_FUZZ_CHECK(m->ackRequested == ModbusRTU_AckWord && m->transportState == wComTransport_State_Received);
    if (m->type == 1) {
        VZ_FUZZ_CHECK(m->buffer.m_BytesLeft == 0);
        return 0;
    }
    VZ_FUZZ_CHECK(m->type == 8 || m->type == 9);
    VZ_FUZZ_CHECK(m->buffer.m_BytesLeft <= ModbusRTU_FrameSize - 4);
    const ComValue& station = m->type == 8 ? m->destination : m->source;
    VZ_FUZZ_CHECK(station.type == ComValue_Type_UI8 && m->method.type == ComValue_Type_UI8);
    std::vector<uint8_t> f = {station.value.ui8, m->method.value.ui8};
    f.insert(f.end(), m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    VZ_FUZZ_CHECK(InStream(*up->stream, f));
    up->heard.push_back(f);
    if (m->type == 8) {
        up->answerDue = true;
        up->address = station.value.ui8;
        up->function = m->method.value.ui8;
    }
    return 0;
}

// Answers each request heard with its function code and two bytes, and otherwise asks station 1
// for a register with a short time-out, so that answers and late answers both occur.
int Next(void* u, ComMessage* m, uint64_t) {
    auto* up = static_cast<Upper*>(u);
    m->destination.type = ComValue_Type_UI8;
    m->destination.length = 1;
    m->method.type = ComValue_Type_UI8;
    m->method.length = 1;
    const uint8_t answer[] = {0x02, 0x00, 0x01};
    const uint8_t request[] = {0x00, 0x00, 0x00, 0x01};
    if (up->answerDue) {
        up->answerDue = false;
        m->type = 9;
        m->destination.value.ui8 = up->address;
        m->method.value.ui8 = up->function;
        Offer(up, {up->address, up->function, answer[0], answer[1], answer[2]});
        return Buffer_AddBuffer(&m->buffer, answer, sizeof answer) == 0 ? 1 : 0;
    }
    m->type = 8;
    m->destination.value.ui8 = 1;
    m->method.value.ui8 = 3;
    m->messageID.type = ComValue_Type_UI16;
    m->messageID.length = 2;
    m->messageID.value.ui16 = up->nextID++;
    m->timeout = 20;
    Offer(up, {1, 3, request[0], request[1], request[2], request[3]});
    return Buffer_AddBuffer(&m->buffer, request, sizeof request) == 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    FuzzClock clock;
    // The first byte chooses how many read sizes follow (1 to 16); each read size also sets the
    // gap (ms) before the next step: 0 to 7 ms, so that frames both hold together and split.
    const size_t cutCount = (data[0] % 16) + 1;
    if (size < 1 + cutCount) return 0;
    std::vector<uint8_t> cuts(data + 1, data + 1 + cutCount);
    for (auto& c : cuts) c = static_cast<uint8_t>(c % 80);
    const std::vector<uint8_t> stream(data + 1 + cutCount, data + size);

    Line line{stream.data(), stream.size(), 0, cuts.data(), cuts.size(), 0, {}};
    Upper upper;
    upper.stream = &stream;
    ModbusRTU engine;
    (void)ModbusRTU_Initialize(&engine, nullptr);
    engine.m_Context = &line;
    engine.m_Open = Open;
    engine.m_Read = Read;
    engine.m_Write = Write;
    engine.m_Close = Close;
    engine.m_GetBaudRate = Baud;
    engine.m_FuncOut = {0, &upper, Next, Received, 0};
    for (size_t step = 0; step < 4 * stream.size() + 200; ++step) {
        (void)ModbusRTU_Work(&engine, clock.now);
        VZ_FUZZ_CHECK(engine.m_Length <= ModbusRTU_FrameSize);
        clock.now += cuts[step % cuts.size()] % 8;
    }
    // A frame taken last may still wait for the line to be quiet for t3.5: the clock runs on,
    // nothing more is offered and nothing more is heard.
    engine.m_FuncOut.next = nullptr;
    line.at = line.size;
    for (int step = 0; step < 40; ++step) {
        (void)ModbusRTU_Work(&engine, clock.now);
        clock.now += 2;
    }
    // The line never refuses a byte, so every frame offered went out whole and in order.
    VZ_FUZZ_CHECK(line.written == upper.offered);
    ModbusRTU_Dispose(&engine);
    return 0;
}
