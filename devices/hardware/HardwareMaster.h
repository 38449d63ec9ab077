#pragma once
// HardwareMaster: runs the board link. A priority task works the link (frames in and out) and
// then the board model on every worker pass; an hourly timer (first due at once) agrees the
// controller's clock, the board's clock ("INT/RTC", Unix ms as UI64) and the network time.
//
// Clock agreement, with a tolerance of 4000 ms (a difference of 4001 ms or more is corrected):
//   - the board's clock is read (and cleared) from its peripheral;
//   - when the time server did not answer, the controller's clock follows the board's;
//   - when it answered, the controller's clock follows the network time, never the board's, and
//     the network time is sent to the board (once: the rotation does not repeat a clock value)
//     when the board's clock is off or was not read. The token of "INT/RTC" is taken for that
//     write; a block that holds it keeps the board's clock as it is.
//
// "Discover" (binary body, on the master's own session): request u8 1; answer u8 1, the board
// uuid (16 bytes), the configuration's "name" and "area" as texts with NUL. A request of another
// version is not answered. Answered to senders the "rights" text grants L.
#include <cstdint>
#include <type_traits>

struct ComMessage;
struct Hardware;
struct NTPClient;
struct StateMachineWorker;
struct wComSession;

inline constexpr uint64_t HardwareMaster_ClockPeriodMS = 3600000;
inline constexpr uint64_t HardwareMaster_ClockToleranceMS = 4000;
// A time request that could not start because another one was running is tried again this soon.
inline constexpr uint64_t HardwareMaster_ClockRetryMS = 1000;
inline constexpr uint64_t HardwareMaster_DiscoverTimeoutMS = 1000;
inline constexpr char HardwareMaster_SessionType[] = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
inline constexpr char HardwareMaster_SessionID[] = "STRING(Hardware)";
inline constexpr char HardwareMaster_SessionInstance[] = "UI8(1)";

struct HardwareMaster {
    Hardware* m_Hardware;
    wComSession* m_Session;  // its session for "Discover", or NULL while there is none
    StateMachineWorker* m_Task;
    uint8_t m_TimerAdded;
    uint8_t m_ClockPending;   // a time request waits for the time client to be free
    uint64_t m_ClockRetryAt;  // monotonic ms
};
static_assert(std::is_trivially_copyable_v<HardwareMaster>);

// Stores the model, opens its session on the shared points' device (g_Z2EZDevice; none without
// that device or its rOzo device; -1 when it cannot be opened), creates the priority task (-2
// when it cannot be made) and the hourly timer (-3). 0. On failure nothing stays made.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hw);
// -1 no memory; else as HardwareMaster_Initialize (the record freed on failure).
[[nodiscard]] int HardwareMaster_InitializePtr(Hardware* hw, HardwareMaster** out);
// Removes the timer, deletes the task, closes its session, and lets go of a time request it is
// waiting for. Safe twice.
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_DisposePtr(HardwareMaster** master);

// The priority task: the link, then the model.
void HardwareMaster_Work(StateMachineWorker* task, uint64_t now);
// The hourly timer: starts one network time request.
void HardwareMaster_SchedulerTask(void* master, uint64_t monotonicNow, uint64_t wallNow, uint64_t nextDue);
// The clock agreement (status 0: the time server answered with ntpMS).
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, int status, void* master, uint64_t ntpMS);
// The raw handler of its session: "Discover". 0 not handled, 1 handled.
int HardwareMaster_MessageReceived(void* master, ComMessage* message, uint64_t now);
