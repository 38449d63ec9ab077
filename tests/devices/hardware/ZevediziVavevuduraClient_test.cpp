// The board firmware updater against a boot loader played by the test: which heartbeats start an
// update, which image files are refused, and the erase, program, verify and reboot exchange.
#include "devices/hardware/ZevediziVavevuduraClient.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "network/http/SimpleHTTPClient.h"
#include "tests/devices/hardware/FirmwareImage.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The tests take the board's side of the conversation: they hand heartbeats and answers to the
// client and inspect what it sends back. Step moves a hand-kept time on by 10 ms, runs the client
// once and copies an outgoing message into this record; RunBootLoader repeats that and answers
// until the reboot. Images are written straight into the client's cache folder, so a good one
// needs no download, and requests go to a local port where nothing listens. Cases that share one
// client put its state back to Idle by hand.
struct Sent {
    std::string method;
    std::string body;
    std::string sessionID;
    uint8_t service;
};

class Firmware : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ZevediziVavevudura_HWInfo_Clear(&info);
        ASSERT_EQ(ZevediziVavevuduraClient_Initialize("HW", "https://127.0.0.1:1/VivaZudizovaza/firmware2", nullptr,
                                                     nullptr, &info, &client),
                  0);
    }
    void TearDown() override {
        ZevediziVavevuduraClient_Dispose(client);
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
    }
    void Beat(const Heartbeat& h) {
        BoardMessage m("Heartbeat", h.Bytes());
        EXPECT_EQ(ZevediziVavevuduraClient_MessageReceived(client, &m.m, now), 0);
    }
    // The answer carries a method and no body. Its return value is dropped, so whether the client
    // accepted it shows in its state and in what it sends next.
    void Answer(const char* method) {
        BoardMessage m(method);
        (void)ZevediziVavevuduraClient_MessageReceived(client, &m.m, now);
    }
    // The image cached for the heartbeat's fixed target.
    std::string CachedPath(const Heartbeat& h) {
        // For model IOB4, ID 4, no beta, release stable and target 12 this gives
        // HW/IOB4_v4_stable_stable_12.ofw. The first "stable" is the non-beta mark and the second
        // is the release name. It must match the name the client builds, or the client would not
        // find the planted image.
        return "HW/" + h.model + "_v" + std::to_string(h.modelID) + (h.beta ? "_beta_" : "_stable_") + h.release +
               "_" + std::to_string(h.fwTarget) + ".ofw";
    }
    // One step: work, then what the client sends (if anything) is kept.
    bool Step(Sent* sent) {
        // Time moves before the work, so step counts convert directly: 50 steps are half a second
        // and 1500 steps are 15 s.
        now += 10;
        ZevediziVavevuduraClient_Work(client, now);
        ComMessage m;
        if (ComMessage_Initialize(&m, 5, -1) != 0) return false;
        const int filled = ZevediziVavevuduraClient_NextMessage(client, &m, now);
        if (filled && sent) {
            // The method and session ID are tagged values whose text is valid only under the
            // STRING tag; any other tag is recorded as an empty string.
            sent->method = m.method.type == ComValue_Type_STRING ? m.method.value.text : "";
            // The bytes are copied out here because the message is disposed of before the step
            // returns. The length is passed explicitly, since a body may contain zero bytes.
            sent->body.assign(reinterpret_cast<const char*>(m.buffer.m_ReadPtr), m.buffer.m_BytesLeft);
            sent->sessionID = m.sessionID.type == ComValue_Type_STRING ? m.sessionID.value.text : "";
            sent->service = m.service;
        }
        ComMessage_Dispose(&m);
        return filled == 1;
    }
    // Lets the HTTP requests in flight end (nothing listens on their port).
    void DrainHttp() {
        // The short poll gives the system real time to report the refused connections, which
        // advancing the simulated time alone would not do. The cap keeps a stuck request from
        // hanging the test.
        for (int i = 0; i < 2000 && SimpleHTTPClient_Count() > 0; ++i) {
            poll(nullptr, 0, 1);
            now += 10;
            StateMachineWorker_Work(&now);
        }
        // A failed ASSERT leaves just this helper, not the test that called it; the test is marked
        // as failed and goes on.
        ASSERT_EQ(SimpleHTTPClient_Count(), 0);
    }
    // Runs a boot loader that answers every request, until the client reboots the board.
    std::vector<Sent> RunBootLoader(int maxSteps = 2000, bool answerFirstProgram = true) {
        std::vector<Sent> all;
        // Starting with skipped set to true turns the branch below off. When it starts false,
        // exactly one Program is swallowed and later ones are answered.
        bool skipped = answerFirstProgram;
        for (int i = 0; i < maxSteps; ++i) {
            Sent s;
            // A step that sends nothing still uses up one of maxSteps, so the default of 2000
            // bounds the exchange to 20 s of simulated time.
            if (!Step(&s)) continue;
            // The message is kept before it is answered, so the final Reboot is in the result. If
            // the steps run out first, the list simply ends without it and the caller's checks
            // show that.
            all.push_back(s);
            if (s.method == "Erase") Answer("Erased");
            else if (s.method == "Program") {
                if (!skipped) {
                    skipped = true;  // the first one goes unanswered
                    continue;
                }
                Answer("Programmed");
            } else if (s.method == "Verify") Answer("Verified");
            else if (s.method == "Reboot") break;
        }
        return all;
    }

    TempWorkDir dir;
    CaptureStdoutShowOnFailure out;
    ZevediziVavevudura_HWInfo info;
    ZevediziVavevuduraClient* client = nullptr;
    // The HTTP requests' time-outs run on the monotonic clock: it starts where `now` does.
    TestClock clock{1000000};
    uint64_t now = 1000000;
};

