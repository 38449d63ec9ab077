#pragma once
// Two MS/TP nodes of this system on a paced RS-485 line (tests/support/PacedBus), each on the
// bus's own carrier for a node of this process, running its port with the real clock. Both send
// frames of a given size whenever they hold the token, every second one a request to the other
// node that expects a reply; each user asks to reply to every frame but every second request, and
// the port replies to requests for its station only and postpones the others. The figures come from the wire as the bus recorded it. Used by the slow tests (a few
// seconds) and the field-bus bench (a minute).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "devices/mstp/MSTP.h"
#include "tests/devices/mstp/MstpBus.h"
#include "tests/support/PacedBus.h"
#include "tests/support/StreamPair.h"

namespace vz::test::mstp {

struct PacedRunFigures {
    uint32_t baud = 0;
    uint16_t frameBytes = 0;
    double seconds = 0;
    int frames = 0;        // frames on the wire
    int invalid = 0;       // runs of bytes that are not exactly one good frame
    int collisions = 0;    // a node started while another was on the wire
    int tokens = 0;
    int tokensToSelf = 0;  // a token whose destination is its sender
    int messages = 0;      // data frames (requests included) on the wire
    int delivered[2] = {0, 0};  // data frames each node's user received
    int requests = 0, replies = 0, postponed = 0, unanswered = 0;
    double maxReplyMS = 0;  // longest time from a request's end to the start of its answer
    int shortGaps = 0;      // frames that started within 40 bit times of the other node's frame
    double minGapMS = 1e9;     // least gap before a frame answering the other node's
    double minOwnGapMS = 1e9;  // least gap between two frames of one node
    std::string anomalies;  // the first few invalid frames and short gaps, for a failure message
};

namespace paced {

inline constexpr double kSchedulingToleranceUS = 250;

// Whether the bytes are exactly one good MS/TP frame; its header is returned.
inline bool DecodeOne(const std::vector<uint8_t>& b, uint8_t* type, uint8_t* dst, uint8_t* src) {
    if (b.size() < 8 || b[0] != 0x55 || b[1] != 0xFF) return false;
    if (HeaderCRC(&b[2], 5) != b[7]) return false;
    const size_t len = (static_cast<size_t>(b[5]) << 8) | b[6];
    if (b.size() != 8 + (len ? len + 2 : 0)) return false;
    if (len) {
        const uint16_t crc = DataCRC(&b[8], len);
        if (b[8 + len] != (crc & 0xFF) || b[9 + len] != (crc >> 8)) return false;
    }
    *type = b[2];
    *dst = b[3];
    *src = b[4];
    return true;
}

struct RunNode {
    MSTP port{};
    uint8_t peer = 0;
    uint16_t frameBytes = 0;
    int sent = 0, delivered = 0, asked = 0;

