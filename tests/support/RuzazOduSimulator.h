#pragma once
// A RuzazOdu field device for tests: there is none here. It speaks over a byte stream (one side
// of a pseudo-terminal pair, or an in-memory stream) with the project's own rOzo layers (link,
// network layer, transport, one device addressed by its MAC address, a service session and a
// device session), binds with "Bind", sends "Heartbeat", and keeps its own peripheral values,
// exchanging them with "Peripheral" messages as a device does.
//
// The message bodies are written and read here from the documented layouts alone, not with the
// controller's code, so that the two sides check each other:
//   Bind        u8 1 | ComValue function | ComValue channel  -> u8 1 | i8 code | ComValue network
//   Heartbeat   (empty)                                      -> u8 1
//   Peripheral  u8 1 | uuid (16) | u8 1 | u8 1 | ComValue local | ComValue remote   (type 5)
//
// A device's peripheral: when a "Peripheral" of the controller arrives, the controller's value
// becomes the device's remote; a peripheral that follows the controller takes that value as its
// own too. When the controller's remote then differs from the device's own value (it has not got
// it yet), the device answers with its pair at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types/ComValue.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"

struct ComMessage;
struct wComDevice;
struct wComSession;

namespace vz::test {

struct SimPeripheral {
    uint8_t id[16]{};
    ComValue local{};
    ComValue remote{};
    bool follows = false;  // takes the controller's value as its own
};

// A message the device received from the controller.
struct SimReceived {
    uint64_t at = 0;  // monotonic ms
    std::string method;
    uint32_t type = 0;
    std::vector<uint8_t> body;
    std::string id;       // "Peripheral": the uuid text
    ComValue local{};     // "Peripheral": the controller's local
    ComValue remote{};    // "Peripheral": the controller's remote
    bool parsed = false;  // "Peripheral" read whole
};

class RuzazOduSimulator;

// A request the device sent and what it got back.
struct SimAnswer {
    RuzazOduSimulator* owner = nullptr;
    bool bind = false;
    bool answered = false;
    bool finished = false;
    std::vector<uint8_t> body;
    ComValue source{};
};

class RuzazOduSimulator {
public:
    // mac: the device's address; function and channel: its device session's ID and instance.
    RuzazOduSimulator(void* context, wComLink_ReadFunc read, wComLink_WriteFunc write, const uint8_t mac[6],
                      const ComValue& function, const ComValue& channel);
    ~RuzazOduSimulator();
    RuzazOduSimulator(const RuzazOduSimulator&) = delete;
    RuzazOduSimulator& operator=(const RuzazOduSimulator&) = delete;

    // One pass of the device's link and layers.
    void Work(uint64_t now);

    // "Bind" on the service session; after an answer with a code of 0 or more the device takes
    // the answered network and talks to the answer's source. `body` replaces the usual body.
    SimAnswer* Bind(const std::vector<uint8_t>* body = nullptr);
    // "Heartbeat" of the given type on the device session (type 8 is answered).
    SimAnswer* Heartbeat(uint32_t type);
    // "Peripheral" with the peripheral's pair (it is made with NONE values when new).
    bool SendPeripheral(const std::string& id);
    // "Peripheral" with any body.
    bool SendRaw(const char* method, uint32_t type, const std::vector<uint8_t>& body);
    // Sets the device's own value and sends it.
    bool SetLocal(const std::string& id, const ComValue& value);

    std::vector<SimReceived> Received(const std::string& method) const;
    std::vector<SimReceived> ReceivedFor(const std::string& id) const;

    ComValue address{};  // the MAC address
    ComValue function{};
    ComValue channel{};
    ComValue network{};     // from the Bind answer
    ComValue controller{};  // the answer's source
    std::map<std::string, SimPeripheral> peripherals;
    std::vector<SimReceived> received;
    std::vector<std::unique_ptr<SimAnswer>> answers;
    bool answerBind = true;  // answers a "Bind" of the controller (slave binding)
    int8_t bindCode = 0;     // ... with this code
    ComValue bindNetwork{};  // ... and this network

    wComLink link{};
    wComNetwork net{};
    wComTransport transport{};
    wComDevice* device = nullptr;
    wComSession* service = nullptr;
    wComSession* session = nullptr;

private:
    static int ServiceReceived(void* user, ComMessage* m, uint64_t now);
    static int DeviceReceived(void* user, ComMessage* m, uint64_t now);
    static int AnswerEvent(void* user, int event, ComMessage* m, ComMessage* answer, uint64_t now);
    SimAnswer* Request(wComSession* on, const char* method, uint32_t type, const std::vector<uint8_t>& body, bool bind);
    uint64_t now_ = 0;
};

// Body helpers.
std::vector<uint8_t> SimPeripheralBody(const uint8_t id[16], const ComValue& local, const ComValue& remote);
std::vector<uint8_t> SimBindBody(uint8_t version, const ComValue& function, const ComValue& channel);
ComValue MacValue(const uint8_t mac[6]);
ComValue StringValue(const char* text);
ComValue UUIDValue(const char* text);

}  // namespace vz::test
