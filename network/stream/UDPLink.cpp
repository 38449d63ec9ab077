/*
 * Runs a datagram link as a state machine that takes one step per UDPLink_Work call and never
 * waits on a socket. Once both sockets are open, the steps alternate between reading one datagram
 * and offering the layer above one chance to send. A datagram read goes through the frame checks
 * and then up through m_FuncOut.received; a message to send is written by m_FuncOut.next straight
 * into the frame buffer. Failures in opening or sending are recorded in the link, which then
 * waits, closes both sockets and begins again.
 */
#include "network/stream/UDPLink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/crc16.h"
#include "network/rozo/wComLink.h"
#include "network/stream/Socket.h"

namespace {

constexpr uint32_t kHeader = wComLink_HeaderSize;

bool IsMulticast(const UDPLink* link) { return link->kind == UDPLink_Kind::Multicast; }
const char* Name(const UDPLink* link) { return IsMulticast(link) ? "UDPMulticast" : "UDPBroadcast"; }

// High byte first: the bytes 0x01 0xF4 give 500.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t FrameCRC(const uint8_t* p, uint32_t n) { return crc16(CRC16_SEED_FRAME, p, n); }

// Resetting the descriptor to -1 makes a second call do nothing, so the close state and
// UDPLink_Dispose can both call this on the same link.
void CloseSocket(int* fd) {
    if (*fd < 0) return;
    (void)::shutdown(*fd, SHUT_RDWR);
    (void)::close(*fd);
    *fd = -1;
}

// A failed step: remember which and why; the error state reports it and the link starts over.
void Fail(UDPLink* link, uint8_t step, int error) {
    link->errorStep = step;
    link->errorNumber = error;
    link->state = UDPLink_State_Error;
}

// A step that fails leaves the descriptor open. The error, wait and close states that follow
// release it, so the early returns need no clean-up of their own.
void OpenInput(UDPLink* link) {
    if (link->inputFd >= 0) {
        link->state = UDPLink_State_Close;
        return;
    }
    link->inputFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (link->inputFd < 0) {
        Fail(link, UDPLink_Step_InputSocket, errno);
        return;
    }
    const int on = 1;
    // SO_REUSEADDR has an effect only when set before the bind; it lets several sockets on one
    // host share the group's port.
    const int option = IsMulticast(link) ? SO_REUSEADDR : SO_BROADCAST;
    if (Socket_SetNonBlocking(link->inputFd) != 0 || ::setsockopt(link->inputFd, SOL_SOCKET, option, &on, sizeof(on)) != 0) {
        Fail(link, UDPLink_Step_InputOption, errno);
        return;
    }
    if (::bind(link->inputFd, reinterpret_cast<const sockaddr*>(&link->inputAddress), sizeof(link->inputAddress)) != 0) {
        Fail(link, UDPLink_Step_Bind, errno);
        return;
    }
    if (IsMulticast(link)) {
        ip_mreq membership{};
        membership.imr_multiaddr = link->outputAddress.sin_addr;
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(link->inputFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            Fail(link, UDPLink_Step_Membership, errno);
            return;
        }
    }
    link->state = UDPLink_State_ConnectOutput;
}

void OpenOutput(UDPLink* link) {
    if (link->outputFd >= 0) {
        link->state = UDPLink_State_Close;
        return;
    }
    link->outputFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (link->outputFd < 0 || Socket_SetNonBlocking(link->outputFd) != 0) {
        Fail(link, UDPLink_Step_Output, errno);
        return;
    }
    const int on = 1;
    // For multicast the option is a convenience, so its result is ignored. For broadcast it is
    // required: without SO_BROADCAST the system refuses to send to a broadcast address.
    if (IsMulticast(link)) {
        (void)::setsockopt(link->outputFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    } else if (::setsockopt(link->outputFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        Fail(link, UDPLink_Step_Output, errno);
        return;
    }
    link->state = UDPLink_State_Receive;
}

// Whether a line caused by one datagram is printed now (result 0 for a refused frame, else the
// check's negative result).
bool Allow(UDPLink* link, int result, uint64_t now) { return LogLimit_Allow(&link->datagramLog[-result], now) == 1; }

void Receive(UDPLink* link, uint64_t now) {
    // One byte more than a frame can have, and MSG_TRUNC for the true length: a longer datagram
    // is refused by its size, never taken for its first 507 bytes.
    uint8_t datagram[UDPLink_MaxDatagram + 1];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(link->inputFd, datagram, sizeof(datagram), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Moves on before the result is looked at, so an empty queue or a failed read cannot keep the
    // layer above from its turn to send. A read error is printed but does not renew the sockets.
    link->state = UDPLink_State_Send;
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::printf("RX: %i\r\n", errno);
        return;
    }
    // Recorded before the frame checks, so it can also name the source of a refused datagram.
    link->lastSender = from;
    (void)UDPLink_ReceiveDatagram(link, datagram, static_cast<uint32_t>(n), now);
}

// Asks the layer above for one message, frames it and sends it as one datagram. The link stays in
// the receive and send cycle unless sending fails.
void Send(UDPLink* link, uint64_t now) {
    if (link->m_FuncOut.next) {
        wComLink_FrameBuffer frame;
        wComLink_ResetBuffer(&frame);
        // The payload area starts right behind the room for the header, so the frame is completed
        // around the message without copying it.
        uint8_t* const payload = frame.frame + kHeader;
        ComMessage message;
        ComMessage_Clear(&message);
        (void)Buffer_Set(&message.buffer, payload, UDPLink_MaxPayload);
        message.ackRequested = 1;
        // The layer above must have written into the area it was given; anything else is no frame.
        if (link->m_FuncOut.next(link->m_FuncOut.user, &message, now) == 1 && message.buffer.m_Buffer == payload &&
            message.buffer.m_DataSize <= UDPLink_MaxPayload) {
            frame.length = static_cast<uint16_t>(message.buffer.m_DataSize);
            (void)wComLink_PrepareBuffer(&frame, wComLink_StartData);
            const ssize_t sent = ::sendto(link->outputFd, frame.frame, frame.length, 0,
                                          reinterpret_cast<const sockaddr*>(&link->outputAddress),
                                          sizeof(link->outputAddress));
            if (sent < 0) {
                // A full socket buffer drops this one datagram, as a lost datagram would be; any
                // other failure renews the sockets.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    std::printf("%s TX: %i\r\n", Name(link), errno);
                    Fail(link, UDPLink_Step_Output, errno);
                }
            } else if (static_cast<uint32_t>(sent) < frame.length) {
                // A short send sets no errno, so EMSGSIZE is recorded for the error state to
                // print.
                Fail(link, UDPLink_Step_Output, EMSGSIZE);
            }
        }
    }
    // Fail may have set the error state above; overwriting it would skip the wait and the
    // reopening of the sockets.
    if (link->state == UDPLink_State_Send) link->state = UDPLink_State_Receive;
}

}  // namespace

int UDPLink_GetMaxSize(const UDPLink* link, ComMessage* message) {
    if (link->m_FuncLower.getMaxSize) return link->m_FuncLower.getMaxSize(link->m_FuncLower.user, message);
    return UDPLink_DefaultMaxSize;
}

int UDPLink_ReceiveDatagram(UDPLink* link, const uint8_t* bytes, uint32_t n, uint64_t now) {
    // Broadcast drops an empty datagram without a log line; for multicast it goes on to the next
    // check and counts as short.
    if (n == 0 && !IsMulticast(link)) return UDPLink_Datagram_Empty;
    if (n < kHeader) {
        if (Allow(link, UDPLink_Datagram_Short, now)) std::printf("Read size error (%i)!\r\n", static_cast<int>(n));
        return UDPLink_Datagram_Short;
    }
    if (bytes[0] != wComLink_StartData) {
        if (Allow(link, UDPLink_Datagram_Preamble, now)) std::printf("Preamble error!\r\n");
        return UDPLink_Datagram_Preamble;
    }
    // The header CRC covers the start byte and the two length bytes, and is checked before the
    // length is used.
    if (Get16(bytes + 3) != FrameCRC(bytes, 3)) {
        if (Allow(link, UDPLink_Datagram_HeaderCRC, now)) std::printf("CRC_HEADER ERROR!\r\n");
        return UDPLink_Datagram_HeaderCRC;
    }
    const uint32_t length = Get16(bytes + 1);
    // A length of 10 needs 5 + 10 + 2 = 17 bytes, and 500 needs 507; an empty payload has no CRC
    // of its own, so 5 is enough. The limit is tested as well because a 607-byte datagram
    // announcing 600 would match its own length, yet the buffer holds only its first 508 bytes.
    // Past this point the payload and its CRC lie within the buffer.
    const uint32_t expected = length == 0 ? kHeader : length + kHeader + 2;
    if (n != expected || length > UDPLink_MaxPayload) {
        if (Allow(link, UDPLink_Datagram_Size, now)) std::printf("Size error!\r\n");
        return UDPLink_Datagram_Size;
    }
    if (length > 0 && Get16(bytes + kHeader + length) != FrameCRC(bytes + kHeader, length)) {
        if (Allow(link, UDPLink_Datagram_BodyCRC, now)) std::printf("CRC_BODY ERROR!\r\n");
        return UDPLink_Datagram_BodyCRC;
    }
    UDPLink_HandlePacket(link, bytes + kHeader, length, now);
    return UDPLink_Datagram_Delivered;
}

// An empty payload is still handed up, as a message of size 0. The body lives on this stack frame,
// so its bytes are valid only until the received callback returns.
void UDPLink_HandlePacket(UDPLink* link, const uint8_t* payload, uint32_t length, uint64_t now) {
    if (!link->m_FuncOut.received) return;
    // UDPLink_ReceiveDatagram has refused longer payloads already; this protects the local body
    // when the function is called directly.
    if (length > UDPLink_MaxPayload) length = UDPLink_MaxPayload;
    // The layers above get a body of their own: the datagram buffer is not theirs to change.
    uint8_t body[UDPLink_MaxPayload];
    if (length > 0) std::memcpy(body, payload, length);
    ComMessage message;
    ComMessage_Clear(&message);
    message.transportState = wComTransport_State_Received;
    (void)Buffer_Set(&message.buffer, body, length);
    (void)Buffer_ForwardWrite(&message.buffer, length);
    const int r = link->m_FuncOut.received(link->m_FuncOut.user, &message, now);
    if (r < 0 && Allow(link, 0, now)) std::printf("%s_HandlePacket->m_FuncOut.received: %i\r\n", Name(link), r);
}

void UDPLink_Work(UDPLink* link, uint64_t now) {
    const bool broadcast = !IsMulticast(link);
    switch (link->state) {
        case UDPLink_State_Idle:
            if (broadcast) std::printf("UDPBroadcast_State_Idle\r");
            link->state = UDPLink_State_ConnectInput;
            break;
        case UDPLink_State_ConnectInput:
            if (broadcast) std::printf("UDPBroadcast_State_ConnectInput\r");
            OpenInput(link);
            break;
        case UDPLink_State_ConnectOutput:
            if (broadcast) std::printf("UDPBroadcast_State_ConnectOutput\r");
            OpenOutput(link);
            break;
        case UDPLink_State_Receive:
            Receive(link, now);
            break;
        case UDPLink_State_Send:
            Send(link, now);
            break;
        case UDPLink_State_Error:
            std::printf("%s_State_Error: %i (%s)\r\n", Name(link), link->errorStep, std::strerror(link->errorNumber));
            // A broadcast link that reports its error at 10000 ms may close its sockets from 11000
            // on, a multicast link from 14000 on.
            link->retryTime = now + (broadcast ? UDPBroadcast_RetryMS : UDPMulticast_RetryMS);
            link->state = UDPLink_State_Wait;
            break;
        case UDPLink_State_Wait:
            if (now >= link->retryTime) link->state = UDPLink_State_Close;
            break;
        case UDPLink_State_Close:
            CloseSocket(&link->inputFd);
            CloseSocket(&link->outputFd);
            link->state = UDPLink_State_Idle;
            break;
        default:  // not initialised, or disposed
            break;
    }
}

void UDPLink_Dispose(UDPLink* link) {
    // State 0 means never set up or already disposed, which makes a second call harmless.
    if (!link || link->state == 0) return;
    std::printf("%s_Dispose();\r\n", Name(link));
    CloseSocket(&link->inputFd);
    CloseSocket(&link->outputFd);
    // The task reaches the link through its context, so it is deleted before the caller can free
    // the record.
    if (link->task) StateMachineWorker_DeleteTask(link->task);
    link->task = nullptr;
    wString_Dispose(&link->address);
    link->state = 0;
}
