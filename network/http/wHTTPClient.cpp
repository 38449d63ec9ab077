/*
 * Runs GET and POST requests over one TCP connection as a state machine that a worker task
 * advances a step at a time. A request call builds the whole text, and Begin wakes the task, which
 * connects, writes, gathers the head, decodes the body and ends in Finish, where the callback
 * hears of success or failure. Steps only set the state; Work turns Done or Error into the final
 * event. The body string serves twice, first for the raw head and then for the decoded body.
 * Disposal asked for inside a callback waits until the step is over.
 */
#include "network/http/wHTTPClient.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/base64.h"
#include "network/http/HTTPCommon.h"
#include "network/stream/Socket.h"

namespace {

uint64_t NowSeconds() { return SystemMonotonicMS() / 1000; }

void FreeHeader(wHTTPClient_Header* h) {
    if (!h) return;
    // The value may be a credential (Authorization): it does not stay behind in freed memory.
    if (h->value.text) std::memset(h->value.text, 0, h->value.capacity + 1);
    wString_Dispose(&h->name);
    wString_Dispose(&h->value);
    WAllocator_Free(h);
}

// A request path is one word of the request line: no blank and no control byte.
bool IsSafePath(const char* path) { return path && path[0] && HTTPCommon_IsSafeURL(path); }

// HTTPBody_Feed hands decoded bytes here. A failed append becomes -1, so that running out of
// memory ends the request in Take instead of leaving a gap in the body.
int BodySink(void* user, const uint8_t* bytes, uint32_t n) {
    auto* c = static_cast<wHTTPClient*>(user);
    return wString_Append(&c->body, bytes, n) == 0 ? 0 : -1;
}

// Only marks the request as failed; the callback is called later in the same step, when Work sees
// the Error state. Returning false lets ParseHead fail and leave in one statement.
bool Fail(wHTTPClient* c) {
    c->state = wHTTPClient_State_Error;
    return false;
}

// A decimal Content-Length: digits only.
bool ParseLength(const char* text, int64_t* out) {
    if (!*text) return false;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        // The bound is tested before multiplying, so v * 10 + 9 cannot overflow. The largest v let
        // through is 922337203685477579, which makes 9223372036854775799 the largest length
        // accepted; a sign or a blank is refused as well.
        if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

void TrimEnd(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
}

// Runs at the start of each request, so response headers and body text of the previous answer stay
// readable until then and no longer. A length of -1 means none was stated, which differs from a
// stated 0.
void ClearResponse(wHTTPClient* c) {
    wHTTPClient_Internal_ClearHeaders(&c->responseHeaders);
    wString_Clear(&c->body);
    c->status = 0;
    c->contentLength = -1;
    c->progress = 0;
    (void)HTTPBody_Initialize(&c->decoder, HTTPBody_Mode_None, 0, 0);
}

// Writes the request line, one line for each stored header and the blank line. The text ends
// exactly where a body begins, so POST can append its body directly. Returns nonzero when the text
// could not grow.
int BuildRequest(wHTTPClient* c, const char* verb, const char* path) {
    wString_Clear(&c->request);
    if (wString_sprintf(&c->request, "%s %s HTTP/1.1\r\n", verb, path) != 0) return -1;
    LinkedList_Foreach(&c->requestHeaders, node) {
        auto* h = static_cast<wHTTPClient_Header*>(node->item);
        if (wString_sprintf(&c->request, "%s: %s\r\n", h->name.text, h->value.text) != 0) return -1;
    }
    return wString_Put(&c->request, "\r\n");
}

// Needs the finished request text, since the bytes left to send are taken from its length here.
// The state and the deadline are set before the task is resumed, so its first step finds a
// complete request. A timeout of 0 selects the default.
void Begin(wHTTPClient* c, int method, wHTTPClient_Callback callback, uint32_t timeoutS, void* user) {
    c->method = method;
    c->callback = callback;
    c->user = user;
    c->timeout = timeoutS ? timeoutS : wHTTPClient_DefaultTimeoutS;
    c->sendPosition = 0;
    c->remaining = c->request.length;
    ClearResponse(c);
    c->deadline = NowSeconds() + c->timeout;
    c->state = wHTTPClient_State_Connect;
    if (c->task) StateMachineWorker_ResumeTask(c->task);
}

// The result matters only for the final event, where Finish reads 1 as a wish to dispose the
// client; the Written and Progress calls ignore it. Without a callback the result is 0, so the
// client stays.
int Notify(wHTTPClient* c, int event) { return c->callback ? c->callback(c, event, c->user) : 0; }

// Parses the head (the text up to and with its blank line) and starts the body's framing.
// False when the head cannot be used.
bool ParseHead(wHTTPClient* c, uint32_t headLength) {
    char* text = c->body.text;
    // Cutting at the blank line leaves the last header with its own CR LF. After that line `next`
    // points at this NUL, which ends the loop.
    text[headLength - 2] = '\0';  // the blank line's CR LF
    bool chunked = false;
    int lines = 0;
    // Works in place: each CR LF is overwritten by a NUL, so the line, and later its name and
    // value, are plain strings inside the body buffer. They are copied into header objects because
    // the buffer is cleared for the body afterwards.
    for (char* line = text; line && *line;) {
        char* eol = std::strstr(line, "\r\n");
        char* next = nullptr;
        if (eol) {
            *eol = '\0';
            next = eol + 2;
        }
        if (std::strncmp(line, "HTTP/", 5) == 0) {
            // Stays in place unless a number from 0 to 999 follows the first blank and ends at a
            // blank or the end of the line: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20x"
            // keeps this value.
            c->status = wHTTPClient_Status_NotANumber;
            const char* sp = std::strchr(line, ' ');
            if (sp) {
                char* end = nullptr;
                const long v = std::strtol(sp + 1, &end, 10);
                if (end != sp + 1 && (*end == ' ' || *end == '\0') && v >= 0 && v <= 999) c->status = static_cast<int>(v);
            }
        } else {
            char* name = nullptr;
            char* value = nullptr;
            if (wHTTPClient_ParseHeader(line, &name, &value) == 0) {
                // Trailing blanks would defeat the checks below: "chunked " would not equal
                // "chunked", and "12 " would not be a number.
                TrimEnd(value);
                // Exactly the maximum number of headers is still accepted. A line without a colon
                // is skipped and does not count.
                if (++lines > wHTTPClient_MaxResponseHeaders) return Fail(c);
                // Header names are matched as HTTP defines them, whatever their case.
                if (strcasecmp(name, "Content-Length") == 0) {
                    int64_t n = 0;
                    // A repeated Content-Length is accepted when it agrees, so 5 and 5 pass; 5 and
                    // 7 fail, because the end of the body would be ambiguous.
                    if (!ParseLength(value, &n) || (c->contentLength >= 0 && c->contentLength != n)) return Fail(c);
                    c->contentLength = n;
                } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
                    if (strcasecmp(value, "chunked") == 0) chunked = true;
                    else if (strcasecmp(value, "identity") != 0) return Fail(c);
                }
                auto* header = static_cast<wHTTPClient_Header*>(WAllocator_Calloc(1, sizeof(wHTTPClient_Header)));
                if (!header) return Fail(c);
                // Adding to the list comes last in the chain, so a header that failed at an
                // earlier step is in no list and can be freed here.
                if (wString_Initialize(&header->name, 16) != 0 || wString_Initialize(&header->value, 32) != 0 ||
                    wString_Set(&header->name, name) != 0 || wString_Set(&header->value, value) != 0 ||
                    LinkedList_AddLast(&c->responseHeaders, header) != 0) {
                    FreeHeader(header);
                    return Fail(c);
                }
            }
        }
        line = next;
    }
    // The order decides: a status that forbids a body wins over every header, chunked framing wins
    // over a stated length, and with neither the body lasts until the connection closes. A 204
    // with "Content-Length: 10" therefore gets no body.
    int mode = HTTPBody_Mode_UntilClose;
    if ((c->status >= 100 && c->status <= 199) || c->status == 204 || c->status == 304) mode = HTTPBody_Mode_None;
    else if (chunked) mode = HTTPBody_Mode_Chunked;
    else if (c->contentLength >= 0) mode = HTTPBody_Mode_Length;
    const uint64_t length = c->contentLength >= 0 ? static_cast<uint64_t>(c->contentLength) : 0;
    if (HTTPBody_Initialize(&c->decoder, mode, length, wHTTPClient_MaxBody) != 0) return Fail(c);
    return true;
}

// Body bytes off the connection (also those that came with the head): decoded, counted, reported.
void Take(wHTTPClient* c, const uint8_t* raw, uint32_t n) {
    if (HTTPBody_Feed(&c->decoder, raw, n, BodySink, c) < 0) {
        Fail(c);
        return;
    }
    // The share received, from 0 to 1: 50 bytes of a stated 200 give 0.25. With no length, or a
    // length of 0, it stays 0, which also avoids dividing by zero.
    c->progress = c->contentLength > 0 ? static_cast<float>(c->decoder.received) / static_cast<float>(c->contentLength)
                                       : 0.0f;
    Notify(c, wHTTPClient_Event_Progress);
    // Checking the state again keeps anything but a request still in its body from being marked
    // done after the callback has run.
    if (c->state == wHTTPClient_State_Body && HTTPBody_IsDone(&c->decoder)) c->state = wHTTPClient_State_Done;
}

// Collects the head piece by piece in the body string until the blank line appears, with one read
// per step. A read of 0 means nothing has arrived yet and fails only once the deadline is reached;
// each piece that arrives moves the deadline on.
void StepHeaders(wHTTPClient* c, uint64_t nowS) {
    uint8_t piece[wHTTPClient_HeadRead];
    const int r = TCPClient_Read(c->tcp, piece, sizeof(piece));
    if (r < 0) {
        Fail(c);
        return;
    }
    if (r == 0) {
        if (nowS >= c->responseDeadline) Fail(c);
        return;
    }
    c->responseDeadline = nowS + c->timeout;
    // The four-byte end mark may be split between two reads, with up to three of its bytes in the
    // earlier one. With 100 bytes held, the search starts at 97, so a split mark is found without
    // scanning the whole head again.
    const uint32_t searchFrom = c->body.length >= 3 ? c->body.length - 3 : 0;
    if (wString_Append(&c->body, piece, static_cast<uint32_t>(r)) != 0) {
        Fail(c);
        return;
    }
    const char* end = static_cast<const char*>(memmem(c->body.text + searchFrom, c->body.length - searchFrom, "\r\n\r\n", 4));
    if (!end) {
        // Bounds a head whose end never comes; the check further down catches one whose end
        // arrives in the piece that crosses the limit.
        if (c->body.length >= wHTTPClient_MaxHead) Fail(c);
        return;
    }
    const auto headLength = static_cast<uint32_t>(end - c->body.text) + 4;
    if (headLength > wHTTPClient_MaxHead) {
        Fail(c);
        return;
    }
    // The bytes after the head came with this read: at most one read's worth.
    const uint32_t rest = c->body.length - headLength;
    uint8_t body[wHTTPClient_HeadRead];
    // These first body bytes lie in the buffer that is about to be cleared, so they are saved
    // before the head is parsed and fed to the decoder afterwards.
    std::memcpy(body, c->body.text + headLength, rest);
    if (!ParseHead(c, headLength)) return;
    wString_Clear(&c->body);
    c->progress = 0;
    c->state = wHTTPClient_State_Body;
    if (rest > 0) Take(c, body, rest);
}

void StepBody(wHTTPClient* c, uint64_t nowS) {
    // A body that needs no bytes is complete before any read. Without this check a 204 on a
    // connection the server keeps open would wait for data until it timed out.
    if (HTTPBody_IsDone(&c->decoder)) {
        c->state = wHTTPClient_State_Done;
        return;
    }
    uint8_t piece[wHTTPClient_BodyRead];
    const int r = TCPClient_Read(c->tcp, piece, sizeof(piece));
    if (r == 0) {
        if (nowS >= c->responseDeadline) Fail(c);
        return;
    }
    if (r < 0) {
        // Only an orderly close ends a body that lasts until the close.
        if (r == Socket_PeerClosed && HTTPBody_End(&c->decoder) == 0) c->state = wHTTPClient_State_Done;
        else Fail(c);
        return;
    }
    c->responseDeadline = nowS + c->timeout;
    Take(c, piece, static_cast<uint32_t>(r));
}

void Finish(wHTTPClient* c, int event) {
    // A connection whose body ended with the close, or that failed, cannot carry another request.
    const bool drop = !c->keepAlive || event == wHTTPClient_Event_Error || c->decoder.mode == HTTPBody_Mode_UntilClose;
    // Idle is set and the connection dropped before the callback runs, so the callback may start
    // the next request at once: it is not refused as busy, and its new connection is not cut
    // afterwards.
    c->state = wHTTPClient_State_Idle;
    if (drop) TCPClient_Disconnect(c->tcp);
    // Only a flag is set, because Work still uses the client after this returns. Done means a
    // complete answer whatever its status, so a 404 arrives as Done and the callback has to look
    // at the status.
    if (Notify(c, event) == 1) c->disposeFlag = 1;
}

}  // namespace

