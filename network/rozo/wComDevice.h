#pragma once
// wComDevice: one local endpoint of a rOzo transport. It has a device ID and a network ID, holds
// the key pair of its ID when the ID is a uuid, hosts the sessions that services open on it and
// the segment senders and receivers of its segmented transfers. It stamps what it sends with its
// ID and network, sends a body too large for one message as a segmented transfer, answers the
// device requests itself and hands every message to the sessions whose sessionID and session
// instance it carries.
//
// Device requests (type 2, STRING method; answers are type 3, texts written with their NUL):
//   "Discover_old"  answer: name, then per open session: type uuid (16), sessionID, instance
//   "Discover"      answer: u8 1, 16 zero bytes, name, area, then the sessions as above
//   "Sign"          request: u8 1, u8 n, n bytes; answer: i8 status, and with status 0 u8 length
//                   and the signature (RSA PKCS#1 v1.5 over the SHA-256 of the n bytes). A
//                   proof of key ownership that anyone may ask for: only a 16-byte challenge is
//                   signed, any other length is refused (-5), so that the device key, which
//                   also signs message bodies, never signs bytes that could pass for one.
// The sessions listed are those open to the requester (remote ID NONE or the request's source).
//
// Signed messages: the signature prefix of a signed body is checked by the verifier installed
// with wComDevice_SetSignatureVerifier. Until one is installed nothing can be verified, and
// every signed message is refused (dropped with a printed line) wherever it arrives.
//
// Lifetimes: the transport creates devices and frees them in the work pass after
// wComTransport_RemoveDevice; sessions are listed here but owned by their creators, and outlive
// the device's clean-up without a device. Segment senders and receivers belong to the device.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/rozo/wComLayer.h"

struct ComMessage;
struct ComPrivateKey;
struct ComPublicKey;
struct wComTransport;
struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;
struct wComDevice;

inline constexpr uint64_t wComDevice_SessionWorkIntervalMS = 100;
inline constexpr uint64_t wComDevice_AnswerTimeoutMS = 1000;
// Bytes a message keeps free below the transport's maximum size before it is segmented.
inline constexpr int wComDevice_SegmentMargin = 12;

// "Sign" answer status.
enum wComDevice_SignStatus : int8_t {
    wComDevice_Sign_OK = 0,
    wComDevice_Sign_NoKey = -1,
    wComDevice_Sign_Locked = -2,
    wComDevice_Sign_Failed = -3,
    wComDevice_Sign_TooLong = -4,
    wComDevice_Sign_Refused = -5,  // the data is not a 16-byte challenge
};

// The one length of data "Sign" signs: a challenge. No signed body of this length is taken as
// verified (wComSession_VerifySignature), so a challenge signature never passes for one.
inline constexpr uint8_t wComDevice_SignChallengeLength = 16;

// The signature verifier: called with a signed message whose body's read position stands at the
// signature prefix. It moves the read position to the signed content, sets isVerified and the
// signer when the signature is proven by the message's source, and answers 0; a negative answer
// drops the message. `session` is the receiving session, or NULL for a device request.
typedef int (*wComDevice_VerifyFunc)(void* user, wComDevice* device, wComSession* session, ComMessage* message);

struct wComDevice {
    uint8_t m_Disposing;        // the transport's next work pass cleans the device up and removes it
    wComTransport* m_Transport;
    ComValue m_NetworkID;
    ComValue m_DeviceID;
    wComFuncOut m_FuncOut;      // raw next / received, for owners without sessions
    LinkedList m_Sessions;      // wComSession*, not owned
    LinkedListNode* m_SessionCursor;
    uint8_t m_SessionRound;     // 1 while the send rotation walks the sessions
    uint64_t m_NextSessionWork;
    LinkedList m_SegmentReceivers;  // wComSegmentReceiver*, owned
    LinkedList m_SegmentSenders;    // wComSegmentSender*, owned
    ComPrivateKey* m_PrivateKey;    // owned; NULL without a key
    ComPublicKey* m_PublicKey;      // owned; NULL without a key
    uint64_t m_SegmentBytes;        // bytes reserved by this device's open segment receivers
};
static_assert(std::is_trivially_copyable_v<wComDevice>);

