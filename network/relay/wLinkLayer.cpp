/*
 * Speaks WebSocket over a wPhysicalLayer as client or server: wLinkLayer_Reset prepares the
 * upgrade handshake, and repeated calls of wLinkLayer_Work move m_State through its two halves
 * into Connected. From there a call first feeds the received bytes through FeedFrameByte, which
 * rebuilds frames and hands their payload to the link's callback, then writes a piece of the
 * oldest queued slot. Senders take a slot with wLinkLayer_CreateMessage, fill its payload and give
 * it to wLinkLayer_EnqueueMessage; from then on the link frees it. After an error wLinkLayer_Reset
 * starts over and keeps the queued slots, while wLinkLayer_Disconnected fails and frees them.
 */
#include "network/relay/wLinkLayer.h"

#include <bsd/stdlib.h>

#include <cstdio>
#include <cstring>

#include "core/Settings.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Memory.h"
#include "core/util/SHA1.h"
#include "core/util/base64.h"

namespace {

constexpr uint32_t kGuidLength = sizeof(wLinkLayer_GUID) - 1;
// Nothing the relay stack sends comes near this; it keeps header + payload inside 32 bits.
constexpr uint64_t kMaxSendPayload = 1u << 24;
// Returned by the line handlers when the handshake is complete.
constexpr int kHandshakeDone = -1;

uint32_t Now() { return SystemMonotonic(); }

// The unsigned difference stays right when the clock wraps: since 0xFFFFFFFE and now 3 give 5. The
// comparison is strict, so exactly the given number of seconds has not elapsed yet.
bool Elapsed(uint32_t now, uint32_t since, uint32_t seconds) { return static_cast<uint32_t>(now - since) > seconds; }

// Must agree byte for byte with what StartFrame writes, because the payload is placed behind this
// many bytes long before the header exists. A masked payload of 200 bytes needs 2 + 4 + 2 = 8.
uint8_t HeaderSizeFor(uint64_t payloadLength, bool masked) {
    uint8_t size = 2;
    if (masked) size += 4;
    if (payloadLength > 65535) size += 8;
    else if (payloadLength >= 126) size += 2;
    return size;
}

void FreeReaderMessage(wLinkLayer* link) {
    WAllocator_Free(link->m_Reader.m_Message.m_Start);
    link->m_Reader.m_Message = wLinkLayer_Message{};
}

// Also clears m_Overrun, so this is what makes a link readable again after Overrun.
void ResetReader(wLinkLayer* link) {
    FreeReaderMessage(link);
    link->m_Reader = wLinkLayer_Reader{};
}

// Frees the slot after its callback saw the final status.
void FinishSlot(wLinkLayer* link, wLinkLayer_Message* slot, int status) {
    if (slot->m_Callback) slot->m_Callback(slot, status);
    wLinkLayer_DisposeMessage(link, slot);
}

// Frees every slot; the queued ones report a failure first, so that whoever waits on them
// (a pending request) lets go of them.
void FreeAllSlots(wLinkLayer* link) {
    // Cleared before the callbacks run, so that none of them finds the link still pointing at a
    // slot about to be freed. A slot that was created but not queued is freed without any report.
    link->m_Current = nullptr;
    for (wLinkLayer_Message& slot : link->m_Slots) {
        if (!slot.m_Start) continue;
        if (slot.m_Queued && slot.m_Callback) slot.m_Callback(&slot, wLinkLayer_Status_Failed);
        wLinkLayer_DisposeMessage(link, &slot);
    }
}

// The key and the Host value of the upgrade request, from the settings.
int ClientSettings(const char** host, const char** key) {
    *host = Settings_Get("relay_ws_host");
    *key = Settings_Get("relay_ws_key");
    // Answers -1 for an unusable host and -2 for an unusable key; both pointers are set in either
    // case.
    if (!(*host)[0]) return -1;
    // Refusing blanks and control characters keeps a CR or LF in the setting from starting a
    // further header line. Bytes above 127 fail as well: they are below ' ' where char is signed
    // and above '~' where it is not.
    for (const char* p = *host; *p; ++p)
        if (*p <= ' ' || *p > '~') return -1;  // it becomes a header line
    if (std::strlen(*key) != wLinkLayer_KeyLength) return -2;
    for (uint32_t i = 0; i < wLinkLayer_KeyLength; ++i) {
        const char c = (*key)[i];
        // Padding is accepted in the last two places only.
        if (!(base64_is_base64(c) || (c == '=' && i >= wLinkLayer_KeyLength - 2))) return -2;
    }
    uint8_t raw[18];
    // 24 base64 characters hold at most 18 bytes, which is the size of raw. A WebSocket key is 16
    // bytes, so only a key ending in two '=' passes; with one '=' it would decode to 17.
    if (base64_decode_s(*key, wLinkLayer_KeyLength, raw, sizeof(raw)) != 16) return -2;
    return 0;
}

// Collects one received character into the handshake line. Answers true at the end of a line.
bool CollectLineChar(wLinkLayer_Handshake* hs, uint8_t c) {
    // The cursor is left standing at the line's length; the line handler reads it there and sets
    // it back to 0 for the next line.
    if (c == '\n') {
        hs->m_Line[hs->m_LineCursor] = '\0';
        return true;
    }
    // Control characters, the CR before the LF among them, are dropped, so a blank line has length
    // 0. What goes beyond wLinkLayer_LineKeep is cut off without an error, and m_Line needs one
    // more byte than that for the terminator.
    if (c > 31 && hs->m_LineCursor < wLinkLayer_LineKeep) hs->m_Line[hs->m_LineCursor++] = static_cast<char>(c);
    return false;
}

// Splits "Name: value" (a ':' after at least one character, a blank, a non-empty value).
bool SplitHeader(char* line, char** name, char** value) {
    char* colon = std::strchr(line, ':');
    // The order of the tests matters: colon[2] is read only once colon[1] is known to be a blank
    // and not the terminator. "Host:abc" is refused for its missing blank, and both handlers then
    // ignore the line. The line is changed only on success, and name and value point into it, so
    // they last until the next line is collected.
    if (!colon || colon == line || colon[1] != ' ' || colon[2] == '\0') return false;
    *colon = '\0';
    *name = line;
    *value = colon + 2;
    return true;
}

void ToLower(char* s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // Both strings must end together, otherwise "Host" would match "Hosts".
    return *a == *b;
}

// Handles one line of the server's answer. m_Phase 0 waits for the status line and 1 collects
// headers, until a blank line brings the decision. Answers 0 to go on, kHandshakeDone, or an
// error.
int ClientLine(wLinkLayer* link) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    char* line = hs->m_Line;
    const uint32_t length = hs->m_LineCursor;
    hs->m_LineCursor = 0;
    if (length == 0) {
        if (hs->m_Phase == 0) return 0;  // blank lines before the status line
        if (hs->m_AcceptLength == 0) return wLinkLayer_Error_BadHandshake;
        char expected[wLinkLayer_AcceptLength + 1];
        // m_Key holds the key with the GUID already appended, as the request builder left it, so
        // the hash here is the one the server has to have computed.
        wLinkLayer_AcceptValue(hs->m_Key, hs->m_KeyLength, expected);
        if (hs->m_AcceptLength != wLinkLayer_AcceptLength || std::memcmp(expected, hs->m_Accept, wLinkLayer_AcceptLength) != 0) {
            std::printf("Client handshake key fail!\r\n");
            return wLinkLayer_Error_BadHandshake;
        }
        link->m_State = wLinkLayer_State_Connected;
        // Frees the structure that hs and line point into; nothing of it may be touched after
        // this.
        wLinkLayer_DisposeRequest(link);
        return kHandshakeDone;
    }
    if (hs->m_Phase == 0) {
        if (length < 5) return wLinkLayer_Error_ShortLine;
        static constexpr char kStatus[] = "HTTP/1.1 101 Switching Protocols";
        // Only the beginning is compared, so text after "Protocols" does no harm, but another HTTP
        // version or status ends the handshake.
        if (std::strncmp(line, kStatus, sizeof(kStatus) - 1) != 0) return wLinkLayer_Error_BadHandshake;
        hs->m_Phase = 1;
        return 0;
    }
    char* name = nullptr;
    char* value = nullptr;
    if (!SplitHeader(line, &name, &value)) return 0;
    // Header names are case-insensitive; servers and proxies differ in how they write them.
    if (EqualNoCase(name, "Sec-WebSocket-Accept")) {
        hs->m_AcceptLength = static_cast<uint32_t>(std::strlen(value));
        std::memcpy(hs->m_Accept, value, hs->m_AcceptLength + 1);
    }
    return 0;
}

