#pragma once
// The real program, as installed and started by a person, against the central-server peer of this
// test process: both in a private network namespace of the test's own (with an "eth0" for the
// program's identity), the program on a terminal of its own in the test's working folder, the
// peer stepped from the test's thread in real time. The test asks the controller's services as a
// remote user through the central server would, signed with the user's key where it changes
// something; the user's public key lies where the controller looks for it ("certs").
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/SystemClock.h"
#include "core/types/ComMessage.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/peers/central/CentralPeer.h"
#include "tests/support/ProgramTerminal.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

// The controller's identity from the namespace's "eth0" (02:11:22:33:44:55), its configured
// network, and a remote user.
inline constexpr char kProgramDevice[] = "UUID(a3d1e733-0000-0000-0000-021122334455)";
inline constexpr char kProgramNetwork[] = "UUID(5e7c0a11-1111-4222-8333-444455556666)";
inline constexpr char kProgramUserID[] = "0badc0de-1111-4222-8333-444455556666";

// A logic program file's text (version 4, storage every second) with these block elements.
inline std::string ProgramFile(const char* uuid, const char* name, const std::string& blocks) {
    return std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") + uuid +
           R"(", "name": ")" + name + R"(", "storageInterval": 1, "block": [)" + blocks + "]}}";
}

class ProgramAgainstCentral {
public:
    ProgramAgainstCentral() {
        if (!EnterPrivateNetworkNamespace(&why_)) return;
        int status = -1;
        RunCommand("(ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1) >/dev/null 2>&1 && "
                   "ip link set eth0 address 02:11:22:33:44:55",
                   &status);
        if (status != 0) {
            why_ = "no eth0 can be made in the private network namespace";
            return;
        }
        peer_ = std::make_unique<CentralPeer>(FreePort());
        if (!peer_->Listening()) {
            why_ = "the central-server peer cannot listen";
            return;
        }
        ready_ = true;
    }
    ~ProgramAgainstCentral() {
        if (program_ && !program_->Exited()) (void)Quit(10000);
        program_.reset();
    }
    ProgramAgainstCentral(const ProgramAgainstCentral&) = delete;
    ProgramAgainstCentral& operator=(const ProgramAgainstCentral&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    CentralPeer& Peer() { return *peer_; }

    // Starts the program in the working folder with its configuration, the settings that keep it
    // to this namespace's peers, and `extra` settings (name=value, shell-quoted by the caller).
    void Start(const std::string& extra = "") {
        ASSERT_TRUE(WriteFile("config.json", std::string("{\"version\": 1, \"network\": \"") + kProgramNetwork +
                                                 "\", \"name\": \"Boiler room\", \"area\": \"Cellar\"}"));
        // The program takes the first of two arguments of one name: `extra` goes first.
        const std::string command = "exec " + ShellQuote(ProgramPath()) + " " + extra + " cloud_host=127.0.0.1 cloud_port=" +
                                    std::to_string(peer_->Port()) +
                                    " dns_server= ntp_server= relay_host= update_host= shelly_address=127.0.0.1"
                                    " shelly_port=" +
                                    std::to_string(FreePort()) + " board_serial=no-board ruzazodu_serial=no-line";
        program_ = std::make_unique<ProgramTerminal>(command);
        ASSERT_TRUE(program_->Started());
    }

    // Something else the test steps in every turn (another server of its own).
    void AlsoEachTurn(std::function<void()> step) { steps_.push_back(std::move(step)); }

    // One turn of the peer.
    void Work() {
        if (program_) program_->Pump(0);
        peer_->Work(SystemMonotonicMS());
        for (auto& step : steps_) step();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    template <typename F>
    bool Until(F done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            Work();
        }
        return done();
    }
    // The program connected and its feature Apps started (their sessions announce themselves).
    bool WaitStarted(int ms = 60000) {
        if (!Until([&] { return peer_->Connected() && Printed("LogicsVAPP_Start"); }, ms)) return false;
        Run(2000);
        return true;
    }
    void Run(int ms) { (void)Until([] { return false; }, ms); }
    bool Printed(const std::string& text) { return Output().find(text) != std::string::npos; }

    // A request of the remote user to a session of the controller, JSON (with its NUL) or raw.
    CentralPeerRequest* Ask(const char* sessionID, const char* instance, const char* method, const std::string& json,
                            const StoredPair* signer = nullptr) {
        Bytes body(json.begin(), json.end());
        body.push_back(0);
        return Send(sessionID, instance, method, body, ComMessage_ContentType_JSON, signer);
    }
    CentralPeerRequest* Send(const char* sessionID, const char* instance, const char* method, Bytes body,
                             uint32_t contentType, const StoredPair* signer = nullptr) {
        ComMessage h;
        ComMessage_Clear(&h);
        h.type = 8;
        h.network = V(kProgramNetwork);
        h.source = V((std::string("UUID(") + kProgramUserID + ")").c_str());
        h.destination = V(kProgramDevice);
        h.sessionID = V(sessionID);
        h.sessionInstance = V(instance);
        h.contentType = contentType;
        EXPECT_EQ(0, ComMessage_SetMethodString(&h, method));
        if (signer) {
            h.isSigned = 1;
            body = signer->Signed(body);
        }
        return peer_->Send(h, body, 10000);
    }
    // The answer's body as text (up to its NUL), or what became of the request.
    std::string Answer(CentralPeerRequest* r, int ms = 15000) {
        if (!r) return "no request";
        if (!Until([r] { return r->answered || r->ended; }, ms)) return "nothing";
        return r->answered ? r->AnswerText() : "ended without answer";
    }

    // Ends the program as a person does ("q"): its exit code, -1 when it did not end.
    int Quit(int ms = 30000) {
        if (!program_) return -1;
        program_->Type("q");
        if (!Until([&] { return program_->Poll() != -1 || program_->Exited(); }, ms)) return -1;
        return program_->Poll();
    }
    std::string Output() { return program_ ? program_->Output() : std::string(); }

private:
    bool ready_ = false;
    std::string why_;
    std::unique_ptr<CentralPeer> peer_;
    std::unique_ptr<ProgramTerminal> program_;
    std::vector<std::function<void()>> steps_;
};

}  // namespace vz::test
