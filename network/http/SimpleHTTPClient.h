#pragma once
// One-shot HTTP/1.1 requests straight on the program's stream clients: TCPClient for "http",
// TLSClient (certificate checked against the setting "ca_bundle") for "https". Each request runs in
// a worker task of its own ("SimpleHTTPClient", described by the URL), reports its outcome to the
// completion callback once and then disposes itself: a caller keeps nothing of the client after
// the callback returns.
//
// What a peer sends is bounded before it is kept: the response head at most
// SimpleHTTPClient_MaxHead bytes, a body held in memory at most SimpleHTTPClient_MaxBody bytes, a
// downloaded body at most SimpleHTTPClient_MaxDownload bytes. Bodies of a stated Content-Length,
// chunked bodies and bodies that end with the connection are read whole; a body cut short is an
// error, never a result. A download goes to a temporary file beside the local path and replaces
// the file only when the whole body of a 2xx answer is there: a failed download leaves the old file.
//
// Texts printed name the URL without its user and password.
#include <cstdint>
#include <cstdio>

#include "core/StateMachineWorker.h"
#include "core/util/Buffer.h"
#include "core/util/File.h"
#include "core/util/yuarel.h"
#include "network/http/HTTPBody.h"
#include "network/stream/StreamClientInterface.h"

struct SimpleHTTPClient;
// (user data, is error 0 or 1, the client). The client is disposed after the callback returns.
typedef void (*SimpleHTTPClient_Callback)(void* user, int isError, SimpleHTTPClient* client);

inline constexpr size_t SimpleHTTPClient_MaxPath = 1024;

// Filled by the caller (zeroed first) and passed to SimpleHTTPClient_GET / _DOWNLOAD.
struct SimpleHTTPClient_Request {
    char URL[SimpleHTTPClient_MaxPath];  // NUL-terminated
    void* user;
    SimpleHTTPClient_Callback callback;
    uint64_t timeout;  // ms: the longest silence between two activities (0 times out at once)
    char localPath[SimpleHTTPClient_MaxPath];  // the file a download writes to
    uint64_t maxSize;  // a download's largest body in bytes; 0 = SimpleHTTPClient_MaxDownload
};

// Methods.
inline constexpr int SimpleHTTPClient_Method_GET = 0;   // GET and download
inline constexpr int SimpleHTTPClient_Method_POST = 1;  // POST, upload, PUT

// Own status codes (below 100; an HTTP error keeps the HTTP status).
inline constexpr int SimpleHTTPClient_Error_Timeout = 1;
inline constexpr int SimpleHTTPClient_Error_Connection = 2;
inline constexpr int SimpleHTTPClient_Error_Write = 3;
inline constexpr int SimpleHTTPClient_Error_Read = 4;
inline constexpr int SimpleHTTPClient_Error_Memory = 5;
inline constexpr int SimpleHTTPClient_Error_Code = 6;
inline constexpr int SimpleHTTPClient_Error_Header = 7;
inline constexpr int SimpleHTTPClient_Error_ContentType = 9;
inline constexpr int SimpleHTTPClient_Error_JSON = 10;
inline constexpr int SimpleHTTPClient_Error_Save = 11;
inline constexpr int SimpleHTTPClient_Error_NoFile = 12;

// States of the worker step.
inline constexpr int SimpleHTTPClient_State_Start = 0;
inline constexpr int SimpleHTTPClient_State_Prepare = 1;
inline constexpr int SimpleHTTPClient_State_Connect = 2;
inline constexpr int SimpleHTTPClient_State_Connected = 3;
inline constexpr int SimpleHTTPClient_State_Write = 4;
inline constexpr int SimpleHTTPClient_State_Head = 5;
inline constexpr int SimpleHTTPClient_State_Parse = 6;
inline constexpr int SimpleHTTPClient_State_OpenFile = 7;
inline constexpr int SimpleHTTPClient_State_Body = 8;
inline constexpr int SimpleHTTPClient_State_Done = 9;
inline constexpr int SimpleHTTPClient_State_Error = 10;
inline constexpr int SimpleHTTPClient_State_Dispose = 11;

// Content types.
inline constexpr int SimpleHTTPClient_ContentType_Other = 2;
inline constexpr int SimpleHTTPClient_ContentType_JSON = 3;  // exactly "application/json"

inline constexpr uint64_t SimpleHTTPClient_DefaultTimeoutMS = 10000;
inline constexpr int SimpleHTTPClient_MaxHeaders = 16;
inline constexpr uint32_t SimpleHTTPClient_HeadPiece = 64;
inline constexpr uint32_t SimpleHTTPClient_Chunk = 10240;
inline constexpr uint32_t SimpleHTTPClient_MaxHead = 16384;
inline constexpr uint64_t SimpleHTTPClient_MaxBody = 1024 * 1024;
inline constexpr uint64_t SimpleHTTPClient_MaxDownload = uint64_t{1} << 30;
inline constexpr int SimpleHTTPClient_StatusCodeCount = 62;

