// Channels: data packets and their AES envelope on the wire, the acknowledgement of requests,
// the matching of responses to pending requests with their time-outs, the link's reports to
// senders, channel discovery, and the hand-over of large payloads to segmentation.
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <string>
#include <vector>

#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

constexpr char kUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";
// It has 36 characters, the number that the discovery answer carries in the byte ahead of it.
constexpr char kUtilizer[] = "0e4b7f52-3a1d-4c6e-9f80-1b2c3d4e5f60";

// Records what the channel tells a sender. Statuses 0, 1 and 2 are start, written and failed, 3
// and 4 bring a response, and 5 is the time-out. The return value matters for requests that
// several devices may answer: 0 keeps the request waiting and 1 ends it.
struct Reports {
    struct Report {
        int status;
        uint8_t kind;     // of the response packet, for statuses 3 and 4
        Bytes payload;
        void* user;
    };
    std::vector<Report> reports;
    int answer = 1;  // what the callback returns
    static int Callback(wNetworkSubLayer*, void* second, int status, void* user) {
        auto* self = static_cast<Reports*>(user);
        Report r{status, 0, {}, nullptr};
        // The second argument is read as a response packet for these two statuses and left alone
        // for the others. The payload is copied, so the record does not depend on the packet
        // afterwards.
        if (status == 3 || status == 4) {
            auto* p = static_cast<DoradozPacket*>(second);
            r.kind = p->m_Kind;
            r.payload.assign(p->m_Payload, p->m_Payload + p->m_PayloadLength);
            r.user = p->m_User;
        }
        self->reports.push_back(r);
        return self->answer;
    }
    std::vector<int> Statuses() const {
        std::vector<int> s;
        for (const Report& r : reports) s.push_back(r.status);
        return s;
    }
};

// Stands in for the channel's user: it finds itself through m_Owner, keeps a copy of each packet
// and can answer requests from inside the handler.
struct Handled {
    std::vector<Packet> packets;
    bool answer = false;  // answer a request with {0xAA}
    static void Handler(wNetworkChannel* channel, DoradozPacket* p) {
        auto* self = static_cast<Handled*>(channel->m_Owner);
        Packet q;
        q.kind = p->m_Kind;
        q.id = p->m_PacketID;
        q.src = p->m_SrcDevice;
        q.method.assign(p->m_Method, p->m_MethodLength);
        q.payload.assign(p->m_Payload, p->m_Payload + p->m_PayloadLength);
        self->packets.push_back(q);
        if (self->answer && p->m_Kind == 2) {
            DoradozPacket r;
            // The response is built from the request, so it has to be made while the handler still
            // holds that packet. The size of 1 matches the single byte added next.
            ASSERT_EQ(0, wNetworkChannel_CreateResponse(channel, &r, p, 1));
            DoradozLayer_AddUInt8(&r, 0xAA);
            EXPECT_EQ(0, wNetworkChannel_SendPacket(channel, &r, nullptr, 0, nullptr));
        }
    }
};

// AES-128-CBC with PKCS#7 padding by libtomcrypt itself.
Bytes Md5(const Bytes& data) {
    register_hash(&md5_desc);
    Bytes out(16);
    unsigned long n = 16;
    EXPECT_EQ(CRYPT_OK, hash_memory(find_hash("md5"), data.data(), data.size(), out.data(), &n));
    return out;
}
Bytes Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // Looked up by the slot registering answers, not by name: once Yarrow has registered AES as
    // "rijndael", there is no "aes" in the table.
    const int cipher = register_cipher(&aes_desc);
    symmetric_CBC cbc;
    // The 0 asks for the cipher's standard number of rounds. CBC works on whole blocks, so the
    // input must already be a multiple of 16 bytes.
    EXPECT_EQ(CRYPT_OK, cbc_start(cipher, iv.data(), key.data(), 16, 0, &cbc));
    Bytes out(in.size());
    EXPECT_EQ(CRYPT_OK, encrypt ? cbc_encrypt(in.data(), out.data(), in.size(), &cbc)
                                : cbc_decrypt(in.data(), out.data(), in.size(), &cbc));
    cbc_done(&cbc);
    return out;
}
// A running check byte that depends on the order: {1, 2} gives (0^1)+1 = 2, then (2^2)+1 = 1,
// while {2, 1} gives 3 and again 3. It wraps at 256, and empty input gives 0.
uint8_t Check(const Bytes& b) {
    uint8_t c = 0;
    for (uint8_t x : b) c = static_cast<uint8_t>((c ^ x) + 1);
    return c;
}
// The envelope a peer makes for the plaintext.
Bytes Envelope(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    Bytes padded = plain;
    // Between 1 and 16 bytes are added: 13 bytes get 3, and 16 get a whole further block, so the
    // last byte always states a padding length.
    const size_t pad = 16 - plain.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    Bytes out = iv;
    // The check byte covers the plaintext before padding and stands in the clear between the IV
    // and the ciphertext.
    out.push_back(Check(plain));
    const Bytes cipher = Cbc(true, key, iv, padded);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}
