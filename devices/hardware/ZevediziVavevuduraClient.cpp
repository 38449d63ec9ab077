/*
 * Runs one board's firmware update as a state machine held in the client record. A heartbeat fills
 * the shared info record and moves an idle client to Starting. Work then picks the version, checks
 * the image on disk and downloads it when that check fails, while HTTP completions come back
 * through the slots in g_Pending. NextMessage sends and resends the erase, program, verify and
 * reboot commands, and MessageReceived moves on when the board answers. Work also applies the
 * deadlines, so both it and NextMessage must be called regularly with the same clock in
 * milliseconds.
 */
#include "devices/hardware/ZevediziVavevuduraClient.h"

#include <strings.h>

#include <jansson.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "network/http/SimpleHTTPClient.h"

// A request in flight: the HTTP client keeps this slot, not the client, so that a client disposed
// meanwhile is never called back (its slot only loses its owner). Static, so that a request
// ended at shut-down without calling back leaves nothing allocated.
struct ZevediziVavevuduraClient_Pending {
    // Null once the client has been disposed; the completion then does nothing but free the slot.
    ZevediziVavevuduraClient* owner;
    // Kept apart from owner so that an abandoned request still holds its slot until it completes.
    // Otherwise a new request could take the slot and receive the old one's completion.
    uint8_t inUse;
};

