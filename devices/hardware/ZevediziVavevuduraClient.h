#pragma once
// The I/O board's firmware updater. The board reports its identity and firmware in heartbeats on
// the boot loader channel ("VOZ-BTL"); when an update is due the client finds the firmware
// version (the board's fixed target, or the newest the download server lists), downloads the
// image file into its folder over HTTPS, checks it and programs the board line by line through
// the boot loader: erase, program, verify, reboot.
//
// What reaches the board is what the download server published over TLS that verified the
// server: the base URL must be an https address, a download is capped at
// ZevediziVavevuduraClient_MaxImage bytes, and an image is programmed only when its MD5 digest
// covers every byte after the digest's size field and matches, and its header names the board's
// release, model name, model ID and (for production hardware) a production build. The board's
// model name and release name files and URLs only when they are plain names ([A-Za-z0-9._-],
// no ".."); a listed version counts only as digits followed by ".ofw".
//
// Image file (".ofw"), big-endian, texts NUL-terminated:
//   MD5 digest (16) | u32 hashed size | u32 compile time | release | model name | software name |
//   u8 model ID | u32 firmware version | build | u32 line count | lines (u8 L, L bytes) ... |
//   verify record: u32 start address, u32 length, u16 CRC (the last 10 bytes)
#include <cstdint>

#include "core/types/ComValue.h"
#include "core/util/Buffer.h"
#include "core/util/wString.h"

struct ComMessage;
struct wComSession;

inline constexpr char ZevediziVavevudura_SessionID[] = "VOZ-BTL";
inline constexpr char ZevediziVavevudura_SessionInstance[] = "BTL";

struct ZevediziVavevudura_HWInfo {
    uint8_t mode;  // 1 boot loader, 2 firmware running; 0 anything else
    uint8_t modelID;
    char modelName[33];
    uint8_t hwVersion;
    uint8_t hwBeta;  // 1 beta hardware
    uint32_t fwVersion;
    uint32_t fwTarget;  // 0 newest, 1 updates disabled, 2 or more a fixed version
    char fwRelease[17];
};

void ZevediziVavevudura_HWInfo_Print(const ZevediziVavevudura_HWInfo* info);
void ZevediziVavevudura_HWInfo_Clear(ZevediziVavevudura_HWInfo* info);

enum ZevediziVavevuduraClient_State : uint32_t {
    ZevediziVavevuduraClient_State_Idle = 0,
    ZevediziVavevuduraClient_State_GetLatest = 1,
    ZevediziVavevuduraClient_State_GettingLatest = 2,
    ZevediziVavevuduraClient_State_Starting = 3,
    ZevediziVavevuduraClient_State_DownloadFirmware = 4,
    ZevediziVavevuduraClient_State_DownloadingFirmware = 5,
    ZevediziVavevuduraClient_State_Parse = 6,
    ZevediziVavevuduraClient_State_Erase = 7,
    ZevediziVavevuduraClient_State_Erasing = 8,
    ZevediziVavevuduraClient_State_InitProgram = 9,
    ZevediziVavevuduraClient_State_Program = 10,
    ZevediziVavevuduraClient_State_Programing = 11,
    ZevediziVavevuduraClient_State_Verify = 12,
    ZevediziVavevuduraClient_State_Veryfing = 13,
    ZevediziVavevuduraClient_State_Restart = 14,
    ZevediziVavevuduraClient_State_Restarting = 15,
    ZevediziVavevuduraClient_State_ERROR = 16,
    ZevediziVavevuduraClient_State_ERRORWAIT = 17,
    ZevediziVavevuduraClient_State_SPRCHALT = 18,
};
inline constexpr uint32_t ZevediziVavevuduraClient_StateCount = 19;

// Error codes.
inline constexpr uint32_t ZevediziVavevuduraClient_Error_Timeout = 5;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_NoList = 6;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_NoLineLength = 14;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_LineLength = 15;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_LineTooLong = 16;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_NoTarget = 17;
inline constexpr uint32_t ZevediziVavevuduraClient_Error_UnsafeName = 18;  // a board text that names no file

inline constexpr uint64_t ZevediziVavevuduraClient_StateTimeoutMS = 15000;
inline constexpr uint64_t ZevediziVavevuduraClient_ResendMS = 500;
inline constexpr uint64_t ZevediziVavevuduraClient_RequestTimeoutMS = 5000;
inline constexpr uint32_t ZevediziVavevuduraClient_MaxAttempts = 4;
inline constexpr uint64_t ZevediziVavevuduraClient_MaxImage = 8 * 1024 * 1024;
inline constexpr uint32_t ZevediziVavevuduraClient_VerifyRecordSize = 10;

struct ZevediziVavevuduraClient_Pending;

struct ZevediziVavevuduraClient {
    uint32_t state;
    uint32_t previousState;
    wComSession* session;  // stored, not used
    ComValue destination;
    ComValue sessionID;
    ComValue sessionInstance;
    wString folder;
    wString baseURL;
    Buffer image;
    uint32_t lineCount;
    uint32_t linesProgrammed;
    float progress;
    uint32_t attempts;
    ZevediziVavevudura_HWInfo* info;
    uint64_t resendTime;
    uint64_t stateDeadline;
    uint32_t targetVersion;
    uint32_t errorCode;

    uint8_t worked;       // Work has run once
    uint32_t firstLine;   // image offset of the first line
    ZevediziVavevuduraClient_Pending* pending;  // the request in flight
};

// The state's name ("Idle" ... "SPRCHALT"; "Unknown" past the table).
const char* ZevediziVavevuduraClient_State_Str(uint32_t state);

// 0; -1 no memory; -2 the folder cannot be created.
int ZevediziVavevuduraClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                       const ComValue* destination, ZevediziVavevudura_HWInfo* info,
                                       ZevediziVavevuduraClient** out);
void ZevediziVavevuduraClient_Work(ZevediziVavevuduraClient* client, uint64_t now);
// 1 when it filled the message (method, session, destination, service flag and body).
int ZevediziVavevuduraClient_NextMessage(ZevediziVavevuduraClient* client, ComMessage* message, uint64_t now);
// Heartbeats, "Erased", "Programmed", "Verified": 0.
int ZevediziVavevuduraClient_MessageReceived(ZevediziVavevuduraClient* client, ComMessage* message, uint64_t now);
// Completion of the version list (event 0 done with the body, 1 error; others ignored).
void ZevediziVavevuduraClient_GetLatest_Callback(ZevediziVavevuduraClient* client, int event, const char* body,
                                                 uint32_t length);
// Completion of the image download: the new state.
uint32_t ZevediziVavevuduraClient_DownloadFirmware_Callback(ZevediziVavevuduraClient* client, int event);
// "<folder>/<model>_v<id>_<beta|stable>_<release>_<target>.ofw" in a shared static buffer, or
// NULL when the board's names are not plain names or the path does not fit.
const char* ZevediziVavevuduraClient_GetOWFPath(const ZevediziVavevuduraClient* client);
// Reads a listed name: 1 and the version for digits (at most UINT32_MAX) and ".ofw", else 0.
int ZevediziVavevuduraClient_ParseVersionName(const char* name, uint32_t* version);
// Abandons a request in flight, frees the image, the texts and the record.
void ZevediziVavevuduraClient_Dispose(ZevediziVavevuduraClient* client);
