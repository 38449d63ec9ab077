#include "devices/mstp/MSTP.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/util/Random.h"

namespace {

constexpr uint64_t kDynamicWaitMinMS = 100;
constexpr uint64_t kDynamicWaitMaxMS = 1000;
constexpr int kMaxMessageSize = 200;

bool MasterAddress(uint8_t address) { return address <= MSTPMaster_DefaultMaxMaster; }

// A port without a master node (an address from 128 to 254) takes no part in the token ring:
// it hands frames for itself, or for all, to its user and replies to a request addressed to it
// when its user has a reply (a slave never postpones), and it lets every other frame go so that
// the receiver moves on.
void SlaveWork(MSTP* port) {
    MSTPFrame* f = MSTP_GetRXFrame(port);
    if (!f) return;
    if (f->type != MSTPFrame_Type_Token && f->type != MSTPFrame_Type_PollForMaster &&
        (f->destination == port->m_Address || f->destination == MSTP_Broadcast)) {
        MSTPFrame reply;
        MSTPFrame_Init(&reply, MSTPFrame_Type_DataNotExpectingReply, port->m_Address, f->source);
        const bool mayReply = MSTP_ExpectsReplyFrom(f, port->m_Address);
        if (MSTP_FrameReceived(port, f, mayReply ? &reply : nullptr) == MSTP_Reply && mayReply)
            (void)MSTP_SendFrame(port, &reply);
    }
    MSTP_ResetRXFrame(port);
}

// The next address the automatic choice tries: one up, and back to 1 past the highest master
// address, where no master polls and the station could never be found.
uint8_t NextDynamicAddress(const MSTPMaster* m) {
    const uint8_t top = m->maxMaster ? m->maxMaster : MSTPMaster_DefaultMaxMaster;
    return static_cast<uint8_t>(m->TS >= top ? 1 : m->TS + 1);
}

}  // namespace

int MSTP_Initialize(MSTP* port, uint8_t address, uint8_t flags, MSTP_FrameReceivedFunc frameReceived,
                    MSTP_NextFrameFunc nextFrame, void* user) {
    std::memset(port, 0, sizeof(*port));
    port->m_State = MSTP_State_Initialize;
    port->m_Address = address;
    port->m_Flags = flags;
    port->m_FrameReceived = frameReceived;
    port->m_NextFrame = nextFrame;
    port->m_User = user;
    port->m_Master.state = MSTPMaster_State_None;
    port->m_Frame.type = MSTPFrame_Type_Unknown;
    return 0;
}

void MSTP_Work(MSTP* port, uint64_t now) {
    switch (port->m_State) {
        case MSTP_State_Initialize: {
            uint8_t start = port->m_Address;
            if (port->m_Address == MSTP_AutomaticAddress) {
                port->m_Dynamic = MSTP_DynamicAddress{};
                port->m_Dynamic.active = 1;
                start = 0;
            } else {
                port->m_Dynamic.active = 0;
            }
            MSTPFraming_Initialize(port, &port->m_Framing);
            port->m_Frame.type = MSTPFrame_Type_Unknown;
            port->m_Frame.length = 0;
            if (MasterAddress(port->m_Address) || port->m_Address == MSTP_AutomaticAddress ||
                (port->m_Flags & MSTP_Flag_Trace)) {
                MSTPMaster_Initialize(&port->m_Master, port, start);
            } else {
                port->m_Master.state = MSTPMaster_State_None;
            }
            port->m_State = MSTP_State_Open;
            break;
        }
        case MSTP_State_Open:
            if (!port->m_Open) break;
            (void)port->m_Open(port->m_Context);
            port->m_State = MSTP_State_Receive;
            break;
        case MSTP_State_Receive:
        case MSTP_State_MasterNode:
            // A frame still being written holds the port: the ring goes on once it is out.
            if (port->m_Framing.txPending && MSTPFraming_TransmitWork(&port->m_Framing) == 1) break;
            if (port->m_State == MSTP_State_Receive) {
                if (port->m_Read) {
                    const int r = MSTPFraming_Receive(&port->m_Framing, port->m_Read, port->m_Context);
                    if (r == MSTPFraming_Receive_Frame && (port->m_Flags & MSTP_Flag_Trace))
                        std::printf("%u > %u: %u\r\n", static_cast<unsigned>(port->m_Framing.source),
                                    static_cast<unsigned>(port->m_Framing.destination),
                                    static_cast<unsigned>(port->m_Framing.type));
                }
                port->m_State = MSTP_State_MasterNode;
                break;
            }
            if (MSTPFrame* f = MSTP_GetRXFrame(port)) MSTP_DynamicWork(port, f, 1, now);
            if (port->m_Master.state == MSTPMaster_State_None) SlaveWork(port);
            else MSTPMaster_Work(&port->m_Master, now);
            port->m_State = MSTP_State_Receive;
            break;
        case MSTP_State_Reset: port->m_State = MSTP_State_Initialize; break;
        case MSTP_State_Close:
            if (port->m_Close) (void)port->m_Close(port->m_Context);
            port->m_State = MSTP_State_Closed;
            break;
        default: break;
    }
}

