/*
 * Runs a text link as a state machine that takes one step per ASCIICom_Work call, with m_State and
 * m_Deadline carrying progress between calls. Initialize leaves the carrier slots empty, and the
 * machine waits until they are filled from outside. It then opens the carrier, drops one read,
 * writes the terminator and stays in the receive state, where Receive fills the small buffer and
 * CutMessages empties it. Failures go through the failed, disconnecting and disconnected states
 * back to connect.
 */
#include "devices/textline/ASCIICom.h"

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/PrintSafe.h"
#include "core/wrintf.h"

namespace {

// A byte from the line as the console shows it, so that a device on the line cannot move the
// cursor, clear the screen or forge lines.
void PrintByte(uint8_t b) {
    // The extra byte holds the terminating zero that fputs needs.
    char form[PrintSafe_MaxPerByte + 1];
    (void)PrintSafe_Byte(b, form);
    std::fputs(form, stdout);
}

// Works by count, because the bytes have no terminating zero and may contain zeros themselves.
void PrintMessage(const uint8_t* bytes, uint32_t n) {
    std::printf("Message: \"");
    for (uint32_t i = 0; i < n; ++i) PrintByte(bytes[i]);
    std::printf("\"\r\n");
}

// Prints every message the buffer holds (the text before each terminator) and keeps what
// follows the last one.
void CutMessages(ASCIICom* link) {
    const auto* term = reinterpret_cast<const uint8_t*>(link->m_Termination.text);
    const uint32_t termLength = link->m_Termination.length;
    // An empty terminator would match at every position and advance by nothing, so the loop below
    // would not end.
    if (!term || termLength == 0) return;
    uint32_t start = 0;
    // The bound keeps memcmp within the received bytes. With "ab cd " the matches at 2 and 5 print
    // "ab" and "cd", and start ends at 6, which leaves the buffer empty. Two terminators in a row
    // print an empty message.
    for (uint32_t i = 0; i + termLength <= link->m_Position;) {
        if (std::memcmp(link->m_Buffer + i, term, termLength) == 0) {
            PrintMessage(link->m_Buffer + start, i - start);
            i += termLength;
            start = i;
        } else {
            ++i;
        }
    }
    if (start > 0) {
        // The ranges can overlap, hence memmove: "a bcd" has start 2, so three bytes move to the
        // front and m_Position becomes 3.
        std::memmove(link->m_Buffer, link->m_Buffer + start, link->m_Position - start);
        link->m_Position -= start;
    }
}

void Receive(ASCIICom* link, uint64_t now) {
    uint8_t bytes[ASCIICom_ReadSize];
    const int n = link->m_Read(link->m_Context, bytes, ASCIICom_ReadSize);
    // A count above the requested size is treated as a read error, since using it would run past
    // the local array. Errors are tolerated until the deadline set by the last good read.
    if (n < 0 || n > static_cast<int>(ASCIICom_ReadSize)) {
        if (now >= link->m_Deadline) {
            link->m_Deadline = now + ASCIICom_RetryMS;
            link->m_State = ASCIICom_STATE_FAILED;
        }
        return;
    }
    // A read of zero bytes also renews the deadline, so a silent line does not count as failed.
    link->m_Deadline = now + link->m_ReadTimeout;
    if (n == 0) return;
    std::printf("restart_read\r\n");
    uint32_t taken = 0;
    const uint32_t count = static_cast<uint32_t>(n);
    // One read can exceed the buffer, so filling and cutting alternate. Eight bytes "abcdefgh"
    // without a terminator into an empty buffer fill it with seven, which are printed as a piece;
    // the next round stores "h" and returns. Each further round has either free space or a full
    // buffer to flush, so the loop ends.
    for (;;) {
        while (taken < count && link->m_Position < ASCIICom_BufferSize) {
            PrintByte(bytes[taken]);
            link->m_Buffer[link->m_Position++] = bytes[taken++];
        }
        CutMessages(link);
        // Tested before the full check, so a buffer that is exactly full at the end of a read
        // waits for the next one, which may bring its terminator.
        if (taken == count) return;
        if (link->m_Position == ASCIICom_BufferSize) {
            // A message longer than the buffer is given out in pieces of the buffer's size.
            std::printf("Warning! ASCIICom buffer full!\r\n");
            PrintMessage(link->m_Buffer, ASCIICom_BufferSize);
            link->m_Position = 0;
        }
    }
}

}  // namespace