    static int FrameReceived(MSTP*, MSTPFrame* frame, MSTPFrame* reply, void* user) {
        auto* n = static_cast<RunNode*>(user);
        if (frame->type == MSTPFrame_Type_Message || frame->type == MSTPFrame_Type_DataExpectingReply ||
            frame->type == MSTPFrame_Type_DataNotExpectingReply)
            ++n->delivered;
        // The user asks to reply to every frame but every second request, broadcasts too: the
        // port may send a reply only to a request for this station (a reply to a broadcast
        // would collide), and postpones the requests it gets no reply for.
        if (!reply) return MSTP_Reply;
        if (n->asked++ % 2 != 0) return 1;
        const uint8_t answer[16] = {0xA5, static_cast<uint8_t>(n->asked)};
        MSTPFrame_SetData(reply, answer, sizeof(answer));
        return MSTP_Reply;
    }
    static int NextFrame(MSTP*, MSTPFrame* frame, void* user) {
        auto* n = static_cast<RunNode*>(user);
        std::vector<uint8_t> data(n->frameBytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + n->sent);
        const bool request = n->sent++ % 2 == 1;
        MSTPFrame_SetType(frame, request ? MSTPFrame_Type_DataExpectingReply : MSTPFrame_Type_Message);
        if (request) MSTPFrame_SetDestination(frame, n->peer);
        MSTPFrame_SetData(frame, data.data(), static_cast<uint32_t>(data.size()));
        return request ? 2 : 1;
    }
};

}  // namespace paced

// Runs two nodes (addresses 1 and 2, highest master address 3) for `seconds` of real time.
inline PacedRunFigures RunPacedRing(uint32_t baud, uint16_t frameBytes, double seconds) {
    PacedRunFigures out;
    out.baud = baud;
    out.frameBytes = frameBytes;
    out.seconds = seconds;
    PacedBus bus(2, baud);
    if (!bus.Ok()) return out;
    paced::RunNode nodes[2];
    for (int i = 0; i < 2; ++i) {
        paced::RunNode& n = nodes[i];
        n.peer = static_cast<uint8_t>(2 - i);
        n.frameBytes = frameBytes;
        (void)MSTP_Initialize(&n.port, static_cast<uint8_t>(i + 1), 0, paced::RunNode::FrameReceived,
                              paced::RunNode::NextFrame, &n);
        n.port.m_Master.maxMaster = 3;
        const CARRIER_LINE c = bus.Carrier(i);
        n.port.m_Context = c.context;
        n.port.m_Open = c.Open;
        n.port.m_Read = c.Read;
        n.port.m_Write = c.Write;
        n.port.m_Close = c.Close;
        n.port.m_GetBaudRate = c.GetBaudRate;
    }
    const uint64_t end = SystemMonotonicMS() + static_cast<uint64_t>(seconds * 1000);
    while (SystemMonotonicMS() < end) {
        for (auto& n : nodes) MSTP_Work(&n.port, SystemMonotonicMS());
        usleep(100);
    }
    for (auto& n : nodes) {
        n.port.m_State = MSTP_State_Close;
        MSTP_Work(&n.port, SystemMonotonicMS());
    }
    // The last frame ends on the wire at most one frame time later.
    usleep(static_cast<useconds_t>(bus.CharUS() * (frameBytes + 20)));

    const std::vector<BusFrame> frames = bus.Frames();
    out.collisions = bus.Collisions();
    out.frames = static_cast<int>(frames.size());
    out.delivered[0] = nodes[0].delivered;
    out.delivered[1] = nodes[1].delivered;
    // The relay thread reads a node's bytes a little after they were written: a small allowance.
    const double turnaroundUS = 40.0 * 1e6 / baud - paced::kSchedulingToleranceUS;
    for (size_t k = 0; k < frames.size(); ++k) {
        const BusFrame& f = frames[k];
        uint8_t type = 0, dst = 0, src = 0;
        const bool good = !f.collided && paced::DecodeOne(f.bytes, &type, &dst, &src);
        const auto note = [&](const std::string& what) {
            if (out.anomalies.size() < 2000)
                out.anomalies += what + " (node " + std::to_string(f.node) + ", " + std::to_string(f.bytes.size()) +
                                 " bytes at " + std::to_string(f.startUS / 1000) + " ms: " +
                                 HexBytes({f.bytes.begin(), f.bytes.begin() + std::min<size_t>(f.bytes.size(), 12)}) +
                                 "; the frame before from node " + (k ? std::to_string(frames[k - 1].node) : "-") + ")\n";
        };
        if (!good) {
            ++out.invalid;
            note("invalid");
            continue;
        }
        if (k > 0) {
            // A node answering another is held to the turnaround after it heard the frame. A
            // node's own next frame is measured here from the end of its last one as the relay
            // placed it, and the kernel may hand a write to the relay late (a busy machine): that
            // only shortens the gap the relay sees, so there it is only held to not joining on.
            const double gap = static_cast<double>(f.startUS) - static_cast<double>(frames[k - 1].endUS);
            const bool answering = frames[k - 1].node != f.node;
            double& least = answering ? out.minGapMS : out.minOwnGapMS;
            least = std::min(least, gap / 1000.0);
            if (gap < (answering ? turnaroundUS : 0)) {
                ++out.shortGaps;
                note("gap of " + std::to_string(gap / 1000.0) + " ms");
            }
        }
        if (type == MSTPFrame_Type_Token) {
            ++out.tokens;
            if (dst == src) ++out.tokensToSelf;
        }
        if (type == MSTPFrame_Type_Message || type == MSTPFrame_Type_DataExpectingReply) ++out.messages;
        if (type != MSTPFrame_Type_DataExpectingReply) continue;
        ++out.requests;
        // The answer is the next frame: from the station asked, to the asker.
        uint8_t atype = 0, adst = 0, asrc = 0;
        if (k + 1 < frames.size() && paced::DecodeOne(frames[k + 1].bytes, &atype, &adst, &asrc) && asrc == dst &&
            adst == src && (atype == MSTPFrame_Type_DataNotExpectingReply || atype == MSTPFrame_Type_ReplyPostponed)) {
            if (atype == MSTPFrame_Type_ReplyPostponed) ++out.postponed;
            else ++out.replies;
            const double delay = (static_cast<double>(frames[k + 1].startUS) - static_cast<double>(f.endUS)) / 1000.0;
            out.maxReplyMS = std::max(out.maxReplyMS, delay);
        } else if (k + 1 < frames.size()) {
            ++out.unanswered;  // (a request still on the wire when the run ended has no next frame)
        }
    }
    return out;
}

}  // namespace vz::test::mstp