// Opens an envelope from the wire: the plaintext, after checking the padding and check byte.
Bytes Open(const Bytes& key, const Bytes& envelope) {
    EXPECT_GE(envelope.size(), 33u);
    // EXPECT does not leave the function, so a short envelope returns here before the iterators
    // below could run past its end. 33 is 16 for the IV, 1 for the check byte and one block of 16.
    if (envelope.size() < 33) return {};
    const Bytes iv(envelope.begin(), envelope.begin() + 16);
    Bytes plain = Cbc(false, key, iv, Bytes(envelope.begin() + 17, envelope.end()));
    const uint8_t pad = plain.back();
    EXPECT_TRUE(pad >= 1 && pad <= 16);
    plain.resize(plain.size() - pad);
    EXPECT_EQ(envelope[16], Check(plain));
    return plain;
}

class RelayChannel : public ::testing::Test {
protected:
    void SetUp() override {
        UseSampleHandshakeSettings();
        // Brings the channel up in order: listen, set the handler, then play the server's answer
        // that gives it device 12 on channel 97. Packets injected later carry these two numbers.
        channel = s.ListenOnNetworkAbc(kUUID, 97, &network);
        ASSERT_NE(nullptr, channel);
        wNetworkChannel_SetUtilizer(channel, kUtilizer, Handled::Handler, &handled);
        s.AnswerRegistration(12, 97);
        ASSERT_EQ(wNetworkChannel_State_Registered, channel->m_State);
        // Throws away the packets of the registration, so that a test finds its own alone.
        s.Sent();
    }
    void TearDown() override { Args_Dispose(); }

    Packet Data(uint8_t kind, uint16_t id, const Bytes& payload, uint16_t src = 30) {
        Packet p = ServerPacket(5, "GET", payload, kind, "abc", 12, 97);
        p.id = id;
        p.src = src;
        return p;
    }
    // Delivers a packet to the channel with every pass it needs.
    void Receive(const Packet& p) {
        s.Inject(p);
        for (int i = 0; i < 100 && !s.c.pair.a.inbound.empty(); ++i) s.Pass();
    }
    uint16_t Send(uint8_t kind, const Bytes& payload, Reports* reports = nullptr, uint32_t timeout = 10) {
        DoradozPacket p;
        EXPECT_EQ(0, wNetworkChannel_CreatePacket(channel, &p, kind, 1, 30, "GET", 3,
                                                  static_cast<uint32_t>(payload.size())));
        // The ID is fixed when the packet is created and is read before the packet is handed over.
        // A test needs it to make the matching response.
        const uint16_t id = p.m_PacketID;
        DoradozLayer_AddBuffer(&p, payload.data(), 0, static_cast<uint32_t>(payload.size()));
        EXPECT_EQ(0, wNetworkChannel_SendPacket(channel, &p, reports ? Reports::Callback : nullptr, timeout, reports));
        return id;
    }

    // Members are destroyed in reverse order, so the clock outlives the stack that runs by it.
    TestClock clock;
    Stack s;
    wNetworkSubLayer* network = nullptr;
    wNetworkChannel* channel = nullptr;
    Handled handled;
};

}  // namespace