// Returns 0 when found and 1 when not. Names are compared with their case, so a lookup needs the
// spelling under which the header was stored. The header handed out still belongs to the list.
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** header) {
    if (header) *header = nullptr;
    if (!list || !name) return 1;
    LinkedList_Foreach(list, node) {
        auto* h = static_cast<wHTTPClient_Header*>(node->item);
        if (std::strcmp(h->name.text, name) == 0) {
            if (header) *header = h;
            return 0;
        }
    }
    return 1;
}

// Replaces the value when the name is already present, so setting Content-Length for every POST
// does not pile up lines. The optional `header` receives the stored entry, which the list owns.
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** header) {
    if (header) *header = nullptr;
    // Each header is one request line: a name that is not a token or a value with a line break
    // would let the caller's text start lines of its own.
    if (!list || !HTTPCommon_IsSafeHeaderName(name) || !HTTPCommon_IsSafeHeaderValue(value)) return -1;
    wHTTPClient_Header* h = nullptr;
    if (wHTTPClient_Internal_GetHeader(list, name, &h) == 0) {
        if (wString_Set(&h->value, value) != 0) return -1;
        if (header) *header = h;
        return 0;
    }
    h = static_cast<wHTTPClient_Header*>(WAllocator_Calloc(1, sizeof(wHTTPClient_Header)));
    if (!h) return -1;
    if (wString_Initialize(&h->name, 16) != 0 || wString_Initialize(&h->value, 32) != 0 ||
        wString_Set(&h->name, name) != 0 || wString_Set(&h->value, value) != 0 || LinkedList_AddLast(list, h) != 0) {
        FreeHeader(h);
        return -1;
    }
    if (header) *header = h;
    return 0;
}

int wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header) {
    if (!list || !header) return 0;
    // Freed only if it was really in this list, so a header belonging to another list is left
    // alone. After a removal the caller's pointer is dead.
    if (LinkedList_Remove(list, header)) FreeHeader(header);
    return 0;
}

void wHTTPClient_Internal_ClearHeaders(LinkedList* list) {
    if (!list) return;
    while (list->count > 0) FreeHeader(static_cast<wHTTPClient_Header*>(LinkedList_RemoveFirst(list)));
}

// The four public calls below act on the request headers, which persist from one request to the
// next. A null client counts as a failure when setting, as not found when looking up, and as
// nothing to do when removing or clearing.
int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** header) {
    return client ? wHTTPClient_Internal_SetHeader(&client->requestHeaders, name, value, header) : -1;
}
int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** header) {
    return client ? wHTTPClient_Internal_GetHeader(&client->requestHeaders, name, header) : 1;
}
int wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header) {
    return client ? wHTTPClient_Internal_RemoveHeader(&client->requestHeaders, header) : 0;
}
void wHTTPClient_ClearHeaders(wHTTPClient* client) {
    if (client) wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
}

int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password) {
    if (!client || !user || !password) return -1;
    const size_t userLength = std::strlen(user);
    const size_t passLength = std::strlen(password);
    // The limit makes all three buffers fit. At 1024 bytes, the colon makes 1025, base64 turns
    // that into 342 groups of 4, or 1368 characters, and "Basic " with the NUL brings the header
    // to 1375 of its 1384 bytes.
    if (userLength + passLength > 1024) return -1;
    char plain[1026];
    char encoded[1376 + 1];
    char header[1376 + 8];
    // Joined from the measured lengths (checked above to fit), so no format can cut it.
    std::memcpy(plain, user, userLength);
    plain[userLength] = ':';
    std::memcpy(plain + userLength + 1, password, passLength);
    plain[userLength + 1 + passLength] = '\0';
    int rc = base64_encode_s(plain, userLength + 1 + passLength, encoded, sizeof(encoded)) < 0 ? -1 : 0;
    if (rc == 0) {
        std::snprintf(header, sizeof(header), "Basic %s", encoded);
        rc = wHTTPClient_SetHeader(client, "Authorization", header, nullptr);
    }
    // The credential leaves no copy on the stack.
    volatile char* wipe[] = {plain, encoded, header};
    const size_t sizes[] = {sizeof(plain), sizeof(encoded), sizeof(header)};
    for (int i = 0; i < 3; ++i)
        for (size_t k = 0; k < sizes[i]; ++k) wipe[i][k] = 0;
    return rc;
}