// Leaves the complete answer in m_Out for HandshakeWrite. It depends only on m_Key and
// m_KeyLength, so it can be repeated as long as the handshake structure lives.
int BuildServerAnswer(wLinkLayer* link) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    char accept[wLinkLayer_AcceptLength + 1];
    wLinkLayer_AcceptValue(hs->m_Key, hs->m_KeyLength, accept);
    // Exactly enough: the fixed text is 101 characters, the accept value 28 and the terminator 1,
    // together 130. Any header added to the text needs a larger room.
    constexpr uint32_t kAnswerRoom = 130;
    auto* out = static_cast<uint8_t*>(WAllocator_Alloc(kAnswerRoom));
    if (!out) {
        std::printf("Handshake server answer alloc failed!\r\n");
        return wLinkLayer_Error_HandshakeAlloc;
    }
    const int n = std::snprintf(reinterpret_cast<char*>(out), kAnswerRoom,
                                "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                                "%s\r\nUpgrade: websocket\r\n\r\n",
                                accept);
    WAllocator_Free(hs->m_Out);
    hs->m_Out = out;
    hs->m_OutCursor = 0;
    hs->m_OutLeft = static_cast<uint32_t>(n);
    return 0;
}

// The server's counterpart of ClientLine: m_Phase 0 expects the GET line, then the headers are
// gathered, and the blank line checks that key, Connection and Upgrade were all there. The
// structure is kept afterwards, because the answer still has to be written from it.
int ServerLine(wLinkLayer* link) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    char* line = hs->m_Line;
    const uint32_t length = hs->m_LineCursor;
    hs->m_LineCursor = 0;
    if (length == 0) {
        if (hs->m_Phase == 0) return 0;
        if (hs->m_KeyLength == 0) {
            std::printf("No request key :D\r\n");
            return wLinkLayer_Error_BadHandshake;
        }
        if (!hs->m_ConnectionSeen || !hs->m_UpgradeSeen) return wLinkLayer_Error_BadHandshake;
        // Any path beginning with "/bs64" turns on base64 payloads. This has to be settled before
        // the handler returns, since frames that came in the same read are decoded and delivered
        // right after it.
        link->m_Base64 = std::strncmp(hs->m_Path, "/bs64", 5) == 0 ? 1 : 0;
        const int r = BuildServerAnswer(link);
        if (r != 0) return r;
        link->m_State = wLinkLayer_State_WriteHandshake;
        return kHandshakeDone;
    }
    if (hs->m_Phase == 0) {
        if (length < 5) return wLinkLayer_Error_ShortLine;
        if (std::strncmp(line, "GET ", 4) != 0) return wLinkLayer_Error_BadHandshake;
        const char* path = line + 4;
        // The path runs to the next blank: "GET /bs64 HTTP/1.1" gives the 5 characters "/bs64". A
        // line without that second blank is refused.
        const char* blank = std::strchr(path, ' ');
        if (!blank) return wLinkLayer_Error_ShortLine;
        const size_t n = static_cast<size_t>(blank - path);
        std::memcpy(hs->m_Path, path, n);
        hs->m_Path[n] = '\0';
        hs->m_Phase = 1;
        return 0;
    }
    char* name = nullptr;
    char* value = nullptr;
    if (!SplitHeader(line, &name, &value)) return 0;
    ToLower(name);
    if (std::strcmp(name, "sec-websocket-key") == 0) {
        const size_t n = std::strlen(value);
        std::memcpy(hs->m_Key, value, n);
        hs->m_KeyLength = static_cast<uint32_t>(n);
        // The GUID is appended here, so that the accept value can later be hashed from m_Key in
        // one piece. For the literal value "skip" it is left out and the hash covers that word
        // alone.
        if (std::strcmp(value, "skip") != 0) {
            std::memcpy(hs->m_Key + n, wLinkLayer_GUID, kGuidLength);
            hs->m_KeyLength += kGuidLength;
        }
        hs->m_Key[hs->m_KeyLength] = '\0';
    } else if (std::strcmp(name, "origin") == 0) {
        std::memcpy(hs->m_Origin, value, std::strlen(value) + 1);
    } else if (!(hs->m_ConnectionSeen && hs->m_UpgradeSeen)) {
        // These two headers are looked at only until both have been accepted; later repetitions
        // are ignored, whatever they say.
        if (std::strcmp(name, "connection") == 0) {
            ToLower(value);
            // The whole value is compared, not searched for a token, so just these two spellings
            // pass, in any letter case.
            if (std::strcmp(value, "upgrade") != 0 && std::strcmp(value, "keep-alive, upgrade") != 0)
                return wLinkLayer_Error_BadHandshake;
            hs->m_ConnectionSeen = 1;
        } else if (std::strcmp(name, "upgrade") == 0) {
            ToLower(value);
            if (std::strcmp(value, "websocket") != 0) return wLinkLayer_Error_BadHandshake;
            hs->m_UpgradeSeen = 1;
        }
    }
    return 0;
}

