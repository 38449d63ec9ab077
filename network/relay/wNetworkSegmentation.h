#pragma once
// wNetworkSegmentation: channel payloads too large for one relay packet (9223 bytes or more).
//
// The sender announces the transfer with a kind-12 "SEG" request {u8 version 2, u32 total, u8
// kind of the large packet}, which the receiver answers (kind 13) {u8 1, u8 code: 0 accepted,
// 11 unknown version, 12 total 0, 13 no memory}; then each segment of at most 9216 bytes goes
// out as {u32 offset, u16 length, bytes} (kind 14 with the count of segments still to come, the
// last one with the large packet's kind and count 1) and is acknowledged (kind 15) {u8 1, u8 0,
// u16 length}, or {u8 1, u8 2} when it would run past the announced total. The receiver hands
// the reassembled payload to the channel as one packet of the announced kind.
//
// A segment unacknowledged for 10 s is sent again twice, then the transfer ends; a receiver that
// hears nothing for 10 s drops its transfer. Announced totals are capped before anything is
// allocated for them. Times are whole monotonic seconds.
#include <cstdint>

#include "core/util/LinkedList.h"
#include "core/util/LogLimit.h"
#include "network/relay/wNetworkChannel.h"

inline constexpr uint32_t wNetworkSegmentation_SegmentSize = 9216;
inline constexpr uint32_t wNetworkSegmentation_AckTimeoutS = 10;
inline constexpr uint8_t wNetworkSegmentation_MaxRetries = 2;
// What a peer may announce: one transfer, and all transfers of a channel being received at once.
inline constexpr uint32_t wNetworkSegmentation_MaxTotal = 256u * 1024u;
inline constexpr uint32_t wNetworkSegmentation_MaxReceiving = 1024u * 1024u;

inline constexpr uint8_t wNetworkSegmentation_Sending = 1;
inline constexpr uint8_t wNetworkSegmentation_Receiving = 0;

// Answer and acknowledgement codes.
inline constexpr uint8_t wNetworkSegmentation_Code_OK = 0;
inline constexpr uint8_t wNetworkSegmentation_Code_Overrun = 2;
inline constexpr uint8_t wNetworkSegmentation_Code_UnknownVersion = 11;
inline constexpr uint8_t wNetworkSegmentation_Code_NoTotal = 12;
inline constexpr uint8_t wNetworkSegmentation_Code_NoMemory = 13;

// Status values for the sender's callback.
inline constexpr int wNetworkSegmentation_Status_Done = 1;          // second argument NULL
inline constexpr int wNetworkSegmentation_Status_Response = 3;      // the entry
inline constexpr int wNetworkSegmentation_Status_OtherResponse = 4; // the entry
inline constexpr int wNetworkSegmentation_Status_Broken = 5;        // pointer to the result code
inline constexpr int wNetworkSegmentation_Status_NotStarted = 6;    // pointer to the result code
inline constexpr int wNetworkSegmentation_Status_Progress = 7;      // the entry

enum wNetworkSegmentation_State : uint32_t {
    wNetworkSegmentation_SendRequest = 0,
    wNetworkSegmentation_WaitAnswer = 1,
    wNetworkSegmentation_NotStarted = 2,
    wNetworkSegmentation_BrokenOff = 3,
    wNetworkSegmentation_SendSegment = 4,
    wNetworkSegmentation_WaitAck = 5,
    wNetworkSegmentation_Receive = 6,
    wNetworkSegmentation_Done = 7,
    wNetworkSegmentation_WaitResponse = 8,
    wNetworkSegmentation_Finished = 9,
};

// One transfer; the record, the method name and the data buffer are one allocation.
struct wNetworkSegmentation_Entry {
    uint32_t m_State;
    uint8_t m_Direction;
    uint16_t m_Peer;      // sending: the destination; receiving: the source
    uint16_t m_PacketID;  // of the large packet
    uint32_t m_LastActivity;
    uint32_t m_ResponseTimeout;
    uint32_t m_AckTimeout;
    uint8_t m_Retries;
    uint8_t m_StaleAcks;  // sending: acknowledgements still due for extra copies of a segment
    uint32_t m_PassedAck; // sending: 1 + the count of one let pass while waiting, 0 none
    uint8_t m_Result;
    uint32_t m_Kind;  // of the large packet
    uint8_t m_HeaderByte;
    char* m_Method;
    uint8_t m_MethodLength;
    void* m_User;
    wNetworkChannel_StatusCallback m_Callback;
    uint8_t* m_Data;
    uint32_t m_Total;
    uint32_t m_Cursor;  // sending: the first byte not yet acknowledged; receiving: not yet received
    float m_Progress;   // percent
};

struct wNetworkSegmentation {
    wNetworkChannel* m_Channel;
    LinkedList m_Entries;  // owned
    // The lines any packet can cause (an unknown request version, unknown transfer IDs, a segment
    // after a gap), each
    // at most once a second.
    LogLimit m_PacketLog[4];
};

int wNetworkSegmentation_Initialize(wNetworkSegmentation* segmentation, wNetworkChannel* channel);
// 0; -1 no memory.
int wNetworkSegmentation_InitializePtr(wNetworkChannel* channel, wNetworkSegmentation** out);
// Takes a copy of the started packet's method and requested payload as a new transfer; the
// caller frees the packet. 0; -1 no memory; -2 the entry cannot be listed.
int wNetworkSegmentation_SendPacket(wNetworkSegmentation* segmentation, const DoradozPacket* packet,
                                    wNetworkChannel_StatusCallback callback, uint32_t timeoutS, void* user);
// 1 when segmentation consumed the packet; 0 when the channel goes on with it (its payload may
// have become a reassembled one, valid until the next work call).
int wNetworkSegmentation_PacketReceived(wNetworkSegmentation* segmentation, DoradozPacket* packet);
// 0 found; 1 not found.
int wNetworkSegmentation_GetSegment(wNetworkSegmentation* segmentation, uint8_t direction, uint16_t peer,
                                    uint16_t packetID, wNetworkSegmentation_Entry** out);
void wNetworkSegmentation_Work(wNetworkSegmentation* segmentation);
void wNetworkSegmentation_Dispose(wNetworkSegmentation* segmentation);
void wNetworkSegmentation_DisposePtr(wNetworkSegmentation** segmentation);
