// The board firmware updater on whatever a download server or a board may send. Input: one mode
// byte, then the bytes. Mode bit 0 clear: the bytes are a boot loader heartbeat; set: they are an
// image file, sealed with a correct digest over everything after the size field when bit 1 is set
// (so that the header and the lines behind the digest get explored), which is then parsed and,
// when accepted, programmed to a board that acknowledges every line.
//
// Whatever the bytes: nothing crashes or leaks, every "Program" carries a line that lies inside
// the image, and the client never leaves its state table.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/types/ComMessage.h"
#include "core/util/MD5.h"
#include "devices/hardware/ZevediziVavevuduraClient.h"
#include "fuzz/FuzzSupport.h"

namespace {

char g_Folder[] = "/tmp/vz-fuzz-firmware-XXXXXX";

void Cleanup() {
    (void)std::remove("HW/IOB4_v4_stable_stable_12.ofw");
    (void)rmdir("HW");
    (void)chdir("/");
    (void)rmdir(g_Folder);
}

void Deliver(ZevediziVavevuduraClient* c, const char* method, const std::vector<uint8_t>& body) {
    ComMessage m;
    VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 5, -1) == 0);
    (void)ComMessage_SetMethodString(&m, method);
    if (!body.empty()) (void)Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size()));
    (void)ZevediziVavevuduraClient_MessageReceived(c, &m, 1000);
    ComMessage_Dispose(&m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_Folder, Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    ZevediziVavevudura_HWInfo info;
    ZevediziVavevudura_HWInfo_Clear(&info);
    ZevediziVavevuduraClient* c = nullptr;
    VZ_FUZZ_CHECK(ZevediziVavevuduraClient_Initialize("HW", "https://127.0.0.1:1/f", nullptr, nullptr, &info, &c) == 0);
    std::vector<uint8_t> bytes(data + 1, data + size);
    uint64_t now = 1000;
    if (!(data[0] & 1)) {
        Deliver(c, "Heartbeat", bytes);
        VZ_FUZZ_CHECK(std::memchr(info.modelName, 0, sizeof info.modelName) != nullptr);
        VZ_FUZZ_CHECK(std::memchr(info.fwRelease, 0, sizeof info.fwRelease) != nullptr);
        VZ_FUZZ_CHECK(c->state == ZevediziVavevuduraClient_State_Idle || c->state == ZevediziVavevuduraClient_State_Starting);
    } else {
        if ((data[0] & 2) && bytes.size() >= 20) {
            MD5Context md5;
            MD5_Init(&md5);
            MD5_Update(&md5, bytes.data() + 20, bytes.size() - 20);
            MD5_Final(bytes.data(), &md5);
            const auto n = static_cast<uint32_t>(bytes.size() - 20);
            bytes[16] = static_cast<uint8_t>(n >> 24);
            bytes[17] = static_cast<uint8_t>(n >> 16);
            bytes[18] = static_cast<uint8_t>(n >> 8);
            bytes[19] = static_cast<uint8_t>(n);
        }
        info.mode = 2;
        info.modelID = 4;
        std::strcpy(info.modelName, "IOB4");
        std::strcpy(info.fwRelease, "stable");
        info.hwBeta = (data[0] & 4) ? 1 : 0;
        c->targetVersion = 12;
        const char* path = ZevediziVavevuduraClient_GetOWFPath(c);
        VZ_FUZZ_CHECK(path != nullptr);
        const std::string local = path;
        FuzzWriteFile(local.c_str(), bytes.data(), bytes.size());
        c->state = ZevediziVavevuduraClient_State_Parse;
        for (int i = 0; i < 600 && c->state != ZevediziVavevuduraClient_State_DownloadFirmware; ++i) {
            now += 10;
            ZevediziVavevuduraClient_Work(c, now);
            VZ_FUZZ_CHECK(c->state < ZevediziVavevuduraClient_StateCount);
            if (c->state == ZevediziVavevuduraClient_State_ERRORWAIT || c->state == ZevediziVavevuduraClient_State_Restarting)
                break;
            ComMessage m;
            VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 5, -1) == 0);
            if (ZevediziVavevuduraClient_NextMessage(c, &m, now) == 1) {
                const char* method = m.method.value.text;
                if (std::strcmp(method, "Erase") == 0) Deliver(c, "Erased", {});
                else if (std::strcmp(method, "Program") == 0) {
                    VZ_FUZZ_CHECK(m.buffer.m_BytesLeft >= 5);
                    VZ_FUZZ_CHECK(m.buffer.m_BytesLeft == 5u + m.buffer.m_ReadPtr[4]);
                    Deliver(c, "Programmed", {});
                } else if (std::strcmp(method, "Verify") == 0) Deliver(c, "Verified", {});
            }
            ComMessage_Dispose(&m);
        }
        (void)std::remove(local.c_str());
    }
    ZevediziVavevuduraClient_Dispose(c);
    return 0;
}
