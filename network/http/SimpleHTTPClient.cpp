#include "network/http/SimpleHTTPClient.h"

#include <mbedtls/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "network/http/HTTPCommon.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPClient.h"
#include "network/stream/TLSClient.h"

const int SimpleHTTPClient_HTTPStatusCodes[SimpleHTTPClient_StatusCodeCount] = {
    100, 101, 102, 103,                                                                  //
    200, 201, 202, 203, 204, 205, 206, 207, 208, 226,                                    //
    300, 301, 302, 303, 304, 305, 307, 308,                                              //
    400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418,  //
    421, 422, 423, 424, 425, 426, 428, 429, 431, 451,                                    //
    500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511,
};

const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
const int g_SimpleHTTPClient_ErrorStringCount =
    static_cast<int>(sizeof(g_SimpleHTTPClient_ErrorStrings) / sizeof(g_SimpleHTTPClient_ErrorStrings[0]));
static_assert(sizeof(g_SimpleHTTPClient_ErrorStrings) / sizeof(g_SimpleHTTPClient_ErrorStrings[0]) ==
              11 + SimpleHTTPClient_StatusCodeCount);

namespace {

// Every client not yet disposed, so that shut-down can end the ones still running.
SimpleHTTPClient* g_Live = nullptr;
int g_LiveCount = 0;

// Head pieces read in one turn at most (the head's end is looked for after each).
constexpr int kHeadPiecesPerTurn = 32;

void Link(SimpleHTTPClient* c) {
    c->liveNext = g_Live;
    c->livePrev = nullptr;
    if (g_Live) g_Live->livePrev = c;
    g_Live = c;
    ++g_LiveCount;
}

void Unlink(SimpleHTTPClient* c) {
    if (c->livePrev) c->livePrev->liveNext = c->liveNext;
    else if (g_Live == c) g_Live = c->liveNext;
    else return;  // not linked
    if (c->liveNext) c->liveNext->livePrev = c->livePrev;
    c->liveNext = c->livePrev = nullptr;
    --g_LiveCount;
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

void Fail(SimpleHTTPClient* c, int status) {
    c->status = status;
    c->state = SimpleHTTPClient_State_Error;
}

// The buffer keeps its first n bytes; both positions stand at the end of them.
void TruncateTo(Buffer* b, uint32_t n) {
    b->m_DataSize = n;
    b->m_WritePtr = b->m_Buffer + n;
    b->m_ReadPtr = b->m_WritePtr;
    b->m_BytesLeft = 0;
}

// The request line's target and host: "GET /%s%s%s HTTP/1.1\r\nHost: %s\r\n\r\n" and its siblings.
const char* PathText(const SimpleHTTPClient* c) { return c->url.path ? c->url.path : ""; }
const char* QueryMark(const SimpleHTTPClient* c) { return c->url.query ? "?" : ""; }
const char* QueryText(const SimpleHTTPClient* c) { return c->url.query ? c->url.query : ""; }

// A peer that ended the stream (as opposed to one that broke it): TCP's orderly close, or TLS's
// close notification. A TLS stream cut without one proves nothing about the data's end.
bool IsOrderlyClose(const SimpleHTTPClient* c, int r) {
    if (c->tls) return r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
    return r == Socket_PeerClosed;
}

int MemorySink(void* user, const uint8_t* bytes, uint32_t n) {
    auto* c = static_cast<SimpleHTTPClient*>(user);
    if (Buffer_AddBuffer(&c->response, bytes, n) != 0) {
        c->status = SimpleHTTPClient_Error_Memory;
        return -1;
    }
    return 0;
}

int FileSink(void* user, const uint8_t* bytes, uint32_t n) {
    auto* c = static_cast<SimpleHTTPClient*>(user);
    if (!c->downloading || File_WriteAll(c->download.file, bytes, n) != static_cast<int>(n)) {
        c->status = SimpleHTTPClient_Error_Save;
        return -1;
    }
    return 0;
}

// Hands raw connection bytes to the body decoder. False when the request failed (state set).
bool FeedBody(SimpleHTTPClient* c, const uint8_t* raw, uint32_t n) {
    if (n == 0) return true;
    const int r = HTTPBody_Feed(&c->body, raw, n, c->downloading ? FileSink : MemorySink, c);
    if (r >= 0) {
        c->bytesMoved = c->body.received;
        return true;
    }
    if (r == HTTPBody_Error_Limit) Fail(c, SimpleHTTPClient_Error_Memory);
    else if (r == HTTPBody_Error_Sink) Fail(c, c->status);
    else Fail(c, SimpleHTTPClient_Error_Read);
    return false;
}

// The whole body is there: the download replaces its file (a 2xx answer only), a body in memory
// becomes a text.
void FinishBody(SimpleHTTPClient* c) {
    if (c->downloading) {
        c->downloading = 0;
        if (!Is2xx(c->status)) {
            File_ReplaceAbort(&c->download);
        } else if (File_ReplaceCommit(&c->download) != 0) {
            Fail(c, SimpleHTTPClient_Error_Save);
            return;
        }
    } else if (Buffer_WriteUInt8(&c->response, c->response.m_DataSize, 0) != 1) {
        Fail(c, SimpleHTTPClient_Error_Memory);
        return;
    }
    c->state = Is2xx(c->status) ? SimpleHTTPClient_State_Done : SimpleHTTPClient_State_Error;
}

void StepWrite(SimpleHTTPClient* c, uint64_t now) {
    while (c->request.m_BytesLeft > 0) {
        const int r = c->stream.write(c->stream.context, c->request.m_ReadPtr, c->request.m_BytesLeft);
        if (r == 0) return;
        if (r < 0) {
            // Nothing has gone out yet: the connection (or its TLS handshake) never came up.
            Fail(c, c->bytesMoved == 0 ? SimpleHTTPClient_Error_Connection : SimpleHTTPClient_Error_Write);
            return;
        }
        (void)Buffer_ForwardRead(&c->request, static_cast<uint32_t>(r));
        c->bytesMoved += static_cast<uint64_t>(r);
        c->lastActivity = now;
    }
    if (c->method == SimpleHTTPClient_Method_POST && c->file) {
        // The next piece of the file; never more than the request stated.
        Buffer_Reset(&c->request);
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(SimpleHTTPClient_Chunk, c->uploadSize - c->uploadSent));
        if (want > 0 && Buffer_ValidateSize(&c->request, 0, want) != 0) {
            Fail(c, SimpleHTTPClient_Error_Memory);
            return;
        }
        const size_t n = want > 0 ? std::fread(c->request.m_Buffer, 1, want, c->file) : 0;
        if (n > 0) {
            (void)Buffer_ForwardWrite(&c->request, static_cast<uint32_t>(n));
            c->uploadSent += n;
        }
        if (c->uploadSent >= c->uploadSize || n < want) {
            const bool failed = std::ferror(c->file) != 0;
            std::fclose(c->file);
            c->file = nullptr;
            // A file that shrank since its size was stated cannot fill the stated length.
            if (failed || c->uploadSent != c->uploadSize) Fail(c, SimpleHTTPClient_Error_Write);
        }
        return;
    }
    c->state = SimpleHTTPClient_State_Head;
}

void StepHead(SimpleHTTPClient* c, uint64_t now) {
    for (int piece = 0; piece < kHeadPiecesPerTurn; ++piece) {
        if (c->response.m_DataSize >= SimpleHTTPClient_MaxHead) {
            Fail(c, SimpleHTTPClient_Error_Memory);
            return;
        }
        const uint32_t want = std::min<uint32_t>(SimpleHTTPClient_HeadPiece, SimpleHTTPClient_MaxHead - c->response.m_DataSize);
        if (Buffer_ValidateSize(&c->response, c->response.m_DataSize, want) != 0) {
            Fail(c, SimpleHTTPClient_Error_Memory);
            return;
        }
        const int r = c->stream.read(c->stream.context, c->response.m_WritePtr, want);
        if (r == 0) return;
        if (r < 0) {
            Fail(c, SimpleHTTPClient_Error_Read);
            return;
        }
        (void)Buffer_ForwardWrite(&c->response, static_cast<uint32_t>(r));
        c->lastActivity = now;
        const uint32_t from = c->headSearch;
        const void* end = memmem(c->response.m_Buffer + from, c->response.m_DataSize - from, "\r\n\r\n", 4);
        if (end) {
            c->state = SimpleHTTPClient_State_Parse;
            return;
        }
        c->headSearch = c->response.m_DataSize >= 3 ? c->response.m_DataSize - 3 : 0;
    }
}

void StepOpenFile(SimpleHTTPClient* c) {
    const int r = File_ReplaceBegin(&c->download, c->localPath, 0666);
    if (r != 0) {
        const int e = errno;
        std::printf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", r == -1 ? EINVAL : e, c->localPath);
        Fail(c, SimpleHTTPClient_Error_Save);
        return;
    }
    c->downloading = 1;
    c->state = SimpleHTTPClient_State_Body;
}

void StepBody(SimpleHTTPClient* c, uint64_t now) {
    if (c->pendingLength > 0) {
        const uint32_t n = c->pendingLength;
        c->pendingLength = 0;
        if (!FeedBody(c, c->pending, n)) return;
    }
    if (HTTPBody_IsDone(&c->body)) {
        FinishBody(c);
        return;
    }
    uint8_t chunk[SimpleHTTPClient_Chunk];
    const int r = c->stream.read(c->stream.context, chunk, sizeof(chunk));
    if (r == 0) return;
    if (r < 0) {
        if (IsOrderlyClose(c, r) && HTTPBody_End(&c->body) == 0) FinishBody(c);
        else Fail(c, SimpleHTTPClient_Error_Read);
        return;
    }
    c->lastActivity = now;
    if (!FeedBody(c, chunk, static_cast<uint32_t>(r))) return;
    if (HTTPBody_IsDone(&c->body)) FinishBody(c);
}

// Parses a decimal Content-Length (digits only). False for anything else or an overflow.
bool ParseLength(const char* text, int64_t* out) {
    if (!*text) return false;
    int64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

bool IsTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Validates the request parts shared by every method; the client or NULL.
SimpleHTTPClient* Start(int method, const char* URL, uint64_t timeout, SimpleHTTPClient_Callback callback,
                        void* user) {
    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(method, URL);
    if (!c) return nullptr;
    c->timeout = timeout;
    c->callback = callback;
    c->user = user;
    return c;
}

// Copies a caller's local path (refused when empty or 1024 bytes or more).
bool SetLocalPath(SimpleHTTPClient* c, const char* path) {
    if (!path) return false;
    const size_t n = strnlen(path, SimpleHTTPClient_MaxPath);
    if (n == 0 || n >= SimpleHTTPClient_MaxPath) return false;
    c->localPath = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (!c->localPath) return false;
    std::memcpy(c->localPath, path, n + 1);
    return true;
}

const char* Display(const char* url, char* out, size_t size) { return HTTPCommon_DisplayURL(url, out, size); }

// The request text of an upload or PUT with the file's size; opens the file. 0, or -1 when the
// text could not be built. A file that does not open ends the request in its first turn.
int BuildFileRequest(SimpleHTTPClient* c, const char* verb, const char* localPath) {
    uint64_t size = 0;
    FILE* f = localPath ? std::fopen(localPath, "rb") : nullptr;
    int error = f ? 0 : errno;
    if (f) {
        struct stat st {};
        if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
            std::fclose(f);
            f = nullptr;
            error = EINVAL;
        } else {
            size = static_cast<uint64_t>(st.st_size);
        }
    }
    if (!f) {
        std::printf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", error, localPath ? localPath : "");
        Fail(c, SimpleHTTPClient_Error_Read);
        return 0;
    }
    c->file = f;
    c->uploadSize = size;
    if (Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n\r\n", verb,
                          PathText(c), QueryMark(c), QueryText(c), c->url.host, static_cast<unsigned>(size)) < 0)
        return -1;
    return 0;
}

