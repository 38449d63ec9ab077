/*
 * Cuts a byte stream into checksummed frames, keeps the stream alive and renews it when it falls
 * silent or breaks. wComLink_Work drives it all, one call per pass: it supervises the line, feeds
 * one read through the parser, then either continues a half-written frame or chooses a new one.
 * Valid data frames go up through m_FuncOut.received from inside the read, and outgoing ones are
 * built by m_FuncOut.next directly in the TX buffer. The deadlines are compared with the caller's
 * time, so it must come from the monotonic clock. Initialization clears the callback blocks, so
 * they are filled after it.
 */
#include "network/rozo/wComLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/Memory.h"
#include "core/util/crc16.h"

namespace {

// The payload stands in the buffer where it will stand on the wire, so the layer above can write
// it first and the header can be filled in front of it without moving a byte.
constexpr uint32_t kPayloadOffset = wComLink_HeaderSize;

uint16_t FrameCRC(const uint8_t* bytes, uint32_t n) { return crc16(CRC16_SEED_FRAME, bytes, n); }

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The payload limit the parser enforces: the owner's m_MaxSize, but never more than the frame
// buffer can hold, whatever the field says.
uint32_t RxLimit(const wComLink* link) {
    // A zero or negative limit still lets empty frames through, so keep-alives and flow control go
    // on working while each data frame with a payload is refused.
    if (link->m_MaxSize <= 0) return 0;
    return std::min<uint32_t>(static_cast<uint32_t>(link->m_MaxSize), wComLink_MaxPayload);
}

// Forgets the current handshake but leaves m_FlowControl set: once the peer has used flow control,
// the link stays in that mode across reconnects as well.
void ClearFlowState(wComLink* link) {
    link->m_RequestPending = 0;
    link->m_ClearToSendReceived = 0;
    link->m_ClearToSendOwed = 0;
}

// A renewed line starts clean: half a frame from the old connection must neither be completed
// with bytes of the new one nor be written onto it.
void ResetStreamState(wComLink* link) {
    link->m_RxState = wComLink_Rx_Reset;
    wComLink_ResetBuffer(&link->m_RX);
    wComLink_ResetBuffer(&link->m_TX);
}

void Disconnect(wComLink* link) {
    if (!link->m_Disconnect) return;
    const int r = link->m_Disconnect(link->m_Context);
    if (r < 0) std::printf("_wComLink->m_Disconnect: %i\r\n", r);
}

// A broken stream. One that has carried bytes and lived for the retry time is renewed on the
// next pass instead of waiting out the silence. Any other (a server that refuses, is not there,
// or accepts and breaks every connection soon after) is closed and tried again when the retry
// time since it was made is up: a stream renewed at once that breaks again at once waits, so
// that no server can make the link connect on every pass.
void StreamFailed(wComLink* link, uint64_t now) {
    // With the 6000 ms retry time, a used stream made at 10000 that breaks at 17000 gets the
    // deadline 17000 and is renewed on the next pass. If it breaks at 12000 it is closed here and
    // tried again at 16000. In the first case m_Connected stays set, because the line supervision
    // then does the disconnecting and the clearing of both buffers.
    if (link->m_StreamUsed && now - link->m_StreamMadeAt >= wComLink_LineTimeoutMS) {
        link->m_LinkDeadline = now;
        return;
    }
    if (!link->m_Connected) return;
    Disconnect(link);
    link->m_Connected = 0;
    link->m_LinkDeadline = link->m_StreamMadeAt + wComLink_LineTimeoutMS;
}

// Starts the clocks of a new stream. m_StreamUsed goes back to 0, so bytes carried by the previous
// stream do not earn this one an immediate renewal in StreamFailed.
void StreamMade(wComLink* link, uint64_t now) {
    link->m_Connected = 1;
    link->m_StreamUsed = 0;
    link->m_StreamMadeAt = now;
    link->m_LinkDeadline = now + wComLink_LineTimeoutMS;
}

// Control frames have no payload, so the length is 0 and the finished frame is the five header
// bytes alone. Whatever stood in the TX buffer is lost, which is why wComLink_Work comes here only
// when no frame is waiting.
void QueueControl(wComLink* link, uint8_t startByte) {
    wComLink_ResetBuffer(&link->m_TX);
    link->m_TX.length = 0;
    (void)wComLink_PrepareBuffer(&link->m_TX, startByte);
}

void DeliverFrame(wComLink* link, uint64_t now) {
    wComLink_FrameBuffer& rx = link->m_RX;
    // Any frame with matching CRCs proves the line alive, control frames included, and the
    // deadline moves even when nobody takes the data. Stray bytes do not move it.
    link->m_LinkDeadline = now + wComLink_LineTimeoutMS;
    switch (rx.startByte) {
        case wComLink_StartClearToSend:
            link->m_ClearToSendReceived = 1;
            link->m_ClearToSendDeadline = now + wComLink_ClearToSendMS;
            break;
        case wComLink_StartData: {
            ++link->m_RxCount.frames;
            if (!link->m_FuncOut.received) break;
            // The message works on the payload area of the RX buffer, which the next frame
            // overwrites. A receiver must copy whatever it wants to keep after the call returns.
            ComMessage message;
            ComMessage_Clear(&message);
            message.transportState = wComTransport_State_Received;
            (void)Buffer_Set(&message.buffer, rx.frame + kPayloadOffset, rx.length);
            (void)Buffer_ForwardWrite(&message.buffer, rx.length);
            const int r = link->m_FuncOut.received(link->m_FuncOut.user, &message, now);
            if (r < 0 && LogLimit_Allow(&link->m_ReceivedLog, now))
                std::printf("_wComLink->m_FuncOut.received: %i\r\n", r);
            break;
        }
        case wComLink_StartRequestToSend:
            // One request switches the mode on and nothing in this file but initialization
            // switches it off. The answer is only noted here, because the TX buffer may still hold
            // a half-written frame; a later choice in wComLink_Work sends it.
            link->m_FlowControl = 1;
            link->m_ClearToSendOwed = 1;
            break;
        default:  // keep-alive: the deadline above is all it does
            break;
    }
}

// One parser step for one byte; a finished frame is acted on at once and the parser starts over.
void ParseByte(wComLink* link, uint8_t byte, uint64_t now) {
    wComLink_FrameBuffer& rx = link->m_RX;
    // Reset takes no byte of its own: it clears the buffer and falls into the hunt with the same
    // byte, so a start byte directly after a finished frame is not lost.
    if (link->m_RxState == wComLink_Rx_Reset) {
        rx.cursor = 0;
        rx.startByte = 0;
        rx.length = 0;
        link->m_RxState = wComLink_Rx_Hunt;
    }
    switch (link->m_RxState) {
        case wComLink_Rx_Hunt:
            if (byte == wComLink_StartData || byte == wComLink_StartKeepAlive || byte == wComLink_StartRequestToSend ||
                byte == wComLink_StartClearToSend) {
                rx.frame[0] = byte;
                rx.cursor = 1;
                rx.startByte = byte;
                link->m_RxState = wComLink_Rx_Header;
            }
            break;
        case wComLink_Rx_Header:
            rx.frame[rx.cursor++] = byte;
            if (rx.cursor == wComLink_HeaderSize) {
                // The length is believed only after the header CRC matches. Otherwise a damaged
                // length could make the parser wait for hundreds of bytes that never come and
                // swallow good frames meanwhile.
                if (ReadBE16(rx.frame + 3) != FrameCRC(rx.frame, 3)) {
                    link->m_RxState = wComLink_Rx_Error;
                    break;
                }
                const uint16_t n = ReadBE16(rx.frame + 1);
                const uint32_t limit = RxLimit(link);
                // This bound keeps the cursor inside the frame array: the largest frame takes 5 +
                // 500 + 2 = 507 bytes of the 509 there. An oversized frame is logged but not
                // counted as a CRC error.
                if (n > limit) {
                    if (LogLimit_Allow(&link->m_RxExceededLog, now))
                        std::printf("Warning! wComLink RX exceeded _wComLink->m_MaxSize (%i)! > %u\r\n",
                                static_cast<int>(limit), static_cast<unsigned>(n));
                    link->m_RxState = wComLink_Rx_Reset;
                    break;
                }
                rx.length = n;
                // An empty frame has no payload CRC, so it is complete with its fifth byte.
                // Waiting for two more bytes would eat the start of the next frame.
                link->m_RxState = (n == 0) ? wComLink_Rx_Complete : wComLink_Rx_Payload;
            }
            break;
        case wComLink_Rx_Payload:
            rx.frame[rx.cursor++] = byte;
            if (rx.cursor == wComLink_HeaderSize + rx.length) link->m_RxState = wComLink_Rx_PayloadCRC;
            break;
        case wComLink_Rx_PayloadCRC:
            rx.frame[rx.cursor++] = byte;
            // For a payload of 10 bytes the two CRC bytes land at 15 and 16, and the check runs
            // once the cursor reaches 17.
            if (rx.cursor == wComLink_HeaderSize + rx.length + 2u) {
                const uint16_t got = ReadBE16(rx.frame + rx.cursor - 2);
                link->m_RxState =
                    (got == FrameCRC(rx.frame + kPayloadOffset, rx.length)) ? wComLink_Rx_Complete : wComLink_Rx_Error;
            }
            break;
        default:
            // Only states 1 to 4 take bytes; anything else is a record someone damaged.
            link->m_RxState = wComLink_Rx_Reset;
            break;
    }
    // Error and Complete never outlast the byte that caused them, so the next byte always meets a
    // state that can take it.
    if (link->m_RxState == wComLink_Rx_Error) {
        ++link->m_RxCount.errors;
        link->m_RxState = wComLink_Rx_Reset;
    } else if (link->m_RxState == wComLink_Rx_Complete) {
        DeliverFrame(link, now);
        link->m_RxState = wComLink_Rx_Reset;
    }
}

// Step 8 of the pass: ask the layer above for a data frame, written straight into the TX payload.
void OfferData(wComLink* link, uint64_t now) {
    // The buffer is emptied before the layer above is asked. If that layer has nothing, full stays
    // 0 and the write that ends the pass finds no frame to send.
    if (!link->m_FuncOut.next) return;
    wComLink_FrameBuffer& tx = link->m_TX;
    wComLink_ResetBuffer(&tx);
    uint8_t* const payload = tx.frame + kPayloadOffset;
    ComMessage message;
    ComMessage_Clear(&message);
    (void)Buffer_Set(&message.buffer, payload, wComLink_MaxPayload);
    message.ackRequested = 1;
    if (link->m_FuncOut.next(link->m_FuncOut.user, &message, now) != 1) return;
    // The layer above must have written into the area it was given; anything else is not a frame.
    if (message.buffer.m_Buffer != payload || message.buffer.m_DataSize > wComLink_MaxPayload) {
        wComLink_ResetBuffer(&tx);
        return;
    }
    // A data frame also shows the peer that this side is alive, so the next keep-alive is put off
    // by a full interval.
    link->m_NextKeepAlive = now + wComLink_KeepAliveMS;
    tx.length = static_cast<uint16_t>(message.buffer.m_DataSize);
    (void)wComLink_PrepareBuffer(&tx, wComLink_StartData);
    // One clear-to-send pays for one data frame. With both flags down, the next free pass under
    // flow control has to send a new request first.
    link->m_RequestPending = 0;
    link->m_ClearToSendReceived = 0;
    link->m_ClearToSendDeadline = now + wComLink_ClearToSendMS;
}

}  // namespace

int wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read,
                        wComLink_WriteFunc write, wComLink_DisconnectFunc disconnect) {
    std::memset(link, 0, sizeof(*link));
    link->m_Context = context;
    link->m_Connect = connect;
    link->m_Read = read;
    link->m_Write = write;
    link->m_Disconnect = disconnect;
    link->m_MaxSize = static_cast<int>(wComLink_MaxPayload);
    // Without a connect operation the stream counts as open from the start and gets a normal
    // silence deadline. With one, the deadline stays 0, so the first pass of wComLink_Work finds
    // it expired and connects.
    link->m_Connected = connect ? 0 : 1;
    wComLink_ResetBuffer(&link->m_RX);
    wComLink_ResetBuffer(&link->m_TX);
    link->m_RX.enabled = 1;
    link->m_TX.enabled = 1;
    link->m_StreamMadeAt = connect ? 0 : SystemMonotonicMS();
    link->m_LinkDeadline = connect ? 0 : link->m_StreamMadeAt + wComLink_LineTimeoutMS;
    link->m_StatisticsTime = 1;
    link->m_RxState = wComLink_Rx_Reset;
    return 0;
}

int wComLink_InitializePtr(void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read,
                           wComLink_WriteFunc write, wComLink_DisconnectFunc disconnect, wComLink** out) {
    auto* link = static_cast<wComLink*>(wAlloc(sizeof(wComLink)));
    if (!link) return -1;
    wComLink_Initialize(link, context, connect, read, write, disconnect);
    *out = link;
    return 0;
}