int wHTTPClient_ParseHeader(char* line, char** name, char** value) {
    if (!line || !name || !value) return -1;
    char* colon = std::strchr(line, ':');
    if (!colon) return -1;
    *colon = '\0';
    char* v = colon + 1;
    while (*v == ' ') ++v;
    *name = line;
    *value = v;
    return 0;
}

// Each stage runs only while rc is 0, and any failure goes through the one disposal below, which
// copes with a partly built client because the memory starts zeroed. The codes tell the stage: -1
// memory or argument, -2 connection object, -3 lists, -4 texts or headers, -5 task.
int wHTTPClient_Initialize(const char* host, uint16_t port, wHTTPClient** client) {
    if (!client) return -1;
    *client = nullptr;
    auto* c = static_cast<wHTTPClient*>(WAllocator_Calloc(1, sizeof(wHTTPClient)));
    if (!c) return -1;
    c->port = port;
    c->contentLength = -1;
    c->timeout = wHTTPClient_DefaultTimeoutS;
    int rc = 0;
    if (!host || TCPClient_InitializePtr(host, port, &c->tcp) != 0) rc = -2;
    if (rc == 0 && (LinkedList_Initialize(&c->requestHeaders) != 0 || LinkedList_Initialize(&c->responseHeaders) != 0))
        rc = -3;
    if (rc == 0 && (wString_Initialize(&c->host, 64) != 0 || wString_Set(&c->host, host) != 0 ||
                    wString_Initialize(&c->request, 256) != 0 || wString_Initialize(&c->body, 256) != 0))
        rc = -4;
    if (rc == 0 && (wHTTPClient_SetHeader(c, "Host", host, nullptr) != 0 ||
                    wHTTPClient_SetHeader(c, "User-Agent", "DIZU wHTTPClient", nullptr) != 0 ||
                    wHTTPClient_SetHeader(c, "Connection", c->keepAlive ? "keep-alive" : "close", nullptr) != 0))
        rc = -4;
    if (rc == 0) {
        // The task comes last, so that it is never given a client whose strings or lists are not
        // ready.
        c->task = StateMachineWorker_CreateTask(c, wHTTPClient_Work, "wHTTPClient", nullptr);
        if (!c->task) rc = -5;
        else StateMachineWorker_SuspendTask(c->task, 0);  // idle until a request starts
    }
    if (rc != 0) {
        wHTTPClient_Internal_Dispose(c);
        return rc;
    }
    *client = c;
    return 0;
}