int StartFileRequest(const char* verb, const char* URL, const char* localPath, uint64_t timeoutMS,
                     SimpleHTTPClient_Callback callback, void* user) {
    SimpleHTTPClient* c = Start(SimpleHTTPClient_Method_POST, URL, timeoutMS, callback, user);
    char shown[SimpleHTTPClient_MaxPath];
    if (!c) {
        std::printf("SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s\r\n",
                    Display(URL, shown, sizeof(shown)));
        return -2;
    }
    if (BuildFileRequest(c, verb, localPath) != 0) {
        std::printf("SimpleHTTPClient: Failed to create request buffer for UPLOAD request\r");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    return 0;
}

}  // namespace

int SimpleHTTPClient_HTTPStatusValidateCode(int code) {
    return std::binary_search(std::begin(SimpleHTTPClient_HTTPStatusCodes), std::end(SimpleHTTPClient_HTTPStatusCodes),
                              code)
               ? 1
               : 0;
}

const char* SimpleHTTPClient_ErrorText(int code) {
    for (int i = 0; i < g_SimpleHTTPClient_ErrorStringCount; ++i)
        if (g_SimpleHTTPClient_ErrorStrings[i].code == code) return g_SimpleHTTPClient_ErrorStrings[i].text;
    return "Unknown error";
}

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client) {
    return client ? SimpleHTTPClient_ErrorText(client->status) : "Unknown error";
}

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name) {
    if (!client || !name) return nullptr;
    for (int i = 0; i < client->headerCount; ++i) {
        const auto* n = reinterpret_cast<const char*>(client->response.m_Buffer + client->headers[i].name);
        if (std::strcmp(n, name) == 0)
            return reinterpret_cast<const char*>(client->response.m_Buffer + client->headers[i].value);
    }
    return nullptr;
}