TEST_F(Firmware, WhichHeartbeatsStartAnUpdate) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t fwVersion, fwTarget;
        bool starts;
    };
    // A target of 1 blocks updates even though it differs from version 11, and 0 means the newest.
    // Mode 1 overrides both rules: a board in its boot loader is updated under target 1, and also
    // when version and target are both 12.
    const Case cases[] = {
        {"updates disabled", 2, 11, 1, false},      {"at its fixed target", 2, 12, 12, false},
        {"below its fixed target", 2, 11, 12, true}, {"follows the newest", 2, 12, 0, true},
        {"boot loader, disabled", 1, 12, 1, true},   {"boot loader, at target", 1, 12, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case shares one client, and a case that started an update leaves it in Starting,
        // which would hide the effect of the next heartbeat.
        client->state = ZevediziVavevuduraClient_State_Idle;
        info.fwTarget = c.fwTarget;  // a boot loader's heartbeat does not carry it
        Heartbeat h;
        h.mode = c.mode;
        h.fwVersion = c.fwVersion;
        h.fwTarget = c.fwTarget;
        Beat(h);
        // Starting does not yet mean that something will be flashed. Following the newest from
        // version 12 also starts, because whether 12 is the newest is known only once the listing
        // has arrived.
        EXPECT_EQ(client->state, c.starts ? ZevediziVavevuduraClient_State_Starting : ZevediziVavevuduraClient_State_Idle);
        EXPECT_EQ(info.fwVersion, c.fwVersion);
        EXPECT_STREQ(info.modelName, "IOB4");
        EXPECT_STREQ(info.fwRelease, "stable");
    }
    // Heartbeats of another version, cut short or with an overlong model name change nothing.
    client->state = ZevediziVavevuduraClient_State_Idle;
    ZevediziVavevudura_HWInfo before = info;
    Heartbeat h;
    std::string other = h.Bytes();
    other[0] = 2;
    // The name is lengthened after `other` was encoded, so each of the three bodies has a single
    // defect: a different first byte, only nine bytes, or a 33-character model.
    h.model = std::string(33, 'M');
    for (const std::string& body : {other, Heartbeat().Bytes().substr(0, 9), h.Bytes()}) {
        BoardMessage m("Heartbeat", body);
        (void)ZevediziVavevuduraClient_MessageReceived(client, &m.m, now);
        EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Idle);
        // Comparing the whole record also catches a heartbeat that is rejected halfway, after some
        // fields were already stored.
        EXPECT_EQ(std::memcmp(&before, &info, sizeof(info)), 0);
    }
}