namespace {

// Indexed by state value, so the order must follow the enum. An entry missing at the end would
// leave a null pointer that the log lines would print.
constexpr std::array<const char*, ZevediziVavevuduraClient_StateCount> kStateNames = {
    "Idle",   "GetLatest",   "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",  "Erasing",     "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",         "ERRORWAIT", "SPRCHALT",
};

// Shared by all clients: at most four requests can be outstanding, counting those whose client is
// gone.
std::array<ZevediziVavevuduraClient_Pending, 4> g_Pending{};
// One buffer for all clients; each GetOWFPath call that gets past its checks overwrites the
// previous path.
char g_OWFPath[1024];

// Links slot and client both ways, so that a completion finds the client and Dispose finds the
// slot. Returns null when all four are taken, which the callers handle as a request that failed to
// start.
ZevediziVavevuduraClient_Pending* AcquireSlot(ZevediziVavevuduraClient* c) {
    for (auto& p : g_Pending) {
        if (p.inUse) continue;
        p.inUse = 1;
        p.owner = c;
        c->pending = &p;
        return &p;
    }
    return nullptr;
}

// Frees the slot and returns its client, or null if that was disposed. It runs before the
// completion is handled, so the slot is already free when the state changes.
ZevediziVavevuduraClient* TakeOwner(void* user) {
    auto* p = static_cast<ZevediziVavevuduraClient_Pending*>(user);
    if (!p) return nullptr;
    ZevediziVavevuduraClient* c = p->owner;
    // The client may have started another request since, for example after a timeout; its link to
    // that newer slot must stay.
    if (c && c->pending == p) c->pending = nullptr;
    p->owner = nullptr;
    p->inUse = 0;
    return c;
}

void ReleaseSlot(ZevediziVavevuduraClient_Pending* p) { (void)TakeOwner(p); }

// Work prints the code on its next call and then waits in ERRORWAIT.
void Fail(ZevediziVavevuduraClient* c, uint32_t code) {
    c->errorCode = code;
    c->state = ZevediziVavevuduraClient_State_ERROR;
}

// Used in URLs only. The local file name says "stable" where the server path says "production", so
// the two cannot be swapped.
const char* Channel(const ZevediziVavevudura_HWInfo* info) { return info->hwBeta == 1 ? "beta" : "production"; }

// The board's names may make a path or a URL only as plain names.
bool NamesSafe(const ZevediziVavevudura_HWInfo* info) {
    return File_IsSafeName(info->modelName) && File_IsSafeName(info->fwRelease);
}

// The scheme is compared without regard to case. Both steps that start a request check this before
// they build one.
bool HttpsBase(const ZevediziVavevuduraClient* c) { return strncasecmp(c->baseURL.text, "https://", 8) == 0; }

// A text of the image: present, NUL-terminated inside the image.
bool ReadText(Buffer* b, const char** out) { return Buffer_ReadString(b, out) == 0 && *out; }

// The body is fetched only on success. On an error the handler gets a null body with event 1.
void ListCallback(void* user, int isError, SimpleHTTPClient* http) {
    ZevediziVavevuduraClient* c = TakeOwner(user);
    if (!c) return;
    uint32_t length = 0;
    const char* body = isError ? nullptr : SimpleHTTPClient_GetBody(http, &length);
    ZevediziVavevuduraClient_GetLatest_Callback(c, isError ? 1 : 0, body, length);
}

// The handler returns the next state and this function stores it, unlike the list handler, which
// sets the state itself.
void DownloadCallback(void* user, int isError, SimpleHTTPClient*) {
    ZevediziVavevuduraClient* c = TakeOwner(user);
    if (!c) return;
    c->state = ZevediziVavevuduraClient_DownloadFirmware_Callback(c, isError ? 1 : 0);
}

// Reached when no fixed version is set. Disabled updates and a missing model name end in Idle,
// since they are conditions of the board and not failures.
void StepGetLatest(ZevediziVavevuduraClient* c) {
    const ZevediziVavevudura_HWInfo* info = c->info;
    if (info->fwTarget == 1) {
        std::printf("Firmware update disabled.\r\n");
        c->state = ZevediziVavevuduraClient_State_Idle;
        return;
    }
    if (!info->modelName[0]) {
        std::printf("Cannot update firmware! No model name set!\r\n");
        c->state = ZevediziVavevuduraClient_State_Idle;
        return;
    }
    // The names come from a heartbeat, so they are checked before they become part of a URL.
    if (!NamesSafe(info) || !HttpsBase(c)) {
        std::printf("Cannot update firmware! The model name, the release or the server address cannot be used!\r\n");
        Fail(c, ZevediziVavevuduraClient_Error_UnsafeName);
        return;
    }
    SimpleHTTPClient_Request r;
    std::memset(&r, 0, sizeof(r));
    // For model "IO", ID 3, release "stable" and hardware that is not beta, the part after the
    // base is /IO/v3/production/stable/?json=true.
    const int n = std::snprintf(r.URL, sizeof(r.URL), "%s/%s/v%u/%s/%s/?json=true", c->baseURL.text, info->modelName,
                                info->modelID, Channel(info), info->fwRelease);
    std::printf("Downloading firmware list from: %s\r\n", r.URL);
    ZevediziVavevuduraClient_Pending* slot = nullptr;
    int rc = -1;
    // The slot is taken last, so an overlong URL uses none. A cut URL or a lack of slots leaves rc
    // at -1 and shares the failure path below.
    if (n > 0 && static_cast<size_t>(n) < sizeof(r.URL) && (slot = AcquireSlot(c)) != nullptr) {
        r.user = slot;
        r.callback = ListCallback;
        r.timeout = ZevediziVavevuduraClient_RequestTimeoutMS;
        rc = SimpleHTTPClient_GET(&r);
        // Without this, four failed starts would use up the slots for every client.
        if (rc != 0) ReleaseSlot(slot);
    }
    if (rc != 0) {
        std::printf("ZevediziVavevuduraClient_GetLatest: SimpleHTTPClient_GET failed: %i\r\n", rc);
        c->state = ZevediziVavevuduraClient_State_ERROR;
        return;
    }
    c->state = ZevediziVavevuduraClient_State_GettingLatest;
}

// Fetches exactly targetVersion, which was set either from the board's fixed target or from the
// server's list.
void StepDownload(ZevediziVavevuduraClient* c) {
    const ZevediziVavevudura_HWInfo* info = c->info;
    if (c->targetVersion == 0) {
        std::printf("Cannot update firmware! Unknown target version!\r\n");
        Fail(c, ZevediziVavevuduraClient_Error_NoTarget);
        return;
    }
    const char* path = ZevediziVavevuduraClient_GetOWFPath(c);
    if (!path || !HttpsBase(c)) {
        std::printf("Cannot update firmware! The model name, the release or the server address cannot be used!\r\n");
        Fail(c, ZevediziVavevuduraClient_Error_UnsafeName);
        return;
    }
    SimpleHTTPClient_Request r;
    std::memset(&r, 0, sizeof(r));
    // Copied at once because path points into the buffer shared by all clients.
    std::snprintf(r.localPath, sizeof(r.localPath), "%s", path);
    const int n = std::snprintf(r.URL, sizeof(r.URL), "%s/%s/v%u/%s/%s/%u.ofw", c->baseURL.text, info->modelName,
                                info->modelID, Channel(info), info->fwRelease, c->targetVersion);
    ZevediziVavevuduraClient_Pending* slot = nullptr;
    int rc = -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof(r.URL) && (slot = AcquireSlot(c)) != nullptr) {
        r.user = slot;
        r.callback = DownloadCallback;
        r.timeout = ZevediziVavevuduraClient_RequestTimeoutMS;
        // Caps the download, which is later read whole into memory.
        r.maxSize = ZevediziVavevuduraClient_MaxImage;
        rc = SimpleHTTPClient_DOWNLOAD(&r);
        if (rc != 0) ReleaseSlot(slot);
    }
    if (rc != 0) {
        std::printf("ZevediziVavevuduraClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i\r\n", rc);
        c->state = ZevediziVavevuduraClient_State_ERROR;
        return;
    }
    // The download replaces the file only when it is whole; what was there is not this version.
    (void)File_Remove(r.localPath);
    c->state = ZevediziVavevuduraClient_State_DownloadingFirmware;
}

