// The DAVBokning block: asks an outside room-booking service over HTTP for the next booking of
// a room ("UUID") every UpdateInterval seconds and turns it into outputs: whether there is a
// booking and whether it runs, the seconds to its start and end, its title, a setpoint chosen by
// the booking's heat code and an information text. The request runs in the HTTP client's own
// task; its answer arrives in Logics_DAVBokning_PostStatus. The last booking received stays in
// force while the service is silent, answers with an error or with something unreadable.
#include <jansson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/DateTime.h"
#include "core/util/Saturate.h"
#include "core/util/json.h"
#include "core/util/json_extend.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"
#include "network/http/wHTTPClient.h"

// Counted in bytes, not characters; the title buffer has one byte more for the terminator.
inline constexpr uint32_t Logics_DAVBokning_TitleMax = 32;
// An answer is a small JSON object; anything longer is not read (nor printed).
inline constexpr uint32_t Logics_DAVBokning_MaxAnswer = 4096;
// Caps what the parser may allocate for one answer, since a short text can still unfold into a
// much larger tree.
inline constexpr unsigned long Logics_DAVBokning_MaxParseMemory = 64ul * 1024;
inline constexpr uint32_t Logics_DAVBokning_TimeoutS = 20;
// The wait after a request that could not be started, and between looks at one that is still under
// way when the next falls due.
inline constexpr double Logics_DAVBokning_RetryS = 10;
// The floor for UpdateInterval: 0.2 becomes 1, and so does a value that is not a number, because
// the test in Initialize is written to fail for it.
inline constexpr double Logics_DAVBokning_MinIntervalS = 1;
// Shown as the time to start and end while there is no booking; 0 would not do, since a running
// booking has a TimeToStart of 0.
inline constexpr double Logics_DAVBokning_NoTime = 4294967295.0;

// The fields fall into three groups: the ports, the settings read once at creation, and the last
// booking received (title, start, end, heat). ReadAnswer writes the booking and Work derives the
// outputs from it afresh on every pass, so the countdowns go on between answers.
struct Logics_DAVBokning {
    LogicsBlock* block;
    LogicsInput SetpHigh;
    LogicsInput SetpLow;
    LogicsInput SetpClean;
    LogicsInput Setpoint[5];
    LogicsInput SetpMax;
    uint8_t HasBooking;
    uint8_t Active;
    double TimeToStart;
    double TimeToEnd;
    wString NextTitle;
    double NextSetpoint;
    wString InfoText;
    wString address;
    double port;
    wString url;
    double updateInterval;
    wString uuidText;
    double nextRequest;  // engine (monotonic) seconds
    char title[Logics_DAVBokning_TitleMax + 1];
    int64_t start;  // Unix seconds, -1 when there is no booking
    int64_t end;
    // Above 0 it is the setpoint itself; 0 and below select one of the setpoint inputs, see
    // HeatSetpoint.
    int heat;
    uint8_t hasBooking;
    wHTTPClient* client;
    // On from a successful POST until PostStatus reports its end. A client with this off is
    // finished, and the next pass disposes of it.
    uint8_t pending;
};

int Logics_DAVBokning_Initialize(LogicsBlock* base, void** instance);
int Logics_DAVBokning_PostStatus(wHTTPClient* request, int event, void* instance);

