#include "app/RoreRavaStartup.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <tomcrypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/Settings.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/wrintf.h"
#include "network/apps/Apps.h"
#include "network/http/CurlGlobal.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/names/NTPClient.h"
#include "network/names/Vore_DNSClient.h"
#include "network/relay/DoradozClient.h"
#include "network/relay/wLinkLayer.h"
#include "network/relay/wNetworkChannel.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/fishClient.h"
#include "network/stream/TLSClient.h"

namespace {
// The resolver is the installation's setting "dns_server" (an IPv4 address) on "dns_port".
// Without one the controller runs without name resolution and says so once.
void StartDNSClient() {
    const char* server = Settings_Get("dns_server");
    if (!server[0]) {
        wrintf("Warning! No DNS resolver (setting dns_server is empty): names are not resolved\r\n");
        return;
    }
    in_addr resolver{};
    if (inet_pton(AF_INET, server, &resolver) != 1) {
        wrintf("Warning! dns_server \"%s\" is not an IPv4 address: names are not resolved\r\n", server);
        return;
    }
    const int port = static_cast<int>(Settings_GetInt("dns_port", 53, 1, 65535));
    const int rc = Vore_DNSClient_Initialize(ntohl(resolver.s_addr), port);
    if (rc != 0) wrintf("Vore_DNSClient_Initialize: %i\r\n", rc);
}
// The passphrase lives in this buffer only as long as the key generation needs it.
struct Passphrase {
    char text[ComPrivateKey_PassphraseLength + 1] = {};
    ~Passphrase() { zeromem(text, sizeof(text)); }
};

// Moves a stored file that cannot serve aside ("<path>.bad"), so that what replaces it never
// destroys it, and says so on the console and in the log.
void KeepAside(const std::string& path, const char* why) {
    char bad[FOLDER_PATH_MAX];
    if (File_KeepAsBad(path.c_str(), bad, sizeof bad) == 0) {
        wrintf("Warning! %s %s: kept as %s\r\n", path.c_str(), why, bad);
        RoreRava_Log("%s %s: kept as %s", path.c_str(), why, bad);
    } else {
        wrintf("Warning! %s %s and could not be kept aside\r\n", path.c_str(), why);
        RoreRava_Log("%s %s and could not be kept aside", path.c_str(), why);
    }
}

// Takes at most the first 64 characters of an existing passphrase file. False when there is no
// file, or it is empty or unreadable (an unreadable one is kept aside, so that the passphrase it
// may hold for a key kept aside as well is not overwritten).
bool ReadPassphrase(const std::string& path, Passphrase* pass) {
    if (File_Exist(path.c_str()) != 1) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    size_t n = 0;
    bool failed = f == nullptr;
    if (f) {
        n = std::fread(pass->text, 1, ComPrivateKey_PassphraseLength, f);
        failed = std::ferror(f) != 0;
        std::fclose(f);
    }
    if (failed) {
        wrintf("Failed to read password from file: %s\r\n", path.c_str());
        zeromem(pass->text, sizeof(pass->text));
        KeepAside(path, "cannot be read");
        return false;
    }
    pass->text[n] = '\0';
    if (pass->text[0] == '\0') return false;
    wrintf("Using existing password from file: %s\r\n", path.c_str());
    return true;
}

// The device's public key file on a later start: loaded and shown; when it is missing or was
// unreadable it is made again from the private key.
void ShowPublicKey(const char* id, ComPrivateKey* priv) {
    ComPublicKey* pub = nullptr;
    const int r = ComPublicKey_InitializePtr(id, &pub);
    if (r < 0) return;
    if (r == 0) {
        wrintf("No public key file for ID: %s, making it from the private key\r\n", id);
        int e = ComPrivateKey_ExportPublicKey(priv, pub);
        ComPrivateKey_SoftLock(priv);
        if (e == 0) e = ComPublicKey_SetMail(pub, priv->m_Mail);
        if (e == 0) e = ComPublicKey_Save(pub);
        if (e != 0) {
            wrintf("The public key of ID %s could not be made again: %i\r\n", id, e);
            ComPublicKey_DisposePtr(&pub);
            return;
        }
    }
    ComPublicKey_Printf(nullptr, pub);
    ComPublicKey_DisposePtr(&pub);
}

// Start-up's key step: loads the device's private key, or makes the pair when there is none.
// A key file that is there but cannot be read is kept aside and a new pair is made, so that the
// device is never left without a key for good.
void StartKeys() {
    char id[40];
    std::snprintf(id, sizeof(id), "%s", ComID_ToString(&g_RoreRava.deviceID));
    ComPrivateKey* priv = nullptr;
    const int r = ComPrivateKey_InitializePtr(id, &priv);
    wrintf("ComPrivateKey_InitializePtr(%s): %i\r\n", id, r);
    if (r == 1) {
        ShowPublicKey(id, priv);
    } else if (r == 0) {
        const char* path = ComPrivateKey_GetPath(id);
        if (path && File_Exist(path) == 1) KeepAside(path, "cannot be read as a private key");
        // A public key file without its private key belongs to a pair that is gone.
        path = ComPublicKey_GetPath(id);
        if (path && File_Exist(path) == 1) KeepAside(path, "has no private key");
        RoreRava_GenerateKeys();
        wrintf("Auth_Client_AddKey(%s): %i\r\n", id, Auth_Client_AddKey(id, 0, nullptr));
    }
    ComPrivateKey_DisposePtr(&priv);
}

// The time server is the setting "ntp_server" on "ntp_port", read by each request. Without one
// every request ends as unanswered, and start-up says so once.
void StartNTPClient() {
    if (!Settings_IsSet("ntp_server"))
        wrintf("Warning! No time server (setting ntp_server is empty): the network time is not asked\r\n");
    const int rc = NTPClient_InitializeGlobal();
    if (rc < 0) wrintf("NTPClient_InitializeGlobal: %i\r\n", rc);
}
// The configuration's text under key, "" when it holds none.
const char* ConfigText(const char* key) {
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, key) : nullptr;
    const char* text = json_is_string(v) ? json_string_value(v) : nullptr;
    return text ? text : "";
}

