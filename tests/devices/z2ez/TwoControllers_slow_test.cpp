// Two real controllers share a point through a routing central server.
//
// Each controller runs in a network namespace of its own with a stand-in "eth0" (its own MAC
// address, so its own device ID), configured for the same network. Inside its namespace a socat
// listens on 127.0.0.1:8080, the central server's port, and carries the connection over a Unix
// socket in the test's folder to the routing peer on this machine's loopback.
//
// Controller A: a Pulser and an "Enable" input (Scope 4) through an AND gate into "Heat"
// (BooleanOutput, Scope 4) and "Hidden" (Scope 3). Heat's stored connections, as an integrator
// stores them in the point's file, bind it to B's "Demand" and B's "Quiet".
// Controller B: "Demand" (BooleanInput, Scope 4) through a Converter into a Memory block, and
// "Quiet" (Scope 3).
//
// B runs under libfaketime, so that its clocks can be moved past the hour after which a dynamic
// connection of a silent remote source goes away.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "core/types/ComValue.h"
#include "core/util/Buffer.h"
#include "tests/peers/central/RoutingCentralPeer.h"
#include "tests/support/ProgramTerminal.h"
#include "tests/support/TestSupport.h"

namespace {
using namespace std::chrono_literals;
using vz::test::ProgramTerminal;
using vz::test::RoutingCentralPeer;
using vz::test::RunCommand;
using vz::test::ShellQuote;

constexpr char kNetwork[] = "UUID(5a5a5a5a-2525-4000-8000-0000000000e1)";
constexpr char kProgramA[] = "0a0a0a0a-2525-4000-8000-00000000a000";
constexpr char kProgramB[] = "0b0b0b0b-2525-4000-8000-00000000b000";
constexpr char kEnable[] = "0a0a0a0a-2525-4000-8000-00000000a002";
constexpr char kHeat[] = "0a0a0a0a-2525-4000-8000-00000000a004";
constexpr char kHidden[] = "0a0a0a0a-2525-4000-8000-00000000a005";
constexpr char kDemand[] = "0b0b0b0b-2525-4000-8000-00000000b001";
constexpr char kMemory[] = "0b0b0b0b-2525-4000-8000-00000000b003";
constexpr char kQuiet[] = "0b0b0b0b-2525-4000-8000-00000000b004";
constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string Id(const char* uuid) { return std::string("UUID(") + uuid + ")"; }

ComValue Parsed(const std::string& text) { return vz::test::PeerValue(text.c_str()); }

std::string Program(const char* uuid, const char* name, const std::string& blocks) {
    return std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") + uuid +
           R"(", "name": ")" + name + R"(", "storageInterval": 1, "block": [)" + blocks + "]}}";
}

uint64_t Now() { return SystemMonotonicMS(); }

constexpr uint64_t kAskGapMS = 25;

// The text of `key`'s string value in a compact JSON answer ("" when absent).
std::string Field(const std::string& json, const std::string& key) {
    const std::string open = "\"" + key + "\":\"";
    const size_t at = json.find(open);
    if (at == std::string::npos) return "";
    const size_t from = at + open.size();
    return json.substr(from, json.find('"', from) - from);
}

// Whether a namespace with a stand-in eth0 can be made here (root, or user namespaces).
bool NamespacesWork() {
    int status = -1;
    RunCommand("unshare -rn sh -c 'ip link add eth0 type dummy || ip link add eth0 type bridge' >/dev/null 2>&1",
               &status);
    return status == 0;
}

// The preload list that puts libfaketime under the program: an AddressSanitizer runtime must
// come first in it.
std::string Preload() {
    const std::string asan = RunCommand("ldd " + ShellQuote(vz::test::ProgramPath()) + " | awk '/libasan/ {print $3}'");
    std::string list;
    if (!asan.empty()) list = asan.substr(0, asan.find('\n')) + " ";
    return list + kFakeTime;
}

struct Controller {
    std::string dir;
    std::string mac;
    std::string fakeTimeFile;  // empty: real clocks
    std::unique_ptr<ProgramTerminal> terminal;
    std::string earlier;  // what the program printed in its runs before the current one
    uint64_t lastAsk = 0;
    ComValue device{};
    std::string Printed() const { return earlier + (terminal ? terminal->Output() : ""); }