int ASCIICom_Initialize(const char*, int, ASCIICom** out) {
    if (!out) return -1;
    auto* link = static_cast<ASCIICom*>(wAlloc(sizeof(ASCIICom)));
    if (!link) return -1;
    // Zeroing leaves the slots null, which holds the machine in its first state.
    std::memset(link, 0, sizeof(*link));
    if (wString_Initialize(&link->m_Termination, 16) != 0 || wString_Set(&link->m_Termination, " ") != 0) {
        wString_Dispose(&link->m_Termination);
        wFree(link);
        return -1;
    }
    link->m_State = ASCIICom_STATE_INITIALIZED;
    link->m_ReadTimeout = ASCIICom_ReadTimeoutMS;
    link->m_MaxSize = 1024;
    *out = link;
    return 0;
}

void ASCIICom_Work(ASCIICom* link, uint64_t now) {
    switch (link->m_State) {
        case ASCIICom_STATE_INITIALIZED:
            if (!link->m_Announced) wrintf("ASCIICom_STATE_INITIALIZED\r\n");
            link->m_Announced = 1;
            // The flush slots and m_FuncOut are not required, as no step calls them.
            if (link->m_Context && link->m_Open && link->m_Read && link->m_Write && link->m_Close)
                link->m_State = ASCIICom_STATE_CONNECT;
            break;
        case ASCIICom_STATE_CONNECT:
            wrintf("ASCIICom_STATE_CONNECT\r\n");
            // A failed open takes the same path as other failures, so m_Close is called even when
            // m_Open did not succeed.
            link->m_State = link->m_Open(link->m_Context) == 0 ? ASCIICom_STATE_CONNECTING : ASCIICom_STATE_FAILED;
            link->m_Deadline = now + ASCIICom_RetryMS;
            break;
        case ASCIICom_STATE_CONNECTING: {
            wrintf("ASCIICom_STATE_CONNECTING\r\n");
            uint8_t drop[ASCIICom_ReadSize];
            // These bytes are discarded, so up to eight bytes already waiting do not reach the
            // message buffer. A single negative result fails the connection here, unlike in
            // Receive.
            const int n = link->m_Read(link->m_Context, drop, sizeof drop);
            link->m_State = n < 0 ? ASCIICom_STATE_FAILED : ASCIICom_STATE_CONNECTED;
            link->m_Deadline = now + ASCIICom_RetryMS;
            break;
        }
        case ASCIICom_STATE_CONNECTED: {
            wrintf("ASCIICom_STATE_CONNECTED\r\n");
            const uint32_t length = link->m_Termination.length;
            const int n = link->m_Write(link->m_Context, reinterpret_cast<const uint8_t*>(link->m_Termination.text), length);
            // A short write counts as a failure too.
            link->m_State = (n >= 0 && static_cast<uint32_t>(n) == length) ? ASCIICom_STATE_WORKING : ASCIICom_STATE_FAILED;
            // Gives Receive its first window for read errors before any read has succeeded.
            link->m_Deadline = now + link->m_ReadTimeout;
            break;
        }
        case ASCIICom_STATE_WORKING:
            wrintf("ASCIICom_STATE_WORKING\r\n");
            link->m_State = ASCIICom_STATE_RECEIVE;
            break;
        case ASCIICom_STATE_RECEIVE: Receive(link, now); break;
        case ASCIICom_STATE_WRITE: wrintf("ASCIICom_STATE_WRITE\r\n"); break;
        case ASCIICom_STATE_FAILED:
            wrintf("ASCIICom_STATE_FAILED\r\n");
            // After an open that failed at 10000 this holds until 11000; the close that follows
            // starts another 1000 ms pause before the next connect.
            if (now >= link->m_Deadline) link->m_State = ASCIICom_STATE_DISCONNECTING;
            break;
        case ASCIICom_STATE_DISCONNECTING:
            wrintf("ASCIICom_STATE_DISCONNECTING\r\n");
            (void)link->m_Close(link->m_Context);
            link->m_Deadline = now + ASCIICom_RetryMS;
            link->m_State = ASCIICom_STATE_DISCONNECTED;
            break;
        case ASCIICom_STATE_DISCONNECTED:
            wrintf("ASCIICom_STATE_DISCONNECTED\r\n");
            if (now >= link->m_Deadline) link->m_State = ASCIICom_STATE_CONNECT;
            break;
        default: link->m_State = ASCIICom_STATE_FAILED; break;
    }
}

void ASCIICom_Dispose(ASCIICom* link) {
    if (!link) return;
    wString_Dispose(&link->m_Termination);
}