// What the central server keeps about this controller; its digest travels in every heartbeat.
json_t* BuildCentralData() {
    return json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:i, s:i, s:s, s:i}", "version", 1, "device",
                     RoreRava_ProductUUID, "network", ComValue_ToString(&g_RoreRava.networkId), "name",
                     ConfigText("name"), "area", ConfigText("area"), "rights", ConfigText("rights"), "firmware",
                     static_cast<int>(RoreRava_Build), "boot", 0, "localIPs", "", "publicIP", 0);
}

// The relay client on "relay_host":"relay_port", one virtual network named by the network id
// (the server assigns the device id) and the core channel 115 on it, listened on without handlers
// of its own. Without a host, a usable Host value or key the controller runs without relay
// traffic (channel users find no network), and start-up says so once.
void StartRelay() {
    if (!Settings_IsSet("relay_host")) {
        wrintf("Warning! No relay server (setting relay_host is empty): the controller does not connect to one\r\n");
        return;
    }
    const int settings = wLinkLayer_CheckClientSettings();
    if (settings == -1) {
        wrintf("Warning! relay_ws_host is empty or not a header value: the controller does not connect to the relay server\r\n");
        return;
    }
    if (settings == -2) {
        wrintf("Warning! relay_ws_key is not 16 bytes in base64: the controller does not connect to the relay server\r\n");
        return;
    }
    if (DoradozClient_InitializeGlobal(DoradozClient_VendorID) != 0 || !g_RoreRava.relayClient) return;  // printed
    char id[256];
    std::snprintf(id, sizeof(id), "%s", ComValue_ToString_ex(&g_RoreRava.networkId));
    const size_t length = std::strlen(id);
    g_RoreRava.relayNetwork = DoradozClient_CreateNetwork(g_RoreRava.relayClient, id, static_cast<uint8_t>(length),
                                                          wNetworkSubLayer_AssignedDevice, RoreRava_ProductUUID);
    if (!g_RoreRava.relayNetwork) {
        wrintf("DoradozClient_CreateNetwork(%s): failed\r\n", id);
        return;
    }
    g_RoreRava.coreChannel = wNetworkSubLayer_Listen(g_RoreRava.relayNetwork, DoradozClient_CoreChannel, nullptr, nullptr);
    if (!g_RoreRava.coreChannel) wrintf("wNetworkSubLayer_Listen(%u): failed\r\n", DoradozClient_CoreChannel);
}

