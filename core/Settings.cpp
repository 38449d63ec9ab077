/*
 * Answers the installation's settings by name from a fixed table that holds their defaults.
 * Settings_Get looks the name up there first and then lets a command-line argument of the same
 * name replace the default; the integer and is-set queries build on it, so they see the same text.
 * Nothing is cached here, so a query reads the arguments as they are at that moment.
 */
#include "core/Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Args.h"

namespace {
// Add new settings here and to the README's table (a test checks that the two agree).
constexpr SettingInfo kSettings[] = {
    {"dns_server", "1.1.1.1", "IPv4 address of the DNS resolver"},
    {"dns_port", "53", "UDP port of the DNS resolver"},
    {"ca_bundle", "/etc/ssl/certs/ca-certificates.crt", "CA certificates that TLS servers are verified against"},
    {"board_serial", "/dev/ttyUSB4", "serial device of the attached I/O board"},
    {"board_baud", "115200", "speed of the I/O board's serial line"},
    {"ruzazodu_serial", "/dev/ttyUSB0", "serial device of the RuzazOdu device network"},
    {"ntp_server", "pool.ntp.org", "host name or IPv4 address of the SNTP time server"},
    {"ntp_port", "123", "UDP port of the SNTP time server"},
    {"cloud_host", "central.vivazudizovaza.com", "host name or IPv4 address of the central server"},
    {"cloud_port", "8080", "TCP port of the central server"},
    {"relay_host", "relay.vivazudizovaza.com", "host name or IPv4 address of the relay server"},
    {"relay_port", "80", "TCP port of the relay server"},
    {"relay_ws_host", "relay.vivazudizovaza.com:80", "Host value of the relay WebSocket upgrade request"},
    {"relay_ws_key", "Vml2YVp1ZGl6b3ZhemExMw==", "fixed WebSocket key of the relay upgrade request: 16 bytes in base64"},
    {"shelly_port", "8181", "TCP port that receives the Shelly devices' requests"},
    {"shelly_address", "0.0.0.0", "IPv4 address the Shelly devices' receiver listens on"},
    {"auth_download_host", "", "host (and :port) the authentication server's public key is downloaded from over https"},
    {"update_host", "download.vivazudizovaza.com", "host name (with an optional :port) of the download server of program files and board firmware"},
    {"update_file", "/tmp/update.bin", "where a downloaded program file waits for its check and installation"},
    {"update_max_size", "67108864", "largest program file the updater downloads, in bytes"},
    {"pass_times", "", "file the task worker writes each task's longest and 99.9th-percentile pass time to when the program ends; empty: not measured"},
    {"spotprice_host", "www.elprisetjustnu.se", "host name (with an optional :port) of the spot-price web service, spoken to over https"},
};
}  // namespace

const SettingInfo* Settings_List(size_t* count) {
    if (count) *count = sizeof(kSettings) / sizeof(kSettings[0]);
    return kSettings;
}

const char* Settings_Get(const char* name) {
    if (!name) return "";
    for (const SettingInfo& s : kSettings) {
        if (std::strcmp(s.name, name) != 0) continue;
        // Reached for names in the table only, so an argument with another name has no effect
        // through here. An empty argument value also counts as given and hides the default, which
        // is how a setting is switched off.
        Args* arg = Args_Get(name);
        return arg ? arg->value : s.defaultValue;
    }
    std::printf("Settings: unknown setting \"%s\"\r\n", name);
    return "";
}

int Settings_IsSet(const char* name) { return Settings_Get(name)[0] != '\0' ? 1 : 0; }

int64_t Settings_GetInt(const char* name, int64_t fallback, int64_t min, int64_t max) {
    const char* text = Settings_Get(name);
    if (!text[0]) return fallback;
    // strtoll sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // The whole text must be a decimal number: with a range of 1 to 65535, "8080" passes, while
    // "80x", "0x50" and "70000" give the caller's fallback, not the default of the table.
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return fallback;
    return v;
}
