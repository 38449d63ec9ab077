/*
 * Keeps the installed program up to date through a state machine: Updater_Work, run by a worker
 * task, reads u->state and takes one step. From idle it fetches the channel's build list or goes
 * straight to a pinned build, downloads the program file, fetches its published digest, hashes the
 * file, moves or copies it over the target and reboots. The HTTP callbacks only record results and
 * set what comes next; hashing and copying run in slices on the task. A failed step leads to the
 * error state, which calls the owner's callback and returns to idle.
 */
#include "services/updater/Updater.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/Settings.h"
#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "network/http/SimpleHTTPClient.h"

// A request of the updater in flight. The HTTP client keeps this as its callback's user data, not
// the updater: an updater disposed while its request runs only clears `owner`, and the slot is
// given back when the client calls back. Slots are static so that a client ended at shut-down
// without calling back leaves nothing allocated behind.
struct Updater_Pending {
    // Null once the updater was disposed. A slot in use without an owner is still waiting for its
    // callback.
    Updater* owner;
    uint8_t inUse;
};

namespace {

// An updater points to one slot at a time; the others cover further updaters and requests still
// running for disposed ones.
constexpr size_t kPendingSlots = 4;
std::array<Updater_Pending, kPendingSlots> g_Pending{};

constexpr char kHashZeros[] = "00000000000000000000000000000000";

// Null when all slots are taken, which the callers treat like a request that failed to start.
Updater_Pending* AcquireSlot(Updater* u) {
    for (Updater_Pending& p : g_Pending) {
        if (p.inUse) continue;
        p.inUse = 1;
        p.owner = u;
        u->pending = &p;
        return &p;
    }
    return nullptr;
}

void ReleaseSlot(Updater_Pending* p) {
    if (!p) return;
    // The updater's pointer is cleared only if it still names this slot, so giving back an old
    // slot cannot detach a newer request.
    if (p->owner && p->owner->pending == p) p->owner->pending = nullptr;
    p->owner = nullptr;
    p->inUse = 0;
}

// The owner of a finished request, with its slot given back; NULL when it was disposed meanwhile.
Updater* TakeOwner(void* user) {
    auto* p = static_cast<Updater_Pending*>(user);
    if (!p) return nullptr;
    // Read before ReleaseSlot, which clears it.
    Updater* u = p->owner;
    ReleaseSlot(p);
    return u;
}

// A missing key or a value that is not a string gives the fallback. Text from the settings belongs
// to u->config and is good only until Updater_SetConfig replaces it.
const char* ConfigString(const Updater* u, const char* key, const char* fallback) {
    const json_t* v = u->config ? json_object_get(u->config, key) : nullptr;
    return json_is_string(v) ? json_string_value(v) : fallback;
}

// The "url", or the default one when the settings hold none.
const char* UrlSetting(const Updater* u, char* buffer, size_t size) {
    const json_t* v = u->config ? json_object_get(u->config, "url") : nullptr;
    // An empty "url" still counts as set: it does not fall back to the default, and
    // SettingsProblem refuses it. The result may instead point into buffer, which must live as
    // long as the result is used.
    if (json_is_string(v)) return json_string_value(v);
    (void)Updater_DefaultURL(buffer, size);
    return buffer;
}

json_int_t ConfigInt(const Updater* u, const char* key, json_int_t fallback) {
    const json_t* v = u->config ? json_object_get(u->config, key) : nullptr;
    // Only a JSON integer counts: 5.0 or the text "5" gives the fallback.
    return json_is_integer(v) ? json_integer_value(v) : fallback;
}

// The build to install: 0 follows the channel; a value that is no build counts as 0.
uint32_t ReleaseSetting(const Updater* u) {
    const json_int_t r = ConfigInt(u, "release", Updater_DefaultRelease);
    // The range is checked before the cast, which would otherwise wrap 4294967297 to build 1.
    return r > 0 && r <= static_cast<json_int_t>(UINT32_MAX) ? static_cast<uint32_t>(r) : 0;
}

uint64_t IntervalSetting(const Updater* u) {
    const json_int_t i = ConfigInt(u, "interval", Updater_DefaultInterval);
    // A negative number would turn into a huge unsigned interval, so the default is taken.
    return i >= 0 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(Updater_DefaultInterval);
}

const char* UpdateFile() { return Settings_Get("update_file"); }

uint64_t MaxSize() {
    return static_cast<uint64_t>(Settings_GetInt("update_max_size", 67108864, 1, INT64_MAX));
}

// Why the settings cannot be used for a request, or NULL when they can.
const char* SettingsProblem(const Updater* u) {
    char fallback[SimpleHTTPClient_MaxPath];
    const char* url = UrlSetting(u, fallback, sizeof(fallback));
    if (!url[0]) return "no download server (\"url\" and the setting update_host are empty): updates are off";
    // A program file is only as trustworthy as the connection that brought it and its digest.
    if (strncasecmp(url, "https://", 8) != 0) return "\"url\" is not an https address: no update is fetched";
    // BuildURL puts the channel into the URL as a path segment of its own.
    if (!File_IsSafeName(ConfigString(u, "channel", Updater_DefaultChannel)))
        return "\"channel\" is not a plain name: no update is fetched";
    if (!UpdateFile()[0]) return "the setting update_file is empty: updates are off";
    return nullptr;
}

// Prints the refusal once per settings; true when the settings can be used.
bool SettingsUsable(Updater* u) {
    const char* problem = SettingsProblem(u);
    if (!problem) return true;
    // Updater_Work asks on its idle runs, so without refusedSaid the same line would be printed
    // again and again. Updater_SetConfig clears the mark.
    if (!u->refusedSaid) std::printf("Warning! Updater: %s\r\n", problem);
    u->refusedSaid = 1;
    return false;
}

// "<url>/<product>/hw<n>/<channel>/<tail>" where the tail is "?json=true" (build 0 with list) or
// "<build>.bin" with the suffix. False when the settings are refused or the URL does not fit.
bool BuildURL(Updater* u, char* out, size_t size, bool list, uint32_t build, const char* suffix) {
    if (!SettingsUsable(u)) return false;
    char fallback[SimpleHTTPClient_MaxPath];
    const char* url = UrlSetting(u, fallback, sizeof(fallback));
    const char* channel = ConfigString(u, "channel", Updater_DefaultChannel);
    // With list set, build and suffix are ignored. Otherwise build 42 ends in "42.bin", or in
    // "42.bin.hash" for the digest. snprintf returns the length it needed, so a result of size or
    // more means the URL was cut.
    const int n = list ? std::snprintf(out, size, "%s/%s/hw%u/%s/?json=true", url, RoreRava_ProductUUID,
                                       Updater_Hardware, channel)
                       : std::snprintf(out, size, "%s/%s/hw%u/%s/%u.bin%s", url, RoreRava_ProductUUID,
                                       Updater_Hardware, channel, build, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The rest of the request is zeroed, so URL, localPath and maxSize start empty and the caller
// fills in what it needs.
SimpleHTTPClient_Request NewRequest(Updater_Pending* slot, uint64_t timeout, SimpleHTTPClient_Callback callback) {
    SimpleHTTPClient_Request r;
    std::memset(&r, 0, sizeof(r));
    r.user = slot;
    r.callback = callback;
    r.timeout = timeout;
    return r;
}

bool Answered2xx(const SimpleHTTPClient* c) { return c && c->status >= 200 && c->status <= 299; }

// A server text made fit for one console line.
void Printable(const char* text, uint32_t length, char* out, size_t size) {
    size_t k = 0;
    // The bound leaves room for the terminator, so size must be at least 1. Longer text is cut,
    // and a character outside printable ASCII becomes a question mark: "ab" with a line feed gives
    // "ab?".
    for (uint32_t i = 0; i < length && k + 1 < size; ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        out[k++] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    out[k] = '\0';
}

// Opens a regular file for reading without following a symbolic link; NULL when it cannot.
FILE* OpenRegular(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // Tested on the open descriptor and not on the path, so the file checked is the one that will
    // be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds; otherwise it has to be closed here.
    if (!f) ::close(fd);
    return f;
}

// Nulling the pointer makes a second call do nothing, so the clean-up paths need not know whether
// the file is open.
void CloseFile(FILE** f) {
    if (*f) std::fclose(*f);
    *f = nullptr;
}

void GetLatestCallback(void* user, int isError, SimpleHTTPClient* client) {
    Updater* u = TakeOwner(user);
    if (!u) return;
    if (isError || !Answered2xx(client)) {
        std::printf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
        u->state = Updater_State_Error;
        return;
    }
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(client, &length);
    json_error_t error;
    json_t* root = body ? json_loadb(body, length, 0, &error) : nullptr;
    if (!root) {
        std::printf("Updater_GetLatest_Callback: Failed to parse JSON response.\r\n");
        u->state = Updater_State_Error;
        return;
    }
    // Keeps the highest build among the names that parse, compared as numbers: "9.bin", "12.bin"
    // and "notes.txt" give 12. JSON without a usable name is no error: latest stays 0, and
    // Updater_Work asks again on its next idle run that follows the channel.
    uint32_t latest = 0;
    const json_t* list = json_is_object(root) ? json_object_get(root, "list") : nullptr;
    size_t index = 0;
    const json_t* item = nullptr;
    if (json_is_array(list)) {
        json_array_foreach(list, index, item) {
            const json_t* name = json_is_object(item) ? json_object_get(item, "name") : nullptr;
            uint32_t build = 0;
            if (json_is_string(name) && Updater_ParseBuildName(json_string_value(name), &build) && build > latest)
                latest = build;
        }
    }
    json_decref(root);
    u->latestVersion = latest;
    u->state = Updater_State_ListReceived;
}

void DownloadCallback(void* user, int isError, SimpleHTTPClient* client) {
    Updater* u = TakeOwner(user);
    if (!u) return;
    if (isError || !Answered2xx(client)) {
        std::printf("Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Error\r\n");
        u->state = Updater_State_Error;
    } else {
        std::printf("Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Done\r\n");
        // Updater_Work fetches the digest for this build next.
        u->downloadedVersion = u->downloadingVersion;
        u->state = Updater_State_Downloaded;
    }
    u->downloadingVersion = 0;
}

// The published text arrived: the file is hashed in slices from the updater's task.
void ValidateCallback(void* user, int isError, SimpleHTTPClient* client) {
    Updater* u = TakeOwner(user);
    if (!u) return;
    if (isError || !Answered2xx(client)) {
        std::printf("Updater_ValidateVersion_Callback: SimpleHTTPClient_Event_Error\r\n");
        u->state = Updater_State_Error;
        return;
    }
    std::printf("Updater_ValidateVersion_Callback: SimpleHTTPClient_Event_Done\r\n");
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(client, &length);
    if (!body) length = 0;
    // Only the exact 32 characters can match; anything else (a line feed after them included)
    // is kept for the message alone.
    u->expectedValid = length == 32 ? 1 : 0;
    if (u->expectedValid) {
        std::memcpy(u->expected, body, 32);
        u->expected[32] = '\0';
    }
    Printable(body ? body : "", length, u->received, sizeof(u->received));
    // The state stays at HashRequested; this flag is what makes the next Updater_Work run start
    // reading the file.
    u->hashing = 1;
}

// Ends the digest check: a match lets the file be installed, anything else removes it.
void FinishHash(Updater* u, const char* computed) {
    CloseFile(&u->hashFile);
    u->hashing = 0;
    // The comparison is exact and HashSlice writes lower-case digits, so a digest published in
    // capitals does not match.
    if (u->expectedValid && std::strcmp(computed, u->expected) == 0) {
        std::printf("Updater_ValidateVersion_Callback: Hash match\r\n");
        u->verified = 1;
        u->state = Updater_State_HashMatched;
        return;
    }
    // Prints the printable copy of the answer, so the message shows what arrived even when its
    // length was wrong.
    std::printf("Updater_ValidateVersion_Callback: Hash mismatch \"%s\" != \"%s\"\r\n", computed, u->received);
    (void)File_Remove(UpdateFile());
    u->verified = 0;
    u->state = Updater_State_Error;
}

// Handles one slice per call and keeps hashFile and md5 in the updater in between, so a single run
// of the task stays short however large the file is.
void HashSlice(Updater* u) {
    if (!u->hashFile) {
        u->hashFile = OpenRegular(UpdateFile());
        if (!u->hashFile) {
            FinishHash(u, kHashZeros);
            return;
        }
        MD5_Init(&u->md5);
    }
    std::array<uint8_t, Updater_SliceBytes> chunk;
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), u->hashFile);
    if (n > 0) MD5_Update(&u->md5, chunk.data(), n);
    // A full slice means more may follow. A file of exactly two slices therefore needs a third
    // call, which reads 0 bytes and goes on to the end. A short read can be the end or an error,
    // hence the ferror check.
    if (n == chunk.size()) return;
    if (std::ferror(u->hashFile)) {
        FinishHash(u, kHashZeros);
        return;
    }
    uint8_t digest[16];
    MD5_Final(digest, &u->md5);
    char text[33];
    // Each call writes two digits and a terminator that the next one overwrites: 16 bytes fill 32
    // characters, and the last terminator takes the 33rd.
    for (size_t i = 0; i < sizeof(digest); ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    FinishHash(u, text);
}

// The shared end of moving and copying. With verified cleared, another install needs a digest
// match of its own.
void Installed(Updater* u) {
    (void)File_Executable(u->target);
    u->verified = 0;
    u->state = Updater_State_Installed;
}

// Also reached before any slice was copied, when the source could not be opened or the replacement
// could not begin. Clearing verified means a later attempt has to validate a file again first.
void CopyFailed(Updater* u) {
    std::printf("Updater_PerformVersion: Failed to copy new version to %s\r\n", u->target);
    CloseFile(&u->copyFrom);
    File_ReplaceAbort(&u->copyTo);
    u->copying = 0;
    u->verified = 0;
    u->state = Updater_State_Error;
}

// The program file is written beside itself and takes its name only when complete: a failure
// leaves the old program.
void CopySlice(Updater* u) {
    std::array<uint8_t, Updater_SliceBytes> chunk;
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), u->copyFrom);
    // Fewer bytes written than read, as on a full disk, ends the copy.
    if (n > 0 && File_WriteAll(u->copyTo.file, chunk.data(), n) != static_cast<int>(n)) {
        CopyFailed(u);
        return;
    }
    if (n == chunk.size()) return;
    if (std::ferror(u->copyFrom)) {
        CopyFailed(u);
        return;
    }
    CloseFile(&u->copyFrom);
    // The update file is removed only after the commit succeeded, so until then the complete
    // source still exists.
    if (File_ReplaceCommit(&u->copyTo) != 0) {
        CopyFailed(u);
        return;
    }
    u->copying = 0;
    (void)File_Remove(UpdateFile());
    Installed(u);
}

}  // namespace