TEST_F(Firmware, ACachedImageIsErasedProgrammedLineByLineVerifiedAndTheBoardRebooted) {
    Heartbeat h;
    FirmwareImage image;
    ASSERT_TRUE(WriteFile(CachedPath(h), image.Bytes()));
    Beat(h);
    const std::vector<Sent> sent = RunBootLoader();
    std::vector<std::string> methods;
    for (const Sent& s : sent) methods.push_back(s.method);
    // The image has three lines, hence three Program messages; each is sent after the answer to
    // the one before.
    EXPECT_EQ(methods, (std::vector<std::string>{"Erase", "Program", "Program", "Program", "Verify", "Reboot"}));
    ASSERT_EQ(sent.size(), 6u);
    // Progress counts the lines finished before the current one: 0 of 3, 1 of 3, 2 of 3. A Program
    // message therefore never reports 100.
    const float progress[] = {0.0f, 100.0f / 3, 200.0f / 3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string& body = sent[1 + i].body;
        // The body is a four-byte progress value, one length byte and then the line itself.
        ASSERT_EQ(body.size(), 5 + image.lines[i].size());
        float p = 0;
        // The progress float travels with its high byte first. Each char is cast to uint8_t before
        // widening, because a negative char would otherwise sign-extend and overwrite the higher
        // bytes.
        const uint32_t bits = (uint32_t{static_cast<uint8_t>(body[0])} << 24) |
                              (uint32_t{static_cast<uint8_t>(body[1])} << 16) |
                              (uint32_t{static_cast<uint8_t>(body[2])} << 8) | static_cast<uint8_t>(body[3]);
        // Copying the bits turns the integer into a float without breaking the aliasing rules,
        // which a pointer cast would do.
        std::memcpy(&p, &bits, sizeof(p));
        EXPECT_NEAR(p, progress[i], 0.01);
        EXPECT_EQ(static_cast<uint8_t>(body[4]), image.lines[i].size());
        EXPECT_EQ(body.substr(5), image.lines[i]);
        EXPECT_EQ(sent[1 + i].sessionID, "VOZ-BTL");
        EXPECT_EQ(sent[1 + i].service, 1);
    }
    // The record holds a 4-byte start address, a 4-byte length and a 2-byte CRC, high byte first:
    // 0x08004000 is 134234112, 0x1234 is 4660 and 0xBEEF is 48879, the numbers printed below. The
    // explicit size of 10 is needed because the literal contains zero bytes.
    EXPECT_EQ(sent[4].body, std::string("\x08\x00\x40\x00\x00\x00\x12\x34\xBE\xEF", 10));
    EXPECT_EQ(sent[5].sessionID, "") << "the reboot goes without the boot loader session";
    EXPECT_TRUE(sent[5].body.empty());
    EXPECT_NE(out.Text().find("startAddress: 134234112, length: 4660, crc: 48879\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("Firmware verified\r\n"), std::string::npos);
    // It waits out its 15 s in Restarting, then it is idle for the rebooted board's heartbeat.
    ASSERT_EQ(client->state, ZevediziVavevuduraClient_State_Restarting);
    // 1600 steps are 16 s, just enough to cover the 15 s wait with a small margin.
    for (int i = 0; i < 1600 && client->state != ZevediziVavevuduraClient_State_Idle; ++i) Step(nullptr);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Idle);
}

TEST_F(Firmware, AnUnansweredProgramIsSentAgainAfterHalfASecondWithTheSameLine) {
    Heartbeat h;
    ASSERT_TRUE(WriteFile(CachedPath(h), FirmwareImage().Bytes()));
    Beat(h);
    const std::vector<Sent> sent = RunBootLoader(2000, false);
    // The size is asserted before indexing, because a client that never resent would leave only
    // Erase and one Program.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[1].method, "Program");
    EXPECT_EQ(sent[2].method, "Program");
    // The whole body is compared, progress included, so a resend may advance neither the line nor
    // the percentage.
    EXPECT_EQ(sent[1].body, sent[2].body);
    EXPECT_NE(out.Text().find("RETRY\r\n"), std::string::npos);
    EXPECT_EQ(sent.back().method, "Reboot");
}

TEST_F(Firmware, AnImageThatIsNotForThisBoardOrNotWhatWasHashedIsRemovedAndFetchedAgain) {
    struct Case {
        const char* name;
        FirmwareImage image;
        const char* printed;
    };
    std::vector<Case> cases(7);
    cases[0] = {"changed after hashing", {}, "ZevediziVavevuduraClient: Hash error!\r\n"};
    cases[0].image.corruptAfterHash = true;
    cases[1] = {"verify record left out of the digest", {}, "ZevediziVavevuduraClient: Hash error!\r\n"};
    // The digest stops ten bytes early, which is exactly the size of the verify record: 4 for the
    // address, 4 for the length and 2 for the CRC. A changed record must not go unnoticed, so such
    // an image is refused.
    cases[1].image.hashedDelta = -10;
    cases[2] = {"other release", {}, "Release mismatch! develop != stable\r\n"};
    cases[2].image.release = "develop";
    cases[3] = {"other model", {}, "Model name mismatch! IOB5 != IOB4\r\n"};
    cases[3].image.model = "IOB5";
    cases[4] = {"other model ID", {}, "Model ID mismatch! 5 != 4\r\n"};
    cases[4].image.modelID = 5;
    cases[5] = {"beta build", {}, "Build mismatch! beta != production\r\n"};
    cases[5].image.build = "beta";
    cases[6] = {"no lines", {}, "Failed to read data from update file!\r\n"};
    // Both the declared count and the lines are emptied, so the header agrees with the contents
    // and the refusal comes from having nothing to program.
    cases[6].image.lineCount = 0;
    cases[6].image.lines.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->state = ZevediziVavevuduraClient_State_Idle;
        Heartbeat h;
        // The file is written anew for each case, since the client deletes a refused one.
        ASSERT_TRUE(WriteFile(CachedPath(h), c.image.Bytes()));
        Beat(h);
        // The captured output grows over all the cases, so the searches below start from this
        // offset. Without it, the "Hash error!" of the first case would also satisfy the second.
        const size_t from = out.Text().size();
        for (int i = 0; i < 3; ++i) Step(nullptr);  // Starting, Parse, then the new download
        EXPECT_FALSE(FileExists(CachedPath(h)));
        EXPECT_NE(out.Text().find(c.printed, from), std::string::npos);
        EXPECT_NE(out.Text().find("Removing file and downloading it again.\r\n", from), std::string::npos);
        EXPECT_EQ(out.Text().find("ZevediziVavevuduraClient_State_Erase\r\n", from), std::string::npos);
        EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_DownloadingFirmware);
        // The new download is bound to fail. It is run to its end here so that its late error
        // cannot change the client's state during the next case.
        DrainHttp();
    }
    // A beta board takes a beta build.
    client->state = ZevediziVavevuduraClient_State_Idle;
    Heartbeat h;
    h.beta = true;
    FirmwareImage beta;
    // The build named in the image has to agree with the heartbeat's beta flag; a beta image for a
    // board without the flag is refused in the cases above.
    beta.build = "beta";
    ASSERT_TRUE(WriteFile(CachedPath(h), beta.Bytes()));
    Beat(h);
    for (int i = 0; i < 3; ++i) Step(nullptr);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Erasing);
}