const char* SimpleHTTPClient_GetBody(const SimpleHTTPClient* client, uint32_t* length) {
    if (length) *length = 0;
    if (!client || client->isDownload || !client->response.m_Buffer) return nullptr;
    if (length) *length = client->response.m_BytesLeft;
    return reinterpret_cast<const char*>(client->response.m_ReadPtr);
}

SimpleHTTPClient* SimpleHTTPClient_Initiate(int method, const char* URL) {
    auto* c = static_cast<SimpleHTTPClient*>(WAllocator_Calloc(1, sizeof(SimpleHTTPClient)));
    if (!c) {
        std::printf("SimpleHTTPClient: Failed to allocate memory for client\r");
        return nullptr;
    }
    char shown[SimpleHTTPClient_MaxPath];
    Display(URL, shown, sizeof(shown));
    // A URL goes into the request line as it is: blanks and control bytes (a CR LF would start
    // header lines of its own) are refused, as is a URL without a host.
    int r = HTTPCommon_IsSafeURL(URL) ? yuarel_init(&c->url, URL) : -5;
    if (r == 0 && (!c->url.host || !c->url.scheme)) r = -6;
    if (r != 0) {
        std::printf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", r, shown);
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    c->method = method;
    c->lastActivity = SystemMonotonicMS();
    c->timeout = SimpleHTTPClient_DefaultTimeoutMS;
    c->contentLength = -1;
    c->contentType = SimpleHTTPClient_ContentType_Other;
    c->state = SimpleHTTPClient_State_Start;
    Link(c);
    bool ok = true;
    if (strcasecmp(c->url.scheme, "https") == 0) {
        TLSClient* tls = nullptr;
        ok = TLSClient_InitializePtr(c->url.host, c->url.port, &tls) == 0;
        if (ok) c->stream = TLSClient_GetInterface(tls);
        c->tls = 1;
    } else {
        TCPClient* tcp = nullptr;
        ok = TCPClient_InitializePtr(c->url.host, c->url.port, &tcp) == 0;
        if (ok) c->stream = TCPClient_GetInterface(tcp);
    }
    ok = ok && Buffer_Allocate(&c->response, 32, 1) == 0 && Buffer_Allocate(&c->request, 32, 1) == 0;
    if (ok) {
        c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", shown);
        ok = c->task != nullptr;
    }
    if (!ok) {
        SimpleHTTPClient_Dispose(c);
        return nullptr;
    }
    return c;
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* client) {
    if (!client) return;
    Unlink(client);
    if (client->task) {
        client->task->context = nullptr;
        client->task->context2 = nullptr;
        StateMachineWorker_DeleteTask(client->task);
        client->task = nullptr;
    }
    if (client->file) std::fclose(client->file);
    client->file = nullptr;
    if (client->downloading) File_ReplaceAbort(&client->download);
    client->downloading = 0;
    WAllocator_Free(client->localPath);
    client->localPath = nullptr;
    Buffer_Free(&client->request);
    Buffer_Free(&client->response);
    if (client->stream.dispose && client->stream.context) client->stream.dispose(&client->stream.context);
    yuarel_dispose(&client->url);
    WAllocator_Free(client);
}

void SimpleHTTPClient_DisposeAll() {
    while (g_Live) SimpleHTTPClient_Dispose(g_Live);
}

int SimpleHTTPClient_Count() { return g_LiveCount; }

int SimpleHTTPClient_ParseHead(SimpleHTTPClient* c) {
    const auto fail = [c](int status) {
        c->status = status;
        return status;
    };
    auto* data = reinterpret_cast<char*>(c->response.m_Buffer);
    const uint32_t size = c->response.m_DataSize;
    const char* endMark = data ? static_cast<const char*>(memmem(data, size, "\r\n\r\n", 4)) : nullptr;
    if (!endMark) return fail(SimpleHTTPClient_Error_Header);
    const auto headLength = static_cast<uint32_t>(endMark - data) + 4;
    if (size - headLength > sizeof(c->pending)) return fail(SimpleHTTPClient_Error_Header);

    // The status line: protocol, a space, the code, a space, the reason phrase.
    char* line = data;
    char* eol = static_cast<char*>(memmem(line, headLength, "\r\n", 2));
    const auto lineLength = static_cast<uint32_t>(eol - line);
    char* sp = static_cast<char*>(std::memchr(line, ' ', lineLength));
    if (!sp) return fail(SimpleHTTPClient_Error_Header);
    const auto protocolLength = static_cast<size_t>(sp - line);
    if (protocolLength == 0 || protocolLength >= sizeof(c->protocol)) return fail(SimpleHTTPClient_Error_Header);
    std::memcpy(c->protocol, line, protocolLength);
    c->protocol[protocolLength] = '\0';
    char* codeStart = sp + 1;
    char* codeEnd = codeStart;
    while (codeEnd < eol && *codeEnd != ' ') ++codeEnd;
    int code = 0;
    if (codeEnd - codeStart >= 1 && codeEnd - codeStart <= 9) {
        for (char* p = codeStart; p < codeEnd; ++p) {
            if (*p < '0' || *p > '9') {
                code = 0;
                break;
            }
            code = code * 10 + (*p - '0');
        }
    }
    c->code = code;
    if (!SimpleHTTPClient_HTTPStatusValidateCode(code)) return fail(SimpleHTTPClient_Error_Code);
    if (codeEnd >= eol) return fail(SimpleHTTPClient_Error_Header);
    const auto reasonLength = std::min<size_t>(static_cast<size_t>(eol - codeEnd - 1), sizeof(c->reason) - 1);
    std::memcpy(c->reason, codeEnd + 1, reasonLength);
    c->reason[reasonLength] = '\0';

    // Header lines up to the blank one. A line that is not "name: value" makes the whole head
    // unusable: what follows it (the body's framing among it) cannot be trusted either.
    bool chunked = false;
    c->headerCount = 0;
    c->contentLength = -1;
    c->contentType = SimpleHTTPClient_ContentType_Other;
    char* const headEnd = data + headLength - 2;  // the blank line's CR LF
    for (line = eol + 2; line < headEnd; line = eol + 2) {
        eol = static_cast<char*>(memmem(line, static_cast<size_t>(headEnd + 2 - line), "\r\n", 2));
        char* colon = static_cast<char*>(std::memchr(line, ':', static_cast<size_t>(eol - line)));
        if (!colon || colon == line) return fail(SimpleHTTPClient_Error_Header);
        for (char* p = line; p < colon; ++p) {
            if (!IsTokenChar(static_cast<unsigned char>(*p))) return fail(SimpleHTTPClient_Error_Header);
            if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        }
        char* value = colon + 1;
        while (value < eol && (*value == ' ' || *value == '\t')) ++value;
        char* valueEnd = eol;
        while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
        for (char* p = value; p < valueEnd; ++p) {
            const auto ch = static_cast<unsigned char>(*p);
            if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return fail(SimpleHTTPClient_Error_Header);
        }
        *colon = '\0';
        *valueEnd = '\0';
        if (c->headerCount < SimpleHTTPClient_MaxHeaders) {
            c->headers[c->headerCount].name = static_cast<uint32_t>(line - data);
            c->headers[c->headerCount].value = static_cast<uint32_t>(value - data);
            ++c->headerCount;
        }
        // The framing headers count wherever they stand, also past the headers kept.
        if (std::strcmp(line, "content-length") == 0) {
            int64_t n = 0;
            if (!ParseLength(value, &n)) return fail(SimpleHTTPClient_Error_Header);
            if (c->contentLength >= 0 && c->contentLength != n) return fail(SimpleHTTPClient_Error_Header);
            c->contentLength = n;
        } else if (std::strcmp(line, "content-type") == 0) {
            c->contentType = std::strcmp(value, "application/json") == 0 ? SimpleHTTPClient_ContentType_JSON
                                                                         : SimpleHTTPClient_ContentType_Other;
        } else if (std::strcmp(line, "transfer-encoding") == 0) {
            // Only the chunked coding is decoded; a body in any other coding cannot be read.
            if (strcasecmp(value, "chunked") == 0) chunked = true;
            else if (strcasecmp(value, "identity") != 0) return fail(SimpleHTTPClient_Error_Header);
        }
    }

    int mode = HTTPBody_Mode_UntilClose;
    if ((code >= 100 && code <= 199) || code == 204 || code == 304) mode = HTTPBody_Mode_None;
    else if (chunked) mode = HTTPBody_Mode_Chunked;
    else if (c->contentLength >= 0) mode = HTTPBody_Mode_Length;
    const uint64_t downloadLimit =
        c->downloadLimit > 0 && c->downloadLimit < SimpleHTTPClient_MaxDownload ? c->downloadLimit : SimpleHTTPClient_MaxDownload;
    const uint64_t limit = c->isDownload ? downloadLimit : SimpleHTTPClient_MaxBody;
    const uint64_t length = c->contentLength >= 0 ? static_cast<uint64_t>(c->contentLength) : 0;
    if (HTTPBody_Initialize(&c->body, mode, length, limit) != 0) return fail(SimpleHTTPClient_Error_Memory);
    c->status = code;

    c->pendingLength = size - headLength;
    std::memcpy(c->pending, data + headLength, c->pendingLength);
    TruncateTo(&c->response, headLength);
    c->bytesMoved = 0;
    return 0;
}

void SimpleHTTPClient_TaskFunc(StateMachineWorker* task, uint64_t now) {
    auto* c = static_cast<SimpleHTTPClient*>(task->context);
    if (!c) return;
    if (c->state != SimpleHTTPClient_State_Error && c->state != SimpleHTTPClient_State_Dispose &&
        now >= c->lastActivity && now - c->lastActivity >= c->timeout)
        Fail(c, SimpleHTTPClient_Error_Timeout);
    switch (c->state) {
    case SimpleHTTPClient_State_Start:
        c->state = SimpleHTTPClient_State_Prepare;
        break;
    case SimpleHTTPClient_State_Prepare:
        c->requestLength = c->request.m_DataSize;
        c->state = SimpleHTTPClient_State_Connect;
        break;
    case SimpleHTTPClient_State_Connect: {
        const int r = c->stream.connect(c->stream.context, now);
        if (r == StreamClient_Ready) c->state = SimpleHTTPClient_State_Connected;
        else if (r != StreamClient_Pending) Fail(c, SimpleHTTPClient_Error_Connection);
        break;
    }
    case SimpleHTTPClient_State_Connected:
        c->state = SimpleHTTPClient_State_Write;
        break;
    case SimpleHTTPClient_State_Write:
        StepWrite(c, now);
        break;
    case SimpleHTTPClient_State_Head:
        StepHead(c, now);
        break;
    case SimpleHTTPClient_State_Parse:
        if (SimpleHTTPClient_ParseHead(c) != 0) {
            c->state = SimpleHTTPClient_State_Error;
            break;
        }
        c->state = c->isDownload ? SimpleHTTPClient_State_OpenFile : SimpleHTTPClient_State_Body;
        break;
    case SimpleHTTPClient_State_OpenFile:
        StepOpenFile(c);
        break;
    case SimpleHTTPClient_State_Body:
        StepBody(c, now);
        break;
    case SimpleHTTPClient_State_Done:
        c->state = SimpleHTTPClient_State_Dispose;
        if (c->callback) c->callback(c->user, 0, c);
        break;
    case SimpleHTTPClient_State_Error:
        std::printf("SimpleHTTPClient: Error occurred: %i (%s)\r\n", c->status, SimpleHTTPClient_GetErrorString(c));
        c->state = SimpleHTTPClient_State_Dispose;
        if (c->callback) c->callback(c->user, 1, c);
        break;
    case SimpleHTTPClient_State_Dispose:
    default:
        SimpleHTTPClient_Dispose(c);
        break;
    }
}

int SimpleHTTPClient_GET(const SimpleHTTPClient_Request* request) {
    char shown[SimpleHTTPClient_MaxPath];
    const char* url = request && strnlen(request->URL, sizeof(request->URL)) < sizeof(request->URL) ? request->URL : nullptr;
    SimpleHTTPClient* c = url ? Start(SimpleHTTPClient_Method_GET, url, request->timeout, request->callback,
                                      request->user)
                              : nullptr;
    if (!c) {
        std::printf("SimpleHTTPClient: Failed to initiate GET request for URL: %s\r\n", Display(url, shown, sizeof(shown)));
        return -1;
    }
    if (Buffer_Addsprintf(&c->request, "GET /%s%s%s HTTP/1.1\r\nHost: %s\r\n\r\n", PathText(c), QueryMark(c),
                          QueryText(c), c->url.host) < 0) {
        std::printf("SimpleHTTPClient: Failed to create request buffer for GET request\r");
        SimpleHTTPClient_Dispose(c);
        return -3;
    }
    return 0;
}

int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Request* request) {
    char shown[SimpleHTTPClient_MaxPath];
    const char* url = request && strnlen(request->URL, sizeof(request->URL)) < sizeof(request->URL) ? request->URL : nullptr;
    SimpleHTTPClient* c = url ? Start(SimpleHTTPClient_Method_GET, url, request->timeout, request->callback,
                                      request->user)
                              : nullptr;
    if (c && !SetLocalPath(c, request->localPath)) {
        SimpleHTTPClient_Dispose(c);
        c = nullptr;
    }
    if (!c) {
        std::printf("SimpleHTTPClient: Failed to initiate DOWNLOAD request for URL: %s\r\n",
                    Display(url, shown, sizeof(shown)));
        return -2;
    }
    c->isDownload = 1;
    c->downloadLimit = request->maxSize;
    if (Buffer_Addsprintf(&c->request, "GET /%s%s%s HTTP/1.1\r\nHost: %s\r\n\r\n", PathText(c), QueryMark(c),
                          QueryText(c), c->url.host) < 0) {
        std::printf("SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request\r");
        SimpleHTTPClient_Dispose(c);
        return -3;
    }
    return 0;
}