// Returns 0 when started, 1 while another request is running and -2 for a bad argument or a text
// that could not be built. Only 0 leads to callbacks; the path is copied into the request text and
// need not outlive the call.
int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, uint32_t timeoutS,
                    void* user) {
    if (!client) return -2;
    if (client->state != wHTTPClient_State_Idle) return 1;
    if (!IsSafePath(path)) return -2;
    // A length left from an earlier POST would announce a body this request does not have.
    wHTTPClient_Header* length = nullptr;
    if (wHTTPClient_GetHeader(client, "Content-Length", &length) == 0) wHTTPClient_RemoveHeader(client, length);
    if (BuildRequest(client, "GET", path) != 0) return -2;
    Begin(client, wHTTPClient_Method_GET, callback, timeoutS, user);
    return 0;
}

int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     uint32_t timeoutS, void* user) {
    if (!client) return -1;
    if (client->state != wHTTPClient_State_Idle) return 1;
    if (!IsSafePath(path)) return -2;
    if (!body) body = "";
    char length[24];
    // The body is measured as a C string, so it ends at its first NUL. A null body is sent as an
    // empty one with "Content-Length: 0".
    std::snprintf(length, sizeof(length), "%zu", std::strlen(body));
    if (wHTTPClient_SetHeader(client, "Content-Length", length, nullptr) != 0) return -1;
    if (BuildRequest(client, "POST", path) != 0 || wString_Put(&client->request, body) != 0) return -1;
    Begin(client, wHTTPClient_Method_POST, callback, timeoutS, user);
    return 0;
}