int FeedFrameByte(wLinkLayer* link, uint8_t b);

// Reads the handshake lines of either role. Bytes that follow the end of the handshake in the
// same read already belong to the first frames and go to the frame reader.
int HandshakeRead(wLinkLayer* link, int (*lineHandler)(wLinkLayer*)) {
    if (!link->m_Handshake) return wLinkLayer_Error_HandshakeAlloc;
    const uint32_t now = Now();
    const int n = wPhysicalLayer_Read(link->m_Physical, link->m_ReadBuffer, wLinkLayer_ReadBufferSize);
    if (n < 0) return wLinkLayer_Error_Read;
    // Nothing to read is normal between calls; only silence since the last received byte for
    // longer than wLinkLayer_SilenceS counts as an error.
    if (n == 0) return Elapsed(now, link->m_LastRead, wLinkLayer_SilenceS) ? wLinkLayer_Error_Silence : 0;
    link->m_LastRead = now;
    for (int i = 0; i < n; ++i) {
        if (!CollectLineChar(link->m_Handshake, link->m_ReadBuffer[i])) continue;
        const int r = lineHandler(link);
        // The loop has to be left here: on the client the handler has already freed m_Handshake,
        // and CollectLineChar would write into it.
        if (r == kHandshakeDone) {
            for (int j = i + 1; j < n; ++j) {
                const int e = FeedFrameByte(link, link->m_ReadBuffer[j]);
                if (e != 0) return e;
            }
            return 0;
        }
        if (r != 0) return r;
    }
    return 0;
}

// Sends what is left of m_Out, over several calls if need be, and enters doneState once all of it
// is out. A negative write is an error; a write of 0 becomes one only after
// wLinkLayer_HandshakeStallS without progress.
int HandshakeWrite(wLinkLayer* link, int doneState) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    const uint32_t now = Now();
    const int n = wPhysicalLayer_Write(link->m_Physical, hs->m_Out + hs->m_OutCursor, hs->m_OutLeft);
    if (n < 0) return wLinkLayer_Error_Write;
    if (n > 0) {
        hs->m_OutCursor += static_cast<uint32_t>(n);
        hs->m_OutLeft -= static_cast<uint32_t>(n);
        link->m_LastWrite = now;
    } else if (Elapsed(now, link->m_LastWrite, wLinkLayer_HandshakeStallS)) {
        // With m_Out null, the next write call builds the text anew and starts from its first
        // byte.
        WAllocator_Free(hs->m_Out);
        hs->m_Out = nullptr;
        hs->m_OutLeft = 0;
        return wLinkLayer_Error_HandshakeStall;
    }
    if (hs->m_OutLeft == 0) {
        WAllocator_Free(hs->m_Out);
        hs->m_Out = nullptr;
        link->m_State = doneState;
        // Only the server reaches Connected by writing. The client still needs the structure,
        // since m_Key is what the server's accept value is checked against.
        if (doneState == wLinkLayer_State_Connected) wLinkLayer_DisposeRequest(link);
    }
    return 0;
}

