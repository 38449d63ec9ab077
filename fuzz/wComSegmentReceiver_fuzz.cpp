// The receiving side of segmented transfers fed arbitrary segment messages: any segment IDs,
// addresses, totals, bodies and orders, with time passing between them. Whatever arrives: the
// bytes held for open transfers are exactly what their receivers reserved and never beyond the
// device's limits, and a delivered message is exactly as long as its request announced, never
// longer than one transfer may carry.
//
// Input: records of u8 control, u8 segment ID, u32 address, u32 size, u8 body length, body.
// Control bits 0-2 advance the clock by that many 500 ms steps; bit 3 sends it from a second
// source; bits 4-5 choose the body's first byte (the version) from 1, 0, 2 or the record's own.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSegmentReceiver.h"
#include "network/rozo/wComTransport.h"

namespace {

struct Seen {
    uint32_t delivered = 0;
    uint32_t lastSize = 0;
};

int Raw(void* user, ComMessage* m, uint64_t) {
    auto* seen = static_cast<Seen*>(user);
    ++seen->delivered;
    seen->lastSize = m->buffer.m_DataSize;
    VZ_FUZZ_CHECK(m->buffer.m_DataSize <= wComSegment_MaxTransferSize);
    VZ_FUZZ_CHECK(m->buffer.m_DataSize == m->segmentSize);
    return 1;
}

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

ComValue UUIDOf(uint8_t fill) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UUID;
    v.length = 16;
    std::memset(v.value.uuid, fill, 16);
    return v;
}

void Check(const wComDevice* d) {
    uint64_t reserved = 0;
    uint32_t open = 0;
    LinkedList_Foreach(&d->m_SegmentReceivers, node) {
        const auto* r = static_cast<const wComSegmentReceiver*>(node->item);
        reserved += r->m_Reserved;
        open += r->m_Reserved != 0;
        VZ_FUZZ_CHECK(r->m_Received <= r->m_Total);
    }
    VZ_FUZZ_CHECK(reserved == d->m_SegmentBytes);
    VZ_FUZZ_CHECK(d->m_SegmentBytes <= wComSegment_MaxReservedBytes);
    VZ_FUZZ_CHECK(open <= wComSegment_MaxReceivers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    FuzzClock clock;
    wComTransport transport;
    (void)wComTransport_Initialize(&transport);
    const ComValue self = UUIDOf(0x11);
    const ComValue peers[2] = {UUIDOf(0xAA), UUIDOf(0xBB)};
    wComDevice* device = nullptr;
    VZ_FUZZ_CHECK(wComTransport_CreateDevice(&transport, &self, nullptr, &device) == 0);
    Seen seen;
    device->m_FuncOut.user = &seen;
    device->m_FuncOut.received = Raw;

    size_t at = 0;
    while (at + 11 <= size) {
        const uint8_t control = data[at];
        const uint8_t segment = data[at + 1];
        const uint32_t address = ReadU32(data + at + 2);
        const uint32_t total = ReadU32(data + at + 6);
        const size_t n = std::min<size_t>(data[at + 10], size - at - 11);
        const uint8_t* body = data + at + 11;
        at += 11 + n;
        clock.now += 500 * (control & 7);

        ComMessage m;
        VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 11, -1) == 0);
        m.source = peers[(control >> 3) & 1];
        m.destination = self;
        VZ_FUZZ_CHECK(ComValue_Parse("UI16(0)", &m.segmentID) > 0);
        m.segmentID.value.ui16 = segment;
        VZ_FUZZ_CHECK(ComValue_Parse("UI16(5)", &m.messageID) > 0);
        m.address = address;
        m.segmentSize = total;
        m.transportState = wComTransport_State_Received;
        static constexpr uint8_t kVersions[3] = {1, 0, 2};
        const int choice = (control >> 4) & 3;
        if (choice < 3 && n > 0) {
            VZ_FUZZ_CHECK(Buffer_AddUInt8(&m.buffer, kVersions[choice]) == 0);
            VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, body + 1, static_cast<uint32_t>(n - 1)) == 0);
        } else if (n > 0) {
            VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, body, static_cast<uint32_t>(n)) == 0);
        }
        (void)wComTransport_MessageReceived(&transport, &m, clock.now);
        ComMessage_Dispose(&m);
        Check(device);

        wComTransport_Work(&transport, clock.now);
        // The answers go nowhere: take them out of the queue as a layer below would.
        for (int i = 0; i < 64; ++i) {
            ComMessage out;
            VZ_FUZZ_CHECK(ComMessage_Initialize(&out, 0, -1) == 0);
            const int r = wComTransport_NextMessage(&transport, &out, clock.now);
            if (r == 1) VZ_FUZZ_CHECK(out.type == 12 || out.type == 7);  // answers, and acknowledgements of what was delivered
            ComMessage_Dispose(&out);
            if (r != 1) break;
        }
        Check(device);
    }
    wComTransport_Dispose(&transport);
    return 0;
}
