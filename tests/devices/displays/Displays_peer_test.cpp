// The display registry serving pages through a real file-transfer exchange: the controller's
// own stack against the file-transfer server of tests/peers/fish on 127.0.0.1 and an upload
// server stepped from the test. A display client's repeated "GetDisplay" is answered 1 until the
// page is published, then 0 with the read URL, by which time the page was uploaded whole and its
// temporary file is gone; a stored start page is published the same way.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/jansson_extend.h"
#include "devices/displays/Displays.h"
#include "network/servers/fishClient.h"
#include "tests/network/http/RawHttpServer.h"
#include "tests/network/rozo/SecurityTestUtil.h"
#include "tests/peers/fish/FishPeer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The last twelve digits of the "id" written to config.json, 021122334457, are these six bytes in
// hex.
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x57};
const char kServerKeyID[] = "53455256-0000-0000-0000-464953480a01";
const char kUserID[] = "0badc0de-1111-4222-8333-444455556666";
// Milliseconds per Step. PollUntil makes ten of them between two requests, which gives 10 * 20 =
// 200 ms.
constexpr uint64_t kStep = 20;
const std::vector<uint8_t> kKey(16, 0x42);

// Runs the controller's stack, the file-transfer peer and the upload server in one thread under
// one driven clock. Nothing moves unless Step is called, so a test first sets the upload server's
// answer and then polls. A request passes from Displays_JSONMessageReceived to the file-transfer
// client, on to the peer, which names an upload URL, and from there to `http`. TearDown takes the
// parts down in the reverse of the order in which SetUp started them.
class DisplaysOverFish : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the folder outlasts the other members, whose files
    // have relative paths in it.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    // Chosen once, because the same number goes into "cloud_port" for the controller and into the
    // peer that listens on it.
    int port = FreePort();
    std::unique_ptr<StoredPair> serverKey;
    std::unique_ptr<FishPeer> peer;
    RawHttpServer http;
    std::string pageUUID;

    void SetUp() override {
        ASSERT_TRUE(http.Ok());
        ASSERT_TRUE(WriteFile("config.json", "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-021122334457\", "
                                             "\"network\": \"UUID(5e7c0a11-1111-4222-8333-444455556666)\"}"));
        serverKey = std::make_unique<StoredPair>(kServerKeyID);
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("dns_server", ""));
        ASSERT_EQ(0, Args_Add("ntp_server", ""));
        // Host and port lead the controller to the peer; both are set before RoreRava_Init starts
        // the stack.
        ASSERT_EQ(0, Args_Add("cloud_host", "127.0.0.1"));
        ASSERT_EQ(0, Args_Add("cloud_port", std::to_string(port).c_str()));
        peer = std::make_unique<FishPeer>(port);
        ASSERT_TRUE(peer->Listening());
        // Each request gets a URL of its own: "/fish/<how many requests so far>".
        peer->answer = [&](const FishRequest&) {
            // The size already includes the request being answered, so the first one gets
            // "/fish/1". Both keys are the same, so the expected read URL can be built from kKey.
            return FishPeer::Answer(1, 0, http.Url("/fish/" + std::to_string(peer->requests.size())), kKey, kKey);
        };
        ASSERT_EQ(0, RoreRava_Init(kMac));
        ASSERT_EQ(0, Displays_InitializeGlobal());
        uuid id;
        // A new uuid for each test gives each its own file name in the page folder.
        uuid_Generate(&id);
        pageUUID = id.text;
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT leaves its page registered, and the registry holds
        // a reference to it. g_Displays is null when SetUp stopped before creating the registry.
        while (g_Displays && g_Displays->pages.count > 0)
            json_decref(static_cast<json_t*>(LinkedList_RemoveFirst(&g_Displays->pages)));
        Displays_DisposeGlobal();
        RoreRava_Dispose();
        peer.reset();
        Args_Dispose();
        (void)std::remove((std::string(Displays_PageFolder) + "/" + pageUUID + ".json").c_str());
        const std::string text = out.Stop();
        // Printed only on failure and cut to the last 30000 characters: of 45000, the output
        // starts at 15000.
        if (HasFailure()) std::fprintf(stderr, "%s", text.substr(text.size() > 30000 ? text.size() - 30000 : 0).c_str());
    }
    // Advances the time first, so that the worker and the peer get the same `now`. The controller
    // works before both servers, which lets them pick up in the same step what it has just sent.
    void Step() {
        clock.Advance(kStep);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
        peer->Work(now);
        http.Step();
    }
    // Asks as a display client polls: once every 200 ms until the code is `want`; the last answer.
    int PollUntil(const char* method, const std::string& body, int want, json_t** data, bool verified = false) {
        int code = -100;
        // At most 300 polls of 200 ms, which is 60 s on the driven clock and not in real time.
        for (int i = 0; i < 300; ++i) {
            ComMessage m;
            ComMessage_Clear(&m);
            m.type = 8;
            EXPECT_EQ(0, ComMessage_SetMethodString(&m, method));
            (void)ComValue_Parse((std::string("UUID(") + kUserID + ")").c_str(), &m.source);
            if (verified) {
                uuid id;
                (void)uuid_Parse(&id, kUserID);
                // Marks the message as signed and checked, with the sender itself as signer; no
                // signature is made for it.
                m.isSigned = m.isVerified = 1;
                std::memcpy(m.signer, id.data, 16);
            }
            json_t* b = json_loads(body.c_str(), 0, nullptr);
            *data = nullptr;
            // The handler borrows `b`; the answer in `data` belongs to this method, which releases
            // it unless the code is the wanted one. After the last failed poll the caller gets
            // null, which json_decref accepts.
            code = Displays_JSONMessageReceived(g_Displays, &m, b, data, 0);
            json_decref(b);
            if (code == want) return code;
            json_decref(*data);
            *data = nullptr;
            for (int s = 0; s < 10; ++s) Step();
        }
        return code;
    }
    static std::string Body(const std::string& request) {
        // The body starts after the blank line, four characters past its position. A request
        // without that line gives an empty body.
        const size_t at = request.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : request.substr(at + 4);
    }
};

}  // namespace

