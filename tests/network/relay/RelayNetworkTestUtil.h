#pragma once
// Helpers of the relay network tests: the relay stack (packet layer, network layer) above a
// client link whose server is the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wNetworkLayer.h"
#include "tests/network/relay/RelayPacketTestUtil.h"
#include "tests/network/relay/RelayTestUtil.h"
#include "tests/support/TestSupport.h"

namespace vz::test::relay {

// The relay stack above a client link whose server is the test: packet layer and network layer.
struct Stack {
    ClientLink c;
    DoradozLayer packets{};
    wNetworkLayer network{};

    explicit Stack(uint16_t vendor = 1) {
        DoradozLayer_Initialize(&packets, &c.link, wNetworkLayer_PacketReceived, &network);
        c.link.m_Callback = DoradozLayer_MessageReceived;
        c.link.m_User = &packets;
        wNetworkLayer_Initialize(&network, &packets, vendor, nullptr);
    }
    ~Stack() { wNetworkLayer_Dispose(&network); }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // One pass as the relay client makes it: the link, then the network layer.
    void Pass() {
        EXPECT_EQ(0, c.Work());
        wNetworkLayer_Work(&network, SystemMonotonicMS());
    }
    // The server's packet, read by the link in its next work call.
    void Inject(const Packet& p) { c.pair.a.Inject(BinaryFrame(EncodePacket(p))); }
    // A connected, registered stack with the network "abc" and a listening channel on it, not yet
    // registered with the server (the caller may still give the channel its handler).
    wNetworkChannel* ListenOnNetworkAbc(const char* uuid, uint8_t channelID, wNetworkSubLayer** subLayer);
    // The server answers the registration of the network "abc" (device id `own`) and then of the
    // channel, each after the pass that sent its request.
    void AnswerRegistration(uint16_t own, uint8_t channelID);
    // Writes out everything queued and answers the packets the controller sent since the last call.
    std::vector<Packet> Sent() {
        for (int i = 0; i < 300 && c.link.m_SlotsInUse > 0; ++i) EXPECT_EQ(0, c.Work());
        std::vector<Packet> out;
        for (const Frame& f : c.Written()) {
            Packet p;
            EXPECT_TRUE(DecodePacket(f.payload, &p)) << HexBytes(f.payload);
            out.push_back(p);
        }
        return out;
    }
};

// The methods of the packets, in order ("RV_REQ CHA_REQ").
inline std::string Methods(const std::vector<Packet>& packets) {
    std::string s;
    for (const Packet& p : packets) s += (s.empty() ? "" : " ") + p.method;
    return s;
}

// A packet from the relay server (kind 0 control or otherwise), with its header byte 1.
inline Packet ServerPacket(uint8_t type, const std::string& method, const Bytes& payload, uint8_t kind = 0,
                           const std::string& network = "", uint16_t dst = 0, uint8_t channel = 0) {
    Packet p;
    p.kind = kind;
    p.type = type;
    p.id = 1;
    p.method = method;
    p.payload = payload;
    p.network = network;
    p.dst = dst;
    p.channel = channel;
    return p;
}

inline wNetworkChannel* Stack::ListenOnNetworkAbc(const char* uuid, uint8_t channelID, wNetworkSubLayer** subLayer) {
    c.Connect();
    wNetworkLayer_Registered(&network);
    *subLayer = wNetworkLayer_CreateNetwork(&network, "abc", 3, 0xFFFF, uuid);
    return *subLayer ? wNetworkSubLayer_Listen(*subLayer, channelID, nullptr, nullptr) : nullptr;
}

inline void Stack::AnswerRegistration(uint16_t own, uint8_t channelID) {
    Pass();
    Inject(ServerPacket(3, "VNW_RESP", {0, 0, static_cast<uint8_t>(own)}, 0, "abc", 0xFFFF));
    Pass();
    Pass();
    Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", own, channelID));
    Pass();
}

}  // namespace vz::test::relay
