#include "network/http/HTTPClient.h"

#include <strings.h>

#include <cstring>

#include "core/Settings.h"
#include "core/WAllocator.h"
#include "network/http/HTTPCommon.h"

namespace {

// What a request sends.
enum class Kind { Get, Post, Upload };

void Wipe(char* text) {
    if (!text) return;
    volatile char* p = text;
    while (*p) *p++ = '\0';
}

// Puts the NUL behind the body's data (it is not part of the data).
bool TerminateBody(HTTPClient* c) { return Buffer_WriteUInt8(&c->response.body, c->response.body.m_DataSize, 0) == 1; }

// Ends what the last request had open: a download replaces its file when `keep`, else it is
// given up and the old file stays; an upload's file is closed. false when the replacement failed.
bool CloseFiles(HTTPClient* c, bool keep) {
    bool ok = true;
    if (c->downloading) {
        c->downloading = 0;
        if (keep) {
            const int rc = File_ReplaceCommit(&c->download);
            if (rc != 0) {
                std::printf("HTTPClient: the download could not replace \"%s\" (%i)\r\n", c->download.path, rc);
                ok = false;
            }
        } else {
            File_ReplaceAbort(&c->download);
        }
    } else if (c->response.file) {
        std::fclose(c->response.file);
    }
    c->response.file = nullptr;
    return ok;
}

void OnHandleEvent(void* client, int event) { HTTPClient_HandleEvent(static_cast<HTTPClient*>(client), event); }

void FreeClient(HTTPClient* c) {
    CurlGlobal_DisposeHandle(c->handle);
    c->handle = nullptr;
    CloseFiles(c, false);
    Buffer_Free(&c->response.body);
    wString_Dispose(&c->body);
    curl_slist_free_all(c->headers);
    curl_slist_free_all(c->requestHeaders);
    Wipe(c->userpwd);
    WAllocator_Free(c->userpwd);
    WAllocator_Free(c);
}

// Checks what a new request needs and clears what the last one left: 0, or -1 with nothing changed.
int Begin(HTTPClient* c, const char* URL, HTTPClient_Callback callback, void* user) {
    // libcurl must not have a handle taken out of its multi handle from inside its own callbacks.
    if (!c || !c->handle || g_CurlGlobal.performing || c->disposeRequested) return -1;
    // The URL goes into the request line: no blank or control byte in it.
    if (!HTTPCommon_IsSafeURL(URL)) return -1;
    CurlGlobal_StopHandle(c->handle);
    CloseFiles(c, false);
    c->callback = callback;
    c->user = user;
    wString_Clear(&c->body);
    Buffer_Reset(&c->response.body);
    (void)TerminateBody(c);
    c->response.status = 0;
    c->received = 0;
    c->errorText[0] = '\0';
    return 0;
}

// The request's header list: the caller's headers and "Connection: close" once.
int BuildHeaders(HTTPClient* c) {
    curl_slist_free_all(c->requestHeaders);
    c->requestHeaders = nullptr;
    for (const curl_slist* h = c->headers; h; h = h->next) {
        if (strncasecmp(h->data, "Connection:", 11) == 0) continue;
        curl_slist* next = curl_slist_append(c->requestHeaders, h->data);
        if (!next) return -1;
        c->requestHeaders = next;
    }
    curl_slist* next = curl_slist_append(c->requestHeaders, "Connection: close");
    if (!next) return -1;
    c->requestHeaders = next;
    return 0;
}

// The options of the Data model's table, on a handle cleared of the last request's.
int SetOptions(HTTPClient* c, const char* URL, Kind kind) {
    if (BuildHeaders(c) != 0) return -1;
    CURL* e = c->handle->easy;
    curl_easy_reset(e);
    bool ok = curl_easy_setopt(e, CURLOPT_URL, URL) == CURLE_OK;
    // Verbose output would show the request's headers, credentials among them.
    ok = ok && curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Only the web: a URL naming file://, ftp:// or the like is refused, and no redirect is followed.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // The program reads no environment: no proxy taken from it.
    ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO, Settings_Get("ca_bundle")) == CURLE_OK;
    // The bundle of the setting is the whole trust: no certificate folder built into libcurl adds to it.
    ok = ok && curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_USERAGENT, HTTPClient_UserAgent) == CURLE_OK;
    // Every answer body is the client's, an upload's too (libcurl would print it otherwise).
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, HTTPClient_ReceiveData) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, c) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(c->downloading ? HTTPClient_MaxDownload : HTTPClient_MaxBody)) ==
                   CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, HTTPClient_ProgressCallback) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_XFERINFODATA, c) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->errorText) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->requestHeaders) == CURLE_OK;
    if (c->userpwd) {
        ok = ok && curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_USERPWD, c->userpwd) == CURLE_OK;
    }
    switch (kind) {
    case Kind::Get:
        ok = ok && curl_easy_setopt(e, CURLOPT_POST, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L) == CURLE_OK;
        break;
    case Kind::Post:
        ok = ok && curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDS, c->body.text) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(c->body.length)) == CURLE_OK;
        break;
    case Kind::Upload:
        ok = ok && curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c->fileStat.st_size)) ==
                       CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_READFUNCTION, HTTPClient_TransmitData) == CURLE_OK;
        ok = ok && curl_easy_setopt(e, CURLOPT_READDATA, c) == CURLE_OK;
        break;
    }
    return ok ? 0 : -1;
}

