#include "core/RoreRavaStartup.h"

#include <arpa/inet.h>
#include <jansson.h>

#include <cstring>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/Settings.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/wrintf.h"
#include "network/Apps.h"
#include "network/CloudClient.h"
#include "network/CloudClientNetwork.h"
#include "network/wBusHandler.h"
#include "network/NTPClient.h"
#include "network/Vore_DNSClient.h"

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

// The message bus, then the central-server client on "cloud_host":"cloud_port" with the
// controller's configured network and the central data. Without a host the client runs without
// a connection (the Apps' sessions still exist), and start-up says so once.
void StartCloud() {
    int rc = wBusHandler_Initialize();
    if (rc < 0) wrintf("wBusHandler_Initialize: %i\r\n", rc);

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
    wrintf("Scheduler_Initialize: %i\r\n", Scheduler_Initialize());
    StartDNSClient();
    StartNTPClient();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);

    // The configuration: written as the default when missing, repaired when it no longer fits.
    g_RoreRava.configMissing = File_Exist(RoreRava_ConfigFile) == 1 ? 0 : 1;
    RoreRava_ReadConfig(nullptr);

    StartCloud();

    // The App registry comes last: the Apps run on everything started before it.
    rc = Apps_InitializeGlobal();
    if (rc < 0) wrintf("Apps_InitializeGlobal: %i\r\n", rc);
    return 0;
}

void RoreRava_Dispose() {
    // The Apps go first, while the services they use are still there.
    Apps_DisposeGlobal();
    CloudClient_DisposeGlobal();  // the message bus ends with it
    NTPClient_DisposeGlobal();
    Vore_DNSClient_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    RoreRava_DisposeConfig();
}
