/*
 * Carries one large payload as a series of acknowledged segments and rebuilds such a series on the
 * receiving side. Each transfer, in either direction, is an entry in one list, found by direction,
 * peer and packet ID. SendPacket only queues an entry; repeated Work calls then move each entry on
 * by at most one step, so a sender has one segment in flight at a time. Incoming packets pass
 * through PacketReceived, which changes an entry's state or copies data into it. Listed entries
 * are freed by Work or Dispose and not by the packet handlers, so a handler can mark a transfer as
 * over while its buffer is still in use.
 */
#include "network/relay/wNetworkSegmentation.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Memory.h"

namespace {

// Requests, answers and acknowledgements carry this method name, while data segments carry the
// large packet's own method.
constexpr char kMethod[] = "SEG";
constexpr uint8_t kMethodLength = 3;
constexpr uint32_t kSegmentHeader = 6;  // offset and length

// Lays out record, method name, one extra byte and data in a single block, so one free releases
// everything. With a 3-byte method the data starts 4 bytes after the record. The block is zeroed,
// which terminates the method name and starts the cursor and counters at 0. The entry is not
// listed yet, and the caller must set state and direction, since zero already means SendRequest
// and Receiving.
wNetworkSegmentation_Entry* NewEntry(uint32_t methodLength, uint32_t total) {
    const size_t size = sizeof(wNetworkSegmentation_Entry) + methodLength + 1 + total;
    auto* entry = static_cast<wNetworkSegmentation_Entry*>(WAllocator_Calloc(1, size));
    if (!entry) return nullptr;
    auto* bytes = reinterpret_cast<uint8_t*>(entry + 1);
    entry->m_Method = reinterpret_cast<char*>(bytes);
    entry->m_Data = bytes + methodLength + 1;
    entry->m_Total = total;
    entry->m_AckTimeout = wNetworkSegmentation_AckTimeoutS;
    return entry;
}

// Unlinks the entry before releasing it, so the list is not left holding a pointer to freed
// memory. The entry must not be touched after this call.
void FreeEntry(wNetworkSegmentation* segmentation, wNetworkSegmentation_Entry* entry) {
    (void)LinkedList_Remove(&segmentation->m_Entries, entry);
    WAllocator_Free(entry);
}

// The unsigned subtraction keeps working when the clock wraps: since 0xFFFFFFFE and now 5 give 7
// seconds. The limit itself counts as passed.
bool Passed(uint32_t now, uint32_t since, uint32_t seconds) { return static_cast<uint32_t>(now - since) >= seconds; }

// A transfer packet with the large packet's id and header byte to the peer. 0 when it was
// queued; otherwise it is gone and the step is tried again later.
int SendTransferPacket(wNetworkSegmentation* segmentation, uint16_t packetID, uint8_t kind, uint16_t segmentValue,
                       uint8_t headerByte, uint16_t peer, const char* method, uint8_t methodLength,
                       const uint8_t* payload, uint32_t length) {
    DoradozPacket packet;
    if (wNetworkChannel_CreateSegmentPacket(segmentation->m_Channel, &packet, packetID, kind, segmentValue, headerByte,
                                            peer, method, methodLength, length) != 0)
        return 1;
    // A created packet that cannot take the whole payload is cancelled, so a truncated control
    // message does not go out.
    if (DoradozLayer_AddBuffer(&packet, payload, 0, length) != static_cast<int>(length)) {
        wNetworkChannel_CancelPacket(segmentation->m_Channel, &packet);
        return 1;
    }
    return wNetworkChannel_SendPacket(segmentation->m_Channel, &packet, nullptr, 0, nullptr);
}

// Echoes the request's packet ID and header byte back to its source, because the other side finds
// its sending entry by peer and packet ID. A failed send is ignored; the requester's wait for an
// answer then runs out.
void SendAnswer(wNetworkSegmentation* segmentation, const DoradozPacket* request, uint8_t code) {
    const uint8_t payload[2] = {1, code};
    (void)SendTransferPacket(segmentation, request->m_PacketID, Doradoz_Kind_SegmentAnswer, 0, request->m_HeaderByte,
                             request->m_SrcDevice, kMethod, kMethodLength, payload, sizeof(payload));
}

// Only an OK carries the byte count, so it is 4 bytes long and a refusal 2. A failed send is
// ignored here too: the sender times out and repeats the segment, which is accepted and
// acknowledged again.
void SendAck(wNetworkSegmentation* segmentation, const DoradozPacket* segment, uint8_t code, uint16_t length) {
    uint8_t payload[4] = {1, code};
    uint32_t n = 2;
    if (code == wNetworkSegmentation_Code_OK) n += static_cast<uint32_t>(Memory_UInt16ToBuffer(payload + 2, length));
    (void)SendTransferPacket(segmentation, segment->m_PacketID, Doradoz_Kind_SegmentAck, 0, segment->m_HeaderByte,
                             segment->m_SrcDevice, kMethod, kMethodLength, payload, n);
}

// Ignores the entry's state, so the result may be a transfer that is already over and waiting to
// be freed.
wNetworkSegmentation_Entry* Find(wNetworkSegmentation* segmentation, uint8_t direction, uint16_t peer, uint16_t id) {
    wNetworkSegmentation_Entry* entry = nullptr;
    return wNetworkSegmentation_GetSegment(segmentation, direction, peer, id, &entry) == 0 ? entry : nullptr;
}

// Adds up announced totals, not bytes that have arrived, because the full buffer is allocated at
// the request. Finished receptions still count until Work frees them. Four transfers of 262144
// bytes reach the limit of 1048576, and a fifth request is refused meanwhile.
uint32_t ReceivingBytes(wNetworkSegmentation* segmentation) {
    uint32_t total = 0;
    LinkedList_Foreach(&segmentation->m_Entries, node) {
        auto* e = static_cast<wNetworkSegmentation_Entry*>(node->item);
        if (e->m_Direction == wNetworkSegmentation_Receiving) total += e->m_Total;
    }
    return total;
}

// Each index from 0 to 3 has its own limiter, so a flood of one message does not silence the
// others. Both messages about dropped segments share index 3.
bool Allow(wNetworkSegmentation* segmentation, int line) {
    return LogLimit_Allow(&segmentation->m_PacketLog[line], SystemMonotonicMS()) == 1;
}

void Request(wNetworkSegmentation* segmentation, const DoradozPacket* packet) {
    const uint8_t* p = packet->m_Payload;
    const uint32_t n = packet->m_PayloadLength;
    if (n < 1) return;
    // The version is checked before the full length, so a request of another version gets an
    // answer even if its layout is shorter than 6 bytes.
    if (p[0] != 2) {
        if (Allow(segmentation, 0)) std::printf("Received unknown segment request verison!\r\n");
        SendAnswer(segmentation, packet, wNetworkSegmentation_Code_UnknownVersion);
        return;
    }
    // A short version 2 request is dropped without an answer, which leaves its sender to time out.
    if (n < 6) return;
    uint32_t total = 0;
    Memory_ParseUInt32(p + 1, &total);
    if (total == 0) {
        SendAnswer(segmentation, packet, wNetworkSegmentation_Code_NoTotal);
        return;
    }
    // What the peer announces is checked before anything is allocated for it.
    if (total > wNetworkSegmentation_MaxTotal || ReceivingBytes(segmentation) + total > wNetworkSegmentation_MaxReceiving) {
        // Going over either limit is reported with the same code as a failed allocation, so the
        // sender cannot tell them apart.
        SendAnswer(segmentation, packet, wNetworkSegmentation_Code_NoMemory);
        return;
    }
    wNetworkSegmentation_Entry* entry = NewEntry(0, total);
    if (!entry || LinkedList_AddLast(&segmentation->m_Entries, entry) != 0) {
        WAllocator_Free(entry);
        SendAnswer(segmentation, packet, wNetworkSegmentation_Code_NoMemory);
        return;
    }
    entry->m_State = wNetworkSegmentation_Receive;
    entry->m_Direction = wNetworkSegmentation_Receiving;
    entry->m_Peer = packet->m_SrcDevice;
    entry->m_PacketID = packet->m_PacketID;
    // Only the low four bits are kept, so a byte of 0x23 gives kind 3.
    entry->m_Kind = p[5] & 0x0F;
    entry->m_HeaderByte = packet->m_HeaderByte;
    entry->m_LastActivity = SystemMonotonic();
    // Consent goes out last, once the entry is listed and filled in, because segments that find no
    // matching reception are not stored.
    SendAnswer(segmentation, packet, wNetworkSegmentation_Code_OK);
}

// A refusal of the receiver (answer or acknowledgement): version 1 with code 0 is consent.
bool Refused(wNetworkSegmentation_Entry* entry, const uint8_t* p, uint32_t n) {
    // Result 1 stands for a reply that is too short or has an unknown version. Setting NotStarted
    // makes the next Work step report the failure and free the entry, even when the reply was an
    // acknowledgement in the middle of the transfer.
    if (n < 2) {
        entry->m_Result = 1;
        entry->m_State = wNetworkSegmentation_NotStarted;
        return true;
    }
    if (p[0] != 1) {
        std::printf("Received unknown segment response verison!\r\n");
        entry->m_Result = 1;
        entry->m_State = wNetworkSegmentation_NotStarted;
        return true;
    }
    if (p[1] != 0) {
        std::printf("Failed to send segmented packet, receiver responded with: %u\r\n", p[1]);
        // The receiver's own code becomes the result, so the callback sees 13, for example, when
        // the receiver had no memory. A result of 2 can mean an overrun reported by the receiver
        // or a time-out on this side.
        entry->m_Result = p[1];
        entry->m_State = wNetworkSegmentation_NotStarted;
        return true;
    }
    return false;
}

void Answer(wNetworkSegmentation* segmentation, const DoradozPacket* packet) {
    wNetworkSegmentation_Entry* entry =
        Find(segmentation, wNetworkSegmentation_Sending, packet->m_SrcDevice, packet->m_PacketID);
    if (!entry) {
        if (Allow(segmentation, 1)) std::printf("Received unknown segment response ID!\r\n");
        return;
    }
    entry->m_LastActivity = SystemMonotonic();
    if (Refused(entry, packet->m_Payload, packet->m_PayloadLength)) return;
    entry->m_Retries = 0;
    entry->m_Result = 0;
    // Nothing is sent from here; the first segment leaves when Work next reaches the entry.
    entry->m_State = wNetworkSegmentation_SendSegment;
}

// The segment in flight was acknowledged with the receiver's count.
void Acknowledged(wNetworkSegmentation* segmentation, wNetworkSegmentation_Entry* entry, uint16_t length) {
    entry->m_LastActivity = SystemMonotonic();
    // Must be read before the retry count is cleared below. A segment sent three times has 2
    // retries, so up to two more acknowledgements for it may still arrive.
    entry->m_StaleAcks = entry->m_Retries;
    entry->m_PassedAck = 0;
    // The receiver's count moves the cursor, but never past the data.
    const uint32_t left = entry->m_Total - entry->m_Cursor;
    // With a total of 10000 and the cursor at 9216, 784 bytes are left, so a count of 1000 moves
    // the cursor by 784 only.
    entry->m_Cursor += length < left ? length : left;
    entry->m_Progress = static_cast<float>(entry->m_Cursor) / static_cast<float>(entry->m_Total) * 100.0f;
    if (entry->m_Callback)
        entry->m_Callback(segmentation->m_Channel->m_Network, entry, wNetworkSegmentation_Status_Progress, entry->m_User);
    entry->m_Retries = 0;
    // Also set after the last segment; SenderStep then sees the cursor at the total and turns this
    // into Done.
    entry->m_State = wNetworkSegmentation_SendSegment;
}

void Ack(wNetworkSegmentation* segmentation, const DoradozPacket* packet) {
    wNetworkSegmentation_Entry* entry =
        Find(segmentation, wNetworkSegmentation_Sending, packet->m_SrcDevice, packet->m_PacketID);
    if (!entry) {
        if (Allow(segmentation, 2)) std::printf("Received unknown segment safe response ID (%u)!\r\n", packet->m_PacketID);
        return;
    }
    const uint8_t* p = packet->m_Payload;
    // Refusals are handled before stale acknowledgements are counted off, so a refusal ends the
    // transfer even when it answers an extra copy.
    if (Refused(entry, p, packet->m_PayloadLength)) return;
    if (packet->m_PayloadLength < 4) return;
    uint16_t length = 0;
    Memory_ParseUInt16(p + 2, &length);
    // Only the segment in flight is acknowledged. A segment sent again after a time-out may be
    // acknowledged once per copy; the answers come in order, so those after the first are let
    // pass and do not move the cursor over the next segment. When such a copy's answer never
    // comes, the one let pass was the next segment's: its time-out takes it then (Work).
    if (entry->m_StaleAcks > 0) {
        --entry->m_StaleAcks;
        // One is added so that a count of 0 differs from "none": 784 is kept as 785.
        if (entry->m_State == wNetworkSegmentation_WaitAck) entry->m_PassedAck = static_cast<uint32_t>(length) + 1;
        return;
    }
    if (entry->m_State != wNetworkSegmentation_WaitAck) return;
    Acknowledged(segmentation, entry, length);
}

// A response to a segmented request of ours.
void FinishSender(wNetworkSegmentation* segmentation, wNetworkSegmentation_Entry* sender, uint8_t kind) {
    const int status =
        kind == Doradoz_Kind_Response ? wNetworkSegmentation_Status_Response : wNetworkSegmentation_Status_OtherResponse;
    if (sender->m_Callback) sender->m_Callback(segmentation->m_Channel->m_Network, sender, status, sender->m_User);
    // The entry stays listed until SenderStep's default case frees it, without a further callback.
    sender->m_State = wNetworkSegmentation_Finished;
}

int Segment(wNetworkSegmentation* segmentation, DoradozPacket* packet) {
    // A reception that is over waits for the next pass to be freed; it takes no more segments.
    wNetworkSegmentation_Entry* entry = nullptr;
    LinkedList_Foreach(&segmentation->m_Entries, node) {
        auto* e = static_cast<wNetworkSegmentation_Entry*>(node->item);
        // The state is part of this search, unlike in Find, so a finished reception with the same
        // peer and packet ID cannot hide a newer one that is still open.
        if (e->m_Direction == wNetworkSegmentation_Receiving && e->m_State == wNetworkSegmentation_Receive &&
            e->m_Peer == packet->m_SrcDevice && e->m_PacketID == packet->m_PacketID) {
            entry = e;
            break;
        }
    }
    if (!entry) {
        // A response marked as a last segment can arrive with no reception open. It still
        // completes the request that waits under the same peer and packet ID; anything else is
        // left to the channel.
        if (Doradoz_IsResponseKind(packet->m_Kind)) {
            wNetworkSegmentation_Entry* sender =
                Find(segmentation, wNetworkSegmentation_Sending, packet->m_SrcDevice, packet->m_PacketID);
            if (sender) {
                FinishSender(segmentation, sender, packet->m_Kind);
                return 1;
            }
        }
        return 0;
    }
    // Refreshed before the checks below, so even a segment dropped for a gap keeps the reception
    // from timing out.
    entry->m_LastActivity = SystemMonotonic();
    const uint8_t* p = packet->m_Payload;
    const uint32_t n = packet->m_PayloadLength;
    uint32_t offset = 0;
    uint16_t length = 0;
    // A payload shorter than the header leaves both values at 0 and is rejected by the length test
    // below. That test runs first, so the subtraction after it cannot wrap. The sum is taken in 64
    // bits: offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and pass as in range.
    if (n >= kSegmentHeader) {
        Memory_ParseUInt32(p, &offset);
        Memory_ParseUInt16(p + 4, &length);
    }
    // Every count is checked against the payload and the announced total before a byte is copied.
    if (n < kSegmentHeader || n - kSegmentHeader < length ||
        static_cast<uint64_t>(offset) + length > entry->m_Total) {
        std::printf("Segment buffer overrun detected and avoided!\r\n");
        entry->m_Result = wNetworkSegmentation_Code_Overrun;
        // Any state other than Receive makes ReceiverStep free the entry on its next step.
        entry->m_State = wNetworkSegmentation_NotStarted;
        SendAck(segmentation, packet, wNetworkSegmentation_Code_Overrun, 0);
        return 0;
    }
    // Segments come in order, one at a time; a repeated one is taken again, one after a gap is
    // not: what goes on must be the whole payload, never one with a hole left as zeros.
    if (offset > entry->m_Cursor) {
        if (Allow(segmentation, 3)) std::printf("Segment at %u dropped: %u bytes received so far\r\n", offset, entry->m_Cursor);
        // No acknowledgement is sent for a segment after a gap, so its sender does not advance
        // past it.
        return 1;
    }
    if (length) std::memcpy(entry->m_Data + offset, p + kSegmentHeader, length);
    // The cursor only moves forward. When the segment at offset 0 with 9216 bytes is repeated
    // while the cursor is at 18432, the bytes are copied again and the cursor stays.
    if (offset + length > entry->m_Cursor) entry->m_Cursor = offset + length;
    // Reports this segment's length, not the running total, because the sender adds the count to
    // its own cursor. Repeats are acknowledged too, which lets a sender go on after a lost
    // acknowledgement.
    SendAck(segmentation, packet, wNetworkSegmentation_Code_OK, length);
    if (packet->m_Kind == Doradoz_Kind_Segment) return 1;
    if (entry->m_Cursor != entry->m_Total) {
        if (Allow(segmentation, 3)) std::printf("Segment at %u dropped: %u bytes received so far\r\n", offset, entry->m_Cursor);
        return 1;
    }

    // The packet now points into the entry's buffer, and its kind and segment value are rewritten
    // so that it reads as an ordinary unsegmented packet. Done stops later segments from writing
    // to that buffer, and the next Work step on the entry frees it.
    packet->m_Payload = entry->m_Data;
    packet->m_PayloadLength = entry->m_Total;
    packet->m_Kind = static_cast<uint8_t>(entry->m_Kind);
    packet->m_SegmentValue = 0;
    entry->m_State = wNetworkSegmentation_Done;
    wNetworkSegmentation_Entry* sender =
        Find(segmentation, wNetworkSegmentation_Sending, packet->m_SrcDevice, packet->m_PacketID);
    // The rebuilt packet may belong to a large request sent from here, as both share peer and
    // packet ID. The sender's callback is then told and the packet counts as consumed.
    if (sender) {
        FinishSender(segmentation, sender, packet->m_Kind);
        return 1;
    }
    return 0;
}

// One step of a sending entry; false when the entry was freed.
bool SenderStep(wNetworkSegmentation* segmentation, wNetworkSegmentation_Entry* entry, uint32_t now) {
    wNetworkSubLayer* network = segmentation->m_Channel->m_Network;
    switch (entry->m_State) {
    case wNetworkSegmentation_SendRequest: {
        uint8_t payload[6] = {2};
        Memory_UInt32ToBuffer(payload + 1, entry->m_Total);
        payload[5] = static_cast<uint8_t>(entry->m_Kind);
        // The state moves on first: a local receiver answers while the request is being sent.
        entry->m_LastActivity = now;
        entry->m_Retries = 0;
        entry->m_State = wNetworkSegmentation_WaitAnswer;
        // A request that could not be queued returns to SendRequest and is tried on the next pass;
        // these attempts are not counted.
        if (SendTransferPacket(segmentation, entry->m_PacketID, Doradoz_Kind_SegmentRequest, 0, entry->m_HeaderByte,
                               entry->m_Peer, kMethod, kMethodLength, payload, sizeof(payload)) != 0)
            entry->m_State = wNetworkSegmentation_SendRequest;
        return true;
    }
    case wNetworkSegmentation_WaitAnswer:
        // The request is not repeated once it has been queued: without an answer in time the
        // transfer ends with result 2.
        if (Passed(now, entry->m_LastActivity, entry->m_AckTimeout)) {
            entry->m_Result = 2;
            entry->m_State = wNetworkSegmentation_NotStarted;
        }
        return true;
    case wNetworkSegmentation_SendSegment: {
        if (entry->m_Cursor >= entry->m_Total) {
            entry->m_Result = 0;
            entry->m_State = wNetworkSegmentation_Done;
            return true;
        }
        // The segment value counts the segments left, including this one, by rounding up. A total
        // of 20000 goes out as 9216, 9216 and 1568 bytes with values 3, 2 and 1. Only the last one
        // carries the large packet's own kind, which tells the receiver that the payload should be
        // complete.
        const uint32_t remaining = entry->m_Total - entry->m_Cursor;
        const uint32_t length = remaining < wNetworkSegmentation_SegmentSize ? remaining : wNetworkSegmentation_SegmentSize;
        const auto segmentValue =
            static_cast<uint16_t>((remaining + wNetworkSegmentation_SegmentSize - 1) / wNetworkSegmentation_SegmentSize);
        const uint8_t kind = segmentValue >= 2 ? static_cast<uint8_t>(Doradoz_Kind_Segment) : static_cast<uint8_t>(entry->m_Kind);
        DoradozPacket packet;
        // If no packet can be created, the state stays SendSegment and the same segment is tried
        // on the next pass.
        if (wNetworkChannel_CreateSegmentPacket(segmentation->m_Channel, &packet, entry->m_PacketID, kind, segmentValue,
                                                entry->m_HeaderByte, entry->m_Peer, entry->m_Method,
                                                entry->m_MethodLength, kSegmentHeader + length) != 0)
            return true;
        DoradozLayer_AddUInt32(&packet, entry->m_Cursor);
        DoradozLayer_AddUInt16(&packet, static_cast<uint16_t>(length));
        DoradozLayer_AddBuffer(&packet, entry->m_Data, entry->m_Cursor, length);
        entry->m_LastActivity = now;
        // Set before sending, because a local receiver may acknowledge during the send, and Ack
        // ignores a count that arrives in any state but WaitAck.
        entry->m_State = wNetworkSegmentation_WaitAck;
        if (wNetworkChannel_SendPacket(segmentation->m_Channel, &packet, nullptr, 0, nullptr) != 0)
            entry->m_State = wNetworkSegmentation_SendSegment;
        return true;
    }
    case wNetworkSegmentation_WaitAck:
        if (!Passed(now, entry->m_LastActivity, entry->m_AckTimeout)) return true;
        // An acknowledgement that was let pass is used before a retry is spent; subtracting 1
        // restores the count, so 785 becomes 784 again.
        if (entry->m_PassedAck != 0) {
            Acknowledged(segmentation, entry, static_cast<uint16_t>(entry->m_PassedAck - 1));
            return true;
        }
        // Two retries mean three sends in all. The third time-out in a row ends the transfer,
        // after about 30 seconds without an acknowledgement.
        if (entry->m_Retries < wNetworkSegmentation_MaxRetries) {
            std::printf("Failed to send segment, trying again...\r\n");
            ++entry->m_Retries;
            entry->m_State = wNetworkSegmentation_SendSegment;
        } else {
            std::printf("Failed to send segment, does not try again!\r\n");
            entry->m_Result = 2;
            entry->m_State = wNetworkSegmentation_BrokenOff;
        }
        return true;
    case wNetworkSegmentation_Done:
        if (entry->m_Callback) entry->m_Callback(network, nullptr, wNetworkSegmentation_Status_Done, entry->m_User);
        // A request keeps its entry after the last acknowledgement so that the response can be
        // matched to it. The response time-out starts here, not when the transfer was queued.
        // Other kinds are finished and freed at once.
        if (Doradoz_IsRequestKind(static_cast<uint8_t>(entry->m_Kind))) {
            entry->m_LastActivity = now;
            entry->m_State = wNetworkSegmentation_WaitResponse;
            return true;
        }
        FreeEntry(segmentation, entry);
        return false;
    case wNetworkSegmentation_WaitResponse:
        if (Passed(now, entry->m_LastActivity, entry->m_ResponseTimeout)) {
            // Result 3 tells a missing response apart from a missing acknowledgement, which gives
            // 2 under the same status.
            entry->m_Result = 3;
            entry->m_State = wNetworkSegmentation_BrokenOff;
        }
        return true;
    case wNetworkSegmentation_NotStarted:
        // The callback gets a pointer into the entry, which is freed right afterwards, so the
        // result must be read during the call.
        if (entry->m_Callback)
            entry->m_Callback(network, &entry->m_Result, wNetworkSegmentation_Status_NotStarted, entry->m_User);
        FreeEntry(segmentation, entry);
        return false;
    case wNetworkSegmentation_BrokenOff:
        if (entry->m_Callback)
            entry->m_Callback(network, &entry->m_Result, wNetworkSegmentation_Status_Broken, entry->m_User);
        FreeEntry(segmentation, entry);
        return false;
    default:
        // Finished entries end here; their callback already ran in FinishSender.
        FreeEntry(segmentation, entry);
        return false;
    }
}

// A reception that times out is marked in one pass and freed in the next. Every state but Receive
// leads straight to the free, including Done, whose buffer may have been handed out as a packet
// payload. No callback runs for receptions.
void ReceiverStep(wNetworkSegmentation* segmentation, wNetworkSegmentation_Entry* entry, uint32_t now) {
    if (entry->m_State == wNetworkSegmentation_Receive) {
        if (Passed(now, entry->m_LastActivity, entry->m_AckTimeout)) {
            entry->m_Result = 2;
            entry->m_State = wNetworkSegmentation_BrokenOff;
        }
        return;
    }
    FreeEntry(segmentation, entry);
}

}  // namespace