// Checks the image file; true when it may be programmed (read position at the first line).
bool ParseImage(ZevediziVavevuduraClient* c, const char* path) {
    Buffer* b = &c->image;
    Buffer_Reset(b);
    const int r = Buffer_ReadFromFile(b, path);
    std::printf("Buffer_ReadFromFile: %i\r\n", r);
    if (r != 0) {
        std::printf("ZevediziVavevuduraClient_State_Parse: Buffer_ReadFromFile = %i\r\n", r);
        return false;
    }
    uint8_t digest[16];
    uint32_t hashed = 0;
    if (Buffer_ReadBuffer(b, digest, sizeof(digest)) != sizeof(digest) || Buffer_ReadUInt32(b, &hashed) != 0) {
        std::printf("Failed to read data from update file!\r\n");
        return false;
    }
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands at
    // hex[32], the end of the 33 bytes.
    for (size_t i = 0; i < sizeof(digest); ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("md5Hash: %s\r\n", hex);
    std::printf("Hashed file size: %u\r\n", hashed);
    // Every byte that goes to the board is covered by the digest: a shorter hashed part would
    // leave lines or the verify record unchecked.
    if (hashed != b->m_BytesLeft) {
        std::printf("ZevediziVavevuduraClient: Hash error!\r\n");
        return false;
    }
    MD5Context md5;
    MD5_Init(&md5);
    // Hashes straight from the read pointer without moving it, so the header fields below are read
    // from the first hashed byte.
    MD5_Update(&md5, b->m_ReadPtr, hashed);
    uint8_t computed[16];
    MD5_Final(computed, &md5);
    if (std::memcmp(computed, digest, sizeof(digest)) != 0) {
        std::printf("ZevediziVavevuduraClient: Hash error!\r\n");
        return false;
    }
    uint32_t compileTime = 0, fwVersion = 0, lineCount = 0;
    uint8_t modelID = 0;
    const char *release = nullptr, *modelName = nullptr, *swName = nullptr, *build = nullptr;
    // The order of the reads is the file layout. The chain stops at the first failure, which
    // leaves the later variables at zero or null.
    const bool read = Buffer_ReadUInt32(b, &compileTime) == 0 && ReadText(b, &release) && ReadText(b, &modelName) &&
                      ReadText(b, &swName) && Buffer_ReadUInt8(b, &modelID) == 0 &&
                      Buffer_ReadUInt32(b, &fwVersion) == 0 && ReadText(b, &build) &&
                      Buffer_ReadUInt32(b, &lineCount) == 0;
    // The texts may still be null after a failed read, so they are printed only when all reads
    // succeeded.
    if (read)
        std::printf("compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
                    "FirmwareLineCount: %u, \r\n",
                    compileTime, release, modelName, swName, modelID, fwVersion, build, lineCount);
    // Zero and empty values count as missing. At least ten bytes must remain, because SendVerify
    // takes its record from the end of the image.
    if (!read || compileTime == 0 || !release[0] || !modelName[0] || !swName[0] || modelID == 0 || fwVersion == 0 ||
        !build[0] || lineCount == 0 || b->m_BytesLeft < ZevediziVavevuduraClient_VerifyRecordSize) {
        std::printf("Failed to read data from update file!\r\n");
        return false;
    }
    const ZevediziVavevudura_HWInfo* info = c->info;
    // The digest shows only that the file is intact. This and the next checks tie it to this
    // board, so an image for another model is not programmed.
    if (std::strcmp(release, info->fwRelease) != 0) {
        std::printf("Release mismatch! %s != %s\r\n", release, info->fwRelease);
        return false;
    }
    if (std::strcmp(modelName, info->modelName) != 0) {
        std::printf("Model name mismatch! %s != %s\r\n", modelName, info->modelName);
        return false;
    }
    if (modelID != info->modelID) {
        std::printf("Model ID mismatch! %u != %u\r\n", modelID, info->modelID);
        return false;
    }
    // Beta hardware accepts any build name, other hardware only "production".
    if (info->hwBeta != 1 && std::strcmp(build, "production") != 0) {
        std::printf("Build mismatch! %s != production\r\n", build);
        return false;
    }
    c->lineCount = lineCount;
    // Remembered so that each programming attempt can start again from the first line.
    c->firstLine = Buffer_GetReadAddress(b);
    return true;
}

// Parse comes before any download, so a good file left from an earlier run is used without a
// request. A missing or rejected file leads to DownloadFirmware, which returns here when it
// completes.
void StepParse(ZevediziVavevuduraClient* c) {
    const char* path = ZevediziVavevuduraClient_GetOWFPath(c);
    if (!path) {
        Fail(c, ZevediziVavevuduraClient_Error_UnsafeName);
        return;
    }
    // A private copy, since the shared path buffer may change and the name is needed again for the
    // removal.
    std::string local = path;
    if (ParseImage(c, local.c_str())) {
        c->state = ZevediziVavevuduraClient_State_Erase;
        return;
    }
    Buffer_Reset(&c->image);
    std::printf("Removing file and downloading it again.\r\n");
    (void)File_Remove(local.c_str());
    c->state = ZevediziVavevuduraClient_State_DownloadFirmware;
}

// The header every outgoing message carries.
void Address(const ZevediziVavevuduraClient* c, ComMessage* m, const char* method, bool session) {
    (void)ComMessage_SetMethodString(m, method);
    m->destination = c->destination;
    // Erase, Program and Verify carry the boot loader session; Reboot is sent without one.
    if (session) {
        m->sessionID = c->sessionID;
        m->sessionInstance = c->sessionInstance;
    }
    m->service = 1;
}

// Bytes of the image after the read position that are not the verify record.
uint32_t LinesLeft(const Buffer* b) {
    // The test keeps the unsigned subtraction from wrapping: 25 bytes left give 15, while 10 or
    // fewer give 0.
    return b->m_BytesLeft > ZevediziVavevuduraClient_VerifyRecordSize
               ? b->m_BytesLeft - ZevediziVavevuduraClient_VerifyRecordSize
               : 0;
}

// Sends the line at the read position without moving past it, so a resend repeats the same line.
// Only a "Programmed" reply advances the position.
int SendProgram(ZevediziVavevuduraClient* c, ComMessage* m, uint64_t now) {
    Buffer* b = &c->image;
    // With only the verify record left there is no line to send. This call sends nothing, and the
    // next one sends Verify.
    if (b->m_BytesLeft <= ZevediziVavevuduraClient_VerifyRecordSize) {
        std::printf("DONE PROGRAMING\r\n");
        c->state = ZevediziVavevuduraClient_State_Verify;
        return 0;
    }
    const uint8_t length = b->m_ReadPtr[0];
    // The length byte itself counts too. A line of 16 needs 17 bytes, so with 26 left in the
    // image, 16 of them lines, it fails instead of sending part of the verify record as firmware.
    if (static_cast<uint32_t>(length) + 1 > LinesLeft(b)) {
        Fail(c, ZevediziVavevuduraClient_Error_LineTooLong);
        return 0;
    }
    // Counts acknowledged lines, not the one being sent: 50 of 200 gives 25.0. The value goes to
    // the board in the message.
    c->progress = c->lineCount ? static_cast<float>(c->linesProgrammed) * 100.0f / static_cast<float>(c->lineCount) : 0;
    Address(c, m, "Program", true);
    if (Buffer_AddFloat(&m->buffer, c->progress) != 0 || Buffer_AddUInt8(&m->buffer, length) != 0 ||
        Buffer_AddBuffer(&m->buffer, b->m_ReadPtr + 1, length) != 0) {
        // Drops the partly built body and leaves state and resendTime alone, so the next call
        // tries the same line again.
        Buffer_Reset(&m->buffer);
        return 0;
    }
    c->resendTime = now + ZevediziVavevuduraClient_ResendMS;
    c->state = ZevediziVavevuduraClient_State_Programing;
    return 1;
}

// Reads the record from the end of the image, not from the read position, so a resend sends the
// same values.
int SendVerify(ZevediziVavevuduraClient* c, ComMessage* m, uint64_t now) {
    const Buffer* b = &c->image;
    if (b->m_DataSize < ZevediziVavevuduraClient_VerifyRecordSize) return 0;
    const uint8_t* v = b->m_Buffer + b->m_DataSize - ZevediziVavevuduraClient_VerifyRecordSize;
    // Big-endian: bytes 00 00 20 00 give 8192. The widening before the shift matters, because a
    // byte of 128 or more moved up 24 bits would not fit a signed int.
    const uint32_t start = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    const uint32_t length = (uint32_t{v[4]} << 24) | (uint32_t{v[5]} << 16) | (uint32_t{v[6]} << 8) | v[7];
    const auto crc = static_cast<uint16_t>((v[8] << 8) | v[9]);
    std::printf("startAddress: %u, length: %u, crc: %u\r\n", start, length, crc);
    Address(c, m, "Verify", true);
    if (Buffer_AddUInt32(&m->buffer, start) != 0 || Buffer_AddUInt32(&m->buffer, length) != 0 ||
        Buffer_AddUInt16(&m->buffer, crc) != 0) {
        Buffer_Reset(&m->buffer);
        return 0;
    }
    c->resendTime = now + ZevediziVavevuduraClient_ResendMS;
    c->state = ZevediziVavevuduraClient_State_Veryfing;
    return 1;
}

// Reads into locals first and stores them only when the whole message is good, so a short or
// unknown heartbeat leaves the info record unchanged.
void Heartbeat(ZevediziVavevuduraClient* c, ComMessage* m) {
    Buffer* b = &m->buffer;
    uint8_t version = 0, mode = 0, modelID = 0, hwVersion = 0;
    bool beta = false;
    // Starts from the stored target, because only mode 2 heartbeats carry one; in other modes the
    // last known target stays in force.
    uint32_t fwVersion = 0, fwTarget = c->info->fwTarget;
    // These sizes equal those of the info fields, which the memcpy calls below rely on: they copy
    // the full field, not just the text.
    char modelName[33] = "";
    // Used when the heartbeat carries no release, that is in any mode but 2.
    char release[17] = "stable";
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadUInt8(b, &mode) != 0 ||
        Buffer_ReadUInt8(b, &modelID) != 0 || Buffer_ReadStringBuffer(b, modelName, sizeof(modelName)) != 0 ||
        Buffer_ReadUInt8(b, &hwVersion) != 0 || Buffer_ReadBool(b, &beta) != 0 || Buffer_ReadUInt32(b, &fwVersion) != 0)
        return;
    if (mode == 2 && (Buffer_ReadUInt32(b, &fwTarget) != 0 || Buffer_ReadStringBuffer(b, release, sizeof(release)) != 0))
        return;
    ZevediziVavevudura_HWInfo* info = c->info;
    info->mode = mode > 3 ? 0 : mode;
    info->modelID = modelID;
    std::memcpy(info->modelName, modelName, sizeof(info->modelName));
    info->hwVersion = hwVersion;
    info->hwBeta = beta ? 1 : 0;
    info->fwVersion = fwVersion;
    info->fwTarget = fwTarget;
    std::memcpy(info->fwRelease, release, sizeof(info->fwRelease));
    ZevediziVavevudura_HWInfo_Print(info);
    bool needed = true;
    // No update is needed when updates are disabled or the fixed version already runs, such as
    // target 7 with version 7. Mode 1 is exempt, so a board in the boot loader is always offered
    // one. Target 0 passes too, since the newest version is not known yet.
    if (info->mode != 1 && (info->fwTarget == 1 || (info->fwTarget >= 2 && info->fwTarget == info->fwVersion))) {
        std::printf("fwVersion: %u, fwTarget: %u, fwRelease: %s\r\n", info->fwVersion, info->fwTarget, info->fwRelease);
        needed = false;
    }
    // Heartbeats during an update refresh the info but do not restart the work.
    if (needed && c->state == ZevediziVavevuduraClient_State_Idle) c->state = ZevediziVavevuduraClient_State_Starting;
}

