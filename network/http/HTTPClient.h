#pragma once
// An asynchronous HTTP(S) client on a libcurl easy handle, driven by the program's one multi
// handle (CurlGlobal). One request at a time per client: GET, download to a file, POST of a text,
// PUT of a file. The callback hears progress (event 1), the end (2 status 200, 4 any other status
// or a failed transfer) and silence (3: nothing moved for the time-out). The caller reads the body
// and the status through the response argument and disposes the client itself, usually inside
// the callback of the final event.
//
// HTTPS servers are verified against the CA bundle of the setting "ca_bundle" (peer and host
// name); only http and https are spoken, redirects are not followed and no proxy is used. A body
// kept in memory is at most HTTPClient_MaxBody bytes and stays NUL-terminated; a download goes to
// a temporary file beside its path and replaces the file only after a whole answer with status
// 200. A transfer that failed (cut short, refused, over the limit) ends with event 4 and status 0:
// its bytes are no answer. No header, credential or body is printed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include <curl/curl.h>

#include "core/util/Buffer.h"
#include "core/util/File.h"
#include "core/util/wString.h"
#include "network/http/CurlGlobal.h"

inline constexpr int HTTPClient_Event_Progress = 1;
inline constexpr int HTTPClient_Event_Done = 2;     // status 200
inline constexpr int HTTPClient_Event_Timeout = 3;
inline constexpr int HTTPClient_Event_Status = 4;   // another status, or 0 when the transfer failed

inline constexpr uint32_t HTTPClient_MaxBody = 1024 * 1024;
inline constexpr uint64_t HTTPClient_MaxDownload = uint64_t{1} << 30;
inline constexpr const char* HTTPClient_UserAgent = "ZIVO-HTTPClient/1.0";

struct HTTPClient;

// Given with event 1.
struct HTTPClient_Progress {
    uint32_t totalTime;  // whole seconds (CURLINFO_TOTAL_TIME)
    float download;      // percent, 0 when a figure is 0
    float upload;
};

// The part of the client a callback reads.
struct HTTPClient_Response {
    uint32_t reserved;  // cleared
    Buffer body;        // the body held in memory (data size = its length; a NUL follows it)
    int status;         // HTTP status of the last request, 0 when no (whole) response came
    FILE* file;         // the local file of a download or an upload, or NULL
};

// (client, event, data, user data): data is the HTTPClient_Progress for event 1, else the
// client's HTTPClient_Response. For event 1 a non-zero answer stops the transfer; the callback
// must not start a request on, or dispose, the client then (the final event follows).
typedef int (*HTTPClient_Callback)(HTTPClient* client, int event, void* data, void* user);

struct HTTPClient {
    CurlGlobal_Handle* handle;
    char errorText[CURL_ERROR_SIZE];  // libcurl's words for a failed GET
    HTTPClient_Callback callback;
    void* user;
    curl_slist* headers;  // set with HTTPClient_SetHeader
    wString body;         // the request body of a POST
    HTTPClient_Response response;
    struct stat fileStat;  // of the file an upload sends
    curl_slist* requestHeaders;  // what the request carries: the headers above and "Connection: close"
    FileReplace download;        // the temporary file a download writes
    uint8_t downloading;         // download.file is open
    uint8_t disposeRequested;    // disposed from inside a libcurl callback: freed at the final event
    uint64_t received;           // body bytes of this request
    char* userpwd;               // "user:password" for basic authentication, or NULL
};

// 0; -1 no memory; -2 no handle (printed "Failed to initialize a new CurlGlobal handle!").
int HTTPClient_Initialize(HTTPClient** client);
// 0; -1 the URL or the client cannot be used (nothing started); -2 libcurl refused the start.
int HTTPClient_GET(HTTPClient* client, const char* URL, HTTPClient_Callback callback, uint64_t timeoutMS, void* user);
// Prints "HTTPClient_Download: \"<URL>\"... " first. 0; -1 the file cannot be created ("DST FILE
// ERROR!\r\n"), or as HTTPClient_GET.
int HTTPClient_Download(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                        uint64_t timeoutMS, void* user);
// 0; -1 as HTTPClient_GET; -3 the body cannot be kept.
int HTTPClient_POST(HTTPClient* client, const char* URL, const char* body, HTTPClient_Callback callback,
                    uint64_t timeoutMS, void* user);
// An HTTP PUT of the file. 0; -1 the file does not open (or as HTTPClient_GET); 1 its size
// cannot be read or it is no regular file (printed "STAT ERROR!\r\n").
int HTTPClient_Upload(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                      uint64_t timeoutMS, void* user);
int HTTPClient_GET_Internal(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                            uint64_t timeoutMS, void* user);
int HTTPClient_UPLOAD_Internal(HTTPClient* client, const char* URL, HTTPClient_Callback callback, uint64_t timeoutMS,
                               void* user);

// Appends "name: value". 0; -1 a name that is no token, a value with a line break, no memory.
int HTTPClient_SetHeader(HTTPClient* client, const char* name, const char* value);
void HTTPClient_ClearHeaders(HTTPClient* client);
// Basic authentication with both, none without. 0; -1 no memory or a text that cannot be sent.
int HTTPClient_SetAuthorization(HTTPClient* client, const char* user, const char* password);

// libcurl's callbacks.
size_t HTTPClient_ReceiveData(char* data, size_t size, size_t count, void* client);
size_t HTTPClient_TransmitData(char* buffer, size_t size, size_t count, void* client);
int HTTPClient_ProgressCallback(void* client, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                                curl_off_t uploadNow);
int HTTPClient_ProgressCallback_Older(void* client, double downloadTotal, double downloadNow, double uploadTotal,
                                      double uploadNow);
// The handle's events (CurlGlobal_Event_Done, CurlGlobal_Event_Timeout).
void HTTPClient_HandleEvent(HTTPClient* client, int event);

// Releases everything and frees the client (a download not finished leaves the old file). From
// inside a libcurl callback the client is only marked and freed at its final event, without a
// callback.
void HTTPClient_Dispose(HTTPClient* client);
