// A response head comes from the network. Whatever its bytes, the parse either refuses it with
// its own code (5, 6, 7, kept as the status too) or takes a valid status code, at most sixteen
// headers whose names are lower-case tokens and whose values hold no line break, all inside the
// head, and leaves exactly the bytes after the head as the start of the body.
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "network/http/SimpleHTTPClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > SimpleHTTPClient_MaxHead + 64) return 0;
    auto* c = new SimpleHTTPClient{};
    c->isDownload = data[0] & 1;
    ++data;
    --size;
    VZ_FUZZ_CHECK(Buffer_Allocate(&c->response, 32, 1) == 0);
    VZ_FUZZ_CHECK(Buffer_AddBuffer(&c->response, data, static_cast<uint32_t>(size)) == 0 || size == 0);
    const int r = SimpleHTTPClient_ParseHead(c);
    VZ_FUZZ_CHECK(r == 0 || r == SimpleHTTPClient_Error_Memory || r == SimpleHTTPClient_Error_Code ||
                  r == SimpleHTTPClient_Error_Header);
    if (r != 0) {
        VZ_FUZZ_CHECK(c->status == r);
    } else {
        const auto* end = static_cast<const uint8_t*>(memmem(data, size, "\r\n\r\n", 4));
        VZ_FUZZ_CHECK(end != nullptr);
        const auto head = static_cast<uint32_t>(end - data) + 4;
        VZ_FUZZ_CHECK(SimpleHTTPClient_HTTPStatusValidateCode(c->status) == 1);
        VZ_FUZZ_CHECK(c->response.m_DataSize == head && c->response.m_BytesLeft == 0);
        VZ_FUZZ_CHECK(c->pendingLength == size - head);
        VZ_FUZZ_CHECK(std::memcmp(c->pending, data + head, c->pendingLength) == 0);
        VZ_FUZZ_CHECK(c->headerCount >= 0 && c->headerCount <= SimpleHTTPClient_MaxHeaders);
        VZ_FUZZ_CHECK(c->contentLength >= -1);
        VZ_FUZZ_CHECK(std::strlen(c->protocol) < sizeof(c->protocol) && std::strlen(c->reason) < sizeof(c->reason));
        for (int i = 0; i < c->headerCount; ++i) {
            VZ_FUZZ_CHECK(c->headers[i].name < head && c->headers[i].value < head);
            const char* name = reinterpret_cast<const char*>(c->response.m_Buffer + c->headers[i].name);
            const char* value = reinterpret_cast<const char*>(c->response.m_Buffer + c->headers[i].value);
            VZ_FUZZ_CHECK(name[0] != '\0');
            for (const char* p = name; *p; ++p) VZ_FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z') && *p != ':' && *p > ' ');
            for (const char* p = value; *p; ++p) VZ_FUZZ_CHECK(*p != '\r' && *p != '\n');
            VZ_FUZZ_CHECK(SimpleHTTPClient_GetHeader(c, name) != nullptr);
        }
        const uint64_t limit = c->isDownload ? SimpleHTTPClient_MaxDownload : SimpleHTTPClient_MaxBody;
        if (c->body.mode == HTTPBody_Mode_Length) VZ_FUZZ_CHECK(c->body.length <= limit);
        VZ_FUZZ_CHECK(c->body.limit == limit);
    }
    Buffer_Free(&c->response);
    delete c;
    return 0;
}