// The type is checked first, so a message whose method is not a string matches no name.
bool IsMethod(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && std::strcmp(m->method.value.text, name) == 0;
}

}  // namespace

void ZevediziVavevudura_HWInfo_Print(const ZevediziVavevudura_HWInfo* info) {
    if (!info) return;
    std::printf("-----------ZevediziVavevudura_HWInfo_HWInfo-----------\r\n");
    // Any mode other than 2 prints as Bootloader, 0 included.
    std::printf("mode: %s\r\n", info->mode == 2 ? "Firmware" : "Bootloader");
    std::printf("modelID: %u\r\n", info->modelID);
    std::printf("modelName: \"%s\"\r\n", info->modelName);
    std::printf("hwVersion: %u\r\n", info->hwVersion);
    std::printf("hwBeta: %s\r\n", info->hwBeta == 1 ? "True" : "False");
    std::printf("fwVersion: %u\r\n", info->fwVersion);
    std::printf("fwTarget: %u\r\n", info->fwTarget);
    std::printf("fwRelease: %s\r\n", info->fwRelease);
    std::printf("-----------------------------------------------------\r\n");
}

// After this the target is 0, meaning newest, and the model name is empty, which StepGetLatest
// refuses.
void ZevediziVavevudura_HWInfo_Clear(ZevediziVavevudura_HWInfo* info) {
    if (info) std::memset(info, 0, sizeof(*info));
}

