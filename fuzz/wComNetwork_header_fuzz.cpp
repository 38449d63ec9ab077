// The message header decoder over arbitrary link payloads. It answers a known code, reads only
// the bytes it was given, and what it accepts can be built again into a header that decodes to
// the same fields and body.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/types/ComMessage.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComNetwork.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {

struct Up {
    ComMessage header;
    std::vector<uint8_t> body;
    int count = 0;
    static int Received(void* user, ComMessage* m, uint64_t) {
        auto* u = static_cast<Up*>(user);
        VZ_FUZZ_CHECK(m->buffer.m_ReadPtr + m->buffer.m_BytesLeft == m->buffer.m_Buffer + m->buffer.m_DataSize);
        u->header = *m;
        u->body.assign(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        ++u->count;
        return 1;
    }
};

bool SameFields(const ComMessage& a, const ComMessage& b) {
    const ComValue ComMessage::*fields[] = {&ComMessage::messageID, &ComMessage::sequence, &ComMessage::network,
                                            &ComMessage::source, &ComMessage::destination, &ComMessage::sessionID,
                                            &ComMessage::sessionInstance, &ComMessage::method, &ComMessage::segmentID};
    for (auto f : fields)
        if (ComValue_Compare(&(a.*f), &(b.*f)) != 0 || (a.*f).type != (b.*f).type) return false;
    // A segment block travels with its segment ID; without one, address and size are not sent.
    const bool segment = a.segmentID.type != ComValue_Type_NONE;
    return a.type == b.type && a.ackRequested == b.ackRequested && a.contentType == b.contentType &&
           (!segment || (a.address == b.address && a.segmentSize == b.segmentSize)) && a.isSigned == b.isSigned &&
           a.isRSA == b.isRSA && a.isAES == b.isAES && a.service == b.service;
}

int Decode(wComNetwork* net, const std::vector<uint8_t>& payload) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.transportState = 8;
    uint8_t none = 0;
    (void)Buffer_Set(&m.buffer, payload.empty() ? &none : const_cast<uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
    (void)Buffer_ForwardWrite(&m.buffer, static_cast<uint32_t>(payload.size()));
    return wComNetwork_MessageReceived(net, &m, 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600) return 0;
    const std::vector<uint8_t> payload(data, data + size);  // exactly the input, on the heap
    wComNetwork net;
    wComNetwork_Initialize(&net, nullptr, nullptr);
    Up up;
    net.m_FuncOut.user = &up;
    net.m_FuncOut.received = Up::Received;

    const int r = Decode(&net, payload);
    VZ_FUZZ_CHECK(r >= -24 && r <= 1);
    if (r != 1 || up.count == 0) return 0;  // refused, or a network-ID service message

    // Build it again (as a message handed down) and decode the result.
    const ComMessage first = up.header;
    ComMessage in = first;
    uint8_t bodyArea[600];
    if (!up.body.empty()) std::memcpy(bodyArea, up.body.data(), up.body.size());
    (void)Buffer_Set(&in.buffer, bodyArea, sizeof bodyArea);
    (void)Buffer_ForwardWrite(&in.buffer, static_cast<uint32_t>(up.body.size()));
    in.hop = static_cast<uint8_t>(first.hop - 1);

    std::vector<uint8_t> area(1200);
    ComMessage out;
    ComMessage_Clear(&out);
    (void)Buffer_Set(&out.buffer, area.data(), static_cast<uint32_t>(area.size()));
    VZ_FUZZ_CHECK(wComNetwork_BuildMessage(&net, &out, &in) == 0);
    if (first.sequence.type != ComValue_Type_NONE)
        VZ_FUZZ_CHECK(static_cast<uint32_t>(wComNetwork_GetHeaderSize(&in)) == out.buffer.m_DataSize - up.body.size());

    std::vector<uint8_t> again(area.begin(), area.begin() + out.buffer.m_DataSize);
    up.count = 0;
    VZ_FUZZ_CHECK(Decode(&net, again) == 1);
    VZ_FUZZ_CHECK(up.count == 1);
    VZ_FUZZ_CHECK(SameFields(first, up.header));
    VZ_FUZZ_CHECK(up.header.hop == first.hop);
    VZ_FUZZ_CHECK(up.body == std::vector<uint8_t>(bodyArea, bodyArea + up.body.size()));
    return 0;
}
