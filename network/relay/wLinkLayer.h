#pragma once
// wLinkLayer: WebSocket (RFC 6455, version 13) over a wPhysicalLayer, the link of the relay client.
//
// Client role: writes the upgrade request for "/Doradoz" (the Host value and the fixed key are the
// settings relay_ws_host and relay_ws_key), checks the server's answer and its accept value, then
// exchanges frames. Server role: reads an upgrade request and answers it (the path "/bs64" turns
// on base64 mode, in which payloads travel as base64 text in text frames).
//
// Outgoing messages live in 128 slots: an upper layer reserves one (wLinkLayer_CreateMessage),
// writes its payload at the slot's cursor and queues it; frames go out in the order they were
// queued (an answer and the acknowledgement behind it must not swap places, whatever slots they
// took); the slot's status callback reports 0 when
// its frame starts to go out and 1 (written) or 2 (failed) at the end, after which the slot is
// free again. The last 3 slots are kept for class-3 messages (the relay's control packets).
//
// Incoming frames are parsed byte by byte; a text or binary message of at most 10240 bytes is
// handed to the message callback and freed after it; longer frames are read past and dropped,
// up to 1 MiB: a frame read past beyond that, or one that has not ended 10 s after it began,
// breaks the link (error 12 until it is reset), so that a peer cannot keep it busy for ever.
// Fragmented frames are not supported. Pings are sent every 2 s; pings from the peer are not
// answered. Times are whole monotonic seconds. One wLinkLayer_Work call per pass of the owner's
// task; each reads at most 128 bytes and makes at most one frame write (plus a ping).
#include <cstdint>
#include <type_traits>

#include "core/util/LogLimit.h"
#include "network/relay/wPhysicalLayer.h"

inline constexpr int wLinkLayer_SlotCount = 128;
inline constexpr int wLinkLayer_OrdinarySlots = 125;  // what classes other than 3 may take
inline constexpr uint32_t wLinkLayer_ClassControl = 3;
inline constexpr uint32_t wLinkLayer_ClassData = 2;
inline constexpr uint32_t wLinkLayer_ReadBufferSize = 128;
inline constexpr uint32_t wLinkLayer_FrameReadChunk = 127;
inline constexpr uint64_t wLinkLayer_MaxReceivePayload = 10240;
inline constexpr uint32_t wLinkLayer_PingIntervalS = 2;
inline constexpr uint32_t wLinkLayer_SilenceS = 20;         // no byte for longer: error 5
inline constexpr uint64_t wLinkLayer_MaxSkip = 1u << 20;    // an oversized frame read past beyond this: error 12
inline constexpr uint32_t wLinkLayer_FrameTimeS = 10;       // a frame not ended this long after it began: error 12
inline constexpr uint32_t wLinkLayer_HandshakeStallS = 5;   // handshake write without progress: error 6
inline constexpr uint32_t wLinkLayer_LineRoom = 1024;       // a handshake line keeps at most 1022 characters
inline constexpr uint32_t wLinkLayer_LineKeep = 1022;
inline constexpr uint32_t wLinkLayer_KeyLength = 24;        // base64 of the 16-byte key
inline constexpr uint32_t wLinkLayer_AcceptLength = 28;     // base64 of a SHA-1 digest
inline constexpr char wLinkLayer_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr char wLinkLayer_RequestPath[] = "/Doradoz";

// Link states.
inline constexpr int wLinkLayer_State_ReadHandshake = 0;
inline constexpr int wLinkLayer_State_WriteHandshake = 1;
inline constexpr int wLinkLayer_State_Connected = 2;

inline constexpr uint8_t wLinkLayer_Role_Client = 1;
inline constexpr uint8_t wLinkLayer_Role_Server = 0;

