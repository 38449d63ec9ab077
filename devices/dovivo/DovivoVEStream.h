#pragma once
// DovivoVEStream: one client's stream of a time-series store, on a session spawned from the
// device's session (second value: the stream id; bound to the client). The client sets a time
// frame and receives the frame's samples, coarse to fine, in "Frame" messages; a heartbeat at
// least every 10 s keeps the stream, which ends 10 s after the last one.
//
// On the stream session (bodies begin with a u8 version):
//   "Heartbeat"  (binary)  answer u8 1
//   "SetFrame"   u8 1, u64 from ms, u64 to ms. Answer u8 1, i8 status: 0, then a "StartFrame"
//                follows; -1 another version; -2 the frame was refused (short body, to before
//                from, or the "rights" text does not grant the requester R)
//   JSON "Discover"  {"version": 1}
// From the stream to the client (type 5, time-out 1000 ms, one try):
//   "StartFrame"  u8 1
//   "Frame"       u8 2, then samples (u64 slot time ms, ComValue) while the body is shorter than
//                 350 bytes; one at most every 100 ms
//   "EndFrame"    u8 1, once every slot of the frame was visited
//
// The walk: for a frame of n slots, slot 0, slot n - 1, then the slots between level by level,
// each level halving the step, left to right (n = 9: 0, 8, 4, 2, 6, 1, 3, 5, 7); every slot once.
// A "Frame" looks at DovivoVEStream_LookupsPerFrame slots at most, so that a frame over a long
// empty stretch never holds the task up; a "Frame" that found nothing is not sent.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"

struct ComMessage;
struct DovivoVE;
struct DovivoVEDevice;
struct json_t;
struct wComSession;

inline constexpr uint64_t DovivoVEStream_LifeMS = 10000;
inline constexpr uint64_t DovivoVEStream_FrameGapMS = 100;
inline constexpr uint32_t DovivoVEStream_FrameBodyBytes = 350;
inline constexpr uint32_t DovivoVEStream_LookupsPerFrame = 512;

struct DovivoVEStream {
    DovivoVEDevice* m_Device;
    DovivoVE* m_Store;
    ComValue m_Remote;         // the client: the "Connect" request's source
    uuid m_ID;                 // the stream id
    ComValue m_IDValue;        // the same as a UUID value
    wComSession* m_Session;
    uint64_t m_Deadline;       // monotonic ms; 0 until the first work
    uint64_t m_FrameStart;     // the frame's first slot time
    uint64_t m_FrameEnd;       // exclusive
    uint64_t m_SlotCount;
    uint64_t m_NextFrameTime;  // monotonic ms
    uint64_t m_WalkIndex;      // the next slot of the current level
    uint64_t m_WalkStep;       // 0 while the two ends are due
    uint8_t m_WalkEnds;        // the ends visited: 0, 1 or 2
    uint8_t m_Sending;
    uint8_t m_Done;
};
static_assert(std::is_trivially_copyable_v<DovivoVEStream>);

// 0; -1 no memory; -2 DovivoVEStream_Initialize failed.
[[nodiscard]] int DovivoVEStream_InitializePtr(DovivoVEDevice* device, DovivoVE* store, const ComValue* remote,
                                               DovivoVEStream** out);
// A random stream id and the spawned session. 0; -1 the device has no session; -2 spawning failed.
int DovivoVEStream_Initialize(DovivoVEStream* stream, DovivoVEDevice* device, DovivoVE* store, const ComValue* remote);
// Sets the frame on the store's grid: start = from rounded down, end = to rounded down + one
// interval; restarts the walk ("SetFrame: %llu - %llu totalPoints: %u\r\n"). 0; -1 to is before
// from; -2 the store has no interval.
int DovivoVEStream_SetFrame(DovivoVEStream* stream, uint64_t fromMS, uint64_t toMS);
// The walk's next slot index into *index: 1, or 0 when the frame is done.
int DovivoVEStream_NextSlot(DovivoVEStream* stream, uint64_t* index);
// Adds the next samples of the walk: 1 when the frame is finished, else 0.
int DovivoVEStream_SetFrameBuffer(DovivoVEStream* stream, Buffer* buffer);
// Each: 0; -1 the message was not created; -2 the send failed. SendNextFrame answers 1 when the
// walk found nothing to send this time.
int DovivoVEStream_SendStartFrame(DovivoVEStream* stream);
int DovivoVEStream_SendNextFrame(DovivoVEStream* stream);
int DovivoVEStream_SendEndFrame(DovivoVEStream* stream);
// 1 when the stream has outlived its last heartbeat (the device destroys it), else 0.
int DovivoVEStream_Work(DovivoVEStream* stream, uint64_t now);
int DovivoVEStream_MessageReceived(void* stream, ComMessage* message, uint64_t now);
int DovivoVEStream_JSONMessageReceived(void* stream, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// Unspawns the session. Safe twice.
void DovivoVEStream_Dispose(DovivoVEStream* stream);
void DovivoVEStream_DisposePtr(DovivoVEStream** stream);