// A frame that went on too long: the link is broken until it is reset, as after any broken stream.
int Overrun(wLinkLayer* link) {
    wLinkLayer_Reader& r = link->m_Reader;
    // Logged once, and before FreeReaderMessage, which clears the m_Remaining shown in the line.
    // m_Overrun then makes wLinkLayer_Connected_Read_Work refuse to read until ResetReader.
    if (!r.m_Overrun) {
        std::printf("wLinkLayer: a frame of %llu bytes went on too long, the link is broken\r\n",
                    static_cast<unsigned long long>(r.m_Message.m_Remaining));
    }
    FreeReaderMessage(link);
    r.m_Overrun = 1;
    return wLinkLayer_Error_FrameTooLong;
}

// Takes the stream one byte at a time, so a frame may be split over reads at any point and one
// read may hold several frames. All progress is kept in m_Reader. Answers 0, or the error that
// ends the connection.
int FeedFrameByte(wLinkLayer* link, uint8_t b) {
    wLinkLayer_Reader& r = link->m_Reader;
    wLinkLayer_Message& m = r.m_Message;
    switch (r.m_State) {
    case wLinkLayer_Read_Header:
        // FIN set, reserved bits clear, opcode 0, 1, 2, 8, 9 or 10: anything else is hunted past.
        if ((b & 0xF0) != 0x80 || (b & 0x07) >= 3) return 0;
        FreeReaderMessage(link);
        r = wLinkLayer_Reader{};
        r.m_Started = link->m_LastRead;  // the time of the read that brought this byte
        r.m_Opcode = b & 0x0F;
        r.m_Message.m_Received = 1;
        r.m_State = wLinkLayer_Read_Length;
        return 0;
    case wLinkLayer_Read_Length: {
        r.m_Masked = (b & 0x80) ? 1 : 0;
        const uint8_t len = b & 0x7F;
        // 126 and 127 are not lengths but announce a 2-byte or 8-byte length behind them: 0x7E
        // 0x01 0x2C stands for 300 bytes.
        if (len >= 126) {
            r.m_ExtendedExpected = len == 126 ? 2 : 8;
            r.m_ExtendedCount = 0;
            r.m_State = wLinkLayer_Read_ExtendedLength;
            return 0;
        }
        // A frame without payload must end at its last header byte, because waiting in the payload
        // state would swallow the first byte of the next frame. Such a message reaches the
        // callback with m_Start null and m_Remaining 0.
        m.m_Remaining = len;
        if (r.m_Masked) r.m_State = wLinkLayer_Read_MaskKey;
        else if (len) r.m_State = wLinkLayer_Read_Payload;
        else return wLinkLayer_MessageEnd(link);
        return 0;
    }
    case wLinkLayer_Read_ExtendedLength:
        r.m_Extended[r.m_ExtendedCount++] = b;
        if (r.m_ExtendedCount < r.m_ExtendedExpected) return 0;
        if (r.m_ExtendedExpected == 2) {
            uint16_t v = 0;
            Memory_ParseUInt16(r.m_Extended, &v);
            m.m_Remaining = v;
        } else {
            uint64_t v = 0;
            Memory_ParseUInt64(r.m_Extended, &v);
            m.m_Remaining = v;
        }
        if (r.m_Masked) r.m_State = wLinkLayer_Read_MaskKey;
        else if (m.m_Remaining) r.m_State = wLinkLayer_Read_Payload;
        else return wLinkLayer_MessageEnd(link);
        return 0;
    case wLinkLayer_Read_MaskKey:
        r.m_Mask[r.m_MaskCount++] = b;
        if (r.m_MaskCount < 4) return 0;
        if (m.m_Remaining) r.m_State = wLinkLayer_Read_Payload;
        else return wLinkLayer_MessageEnd(link);
        return 0;
    case wLinkLayer_Read_Payload:
        if (m.m_Position == 0 && !m.m_Start) {
            // The stated length is checked before anything is allocated for it.
            if (m.m_Remaining <= wLinkLayer_MaxReceivePayload)
                m.m_Start = static_cast<uint8_t*>(WAllocator_Alloc(static_cast<size_t>(m.m_Remaining)));
            // Too long or no memory: the payload is counted past instead of stored, so that the
            // next frame is still found. The byte in hand is fed again because it already belongs
            // to that count.
            if (!m.m_Start) {
                r.m_State = wLinkLayer_Read_Skip;
                return FeedFrameByte(link, b);
            }
        }
        // The four mask bytes repeat over the payload, so payload byte 5 is combined with
        // m_Mask[1].
        m.m_Start[m.m_Position] = r.m_Masked ? static_cast<uint8_t>(b ^ r.m_Mask[m.m_Position % 4]) : b;
        if (++m.m_Position == m.m_Remaining) return wLinkLayer_MessageEnd(link);
        return 0;
    case wLinkLayer_Read_Skip:
        // The end is tested before the limit, so a frame of exactly wLinkLayer_MaxSkip bytes is
        // still passed over; a longer one breaks the link.
        if (++m.m_Position == m.m_Remaining) {
            r.m_Skip = 1;
            return wLinkLayer_MessageEnd(link);
        }
        if (m.m_Position >= wLinkLayer_MaxSkip) return Overrun(link);
        return 0;
    default:
        ResetReader(link);
        return 0;
    }
}