    // The shell command: namespace, eth0, loopback, the bridge to the central server, then the
    // program in its folder (the shell waits for it and ends the bridge after it).
    std::string Command(const std::string& socket) const {
        std::string env;
        if (!fakeTimeFile.empty())
            env = "env LD_PRELOAD=" + ShellQuote(Preload()) + " FAKETIME_TIMESTAMP_FILE=" + ShellQuote(fakeTimeFile) +
                  " FAKETIME_CACHE_DURATION=1 ";
        const std::string setup =
            "(ip link add eth0 type dummy || ip link add eth0 type bridge) >/dev/null 2>&1 && ip link set eth0 address " +
            mac + " && ip link set lo up && cd " + ShellQuote(dir) +
            " && { socat TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:" + ShellQuote(socket) +
            " >/dev/null 2>&1 & } && S=$! && until ss -ltn | grep -q 127.0.0.1:8080; do sleep 0.02; done; " + env +
            "\"$0\" cloud_host=127.0.0.1 relay_host= ntp_server= update_host= spotprice_host=; R=$?; kill $S; exit $R";
        return "exec unshare -rn sh -c " + ShellQuote(setup) + " " + ShellQuote(vz::test::ProgramPath());
    }
};

class TwoControllers : public ::testing::Test {
protected:
    vz::test::TempWorkDir root;
    std::unique_ptr<RoutingCentralPeer> peer;
    std::unique_ptr<vz::test::BackgroundProcess> bridge;
    Controller a, b;
    std::string socket;

