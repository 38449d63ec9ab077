#include "devices/mstp/MSTPMaster.h"

#include <cstdio>

#include "devices/mstp/MSTP.h"

namespace {

void Send(MSTPMaster* m, uint32_t type, uint8_t destination) {
    MSTPFrame frame;
    MSTPFrame_Init(&frame, type, m->TS, destination);
    (void)MSTP_SendFrame(m->port, &frame);
}

uint8_t NextAddress(const MSTPMaster* m, unsigned address) {
    return static_cast<uint8_t>((address + 1) % (static_cast<unsigned>(m->maxMaster) + 1));
}

void ResetEventCount(MSTPMaster* m) { m->framing->eventCount = 0; }

uint64_t Silence(const MSTPMaster* m, uint64_t now) { return MSTPFraming_Silence(m->framing, now); }

// Gives the token to the successor and watches whether it uses it.
void PassTokenTo(MSTPMaster* m) {
    Send(m, MSTPFrame_Type_Token, m->NS);
    m->retryCount = 0;
    ResetEventCount(m);
    m->state = MSTPMaster_State_PassToken;
}

// Starts looking for a successor from `from` on, with this station as the successor meanwhile.
void PollFrom(MSTPMaster* m, uint8_t from) {
    m->PS = from;
    Send(m, MSTPFrame_Type_PollForMaster, m->PS);
    m->NS = m->TS;
    m->retryCount = 0;
    m->tokenCount = 0;
    ResetEventCount(m);
    m->state = MSTPMaster_State_PollForMaster;
}

bool HearsAnotherStation(MSTPMaster* m) {
    const MSTPFrame* f = MSTP_GetRXFrame(m->port);
    return f && f->source != m->TS;
}

void BecomeMulti(MSTPMaster* m) {
    if (m->soleMaster) std::printf("Multi\r\n");
    m->soleMaster = 0;
}

}  // namespace

void MSTPMaster_Initialize(MSTPMaster* master, MSTP* port, uint8_t ts) {
    const uint8_t maxMaster = master->maxMaster;
    *master = MSTPMaster{};
    master->port = port;
    master->framing = &port->m_Framing;
    master->tokenCount = MSTPMaster_PollInterval;
    // Polls go to master addresses only: never to a slave address or to all stations.
    master->maxMaster = (maxMaster == 0 || maxMaster > MSTPMaster_DefaultMaxMaster) ? MSTPMaster_DefaultMaxMaster : maxMaster;
    master->previousState = MSTPMaster_State_Initialize;
    master->TS = master->NS = master->PS = ts;
    master->soleMaster = 0;
    master->state = MSTPMaster_State_Idle;
}

void MSTPMaster_Work(MSTPMaster* m, uint64_t now) {
    m->previousState = m->state;
    switch (m->state) {
        case MSTPMaster_State_Idle: MSTPMaster_Work_Idle(m, now); break;
        case MSTPMaster_State_UseToken: MSTPMaster_Work_UseToken(m, now); break;
        case MSTPMaster_State_NoToken: MSTPMaster_Work_NoToken(m, now); break;
        case MSTPMaster_State_DoneWithToken: MSTPMaster_Work_DoneWithToken(m, now); break;
        case MSTPMaster_State_WaitForReply: MSTPMaster_Work_WaitForReply(m, now); break;
        case MSTPMaster_State_PollForMaster: MSTPMaster_Work_PollForMaster(m, now); break;
        case MSTPMaster_State_PassToken: MSTPMaster_Work_PassToken(m, now); break;
        case MSTPMaster_State_AnswerDataRequest:
        case MSTPMaster_State_Initialize: m->state = MSTPMaster_State_Idle; break;
        default: break;
    }
}

void MSTPMaster_Work_Idle(MSTPMaster* m, uint64_t now) {
    MSTPFrame* f = MSTP_GetRXFrame(m->port);
    if (!f) {
        if (Silence(m, now) > MSTPMaster_NoTokenMS) m->state = MSTPMaster_State_NoToken;
        return;
    }
    if (f->type == MSTPFrame_Type_PollForMaster) {
        if (f->destination == m->TS) Send(m, MSTPFrame_Type_ReplyToPollForMaster, f->source);
    } else if (f->type == MSTPFrame_Type_Token) {
        if (f->destination == m->TS) {
            BecomeMulti(m);
            m->frameCount = 0;
            m->state = MSTPMaster_State_UseToken;
        }
    } else if (MSTP_ExpectsReplyFrom(f, m->TS)) {
        // The requester waits for an answer: the reply when the user has one ready, else Reply
        // Postponed at once, well within the reply delay, so that it can pass the token on.
        MSTPFrame reply;
        MSTPFrame_Init(&reply, MSTPFrame_Type_DataNotExpectingReply, m->TS, f->source);
        if (MSTP_FrameReceived(m->port, f, &reply) == MSTP_Reply) (void)MSTP_SendFrame(m->port, &reply);
        else Send(m, MSTPFrame_Type_ReplyPostponed, f->source);
    } else if (f->destination == m->TS || f->destination == MSTP_Broadcast) {
        (void)MSTP_FrameReceived(m->port, f, nullptr);
    }
    MSTP_ResetRXFrame(m->port);
}

void MSTPMaster_Work_UseToken(MSTPMaster* m, uint64_t) {
    MSTPFrame frame;
    MSTPFrame_Init(&frame, MSTPFrame_Type_DataNotExpectingReply, m->TS, MSTP_Broadcast);
    const int r = MSTP_NextFrame(m->port, &frame);
    if (r == 1 || r == 2) {
        (void)MSTP_SendFrame(m->port, &frame);
        ++m->frameCount;
        m->state = r == 2 ? MSTPMaster_State_WaitForReply : MSTPMaster_State_DoneWithToken;
        return;
    }
    m->frameCount = MSTPMaster_MaxInfoFrames;
    m->state = MSTPMaster_State_DoneWithToken;
}

