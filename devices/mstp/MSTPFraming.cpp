#include "devices/mstp/MSTPFraming.h"

#include <cstring>

#include "core/SystemClock.h"
#include "devices/mstp/MSTPCRC.h"

namespace {

constexpr uint8_t kPreamble1 = 0x55;
constexpr uint8_t kPreamble2 = 0xFF;
constexpr uint8_t kPad = 0xFF;
constexpr uint64_t kTurnaroundBits = 40;

// Activity only ever moves the silence timer's reference on: a read during our own frame (another
// station talking over it) must not make the line look silent before our last octet is out.
void Stamp(MSTPFraming* f, uint64_t ms) {
    if (ms > f->lastActivity) f->lastActivity = ms;
}

// Takes one byte into the receive machine. true when it completed a good frame.
bool TakeByte(MSTPFraming* f, uint8_t b) {
    switch (f->rxState) {
        case MSTPFraming_Rx_Idle:
            ++f->eventCount;
            if (b == kPreamble1) f->rxState = MSTPFraming_Rx_Preamble;
            return false;
        case MSTPFraming_Rx_Preamble:
            ++f->eventCount;
            if (b == kPreamble1) return false;  // a repeated first preamble byte
            if (b == kPreamble2) {
                f->headerCRC = 0xFF;
                f->rxIndex = 0;
                f->rxState = MSTPFraming_Rx_Header;
            } else {
                f->rxState = MSTPFraming_Rx_Idle;
            }
            return false;
        case MSTPFraming_Rx_Header:
            ++f->eventCount;
            f->headerCRC = MSTPCRC_Accumulate8(b, f->headerCRC);
            switch (f->rxIndex) {
                case 0: f->type = b > MSTPFrame_Type_Message ? MSTPFrame_Type_Unknown : b; break;
                case 1: f->destination = b; break;
                case 2: f->source = b; break;
                case 3: f->length = static_cast<uint16_t>(b << 8); break;
                case 4: f->length = static_cast<uint16_t>(f->length | b); break;
                default:
                    // The CRC byte: a bad header, or a length no frame may have, is dropped.
                    if (f->headerCRC != MSTPCRC_HeaderGood || f->length > MSTP_MaxDataLength) {
                        f->rxState = MSTPFraming_Rx_Idle;
                        return false;
                    }
                    f->rxState = MSTPFraming_Rx_Idle;
                    if (f->length == 0) return true;
                    f->dataCRC = 0xFFFF;
                    f->rxIndex = 0;
                    f->rxState = MSTPFraming_Rx_Data;
                    return false;
            }
            ++f->rxIndex;
            return false;
        case MSTPFraming_Rx_Data:
            f->dataCRC = MSTPCRC_Accumulate16(b, f->dataCRC);
            if (f->rxIndex < f->length) {
                f->data[f->rxIndex++] = b;
                return false;
            }
            if (f->rxIndex == f->length) {  // first CRC byte
                ++f->rxIndex;
                return false;
            }
            f->rxState = MSTPFraming_Rx_Idle;  // second CRC byte: the frame ends either way
            return f->dataCRC == MSTPCRC_DataGood;
        default:
            f->rxState = MSTPFraming_Rx_Idle;
            return false;
    }
}

}  // namespace

void MSTPFraming_Initialize(MSTP* port, MSTPFraming* framing) {
    std::memset(framing, 0, sizeof(*framing));
    framing->port = port;
    framing->type = MSTPFrame_Type_Unknown;
    framing->lastActivity = SystemMonotonicMS();
    framing->rxState = MSTPFraming_Rx_Idle;
}

void MSTPFraming_InitFrame(MSTPFraming* framing) {
    framing->type = MSTPFrame_Type_Unknown;
    framing->destination = 0;
    framing->source = 0;
    framing->length = 0;
}

int MSTPFraming_SetFrame(MSTPFraming* f, uint32_t type, uint8_t destination, uint8_t source, uint16_t length,
                         const uint8_t* data) {
    if (length > MSTP_MaxDataLength || (length > 0 && !data)) return 1;
    f->type = type > MSTPFrame_Type_Message ? MSTPFrame_Type_Unknown : type;
    f->destination = destination;
    f->source = source;
    f->length = length;
    const uint8_t header[5] = {static_cast<uint8_t>(f->type), destination, source, static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length & 0xFF)};
    f->headerCRC = MSTPCRC_Calculate8(header, sizeof(header));
    if (length > 0) std::memmove(f->data, data, length);
    f->dataCRC = length > 0 ? MSTPCRC_Calculate16(f->data, length) : 0;
    return 0;
}

uint64_t MSTPFraming_TurnaroundMS(uint32_t baud) {
    if (baud == 0) return 1;
    const uint64_t ns = kTurnaroundBits * 1000000000ull / baud;
    return (ns + 999999ull) / 1000000ull + 1;
}

uint64_t MSTPFraming_Silence(const MSTPFraming* framing, uint64_t now) {
    return now > framing->lastActivity ? now - framing->lastActivity : 0;
}

