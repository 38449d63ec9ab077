/*
 * Runs the controller's side of the board link and keeps the controller's and the board's clocks
 * in step. A state machine task drives the link and the layers above it, while a repeating
 * scheduler entry starts a network time request whose result arrives in the NTP callback; that
 * callback compares the system clock, the board's clock peripheral and network time. Separately, a
 * session on the shared points' device answers "Discover" requests. The master struct is the user
 * pointer of all these callbacks, so it must be disposed before its memory or the Hardware it
 * points to goes away.
 */
#include "devices/hardware/HardwareMaster.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "core/DateTime.h"
#include "core/RoreRava.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/Hardware.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "network/names/NTPClient.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComSession.h"

namespace {

constexpr char kClockName[] = "INT/RTC";
// A request must carry exactly this version to be answered, and the answer starts with the same
// byte.
constexpr uint8_t kDiscoverVersion = 1;

// Subtracts the smaller from the larger because the values are unsigned: for 5 and 8 it gives 3,
// where a plain 5 - 8 would wrap to a huge number and pass for a large clock error.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The returned text lives inside dt, so it lasts only until dt is filled again or goes out of
// scope. A time that cannot be converted prints as "?".
const char* TimeText(uint64_t ms, DateTimeMS* dt) {
    if (DateTimeMS_SetEpoch(dt, ms) != 0) return "?";
    return dt->m_UTCText;
}

// Yields an empty string when there is no configuration, the key is missing or its value is not a
// string, so callers never handle NULL. The text still belongs to the configuration object and
// must not be freed.
const char* ConfigText(const char* key) {
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, key) : nullptr;
    const char* text = json_is_string(v) ? json_string_value(v) : nullptr;
    return text ? text : "";
}

void SetClock(uint64_t ms, const char* line) {
    if (SetSystemTimeMS(&ms) == 0) std::printf("%s", line);
    else std::printf("Warning! The system refused to set the clock\r\n");
}

// Starts the time request; one that cannot run at all lets the agreement go on without network
// time, and one that waits for a running request is tried again shortly.
void AskTime(HardwareMaster* master, uint64_t now) {
    const int r = NTPClient_Get(nullptr, master, HardwareMaster_NTP_Callback);
    std::printf("NTPClient_Get: %i\r\n", r);
    // Cleared before the result is looked at, so only a result of 1 leaves a retry waiting for
    // HardwareMaster_Work.
    master->m_ClockPending = 0;
    if (r == 0) return;
    if (r == 1) {
        master->m_ClockPending = 1;
        master->m_ClockRetryAt = now + HardwareMaster_ClockRetryMS;
        return;
    }
    // Calls the callback directly as if the request had ended without an answer, so the system
    // clock can still be taken from the board's reading. The time argument of 0 is not used with
    // this status.
    HardwareMaster_NTP_Callback(nullptr, now, NTPClient_Status_Unreachable, master, 0);
}

int OpenSession(HardwareMaster* master, wComDevice* device) {
    ComValue id, instance;
    ComValue_Clear(&id);
    ComValue_Clear(&instance);
    if (ComValue_Parse(HardwareMaster_SessionID, &id) <= 0 || ComValue_Parse(HardwareMaster_SessionInstance, &instance) <= 0 ||
        wComDevice_CreateSession(device, HardwareMaster_SessionType, &id, &instance, nullptr, &master->m_Session) != 0) {
        master->m_Session = nullptr;
        return -1;
    }
    // The callbacks are set only once the session exists; received gets the master back through
    // user.
    master->m_Session->m_Callbacks.user = master;
    master->m_Session->m_Callbacks.received = HardwareMaster_MessageReceived;
    return 0;
}

// A new start opens the session again, so a stop closes it: two sessions of one name would both
// answer.
void CloseSession(HardwareMaster* master) {
    wComSession* session = master->m_Session;
    if (!session) return;
    master->m_Session = nullptr;
    // A session still attached to a device is destroyed through that device; one without a device
    // is disposed directly.
    if (session->m_Device) wComDevice_DestroySession(session->m_Device, session);
    else wComSession_Dispose(session);
}

}  // namespace

