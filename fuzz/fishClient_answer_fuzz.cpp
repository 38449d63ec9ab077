// The file-transfer server's answer to "req" comes from the network. Whatever its bytes, the
// record ends in "SendAccepted" only for version 1, code 0, a usable URL (no space or control
// character, at most the length an upload request can carry) and both keys; in "SendNotNeeded"
// only for code 1 with the URL and the read key; in "Failed" otherwise. The URL kept is exactly
// the text the answer carried.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/fishClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fishClientFile f;
    std::memset(&f, 0, sizeof f);
    VZ_FUZZ_CHECK(wString_Initialize(&f.m_URL, 0) == 0);
    f.m_State = fishClientFile_State_SendRequested;
    ComMessage m;
    VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 9, static_cast<int>(size) + 1) == 0);
    if (size > 0) VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, data, static_cast<uint32_t>(size)) == 0);
    (void)fishClientFile_req_callback(&f, wComTransport_Event_Answer, nullptr, &m, 0);

    // What a correct reading of the bytes gives.
    int expected = fishClientFile_State_Failed;
    std::string url;
    if (size >= 2 && data[0] == 1 && (data[1] == 0 || data[1] == 1)) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + 2, 0, size - 2));
        if (end) {
            url.assign(reinterpret_cast<const char*>(data + 2), static_cast<size_t>(end - (data + 2)));
            bool usable = !url.empty() && url.size() <= fishClient_MaxURL;
            for (unsigned char c : url) usable = usable && c > 0x20 && c != 0x7f;
            const size_t left = size - static_cast<size_t>(end + 1 - data);
            const size_t keys = data[1] == 0 ? 32 : 16;
            if (usable && left >= keys)
                expected = data[1] == 0 ? fishClientFile_State_SendAccepted : fishClientFile_State_SendNotNeeded;
        }
    }
    VZ_FUZZ_CHECK(f.m_State == expected);
    if (expected != fishClientFile_State_Failed) {
        VZ_FUZZ_CHECK(url == f.m_URL.text);
        const uint8_t* keys = data + 2 + url.size() + 1;
        VZ_FUZZ_CHECK(std::memcmp(f.m_ReadKey, keys, 16) == 0);
        if (expected == fishClientFile_State_SendAccepted) VZ_FUZZ_CHECK(std::memcmp(f.m_WriteKey, keys + 16, 16) == 0);
    }
    ComMessage_Dispose(&m);
    wString_Dispose(&f.m_URL);
    return 0;
}