const char* ZevediziVavevuduraClient_State_Str(uint32_t state) {
    return state < kStateNames.size() ? kStateNames[state] : "Unknown";
}

int ZevediziVavevuduraClient_ParseVersionName(const char* name, uint32_t* version) {
    if (!name || !version) return 0;
    uint64_t v = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit sum cannot overflow. "4294967296.ofw" is refused here.
        if (v > UINT32_MAX) return 0;
    }
    // Needs at least one digit and nothing else before the suffix: "12.ofw" gives 12, while ".ofw"
    // and "12b.ofw" give 0 and leave version untouched.
    if (p == name || std::strcmp(p, ".ofw") != 0) return 0;
    *version = static_cast<uint32_t>(v);
    return 1;
}

// The target version is part of the name, so a file kept for one version is not picked up for
// another. Folder "fw", model "IO", ID 3, release "stable" and target 12 give
// fw/IO_v3_stable_stable_12.ofw on hardware that is not beta.
const char* ZevediziVavevuduraClient_GetOWFPath(const ZevediziVavevuduraClient* c) {
    if (!c || !c->info || !NamesSafe(c->info)) return nullptr;
    const ZevediziVavevudura_HWInfo* info = c->info;
    const int n = std::snprintf(g_OWFPath, sizeof(g_OWFPath), "%s/%s_v%u_%s_%s_%u.ofw", c->folder.text, info->modelName,
                                info->modelID, info->hwBeta == 1 ? "beta" : "stable", info->fwRelease,
                                c->targetVersion);
    // A cut path would name a different file, so it counts as a failure.
    return n > 0 && static_cast<size_t>(n) < sizeof(g_OWFPath) ? g_OWFPath : nullptr;
}