// wLinkLayer_Work results.
enum wLinkLayer_Error : int {
    wLinkLayer_OK = 0,
    wLinkLayer_Error_Closed = 1,          // close frame received
    wLinkLayer_Error_Ping = 4,            // ping not written in full
    wLinkLayer_Error_Silence = 5,         // no byte for more than 20 s
    wLinkLayer_Error_HandshakeStall = 6,  // handshake write without progress for more than 5 s
    wLinkLayer_Error_Write = 7,
    wLinkLayer_Error_ShortLine = 8,       // handshake line too short, request line without a path
    wLinkLayer_Error_BadHandshake = 9,
    wLinkLayer_Error_HandshakeAlloc = 10,
    wLinkLayer_Error_Read = 11,
    wLinkLayer_Error_FrameTooLong = 12,   // a frame read past beyond 1 MiB, or not ended within 10 s
};

// Slot status reports.
inline constexpr int wLinkLayer_Status_Started = 0;
inline constexpr int wLinkLayer_Status_Written = 1;
inline constexpr int wLinkLayer_Status_Failed = 2;

// Frame reader states.
enum wLinkLayer_ReaderState : uint32_t {
    wLinkLayer_Read_Header = 0,
    wLinkLayer_Read_Length = 1,
    wLinkLayer_Read_ExtendedLength = 2,
    wLinkLayer_Read_MaskKey = 3,
    wLinkLayer_Read_Payload = 4,
    wLinkLayer_Read_Skip = 5,
};

struct wLinkLayer_Message;
typedef void (*wLinkLayer_StatusCallback)(wLinkLayer_Message* slot, int status);

// One outgoing message slot, or the message being received.
// Outgoing: m_Start holds m_HeaderSize bytes of frame header space and then the payload; while the
// slot is filled m_Cursor is where the payload goes and m_Remaining the payload length; once its
// frame is written m_Cursor walks the whole frame and m_Remaining counts what is left of it.
// Received: m_Start is the payload (NULL for an empty one), m_Remaining its length, m_Position
// the bytes stored so far.
struct wLinkLayer_Message {
    void* m_User;  // for the status callback
    uint32_t m_Class;
    uint8_t* m_Start;  // NULL = free slot
    uint8_t* m_Cursor;
    uint64_t m_Remaining;
    uint64_t m_Position;
    uint8_t m_Queued;
    uint8_t m_Sending;
    uint8_t m_HeaderSize;
    uint8_t m_Mask[4];
    uint8_t m_Text;
    wLinkLayer_StatusCallback m_Callback;
    uint8_t m_Received;
    uint32_t m_Sequence;  // queue order: frames go out in the order their slots were queued
};
static_assert(std::is_trivially_copyable_v<wLinkLayer_Message>);

struct wLinkLayer_Handshake {
    uint8_t m_Phase;  // 0 before the status or request line
    char m_Path[wLinkLayer_LineRoom];
    char m_Line[wLinkLayer_LineRoom];
    uint32_t m_LineCursor;
    char m_Key[wLinkLayer_LineRoom + sizeof(wLinkLayer_GUID)];  // key text and GUID
    uint32_t m_KeyLength;
    char m_Accept[wLinkLayer_LineRoom];
    uint32_t m_AcceptLength;
    char m_Origin[wLinkLayer_LineRoom];
    uint8_t* m_Out;  // the request or answer being written
    uint32_t m_OutCursor;
    uint32_t m_OutLeft;
    uint8_t m_ConnectionSeen;
    uint8_t m_UpgradeSeen;
};

struct wLinkLayer_Reader {
    uint32_t m_State;
    uint8_t m_Opcode;
    uint8_t m_Masked;
    uint8_t m_Mask[4];
    uint8_t m_MaskCount;
    uint8_t m_Extended[8];
    uint8_t m_ExtendedExpected;  // 2 or 8
    uint8_t m_ExtendedCount;
    uint8_t m_Skip;
    uint8_t m_Overrun;    // a frame went on too long: every read fails until the link is reset
    uint32_t m_Started;   // when the frame being read began (monotonic seconds)
    wLinkLayer_Message m_Message;
};
static_assert(std::is_trivially_copyable_v<wLinkLayer_Reader>);