TEST_F(RelayChannel, AnEncryptedChannelSendsAnEnvelopeThatAPeerOpensWithTheSharedSecret) {
    const Bytes secret = ToBytes("the shared secret");
    ASSERT_EQ(0, wNetworkChannel_SetupEncryption(channel, 1, secret.data(), static_cast<uint32_t>(secret.size())));
    const Bytes key = Md5(secret);
    struct Case {
        size_t requested;
        size_t written;
        uint32_t declared;
        size_t onWire;
    };
    // An envelope takes 17 bytes plus the padded plaintext: 15 bytes give 17+16 = 33, 16 give
    // 17+32 = 49, 40 give 17+48 = 65. In the last case 20 bytes are asked for, which declares 49,
    // but 10 are written, and the packet shrinks to 33.
    const Case cases[] = {{16, 16, 49, 49}, {15, 15, 33, 33}, {1, 1, 33, 33}, {40, 40, 65, 65}, {20, 10, 49, 33}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.requested);
        DoradozPacket p;
        ASSERT_EQ(0, wNetworkChannel_CreatePacket(channel, &p, 1, 1, 30, "GET", 3, static_cast<uint32_t>(k.requested)));
        // The length is declared before any payload is known, so it is the envelope for the full
        // size asked for.
        EXPECT_EQ(k.declared, p.m_PayloadLength);
        Bytes plain(k.written);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i + k.requested);
        DoradozLayer_AddBuffer(&p, plain.data(), 0, static_cast<uint32_t>(plain.size()));
        ASSERT_EQ(0, wNetworkChannel_SendPacket(channel, &p, nullptr, 0, nullptr));
        std::vector<Packet> sent = s.Sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1, sent[0].encryption);
        ASSERT_EQ(k.onWire, sent[0].payload.size()) << "a short plaintext says so in the length";
        EXPECT_EQ(plain, Open(key, sent[0].payload));
    }
    DoradozPacket p;
    ASSERT_EQ(0, wNetworkChannel_CreatePacket(channel, &p, 1, 1, 30, "GET", 3, 4));
    const Bytes five(20, 1);
    DoradozLayer_AddBuffer(&p, five.data(), 0, 20);
    EXPECT_EQ(-3, wNetworkChannel_SendPacket(channel, &p, nullptr, 0, nullptr)) << "more written than asked for";
    // A refused send still has to give its slot back, or repeated refusals would use up the link.
    EXPECT_EQ(0, s.c.link.m_SlotsInUse);

    // Incoming: opened; a wrong check byte dropped silently, a broken ciphertext with a line, a
    // packet without the envelope dropped.
    const Bytes iv = Md5(ToBytes("any iv"));
    Packet in = Data(1, 700, Envelope(key, iv, ToBytes("hello channel")));
    in.encryption = 1;
    Receive(in);
    ASSERT_EQ(1u, handled.packets.size());
    EXPECT_EQ(ToBytes("hello channel"), handled.packets[0].payload);
    Packet wrongCheck = in;
    wrongCheck.payload[16] ^= 0x01;
    Packet broken = in;
    // The 13 bytes of text fill a single block, so changing its last byte garbles the whole
    // plaintext with its padding. The change at index 16 above hits the check byte alone and
    // leaves the padding good.
    broken.payload.back() ^= 0xFF;
    Packet plain = Data(1, 701, ToBytes("plain"));
    CaptureStdout out;
    Receive(wrongCheck);
    // Text looks at the output so far without ending the capture, which separates the silent drop
    // from the one that prints.
    const std::string quiet = out.Text();
    Receive(broken);
    Receive(plain);
    EXPECT_EQ(1u, handled.packets.size());
    const std::string printed = out.Stop();
    EXPECT_EQ(std::string::npos, quiet.find("Encryptionerror!"));
    EXPECT_NE(std::string::npos, printed.find("Encryptionerror!\r\n"));

    CaptureStdout off;
    EXPECT_EQ(0, wNetworkChannel_SetupEncryption(channel, 0, nullptr, 0));
    EXPECT_NE(std::string::npos, off.Stop().find("abc(97) is not encrypted anymore!\r\n"));
    EXPECT_EQ(-2, wNetworkChannel_SetupEncryption(channel, 2, secret.data(), 3));
    // Mode 1 without a secret returns 1 and leaves the channel plain, so a result that is not
    // negative does not mean that encryption is on.
    EXPECT_EQ(1, wNetworkChannel_SetupEncryption(channel, 1, nullptr, 0));
    EXPECT_EQ(0, channel->m_EncryptionMode);
    Receive(in);
    EXPECT_EQ(1u, handled.packets.size()) << "an envelope on a plain channel is dropped";
}

TEST_F(RelayChannel, EveryRequestIsAcknowledgedAfterItsHandlerEvenWhenTheHandlerAnswered) {
    handled.answer = true;
    Receive(Data(2, 321, {1, 2}));
    ASSERT_EQ(1u, handled.packets.size());
    std::vector<Packet> sent = s.Sent();
    // Both packets are of kind 3 with the request's ID and with sender and receiver exchanged. The
    // handler's answer leaves first and the empty acknowledgement second, so a requester that
    // stops at the first response gets the payload.
    ASSERT_EQ(2u, sent.size());
    for (const Packet& p : sent) {
        EXPECT_EQ(3, p.kind);
        EXPECT_EQ(321, p.id);
        EXPECT_EQ(30, p.dst);
        EXPECT_EQ(12, p.src);
        EXPECT_EQ("GET", p.method);
    }
    EXPECT_EQ(Bytes{0xAA}, sent[0].payload);
    EXPECT_TRUE(sent[1].payload.empty());
    handled.answer = false;
    Receive(Data(1, 322, {3}));
    Receive(Data(5, 323, {4}));
    EXPECT_EQ(3u, handled.packets.size());
    EXPECT_TRUE(s.Sent().empty()) << "only kind 2 is acknowledged";
}