// Accepts digits followed by exactly ".bin": "42.bin" gives 42 and "007.bin" gives 7, while
// ".bin", "4a.bin" and "42.bin.hash" are refused. build is written only on success.
int Updater_ParseBuildName(const char* name, uint32_t* build) {
    if (!name || !build) return 0;
    uint64_t v = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked at each digit, so v is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits, however long the name is.
        if (v > UINT32_MAX) return 0;
    }
    if (p == name || std::strcmp(p, ".bin") != 0) return 0;
    *build = static_cast<uint32_t>(v);
    return 1;
}

// Without a host the text is empty and the result 0, which SettingsProblem then reports as updates
// being off. A URL that does not fit is emptied as well, so a cut address is not used.
int Updater_DefaultURL(char* out, size_t size) {
    if (!out || size == 0) return -1;
    const char* host = Settings_Get("update_host");
    const int n = host[0] ? std::snprintf(out, size, "https://%s/devices", host) : std::snprintf(out, size, "%s", "");
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

int Updater_InitializePtr(Updater_EventCallback callback, void* user, Updater** out) {
    if (!out) return -1;
    *out = nullptr;
    auto* u = static_cast<Updater*>(WAllocator_Calloc(1, sizeof(Updater)));
    if (!u) return -2;
    // With a valid pointer Updater_Initialize fails only for want of a task, so there is nothing
    // but the memory to give back.
    if (Updater_Initialize(u, callback, user) != 0) {
        WAllocator_Free(u);
        return -3;
    }
    *out = u;
    return 0;
}

int Updater_Initialize(Updater* updater, Updater_EventCallback callback, void* user) {
    if (!updater) return -1;
    // Wipes the struct without releasing anything, so it must be new or already disposed.
    std::memset(updater, 0, sizeof(*updater));
    updater->callback = callback;
    updater->user = user;
    updater->task = StateMachineWorker_CreateTask(updater, Updater_Work, "Updater", nullptr);
    if (!updater->task) return -1;
    (void)StateMachineWorker_SuspendTask(updater->task, Updater_StartDelayMS);
    return 0;
}

void Updater_SetConfig(Updater* updater, json_t* settings) {
    if (!updater) return;
    json_decref(updater->config);
    // The updater holds a reference of its own; the caller keeps theirs.
    updater->config = settings ? json_incref(settings) : nullptr;
    updater->refusedSaid = 0;
    std::string text;
    if (settings) {
        // The first json_dumpb call has no buffer and only returns the size needed; the second
        // fills the text. It writes no terminator, which std::string supplies for the print below.
        const size_t n = json_dumpb(settings, nullptr, 0, JSON_COMPACT);
        text.resize(n);
        if (n > 0 && json_dumpb(settings, text.data(), n, JSON_COMPACT) != n) text.clear();
    }
    std::printf("Updater_SetConfig: %s\r\n", text.c_str());
}

int Updater_CheckForUpdate(Updater* updater) {
    if (!updater) return -1;
    char url[SimpleHTTPClient_MaxPath];
    int r = -1;
    Updater_Pending* slot = nullptr;
    // The slot is taken only once the URL is complete, so refused settings hold none.
    if (BuildURL(updater, url, sizeof(url), true, 0, "") && (slot = AcquireSlot(updater)) != nullptr) {
        SimpleHTTPClient_Request request = NewRequest(slot, Updater_ListTimeoutMS, GetLatestCallback);
        std::memcpy(request.URL, url, sizeof(url));
        r = SimpleHTTPClient_GET(&request);
        // The request did not start, so the slot is given back here and not by a callback.
        if (r != 0) ReleaseSlot(slot);
    }
    if (r != 0) {
        std::printf("Updater_CheckForUpdate: SimpleHTTPClient_GET failed: %i\r\n", r);
        updater->state = Updater_State_Error;
        return -1;
    }
    // GetLatestCallback moves on from this state when the request ends; until then Updater_Work
    // just reschedules itself.
    updater->state = Updater_State_ListRequested;
    return 0;
}

int Updater_DownloadVersion(Updater* updater, uint32_t build) {
    if (!updater) return -3;
    if (build == 0) {
        std::printf("Updater_DownloadVersion: Invalid version: %u\r\n", build);
        return -1;
    }
    if (build == RoreRava_Build) {
        std::printf("Updater_DownloadVersion: Already on version %u\r\n", build);
        return -2;
    }
    // Updater_Work sets the state to idle right before its call. A call made while another step is
    // in progress is refused and leaves that step as it was.
    if (updater->state != Updater_State_Idle) {
        std::printf("Updater_DownloadVersion: Invalid state: %u\r\n", updater->state);
        return -3;
    }
    SimpleHTTPClient_Request request;
    std::memset(&request, 0, sizeof(request));
    int r = -1;
    Updater_Pending* slot = nullptr;
    const bool built = BuildURL(updater, request.URL, sizeof(request.URL), false, build, "");
    if (built && (slot = AcquireSlot(updater)) != nullptr) {
        const SimpleHTTPClient_Request base = NewRequest(slot, Updater_DownloadTimeoutMS, DownloadCallback);
        request.user = base.user;
        request.callback = base.callback;
        request.timeout = base.timeout;
        request.maxSize = MaxSize();
        const int n = std::snprintf(request.localPath, sizeof(request.localPath), "%s", UpdateFile());
        // A path that does not fit is refused, since a cut one would name another file.
        r = n > 0 && static_cast<size_t>(n) < sizeof(request.localPath) ? SimpleHTTPClient_DOWNLOAD(&request) : -1;
        if (r != 0) ReleaseSlot(slot);
    }
    // A file left from before is not what this download brings.
    updater->verified = 0;
    if (r != 0) {
        std::printf("Updater_DownloadVersion: SimpleHTTPClient_DOWNLOAD(%s) failed: %i\r\n", built ? request.URL : "",
                    r);
        updater->state = Updater_State_Error;
        return -4;
    }
    std::printf("Downloading new software version: %s\r\n", request.URL);
    updater->downloadedVersion = 0;
    // DownloadCallback copies this to downloadedVersion on success, so that field names a build
    // only after a download has ended well.
    updater->downloadingVersion = build;
    updater->state = Updater_State_Downloading;
    return 0;
}

// Only requests the published digest: ValidateCallback keeps the text, and HashSlice and
// FinishHash do the checking. verified is cleared even when the request fails, so an earlier match
// cannot carry over.
int Updater_ValidateVersion(Updater* updater, uint32_t build) {
    if (!updater) return -1;
    if (updater->state != Updater_State_Idle) {
        std::printf("Updater_ValidateVersion: Invalid state: %u\r\n", updater->state);
        return -1;
    }
    // Starts empty because the failure message prints it even when the settings were refused and
    // nothing was written.
    char url[SimpleHTTPClient_MaxPath] = "";
    int r = -1;
    Updater_Pending* slot = nullptr;
    const bool built = BuildURL(updater, url, sizeof(url), false, build, ".hash");
    if (built && (slot = AcquireSlot(updater)) != nullptr) {
        SimpleHTTPClient_Request request = NewRequest(slot, Updater_HashTimeoutMS, ValidateCallback);
        std::memcpy(request.URL, url, sizeof(url));
        r = SimpleHTTPClient_GET(&request);
        if (r != 0) ReleaseSlot(slot);
    }
    updater->verified = 0;
    if (r != 0) {
        std::printf("Updater_ValidateVersion: SimpleHTTPClient_GET(%s) failed: %i\r\n", url, r);
        updater->state = Updater_State_Error;
        return -2;
    }
    std::printf("Downloading new software hash: %s\r\n", url);
    updater->hashing = 0;
    updater->expectedValid = 0;
    updater->state = Updater_State_HashRequested;
    return 0;
}

int Updater_PerformVersion(Updater* updater) {
    std::printf("Updater_PerformVersion update\r\n");
    if (!updater) return -1;
    if (updater->state != Updater_State_Idle) {
        std::printf("Updater_PerformVersion: Invalid state: %u\r\n", updater->state);
        return -1;
    }
    const char* target = Args_Read("filename");
    if (!target[0]) target = Updater_DefaultTarget;
    const int n = std::snprintf(updater->target, sizeof(updater->target), "%s", target);
    // A path that is too long is emptied instead of cut; the check of target[0] below turns that
    // into an error.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(updater->target)) updater->target[0] = '\0';
    updater->state = Updater_State_Installing;
    std::printf("Updater_PerformVersion: AppPath = %s\r\n", target);
    const char* file = UpdateFile();
    // Only a file whose digest matched the published one is ever installed.
    if (!updater->verified) {
        std::printf("Updater_PerformVersion: %s has not matched its published digest: nothing is installed\r\n", file);
        updater->state = Updater_State_Error;
        return -2;
    }
    if (!updater->target[0]) {
        std::printf("Updater_PerformVersion: Failed to copy new version to %s\r\n", target);
        updater->verified = 0;
        updater->state = Updater_State_Error;
        return -2;
    }
    // Executable before it takes the program's name: a power cut right after the rename must not
    // leave a program file that cannot be started.
    (void)File_Executable(file);
    // A move finishes the install at once. It can fail, as a rename does between file systems, and
    // the file is then copied slice by slice from Updater_Work.
    if (File_Move(file, updater->target) == 0) {
        Installed(updater);
        return 0;
    }
    // Zeroed so that CopyFailed has a defined record to abort even if the replacement never began.
    std::memset(&updater->copyTo, 0, sizeof(updater->copyTo));
    updater->copyFrom = OpenRegular(file);
    if (!updater->copyFrom || File_ReplaceBegin(&updater->copyTo, updater->target, 0700) != 0) {
        CopyFailed(updater);
        return -2;
    }
    updater->copying = 1;
    return 0;
}

// Takes one step per run. next is the pause before the following run: the normal interval, or 1
// while a file is being hashed or copied, so the slices follow closely. States without a case of
// their own wait for a callback or for the reboot.
void Updater_Work(StateMachineWorker* task, uint64_t now) {
    auto* u = task ? static_cast<Updater*>(task->context) : nullptr;
    if (!u) return;
    uint64_t next = Updater_RunIntervalMS;
    switch (u->state) {
    case Updater_State_Idle: {
        const uint32_t release = ReleaseSetting(u);
        if (release == 0) {
            // The interval counts only once a list has named a build; while latestVersion is 0 the
            // next idle run asks again.
            if (u->latestVersion != 0 && now < u->lastCheck + IntervalSetting(u)) break;
            if (SettingsUsable(u)) (void)Updater_CheckForUpdate(u);
        } else if (release != RoreRava_Build) {
            // A pinned build is fetched whenever it differs from the running one, so this can also
            // go back to an older build. The channel takes only higher numbers.
            if (SettingsUsable(u)) (void)Updater_DownloadVersion(u, release);
        }
        break;
    }
    case Updater_State_ListReceived:
        // Download, validation and installation each accept only the idle state, so it is set
        // before they are called; they then set the state that follows.
        u->state = Updater_State_Idle;
        // Noted before the download starts, so a channel build that fails is tried again only
        // after the interval.
        u->lastCheck = now;
        if (u->latestVersion > RoreRava_Build) (void)Updater_DownloadVersion(u, u->latestVersion);
        break;
    case Updater_State_Downloaded:
        u->state = Updater_State_Idle;
        (void)Updater_ValidateVersion(u, u->downloadedVersion);
        break;
    case Updater_State_HashRequested:
        if (u->hashing) {
            HashSlice(u);
            if (u->hashing) next = 1;
        }
        break;
    case Updater_State_HashMatched:
        u->state = Updater_State_Idle;
        (void)Updater_PerformVersion(u);
        break;
    case Updater_State_Installing:
        if (u->copying) {
            CopySlice(u);
            if (u->copying) next = 1;
        }
        break;
    case Updater_State_Installed:
        // Leaves the installed state first, so a later run does not order a second reboot.
        u->state = Updater_State_Rebooting;
        RoreRava_Reboot(Updater_RebootDelayMS, RoreRava_RebootSoftwareUpdate);
        break;
    case Updater_State_Error:
        // The callback must not dispose the updater: u and its task are still used after it
        // returns.
        if (u->callback) (void)u->callback(u->user, 0, now);
        u->state = Updater_State_Idle;
        break;
    default:
        break;
    }
    (void)StateMachineWorker_SuspendTask(task, next);
}

void Updater_Dispose(Updater* updater) {
    if (!updater) return;
    std::printf("Updater_Dispose();\r\n");
    if (updater->task) {
        // Updater_Work returns at once on a null context, so a run after this point does not touch
        // the updater.
        updater->task->context = nullptr;
        (void)StateMachineWorker_DeleteTask(updater->task);
        updater->task = nullptr;
    }
    // A request in flight finds no owner when it ends.
    if (updater->pending) {
        // The slot itself stays in use until the client calls back; TakeOwner then frees it and
        // the callback returns without doing anything.
        updater->pending->owner = nullptr;
        updater->pending = nullptr;
    }
    CloseFile(&updater->hashFile);
    updater->hashing = 0;
    // copyFrom and copyTo are open between runs only while copying is set; CopySlice and
    // CopyFailed close them in the other cases.
    if (updater->copying) {
        CloseFile(&updater->copyFrom);
        File_ReplaceAbort(&updater->copyTo);
        updater->copying = 0;
    }
    json_decref(updater->config);
    updater->config = nullptr;
}

void Updater_DisposePtr(Updater** updater) {
    if (!updater || !*updater) return;
    Updater_Dispose(*updater);
    WAllocator_Free(*updater);
    *updater = nullptr;
}