// The central-server client on "cloud_host":"cloud_port" with the controller's configured
// network and the central data. Without a host the client runs without a connection (the Apps'
// sessions still exist), and start-up says so once.
void StartCloud() {
    int rc = 0;
    const char* host = Settings_Get("cloud_host");
    if (!host[0]) wrintf("Warning! No central server (setting cloud_host is empty): the controller does not connect to one\r\n");
    const int port = static_cast<int>(Settings_GetInt("cloud_port", CloudClient_DefaultPort, 1, 65535));
    ComValue device;
    ComValue_Clear(&device);
    (void)ComID_ToComValue(&g_RoreRava.deviceID, &device);
    rc = CloudClient_InitializeGlobal(host, port, &device);
    if (rc < 0) return;  // printed
    rc = CloudClientNetwork_InitializeGlobal(&g_RoreRava.networkId);
    if (rc < 0) wrintf("CloudClientNetwork_InitializeGlobal: %i\r\n", rc);

    json_t* central = BuildCentralData();
    if (!central) wrintf("Warning! The central data could not be built\r\n");
    if (CloudClient_SetCentralData(g_CloudClient, central) != 0 && central)
        wrintf("CloudClient_CentralData_Updated: %i\r\n", -1);
}
}  // namespace

int RoreRava_GenerateKeys() {
    char id[40];
    std::snprintf(id, sizeof(id), "%s", ComID_ToString(&g_RoreRava.deviceID));
    const char* p = ComPrivateKey_GetPassphrasePath(id);
    if (!p) return -1;
    const std::string passPath = p;

    Passphrase pass;
    if (!ReadPassphrase(passPath, &pass)) {
        ComPrivateKey_GeneratePassphrase(pass.text, ComPrivateKey_PassphraseLength);
        pass.text[ComPrivateKey_PassphraseLength] = '\0';
        // Owner-only from its creation: never written first and narrowed afterwards.
        if (File_ReplaceAll(passPath.c_str(), pass.text, ComPrivateKey_PassphraseLength, 0600) != 0) {
            wrintf("Failed to write password to file: %s\r\n", passPath.c_str());
            return -1;
        }
    }

    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    const auto release = [&](int result) {
        ComPrivateKey_DisposePtr(&priv);
        ComPublicKey_DisposePtr(&pub);
        return result;
    };
    int r = ComPrivateKey_InitializePtr(id, &priv);
    if (r != 0) {
        if (r == 1) wrintf("Private key already exists for ID: %s\r\n", id);
        else wrintf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", r);
        return release(-2);
    }
    r = ComPublicKey_InitializePtr(id, &pub);
    if (r != 0) {
        if (r == 1) wrintf("Public key already exists for ID: %s\r\n", id);
        else wrintf("ComPublicKey_InitializePtr failed with error code: %i\r\n", r);
        return release(-3);
    }
    r = ComPrivateKey_Generate(priv, 1, id, pass.text);
    if (r != 0) {
        wrintf("ComPrivateKey_Generate failed with error code: %i\r\n", r);
        return release(-4);
    }
    if (!ComPrivateKey_SoftUnlock(priv, pass.text)) {
        wrintf("ComPrivateKey_SoftUnlock failed\r\n");
        return release(-5);
    }
    r = ComPrivateKey_ExportPublicKey(priv, pub);
    if (r != 0) {
        wrintf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", r);
        return release(-6);
    }
    (void)ComPrivateKey_SetMail(priv, "");
    (void)ComPublicKey_SetMail(pub, "");
    ComPrivateKey_SoftLock(priv);
    r = ComPrivateKey_Save(priv);
    if (r != 0) {
        wrintf("ComPrivateKey_SaveToFile failed with error code: %i\r\n", r);
        return release(-7);
    }
    r = ComPublicKey_Save(pub);
    if (r != 0) {
        wrintf("ComPublicKey_SaveToFile failed with error code: %i\r\n", r);
        return release(-8);
    }
    ComPublicKey_Printf(nullptr, pub);
    // The new pair is the device's own key in the authentication client's directory.
    (void)Auth_Client_AddKey(id, 0, nullptr);
    return release(0);
}