// Builds in the order session, task, timer, and each failure undoes what was built before it, so a
// nonzero result leaves nothing registered with this master as context: -1 for the session, -2 for
// the task, -3 for the timer.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hw) {
    std::memset(master, 0, sizeof *master);
    master->m_Hardware = hw;
    // Remote users find the board service by its "Discover" on the shared points' device. Without
    // that device (no central-server network) the board link runs all the same, unannounced.
    wComDevice* device = g_Z2EZDevice ? g_Z2EZDevice->m_Device : nullptr;
    if (device && OpenSession(master, device) != 0) {
        master->m_Hardware = nullptr;
        return -1;
    }
    master->m_Task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
    if (!master->m_Task) {
        CloseSession(master);
        master->m_Hardware = nullptr;
        return -2;
    }
    if (!Scheduler_New(master, HardwareMaster_SchedulerTask, HardwareMaster_ClockPeriodMS, Scheduler_FlagRepeat)) {
        StateMachineWorker_DeleteTask(master->m_Task);
        master->m_Task = nullptr;
        CloseSession(master);
        master->m_Hardware = nullptr;
        return -3;
    }
    master->m_TimerAdded = 1;
    return 0;
}

// Writes *out only on success. The result -1 stands for no memory as well as for a session that
// could not be opened.
int HardwareMaster_InitializePtr(Hardware* hw, HardwareMaster** out) {
    auto* master = static_cast<HardwareMaster*>(WAllocator_Alloc(sizeof(HardwareMaster)));
    if (!master) return -1;
    const int r = HardwareMaster_Initialize(master, hw);
    if (r != 0) {
        WAllocator_Free(master);
        return r;
    }
    *out = master;
    return 0;
}

// Stops the timer and the task before closing the session, as both reach into the master. Each
// field is cleared once released, so a second call finds nothing left to release.
void HardwareMaster_Dispose(HardwareMaster* master) {
    if (!master) return;
    if (master->m_TimerAdded) (void)Scheduler_Remove(master);
    master->m_TimerAdded = 0;
    if (master->m_Task) StateMachineWorker_DeleteTask(master->m_Task);
    master->m_Task = nullptr;
    CloseSession(master);
    // A time request still running must not call back into a master that is gone.
    if (g_NTPClient && g_NTPClient->user == master && g_NTPClient->callback == HardwareMaster_NTP_Callback) {
        // Both user and callback have to match before this point, so a request started by someone
        // else keeps its own callback.
        g_NTPClient->callback = nullptr;
        g_NTPClient->user = nullptr;
    }
    master->m_ClockPending = 0;
    master->m_Hardware = nullptr;
}

void HardwareMaster_DisposePtr(HardwareMaster** master) {
    if (!master || !*master) return;
    HardwareMaster_Dispose(*master);
    WAllocator_Free(*master);
    *master = nullptr;
}

// One pass works the link first, then the layers above it, then a postponed time request. The
// retry time was set from an earlier now plus HardwareMaster_ClockRetryMS, so this now and the
// scheduler's must come from the same monotonic clock.
void HardwareMaster_Work(StateMachineWorker* task, uint64_t now) {
    auto* master = static_cast<HardwareMaster*>(task->context);
    Hardware* hw = master ? master->m_Hardware : nullptr;
    if (!hw) return;
    if (hw->m_Link) wComLink_Work(hw->m_Link, now);
    Hardware_Work(hw, now);
    if (master->m_ClockPending && now >= master->m_ClockRetryAt) AskTime(master, now);
}

void HardwareMaster_SchedulerTask(void* context, uint64_t monotonicNow, uint64_t, uint64_t) {
    auto* master = static_cast<HardwareMaster*>(context);
    if (master && master->m_Hardware) AskTime(master, monotonicNow);
}

