/*
 * Serves one HTTP request as a polled state machine: a call of Work makes at most one socket read
 * or write and returns the state. Once the blank line has arrived, the name in the path becomes
 * the destination of a ComMessage and the query its content, and the server gets the message. The
 * outcome selects a 200 or 400 answer, built in the same buffer that held the request, so reading,
 * handling and answering must keep this order. Work has to be called until it returns Closed;
 * disposing the connection then releases its socket too.
 */
#include "devices/shelly/Shelly2Connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/PrintSafe.h"
#include "core/wrintf.h"
#include "devices/shelly/Shelly2Server.h"
#include "network/stream/Socket.h"

namespace {

constexpr char kPrefix[] = "GET /shelly/";
// Bounds the console text; the buffer for it is this times the largest escaped size of a byte,
// plus the terminator.
constexpr size_t kShownLine = 200;  // of the request line on the console
constexpr char kVersion[] = " HTTP/1.1\r\n";
constexpr char kAnswer[] = "HTTP/1.1 %u %s\r\nServer: RoreRava\r\nContent-Length: 0\r\nConnection: Closed\r\n\r\n";

// The name of the path as a value: a uuid, else a value in its text form, else a text.
int NameValue(const char* name, ComValue* out) {
    // The order of the attempts decides the type: a uuid wins over the general value parser, and
    // plain text is the fallback.
    ComValue_Clear(out);
    uuid id;
    if (uuid_Validate(name) && uuid_Parse(&id, name) == 0) {
        out->type = ComValue_Type_UUID;
        out->length = 16;
        std::memcpy(out->value.uuid, id.data, 16);
        return 0;
    }
    // A dry run without output gives the number of characters consumed. Unless that is the whole
    // name, the name merely starts like a value and is kept as text.
    const int consumed = ComValue_Parse(name, nullptr);
    if (consumed > 0 && static_cast<size_t>(consumed) == std::strlen(name) && ComValue_Parse(name, out) > 0) return 0;
    return ComValue_SetString(out, name, 0) == 0 ? 0 : -1;
}

// Overwrites the request in the buffer, so nothing may look at the request afterwards. count
// changes meaning here from bytes received to bytes to send; the 200 answer is 76 bytes long.
void PrepareAnswer(Shelly2Connection* connection, bool ok) {
    const int n = std::snprintf(connection->buffer, sizeof connection->buffer, kAnswer, ok ? 200u : 400u,
                                ok ? "OK" : "Bad Request");
    connection->count = n > 0 ? static_cast<uint32_t>(n) : 0;
    connection->cursor = 0;
}

}  // namespace

// Zeroing matters beyond tidiness: 0 in deadline and headDeadline means "not started yet" to Work.
int Shelly2Connection_Initialize(Shelly2Connection* connection, Shelly2Server* server, Socket* socket) {
    std::memset(connection, 0, sizeof *connection);
    connection->server = server;
    connection->socket = socket;
    connection->state = Shelly2Connection_State_Start;
    return 0;
}

// On -1 the socket still belongs to the caller and *out is untouched.
int Shelly2Connection_InitializePtr(Shelly2Server* server, Socket* socket, Shelly2Connection** out) {
    wrintf("Shelly2Connection_Initialize");
    auto* connection = static_cast<Shelly2Connection*>(WAllocator_Alloc(sizeof(Shelly2Connection)));
    if (!connection) return -1;
    (void)Shelly2Connection_Initialize(connection, server, socket);
    *out = connection;
    return 0;
}