int wComLink_GetMaxSize(void* user, ComMessage* message) {
    auto* link = static_cast<wComLink*>(user);
    if (link->m_FuncLower.getMaxSize) return link->m_FuncLower.getMaxSize(link->m_FuncLower.user, message);
    return link->m_MaxSize;
}

void wComLink_ResetBuffer(wComLink_FrameBuffer* buffer) {
    buffer->full = 0;
    buffer->startByte = 0;
    buffer->cursor = 0;
    buffer->length = 0;
}

// Expects buffer->length to be the payload length and leaves it as the number of bytes to write. A
// payload of 10 bytes becomes 5 + 10 + 2 = 17, an empty one 5. Calling it twice on the same buffer
// would therefore wrap the frame size as if it were a payload length.
int wComLink_PrepareBuffer(wComLink_FrameBuffer* buffer, uint8_t startByte) {
    const uint16_t n = buffer->length;
    if (n > wComLink_MaxPayload) {
        wComLink_ResetBuffer(buffer);
        return -1;
    }
    uint8_t* f = buffer->frame;
    f[0] = startByte;
    Memory_UInt16ToBuffer(f + 1, n);
    Memory_UInt16ToBuffer(f + 3, FrameCRC(f, 3));
    uint32_t size = wComLink_HeaderSize;
    if (n > 0) {
        Memory_UInt16ToBuffer(f + kPayloadOffset + n, FrameCRC(f + kPayloadOffset, n));
        size += n + 2u;
    }
    buffer->startByte = startByte;
    buffer->length = static_cast<uint16_t>(size);
    buffer->cursor = 0;
    buffer->full = 1;
    return 0;
}