// Handles both an answered request and one without an answer. Without network time only the system
// clock may change, following the board; with it, the system clock and then the board are each
// corrected if they are off by more than the tolerance.
void HardwareMaster_NTP_Callback(NTPClient*, uint64_t, int status, void* user, uint64_t ntpMS) {
    auto* master = static_cast<HardwareMaster*>(user);
    Hardware* hw = master ? master->m_Hardware : nullptr;
    if (!hw) return;
    // Looked up by name on every call, so no pointer to a peripheral that may have been
    // unregistered is kept. While it is absent neither clock is touched, even with network time at
    // hand.
    Peripheral* rtc = Hardware_SearchPeripheralByName(hw, kClockName);
    if (!rtc) {
        std::printf("NTPClient_Event_Response: INT/RTC Peripheral not found!\r\n");
        return;
    }
    DateTimeMS dt;
    ComValue boardValue;
    const bool haveBoard = Peripheral_GetValue(rtc, ComValue_Type_UI64, &boardValue, 1) == 0;
    const uint64_t board = haveBoard ? boardValue.value.ui64 : 0;
    const bool answered = status == NTPClient_Status_Answer;
    if (haveBoard) {
        std::printf("Remote time: %s\r\n", TimeText(board, &dt));
        // With network time at hand the board's reading is not what the controller goes by: a board
        // whose clock was lost would put the controller back in time.
        if (!answered && Distance(SystemTimeMS(), board) > HardwareMaster_ClockToleranceMS)
            SetClock(board, "RTC: Synced local time to remote time\r");
    }
    if (!answered) return;
    std::printf("NTP time: %s\r\n", TimeText(ntpMS, &dt));
    if (Distance(SystemTimeMS(), ntpMS) > HardwareMaster_ClockToleranceMS)
        SetClock(ntpMS, "NTP: Synced local time to NTP time\r");
    // A board that gave no reading falls through and is set. With board 1000 and ntpMS 9000 the
    // distance is 8000, so the board is written only if the tolerance is below 8000 ms.
    if (haveBoard && Distance(ntpMS, board) <= HardwareMaster_ClockToleranceMS) return;
    // The master's own address serves as the owner mark and must be the same in the release below.
    // A negative result leaves the board's clock as it was.
    if (Peripheral_TakeOwnership(rtc, nullptr, master) < 0) {
        std::printf("Failed to take ownership of RTC!\r\n");
        return;
    }
    ComValue value;
    ComValue_Clear(&value);
    value.type = ComValue_Type_UI64;
    value.length = 8;
    value.value.ui64 = ntpMS;
    (void)Peripheral_SetValue(rtc, &value);
    std::printf("RTC: Synced remote time to NTP time\r");
    (void)Peripheral_ReleaseOwnership(rtc, nullptr, master);
}

// Returns 0 for a message that is not "Discover" and 1 for every "Discover", including those
// dropped without an answer because of version, access or a failure to build the reply.
int HardwareMaster_MessageReceived(void* user, ComMessage* m, uint64_t) {
    auto* master = static_cast<HardwareMaster*>(user);
    if (m->method.type != ComValue_Type_STRING) return 0;
    if (std::strncmp(m->method.value.text, "Discover", ComValue_AreaSize) != 0) {
        ComMessage_Print("HardwareMaster_MessageReceived", m);
        return 0;
    }
    // Starts at 0 so that a body too short to hold a version fails the comparison below like a
    // wrong version does.
    uint8_t version = 0;
    (void)Buffer_ReadUInt8(&m->buffer, &version);
    if (version != kDiscoverVersion) return 1;
    if (wComAccess_Check(m, 'L') != 0) return 1;
    wComSession* session = master ? master->m_Session : nullptr;
    ComMessage* answer = nullptr;
    if (!session || wComSession_CreateResponseMessage(session, -1, m, &answer) != 0) {
        std::printf("Failed to create reponse message!\r");
        return 1;
    }
    static constexpr uint8_t kNoBoard[16] = {};
    const uint8_t* id = master->m_Hardware ? master->m_Hardware->m_UUID : kNoBoard;
    // The body is the version byte, the 16 id bytes, then the name and the area. The results are
    // joined with | so that one test catches a failure in any of the four writes, and a partly
    // built answer is not sent.
    const int e = Buffer_AddUInt8(&answer->buffer, kDiscoverVersion) | Buffer_AddBuffer(&answer->buffer, id, 16) |
                  Buffer_AddString(&answer->buffer, ConfigText("name")) |
                  Buffer_AddString(&answer->buffer, ConfigText("area"));
    const int r = e == 0 ? wComSession_SendMessage(session, answer, HardwareMaster_DiscoverTimeoutMS, 1, nullptr, nullptr)
                         : -1;
    if (r != 0) {
        std::printf("wComSession_SendMessage: %i\r\n", r);
        // Reached when building or sending failed; the answer is then still ours to destroy. After
        // a successful send it must not be touched here.
        wComSession_DestroyMessage(session, answer);
    }
    return 1;
}