// A response header: offsets of its lower-cased name and its value (both NUL-terminated) in the
// response buffer.
struct SimpleHTTPClient_Header {
    uint32_t name;
    uint32_t value;
};

struct SimpleHTTPClient {
    yuarel url;
    StreamClientInterface stream;
    int method;
    SimpleHTTPClient_Callback callback;
    void* user;
    uint64_t lastActivity;  // monotonic ms
    uint64_t timeout;       // ms
    char* localPath;        // owned copy, or NULL
    char protocol[16];      // of the status line ("HTTP/1.1")
    char reason[64];        // the reason phrase (cut to fit: it is for display)
    int status;             // the HTTP status, or an own error code
    int code;               // the code of the status line, kept also when it is not a valid one
    int state;
    SimpleHTTPClient_Header headers[SimpleHTTPClient_MaxHeaders];
    int headerCount;
    uint32_t requestLength;
    uint64_t bytesMoved;
    Buffer request;   // the request text, then file chunks
    Buffer response;  // the head, then the body; the read position is the body's start
    int64_t contentLength;  // -1 when the head states none
    int contentType;
    FILE* file;             // the file an upload sends
    FileReplace download;   // the temporary file a download writes, renamed over localPath at the end
    uint8_t downloading;    // download.file is open
    StateMachineWorker* task;
    uint8_t tls;            // the stream is a TLSClient
    uint8_t isDownload;
    uint64_t downloadLimit;  // the largest body a download keeps; 0 = SimpleHTTPClient_MaxDownload
    HTTPBody body;
    uint8_t pending[SimpleHTTPClient_HeadPiece];  // body bytes that came with the head
    uint32_t pendingLength;
    uint64_t uploadSize;  // bytes of the file the request states
    uint64_t uploadSent;  // bytes of the file read into the request so far
    uint32_t headSearch;  // where the search for the head's end resumes
    SimpleHTTPClient* liveNext;  // every client not yet disposed, for shut-down
    SimpleHTTPClient* livePrev;
};

// The valid HTTP status codes, ascending.
extern const int SimpleHTTPClient_HTTPStatusCodes[SimpleHTTPClient_StatusCodeCount];
struct SimpleHTTPClient_ErrorString {
    int code;
    const char* text;
};
// The own codes, then every valid HTTP status code with its reason phrase.
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[];
extern const int g_SimpleHTTPClient_ErrorStringCount;

// 0; -1 setting the client up failed; -3 the request text could not be built (both printed).
int SimpleHTTPClient_GET(const SimpleHTTPClient_Request* request);
// The body goes to the request's local path. 0; -2 setting up failed; -3 no request text.
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Request* request);
// 0; -1 setting up failed; -2 no request text; -3 the body could not be added.
int SimpleHTTPClient_POST(const char* URL, const void* body, uint32_t length, uint64_t timeoutMS,
                          SimpleHTTPClient_Callback callback, void* user);
// POST (UPLOAD) or PUT of a file; its size is the Content-Length. 0; -2 setting up or the request
// text failed. A file that does not open is printed and ends the request in its task with error 4.
int SimpleHTTPClient_UPLOAD(const char* URL, const char* localPath, uint64_t timeoutMS,
                            SimpleHTTPClient_Callback callback, void* user);
int SimpleHTTPClient_PUT(const char* URL, const char* localPath, uint64_t timeoutMS,
                         SimpleHTTPClient_Callback callback, void* user);

// A new client for the URL with its stream client and task, or NULL (printed).
SimpleHTTPClient* SimpleHTTPClient_Initiate(int method, const char* URL);
// Releases everything (the task is deleted; a download not finished leaves the old file).
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);
// Shut-down: disposes every client still running, without calling back.
void SimpleHTTPClient_DisposeAll();
// Clients not yet disposed.
int SimpleHTTPClient_Count();

// 1 when the code is a valid HTTP status code.
int SimpleHTTPClient_HTTPStatusValidateCode(int code);
// The text of the client's status ("Unknown error" for a code not in the table).
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_ErrorText(int code);
// The value of a response header by its lower-case name, or NULL.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);
// The body held in memory (NUL-terminated) and its length; NULL for a download.
const char* SimpleHTTPClient_GetBody(const SimpleHTTPClient* client, uint32_t* length);

// Parses the response head in the response buffer (which holds it up to and with "\r\n\r\n" and
// at most SimpleHTTPClient_HeadPiece - 1 bytes after it): status, protocol, reason, headers,
// content length and type, and the body's framing. The body bytes after the head move to
// `pending`. 0, or the own error code (6 or 7, or 5 for a body larger than allowed) also stored as
// the status.
int SimpleHTTPClient_ParseHead(SimpleHTTPClient* client);

// The worker step.
void SimpleHTTPClient_TaskFunc(StateMachineWorker* task, uint64_t now);