// A frame begun more than 10 s ago and not ended: however slowly its bytes come, it is not
// waited for any longer.
int FrameTimeCheck(wLinkLayer* link, uint32_t now) {
    const wLinkLayer_Reader& r = link->m_Reader;
    // Between frames there is nothing to time. Time is counted from the frame's first byte, unlike
    // the silence check, which every successful read starts afresh.
    if (r.m_State == wLinkLayer_Read_Header || !Elapsed(now, r.m_Started, wLinkLayer_FrameTimeS)) return 0;
    return Overrun(link);
}

// Writes the frame header of the slot in front of its payload and masks the payload.
void StartFrame(wLinkLayer* link, wLinkLayer_Message* slot) {
    // Until now m_Remaining is the payload length alone; at the end of this function it becomes
    // header plus payload, the bytes still to be written. RewindCurrent relies on that change.
    const uint64_t payload = slot->m_Remaining;
    uint8_t* p = slot->m_Start;
    *p++ = static_cast<uint8_t>(0x80 | (link->m_Base64 ? 0x01 : 0x02));
    const uint8_t maskBit = link->m_Mask ? 0x80 : 0x00;
    if (payload < 126) {
        *p++ = static_cast<uint8_t>(maskBit | payload);
    } else if (payload <= 65535) {
        *p++ = static_cast<uint8_t>(maskBit | 126);
        p += Memory_UInt16ToBuffer(p, static_cast<uint16_t>(payload));
    } else {
        *p++ = static_cast<uint8_t>(maskBit | 127);
        p += Memory_UInt64ToBuffer(p, payload);
    }
    if (link->m_Mask) {
        // Masks exist so that what a client sends cannot be predicted by a proxy in between.
        arc4random_buf(slot->m_Mask, sizeof(slot->m_Mask));
        std::memcpy(p, slot->m_Mask, 4);
        p += 4;
        // The header just written must have ended exactly here. m_HeaderSize was computed when the
        // slot's buffer was made, so the link's m_Mask must not change between that and this call.
        uint8_t* data = slot->m_Start + slot->m_HeaderSize;
        for (uint64_t i = 0; i < payload; ++i) data[i] ^= slot->m_Mask[i % 4];
    }
    slot->m_Remaining = slot->m_HeaderSize + payload;
    slot->m_Cursor = slot->m_Start;
    slot->m_Sending = 1;
}

// The queued slot that was queued first.
wLinkLayer_Message* NextQueued(wLinkLayer* link) {
    wLinkLayer_Message* best = nullptr;
    int index = 0;
    for (int i = 0; i < wLinkLayer_SlotCount; ++i) {
        wLinkLayer_Message* slot = &link->m_Slots[i];
        if (!slot->m_Start || !slot->m_Queued) continue;
        // The signed difference keeps the order when the counter wraps: 0xFFFFFFFF - 1 is -2 as a
        // signed number, so the slot numbered 0xFFFFFFFF still goes before number 1.
        if (!best || static_cast<int32_t>(slot->m_Sequence - best->m_Sequence) < 0) {
            best = slot;
            index = i;
        }
    }
    if (best) link->m_NextSlot = static_cast<uint8_t>(index + 1 < wLinkLayer_SlotCount ? index + 1 : 0);
    return best;
}

// A frame broken off by a reset is put back as it was queued, so that it goes out whole on the
// next connection: its payload is unmasked again and its header will be written anew.
void RewindCurrent(wLinkLayer* link) {
    wLinkLayer_Message* slot = link->m_Current;
    link->m_Current = nullptr;
    if (!slot || !slot->m_Start || !slot->m_Sending) return;
    // Recovers the payload length from the progress made. With 200 payload bytes and an 8-byte
    // header, 50 written bytes leave m_Remaining 158 and the cursor at 50: 158 + 50 - 8 = 200.
    const uint64_t payload = slot->m_Remaining + static_cast<uint64_t>(slot->m_Cursor - slot->m_Start) - slot->m_HeaderSize;
    if (link->m_Mask) {
        uint8_t* data = slot->m_Start + slot->m_HeaderSize;
        // Masking is its own inverse, so the same mask restores the bytes. Without this,
        // StartFrame would put a second mask over the first and the peer would read garbage.
        for (uint64_t i = 0; i < payload; ++i) data[i] ^= slot->m_Mask[i % 4];
    }
    slot->m_Remaining = payload;
    slot->m_Cursor = slot->m_Start + slot->m_HeaderSize;
    // m_Queued and m_Sequence are left as they were, so the frame is again the oldest one and goes
    // out first.
    slot->m_Sending = 0;
}

}  // namespace