// Also returns -1 for a null out, folder, baseURL or info. After the argument check, out stays
// null unless everything succeeds.
int ZevediziVavevuduraClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                       const ComValue* destination, ZevediziVavevudura_HWInfo* info,
                                       ZevediziVavevuduraClient** out) {
    if (!out || !folder || !baseURL || !info) return -1;
    *out = nullptr;
    // The zeroed record starts in Idle with no pending request, and lets Dispose run on it when a
    // later step fails halfway.
    auto* c = static_cast<ZevediziVavevuduraClient*>(WAllocator_Calloc(1, sizeof(ZevediziVavevuduraClient)));
    if (!c) return -1;
    c->session = session;
    if (destination) c->destination = *destination;
    if (ComValue_SetString(&c->sessionID, ZevediziVavevudura_SessionID, 0) != 0 ||
        ComValue_SetString(&c->sessionInstance, ZevediziVavevudura_SessionInstance, 0) != 0 ||
        wString_Initialize(&c->folder, 16) != 0 || wString_Set(&c->folder, folder) != 0 ||
        wString_Initialize(&c->baseURL, 64) != 0 || wString_Set(&c->baseURL, baseURL) != 0 ||
        Buffer_Allocate(&c->image, 1024, 1) != 0) {
        ZevediziVavevuduraClient_Dispose(c);
        return -1;
    }
    // Only the pointer is kept: heartbeats write through it and the steps read it, so the record
    // must outlive the client.
    c->info = info;
    if (Folder_Create(folder) < 0) {
        ZevediziVavevuduraClient_Dispose(c);
        return -2;
    }
    *out = c;
    return 0;
}

// Takes at most one step per call. States that wait for the board or the server only have their
// deadline checked here.
void ZevediziVavevuduraClient_Work(ZevediziVavevuduraClient* c, uint64_t now) {
    if (!c) return;
    // Each state seen for the first time gets a fresh deadline: entered at 20000, it ends at
    // 35000. The worked flag forces this on the first call, when previousState is 0 and would
    // equal Idle.
    if (!c->worked || c->state != c->previousState) {
        c->stateDeadline = now + ZevediziVavevuduraClient_StateTimeoutMS;
        // These two alternate for every line of the image and would flood the log.
        if (c->state != ZevediziVavevuduraClient_State_Program && c->state != ZevediziVavevuduraClient_State_Programing)
            std::printf("ZevediziVavevuduraClient_State_%s\r\n", ZevediziVavevuduraClient_State_Str(c->state));
        c->worked = 1;
        c->previousState = c->state;
    }
    switch (c->state) {
    case ZevediziVavevuduraClient_State_GetLatest:
        StepGetLatest(c);
        break;
    case ZevediziVavevuduraClient_State_Starting:
        // A fixed version needs no list from the server, so it goes straight to the file check.
        if (c->info->fwTarget >= 2) {
            c->targetVersion = c->info->fwTarget;
            c->state = ZevediziVavevuduraClient_State_Parse;
        } else {
            c->state = ZevediziVavevuduraClient_State_GetLatest;
        }
        break;
    case ZevediziVavevuduraClient_State_DownloadFirmware:
        StepDownload(c);
        break;
    case ZevediziVavevuduraClient_State_Parse:
        StepParse(c);
        break;
    case ZevediziVavevuduraClient_State_InitProgram:
        // Only "Verified" clears the count. After four passes without one, the fifth halts in a
        // state that Work, NextMessage and heartbeats do not leave.
        if (c->attempts >= ZevediziVavevuduraClient_MaxAttempts) {
            c->state = ZevediziVavevuduraClient_State_SPRCHALT;
            break;
        }
        ++c->attempts;
        // Programming always restarts at the first line, because the erase before it removed what
        // earlier passes wrote.
        c->linesProgrammed = 0;
        c->progress = 0;
        (void)Buffer_SetReadAddress(&c->image, c->firstLine);
        c->state = ZevediziVavevuduraClient_State_Program;
        break;
    // Both simply wait out their deadline. After an error this holds off the next attempt, since
    // heartbeats start an update only from Idle.
    case ZevediziVavevuduraClient_State_Restarting:
    case ZevediziVavevuduraClient_State_ERRORWAIT:
        if (now >= c->stateDeadline) c->state = ZevediziVavevuduraClient_State_Idle;
        break;
    case ZevediziVavevuduraClient_State_ERROR:
        std::printf("ZevediziVavevuduraClient_State_Error: %i\r\n", static_cast<int>(c->errorCode));
        c->state = ZevediziVavevuduraClient_State_ERRORWAIT;
        break;
    // The states that must be moved on by a reply, a completion or a NextMessage call. If none
    // comes before the deadline, the update is given up.
    case ZevediziVavevuduraClient_State_GettingLatest:
    case ZevediziVavevuduraClient_State_DownloadingFirmware:
    case ZevediziVavevuduraClient_State_Erase:
    case ZevediziVavevuduraClient_State_Erasing:
    case ZevediziVavevuduraClient_State_Program:
    case ZevediziVavevuduraClient_State_Programing:
    case ZevediziVavevuduraClient_State_Verify:
    case ZevediziVavevuduraClient_State_Veryfing:
    case ZevediziVavevuduraClient_State_Restart:
        if (now >= c->stateDeadline) {
            std::printf("ZevediziVavevuduraClient TIMEOUT!\r\n");
            Fail(c, ZevediziVavevuduraClient_Error_Timeout);
        }
        break;
    // Idle and SPRCHALT have no step.
    default:
        break;
    }
}