// Times are in milliseconds. With a first pass at 1000 the whole exchange may last until 21000; if
// the first bytes come at 1500, the head must be complete by 6500.
int Shelly2Connection_Work(Shelly2Connection* connection, uint64_t now) {
    if (connection->deadline == 0) connection->deadline = now + Shelly2Connection_TimeoutMS;
    // The state numbers are ordered, so "below Written" covers Start, Reading and Writing; a peer
    // that does not take its answer times out as well.
    if (now > connection->deadline && connection->state < Shelly2Connection_State_Written) {
        connection->state = Shelly2Connection_State_TimedOut;
    }
    // Applies while reading only; once the answer is being sent, just the overall deadline counts.
    if (connection->headDeadline != 0 && now > connection->headDeadline &&
        connection->state == Shelly2Connection_State_Reading) {
        connection->state = Shelly2Connection_State_TimedOut;
    }
    Socket* socket = connection->socket;
    // Checked before the switch, so no state touches a socket that is gone or no longer connected.
    if (!socket || socket->fd < 0 || socket->state != Socket_State_Connected) {
        connection->state = Shelly2Connection_State_Closed;
        return connection->state;
    }
    switch (connection->state) {
        case Shelly2Connection_State_Start:
            connection->deadline = now + Shelly2Connection_TimeoutMS;
            connection->count = 0;
            connection->cursor = 0;
            connection->buffer[0] = '\0';
            connection->state = Shelly2Connection_State_Reading;
            [[fallthrough]];
        case Shelly2Connection_State_Reading: {
            // One byte stays reserved for the terminator written after the read.
            const uint32_t room = Shelly2Connection_BufferSize - 1 - connection->count;
            if (room == 0) {
                connection->state = Shelly2Connection_State_TooLong;
                break;
            }
            const int n = Socket_Read(socket, connection->buffer + connection->count, room);
            if (n < 0) {
                Socket_Disconnect(socket);
                connection->state = Shelly2Connection_State_Closed;
                break;
            }
            // Nothing has arrived yet: the state stays Reading and the deadlines limit the wait.
            if (n == 0) break;
            if (connection->headDeadline == 0) connection->headDeadline = now + Shelly2Connection_HeadTimeoutMS;
            connection->count += static_cast<uint32_t>(n);
            connection->buffer[connection->count] = '\0';
            // The whole buffer is searched, not just the new bytes, because the blank line may be
            // split between two reads. This test comes before the length test, so a head that ends
            // exactly at byte 4095 is still handled.
            if (std::string_view(connection->buffer, connection->count).find("\r\n\r\n") != std::string_view::npos) {
                const int r = Shelly2Connection_HandleIncomming(connection, now);
                if (r != 0) wrintf("Shelly2Connection_HandleIncomming: %i", r);
                PrepareAnswer(connection, r == 0);
                connection->state = Shelly2Connection_State_Writing;
            } else if (connection->count >= Shelly2Connection_BufferSize - 1) {
                connection->state = Shelly2Connection_State_TooLong;
            }
            break;
        }
        case Shelly2Connection_State_Writing: {
            // A write may take part of the answer: if 50 of 76 bytes go out, the next pass sends
            // 26 from offset 50.
            const int n = Socket_Write(socket, connection->buffer + connection->cursor, connection->count - connection->cursor);
            if (n < 0) {
                Socket_Disconnect(socket);
                connection->state = Shelly2Connection_State_Closed;
                break;
            }
            connection->cursor += static_cast<uint32_t>(n);
            if (connection->cursor >= connection->count) connection->state = Shelly2Connection_State_Written;
            break;
        }
        // No answer is sent for TooLong or TimedOut. A timeout found at the top of this call gets
        // here at once, while Written and TooLong are set inside the switch and close on the next
        // call.
        case Shelly2Connection_State_Written:
        case Shelly2Connection_State_TooLong:
        case Shelly2Connection_State_TimedOut:
            Socket_Disconnect(socket);
            connection->state = Shelly2Connection_State_Closed;
            break;
        default:
            break;
    }
    return connection->state;
}