// Keeps only a pointer to the channel, which must therefore stay valid as long as transfers are
// worked on.
int wNetworkSegmentation_Initialize(wNetworkSegmentation* segmentation, wNetworkChannel* channel) {
    segmentation->m_Channel = channel;
    for (LogLimit& limit : segmentation->m_PacketLog) limit = LogLimit{};
    return LinkedList_Initialize(&segmentation->m_Entries) == 0 ? 0 : -1;
}

int wNetworkSegmentation_InitializePtr(wNetworkChannel* channel, wNetworkSegmentation** out) {
    *out = nullptr;
    auto* segmentation = static_cast<wNetworkSegmentation*>(WAllocator_Calloc(1, sizeof(wNetworkSegmentation)));
    if (!segmentation) return -1;
    if (wNetworkSegmentation_Initialize(segmentation, channel) != 0) {
        WAllocator_Free(segmentation);
        return -1;
    }
    *out = segmentation;
    return 0;
}

// Copies what it needs and queues the transfer; the announcement goes out on a later Work call.
// The requested length becomes the total, and at most that much of the present payload is copied.
// If 10000 bytes were requested and 9500 are present, the last 500 are sent as zeros.
int wNetworkSegmentation_SendPacket(wNetworkSegmentation* segmentation, const DoradozPacket* packet,
                                    wNetworkChannel_StatusCallback callback, uint32_t timeoutS, void* user) {
    const uint32_t total = packet->m_RequestedPayloadLength;
    wNetworkSegmentation_Entry* entry = NewEntry(packet->m_MethodLength, total);
    if (!entry) return -1;
    entry->m_State = wNetworkSegmentation_SendRequest;
    entry->m_Direction = wNetworkSegmentation_Sending;
    entry->m_Peer = packet->m_DestDevice;
    entry->m_PacketID = packet->m_PacketID;
    entry->m_LastActivity = SystemMonotonic();
    // A time-out of 0 becomes 1 second, since with 0 the wait for a response would end at its
    // first check.
    entry->m_ResponseTimeout = timeoutS ? timeoutS : 1;
    entry->m_Kind = packet->m_Kind;
    entry->m_HeaderByte = packet->m_HeaderByte;
    entry->m_MethodLength = packet->m_MethodLength;
    if (packet->m_MethodLength) std::memcpy(entry->m_Method, packet->m_Method, packet->m_MethodLength);
    entry->m_User = user;
    entry->m_Callback = callback;
    const uint32_t declared = packet->m_PayloadLength;
    const uint32_t copy = total < declared ? total : declared;
    if (copy && packet->m_Payload) std::memcpy(entry->m_Data, packet->m_Payload, copy);
    if (LinkedList_AddLast(&segmentation->m_Entries, entry) != 0) {
        // Freed directly rather than through FreeEntry, because the entry did not get into the
        // list.
        WAllocator_Free(entry);
        return -2;
    }
    return 0;
}