namespace {

// Setpoint1 to Setpoint5 lie in one array, so each offset is the array's plus a whole number of
// LogicsInput sizes. Their order must match the indexes used in HeatSetpoint.
constexpr std::array<LogicsPort, 9> kInputs = {{
    {LogicsPort_DEC, "SetpHigh", offsetof(Logics_DAVBokning, SetpHigh)},
    {LogicsPort_DEC, "SetpLow", offsetof(Logics_DAVBokning, SetpLow)},
    {LogicsPort_DEC, "SetpClean", offsetof(Logics_DAVBokning, SetpClean)},
    {LogicsPort_DEC, "Setpoint1", offsetof(Logics_DAVBokning, Setpoint) + 0 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Setpoint2", offsetof(Logics_DAVBokning, Setpoint) + 1 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Setpoint3", offsetof(Logics_DAVBokning, Setpoint) + 2 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Setpoint4", offsetof(Logics_DAVBokning, Setpoint) + 3 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "Setpoint5", offsetof(Logics_DAVBokning, Setpoint) + 4 * sizeof(LogicsInput)},
    {LogicsPort_DEC, "SetpMax", offsetof(Logics_DAVBokning, SetpMax)},
}};

// The type given for a port must fit its field (BOOL a uint8_t, DEC a double, STRING a wString),
// because the lookup hands out an untyped pointer.
constexpr std::array<LogicsPort, 7> kOutputs = {{
    {LogicsPort_BOOL, "HasBooking", offsetof(Logics_DAVBokning, HasBooking)},
    {LogicsPort_BOOL, "Active", offsetof(Logics_DAVBokning, Active)},
    {LogicsPort_DEC, "TimeToStart", offsetof(Logics_DAVBokning, TimeToStart)},
    {LogicsPort_DEC, "TimeToEnd", offsetof(Logics_DAVBokning, TimeToEnd)},
    {LogicsPort_STRING, "NextTitle", offsetof(Logics_DAVBokning, NextTitle)},
    {LogicsPort_DEC, "NextSetpoint", offsetof(Logics_DAVBokning, NextSetpoint)},
    {LogicsPort_STRING, "InfoText", offsetof(Logics_DAVBokning, InfoText)},
}};

// Gives "" for a wString without a buffer, so that the result can go straight to printf and the
// JSON writer.
const char* Text(const wString& s) { return s.text ? s.text : ""; }

// Work calls this on every pass, so the text is rewritten only when it has changed.
void SetText(wString* s, const char* text) {
    if (wString_Compare(s, text) != 0) wString_Set(s, text);
}

// Keeps at most the title's room, never cutting a UTF-8 character in two.
void StoreTitle(Logics_DAVBokning* b, const char* text) {
    size_t n = std::strlen(text);
    if (n > Logics_DAVBokning_TitleMax) {
        // text[n] is the first byte dropped. If it continues a character, the cut moves back to
        // that character's lead byte: with a two-byte character at bytes 31 and 32, n goes from 32
        // to 31 and the whole character is left out.
        n = Logics_DAVBokning_TitleMax;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) n--;
    }
    std::memcpy(b->title, text, n);
    b->title[n] = '\0';
}

// Both callers pass a difference that their branch has already shown to be 0 or more.
void SetInfo(Logics_DAVBokning* b, const char* lead, double seconds) {
    wString_Clear(&b->InfoText);
    wString_Put(&b->InfoText, lead);
    time_PrintFromSeconds(&b->InfoText, Saturate_ToUInt32(seconds));
}

// The setpoint a booking's heat code asks for (SetpHigh wired).
double HeatSetpoint(const Logics_DAVBokning* b) {
    // Serves as the fallback for each input below, so a code whose own input is unwired gives
    // SetpHigh.
    const double high = LogicsInput_Dec(b->SetpHigh, 0);
    const int heat = b->heat;
    if (heat > 0) {
        const double v = static_cast<double>(heat);
        // SetpMax limits only setpoints sent as a number: with SetpMax 21 a heat of 23 gives 21
        // and a heat of 19 stays 19.
        if (LogicsInput_IsWired(b->SetpMax) && LogicsInput_Dec(b->SetpMax, 0) < v) return LogicsInput_Dec(b->SetpMax, 0);
        return v;
    }
    switch (heat) {
        // For codes -8 to -4 the index is -heat - 4, so -6 reads Setpoint[2], the port
        // "Setpoint3".
        case -8: return LogicsInput_Dec(b->Setpoint[4], high);
        case -7: return LogicsInput_Dec(b->Setpoint[3], high);
        case -6: return LogicsInput_Dec(b->Setpoint[2], high);
        case -5: return LogicsInput_Dec(b->Setpoint[1], high);
        case -4: return LogicsInput_Dec(b->Setpoint[0], high);
        case -3: return LogicsInput_Dec(b->SetpClean, high);
        case -1: return LogicsInput_Dec(b->SetpLow, high);
        default: return high;  // below -8, -2 and 0
    }
}

// Leaves NextSetpoint alone; Work sets it back itself when a booking has run out.
void NoBooking(Logics_DAVBokning* b) {
    b->HasBooking = 0;
    b->Active = 0;
    b->TimeToStart = Logics_DAVBokning_NoTime;
    b->TimeToEnd = Logics_DAVBokning_NoTime;
    SetText(&b->NextTitle, "Ingen bokning");
    // Without a booking no "booked in" text of an earlier one may stay on show.
    if (b->InfoText.length > 0) wString_Clear(&b->InfoText);
}

// Clears the pointer too, so a second call, as from Dispose after a pass has released the client,
// does nothing.
void ReleaseClient(Logics_DAVBokning* b) {
    if (b->client) wHTTPClient_Dispose(b->client);
    b->client = nullptr;
    b->pending = 0;
}

// Needs b->client to be null, because a new client is stored over it. Work sees to that by
// releasing a finished client first and not calling this while a request is pending.
void Request(Logics_DAVBokning* b, double now) {
    // Set before anything can fail, so that the early return below also waits a full interval. The
    // later failures replace it with the retry time: at 1000 with an interval of 300 the next try
    // is at 1300, after a failure at 1010.
    b->nextRequest = now + b->updateInterval;
    if (b->uuidText.length == 0) {
        std::printf("Warning! No Schedule-UUID set for Logics_DAVBokning!\r\n");
        return;
    }
    // Built by the JSON writer, so that a room id holding quotes cannot change the request.
    json_t* object = json_pack("{s:s, s:s}", "method", "getNext", "uuid", Text(b->uuidText));
    char* body = object ? json_dumps(object, JSON_COMPACT) : nullptr;
    // Jansson accepts null here, so a failed json_pack needs no branch of its own. The dumped text
    // is a separate allocation that std::free must release on each path below.
    json_decref(object);
    if (!body) {
        std::printf("Warning! Out of memory. Could not allocate data for POST-string for Logics_DAVBokning_Work!\r\n");
        b->nextRequest = now + Logics_DAVBokning_RetryS;
        return;
    }
    // A port beyond 16 bits is refused by the connect (port 0) rather than wrapped onto another.
    const uint32_t wide = Saturate_ToUInt32(b->port);
    // 70000 would wrap to 4464 in the cast alone; here it becomes 0.
    const uint16_t port = static_cast<uint16_t>(wide > 65535u ? 0u : wide);
    if (wHTTPClient_Initialize(Text(b->address), port, &b->client) != 0) {
        b->client = nullptr;
        b->nextRequest = now + Logics_DAVBokning_RetryS;
        std::free(body);
        return;
    }
    std::printf("Logics_DAVBokning_Post: \"%s\"\r\n", body);
    if (wHTTPClient_POST(b->client, Text(b->url), body, Logics_DAVBokning_PostStatus, Logics_DAVBokning_TimeoutS, b) != 0) {
        ReleaseClient(b);
        b->nextRequest = now + Logics_DAVBokning_RetryS;
    } else {
        b->pending = 1;
    }
    std::free(body);
}

// A "success" of 0 brings a booking and 1 says there is none; with any other value, or none, the
// stored booking is left as it was.
void ReadAnswer(Logics_DAVBokning* b, const char* text, size_t length) {
    json_settings settings{};
    settings.max_memory = Logics_DAVBokning_MaxParseMemory;
    char error[json_error_max] = "";
    json_value* root = json_parse_ex(&settings, text, length, error);
    if (!root) {
        std::printf("JSON error: %s\r\n", error);
        return;
    }
    int32_t success = 0;
    if (json_extend_getIntValueByName(root, "success", &success) != 0) {
        // The tree was allocated under these settings, so it is freed with the same ones, on this
        // path and at the end.
        json_value_free_ex(&settings, root);
        return;
    }
    if (success == 0) {
        // Points into the parsed tree, so the text has to be copied before the tree is freed.
        const char* title = nullptr;
        if (json_extend_getStringValueByName(root, "title", &title) == 0 && title && std::strcmp(title, b->title) != 0)
            StoreTitle(b, title);
        // Start and end are taken only as a pair, so that a new start never meets an old end.
        // Being unsigned 32-bit, they cannot bring in the -1 that marks no booking.
        uint32_t start = 0, end = 0;
        if (json_extend_getUIntValueByName(root, "start", &start) == 0 &&
            json_extend_getUIntValueByName(root, "end", &end) == 0) {
            b->start = start;
            b->end = end;
            b->hasBooking = 1;
            if (b->title[0] == '\0') StoreTitle(b, "Extern bokning");
        } else {
            std::printf("Logics_DAVBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n");
        }
        // Starts at 0 for each booking, so an answer without "heat" gives SetpHigh rather than the
        // code of the booking before.
        int32_t heat = 0;
        (void)json_extend_getIntValueByName(root, "heat", &heat);
        b->heat = heat;
    } else if (success == 1) {
        b->start = -1;
        b->end = -1;
        b->hasBooking = 0;
        StoreTitle(b, "Ingen bokning");
    } else {
        std::printf("Logics_DAVBokning: Failed to fetch data. Server responded with error: %i\r\n", static_cast<int>(success));
    }
    json_value_free_ex(&settings, root);
}

}  // namespace