// 0; -1 the key pair of a uuid ID could not be loaded into records (no memory).
// The device ID is the given one, else a new random uuid; the network ID the given one or NONE.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* deviceID,
                          const ComValue* networkID);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComDevice_InitializePtr(wComTransport* transport, const ComValue* deviceID,
                                           const ComValue* networkID, wComDevice** out);
// Takes over both keys (either may be NULL); the old ones are released.
void wComDevice_SetKey(wComDevice* device, ComPrivateKey* privateKey, ComPublicKey* publicKey);
// Every session sends its keep-alive on its next work step.
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* networkID);

// The transport's rotation: 1 with a message (stamped with the device ID and network).
int wComDevice_NextMessage(wComDevice* device, ComMessage* out, uint64_t now);
// Called by the transport for every message that concerns the device: 1 handled, else 0.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
void wComDevice_Work(wComDevice* device, uint64_t now);

// A queued message with ack flag 1, source = device ID, network = device network.
// 0; -2 no transport; -1 the transport refused.
[[nodiscard]] int wComDevice_CreateMessage(wComDevice* device, uint32_t type, int bodySize, ComMessage** out);
// wComTransport_CreateReponseMessage; -2 without transport.
[[nodiscard]] int wComDevice_CreateResponseMessage(wComDevice* device, int bodySize, const ComMessage* request,
                                                   ComMessage** out);
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// 0 queued (or handed to a segmented transfer); 1 already submitted; -2 no transport; -3 the
// transport refused; -4 too large: no room below for any body, or a body beyond what a
// segmented transfer carries; segmented: 2 the device has no ID, 3 no destination, -1 the
// sender could not be created. On failure the message stays with the caller (destroy it).
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeoutMS, int retries);
// Removes that user data's callbacks from every segment sender's and receiver's messages and
// from the transport's queue.
void wComDevice_RemoveCallbacks(wComDevice* device, void* user);

// 0; -1 session creation failed; -2 the list refused it (the session is disposed).
[[nodiscard]] int wComDevice_CreateSession(wComDevice* device, const char* typeText, const ComValue* sessionID,
                                           const ComValue* sessionInstance, const ComValue* remoteID,
                                           wComSession** out);
// 0 for the first session whose type text (when given), sessionID, instance and remote ID are
// equal (NULL values count as NONE); else 1.
int wComDevice_GetSession(wComDevice* device, const char* typeText, const ComValue* sessionID,
                          const ComValue* sessionInstance, const ComValue* remoteID, wComSession** out);
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);
void wComDevice_DestroySession(wComDevice* device, wComSession* session);

// Segment lists. Create: 0; -1 no memory; -2 no transport, refused or the list refused it.
[[nodiscard]] int wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* first, wComSegmentReceiver** out);
int wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out);
[[nodiscard]] int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                                 wComSegmentSender** out);
int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentID, wComSegmentSender** out);

// The signature verifier of every device (NULL: none, signed messages are refused).
void wComDevice_SetSignatureVerifier(wComDevice_VerifyFunc verify, void* user);
// For a signed message: 0 when the verifier parsed it (read position at the signed content;
// isVerified tells whether it was proven); -1 no verifier; another negative: the verifier's.
// 0 for a message that is not signed.
int wComDevice_VerifySignature(wComDevice* device, wComSession* session, ComMessage* message);


// Marks the device for clean-up by its transport's next work pass.
void wComDevice_Dispose(wComDevice* device);
// Prints "wComDevice_Dispose(%p): %s"; detaches every session, frees the segment senders and
// receivers (a message a sender held is cancelled), releases the keys.
void wComDevice_Cleanup(wComDevice* device);
void wComDevice_DisposePtr(wComDevice** device);