typedef void (*wLinkLayer_MessageCallback)(void* user, wLinkLayer_Message* message);

struct wLinkLayer {
    wPhysicalLayer* m_Physical;
    int m_State;
    uint8_t m_Role;
    uint8_t m_Mask;    // outgoing frames are masked
    uint8_t m_Base64;  // payloads travel as base64 text in text frames
    wLinkLayer_Handshake* m_Handshake;
    uint8_t m_ReadBuffer[wLinkLayer_ReadBufferSize];
    wLinkLayer_Reader m_Reader;
    wLinkLayer_MessageCallback m_Callback;
    uint32_t m_LastPing;
    uint32_t m_LastWrite;
    uint32_t m_LastRead;
    wLinkLayer_Message m_Slots[wLinkLayer_SlotCount];
    uint8_t m_SlotsInUse;
    wLinkLayer_Message* m_Current;  // the slot whose frame is being written
    uint8_t m_NextSlot;             // the slot after the one written last
    void* m_User;                   // for the message callback
    uint32_t m_QueueCounter;        // sequence of the next queued slot
    LogLimit m_DiscardedLog;        // "Message discarded!", which a peer can cause per frame
};

// 0; 1 when the handshake record cannot be allocated.
[[nodiscard]] int wLinkLayer_Initialize(wLinkLayer* link, wPhysicalLayer* physical, uint8_t role,
                                        wLinkLayer_MessageCallback callback, void* user);
// Back to the role's first handshake step with a fresh handshake record; queued slots are kept.
// 0; 1 when the record cannot be allocated.
int wLinkLayer_Reset(wLinkLayer* link);
// One step of the link; 0 or a wLinkLayer_Error.
int wLinkLayer_Work(wLinkLayer* link);

// Reserves the first free slot for a payload of that length (class 3 may use all 128 slots, the
// others the first 125). NULL when none is free, memory runs out or the length is too large.
wLinkLayer_Message* wLinkLayer_CreateMessage(wLinkLayer* link, uint64_t payloadLength, uint32_t messageClass);
void wLinkLayer_EnqueueMessage(wLinkLayer* link, wLinkLayer_Message* slot, wLinkLayer_StatusCallback callback,
                               void* user);
// Frees the slot's buffer without sending; the slot is free again.
void wLinkLayer_DisposeMessage(wLinkLayer* link, wLinkLayer_Message* slot);
// The connection is gone: every slot is freed (a queued one reports 2 first) and the stream is
// disconnected.
void wLinkLayer_Disconnected(wLinkLayer* link);
void wLinkLayer_Dispose(wLinkLayer* link);
void wLinkLayer_DisposeRequest(wLinkLayer* link);
// The end of a received frame; 0, or 1 for a close frame.
int wLinkLayer_MessageEnd(wLinkLayer* link);
void wLinkLayer_MessageReceived(wLinkLayer* link);

int wLinkLayer_Handshake_ClientWrite_Work(wLinkLayer* link);
int wLinkLayer_Handshake_ClientRead_Work(wLinkLayer* link);
int wLinkLayer_Handshake_ServerRead_Work(wLinkLayer* link);
int wLinkLayer_Handshake_ServerWrite_Work(wLinkLayer* link);
int wLinkLayer_Connected_Read_Work(wLinkLayer* link);
int wLinkLayer_Connected_Write_Work(wLinkLayer* link);

// Whether the settings the client's upgrade request needs are usable: 0; -1 relay_ws_host is empty
// or holds blanks or control characters; -2 relay_ws_key is not 16 bytes in base64 (24 characters).
int wLinkLayer_CheckClientSettings();

// The accept value of a key text followed by the GUID: base64 of its SHA-1 digest, 28 characters
// and a NUL into out (29 bytes).
void wLinkLayer_AcceptValue(const char* keyAndGuid, uint32_t length, char out[wLinkLayer_AcceptLength + 1]);