TEST_F(RelayChannel, ResponsesEndTheirRequestsAndSilenceEndsThemAfterTheirTimeOut) {
    Reports one, many, late;
    // Kind 2 ends with its first response, reported as 3. Kind 5 may collect several, each
    // reported as 4, for as long as the callback returns 0.
    const uint16_t a = Send(2, {1}, &one);
    const uint16_t b = Send(5, {2}, &many);
    const uint16_t c = Send(2, {3}, &late, 3);
    s.Sent();
    EXPECT_EQ(3u, channel->m_Pending.count);

    Receive(Data(3, a, {0x33}));
    ASSERT_EQ((std::vector<int>{0, 1, 3}), one.Statuses());
    EXPECT_EQ(Bytes{0x33}, one.reports[2].payload);
    EXPECT_EQ(&one, one.reports[2].user) << "the response carries the request's user data";
    EXPECT_TRUE(handled.packets.empty()) << "a matched response goes no further";

    many.answer = 0;
    Receive(Data(6, b, {0x61}, 31));
    // Has to be set before the next response comes, as the value returned for that one ends the
    // request.
    many.answer = 1;
    Receive(Data(6, b, {0x62}, 32));
    EXPECT_EQ((std::vector<int>{0, 1, 4, 4}), many.Statuses()) << "several devices may answer";
    // One entry is left, the request with the 3 second limit.
    EXPECT_EQ(1u, channel->m_Pending.count);
    Receive(Data(6, b, {0x63}, 33));
    EXPECT_EQ(4u, many.reports.size());
    EXPECT_EQ(1u, handled.packets.size()) << "a response nobody waits for goes to the handler";

    // The limit must be exceeded: at 3 seconds the request still waits and at 4 it ends with
    // status 5.
    clock.Advance(3000);
    s.Pass();
    EXPECT_EQ((std::vector<int>{0, 1}), late.Statuses()) << "not yet at 3 s";
    clock.Advance(1000);
    s.Pass();
    EXPECT_EQ((std::vector<int>{0, 1, 5}), late.Statuses());
    EXPECT_EQ(0u, channel->m_Pending.count);
    // A response after the time-out finds no entry, and the sender hears nothing more.
    Receive(Data(3, c, {}));
    EXPECT_EQ(3u, late.reports.size());
}

TEST_F(RelayChannel, AOneWayPacketIsReportedByTheLinkAndLeavesNoPendingEntry) {
    Reports r;
    Send(4, {9}, &r);
    // Though no response is expected, an entry is kept until the link has reported, because the
    // report finds its callback through it.
    EXPECT_EQ(1u, channel->m_Pending.count);
    s.Sent();
    EXPECT_EQ((std::vector<int>{0, 1}), r.Statuses());
    EXPECT_EQ(0u, channel->m_Pending.count);
}

TEST_F(RelayChannel, ARequestThatTimesOutWhileItsFrameWaitsHearsNothingFromTheLinkAfterwards) {
    // The stream takes nothing, so the frame starts and then waits, and the request runs out
    // before it has been written.
    s.c.pair.a.writeChunk = 0;
    Reports r;
    Send(2, {1, 2, 3}, &r, 1);
    for (int i = 0; i < 3; ++i) s.Pass();
    EXPECT_EQ((std::vector<int>{0}), r.Statuses());
    clock.Advance(2000);
    s.Pass();
    EXPECT_EQ((std::vector<int>{0, 5}), r.Statuses());
    s.c.pair.a.writeChunk = -1;
    for (int i = 0; i < 3; ++i) s.Pass();
    // After status 5 a sender may already have let go of its user data, so the link's later report
    // must not reach it. The frame itself still goes out, as the next check shows.
    EXPECT_EQ((std::vector<int>{0, 5}), r.Statuses()) << "the written frame reports to nobody";
    EXPECT_EQ(1u, s.Sent().size());

    // A refused send leaves nothing pending; a disposed channel reports its pending requests.
    wNetworkLayer_Disconnected(&s.network);
    Reports refused;
    DoradozPacket p;
    ASSERT_EQ(0, wNetworkChannel_CreatePacket(channel, &p, 2, 1, 30, "GET", 3, 0));
    EXPECT_EQ(1, wNetworkChannel_SendPacket(channel, &p, Reports::Callback, 10, &refused));
    EXPECT_EQ(0u, channel->m_Pending.count);
    EXPECT_TRUE(refused.reports.empty());
    // Both layers have to be registered again before a send is accepted.
    wNetworkLayer_Registered(&s.network);
    (void)wNetworkSubLayer_Registered(network);
    Reports pending;
    Send(2, {}, &pending);
    s.Sent();
    // The network's entry is cleared first; otherwise it would go on pointing at a channel that no
    // longer exists.
    network->m_Channels[channel->m_SlotIndex] = nullptr;
    wNetworkChannel_Dispose(channel);
    // Disposing reports status 2 for a request that was written but never answered, so its sender
    // is not left waiting.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), pending.Statuses());
}