int SimpleHTTPClient_POST(const char* URL, const void* body, uint32_t length, uint64_t timeoutMS,
                          SimpleHTTPClient_Callback callback, void* user) {
    char shown[SimpleHTTPClient_MaxPath];
    SimpleHTTPClient* c = Start(SimpleHTTPClient_Method_POST, URL, timeoutMS, callback, user);
    if (!c) {
        std::printf("SimpleHTTPClient: Failed to initiate POST request for URL: %s\r\n", Display(URL, shown, sizeof(shown)));
        return -1;
    }
    if (length > INT32_MAX ||
        Buffer_Addsprintf(&c->request, "POST /%s%s%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %i\r\n\r\n", PathText(c),
                          QueryMark(c), QueryText(c), c->url.host, static_cast<int>(length)) < 0) {
        std::printf("SimpleHTTPClient: Failed to create request buffer for POST request\r");
        SimpleHTTPClient_Dispose(c);
        return -2;
    }
    if (length > 0 && (!body || Buffer_AddBuffer(&c->request, body, length) != 0)) {
        std::printf("SimpleHTTPClient: Failed to add body to request buffer for POST request\r");
        SimpleHTTPClient_Dispose(c);
        return -3;
    }
    return 0;
}

int SimpleHTTPClient_UPLOAD(const char* URL, const char* localPath, uint64_t timeoutMS,
                            SimpleHTTPClient_Callback callback, void* user) {
    return StartFileRequest("POST", URL, localPath, timeoutMS, callback, user);
}

int SimpleHTTPClient_PUT(const char* URL, const char* localPath, uint64_t timeoutMS,
                         SimpleHTTPClient_Callback callback, void* user) {
    return StartFileRequest("PUT", URL, localPath, timeoutMS, callback, user);
}