// SHA-1 over key and GUID, then base64: the 20 digest bytes become 28 characters and a terminator.
void wLinkLayer_AcceptValue(const char* keyAndGuid, uint32_t length, char out[wLinkLayer_AcceptLength + 1]) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, keyAndGuid, length);
    uint8_t digest[20] = {};
    if (SHA1Result(&ctx) == 1) {
        SHA1Reverse(ctx.Message_Digest);
        std::memcpy(digest, ctx.Message_Digest, sizeof(digest));
    }
    (void)base64_encode_s(digest, sizeof(digest), out, wLinkLayer_AcceptLength + 1);
}

int wLinkLayer_CheckClientSettings() {
    const char* host = nullptr;
    const char* key = nullptr;
    return ClientSettings(&host, &key);
}

int wLinkLayer_Initialize(wLinkLayer* link, wPhysicalLayer* physical, uint8_t role, wLinkLayer_MessageCallback callback,
                          void* user) {
    // Forgets any pointers in the struct without freeing them, so a link already in use has to go
    // through wLinkLayer_Dispose first. The answer is 1 when the handshake structure could not be
    // allocated.
    std::memset(link, 0, sizeof(*link));
    link->m_Physical = physical;
    link->m_Role = role;
    link->m_Callback = callback;
    link->m_User = user;
    link->m_Mask = 1;
    link->m_Base64 = 0;
    link->m_SlotsInUse = 0;
    link->m_LastPing = Now();
    return wLinkLayer_Reset(link) == 0 ? 0 : 1;
}

// Begins a new handshake on the link's side only; the physical connection is not touched. The
// clocks restart, so silence and ping times count from here, and half-read input is dropped. If
// the allocation fails it answers 1, and the handshake steps report
// wLinkLayer_Error_HandshakeAlloc.
int wLinkLayer_Reset(wLinkLayer* link) {
    const uint32_t now = Now();
    link->m_LastWrite = now;
    link->m_LastRead = now;
    wLinkLayer_DisposeRequest(link);
    link->m_Handshake = static_cast<wLinkLayer_Handshake*>(WAllocator_Calloc(1, sizeof(wLinkLayer_Handshake)));
    link->m_LastPing = now;
    link->m_State = link->m_Role == wLinkLayer_Role_Client ? wLinkLayer_State_WriteHandshake : wLinkLayer_State_ReadHandshake;
    ResetReader(link);
    RewindCurrent(link);
    return link->m_Handshake ? 0 : 1;
}

int wLinkLayer_Work(wLinkLayer* link) {
    const bool client = link->m_Role == wLinkLayer_Role_Client;
    switch (link->m_State) {
    case wLinkLayer_State_ReadHandshake:
        return client ? wLinkLayer_Handshake_ClientRead_Work(link) : wLinkLayer_Handshake_ServerRead_Work(link);
    case wLinkLayer_State_WriteHandshake:
        return client ? wLinkLayer_Handshake_ClientWrite_Work(link) : wLinkLayer_Handshake_ServerWrite_Work(link);
    case wLinkLayer_State_Connected: {
        // Reading comes first, so a close frame or a broken stream is noticed before more is
        // written to it.
        const int r = wLinkLayer_Connected_Read_Work(link);
        if (r != 0) return r;
        return wLinkLayer_Connected_Write_Work(link);
    }
    default:
        return 0;
    }
}

int wLinkLayer_Handshake_ClientWrite_Work(wLinkLayer* link) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    if (!hs) return wLinkLayer_Error_HandshakeAlloc;
    // Built once per handshake; later calls only go on writing what is left. The settings are read
    // at this moment, so a changed host or key takes effect with the next handshake.
    if (!hs->m_Out) {
        const char* host = nullptr;
        const char* key = nullptr;
        if (ClientSettings(&host, &key) != 0) {
            std::printf("Handshake client request has no usable relay_ws_host or relay_ws_key!\r\n");
            return wLinkLayer_Error_HandshakeAlloc;
        }
        static constexpr char kFormat[] =
            "GET %s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: %s\r\nPragma: no-cache\r\n"
            "Cache-Control: no-cache\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // The first snprintf only measures. The terminator is allocated but left out of m_OutLeft,
        // so it is not sent.
        const int size = std::snprintf(nullptr, 0, kFormat, wLinkLayer_RequestPath, host, key);
        hs->m_Out = size > 0 ? static_cast<uint8_t*>(WAllocator_Alloc(static_cast<size_t>(size) + 1)) : nullptr;
        if (!hs->m_Out) {
            std::printf("Handshake client request alloc failed!\r\n");
            return wLinkLayer_Error_HandshakeAlloc;
        }
        std::snprintf(reinterpret_cast<char*>(hs->m_Out), static_cast<size_t>(size) + 1, kFormat, wLinkLayer_RequestPath,
                      host, key);
        hs->m_OutCursor = 0;
        hs->m_OutLeft = static_cast<uint32_t>(size);
        std::memcpy(hs->m_Key, key, wLinkLayer_KeyLength);
        // The extra byte copies the GUID's terminator. Key and GUID stand together as 24 + 36 = 60
        // characters, ready for the check in ClientLine.
        std::memcpy(hs->m_Key + wLinkLayer_KeyLength, wLinkLayer_GUID, kGuidLength + 1);
        hs->m_KeyLength = wLinkLayer_KeyLength + kGuidLength;
        hs->m_Phase = 0;
        hs->m_LineCursor = 0;
        hs->m_AcceptLength = 0;
    }
    return HandshakeWrite(link, wLinkLayer_State_ReadHandshake);
}

int wLinkLayer_Handshake_ClientRead_Work(wLinkLayer* link) { return HandshakeRead(link, ClientLine); }