void MSTPMaster_Work_WaitForReply(MSTPMaster* m, uint64_t now) {
    if (Silence(m, now) >= MSTPMaster_ReplyTimeoutMS) {
        m->frameCount = MSTPMaster_MaxInfoFrames;
        m->state = MSTPMaster_State_DoneWithToken;
        return;
    }
    MSTPFrame* f = MSTP_GetRXFrame(m->port);
    if (!f) return;
    if (f->destination != m->TS) {
        m->state = MSTPMaster_State_Idle;
    } else if (f->type <= 3 || f->type == 5) {
        // Token, polls and BACnet data expecting a reply are not the answer: someone else talks.
        m->state = MSTPMaster_State_Idle;
    } else if (f->type == MSTPFrame_Type_ReplyPostponed) {
        m->state = MSTPMaster_State_DoneWithToken;
    } else {
        (void)MSTP_FrameReceived(m->port, f, nullptr);
        m->state = MSTPMaster_State_DoneWithToken;
    }
    MSTP_ResetRXFrame(m->port);
}

void MSTPMaster_Work_DoneWithToken(MSTPMaster* m, uint64_t) {
    if (m->frameCount < MSTPMaster_MaxInfoFrames) {
        m->state = MSTPMaster_State_UseToken;
        return;
    }
    if (!m->soleMaster && m->NS == m->TS) {
        // No successor is known (a poll was cut short by another station's frame): look for one
        // instead of passing the token to ourselves.
        PollFrom(m, NextAddress(m, m->TS));
        return;
    }
    if (m->tokenCount < MSTPMaster_PollInterval) {
        if (m->soleMaster && HearsAnotherStation(m)) {
            // A station that believed itself alone hears someone else: it stops using the token
            // and listens, so that the other master's polls find it and the two form one ring
            // instead of talking over each other for ever.
            m->state = MSTPMaster_State_Idle;
            return;
        }
        ++m->tokenCount;
        if (m->soleMaster) {
            m->frameCount = 0;
            m->state = MSTPMaster_State_UseToken;
        } else {
            PassTokenTo(m);
        }
        return;
    }
    const uint8_t p = NextAddress(m, m->PS);
    if (p != m->NS) {
        m->PS = p;
        Send(m, MSTPFrame_Type_PollForMaster, m->PS);
        m->retryCount = 0;
        m->state = MSTPMaster_State_PollForMaster;
    } else if (m->soleMaster) {
        PollFrom(m, NextAddress(m, p));
    } else {
        m->PS = m->TS;
        m->tokenCount = 0;
        PassTokenTo(m);
    }
}

void MSTPMaster_Work_PassToken(MSTPMaster* m, uint64_t now) {
    const uint64_t silence = Silence(m, now);
    if (silence >= MSTPMaster_UsageTimeoutMS) {
        if (m->retryCount >= MSTPMaster_RetryToken) {
            // The successor does not take the token: look for the next one after it.
            PollFrom(m, NextAddress(m, m->NS));
        } else {
            ++m->retryCount;
            Send(m, MSTPFrame_Type_Token, m->NS);
            ResetEventCount(m);
        }
    } else if (m->framing->eventCount > MSTPMaster_MinOctets) {
        m->state = MSTPMaster_State_Idle;
    }
}

void MSTPMaster_Work_NoToken(MSTPMaster* m, uint64_t now) {
    const uint64_t silence = Silence(m, now);
    const uint64_t slot = MSTPMaster_NoTokenMS + MSTPMaster_SlotMS * m->TS;
    if (silence < slot) {
        if (m->framing->eventCount > MSTPMaster_MinOctets) m->state = MSTPMaster_State_Idle;
        return;
    }
    // This station's slot has come and the line is still silent: it generates the token. A step
    // that comes after the end of the slot takes it too, or a lone station would wait forever.
    PollFrom(m, NextAddress(m, m->TS));
}

void MSTPMaster_Work_PollForMaster(MSTPMaster* m, uint64_t now) {
    if (MSTPFrame* f = MSTP_GetRXFrame(m->port)) {
        if (f->type == MSTPFrame_Type_ReplyToPollForMaster && f->destination == m->TS) {
            BecomeMulti(m);
            m->NS = f->source;
            m->PS = m->TS;
            m->tokenCount = 0;
            PassTokenTo(m);
        } else {
            m->state = MSTPMaster_State_Idle;
        }
        MSTP_ResetRXFrame(m->port);
        return;
    }
    if (Silence(m, now) <= MSTPMaster_UsageTimeoutMS) return;
    if (m->soleMaster) {
        m->frameCount = 0;
        m->state = MSTPMaster_State_UseToken;
    } else if (m->NS != m->TS) {
        PassTokenTo(m);
    } else {
        const uint8_t p = NextAddress(m, m->PS);
        if (p == m->TS) {
            std::printf("Sole\r\n");
            m->soleMaster = 1;
            m->frameCount = 0;
            m->state = MSTPMaster_State_UseToken;
        } else {
            m->PS = p;
            Send(m, MSTPFrame_Type_PollForMaster, m->PS);
            m->retryCount = 0;
        }
    }
}

void MSTPMaster_Work_AnswerDataRequest(MSTPMaster* master, uint64_t) { master->state = MSTPMaster_State_Idle; }

void MSTPMaster_Dispose(MSTPMaster*) {}