TEST_F(Firmware, BoardNamesThatAreNoPlainNamesNeverMakeAPathOrAURL) {
    // The first name would climb out of the HW folder, and the second would add a level to a file
    // path or a URL.
    for (const char* model : {"../../etc/x", "IOB4/evil"}) {
        for (uint32_t target : {12u, 0u}) {  // a fixed target reads a file; the newest asks the server
            SCOPED_TRACE(std::string(model) + " target " + std::to_string(target));
            client->state = ZevediziVavevuduraClient_State_Idle;
            Heartbeat h;
            h.model = model;
            h.fwTarget = target;
            Beat(h);
            for (int i = 0; i < 3; ++i) Step(nullptr);
            EXPECT_EQ(client->errorCode, ZevediziVavevuduraClient_Error_UnsafeName);
            // No request may exist at all: the name has to be refused before a URL is made from
            // it, not after the server has been asked.
            EXPECT_EQ(SimpleHTTPClient_Count(), 0);
            EXPECT_EQ(ZevediziVavevuduraClient_GetOWFPath(client), nullptr);
        }
    }
}

TEST_F(Firmware, TheNewestListedFileIsChosenAndDirectoriesAreSkipped) {
    // The board's record is filled in directly and the listing is handed to the callback, so the
    // choice of version is tested without a heartbeat or a server.
    info.mode = 2;
    info.fwVersion = 11;
    info.fwTarget = 0;
    // Only 12 and 9 qualify, and 12 wins by number. The others are a directory, a name with a
    // further ending, a negative number and a name with no number at all.
    const std::string listed =
        R"({"list": [{"name": "12.ofw", "dir": false}, {"name": "9.ofw", "dir": false}, {"name": "20.ofw", "dir": true},
                     {"name": "30.ofw.bak", "dir": false}, {"name": "-1.ofw", "dir": false}, {"name": ".ofw", "dir": false}]})";
    ZevediziVavevuduraClient_GetLatest_Callback(client, 0, listed.data(), static_cast<uint32_t>(listed.size()));
    EXPECT_EQ(client->targetVersion, 12u);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Parse);
    EXPECT_NE(out.Text().find("Latest Firmware: 12\r\n"), std::string::npos);
    // Already on it: nothing to do.
    info.fwVersion = 12;
    const char list[] = R"({"list": [{"name": "12.ofw", "dir": false}]})";
    // The length leaves out the literal's terminating zero, so the callback gets just the JSON
    // text.
    ZevediziVavevuduraClient_GetLatest_Callback(client, 0, list, sizeof(list) - 1);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Idle);
    // ... unless the board sits in its boot loader.
    info.mode = 1;
    ZevediziVavevuduraClient_GetLatest_Callback(client, 0, list, sizeof(list) - 1);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_Parse);
    struct Bad {
        const char* body;
        uint32_t error;
    };
    // JSON without a "list" entry has an error code of its own. Text that is not JSON ends in the
    // same ERROR state but leaves the code untouched.
    for (const Bad& b : {Bad{R"({"files": []})", ZevediziVavevuduraClient_Error_NoList}, Bad{"not json", 0}}) {
        SCOPED_TRACE(b.body);
        // Cleared for each case; otherwise NoList from the first body would still be there when
        // the second is expected to show 0.
        client->errorCode = 0;
        ZevediziVavevuduraClient_GetLatest_Callback(client, 0, b.body, static_cast<uint32_t>(std::strlen(b.body)));
        EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_ERROR);
        EXPECT_EQ(client->errorCode, b.error);
    }
}