TEST_F(RelayChannel, ChannelDiscoveryIsAnsweredWithTheUtilizerForRequestsOnly) {
    for (uint8_t kind : {5, 8, 10, 1}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Packet d = ServerPacket(4, "DISCOVER", {}, kind, "abc", 12, 97);
        d.id = 61;
        d.src = 44;
        Receive(d);
        std::vector<Packet> sent = s.Sent();
        if (kind == 1) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        // The answer's kind is the request's plus one: 5, 8 and 10 give 6, 9 and 11. Kind 1 asks
        // for nothing and gets no answer.
        EXPECT_EQ(kind + 1, sent[0].kind);
        EXPECT_EQ(4, sent[0].type);
        EXPECT_EQ(0, sent[0].encryption);
        Bytes expected{36};
        expected.insert(expected.end(), kUtilizer, kUtilizer + 36);
        EXPECT_EQ(expected, sent[0].payload);
    }
    EXPECT_TRUE(handled.packets.empty()) << "channel control packets never reach the handler";
}

TEST_F(RelayChannel, LargePayloadsGoThroughSegmentationAndSmallerOnesAsOnePacket) {
    // 9222 bytes is the largest payload sent as one packet; one byte more goes through
    // segmentation.
    Send(1, Bytes(9222, 7));
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(1, sent[0].kind);
    EXPECT_EQ(9222u, sent[0].payload.size());
    const uint16_t id = Send(1, Bytes(9223, 8));
    // Checked before the next pass, so the slot was released by the send itself and not by a frame
    // that went out.
    EXPECT_EQ(0, s.c.link.m_SlotsInUse) << "the large packet's slot is given back";
    s.Pass();
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(12, sent[0].kind);
    EXPECT_EQ("SEG", sent[0].method);
    EXPECT_EQ(id, sent[0].id);
    // Bytes 1 to 4 are the full size with the high byte first: 0x2407 is 36 * 256 + 7 = 9223.
    EXPECT_EQ((Bytes{2, 0, 0, 0x24, 0x07, 1}), sent[0].payload);
}

TEST_F(RelayChannel, TextAndStoredPacketsAreStartedWhole) {
    wString text{};
    ASSERT_EQ(0, wString_Initialize(&text, 8));
    ASSERT_EQ(0, wString_Set(&text, "{\"a\":1}"));
    DoradozPacket p;
    ASSERT_EQ(0, wNetworkChannel_CreateJSONPacket(channel, &p, 1, 1, 30, "SET", &text));
    ASSERT_EQ(0, wNetworkChannel_SendPacket(channel, &p, nullptr, 0, nullptr));
    std::vector<Packet> sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    // The text travels with its closing zero byte, so 7 characters make a payload of 8 bytes.
    EXPECT_EQ(ToBytes(std::string("{\"a\":1}") + '\0'), sent[0].payload);
    wString_Dispose(&text);

    DoradozPacket stored;
    ASSERT_EQ(0, wNetworkChannel_CreatePacketID(channel, &stored, 4444, 2, 9, 31, "PUT", 3, 2));
    DoradozLayer_AddUInt16(&stored, 0xBEEF);
    DoradozPacket copy;
    ASSERT_EQ(0, wNetworkChannel_ParkPacket(channel, &stored, &copy));
    // The original is cancelled before the copy is sent, so the copy must stand on its own, with
    // the ID, kind, header, receiver and method all carried over.
    wNetworkChannel_CancelPacket(channel, &stored);
    ASSERT_EQ(0, wNetworkChannel_SendPacket(channel, &copy, nullptr, 0, nullptr));
    sent = s.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(4444, sent[0].id);
    EXPECT_EQ(2, sent[0].kind);
    EXPECT_EQ(9, sent[0].header);
    EXPECT_EQ(31, sent[0].dst);
    EXPECT_EQ("PUT", sent[0].method);
    // The 16-bit value is written with its high byte first.
    EXPECT_EQ((Bytes{0xBE, 0xEF}), sent[0].payload);
}