int Logics_DAVBokning_PostStatus(wHTTPClient* request, int event, void* instance) {
    auto* b = static_cast<Logics_DAVBokning*>(instance);
    if (event == wHTTPClient_Event_Done) {
        b->pending = 0;
        // An answer of exactly 4096 bytes is still read; a longer one is dropped whole and the
        // stored booking stays.
        if (request->body.length > Logics_DAVBokning_MaxAnswer) {
            std::printf("Logics_DAVBokning: answer of %u bytes not read\r\n", static_cast<unsigned>(request->body.length));
            return 0;
        }
        const char* text = Text(request->body);
        std::printf("%s\r\n", text);
        ReadAnswer(b, text, request->body.length);
    } else if (event == wHTTPClient_Event_Error) {
        b->pending = 0;
        std::printf("Logics_DAVBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
    }
    // The block releases the client on its next pass.
    return 0;
}

int Logics_DAVBokning_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_DAVBokning_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

// Uses two clocks: the booking is compared with the wall clock, as its times are Unix seconds,
// while requests are timed by the monotonic "now", so setting the clock does not disturb the
// polling.
void Logics_DAVBokning_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_DAVBokning*>(instance);
    const double wall = static_cast<double>(SystemTime());
    if (b->start == -1 || b->end == -1) {
        // Both comparisons are strict. A booking from 1000 to 1600 still counts as coming at 1000,
        // runs from 1001 to 1600 and is over at 1601.
        NoBooking(b);
    } else if (static_cast<double>(b->start) < wall) {
        if (static_cast<double>(b->end) < wall) {
            NoBooking(b);
            if (LogicsInput_IsWired(b->SetpHigh)) b->NextSetpoint = LogicsInput_Dec(b->SetpHigh, 0);
        } else {
            b->HasBooking = 1;
            b->Active = 1;
            b->TimeToStart = 0;
            b->TimeToEnd = static_cast<double>(b->end) - wall;
            SetText(&b->NextTitle, b->title);
            // A booking that is already running when the block starts gets its setpoint too.
            if (LogicsInput_IsWired(b->SetpHigh)) b->NextSetpoint = HeatSetpoint(b);
            SetInfo(b, "Avslutas om ", b->TimeToEnd);
        }
    } else {
        b->HasBooking = 1;
        b->Active = 0;
        b->TimeToStart = static_cast<double>(b->start) - wall;
        b->TimeToEnd = static_cast<double>(b->end) - wall;
        SetText(&b->NextTitle, b->title);
        SetInfo(b, "Bokad om: ", b->TimeToStart);
        // Already set while the booking is still to come, so the setpoint is out before the start;
        // Active tells the two states apart.
        if (LogicsInput_IsWired(b->SetpHigh)) b->NextSetpoint = HeatSetpoint(b);
    }

    // Done before the time check, so that a finished client is not held until the next request
    // falls due.
    if (b->client && !b->pending) ReleaseClient(b);
    if (now < b->nextRequest) return;
    // With an interval shorter than the request's timeout the next request can fall due while one
    // is under way; it is put off rather than started beside it.
    if (b->pending) {
        b->nextRequest = now + Logics_DAVBokning_RetryS;
        return;
    }
    Request(b, now);
}