    void SetUp() override {
        if (!NamespacesWork()) GTEST_SKIP() << "no network namespace with a stand-in eth0 can be made here";
        ASSERT_TRUE(vz::test::FileExists(kFakeTime)) << "libfaketime is missing (scripts/install-deps.sh)";
        const int port = vz::test::FreePort();
        peer = std::make_unique<RoutingCentralPeer>(port);
        ASSERT_TRUE(peer->Listening());
        socket = root.Path() + "/central.sock";
        bridge = std::make_unique<vz::test::BackgroundProcess>("exec socat UNIX-LISTEN:" + ShellQuote(socket) +
                                                               ",fork TCP:127.0.0.1:" + std::to_string(port) +
                                                               " >/dev/null 2>&1");
        ASSERT_TRUE(Until([&] { return vz::test::FileExists(socket); }, 10s));
        a.dir = root.Path() + "/a";
        a.mac = "02:25:00:00:0a:01";
        b.dir = root.Path() + "/b";
        b.mac = "02:25:00:00:0b:02";
        b.fakeTimeFile = root.Path() + "/b.faketime";
        ASSERT_TRUE(vz::test::WriteFile(b.fakeTimeFile, "+0\n"));
        for (Controller* c : {&a, &b}) {
            ASSERT_EQ(0, mkdir(c->dir.c_str(), 0777));
            ASSERT_EQ(0, mkdir((c->dir + "/Logics").c_str(), 0777));
            ASSERT_EQ(0, mkdir((c->dir + "/Logics/apps").c_str(), 0777));
            ASSERT_EQ(0, mkdir((c->dir + "/Z2EZ").c_str(), 0777));
            ASSERT_TRUE(vz::test::WriteFile(c->dir + "/config.json",
                                            std::string(R"({"version": 1, "network": ")") + kNetwork + "\"}"));
        }
        // A: pulses of three seconds, gated by "Enable", published as "Heat" and "Hidden".
        ASSERT_TRUE(vz::test::WriteFile(
            a.dir + "/Logics/apps/" + kProgramA + ".wlogic",
            Program(kProgramA, "Boiler",
                    R"({"id": 1, "type": 602, "uuid": "0a0a0a0a-2525-4000-8000-00000000a001", "constant": {"OnPeriod": 3, "OffPeriod": 3}},)"
                    R"( {"id": 2, "type": 2, "uuid": ")" +
                        std::string(kEnable) + R"(", "constant": {"Scope": 4, "Name": "Enable", "Value": true}},)"
                        R"( {"id": 3, "type": 201, "uuid": "0a0a0a0a-2525-4000-8000-00000000a003",)"
                        R"( "input": [{"type": "BOOL", "name": "Input1", "output": "State", "block": 1},)"
                        R"( {"type": "BOOL", "name": "Input2", "output": "Value", "block": 2}]},)"
                        R"( {"id": 4, "type": 3, "uuid": ")" +
                        kHeat + R"(", "constant": {"Scope": 4, "Name": "Heat"},)"
                        R"( "input": [{"type": "BOOL", "name": "Value", "output": "Output", "block": 3}]},)"
                        R"( {"id": 5, "type": 3, "uuid": ")" +
                        kHidden + R"(", "constant": {"Scope": 3, "Name": "Hidden"},)"
                        R"( "input": [{"type": "BOOL", "name": "Value", "output": "Output", "block": 3}]})")));
        // Enable starts on (a point takes its stored value, not the block's constant) and Heat's
        // connections are stored as the point keeps them.
        ASSERT_TRUE(vz::test::WriteFile(a.dir + "/Z2EZ/" + Id(kEnable) + ".json", R"x({"value": "BOOL(True)"})x"));
        ASSERT_TRUE(vz::test::WriteFile(a.dir + "/Z2EZ/" + Id(kHeat) + ".json",
                                        R"({"con": [{"id": ")" + Id(kDemand) + R"(", "mode": 0}, {"id": ")" +
                                            Id(kQuiet) + R"(", "mode": 0}]})"));
        // B: "Demand" kept by a Memory block; "Quiet" only published.
        ASSERT_TRUE(vz::test::WriteFile(
            b.dir + "/Logics/apps/" + kProgramB + ".wlogic",
            Program(kProgramB, "Radiator",
                    R"({"id": 1, "type": 2, "uuid": ")" + std::string(kDemand) +
                        R"(", "constant": {"Scope": 4, "Name": "Demand"}},)"
                        R"( {"id": 2, "type": 503, "uuid": "0b0b0b0b-2525-4000-8000-00000000b002",)"
                        R"( "input": [{"type": "BOOL", "name": "Boolean", "output": "Value", "block": 1}]},)"
                        R"( {"id": 3, "type": 505, "uuid": ")" +
                        kMemory + R"(", "input": [{"type": "DEC", "name": "Value", "output": "Decimal", "block": 2}]},)"
                        R"( {"id": 4, "type": 2, "uuid": ")" +
                        kQuiet + R"(", "constant": {"Scope": 3, "Name": "Quiet"}})")));
    }

    void TearDown() override {
        for (Controller* c : {&a, &b}) {
            if (!c->terminal) continue;
            if (HasFailure()) std::fprintf(stderr, "---- %s ----\n%s\n", c->dir.c_str(), Tail(*c).c_str());
            c->terminal.reset();
        }
        if (peer && HasFailure()) std::fprintf(stderr, "---- routed ----\n%s", Routed(40).c_str());
        bridge.reset();
        peer.reset();
    }

    // The last `n` messages the peer routed, one line each.
    std::string Routed(size_t n) const {
        std::string t;
        const size_t from = peer->routed.size() > n ? peer->routed.size() - n : 0;
        for (size_t i = from; i < peer->routed.size(); ++i) {
            const auto& r = peer->routed[i];
            const auto& h = r.message.header;
            t += std::to_string(r.message.at) + " from " + std::to_string(r.message.connection) + " type " +
                 std::to_string(h.type) + " " + r.message.Method();
            t += std::string(" ") + ComValue_ToString(&h.source);
            t += std::string(" > ") + ComValue_ToString(&h.destination) + " to";
            for (int x : r.to) t += " " + std::to_string(x);
            t += "\n";
        }
        return t;
    }
    static std::string Tail(const Controller& c) {
        const std::string out = c.Printed();
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }

    // Works the peer and reads both terminals until `done`, or the time is up.
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            Step();
        }
        return true;
    }
    void Step() {
        if (peer) peer->Work(Now());
        if (a.terminal) a.terminal->Pump();
        if (b.terminal) b.terminal->Pump(1);
        else usleep(1000);
    }

    void Start(Controller& c) {
        if (c.terminal) c.earlier += c.terminal->Output();
        c.terminal = std::make_unique<ProgramTerminal>(c.Command(socket));
        ASSERT_TRUE(c.terminal->Started());
    }
    // The controller's device ID, from its configuration, once its connection has spoken with it.
    void Connected(Controller& c) {
        std::string id;
        ASSERT_TRUE(Until(
            [&] {
                // The configuration holds the ID the controller made from its MAC address.
                const std::string text = vz::test::ReadFile(c.dir + "/config.json");
                const size_t at = text.find("\"id\": \"");
                id = at == std::string::npos ? "" : text.substr(at + 7, text.find('"', at + 7) - at - 7);
                return !id.empty() && peer->OwnerOf(Parsed("UUID(" + id + ")")) != 0;
            },
            60s))
            << "no messages from " << c.dir << " (device " << id << ")";
        c.device = Parsed("UUID(" + id + ")");
    }
    void Stop(Controller& c) {
        c.terminal->Type("q");
        ASSERT_TRUE(Until([&] { return c.terminal->Poll() != -1 || c.terminal->Exited(); }, 60s)) << Tail(c);
        EXPECT_EQ(0, c.terminal->Poll()) << Tail(c);
    }

    // A JSON request of the tester to a controller's Z2EZ service; its answer, "" when none came.
    std::string Ask(Controller& to, const char* method, const std::string& json,
                    std::chrono::milliseconds limit = 5s) {
        // A controller keeps each answer queued for two seconds: asking faster than about a
        // hundred times a second would fill its queue and hold back its own messages.
        (void)Until([&] { return Now() >= to.lastAsk + kAskGapMS; }, 1s);
        to.lastAsk = Now();
        const uint16_t id = peer->Request(RoutingCentralPeer::TesterID(), to.device, Parsed(kNetwork), "STRING(Z2EZ)",
                                          "UI8(1)", method, json, 0, Now());
        std::string answer;
        (void)Until([&] { return !(answer = peer->AnswerTo(id)).empty(); }, limit);
        return answer;
    }
    std::string ValueOf(Controller& c, const char* point) {
        return Field(Ask(c, "GetPoint", std::string(R"({"id": ")") + Id(point) + "\"}"), "value");
    }
    // Asks until the answer satisfies `ok` (a controller that reconnects misses some requests).
    bool AskUntil(Controller& c, const char* method, const std::function<bool(const std::string&)>& ok,
                  std::chrono::milliseconds limit) {
        return Until([&] { return ok(Ask(c, method, "{}", 1s)); }, limit);
    }
    static bool HasDynamicFromHeat(const std::string& bindings) {
        return bindings.find(R"({"initiator":")" + Id(kDemand) + R"(","list":[{"id":")" + Id(kHeat) +
                             R"(","mode":0,"dynamic":true}]})") != std::string::npos;
    }
};

