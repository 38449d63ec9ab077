#pragma once
// A reusable plain-HTTP/1.1 client bound to one host and port, one request at a time, driven by a
// worker task of its own ("wHTTPClient"). Request headers are kept in a list (in insertion order);
// the callback hears every step: 0 the request is written, 1 body bytes arrived, 2 done, 3 failed.
// A callback answering 1 has the client disposed after it returns.
//
// The response head is at most wHTTPClient_MaxHead bytes and the body at most wHTTPClient_MaxBody;
// a body of a stated Content-Length, a chunked body and a body that lasts until the server closes
// are read whole, and one cut short is a failure. The Authorization header is never printed.
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"
#include "network/http/HTTPBody.h"
#include "network/stream/TCPClient.h"

inline constexpr int wHTTPClient_State_Idle = 0;
inline constexpr int wHTTPClient_State_Connect = 1;
inline constexpr int wHTTPClient_State_Write = 2;
inline constexpr int wHTTPClient_State_Headers = 3;
inline constexpr int wHTTPClient_State_Body = 4;
inline constexpr int wHTTPClient_State_Done = 5;
inline constexpr int wHTTPClient_State_Error = 6;

inline constexpr int wHTTPClient_Method_GET = 0;
inline constexpr int wHTTPClient_Method_POST = 1;

// Callback events.
inline constexpr int wHTTPClient_Event_Written = 0;
inline constexpr int wHTTPClient_Event_Progress = 1;
inline constexpr int wHTTPClient_Event_Done = 2;
inline constexpr int wHTTPClient_Event_Error = 3;

// The status of a status line whose code is not a number.
inline constexpr int wHTTPClient_Status_NotANumber = -100;

inline constexpr uint32_t wHTTPClient_DefaultTimeoutS = 10;
inline constexpr uint32_t wHTTPClient_HeadRead = 2048;
inline constexpr uint32_t wHTTPClient_BodyRead = 2047;
inline constexpr uint32_t wHTTPClient_MaxHead = 16384;
inline constexpr uint64_t wHTTPClient_MaxBody = 1024 * 1024;
inline constexpr int wHTTPClient_MaxResponseHeaders = 64;

struct wHTTPClient_Header {
    wString name;
    wString value;
};

struct wHTTPClient;
// (client, event, user data) -> 1 to have the client disposed (the answer to events 2 and 3
// counts).
typedef int (*wHTTPClient_Callback)(wHTTPClient* client, int event, void* user);

struct wHTTPClient {
    wString host;
    uint16_t port;
    uint8_t keepAlive;  // 0 sends "Connection: close"
    TCPClient* tcp;
    StateMachineWorker* task;
    int state;
    int method;
    LinkedList requestHeaders;  // of wHTTPClient_Header*, in insertion order
    wString request;
    uint32_t sendPosition;
    uint32_t remaining;
    uint64_t deadline;  // monotonic s
    LinkedList responseHeaders;  // of wHTTPClient_Header*, names as received
    int status;
    int64_t contentLength;  // -1 when the head states none
    uint64_t responseDeadline;  // monotonic s
    wString body;  // the response text: the head while it comes, then the body
    wHTTPClient_Callback callback;
    void* user;
    uint32_t timeout;  // s
    float progress;    // received / content length
    uint8_t disposeFlag;
    uint8_t inWork;  // the task step is running: disposal waits for its end
    HTTPBody decoder;
};

// 0; -1 no memory; -2 no TCP client; -3 a list; -4 a text; -5 no task.
int wHTTPClient_Initialize(const char* host, uint16_t port, wHTTPClient** client);
// 0; 1 busy (nothing changed); -2 the path is not one request-line word.
int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, uint32_t timeoutS,
                    void* user);
// 0; 1 busy; -1 setting Content-Length failed; -2 the path is not one request-line word.
int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     uint32_t timeoutS, void* user);

// 0, or -1 (a name that is no token, a value with a line break, no memory).
int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** header);
// 0 found, 1 not.
int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** header);
int wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header);
void wHTTPClient_ClearHeaders(wHTTPClient* client);
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** header);
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** header);
int wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header);
void wHTTPClient_Internal_ClearHeaders(LinkedList* list);
// "Authorization: Basic base64(user:password)". 0, or -1.
int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* user, const char* password);
// Splits "name: value" in place at the first ':' (blanks before the value skipped). 0, or -1.
int wHTTPClient_ParseHeader(char* line, char** name, char** value);

// Releases the client at once, or at the end of its task step when called from a callback.
void wHTTPClient_Dispose(wHTTPClient* client);
void wHTTPClient_Internal_Dispose(wHTTPClient* client);
void wHTTPClient_Work(StateMachineWorker* task, uint64_t now);