int MSTPFraming_Receive(MSTPFraming* f, CarrierLine_ReadFunc read, void* context) {
    if (f->receivedValid) return MSTPFraming_Receive_Waiting;
    f->receiveError = 0;
    const uint64_t now = SystemMonotonicMS();
    // Frame abort: a frame that went silent is given up before anything new is taken.
    if (f->rxState != MSTPFraming_Rx_Idle && MSTPFraming_Silence(f, now) >= MSTPFraming_FrameAbortMS)
        f->rxState = MSTPFraming_Rx_Idle;

    bool didRead = false;
    for (;;) {
        if (f->chunkLeft == 0) {
            // One read per pass: what is not there yet is taken on a later pass.
            if (didRead || !read) return MSTPFraming_Receive_None;
            didRead = true;
            const int n = read(context, f->chunk, MSTPFraming_ChunkSize);
            if (n < 0 || n > static_cast<int>(MSTPFraming_ChunkSize)) {
                f->receiveError = 1;
                Stamp(f, now);
                ++f->eventCount;
                f->rxState = MSTPFraming_Rx_Idle;
                return MSTPFraming_Receive_Error;
            }
            if (n == 0) return MSTPFraming_Receive_None;
            f->chunkCursor = 0;
            f->chunkLeft = static_cast<uint16_t>(n);
            // The clock read after the read: the bytes may have come in after `now` was taken.
            Stamp(f, SystemMonotonicMS());
        }
        const uint8_t b = f->chunk[f->chunkCursor++];
        --f->chunkLeft;
        if (TakeByte(f, b)) {
            f->receivedValid = 1;
            if (f->chunkLeft > 0 && f->chunk[f->chunkCursor] == kPad) {
                ++f->chunkCursor;
                --f->chunkLeft;
            }
            return MSTPFraming_Receive_Frame;
        }
    }
}

int MSTPFraming_Transmit(MSTPFraming* f, CarrierLine_WriteFunc write, void* context, uint32_t type,
                         uint8_t destination, uint8_t source, uint16_t length, const uint8_t* data) {
    if (length > MSTP_MaxDataLength || (length > 0 && !data) || !write) return 1;
    if (f->txPending) return 1;
    uint8_t* p = f->tx;
    p[0] = kPreamble1;
    p[1] = kPreamble2;
    p[2] = static_cast<uint8_t>(type);
    p[3] = destination;
    p[4] = source;
    p[5] = static_cast<uint8_t>(length >> 8);
    p[6] = static_cast<uint8_t>(length & 0xFF);
    p[7] = MSTPCRC_Calculate8(p + 2, 5);
    uint32_t size = MSTPFraming_HeaderSize;
    if (length > 0) {
        std::memcpy(p + size, data, length);
        const uint16_t crc = MSTPCRC_Calculate16(data, length);
        size += length;
        p[size++] = static_cast<uint8_t>(crc & 0xFF);
        p[size++] = static_cast<uint8_t>(crc >> 8);
    }
    f->txLength = static_cast<uint16_t>(size);
    f->txCursor = 0;
    f->txPending = 1;
    f->txWrite = write;
    f->txContext = context;
    f->txProgress = SystemMonotonicMS();
    return MSTPFraming_TransmitWork(f) < 0 ? 1 : 0;
}

int MSTPFraming_TransmitWork(MSTPFraming* f) {
    if (!f->txPending) return 0;
    const uint64_t now = SystemMonotonicMS();
    // Turnaround: the first byte waits 40 bit times after the last activity on the line (which
    // may be the end of our own previous frame, still ahead).
    if (f->txCursor == 0 && now < f->lastActivity + MSTPFraming_TurnaroundMS(f->baud)) return 1;
    while (f->txCursor < f->txLength) {
        const int n = f->txWrite(f->txContext, f->tx + f->txCursor, static_cast<uint32_t>(f->txLength - f->txCursor));
        if (n < 0 || n > f->txLength - f->txCursor) {
            f->txPending = 0;
            return -1;
        }
        if (n == 0) {
            if (now > f->txProgress && now - f->txProgress >= MSTPFraming_FrameAbortMS) {
                f->txPending = 0;
                return -1;
            }
            return 1;
        }
        f->txCursor = static_cast<uint16_t>(f->txCursor + n);
        f->txProgress = now;
        if (f->baud == 0) {
            Stamp(f, now);
            continue;
        }
        // The driver sends what it took after what it still holds of earlier writes. The write
        // was done by the clock's next millisecond after the write returned: later, never sooner.
        const uint64_t writtenUS = (SystemMonotonicMS() + 1) * 1000;
        f->wireEndUS = (f->wireEndUS > writtenUS ? f->wireEndUS : writtenUS) +
                       CarrierLine_WireTimeNS(static_cast<uint64_t>(n), f->baud) / 1000;
        Stamp(f, (f->wireEndUS + 999) / 1000);
    }
    f->txPending = 0;
    return 0;
}

void MSTPFraming_Dispose(MSTPFraming*) {}
