// "GetKey" answers come from outside (through the central server). Whatever the bytes, reading
// one never crashes, never stores a key that the authentication server's key does not vouch for
// (here there is none, so nothing may be stored), never stores a remote's private key, and leaves
// the record's request state alone.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/Auth_Client.h"

namespace {

char g_Folder[] = "/tmp/vz_fuzz_auth_XXXXXX";
constexpr char kRemote[] = "7e7e7e7e-1111-4222-8333-444455556666";
constexpr char kOwn[] = "a3d1e733-0000-0000-0000-021122334455";

void Cleanup() {
    Auth_Client_DisposeGlobal();
    const std::string cmd = std::string("rm -rf '") + g_Folder + "'";
    (void)std::system(cmd.c_str());
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_Folder, Cleanup);
    VZ_FUZZ_CHECK(StateMachineWorker_Initialize() == 0);
    VZ_FUZZ_CHECK(Auth_Client_AddKey(kRemote, 1, nullptr) == 0);
    VZ_FUZZ_CHECK(Auth_Client_AddKey(kOwn, 0, nullptr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * Auth_Client_MaxAnswer) return 0;
    for (const char* id : {kRemote, kOwn}) {
        Auth_ClientKey* key = nullptr;
        VZ_FUZZ_CHECK(Auth_Client_GetKey(id, &key) == 0 && key);
        ComMessage m;
        VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 9, static_cast<int>(size) + 1) == 0);
        if (size) VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, data, static_cast<uint32_t>(size)) == 0);
        m.isAESDecrypted = 1;
        (void)ComValue_Parse(Auth_Client_ServerID, &m.source);
        VZ_FUZZ_CHECK(m.source.type == ComValue_Type_UUID);
        key->m_State = Auth_ClientKey_State_GetKey;
        const int r = Auth_ClientKet_GetKey_Callback(key, wComTransport_Event_Answer, nullptr, &m, 100);
        VZ_FUZZ_CHECK(r == 0);
        // Without an encrypted channel nothing can be uploaded: the request stays as it was.
        VZ_FUZZ_CHECK(key->m_State == Auth_ClientKey_State_GetKey);
        ComMessage_Dispose(&m);
        VZ_FUZZ_CHECK(!Exists(std::string("certs/") + id + ".public"));
        VZ_FUZZ_CHECK(!Exists(std::string("certs/") + id + ".private"));
    }
    return 0;
}
