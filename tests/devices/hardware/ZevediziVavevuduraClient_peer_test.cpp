// The board firmware updater against a download server of its own over HTTPS (a CA made in the
// test): the newest listed image is downloaded, checked and erasing begins; an image cut off on
// the way never reaches the board and leaves no file.
#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "devices/hardware/ZevediziVavevuduraClient.h"
#include "network/http/SimpleHTTPClient.h"
#include "tests/devices/hardware/FirmwareImage.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Each test runs the real client in a scratch directory against a Python HTTPS server that serves
// its www folder. The fixture readies the certificates, the worker and the server before it
// creates the client. A test then writes a listing and an image under this path, delivers one
// heartbeat with Beat and lets Run pump the worker and the client until erasing begins or the
// client waits after an error. The outcome is read from the client's state, the HW folder, the
// server's request log and the captured output.
constexpr char kListDir[] = "www/VivaZudizovaza/firmware2/IOB4/v4/production/stable";

class FirmwarePeer : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        ASSERT_TRUE(MakeHttpPeerCertificates());
        ASSERT_EQ(RunCommand(std::string("mkdir -p ") + kListDir + " && echo ok"), "ok\n");
        ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/ca.crt").c_str()), 0);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        port = FreePort();
        // The exec replaces the shell with Python, so the process held by peer is the server
        // itself and peer.reset() does not act on a shell around it.
        peer = std::make_unique<BackgroundProcess>(
            "exec /usr/bin/python3 " + ShellQuote(std::string(SourceDir()) + "/tests/peers/updatepeer/update_peer.py") +
            " --port " + std::to_string(port) +
            " --root www --log requests.log --cert server.crt --key server.key >updatepeer.out 2>&1");
        // The server must be listening before a heartbeat can start a request; if it never does,
        // its own output is shown.
        ASSERT_TRUE(WaitForTcpPort(port, 10000)) << ReadFile("updatepeer.out");
        ZevediziVavevudura_HWInfo_Clear(&info);
        const std::string base = "https://localhost:" + std::to_string(port) + "/VivaZudizovaza/firmware2";
        ASSERT_EQ(ZevediziVavevuduraClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info, &client), 0);
    }
    void TearDown() override {
        // The client goes first, then the HTTP requests, then the worker that drives them; the
        // server is stopped after all three.
        ZevediziVavevuduraClient_Dispose(client);
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        peer.reset();
        Args_Dispose();
    }
    // Drives the worker and the client until the client erases the board or has failed.
    uint32_t Run() {
        // The cap of 3000 rounds stands for 30 s on the test clock but about 3 s of real waiting,
        // since a 1 ms poll goes with a 10 ms advance.
        for (int i = 0; i < 3000; ++i) {
            poll(nullptr, 0, 1);
            clock.Advance(10);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
            ZevediziVavevuduraClient_Work(client, now);
            ComMessage m;
            if (ComMessage_Initialize(&m, 5, -1) != 0) break;
            (void)ZevediziVavevuduraClient_NextMessage(client, &m, now);
            // Whatever the client wants to send is thrown away. No boot loader answers here, so
            // Erasing is as far as a good run gets.
            ComMessage_Dispose(&m);
            if (client->state == ZevediziVavevuduraClient_State_Erasing ||
                client->state == ZevediziVavevuduraClient_State_ERRORWAIT)
                break;
        }
        return client->state;
    }
    void Beat() {
        Heartbeat h;
        h.fwVersion = 11;
        h.fwTarget = 0;  // follow the newest
        BoardMessage m("Heartbeat", h.Bytes());
        (void)ZevediziVavevuduraClient_MessageReceived(client, &m.m, clock.Monotonic());
    }

    TempWorkDir dir;
    TestClock clock;
    CaptureStdoutShowOnFailure out;
    std::unique_ptr<BackgroundProcess> peer;
    int port = 0;
    ZevediziVavevudura_HWInfo info;
    ZevediziVavevuduraClient* client = nullptr;
};

TEST_F(FirmwarePeer, TheNewestListedImageIsDownloadedCheckedAndErasingBegins) {
    // Version 20 is the highest number but a directory, so it must be passed over. 12 must beat 9
    // as a number, because as text "9.ofw" sorts last.
    ASSERT_TRUE(WriteFile(std::string(kListDir) + "/index.json",
                          R"({"list": [{"name": "12.ofw", "dir": false}, {"name": "9.ofw", "dir": false},)"
                          R"( {"name": "20.ofw", "dir": true}]})"));
    const std::string image = FirmwareImage().Bytes();
    ASSERT_TRUE(WriteFile(std::string(kListDir) + "/12.ofw", image));
    Beat();
    EXPECT_EQ(Run(), ZevediziVavevuduraClient_State_Erasing);
    EXPECT_TRUE(ReadFile("HW/IOB4_v4_stable_stable_12.ofw") == image);
    // The newline in the pattern ties the match to the end of a log line, so a longer file name
    // would not satisfy it.
    EXPECT_NE(ReadFile("requests.log").find("/IOB4/v4/production/stable/12.ofw\n"), std::string::npos);
    EXPECT_NE(out.Text().find("Latest Firmware: 12\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("\r\nFirmware downloaded!\r\n"), std::string::npos);
}

TEST_F(FirmwarePeer, AnImageCutOffOnTheWayNeverReachesTheBoard) {
    ASSERT_TRUE(WriteFile(std::string(kListDir) + "/index.json", R"({"list": [{"name": "12.ofw", "dir": false}]})"));
    ASSERT_TRUE(WriteFile(std::string(kListDir) + "/12.ofw", FirmwareImage().Bytes()));
    // This empty file beside the image is what sets the cut-off run apart from one that could
    // succeed.
    ASSERT_TRUE(WriteFile(std::string(kListDir) + "/12.ofw.cut", ""));
    Beat();
    EXPECT_EQ(Run(), ZevediziVavevuduraClient_State_ERRORWAIT);
    // The client can reach its error wait while the HTTP request still exists, so the worker gets
    // up to 100 more rounds to finish it before the folder is inspected.
    for (int i = 0; i < 100 && SimpleHTTPClient_Count() > 0; ++i) {
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
    }
    // The -A option lists dot files too, so a hidden partial download would also fail the check.
    EXPECT_EQ(RunCommand("ls -A HW"), "");
    EXPECT_NE(out.Text().find("ZevediziVavevuduraClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error\r\n"),
              std::string::npos);
    EXPECT_EQ(out.Text().find("ZevediziVavevuduraClient_State_Erase"), std::string::npos);
}

}  // namespace