int MSTP_FrameReceived(MSTP* port, MSTPFrame* frame, MSTPFrame* reply) {
    if (!port->m_FrameReceived) return 1;
    return port->m_FrameReceived(port, frame, reply, port->m_User);
}

int MSTP_NextFrame(MSTP* port, MSTPFrame* frame) {
    if (!port->m_NextFrame) return 0;
    return port->m_NextFrame(port, frame, port->m_User);
}

bool MSTP_ExpectsReplyFrom(const MSTPFrame* frame, uint8_t station) {
    return frame->type == MSTPFrame_Type_DataExpectingReply && frame->destination == station &&
           station != MSTP_Broadcast;
}

int MSTP_SendFrame(MSTP* port, const MSTPFrame* frame) {
    MSTP_DynamicWork(port, frame, 0, SystemMonotonicMS());
    if (!port->m_Write) return 1;
    port->m_Framing.baud = port->m_GetBaudRate ? port->m_GetBaudRate(port->m_Context) : 0;
    if (frame->length > MSTP_MaxDataLength) return 1;
    return MSTPFraming_Transmit(&port->m_Framing, port->m_Write, port->m_Context, frame->type, frame->destination,
                                frame->source, frame->length, frame->data);
}

MSTPFrame* MSTP_GetRXFrame(MSTP* port) {
    const MSTPFraming* f = &port->m_Framing;
    if (!f->receivedValid) return nullptr;
    MSTPFrame* out = &port->m_Frame;
    out->type = f->type;
    out->source = f->source;
    out->destination = f->destination;
    out->length = f->length <= MSTP_MaxDataLength ? f->length : 0;
    std::memcpy(out->data, f->data, out->length);
    return out;
}

void MSTP_ResetRXFrame(MSTP* port) {
    port->m_Framing.receivedValid = 0;
    port->m_Frame.type = MSTPFrame_Type_Unknown;
    port->m_Frame.source = 0;
    port->m_Frame.destination = 0;
    port->m_Frame.length = 0;
}

void MSTP_DynamicWork(MSTP* port, const MSTPFrame* frame, int received, uint64_t now) {
    MSTP_DynamicAddress* d = &port->m_Dynamic;
    if (!d->active || !frame) return;
    MSTPMaster* m = &port->m_Master;
    // The ring changed since the choice was made: start watching it again.
    if (d->done && d->soleSnapshot == 1 && !m->soleMaster) {
        d->phase = 0;
        d->done = 0;
    }
    // The received frame that the port drops while it waits is not acted on by the master node.
    const auto dropWhileWaiting = [&] {
        if (now < d->waitDeadline) {
            if (received) MSTP_ResetRXFrame(port);
        } else {
            d->waitDeadline = 0;
        }
    };
    if (m->TS == 0 || (received && frame->source == m->TS)) {
        // Another station uses this address (or none is chosen yet): take the next one, after a
        // random wait so that two stations starting together part ways.
        d->phase = 0;
        d->done = 0;
        m->TS = NextDynamicAddress(m);
        m->NS = m->PS = m->TS;
        if (d->waitDeadline && now < d->waitDeadline) {
            dropWhileWaiting();
            return;
        }
        // A wait that ended without a frame to clear it does not count: every move waits anew.
        d->waitDeadline = now + getRandomUInt16(kDynamicWaitMinMS, kDynamicWaitMaxMS);
        return;
    }
    if (d->waitDeadline) {
        dropWhileWaiting();
        return;
    }
    switch (d->phase) {
        case 0: d->phase = 1; break;
        case 1:
        case 2:
            if (frame->type == MSTPFrame_Type_PollForMaster && frame->destination == 0) {
                ++d->phase;
                if (received) MSTP_ResetRXFrame(port);
            }
            break;
        case 3:
            d->phase = 4;
            d->done = 1;
            d->soleSnapshot = m->soleMaster;
            break;
        default: break;
    }
}

int MSTP_GetMaxSize(void*, ComMessage*) { return kMaxMessageSize; }

void MSTP_Dispose(MSTP*) {}