int wLinkLayer_Handshake_ServerRead_Work(wLinkLayer* link) { return HandshakeRead(link, ServerLine); }

int wLinkLayer_Handshake_ServerWrite_Work(wLinkLayer* link) {
    wLinkLayer_Handshake* hs = link->m_Handshake;
    if (!hs) return wLinkLayer_Error_HandshakeAlloc;
    if (!hs->m_Out) {
        // The answer went lost with a stalled write; build it again from the kept key.
        const int r = BuildServerAnswer(link);
        if (r != 0) return r;
    }
    return HandshakeWrite(link, wLinkLayer_State_Connected);
}

int wLinkLayer_Connected_Read_Work(wLinkLayer* link) {
    if (link->m_Reader.m_Overrun) return wLinkLayer_Error_FrameTooLong;
    const uint32_t now = Now();
    const int n = wPhysicalLayer_Read(link->m_Physical, link->m_ReadBuffer, wLinkLayer_FrameReadChunk);
    if (n <= 0) {
        if (n == 0 && !Elapsed(now, link->m_LastRead, wLinkLayer_SilenceS)) return FrameTimeCheck(link, now);
        // The half-read frame cannot be continued on another connection, so it is thrown away
        // together with the error.
        ResetReader(link);
        return n == 0 ? wLinkLayer_Error_Silence : wLinkLayer_Error_Read;
    }
    link->m_LastRead = now;
    for (int i = 0; i < n; ++i) {
        const int r = FeedFrameByte(link, link->m_ReadBuffer[i]);
        if (r != 0) return r;
    }
    // Checked even when bytes did arrive, since a slow trickle would keep m_LastRead fresh
    // forever.
    return FrameTimeCheck(link, now);
}

int wLinkLayer_Connected_Write_Work(wLinkLayer* link) {
    const uint32_t now = Now();
    // A ping never goes into the middle of a frame: it waits until the current one is out.
    if (!link->m_Current && static_cast<uint32_t>(now - link->m_LastPing) >= wLinkLayer_PingIntervalS) {
        uint8_t ping[6] = {0x89, 0x00};
        int size = 2;
        if (link->m_Mask) {
            // Every frame from a client is masked, an empty ping as well.
            ping[1] = 0x80;
            arc4random_buf(ping + 2, 4);
            size = 6;
        }
        link->m_LastPing = now;
        // A ping is not kept anywhere for a later call, so a partial write cannot be completed and
        // would leave the stream in the middle of a frame. It is therefore an error like a failed
        // write.
        if (wPhysicalLayer_Write(link->m_Physical, ping, static_cast<uint32_t>(size)) != size) return wLinkLayer_Error_Ping;
        link->m_LastWrite = now;
    }
    if (!link->m_Current) {
        wLinkLayer_Message* slot = NextQueued(link);
        if (!slot) return 0;
        link->m_Current = slot;
        StartFrame(link, slot);
        // A slot that RewindCurrent put back passes here again, so its callback can see Started
        // more than once.
        if (slot->m_Callback) slot->m_Callback(slot, wLinkLayer_Status_Started);
    }
    wLinkLayer_Message* slot = link->m_Current;
    // Offers at most 1 MiB per call, which returns control to reading in between. A 16 MiB payload
    // with its header takes at least 17 calls.
    const uint32_t chunk = slot->m_Remaining > (1u << 20) ? (1u << 20) : static_cast<uint32_t>(slot->m_Remaining);
    const int n = wPhysicalLayer_Write(link->m_Physical, slot->m_Cursor, chunk);
    if (n < 0) {
        // After a failed write the slot is reported and freed, not kept for the next connection;
        // RewindCurrent only saves a frame whose connection ended for another reason. m_Current is
        // cleared before the callback runs.
        link->m_Current = nullptr;
        FinishSlot(link, slot, wLinkLayer_Status_Failed);
        return wLinkLayer_Error_Write;
    }
    if (n > 0) {
        link->m_LastWrite = now;
        slot->m_Cursor += n;
        slot->m_Remaining -= static_cast<uint64_t>(n);
    }
    if (slot->m_Remaining == 0) {
        link->m_Current = nullptr;
        FinishSlot(link, slot, wLinkLayer_Status_Written);
    }
    return 0;
}

// Answers null when the payload is too large, no slot is free or memory runs out. Otherwise the
// payload room is zeroed and m_Cursor points at it, behind space for the header. The caller must
// either enqueue the slot or dispose of it, as it stays taken until then.
wLinkLayer_Message* wLinkLayer_CreateMessage(wLinkLayer* link, uint64_t payloadLength, uint32_t messageClass) {
    if (payloadLength > kMaxSendPayload) return nullptr;
    // Messages of other classes search only the first wLinkLayer_OrdinarySlots slots, so they
    // cannot take the ones beyond, which stay open to control messages.
    const int limit = messageClass == wLinkLayer_ClassControl ? wLinkLayer_SlotCount : wLinkLayer_OrdinarySlots;
    for (int i = 0; i < limit; ++i) {
        wLinkLayer_Message* slot = &link->m_Slots[i];
        if (slot->m_Start) continue;
        const uint8_t header = HeaderSizeFor(payloadLength, link->m_Mask != 0);
        auto* buffer = static_cast<uint8_t*>(WAllocator_Calloc(1, header + static_cast<size_t>(payloadLength)));
        if (!buffer) return nullptr;
        *slot = wLinkLayer_Message{};
        slot->m_Class = messageClass;
        slot->m_Start = buffer;
        slot->m_Cursor = buffer + header;
        slot->m_Remaining = payloadLength;
        slot->m_HeaderSize = header;
        ++link->m_SlotsInUse;
        return slot;
    }
    return nullptr;
}