void wHTTPClient_Internal_Dispose(wHTTPClient* client) {
    if (!client) return;
    if (client->task) {
        // Clearing the context first means that a step of this task, should one still run, finds
        // no client and returns instead of touching freed memory.
        client->task->context = nullptr;
        client->task->context2 = nullptr;
        StateMachineWorker_DeleteTask(client->task);
        client->task = nullptr;
    }
    wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
    wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
    // The request text holds a copy of every header sent, the Authorization value included, so it
    // is wiped before being freed.
    if (client->request.text) std::memset(client->request.text, 0, client->request.capacity + 1);
    wString_Dispose(&client->host);
    wString_Dispose(&client->request);
    wString_Dispose(&client->body);
    TCPClient_DisposePtr(&client->tcp);
    WAllocator_Free(client);
}

void wHTTPClient_Dispose(wHTTPClient* client) {
    if (!client) return;
    // Called from a callback, this only sets the flag: the step underneath still reads the client,
    // and Work frees it on the way out. Outside a step the client is gone when the call returns.
    if (client->inWork) {
        client->disposeFlag = 1;
        return;
    }
    wHTTPClient_Internal_Dispose(client);
}

void wHTTPClient_Work(StateMachineWorker* task, uint64_t now) {
    auto* c = static_cast<wHTTPClient*>(task->context);
    if (!c) return;
    if (c->disposeFlag) {
        wHTTPClient_Internal_Dispose(c);
        return;
    }
    c->inWork = 1;
    const uint64_t nowS = now / 1000;
    switch (c->state) {
    case wHTTPClient_State_Connect: {
        const int r = TCPClient_Connect(c->tcp, now);
        if (r == StreamClient_Ready) c->state = wHTTPClient_State_Write;
        else if (r != StreamClient_Pending || nowS >= c->deadline) Fail(c);
        break;
    }
    case wHTTPClient_State_Write: {
        // Sends as much as the connection takes in one step. If 200 of 300 bytes go out, the
        // position becomes 200, 100 remain and the deadline moves on, so the timeout limits
        // silence and not the whole transfer. A write of 0 leaves the rest for a later step.
        while (c->remaining > 0) {
            const int r = TCPClient_Write(c->tcp, reinterpret_cast<const uint8_t*>(c->request.text) + c->sendPosition,
                                          c->remaining);
            if (r < 0) {
                Fail(c);
                break;
            }
            if (r == 0) {
                if (nowS >= c->deadline) Fail(c);
                break;
            }
            c->sendPosition += static_cast<uint32_t>(r);
            c->remaining -= static_cast<uint32_t>(r);
            c->deadline = nowS + c->timeout;
        }
        // The breaks above leave only the loop, so the state is tested to tell a finished request
        // from a failed one. The wait for the response is timed from here, not from the start of
        // the request.
        if (c->state == wHTTPClient_State_Write && c->remaining == 0) {
            Notify(c, wHTTPClient_Event_Written);
            c->status = 0;
            c->contentLength = -1;
            c->responseDeadline = nowS + c->timeout;
            c->state = wHTTPClient_State_Headers;
        }
        break;
    }
    case wHTTPClient_State_Headers:
        StepHeaders(c, nowS);
        break;
    case wHTTPClient_State_Body:
        StepBody(c, nowS);
        break;
    default:
        break;
    }
    // Handled after the switch, so a request that completes or fails in any state reports in the
    // same step, without waiting for the task to run again.
    if (c->state == wHTTPClient_State_Done) Finish(c, wHTTPClient_Event_Done);
    else if (c->state == wHTTPClient_State_Error) Finish(c, wHTTPClient_Event_Error);
    c->inWork = 0;
    if (c->disposeFlag) {
        wHTTPClient_Internal_Dispose(c);
        return;
    }
    // The final callback may already have begun another request, which leaves the state at
    // Connect. Suspending without this test would put the task to sleep with that request pending.
    if (c->state == wHTTPClient_State_Idle) StateMachineWorker_SuspendTask(task, 0);
}