// Each command has a state that sends at once and a waiting state that repeats it every 500 ms
// until a reply or the deadline changes the state.
int ZevediziVavevuduraClient_NextMessage(ZevediziVavevuduraClient* c, ComMessage* m, uint64_t now) {
    if (!c || !m) return 0;
    // Consulted only in the waiting states, so a leftover resend time does not delay the first
    // send of the next command.
    const bool due = now >= c->resendTime;
    switch (c->state) {
    case ZevediziVavevuduraClient_State_Erase:
    case ZevediziVavevuduraClient_State_Erasing:
        if (c->state == ZevediziVavevuduraClient_State_Erasing && !due) return 0;
        Address(c, m, "Erase", true);
        c->resendTime = now + ZevediziVavevuduraClient_ResendMS;
        c->state = ZevediziVavevuduraClient_State_Erasing;
        return 1;
    case ZevediziVavevuduraClient_State_Program:
    case ZevediziVavevuduraClient_State_Programing:
        if (c->state == ZevediziVavevuduraClient_State_Programing) {
            if (!due) return 0;
            std::printf("RETRY\r\n");
        }
        return SendProgram(c, m, now);
    case ZevediziVavevuduraClient_State_Verify:
    case ZevediziVavevuduraClient_State_Veryfing:
        if (c->state == ZevediziVavevuduraClient_State_Veryfing && !due) return 0;
        return SendVerify(c, m, now);
    case ZevediziVavevuduraClient_State_Restart:
    // No reply to Reboot is handled; it is repeated until Work returns the client to Idle.
    case ZevediziVavevuduraClient_State_Restarting:
        if (c->state == ZevediziVavevuduraClient_State_Restarting && !due) return 0;
        Address(c, m, "Reboot", false);
        c->resendTime = now + ZevediziVavevuduraClient_ResendMS;
        c->state = ZevediziVavevuduraClient_State_Restarting;
        return 1;
    default:
        return 0;
    }
}

// Replies count only in the state that waits for them, so a stray "Erased" or "Verified" cannot
// skip a step.
int ZevediziVavevuduraClient_MessageReceived(ZevediziVavevuduraClient* c, ComMessage* m, uint64_t now) {
    if (!c || !m) return 0;
    if (IsMethod(m, "Heartbeat") || IsMethod(m, "HeartBeat")) {
        Heartbeat(c, m);
    } else if (IsMethod(m, "Erased")) {
        if (c->state == ZevediziVavevuduraClient_State_Erasing) c->state = ZevediziVavevuduraClient_State_InitProgram;
    } else if (IsMethod(m, "Programmed")) {
        // A second reply arriving before the next line goes out finds the state at Program and
        // does not skip a line.
        if (c->state != ZevediziVavevuduraClient_State_Programing) return 0;
        Buffer* b = &c->image;
        uint8_t length = 0;
        // Steps over the line just acknowledged: the length byte here, then the body below. A line
        // of 16 moves the position by 17.
        if (Buffer_ReadUInt8(b, &length) != 0) {
            Fail(c, ZevediziVavevuduraClient_Error_NoLineLength);
            return 0;
        }
        if (Buffer_ForwardRead(b, length) != 0) {
            Fail(c, ZevediziVavevuduraClient_Error_LineTooLong);
            return 0;
        }
        ++c->linesProgrammed;
        c->progress = c->lineCount ? static_cast<float>(c->linesProgrammed) * 100.0f / static_cast<float>(c->lineCount)
                                   : 0;
        std::printf("\rUpdating firmware %2.2f%%...", static_cast<double>(c->progress));
        // Set by hand because the state may be back at Programing before Work runs, and Work would
        // then see no change. Thus 15 seconds apply to each line, not to the whole image.
        c->stateDeadline = now + ZevediziVavevuduraClient_StateTimeoutMS;
        c->state = ZevediziVavevuduraClient_State_Program;
    } else if (IsMethod(m, "Verified")) {
        if (c->state != ZevediziVavevuduraClient_State_Veryfing) return 0;
        std::printf("Firmware verified\r\n");
        c->attempts = 0;
        c->state = ZevediziVavevuduraClient_State_Restart;
    }
    return 0;
}