TEST_F(Firmware, TheFifthProgrammingAttemptSinceTheLastVerifiedHaltsTheClient) {
    Heartbeat h;
    ASSERT_TRUE(WriteFile(CachedPath(h), FirmwareImage().Bytes()));
    int inits = 0;
    // Six rounds are one more than the halt needs, so a client that never halts still ends the
    // loop and fails the checks after it.
    for (int round = 0; round < 6 && client->state != ZevediziVavevuduraClient_State_SPRCHALT; ++round) {
        Beat(h);
        // A board that erases but never programs: the attempt times out, waits and ends idle.
        for (int i = 0; i < 4000; ++i) {
            Sent s;
            // The state is taken before the step and compared after the answer, so an entry into
            // InitProgram is counted once, however many steps the client then spends there.
            const uint32_t before = client->state;
            if (Step(&s) && s.method == "Erase") Answer("Erased");
            if (before != ZevediziVavevuduraClient_State_InitProgram && client->state == ZevediziVavevuduraClient_State_InitProgram)
                ++inits;
            if (client->state == ZevediziVavevuduraClient_State_Idle || client->state == ZevediziVavevuduraClient_State_SPRCHALT)
                break;
        }
    }
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_SPRCHALT);
    EXPECT_EQ(inits, 5);
    // Five entries into InitProgram leave the counter at 4: the fifth ends in the halt. No
    // Verified ever arrives in this test, so the count carries over from round to round.
    EXPECT_EQ(client->attempts, 4u);
    EXPECT_NE(out.Text().find("ZevediziVavevuduraClient TIMEOUT!\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("ZevediziVavevuduraClient_State_Error: 5\r\n"), std::string::npos);
    // Halted for good: heartbeats start nothing.
    Beat(h);
    // The step after the heartbeat would bring out an update that was wrongly started, since the
    // state machine moves on only when it is run.
    Step(nullptr);
    EXPECT_EQ(client->state, ZevediziVavevuduraClient_State_SPRCHALT);
}

}  // namespace