// Frames are acted on inside the loop, so the callbacks for an early frame run before the later
// bytes are parsed. The parser state lives in the link, so a frame may be split over any number of
// calls.
void wComLink_Feed(wComLink* link, const uint8_t* bytes, uint32_t n, uint64_t now) {
    for (uint32_t i = 0; i < n; ++i) ParseByte(link, bytes[i], now);
}

void wComLink_ProcessRead(wComLink* link, uint64_t now) {
    ++link->m_RxCount.reads;
    if (!link->m_Read) return;
    uint8_t chunk[wComLink_ReadChunk];
    const int got = link->m_Read(link->m_Context, chunk, sizeof(chunk));
    // Zero only means nothing has arrived yet. A negative answer goes to StreamFailed, which may
    // close the stream at once, so callers must look at m_Connected again before using it.
    if (got < 0) {
        StreamFailed(link, now);
        return;
    }
    if (got == 0) return;
    link->m_StreamUsed = 1;
    // A stream that answers more than it was offered room for is not trusted beyond the room.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(got), sizeof(chunk));
    link->m_RxCount.bytes += n;
    wComLink_Feed(link, chunk, n, now);
}

void wComLink_ProcessWrite(wComLink* link, uint64_t now) {
    ++link->m_TxCount.writes;
    wComLink_FrameBuffer& tx = link->m_TX;
    if (!tx.full) return;
    if (tx.enabled && tx.length > 0) {
        if (!link->m_Write) return;
        // A write may take only part of the frame. If it takes 10 of 17 bytes, the cursor becomes
        // 10, the length 7 and full stays set, so the next pass goes on from there.
        const int r = link->m_Write(link->m_Context, tx.frame + tx.cursor, tx.length);
        if (r < 0) {
            // The rest of the frame is dropped, since its beginning went to a stream that is now
            // broken.
            wComLink_ResetBuffer(&tx);
            StreamFailed(link, now);
            return;
        }
        if (r > 0) {
            link->m_StreamUsed = 1;
            const uint16_t done = static_cast<uint16_t>(std::min<int>(r, tx.length));
            tx.cursor = static_cast<uint16_t>(tx.cursor + done);
            tx.length = static_cast<uint16_t>(tx.length - done);
            link->m_TxCount.bytes += done;
            // With receiving switched off no frame can push the deadline forward, so written bytes
            // do it instead. Without this a send-only link would be renewed every 6 seconds.
            if (!link->m_RX.enabled) link->m_LinkDeadline = now + wComLink_LineTimeoutMS;
        }
        if (tx.length > 0) return;
        ++link->m_TxCount.frames;
    }
    wComLink_ResetBuffer(&tx);
}