// One observed change of a point: when the tester saw it and what it became.
struct Change {
    uint64_t at;
    std::string value;
};

TEST_F(TwoControllers, AnOutputOfOneControllerDrivesAnInputOfTheOtherThroughTheCentralServer) {
    Start(a);
    Start(b);
    Connected(a);
    Connected(b);
    ASSERT_NE(0, ComValue_Compare(&a.device, &b.device)) << "both controllers have the same device ID";
    ASSERT_NE(peer->OwnerOf(a.device), peer->OwnerOf(b.device));

    // A found Demand on B; B took A's events on a connection of its own making.
    ASSERT_TRUE(AskUntil(b, "GetBindings", HasDynamicFromHeat, 60s)) << Ask(b, "GetBindings", "{}");

    // Delivery: B's point follows A's, both ways. The tester watches both points and times each
    // change from A's to B's.
    std::vector<Change> heat, demand;
    auto watch = [&](Controller& c, const char* point, std::vector<Change>& seen) {
        const std::string v = ValueOf(c, point);
        if (!v.empty() && (seen.empty() || seen.back().value != v)) seen.push_back({Now(), v});
    };
    ASSERT_TRUE(Until(
        [&] {
            watch(a, kHeat, heat);
            watch(b, kDemand, demand);
            return heat.size() >= 5 && demand.size() >= 5;
        },
        40s))
        << heat.size() << " changes of Heat, " << demand.size() << " of Demand; Heat: "
        << Ask(a, "GetPoint", std::string(R"({"id": ")") + Id(kHeat) + "\"}") << "; Enable: "
        << Ask(a, "GetPoint", std::string(R"({"id": ")") + Id(kEnable) + "\"}");
    std::vector<uint64_t> rising, falling;
    for (size_t i = 1; i < heat.size(); ++i) {
        const auto follow = std::find_if(demand.begin(), demand.end(), [&](const Change& d) {
            return d.value == heat[i].value && d.at + 100 >= heat[i].at;
        });
        if (follow == demand.end()) continue;
        const uint64_t delay = follow->at > heat[i].at ? follow->at - heat[i].at : 0;
        (heat[i].value == "BOOL(True)" ? rising : falling).push_back(delay);
    }
    ASSERT_FALSE(rising.empty());
    ASSERT_FALSE(falling.empty());
    std::string times;
    for (const auto* list : {&rising, &falling}) {
        times += list == &rising ? "on:" : " off:";
        for (uint64_t t : *list) times += " " + std::to_string(t);
    }
    // On the wire: from A's "Events" request passing the central server to B's answer.
    std::string wire;
    for (size_t i = 0; i < peer->routed.size(); ++i) {
        const auto& q = peer->routed[i].message;
        if (q.header.type != 8 || q.Method() != "Events" || ComValue_Compare(&q.header.destination, &b.device) != 0)
            continue;
        for (size_t j = i + 1; j < peer->routed.size(); ++j) {
            const auto& r = peer->routed[j].message;
            if (r.header.type == 9 && r.Method() == "Events" &&
                ComValue_Compare(&r.header.messageID, &q.header.messageID) == 0 &&
                ComValue_Compare(&r.header.destination, &a.device) == 0) {
                wire += " " + std::to_string(r.at - q.at);
                break;
            }
        }
    }
    std::printf("Delivery times A -> B in ms, as watched (resolution about %llu ms): %s; Events request to answer at "
                "the central server:%s\n",
                static_cast<unsigned long long>(2 * kAskGapMS), times.c_str(), wire.c_str());
    // A change goes out in A's next pass (at most 500 ms after the connection's previous
    // delivery, seconds ago here) and B takes it when it arrives. Without that delivery B would
    // see the value only with the idle refresh a minute later; a busy machine gets a margin.
    for (const auto* list : {&rising, &falling})
        for (uint64_t t : *list) EXPECT_LE(t, 2500u) << times;
    // B's program has it: the Memory block keeps both values in turn.
    const std::string stored = b.dir + "/Logics/storage/" + kMemory + ".json";
    ASSERT_TRUE(Until([&] { return vz::test::ReadFile(stored).find("\"value\": 1") != std::string::npos; }, 10s))
        << vz::test::ReadFile(stored);
    ASSERT_TRUE(Until([&] { return vz::test::ReadFile(stored).find("\"value\": 0") != std::string::npos; }, 10s))
        << vz::test::ReadFile(stored);

    // Scope below 4: B's "Quiet" never takes A's value, and no connection to it is made.
    EXPECT_EQ("BOOL(False)", ValueOf(b, kQuiet));
    EXPECT_EQ(std::string::npos, Ask(b, "GetBindings", "{}").find(R"({"initiator":")" + Id(kQuiet)));
    // ... and from B's side A's "Hidden" cannot be found, while "Heat" can; A lists only Heat
    // and Enable.
    auto searchFromB = [&](const char* point) {
        ComMessage h;
        ComMessage_Clear(&h);
        h.type = 8;
        h.messageID.type = ComValue_Type_UI16;
        h.messageID.length = 2;
        h.messageID.value.ui16 = static_cast<uint16_t>(0x5e00 + point[35]);
        h.network = Parsed(kNetwork);
        h.source = b.device;
        h.sessionID = Parsed("STRING(Z2EZ)");
        h.sessionInstance = Parsed("UI8(2)");
        (void)ComMessage_SetMethodString(&h, "Search");
        uint8_t area[64];
        Buffer body{};
        (void)Buffer_Set(&body, area, sizeof area);
        const ComValue id = Parsed(Id(point));
        (void)Buffer_AddUInt8(&body, 1);
        (void)Buffer_AddComValue(&body, &id);
        const size_t first = peer->routed.size();
        (void)peer->Inject(h, std::vector<uint8_t>(area, area + body.m_DataSize), peer->OwnerOf(b.device), Now());
        std::vector<uint8_t> answer;
        (void)Until(
            [&] {
                for (size_t i = first; i < peer->routed.size(); ++i) {
                    const auto& m = peer->routed[i].message;
                    if (m.header.type == 9 && ComValue_Compare(&m.header.messageID, &h.messageID) == 0 &&
                        ComValue_Compare(&m.header.destination, &b.device) == 0)
                        answer = m.body;
                }
                return !answer.empty();
            },
            5s);
        return answer;
    };
    EXPECT_EQ((std::vector<uint8_t>{1, 0}), searchFromB(kHeat));
    EXPECT_EQ((std::vector<uint8_t>{1, 0xFF}), searchFromB(kHidden));
    const std::string list = Ask(a, "GetList", "{}");
    EXPECT_NE(std::string::npos, list.find(Id(kHeat))) << list;
    EXPECT_NE(std::string::npos, list.find(Id(kEnable))) << list;
    EXPECT_EQ(std::string::npos, list.find(Id(kHidden))) << list;

    // An unsigned "write" from B's side to A's "Enable" changes nothing: the point keeps its
    // value, no change is logged, Heat goes on pulsing and B goes on following it.
    ASSERT_EQ("BOOL(True)", ValueOf(a, kEnable));
    (void)peer->Request(b.device, a.device, Parsed(kNetwork), "STRING(Z2EZ)", "UI8(1)", "write",
                        std::string(R"({"id": ")") + Id(kEnable) + R"x(", "value": "BOOL(False)"})x",
                        peer->OwnerOf(b.device), Now());
    const std::string before = ValueOf(b, kDemand);
    ASSERT_TRUE(Until([&] { return ValueOf(b, kDemand) != before; }, 10s));
    EXPECT_EQ("BOOL(True)", ValueOf(a, kEnable));
    // It reached A's service, which took it for a request it does not know.
    EXPECT_NE(std::string::npos, a.Printed().find("Method: \"write\"")) << Tail(a);
    EXPECT_FALSE(vz::test::FileExists(a.dir + "/Z2EZ/write/" + Id(kEnable) + ".log"));

    // A stops. B's connection from Heat lasts an hour without news: past that hour (B's clocks
    // moved on) it is gone.
    Stop(a);
    ASSERT_TRUE(vz::test::WriteFile(b.fakeTimeFile, "+3700s\n"));
    ASSERT_TRUE(AskUntil(
        b, "GetBindings", [](const std::string& s) { return !s.empty() && !HasDynamicFromHeat(s); }, 30s))
        << Ask(b, "GetBindings", "{}");
    EXPECT_NE(std::string::npos, vz::test::ReadFile(b.dir + "/vore.log").find("Disposing dynamic created connection " +
                                                                                Id(kDemand)));

    // A starts again: it finds Demand again, and B's connection comes back with the values.
    Start(a);
    Connected(a);
    ASSERT_TRUE(AskUntil(b, "GetBindings", HasDynamicFromHeat, 60s)) << Ask(b, "GetBindings", "{}");
    const std::string now = ValueOf(b, kDemand);
    ASSERT_TRUE(Until([&] { return ValueOf(b, kDemand) != now && !ValueOf(b, kDemand).empty(); }, 15s));

    Stop(a);
    Stop(b);
}

}  // namespace