// Sets the options up and starts the handle: 0; -1 the options; -2 the start (printed).
int Start(HTTPClient* c, const char* URL, Kind kind, uint64_t timeoutMS) {
    int rc = SetOptions(c, URL, kind) == 0 ? 0 : -1;
    if (rc == 0 && CurlGlobal_StartHandle(c->handle, timeoutMS, c, OnHandleEvent) != 0) rc = -2;
    if (rc != 0) CloseFiles(c, false);
    return rc;
}

}  // namespace

int HTTPClient_Initialize(HTTPClient** client) {
    if (!client) return -1;
    *client = nullptr;
    auto* c = static_cast<HTTPClient*>(WAllocator_Calloc(1, sizeof(HTTPClient)));
    if (!c) return -1;
    if (wString_Initialize(&c->body, 64) != 0 || Buffer_Allocate(&c->response.body, 16, 1) != 0 || !TerminateBody(c)) {
        FreeClient(c);
        return -1;
    }
    c->handle = CurlGlobal_NewHandle();
    if (!c->handle) {
        std::printf("Failed to initialize a new CurlGlobal handle!\r\n");
        FreeClient(c);
        return -2;
    }
    *client = c;
    return 0;
}

int HTTPClient_GET_Internal(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                            uint64_t timeoutMS, void* user) {
    if (Begin(client, URL, callback, user) != 0) return -1;
    if (localPath) {
        if (File_ReplaceBegin(&client->download, localPath, 0666) != 0) {
            std::printf("DST FILE ERROR!\r\n");
            return -1;
        }
        client->downloading = 1;
        client->response.file = client->download.file;
    }
    return Start(client, URL, Kind::Get, timeoutMS);
}

int HTTPClient_GET(HTTPClient* client, const char* URL, HTTPClient_Callback callback, uint64_t timeoutMS, void* user) {
    return HTTPClient_GET_Internal(client, URL, nullptr, callback, timeoutMS, user);
}

int HTTPClient_Download(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                        uint64_t timeoutMS, void* user) {
    char shown[1024];
    std::printf("HTTPClient_Download: \"%s\"... ", HTTPCommon_DisplayURL(URL, shown, sizeof(shown)));
    if (!localPath) {
        std::printf("DST FILE ERROR!\r\n");
        return -1;
    }
    return HTTPClient_GET_Internal(client, URL, localPath, callback, timeoutMS, user);
}

int HTTPClient_POST(HTTPClient* client, const char* URL, const char* body, HTTPClient_Callback callback,
                    uint64_t timeoutMS, void* user) {
    if (Begin(client, URL, callback, user) != 0) return -1;
    if (wString_Set(&client->body, body ? body : "") != 0) return -3;
    return Start(client, URL, Kind::Post, timeoutMS);
}

int HTTPClient_UPLOAD_Internal(HTTPClient* client, const char* URL, HTTPClient_Callback callback, uint64_t timeoutMS,
                               void* user) {
    if (!client || !client->response.file) return -1;
    client->callback = callback;
    client->user = user;
    return Start(client, URL, Kind::Upload, timeoutMS);
}

int HTTPClient_Upload(HTTPClient* client, const char* URL, const char* localPath, HTTPClient_Callback callback,
                      uint64_t timeoutMS, void* user) {
    if (Begin(client, URL, callback, user) != 0 || !localPath) return -1;
    FILE* f = std::fopen(localPath, "rb");
    if (!f) return -1;
    if (fstat(fileno(f), &client->fileStat) != 0 || !S_ISREG(client->fileStat.st_mode)) {
        std::printf("STAT ERROR!\r\n");
        std::fclose(f);
        return 1;
    }
    client->response.file = f;
    return HTTPClient_UPLOAD_Internal(client, URL, callback, timeoutMS, user);
}

int HTTPClient_SetHeader(HTTPClient* client, const char* name, const char* value) {
    // One header is one line: a name that is no token or a value with a line break would add
    // lines of the caller's choosing to the request.
    if (!client || !HTTPCommon_IsSafeHeaderName(name) || !HTTPCommon_IsSafeHeaderValue(value)) return -1;
    const size_t n = std::strlen(name) + 2 + std::strlen(value) + 1;
    auto* line = static_cast<char*>(WAllocator_Alloc(n));
    if (!line) return -1;
    std::snprintf(line, n, "%s: %s", name, value);
    curl_slist* next = curl_slist_append(client->headers, line);
    Wipe(line);
    WAllocator_Free(line);
    if (!next) return -1;
    client->headers = next;
    return 0;
}