void wLinkLayer_EnqueueMessage(wLinkLayer* link, wLinkLayer_Message* slot, wLinkLayer_StatusCallback callback,
                               void* user) {
    if (!slot || !slot->m_Start) return;
    // Set before anything can fail, because a failed allocation below reports through this
    // callback while the caller is still inside this function.
    slot->m_Callback = callback;
    slot->m_User = user;
    if (link->m_Base64) {
        const uint64_t length = slot->m_Remaining;
        const size_t textLength = base64_length(static_cast<size_t>(length));
        // The text is longer than the data and may need a larger header: 100 bytes become 136
        // characters, which moves a masked header from 6 to 8 bytes. That is why a new buffer is
        // made, and pointers into the old one are invalid afterwards.
        const uint8_t header = HeaderSizeFor(textLength, link->m_Mask != 0);
        auto* buffer = static_cast<uint8_t*>(WAllocator_Alloc(header + textLength + 1));
        if (!buffer) {
            FinishSlot(link, slot, wLinkLayer_Status_Failed);
            return;
        }
        (void)base64_encode_s(slot->m_Start + slot->m_HeaderSize, static_cast<size_t>(length),
                              reinterpret_cast<char*>(buffer + header), static_cast<int>(textLength + 1));
        WAllocator_Free(slot->m_Start);
        slot->m_Start = buffer;
        slot->m_HeaderSize = header;
        slot->m_Cursor = buffer + header;
        // The terminator written by the encoder is not counted and so not sent.
        slot->m_Remaining = textLength;
    }
    slot->m_Sequence = link->m_QueueCounter++;
    slot->m_Queued = 1;
}

void wLinkLayer_DisposeMessage(wLinkLayer* link, wLinkLayer_Message* slot) {
    if (!slot) return;
    if (slot->m_Start) {
        WAllocator_Free(slot->m_Start);
        // Only a slot that holds a buffer was counted, so disposing of an empty one leaves the
        // count alone.
        if (link->m_SlotsInUse) --link->m_SlotsInUse;
    }
    if (link->m_Current == slot) link->m_Current = nullptr;
    *slot = wLinkLayer_Message{};
}

// Queued messages are failed here and not carried over to the next connection. The handshake and
// the reader stay as they are until wLinkLayer_Reset or wLinkLayer_Dispose.
void wLinkLayer_Disconnected(wLinkLayer* link) {
    FreeAllSlots(link);
    wPhysicalLayer_Disconnect(link->m_Physical);
}

void wLinkLayer_Dispose(wLinkLayer* link) {
    if (link->m_Physical) wPhysicalLayer_Disconnect(link->m_Physical);
    wLinkLayer_DisposeRequest(link);
    // Callbacks of queued slots still run here with a failure, so whatever their m_User points to
    // has to outlive this call.
    FreeAllSlots(link);
    ResetReader(link);
}

void wLinkLayer_DisposeRequest(wLinkLayer* link) {
    if (!link->m_Handshake) return;
    WAllocator_Free(link->m_Handshake->m_Out);
    WAllocator_Free(link->m_Handshake);
    link->m_Handshake = nullptr;
}

int wLinkLayer_MessageEnd(wLinkLayer* link) {
    wLinkLayer_Reader& r = link->m_Reader;
    // Set first, so the next byte of the same read starts a new frame whatever happens to this
    // one.
    r.m_State = wLinkLayer_Read_Header;
    int result = 0;
    if (!r.m_Skip) {
        switch (r.m_Opcode) {
        case 1:
        case 2:
            r.m_Message.m_Text = r.m_Opcode == 1 ? 1 : 0;
            wLinkLayer_MessageReceived(link);
            break;
        case 8:
            // Passed up through the read step, which stops at once; bytes after the close frame
            // are not looked at.
            result = wLinkLayer_Error_Closed;
            break;
        case 9:
        case 10:
            break;
        default:
            // Only opcode 0 comes here, since the header step lets no other remaining value
            // through. Fragments are thus not joined: their first part lacks FIN and is already
            // refused there.
            if (LogLimit_Allow(&link->m_DiscardedLog, SystemMonotonicMS())) std::printf("Message discarded!\r\n");
            break;
        }
    }
    // The payload is freed as soon as the callback returns, so a receiver that needs it longer has
    // to copy it.
    FreeReaderMessage(link);
    r.m_Skip = 0;
    return result;
}

void wLinkLayer_MessageReceived(wLinkLayer* link) {
    wLinkLayer_Message* m = &link->m_Reader.m_Message;
    if (link->m_Base64 && m->m_Start) {
        // Decoded in place, which works because the result is shorter than the text: 8 characters
        // give at most 6 bytes. If decoding fails, the callback still runs, with a length of 0.
        const int n = base64_decode_s(reinterpret_cast<const char*>(m->m_Start), static_cast<size_t>(m->m_Remaining),
                                      m->m_Start, static_cast<int>(m->m_Remaining));
        m->m_Remaining = n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    if (link->m_Callback) link->m_Callback(link->m_User, m);
}