// Works on views into the buffer; the name and the query are copied out because the functions they
// go to need terminated text. Work turns any result but 0 into a 400.
int Shelly2Connection_HandleIncomming(Shelly2Connection* connection, uint64_t now) {
    const std::string_view request(connection->buffer, connection->count);
    // The request line only: the head's other lines may carry a credential.
    const size_t lineEnd = request.find("\r\n");
    const std::string_view line = request.substr(0, lineEnd);
    // The sender's bytes as the console shows them (\xNN for anything not printable).
    char shown[kShownLine * PrintSafe_MaxPerByte + 1];
    (void)PrintSafe_Text(line.data(), std::min(line.size(), kShownLine), shown, sizeof shown);
    wrintf("Shelly2Connection_HandleIncomming: %s (%u bytes)", shown, connection->count);
    // sizeof counts the terminator, hence the -1: 12 characters are compared.
    if (request.substr(0, sizeof kPrefix - 1) != kPrefix) {
        (void)PrintSafe_Text(request.data(), std::min<size_t>(request.size(), 13), shown, sizeof shown);
        wrintf("\"%s\" != \"%s\"", shown, kPrefix);
        return -1;
    }
    const size_t start = sizeof kPrefix - 1;
    // kVersion without its line break is 9 characters, so the version must start 9 before the line
    // end. In "GET /shelly/a HTTP/1.1" start is 12, the version is found at 13 and the line ends
    // at 22: 22 - 9 = 13 fits.
    const size_t end = request.find(kVersion, start);
    // The name ends on the request line: a request whose first line is not "... HTTP/1.1" is refused.
    if (end == std::string_view::npos || end != lineEnd - (sizeof kVersion - 3)) return -2;
    std::string_view target = request.substr(start, end - start);
    std::string_view query;
    const size_t mark = target.find('?');
    if (mark != std::string_view::npos) {
        query = target.substr(mark + 1);
        target = target.substr(0, mark);
    }
    if (target.empty()) return -3;
    char name[ComValue_MaxStringLength + 1];
    // Refused rather than cut, since a shortened name could address another destination.
    if (target.size() >= sizeof name) return -4;
    std::memcpy(name, target.data(), target.size());
    name[target.size()] = '\0';
    ComValue destination;
    if (NameValue(name, &destination) != 0) return -4;

    ComMessage* message = nullptr;
    if (ComMessage_InitializePtr(5, -1, &message) != 0) return -5;
    message->source.type = ComValue_Type_IP;
    message->source.length = 4;
    // s_addr is in network byte order, so the four bytes land with the first octet first.
    std::memcpy(message->source.value.ip, &connection->socket->address.sin_addr.s_addr, 4);
    message->destination = destination;
    (void)ComValue_SetString(&message->sessionID, "shelly", 0);
    (void)ComValue_SetString(&message->sessionInstance, "server", 0);
    char queryText[Shelly2Connection_BufferSize];
    // Without a '?' the view is empty and its data pointer null, so the copy is skipped and an
    // empty text is added. The query always fits, being part of a request of at most 4095 bytes.
    if (!query.empty()) std::memcpy(queryText, query.data(), query.size());
    queryText[query.size()] = '\0';
    int result = Buffer_AddString(&message->buffer, queryText) < 0 ? -5 : 0;
    if (result == 0) {
        const int handled = Shelly2Server_HandleIncomming(connection->server, message, now);
        // 1 is the server's only success value; 0 counts as not taken.
        if (handled != 1) {
            wrintf("Shelly2Manager_HandleIncomming: %i", handled);
            ComMessage_Print("Shelly2Manager_HandleIncomming", message);
            result = -7;
        }
    }
    // Reached on success and failure alike; the earlier returns happen before a message exists.
    ComMessage_DisposePtr(&message);
    return result;
}

// Releases the socket but not the connection's own memory, which DisposePtr frees.
void Shelly2Connection_Dispose(Shelly2Connection* connection) {
    if (!connection) return;
    if (connection->socket) {
        wrintf("Shelly2Connection_Dispose");
        Socket_DisposePtr(&connection->socket);
    }
}

void Shelly2Connection_DisposePtr(Shelly2Connection** connection) {
    if (!connection || !*connection) return;
    Shelly2Connection_Dispose(*connection);
    WAllocator_Free(*connection);
    *connection = nullptr;
}