void HTTPClient_ClearHeaders(HTTPClient* client) {
    if (!client) return;
    curl_slist_free_all(client->headers);
    client->headers = nullptr;
}

int HTTPClient_SetAuthorization(HTTPClient* client, const char* user, const char* password) {
    if (!client) return -1;
    Wipe(client->userpwd);
    WAllocator_Free(client->userpwd);
    client->userpwd = nullptr;
    if (!user || !password) return 0;
    const size_t n = std::strlen(user) + 1 + std::strlen(password) + 1;
    client->userpwd = static_cast<char*>(WAllocator_Alloc(n));
    if (!client->userpwd) return -1;
    std::snprintf(client->userpwd, n, "%s:%s", user, password);
    return 0;
}

size_t HTTPClient_ReceiveData(char* data, size_t size, size_t count, void* client) {
    auto* c = static_cast<HTTPClient*>(client);
    if (c->disposeRequested || (size != 0 && count > SIZE_MAX / size)) return 0;
    const size_t n = size * count;
    CurlGlobal_ResetHandleTimeout(c->handle);
    // A short answer makes libcurl end the transfer as failed.
    if (c->downloading) {
        if (c->received + n > HTTPClient_MaxDownload) return 0;
        if (n > 0 && File_WriteAll(c->download.file, data, n) != static_cast<int>(n)) return 0;
    } else {
        if (c->received + n > HTTPClient_MaxBody) return 0;
        if (Buffer_AddBuffer(&c->response.body, data, static_cast<uint32_t>(n)) != 0 || !TerminateBody(c)) return 0;
    }
    c->received += n;
    return n;
}

size_t HTTPClient_TransmitData(char* buffer, size_t size, size_t count, void* client) {
    auto* c = static_cast<HTTPClient*>(client);
    if (c->disposeRequested || !c->response.file) return CURL_READFUNC_ABORT;
    if (size != 0 && count > SIZE_MAX / size) count = SIZE_MAX / size;
    const size_t n = std::fread(buffer, 1, size * count, c->response.file);
    if (n == 0 && std::ferror(c->response.file)) return CURL_READFUNC_ABORT;
    CurlGlobal_ResetHandleTimeout(c->handle);
    return n;
}

int HTTPClient_ProgressCallback(void* client, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                                curl_off_t uploadNow) {
    auto* c = static_cast<HTTPClient*>(client);
    if (c->disposeRequested) return 1;  // its owner is done with it
    if (!c->callback) return 0;
    const auto percent = [](curl_off_t total, curl_off_t now) {
        return total > 0 && now > 0 ? static_cast<float>(static_cast<double>(now) * 100.0 / static_cast<double>(total))
                                    : 0.0f;
    };
    HTTPClient_Progress p{};
    p.download = percent(downloadTotal, downloadNow);
    p.upload = percent(uploadTotal, uploadNow);
    if (!(p.download > 0.0f) && !(p.upload > 0.0f)) return 0;
    double total = 0;
    if (curl_easy_getinfo(c->handle->easy, CURLINFO_TOTAL_TIME, &total) == CURLE_OK && total > 0)
        p.totalTime = static_cast<uint32_t>(total);
    return c->callback(c, HTTPClient_Event_Progress, &p, c->user);
}

int HTTPClient_ProgressCallback_Older(void* client, double downloadTotal, double downloadNow, double uploadTotal,
                                      double uploadNow) {
    return HTTPClient_ProgressCallback(client, static_cast<curl_off_t>(downloadTotal), static_cast<curl_off_t>(downloadNow),
                                       static_cast<curl_off_t>(uploadTotal), static_cast<curl_off_t>(uploadNow));
}

void HTTPClient_HandleEvent(HTTPClient* client, int event) {
    if (!client) return;
    CurlGlobal_StopHandle(client->handle);
    if (client->disposeRequested) {
        FreeClient(client);
        return;
    }
    if (event == CurlGlobal_Event_Done) {
        long code = 0;
        curl_easy_getinfo(client->handle->easy, CURLINFO_RESPONSE_CODE, &code);
        // A transfer that failed (cut short, over the limit, refused) is no answer, whatever
        // status its head carried.
        client->response.status = client->handle->result == CURLE_OK ? static_cast<int>(code) : 0;
        if (!CloseFiles(client, client->response.status == 200)) client->response.status = 0;
        const int e = client->response.status == 200 ? HTTPClient_Event_Done : HTTPClient_Event_Status;
        if (client->callback) client->callback(client, e, &client->response, client->user);
        return;
    }
    CloseFiles(client, false);
    if (client->callback) client->callback(client, HTTPClient_Event_Timeout, &client->response, client->user);
}

void HTTPClient_Dispose(HTTPClient* client) {
    if (!client) return;
    if (g_CurlGlobal.performing && client->handle && client->handle->started) {
        // Called from inside libcurl: the transfer is stopped by its own callbacks and the
        // client freed at its final event.
        client->disposeRequested = 1;
        return;
    }
    FreeClient(client);
}