void ZevediziVavevuduraClient_GetLatest_Callback(ZevediziVavevuduraClient* c, int event, const char* body,
                                                 uint32_t length) {
    if (!c || event > 1) return;
    if (event == 1) {
        std::printf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
        c->state = ZevediziVavevuduraClient_State_ERROR;
        return;
    }
    json_error_t error;
    // The length is passed along, so the body need not end in a NUL. A missing body takes the same
    // path as bad JSON.
    json_t* root = body ? json_loadb(body, length, 0, &error) : nullptr;
    if (!root) {
        std::printf("ZevediziVavevuduraClient_GetLatest_Callback: Failed to parse JSON response.\r\n");
        c->state = ZevediziVavevuduraClient_State_ERROR;
        return;
    }
    // The first call only measures, the second writes. json_dumpb adds no NUL, which the string
    // supplies, and a result of 0 means it failed.
    std::string text(json_dumpb(root, nullptr, 0, JSON_COMPACT), '\0');
    if (!text.empty() && json_dumpb(root, text.data(), text.size(), JSON_COMPACT) == text.size())
        std::printf("%s\r\n", text.c_str());
    // A borrowed reference that lives only as long as root, so root is released after the loop.
    const json_t* list = json_is_object(root) ? json_object_get(root, "list") : nullptr;
    if (!json_is_array(list)) {
        json_decref(root);
        Fail(c, ZevediziVavevuduraClient_Error_NoList);
        return;
    }
    uint32_t newest = 0;
    size_t index = 0;
    const json_t* item = nullptr;
    // Compares numbers, not texts: "9.ofw" and "12.ofw" give 12. Entries without a false "dir" or
    // with another kind of name are passed over.
    json_array_foreach(list, index, item) {
        const json_t* dir = json_object_get(item, "dir");
        const json_t* name = json_object_get(item, "name");
        uint32_t v = 0;
        if (json_is_false(dir) && json_is_string(name) &&
            ZevediziVavevuduraClient_ParseVersionName(json_string_value(name), &v) && v > newest)
            newest = v;
    }
    json_decref(root);
    // Also covers a list holding only "0.ofw", since 0 does not exceed the starting value.
    if (newest == 0) {
        std::printf("Failed to fetch latest firmware! Didnt find an update greater than zero.\r\n");
        c->state = ZevediziVavevuduraClient_State_Idle;
        return;
    }
    c->targetVersion = newest;
    std::printf("Latest Firmware: %u\r\n", newest);
    const ZevediziVavevudura_HWInfo* info = c->info;
    // A board in the boot loader takes the newest version even if it reports the same one.
    // Otherwise the update goes on only with target 0 and a differing version, higher or lower.
    if (info->mode == 1) c->state = ZevediziVavevuduraClient_State_Parse;
    else if (info->fwTarget != 0 || info->fwVersion == newest) c->state = ZevediziVavevuduraClient_State_Idle;
    else c->state = ZevediziVavevuduraClient_State_Parse;
}

uint32_t ZevediziVavevuduraClient_DownloadFirmware_Callback(ZevediziVavevuduraClient* c, int event) {
    if (!c) return ZevediziVavevuduraClient_State_Idle;
    if (event == 0) {
        std::printf("\r\nFirmware downloaded!\r\n");
        return ZevediziVavevuduraClient_State_Parse;
    }
    if (event == 1) {
        std::printf("ZevediziVavevuduraClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error\r\n");
        return ZevediziVavevuduraClient_State_ERROR;
    }
    // Other events leave the state as it is.
    return c->state;
}

void ZevediziVavevuduraClient_Dispose(ZevediziVavevuduraClient* c) {
    if (!c) return;
    std::printf("ZevediziVavevuduraClient_Dispose\r\n");
    // The slot stays in use without an owner until its completion frees it. The info record is not
    // freed, as it belongs to the caller.
    if (c->pending) {
        c->pending->owner = nullptr;
        c->pending = nullptr;
    }
    Buffer_Free(&c->image);
    wString_Dispose(&c->folder);
    wString_Dispose(&c->baseURL);
    WAllocator_Free(c);
}