void wComLink_Work(wComLink* link, uint64_t now) {
    // 1. Statistics of the last second.
    if (link->m_StatisticsTime != 0 && now >= link->m_StatisticsTime) {
        // The next tick counts from now and not from the old tick, so a long pause between passes
        // gives one tick and not a burst of them. A time of 0 keeps the statistics off.
        link->m_StatisticsTime = now + 1000;
        link->m_RxLastSecond = link->m_RxCount;
        link->m_TxLastSecond = link->m_TxCount;
        if (link->m_Debug == 1)
            std::printf("RX:%ub %uE TX:%ub     \r\n", link->m_RxLastSecond.bytes, link->m_RxLastSecond.errors,
                        link->m_TxLastSecond.bytes);
        link->m_RxCount = {};
        link->m_TxCount = {};
    }

    // 2. Both directions switched off: the stream is not needed.
    if (!link->m_RX.enabled && !link->m_TX.enabled) {
        // While both directions are off the pass ends here, before the line supervision, so
        // nothing reconnects the stream.
        if (link->m_Connected) {
            Disconnect(link);
            link->m_Connected = 0;
        }
        return;
    }

    // 3. Line supervision.
    if (now >= link->m_LinkDeadline) {
        // Requests and permissions belong to the old connection; the new one must negotiate
        // afresh.
        ClearFlowState(link);
        if (link->m_Connected) {
            Disconnect(link);
            link->m_Connected = 0;
            link->m_LinkDeadline = now + wComLink_LineTimeoutMS;
            ResetStreamState(link);
        }
        if (link->m_Connect) {
            const int r = link->m_Connect(link->m_Context, now);
            // Pending (2) leaves the deadline as it is. On a link that was not connected the
            // deadline has already passed, so the next pass asks again until the attempt succeeds
            // or fails.
            if (r == 0) {
                StreamMade(link, now);
                ResetStreamState(link);
            } else if (r != 2) {
                // A failed attempt is disconnected too, so m_Disconnect must cope with a stream
                // that never opened. The next attempt follows 6 seconds later.
                Disconnect(link);
                link->m_Connected = 0;
                link->m_LinkDeadline = now + wComLink_LineTimeoutMS;
            }
        } else {
            // A stream without a connect operation needs no connecting: it is up again at once.
            StreamMade(link, now);
        }
    }

    // 4.
    if (!link->m_Connected) return;

    // 5.
    if (link->m_RX.enabled) wComLink_ProcessRead(link, now);
    if (!link->m_Connected) return;  // the read found a stream that never worked

    // 6.
    if (!link->m_TX.enabled) return;
    // A waiting frame is finished before anything new is chosen, because a second frame started in
    // the same buffer would cut the first one short on the wire.
    if (link->m_TX.full) {
        wComLink_ProcessWrite(link, now);
        return;
    }

    // 7. Choose what to send.
    if (now >= link->m_NextKeepAlive) {
        // Under flow control no keep-alive is sent. Reaching this time means nothing was queued
        // for a second, so a stalled handshake is dropped and the next pass can send a fresh
        // request.
        link->m_NextKeepAlive = now + wComLink_KeepAliveMS;
        if (link->m_FlowControl)
            ClearFlowState(link);
        else
            QueueControl(link, wComLink_StartKeepAlive);
    } else if (link->m_FlowControl) {
        // The peer's request is answered before this side asks for itself, so two sides that ask
        // at the same moment do not both wait for the other.
        if (link->m_ClearToSendOwed) {
            link->m_ClearToSendOwed = 0;
            link->m_NextKeepAlive = now + wComLink_KeepAliveMS;
            QueueControl(link, wComLink_StartClearToSend);
        } else if (link->m_ClearToSendReceived) {
            if (now >= link->m_ClearToSendDeadline) {
                link->m_RequestPending = 0;
                link->m_ClearToSendReceived = 0;
            }
            OfferData(link, now);
        } else if (link->m_RequestPending) {
            if (now >= link->m_ClearToSendDeadline) link->m_RequestPending = 0;
        } else {
            // The request goes out without asking whether the layer above has anything to send.
            // These frames and their answers also keep the line from looking silent.
            link->m_RequestPending = 1;
            link->m_ClearToSendDeadline = now + wComLink_ClearToSendMS;
            link->m_ClearToSendReceived = 0;
            link->m_NextKeepAlive = now + wComLink_KeepAliveMS;
            QueueControl(link, wComLink_StartRequestToSend);
        }
    } else {
        OfferData(link, now);
    }

    // 9.
    wComLink_ProcessWrite(link, now);
}

void wComLink_Dispose(wComLink*) {}

void wComLink_DisposePtr(wComLink** link) {
    // Clearing the caller's pointer below makes a second call do nothing.
    if (!link || !*link) return;
    wComLink_Dispose(*link);
    wFree(*link);
    *link = nullptr;
}