TEST_F(DisplaysOverFish, APageIsPublishedOnRequestAndServedByItsReadURL) {
    json_t* page = json_pack("{s:s, s:s, s:[{s:i}]}", "uuid", pageUUID.c_str(), "path", "Heating", "list", "w", 1);
    // The registry takes a reference of its own, so `page` stays valid here for the comparison
    // with the upload.
    ASSERT_EQ(0, Displays_RegisterDisplay(g_Displays, page));
    http.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const std::string ask = "{\"uuid\":\"" + pageUUID + "\"}";
    json_t* data = nullptr;
    // The first request writes the page for publishing.
    ASSERT_EQ(1, PollUntil("GetDisplay", ask, 1, &data));
    json_decref(data);
    const std::string path = std::string(Displays_PageFolder) + "/" + pageUUID + ".json";
    EXPECT_TRUE(FileExists(path));
    ASSERT_EQ(0, PollUntil("GetDisplay", ask, 0, &data));
    // The key follows the URL as 32 hex digits, here "42" sixteen times.
    EXPECT_EQ(http.Url("/fish/1") + "?key=" + HexOf(kKey), json_string_value(json_object_get(data, "url")));
    EXPECT_EQ(fishClientFile_State_Done, json_integer_value(json_object_get(data, "state")));
    json_decref(data);
    EXPECT_FALSE(FileExists(path));
    // However often the page was asked for, the controller made one request to the peer and one
    // upload.
    ASSERT_EQ(1u, peer->requests.size());
    EXPECT_EQ(path, peer->requests[0].path);
    ASSERT_EQ(1, http.Connections());
    json_t* uploaded = json_loads(Body(http.Received()[0]).c_str(), 0, nullptr);
    // Compared as JSON values, so that spacing and member order in the upload do not matter.
    EXPECT_TRUE(json_equal(page, uploaded)) << http.Received()[0];
    json_decref(uploaded);
    Displays_UnregisterDisplay(g_Displays, page);
    json_decref(page);
}

TEST_F(DisplaysOverFish, AStoredStartPageIsUploadedAndServed) {
    http.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    json_t* data = nullptr;
    // Passed as verified, since storing a start page needs a signer; reading it below does not.
    ASSERT_EQ(0, PollUntil("SetStartpage", "{\"file\":{\"version\":1,\"path\":\"Startpage\",\"list\":[7]}}", 0, &data,
                           true));
    json_decref(data);
    ASSERT_EQ(0, PollUntil("GetStartpage", "{}", 0, &data));
    EXPECT_EQ(http.Url("/fish/1") + "?key=" + HexOf(kKey), json_string_value(json_object_get(data, "url")));
    json_decref(data);
    ASSERT_EQ(1, http.Connections());
    // Compared byte for byte: the stored file itself is what gets uploaded. Unlike a page's
    // temporary file, it is still there after it was served.
    EXPECT_EQ(ReadFile(Displays_StartpagePath), Body(http.Received()[0]));
    json_t* stored = jansson_load_file(Displays_StartpagePath, 0, nullptr);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(7, json_integer_value(json_array_get(json_object_get(stored, "list"), 0)));
    json_decref(stored);
}