void Logics_DAVBokning_Dispose(void* instance) {
    auto* b = static_cast<Logics_DAVBokning*>(instance);
    // The client holds this instance as its callback argument, so it must go before the memory
    // does.
    ReleaseClient(b);
    wString_Dispose(&b->NextTitle);
    wString_Dispose(&b->InfoText);
    wString_Dispose(&b->address);
    wString_Dispose(&b->url);
    wString_Dispose(&b->uuidText);
    WAllocator_Free(b);
}

int Logics_DAVBokning_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_DAVBokning*>(WAllocator_Calloc(1, sizeof(Logics_DAVBokning)));
    if (!b) return -1;
    b->block = base;
    // Room for every text a pass writes, so that no pass has to grow one.
    if (wString_Initialize(&b->NextTitle, Logics_DAVBokning_TitleMax + 1) != 0 || wString_Initialize(&b->InfoText, 64) != 0 ||
        wString_Initialize(&b->address, 32) != 0 || wString_Initialize(&b->url, 32) != 0 ||
        wString_Initialize(&b->uuidText, 40) != 0) {
        // Also used on a half-built instance: the zeroed allocation leaves the client null and the
        // strings not yet reached empty.
        Logics_DAVBokning_Dispose(b);
        return -1;
    }
    const char* text = "";
    // The text is set back to "" before each lookup, so that a missing constant cannot take over
    // the text of the one before.
    if ((LogicsBlock_GetConstant_STRING(base, "Address", &text) && wString_Set(&b->address, text) != 0) ||
        (text = "", LogicsBlock_GetConstant_STRING(base, "URL", &text) && wString_Set(&b->url, text) != 0) ||
        (text = "", LogicsBlock_GetConstant_STRING(base, "UUID", &text) && wString_Set(&b->uuidText, text) != 0)) {
        Logics_DAVBokning_Dispose(b);
        return -1;
    }
    b->port = 80;
    (void)LogicsBlock_GetConstant_WLDEC(base, "Port", &b->port);
    b->updateInterval = 300;
    (void)LogicsBlock_GetConstant_WLDEC(base, "UpdateInterval", &b->updateInterval);
    // An interval of zero or less would ask the service on every pulse.
    if (!(b->updateInterval >= Logics_DAVBokning_MinIntervalS)) b->updateInterval = Logics_DAVBokning_MinIntervalS;
    // The 0 left by the allocation would pass for a booking long over, and Work would then write
    // SetpHigh to NextSetpoint before any answer had come.
    b->start = -1;
    b->end = -1;
    // Must be on the same clock as the "now" given to Work; the first request goes out on the
    // first pass two seconds or more from here.
    b->nextRequest = static_cast<double>(SystemMonotonicMS()) / 1000.0 + 2.0;
    // The hooks are set last, so a failed creation leaves base without pointers into a block that
    // does not exist.
    base->GetOutputPtr = Logics_DAVBokning_GetOutputPtr;
    base->GetInputPtr = Logics_DAVBokning_GetInputPtr;
    base->Work = Logics_DAVBokning_Work;
    base->Dispose = Logics_DAVBokning_Dispose;
    *instance = b;
    return 0;
}