int wNetworkSegmentation_PacketReceived(wNetworkSegmentation* segmentation, DoradozPacket* packet) {
    switch (packet->m_Kind) {
    case Doradoz_Kind_SegmentRequest:
        Request(segmentation, packet);
        return 1;
    case Doradoz_Kind_SegmentAnswer:
        Answer(segmentation, packet);
        return 1;
    case Doradoz_Kind_SegmentAck:
        Ack(segmentation, packet);
        return 1;
    default:
        break;
    }
    // The count marks a segment: 2 or more for the segment kind, exactly 1 for any other kind,
    // which is then the last segment. Everything else returns 0 and stays with the channel.
    const bool segment = packet->m_Kind == Doradoz_Kind_Segment ? packet->m_SegmentValue >= 2 : packet->m_SegmentValue == 1;
    if (!segment) return 0;
    return Segment(segmentation, packet);
}

// Direction is part of the key because a large request and its large response use the same peer
// and packet ID. The first match in list order wins, and the output is null when there is none.
int wNetworkSegmentation_GetSegment(wNetworkSegmentation* segmentation, uint8_t direction, uint16_t peer,
                                    uint16_t packetID, wNetworkSegmentation_Entry** out) {
    LinkedList_Foreach(&segmentation->m_Entries, node) {
        auto* e = static_cast<wNetworkSegmentation_Entry*>(node->item);
        if (e->m_Direction == direction && e->m_Peer == peer && e->m_PacketID == packetID) {
            *out = e;
            return 0;
        }
    }
    *out = nullptr;
    return 1;
}

void wNetworkSegmentation_Work(wNetworkSegmentation* segmentation) {
    // The time is read once, so all entries in a pass are measured against the same second.
    const uint32_t now = SystemMonotonic();
    LinkedList_Foreach(&segmentation->m_Entries, node) {
        auto* entry = static_cast<wNetworkSegmentation_Entry*>(node->item);
        if (entry->m_Direction == wNetworkSegmentation_Sending) (void)SenderStep(segmentation, entry, now);
        else ReceiverStep(segmentation, entry, now);
    }
}

// Frees transfers in any state without running their callbacks, so a sender still waiting gets no
// final status.
void wNetworkSegmentation_Dispose(wNetworkSegmentation* segmentation) {
    while (void* entry = LinkedList_RemoveFirst(&segmentation->m_Entries)) WAllocator_Free(entry);
    LinkedList_Dispose(&segmentation->m_Entries);
}

void wNetworkSegmentation_DisposePtr(wNetworkSegmentation** segmentation) {
    // Accepts a null argument or an already cleared pointer, so a second call does nothing.
    if (!segmentation || !*segmentation) return;
    wNetworkSegmentation_Dispose(*segmentation);
    WAllocator_Free(*segmentation);
    *segmentation = nullptr;
}
