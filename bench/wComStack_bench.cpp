// CPU time of one full 500-byte link payload through a rOzo stack: the transport hands a message
// down, the network layer writes its header, the link frames it (sender), and on the other side
// the link parses the frame byte by byte, the network layer decodes the header and the transport
// dispatches the message (receiver). Measured against the same run's cost of the two CRCs every
// frame needs anyway, and against the frame's time on a 115200-baud serial line (10 bits a byte):
// the counter x_wire says how many such frames the CPU handles in the time one crosses the wire.
//
//   build/asan/bench/wComStack_bench   (a Release build gives the figures worth reporting)
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/crc16.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr double kWireSecondsPerFrame = (5.0 + 500.0 + 2.0) * 10.0 / 115200.0;

// A one-way wire: what the sender writes the receiver reads, no allocation per call.
struct Wire {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 16);
    size_t head = 0, tail = 0;
    bool sink = false;  // drop what is written (sender-only runs)
    static int Read(void* w, uint8_t* buffer, uint32_t max) {
        auto* self = static_cast<Wire*>(w);
        const size_t n = std::min(static_cast<size_t>(max), self->tail - self->head);
        std::memcpy(buffer, self->bytes.data() + self->head, n);
        self->head += n;
        if (self->head == self->tail) self->head = self->tail = 0;
        return static_cast<int>(n);
    }
    static int Write(void* w, const uint8_t* data, uint32_t length) {
        auto* self = static_cast<Wire*>(w);
        if (self->sink) return length;
        if (self->tail + static_cast<size_t>(length) > self->bytes.size()) return 0;
        std::memcpy(self->bytes.data() + self->tail, data, static_cast<size_t>(length));
        self->tail += static_cast<size_t>(length);
        return length;
    }
};

struct Stack {
    wComLink link{};
    wComNetwork net{};
    wComTransport transport{};
    uint64_t received = 0;
    explicit Stack(Wire* in, Wire* out) {
        // The link reads from `in` and writes to `out`: two one-way wires make a duplex line.
        context[0] = in;
        context[1] = out;
        wComLink_Initialize(&link, context, nullptr, &ReadIn, &WriteOut, nullptr);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComTransport_Initialize(&transport);
        net.m_ServiceState = wComNetwork_Service_Idle;
        wComStack_Join(&link, &net, &transport);
        transport.m_FuncOut.user = this;
        transport.m_FuncOut.received = [](void* user, ComMessage*, uint64_t) {
            ++static_cast<Stack*>(user)->received;
            return 1;
        };
    }
    ~Stack() { wComTransport_Dispose(&transport); }
    static int ReadIn(void* c, uint8_t* b, uint32_t max) { return Wire::Read(static_cast<Wire**>(c)[0], b, max); }
    static int WriteOut(void* c, const uint8_t* d, uint32_t n) { return Wire::Write(static_cast<Wire**>(c)[1], d, n); }
    Wire* context[2];

    // Queues one message whose header and body fill the 500-byte payload exactly.
    void Queue(const std::vector<uint8_t>& body) {
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(&transport, 5, static_cast<int>(body.size()), &m) != 0) return;
        ComValue_SetUInt8(&m->source, 1);
        ComValue_SetUInt8(&m->destination, 2);
        m->sequence.type = ComValue_Type_UI64;
        m->sequence.length = 8;
        (void)Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size()));
        (void)wComTransport_SendMessage(&transport, m, 60000, 0);
    }
};

// The body size that makes header + body exactly 500 bytes for the messages Queue makes.
size_t FullBody() {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = 5;
    ComValue_SetUInt8(&m.source, 1);
    ComValue_SetUInt8(&m.destination, 2);
    m.messageID.type = ComValue_Type_UI16;
    m.sequence.type = ComValue_Type_UI64;
    return static_cast<size_t>(500 - wComNetwork_GetHeaderSize(&m));
}

void SetWireCounter(benchmark::State& state) {
    state.counters["x_wire"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWireSecondsPerFrame, benchmark::Counter::kIsRate);
}

void BM_FrameThroughBothStacks(benchmark::State& state) {
    vz::test::CaptureStdout quiet;
    vz::test::TestClock clock;
    Wire ab, ba;
    Stack a(&ba, &ab), b(&ab, &ba);
    const std::vector<uint8_t> body(FullBody(), 0x5A);
    const uint64_t now = clock.Monotonic();
    wComLink_Work(&a.link, now);  // the first keep-alives and statistics ticks out of the way
    wComLink_Work(&b.link, now);
    for (auto _ : state) {
        a.Queue(body);
        wComLink_Work(&a.link, now);       // transport -> header -> frame -> wire
        wComLink_Work(&b.link, now);       // wire -> parser -> header -> transport
        wComTransport_Work(&a.transport, now);  // frees the sent message
    }
    if (b.received != static_cast<uint64_t>(state.iterations())) state.SkipWithError("frames lost");
    if (ab.tail != 0) state.SkipWithError("bytes left on the wire");
    SetWireCounter(state);
}
BENCHMARK(BM_FrameThroughBothStacks);

void BM_FrameBuildOnly(benchmark::State& state) {
    vz::test::CaptureStdout quiet;
    vz::test::TestClock clock;
    Wire in, out;
    out.sink = true;
    Stack a(&in, &out);
    const std::vector<uint8_t> body(FullBody(), 0x5A);
    const uint64_t now = clock.Monotonic();
    wComLink_Work(&a.link, now);
    for (auto _ : state) {
        a.Queue(body);
        wComLink_Work(&a.link, now);
        wComTransport_Work(&a.transport, now);
    }
    SetWireCounter(state);
}
BENCHMARK(BM_FrameBuildOnly);

void BM_FrameParseOnly(benchmark::State& state) {
    vz::test::CaptureStdout quiet;
    vz::test::TestClock clock;
    // One frame, built once by a real sender.
    Wire ab, ba;
    std::vector<uint8_t> frame;
    {
        Stack a(&ba, &ab);
        a.Queue(std::vector<uint8_t>(FullBody(), 0x5A));
        a.link.m_NextKeepAlive = UINT64_MAX;  // no keep-alive in front of it
        wComLink_Work(&a.link, clock.Monotonic());
        frame.assign(ab.bytes.begin(), ab.bytes.begin() + static_cast<std::ptrdiff_t>(ab.tail));
        ab.head = ab.tail = 0;
    }
    Stack b(&ab, &ba);
    const uint64_t now = clock.Monotonic();
    for (auto _ : state) {
        (void)Wire::Write(&ab, frame.data(), static_cast<uint32_t>(frame.size()));
        wComLink_Work(&b.link, now);
    }
    if (frame.size() != 507 || b.received != static_cast<uint64_t>(state.iterations())) state.SkipWithError("not one 507-byte frame each");
    SetWireCounter(state);
}
BENCHMARK(BM_FrameParseOnly);

// Baseline: the two CRCs (header and 500-byte payload) that framing a payload costs at the least.
void BM_BaselineFrameCRCs(benchmark::State& state) {
    std::vector<uint8_t> frame(507, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc16(CRC16_SEED_FRAME, frame.data(), 3));
        benchmark::DoNotOptimize(crc16(CRC16_SEED_FRAME, frame.data() + 5, 500));
        benchmark::ClobberMemory();
    }
    SetWireCounter(state);
}
BENCHMARK(BM_BaselineFrameCRCs);

}  // namespace

BENCHMARK_MAIN();