int RoreRava_Init(const uint8_t* mac) {
    wrintf("Initializing RoreRava v%u.%u.%u (%u)\r\n", RoreRava_VersionMajor, RoreRava_VersionMinor,
           RoreRava_VersionPatch, RoreRava_Build);
    std::memset(&g_RoreRava, 0, sizeof(g_RoreRava));
    RoreRava_Log("Initializing RoreRava v%u.%u.%u (%u)", RoreRava_VersionMajor, RoreRava_VersionMinor,
                 RoreRava_VersionPatch, RoreRava_Build);

    g_RoreRava.startTime = SystemMonotonicMS();
    g_RoreRava.updateCheckDone = 0;

    RoreRava_BuildDeviceID(mac, &g_RoreRava.deviceID);
    ComValue_Clear(&g_RoreRava.networkId);
    g_RoreRava.rebootDeadline = 0;
    g_RoreRava.rebootNow = 0;
    g_RoreRava.configMissing = 0;

    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

    // "Already there" is fine; a folder that cannot be made is reported by Folder_Create.
    Folder_Create("tmp");
    Folder_Create("certs");

    // The task worker comes first, so that every later service can create its tasks.
    int rc = StateMachineWorker_Initialize();
    if (rc < 0) wrintf("StateMachineWorker_Initialize: %i\r\n", rc);
    // The benchmark's pass times, only when asked for.
    if (Settings_IsSet("pass_times")) (void)StateMachineWorker_MeasurePassTimes(Settings_Get("pass_times"));
    wrintf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());
    StartDNSClient();
    rc = CurlGlobal_Initialize();
    if (rc < 0) wrintf("CurlGlobal_Initialize: %i\r\n", rc);
    StartNTPClient();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);

    // The configuration: written as the default when missing, repaired when it no longer fits.
    g_RoreRava.configMissing = File_Exist(RoreRava_ConfigFile) == 1 ? 0 : 1;
    RoreRava_ReadConfig(nullptr);

    StartKeys();
    // Every rOzo device checks signatures against the stored public keys, which the
    // authentication client's directory keeps (and fetches when missing or out of date).
    wComDevice_SetSignatureVerifier(wComSession_VerifySignature, nullptr);
    wComSession_SetKeyLookup(Auth_Client_LookupKey, nullptr);

    // The message bus, then the relay client, then the central-server client.
    rc = wBusHandler_Initialize();
    if (rc < 0) wrintf("wBusHandler_Initialize: %i\r\n", rc);
    StartRelay();
    StartCloud();
    rc = Auth_Client_InitializeGlobal();
    if (rc < 0) wrintf("Auth_Client_InitializeGlobal: %i\r\n", rc);

    // The App registry comes last: the Apps run on everything started before it.
    rc = Apps_InitializeGlobal();
    if (rc < 0) wrintf("Apps_InitializeGlobal: %i\r\n", rc);
    // Remote requests reach the registry and the Apps on the configured network.
    if (rc >= 0 && g_CloudNetwork) {
        rc = Apps_OpenSessions(g_CloudNetwork->m_Device);
        if (rc < 0) wrintf("Apps_OpenSessions: %i\r\n", rc);
    }
    return 0;
}

void RoreRava_Dispose() {
    // The Apps go first, while the services they use are still there.
    Apps_DisposeGlobal();
    Auth_Client_DisposeGlobal();
    fishClient_Dispose();  // its network lives in the central-server client's list
    DoradozClient_DisposeGlobal();
    CloudClient_DisposeGlobal();  // the message bus ends with it
    NTPClient_DisposeGlobal();
    // Requests still running end without their callbacks: their owners are gone.
    SimpleHTTPClient_DisposeAll();
    TLSClient_DisposeGlobal();  // no TLS client is left
    CurlGlobal_Dispose();
    Vore_DNSClient_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    wComSession_SetKeyLookup(nullptr, nullptr);
    wComDevice_SetSignatureVerifier(nullptr, nullptr);
    RoreRava_DisposeConfig();
}
